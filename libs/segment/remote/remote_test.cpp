/*
 * Tests the client in layers, from the address setting up to whole exchanges. The endpoint check,
 * request validation, header text and frame reading run without a server; the exchange test then
 * talks to a mock that records what reached it. Inside that test the order matters: the picture
 * goes first, the prompts after it lean on it, and the reply that leaves the stream mid-frame
 * comes last on its connection. The final test leaves the network and runs the phrase loop and the
 * merge on a tiny local model.
 */
#include "segment/remote/remote.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "base/testing.hpp"
#include "segment/remote/mock.hpp"
#include "segment/testing.hpp"

namespace segment_remote_test {
namespace {

namespace remote = segment::remote;
using remote::Request;

// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in;
// inside a helper it would leave only the helper and the test would go on without a server.
#define NEED_MOCK(m) \
  if ((m).port() == 0) GTEST_SKIP() << "python3 is not available"

// Folds success and error text into one string, so a case table can hold both in a single column.
std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

TEST(SegmentRemote, TheAddressComesFromTheEnvironment) {
  base::testing::ScopedEnv env("OMBREVALIS_SAM3_REMOTE", nullptr);
  EXPECT_EQ(remote::configured(), std::nullopt);
  struct Case {
    const char* value;
    std::optional<std::string> want;
  };
  // The byte 0xff cannot occur in UTF-8, so that value counts as unset even though it has a port.
  // The value with a leading space comes back with the space; the next test shows that connect
  // then refuses this form as a syntax error.
  for (const Case& c : {Case{" \t ", std::nullopt}, Case{"", std::nullopt}, Case{"\xff:1", std::nullopt},
                        Case{" 127.0.0.1:9000", " 127.0.0.1:9000"}, Case{"[::1]:7860", "[::1]:7860"}}) {
    env.set("OMBREVALIS_SAM3_REMOTE", c.value);
    EXPECT_EQ(remote::configured(), c.want) << c.value;
  }
}

TEST(SegmentRemote, OnlyLoopbackIpAddressesAreReached) {
  const std::string syntax = "SAM endpoint must be an IP:port: invalid socket address syntax";
  const std::string loopback = "SAM endpoint must be loopback; use an SSH tunnel for remote access";
  struct Case {
    const char* address;
    std::string error;
  };
  for (const Case& c : {Case{"localhost:9000", syntax}, Case{" 127.0.0.1:9000", syntax}, Case{"127.0.0.1", syntax},
                        Case{"127.0.0.1:65536", syntax}, Case{"127.0.0.1:+80", syntax}, Case{"[::1]", syntax},
                        Case{"::1:9000", syntax}, Case{"192.168.1.5:9000", loopback},
                        Case{"[::ffff:127.0.0.1]:9000", loopback}, Case{"[::2]:9000", loopback}}) {
    auto c2 = remote::Client::connect(c.address);
    ASSERT_FALSE(c2) << c.address;
    EXPECT_EQ(c2.error(), c.error) << c.address;
  }
  // A loopback address is accepted: with nothing listening the system's
  // refusal is the answer.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F010203);
  socklen_t len = sizeof a;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) GTEST_SKIP() << "127.1.2.3 is not usable here";
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.1.2.3:" + std::to_string(ntohs(a.sin_port));
  ::close(probe);
  // The probe was bound but never listened, and it is closed by now, so the system itself turns
  // the connection down. Getting this text proves that the address passed both checks.
  EXPECT_EQ(remote::Client::connect(address).error(), "Connection refused");
}

TEST(SegmentRemote, RequestsAreCheckedBeforeTheyGo) {
  using remote::Clicks;
  using remote::Text;
  const std::string dims = "invalid SAM image dimensions", prompt = "invalid SAM prompt";
  // 64 points is the most a request may carry. They all exclude except the last, which is turned
  // into an including click below; this makes the check look through the whole list before it
  // decides that an including click is missing.
  std::vector<std::array<float, 3>> many(64, {0.5f, 0.5f, 0.0f});
  many[63][2] = 1.0f;
  auto too_many = many;
  too_many.push_back({0.5f, 0.5f, 1.0f});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Request request;
    std::string want;
  };
  // The cases sit on both sides of each bound: 1008 and 1009 pixels, 64 and 65 points, 4096 and
  // 4097 bytes of text. Width and height must be zero together, which means no picture. 1.0000001f
  // is the next float above 1 and is refused, while -0.0f compares equal to 0 and passes.
  const Case cases[] = {
      {{1008, 1008, false, remote::Prepare{}}, "ok"},
      {{1009, 10, false, remote::Prepare{}}, dims},
      {{10, 1009, false, remote::Prepare{}}, dims},
      {{0, 10, false, remote::Prepare{}}, dims},
      {{10, 0, false, remote::Prepare{}}, dims},
      {{0, 0, false, remote::Prepare{}}, "ok"},
      {{0, 0, true, remote::Prepare{}}, "detail pass requires an image"},
      {{0, 0, false, Clicks{many}}, "ok"},
      {{0, 0, false, Clicks{too_many}}, prompt},
      {{0, 0, false, Clicks{}}, prompt},
      {{0, 0, false, Clicks{{{0.5f, 0.5f, 0.5f}}}}, prompt},
      {{0, 0, false, Clicks{{{1.0000001f, 0.5f, 1.0f}}}}, prompt},
      {{0, 0, false, Clicks{{{nan, 0.5f, 1.0f}}}}, prompt},
      {{0, 0, false, Clicks{{{0.5f, -0.0f, 1.0f}, {1.0f, 0.0f, 1.0f}}}}, "ok"},
      {{0, 0, false, Clicks{{{0.5f, 0.5f, 0.0f}}}}, prompt},
      {{0, 0, false, Text{", ;"}}, prompt},
      {{0, 0, false, Text{""}}, prompt},
      {{0, 0, false, Text{"dog, ,cat"}}, "ok"},
      {{0, 0, false, Text{std::string(4096, 'a')}}, "ok"},
      {{0, 0, false, Text{std::string(4097, 'a')}}, prompt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcome(cases[i].request.validate()), cases[i].want) << i;
  // Only the ends of a phrase are trimmed, so the two spaces inside "a  tree" survive.
  EXPECT_EQ(remote::phrases(" dog, ,cat ;; a  tree "), (std::vector<std::string>{"dog", "cat", "a  tree"}));
}

TEST(SegmentRemote, HeadersAreCompactJsonInWireOrder) {
  struct Case {
    Request request;
    const char* want;
  };
  // Whole floats keep their ".0", and 0.1f is written as 0.1, not as the longer digits it gets
  // when widened to double. In the raw strings \n is two characters, the JSON escape for the real
  // newline in the input.
  const Case cases[] = {
      {{0, 0, false, remote::Clicks{{{0.5f, 0.25f, 1.0f}}}},
       R"({"width":0,"height":0,"temporary":false,"operation":{"Clicks":[[0.5,0.25,1.0]]}})"},
      {{640, 480, true, remote::Clicks{{{0.1f, 1.0f, 1.0f}, {0.0f, 0.3f, 0.0f}}}},
       R"({"width":640,"height":480,"temporary":true,"operation":{"Clicks":[[0.1,1.0,1.0],[0.0,0.3,0.0]]}})"},
      {{2, 3, false, remote::Prepare{}}, R"({"width":2,"height":3,"temporary":false,"operation":"Prepare"})"},
      {{0, 0, false, remote::Text{"a \"red\" car\n"}},
       R"({"width":0,"height":0,"temporary":false,"operation":{"Text":"a \"red\" car\n"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.request.header(), c.want);
}

TEST(SegmentRemote, FramesLongerThanTheLimitAreRefusedBeforeTheirBody) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Two frames in one write: length 3 with "abc", then the length bytes 0, 0x40, 0, 1, which make
  // 4194305, one above kReplyLimit, followed by a single body byte.
  const unsigned char frames[] = {0, 0, 0, 3, 'a', 'b', 'c', 0, 0x40, 0, 1, 'x'};
  ASSERT_EQ(::write(fds[0], frames, sizeof frames), static_cast<ssize_t>(sizeof frames));
  // A length equal to the limit still passes.
  EXPECT_EQ(remote::read_frame(fds[1], 3).value(), "abc");
  EXPECT_EQ(remote::read_frame(fds[1], remote::kReplyLimit).error(), "SAM frame exceeds limit");
  char rest = 0;
  EXPECT_EQ(::read(fds[1], &rest, 1), 1) << "the body was left unread";
  EXPECT_EQ(rest, 'x');
  ::close(fds[0]);
  // The other end is closed and nothing is left to read, so the reader meets the end of the stream
  // while it still wants the four length bytes.
  EXPECT_EQ(remote::read_frame(fds[1], 10).error(), "failed to fill whole buffer");
  ::close(fds[1]);
}

// Against the mock server: what travels, and every form of reply.
TEST(SegmentRemote, ExchangesWithAServer) {
  remote::testing::Mock mock;
  NEED_MOCK(mock);
  auto client = remote::Client::connect(mock.address());
  ASSERT_TRUE(client) << client.error();
  // 4 × 2 pixels of 3 bytes make 24, so the first 23 are one byte short.
  std::vector<std::uint8_t> rgb(4 * 2 * 3, 7);
  EXPECT_EQ(client->request({4, 2, false, remote::Prepare{}}, std::span(rgb).first(23)).error(),
            "SAM RGB buffer size does not match dimensions");
  EXPECT_EQ(client->request({0, 0, true, remote::Prepare{}}, {}).error(), "detail pass requires an image");
  EXPECT_TRUE(mock.requests().empty()) << "refused before anything was sent";
  // The picture once, then prompts on it.
  auto prepared = client->request({4, 2, false, remote::Prepare{}}, rgb);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE(*prepared);
  auto clicked = client->request({0, 0, false, remote::Clicks{{{0.25f, 0.75f, 1.0f}}}}, {});
  ASSERT_TRUE(clicked && *clicked) << (clicked ? "no mask" : clicked.error());
  ASSERT_EQ((*clicked)->size(), remote::kLogits);
  // The click at (0.25, 0.75) falls on column 0.25 · 288 = 72 and row 0.75 · 288 = 216 of the
  // grid. The mock answers 4 in that cell and -4 in the far corner, so swapped axes would show up
  // here.
  EXPECT_EQ((**clicked)[216 * 288 + 72], 4.0f);
  EXPECT_EQ((**clicked)[0], -4.0f);
  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes, 24u);
  EXPECT_EQ(requests[0].header.find("operation")->as_string(), "Prepare");
  EXPECT_EQ(requests[1].bytes, 0u);
  // Both requests arrived over the one connection made so far: the client keeps its socket open
  // between exchanges.
  EXPECT_EQ(requests[1].connection, 1u);
  struct Case {
    const char* text;
    std::string want;
  };
  // The text picks the mock's reply. These bad replies are still complete frames, so the same
  // connection serves the next case, and the mask at the end proves it.
  const Case cases[] = {
      {"err", "the server says no"},
      {"short", "invalid SAM mask response"},
      {"inf", "invalid SAM mask response"},
      {"null", "no mask"},
      {"garbage", "expected ident at line 1 column 2"},
      {"a dog", "mask"},
  };
  for (const Case& c : cases) {
    auto r = client->request({0, 0, false, remote::Text{c.text}}, {});
    EXPECT_EQ(r ? (*r ? "mask" : "no mask") : r.error(), c.want) << c.text;
  }
  // This has to be the last request on this client. The oversized body is not read, so a further
  // exchange could take its bytes for the next reply's length.
  EXPECT_EQ(client->request({0, 0, false, remote::Text{"huge"}}, {}).error(), "SAM frame exceeds limit");
  // A server that goes away: the next exchange fails with the system's text.
  auto other = remote::Client::connect(mock.address());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->request({0, 0, false, remote::Text{"close"}}, {}).error(), "failed to fill whole buffer");
  auto after = other->request({0, 0, false, remote::Text{"a dog"}}, {});
  ASSERT_FALSE(after);
  // Whether the write or the read notices the closed connection first depends on timing, hence
  // three accepted texts.
  EXPECT_TRUE(after.error() == "Broken pipe" || after.error() == "Connection reset by peer" ||
              after.error() == "failed to fill whole buffer")
      << after.error();
}

