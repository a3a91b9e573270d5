/*
 * Tests how a control request is settled and answered: its shared state ends as either taken or
 * abandoned, its reply comes over a channel that closes with the sender, and reply objects turn
 * into fixed JSON text.
 */
#include "ui/control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "json/json.hpp"

namespace {

using namespace std::chrono_literals;
using ui::control::ControlRequest;

// Whichever of take and abandon comes first wins. Repeating the winner still returns true, while
// the other returns false and leaves the state unchanged.
TEST(Control, TakeAndAbandonDecideExactlyOnce) {
  {
    auto [req, reply] = ControlRequest::make("m", json::Value::object());
    EXPECT_TRUE(ui::control::abandon(*req.state));
    EXPECT_TRUE(ui::control::abandon(*req.state));  // already abandoned
    EXPECT_FALSE(req.take());
    EXPECT_EQ(req.state->load(), ui::control::kAbandoned);
  }
  {
    auto [req, reply] = ControlRequest::make("m", json::Value::object());
    EXPECT_TRUE(req.take());
    EXPECT_TRUE(req.take());  // taken stays taken
    EXPECT_FALSE(ui::control::abandon(*req.state));
    EXPECT_EQ(req.state->load(), ui::control::kTaken);
  }
}

TEST(Control, RepliesArriveOrTheChannelCloses) {
  auto [req, reply] = ControlRequest::make("m", json::Value::object());
  json::Value got;
  EXPECT_EQ(reply.recv_for(1ms, got), ui::Recv::timeout);
  // The closure owns the request and so its reply sender. Once the thread is joined both are gone,
  // which is why the last receive reports closed instead of timing out.
  std::thread gui([r = std::move(req)]() mutable { r.reply.send(ui::control::ok(json::Value())); });
  EXPECT_EQ(reply.recv_for(10s, got), ui::Recv::value);
  gui.join();
  EXPECT_EQ(json::to_text(got), R"({"ok":true,"result":null})");
  EXPECT_EQ(reply.recv_for(1ms, got), ui::Recv::closed);  // the sender went with the request

  // A receiver that closes drops the queued requests, and with them their
  // reply senders: the waiting side sees its reply channel closed.
  auto [tx, rx] = ui::channel<ControlRequest>();
  auto [queued, queued_reply] = ControlRequest::make("m", json::Value::object());
  EXPECT_TRUE(tx.send(std::move(queued)));
  rx.close();
  EXPECT_EQ(queued_reply.recv_for(1s, got), ui::Recv::closed);
  auto [late, late_reply] = ControlRequest::make("m", json::Value::object());
  EXPECT_FALSE(tx.send(std::move(late)));
}

TEST(Control, ReplyObjectsWriteTheirKeysSorted) {
  EXPECT_EQ(json::to_text(ui::control::err("boom")), R"({"error":"boom","ok":false})");
  EXPECT_EQ(json::to_text(ui::control::wrap(json::Value(std::uint64_t{3}))), R"({"ok":true,"result":3})");
  // An unexpected string takes the same shape as err gives.
  EXPECT_EQ(json::to_text(ui::control::wrap(std::unexpected(std::string("no")))), R"({"error":"no","ok":false})");
}

}  // namespace