// text_logits: phrase by phrase on the local model; a phrase the model
// cannot answer ends the prompt with its text.
TEST(SegmentRemote, TextPromptsRunPhraseByPhrase) {
  base::testing::TempDir dir("segment-remote");
  segment::testing::write_tiny_model(dir.path());
  auto model = segment::Sam3::load(dir.path(), segment::testing::tiny_sizes()).value();
  std::vector<std::uint8_t> rgb(8 * 8 * 3, 128);
  auto encoded = model.encode(rgb, 8, 8).value();
  // The tiny model's own answer decides what to expect. If it cannot answer a text prompt,
  // text_logits must pass on the same error text; otherwise the two phrases must succeed.
  auto direct = model.segment_text(encoded, "dog", 0.5f);
  auto r = remote::text_logits(model, encoded, "cat; dog");
  if (!direct) {
    EXPECT_EQ(r.error(), direct.error().display());
  } else {
    EXPECT_TRUE(r);
  }
  // The outer value is a success and the inner one is empty: separators alone are no error, just a
  // prompt without a mask.
  EXPECT_EQ(remote::text_logits(model, encoded, " ;, ").value(), std::nullopt) << "no phrase asks nothing";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One slot for each case of the merge: the larger value is on the left, NaN on the left, NaN on
  // the right, NaN on both sides, and a slot that the shorter list does not reach.
  std::vector<float> into = {1.0f, nan, -2.0f, nan, 5.0f};
  remote::merge_max(into, {0.5f, 3.0f, nan, nan});
  EXPECT_EQ(into[0], 1.0f);
  EXPECT_EQ(into[1], 3.0f);
  EXPECT_EQ(into[2], -2.0f);
  EXPECT_TRUE(std::isnan(into[3]));
  EXPECT_EQ(into[4], 5.0f) << "past the common length";
}

}  // namespace
}  // namespace segment_remote_test
