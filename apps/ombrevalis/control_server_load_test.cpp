// The control channel under load (label "slow"): many processes' worth of
// hostile connections at once, while the owner's requests are answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "control_server.hpp"
#include "engine/session/session.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "json/json.hpp"
#include "test_client.hpp"
#include "test_flood.hpp"
#include "test_responder.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace ombrevalis;
using ombrevalis::testing::Client;
using ombrevalis::testing::DrawingFrames;
using ombrevalis::testing::Flood;
using ombrevalis::testing::raise_file_limit;
using ombrevalis::testing::ServerProcess;
using ombrevalis::testing::Responder;

const std::string kOwner = R"({"token":"s3cret","method":"owner.ask","id":1})";
const std::string kAnswered = R"({"id":1,"ok":true,"result":"owner.ask"})";

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Sixty-four connections without a token, each sending a 4 MB line at
// once: none of them is read beyond its first bytes, so the program's
// memory hardly grows, and the owner is answered meanwhile.
TEST(ControlServerLoad, TokenlessLongLinesCostNoMemory) {
  Responder gui;
  ASSERT_TRUE(gui.server.port);
  const std::size_t before = resident_bytes();
  std::atomic<std::size_t> peak{before};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_bytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  // {"a":[0,0,…,0]}: two million zeros.
  std::string line = R"({"a":[0)";
  while (line.size() < 4'000'000) line += ",0";
  line += "]}\n";
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < 64; ++i) {
    senders.emplace_back([&] {
      Client c(*gui.server.port);
      c.send(line);
      if (c.line().starts_with(R"({"error":"unauthorised: a valid control token is needed)")) ++refused;
    });
  }
  for (int i = 0; i < 10; ++i) {
    Client owner(*gui.server.port);
    EXPECT_EQ(owner.ask(kOwner), kAnswered) << i;
  }
  for (auto& t : senders) t.join();
  done = true;
  watch.join();
  // (A refusal may be lost when the server closes a socket with unread
  // bytes on it, which resets the connection.)
  EXPECT_GT(refused.load(), 0);
  std::printf("resident memory: %zu MB before, %zu MB at the most\n", before >> 20, peak.load() >> 20);
  EXPECT_LT(peak.load() - before, std::size_t{200} << 20) << "resident before " << (before >> 20) << " MB, peak "
                                                          << (peak.load() >> 20) << " MB";
}

// A thousand and two thousand clients that connect, send nothing, "{" or
// a tokenless line, and connect again as soon as they are closed: every
// new connection of the owner's is answered within a second of its
// request, whether it sends at once or after a pause.
TEST(ControlServerLoad, AReconnectingFloodNeverKeepsTheOwnerWaiting) {
  for (const int clients : {1000, 2000}) {
    if (!raise_file_limit(static_cast<rlim_t>(2 * clients + 1024))) {
      GTEST_SKIP() << "the open-file limit is below " << 2 * clients + 1024;
    }
    for (const std::string payload : {"", "{", "{}\n"}) {
      SCOPED_TRACE(std::to_string(clients) + " clients sending \"" + payload + "\"");
      // (The shorter time only makes the silent and the unfinished ones
      // reconnect sooner.)
      Responder gui(control_server::Timing{.first_line = 1000ms});
      ASSERT_TRUE(gui.server.port);
      Flood flood(*gui.server.port, clients, payload);
      // Every client has been closed and has come again at least once.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (flood.reconnects() < clients && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_GE(flood.reconnects(), clients);
      for (const auto pause : {0ms, 50ms, 200ms}) {
        for (int i = 0; i < 6; ++i) {
          const auto start = std::chrono::steady_clock::now();
          Client owner(*gui.server.port);
          std::this_thread::sleep_for(pause);
          EXPECT_EQ(owner.ask(kOwner), kAnswered) << "after " << pause.count() << " ms, " << i;
          const double wait = std::chrono::duration<double>(std::chrono::steady_clock::now() - start - pause).count();
          EXPECT_LT(wait, 1.0) << "after " << pause.count() << " ms, " << i;
        }
      }
      std::printf("%d clients sending \"%s\": %ld reconnects\n", clients, payload == "{}\n" ? "{}\\n" : payload.c_str(),
                  flood.reconnects());
    }
  }
}

// The server under a 4,096 open-file limit, whose room for connections
// waiting for their first lines (3,072) is filled by 4,000 clients of each
// kind, which come again as soon as they are closed: silent ones, ones
// that send `{"token":"` (and stop there), a wrong value at least as long
// as the token, an unfinished object, a whole line without the token, and
// a mix. Once the server shows the room full and closing connections for
// newcomers (or the refused ones coming again), owners connect: eight that
// send at once and eight that send 200 ms after connecting, all at once.
// Every one of them is served.
TEST(ControlServerLoad, AFullRoomNeverKeepsTheOwnerOut) {
  constexpr int kClients = 4000;
  constexpr int kOwners = control_server::kMaxConnections;
  if (!raise_file_limit(kClients + 2048)) GTEST_SKIP() << "the open-file limit is below " << kClients + 2048;
  struct Kind {
    const char* name;
    std::vector<std::pair<std::string, int>> clients;  // what each sends, and how many
    bool fills;  // its clients wait (else each is refused at once)
  };
  const Kind kinds[] = {
      {"silent", {{"", kClients}}, true},
      {"{\"token\":\"", {{"{\"token\":\"", kClients}}, true},
      {"a wrong value", {{"{\"token\":\"0123456789abcdef", kClients}}, true},
      {"an unfinished object", {{"{\"a\":", kClients}}, true},
      {"a line without the token", {{"{}\n", kClients}}, false},
      {"a mix", {{"", kClients / 2}, {"{\"token\":\"", kClients / 2}, {"{}\n", kClients / 4}}, true},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ServerProcess server(4096);
    ASSERT_TRUE(server.port());
    const auto before = server.waiting();
    ASSERT_TRUE(before) << server.ended();
    ASSERT_EQ(before->room, 3072u);
    std::vector<std::unique_ptr<Flood>> floods;
    for (const auto& [payload, count] : kind.clients) {
      floods.push_back(std::make_unique<Flood>(*server.port(), count, payload));
    }
    const auto reconnects = [&] {
      long n = 0;
      for (const auto& f : floods) n += f->reconnects();
      return n;
    };
    // The room full, and closing connections for newcomers as fast as it
    // may (or every refused client come again).
    while (true) {
      const auto w = server.waiting();
      ASSERT_TRUE(w) << server.ended();
      if (kind.fills ? w->count == w->room && w->made_room >= static_cast<unsigned long long>(kClients) - w->room
                     : reconnects() >= kClients) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::atomic<int> served{0};
    std::atomic<double> longest{0};
    std::vector<std::thread> owners;
    // (Sixteen at most, the places of authorised connections: a seventeenth
    // while all of them run a request would be refused for that.)
    for (int i = 0; i < kOwners; ++i) {
      owners.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        Client owner(*server.port());
        if (i % 2) std::this_thread::sleep_for(200ms);  // the owner between connecting and writing
        const std::string reply = owner.ask(kOwner);
        EXPECT_EQ(reply, kAnswered) << (i % 2 ? "an owner who waited" : "an owner who sent at once") << ", " << i;
        if (reply == kAnswered) ++served;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (double l = longest; took > l && !longest.compare_exchange_weak(l, took);) {
        }
      });
    }
    for (auto& t : owners) t.join();
    const auto after = server.waiting();
    ASSERT_TRUE(after) << server.ended();
    EXPECT_EQ(served.load(), kOwners);
    std::printf("%s: %d of 16 owners served, the slowest in %.2f s; %llu closed to make room, %ld reconnects\n",
                kind.name, served.load(), longest.load(), after->made_room, reconnects());
  }
}

// The server under an open-file limit of 256, 1,024 and 4,096 (room for
// 64, 768 and 3,072 waiting connections; under 256 also with 128 of them
// held by files of its own and under 1,024 with 500, as the program's
// fonts, library and display hold them, the latter so that it runs out of
// descriptors first) and 8,000 clients that send `{"token":"`,
// stop there and connect again as soon as they are closed (19,000 more
// under 4,096): once the room is full and every client has come again, an
// owner who sends the whole request as it connects is answered, a hundred
// times one after another, 99 of them without waiting for TCP's retry and
// before the flood has come again twice over. Each new connection of the
// owner's waits behind the flood's reconnects in the system's queue: the
// server takes what waits there at once once its room is full, serving a
// request that came whole and closing the rest, so that the queue never
// fills, no owner's connection request is dropped (which the system counts
// as a segment sent again) and the owner is answered before every client
// of the flood came again twice. The bounds are counts, not seconds: a
// busy machine slows the server and the flood alike (the seconds are
// printed, and judged in the benchmarks).
TEST(ControlServerLoad, APartialTokenFloodAtALoweredFileLimitAnswersTheOwnerBeforeTheFloodComesAgain) {
  const struct {
    int files, busy, clients;
    bool runs_out;  // the files it holds leave fewer descriptors than its room takes
  } cases[] = {{256, 0, 8000, false},  {256, 128, 8000, false}, {1024, 0, 8000, false},
               {1024, 500, 8000, true}, {4096, 0, 8000, false},  {4096, 0, 19000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.clients) + " clients under " + std::to_string(c.files) + " files, " +
                 std::to_string(c.busy) + " held");
#if defined(__SANITIZE_ADDRESS__)
    // Their runtime opens a pipe to check the type of a virtual call it has
    // not seen yet, and with no descriptor left it reports a call that is
    // sound (an "invalid vptr").
    if (c.runs_out) {
      std::printf("%d files, %d held: skipped, the sanitizers' runtime needs descriptors of its own\n", c.files,
                  c.busy);
      continue;
    }
#endif
    if (!raise_file_limit(static_cast<rlim_t>(c.clients + 512))) {
      std::printf("%d clients: skipped, the open-file limit is below %d\n", c.clients, c.clients + 512);
      continue;
    }
    ServerProcess server(c.files, c.busy);
    ASSERT_TRUE(server.port());
    Flood flood(*server.port(), c.clients, "{\"token\":\"");
    // Every client closed and come again, the room full.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto w = server.waiting();
      ASSERT_TRUE(w) << server.ended();
      if ((w->count == w->room || (c.busy > 0 && w->queued)) && flood.reconnects() >= c.clients) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(flood.reconnects(), c.clients);
    // An ask is in time when the owner's connection was sent again not once
    // and the flood did not come again twice over between its start and its
    // answer (about half a flood's reconnects come meanwhile on a quiet
    // machine, as the server takes what waits in the system's queue; an
    // owner left waiting among the flood meets every one of them).
    struct Ask {
      unsigned retransmits = 0;
      long reconnects = 0;
      double seconds = 0;
      bool in_time(long clients) const { return retransmits == 0 && reconnects < 2 * clients; }
    };
    std::vector<Ask> asks;
    const auto late = [&] {
      return std::count_if(asks.begin(), asks.end(), [&](const Ask& a) { return !a.in_time(c.clients); });
    };
    // A machine busy elsewhere can hold the server back long enough for a
    // connection or two to be dropped from the system's full queue: the
    // hundred asks are made once more then, and the second hundred must
    // hold. A queue that fills under the flood itself fails both.
    for (int round = 0; round < 2; ++round) {
      asks.clear();
      for (int i = 0; i < 100; ++i) {
        const long before = flood.reconnects();
        const auto start = std::chrono::steady_clock::now();
        Client owner(*server.port());
        EXPECT_EQ(owner.ask(kOwner), kAnswered) << i;
        Ask a;
        a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        a.reconnects = flood.reconnects() - before;
        a.retransmits = owner.retransmits();
        asks.push_back(a);
      }
      std::vector<double> seconds;
      long most = 0;
      unsigned resent = 0;
      for (const auto& a : asks) {
        seconds.push_back(a.seconds);
        most = std::max(most, a.reconnects);
        resent += a.retransmits > 0 ? 1 : 0;
      }
      std::sort(seconds.begin(), seconds.end());
      std::printf("%d clients sending {\"token\":\" under %d files (%d held): %ld of 100 asks late; at most %ld "
                  "reconnects during one, %u sent again; the owner answered in %.0f ms (median), %.0f ms (99th of "
                  "100), %.0f ms at the most; %ld reconnects in all\n",
                  c.clients, c.files, c.busy, static_cast<long>(late()), most, resent, seconds[seconds.size() / 2] * 1000,
                  seconds[98] * 1000, seconds.back() * 1000, flood.reconnects());
      if (late() <= 1) break;
    }
    EXPECT_LE(late(), 1) << "asks sent again by TCP or answered after the flood came again twice over";
  }
}

// AppGui: the user interface's application object over a demo session on
// a thread of its own, answering the channel's requests at each frame as
// the window does; `longest` is the most time one frame spent on them.
struct AppGui {
  control_server::Started server;
  std::atomic<bool> stop{false};
  std::atomic<double> longest{0};
  std::thread thread;
  explicit AppGui(control_server::Timing timing) {
    server = control_server::start(0, {"s3cret"}, std::make_shared<DrawingFrames>(), timing);
    thread = std::thread([this] {
      ui::OmbrevalisApp app;
      app.session = engine::Session::with_demo();
      app.with_control(std::move(server.requests));
      gui::Context ctx;
      while (!stop) {
        (void)ctx.run({}, [&](gui::Context& c) {
          const auto start = std::chrono::steady_clock::now();
          app.control_step(c);
          const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          if (took > longest) longest = took;
        });
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~AppGui() {
    stop = true;
    thread.join();
  }
};

// Seventeen authorised clients with 4 KiB receive buffers that send 400
// requests for the command list each and never read a reply: the owner's
// new connections are answered (taking the places of such clients), each
// of the others is closed once it has taken nothing for the time allowed
// (said in the log), and no frame waits for any of them.
TEST(ControlServerLoad, ClientsThatReadNoRepliesAreClosedAndCostNoFrame) {
  base::log::Capture log;
  const auto stall = 2000ms;
  AppGui gui(control_server::Timing{.reply_stall = stall});
  ASSERT_TRUE(gui.server.port);
  std::string burst;
  for (int i = 0; i < 400; ++i) burst += R"({"token":"s3cret","method":"engine.commands","id":1})" "\n";
  const auto begun = std::chrono::steady_clock::now();
  std::vector<int> stuck;
  for (int i = 0; i < 17; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*gui.server.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
    stuck.push_back(fd);
  }
  // Once each has its first reply coming (or was refused: the seventeenth
  // when every place was running a request), none of them runs a request.
  {
    std::vector<pollfd> polled;
    for (int fd : stuck) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
    const auto deadline = begun + 60s;
    while (std::any_of(polled.begin(), polled.end(), [](const pollfd& p) { return p.fd >= 0; }) &&
           std::chrono::steady_clock::now() < deadline) {
      (void)::poll(polled.data(), polled.size(), 100);
      for (auto& p : polled) {
        if (p.revents) p.fd = -1;
      }
    }
  }
  const std::string ask = R"({"token":"s3cret","method":"no.such","id":1})";
  const std::string unknown = R"({"error":"unknown method `no.such`","id":1,"ok":false})";
  auto timed_ask = [&](Client& owner, int i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(owner.ask(ask), unknown) << i;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0) << i;
  };
  // A few new connections, then one kept, asking until the stuck ones are
  // all closed.
  constexpr int kNew = 4;
  for (int i = 0; i < kNew; ++i) {
    Client owner(*gui.server.port);
    timed_ask(owner, i);
  }
  Client owner(*gui.server.port);
  std::vector<std::optional<std::chrono::steady_clock::time_point>> closed(stuck.size());
  int asked = 0;
  const auto deadline = begun + 60s;
  while (std::count(closed.begin(), closed.end(), std::nullopt) > 0 && std::chrono::steady_clock::now() < deadline) {
    timed_ask(owner, kNew + asked++);
    // Until the next question, the closes as they come.
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < stuck.size(); ++i) {
      if (closed[i]) continue;
      polled.push_back({stuck[i], POLLRDHUP, 0});
      which.push_back(i);
    }
    (void)::poll(polled.data(), polled.size(), 50);
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) closed[which[k]] = std::chrono::steady_clock::now();
    }
  }
  int late = 0;
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    ASSERT_TRUE(closed[i]) << "stuck client " << i << " still open";
    if (*closed[i] - begun >= stall) ++late;
  }
  for (int fd : stuck) ::close(fd);
  // Those whose places the owner's connections did not take (all but one
  // for each, and one for the seventeenth) were closed for taking nothing.
  EXPECT_GE(late, 17 - kNew - 2);
  const auto lines = log.with_target("ombrevalis::control_server");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "closing a control connection: its client took none of a reply for 2 s"),
            late);
  std::printf("owner asked %d times; %d closed for taking nothing; longest frame step %.1f ms\n", kNew + asked, late,
              gui.longest.load() * 1000);
  // A frame that waited for a client taking nothing would wait out the
  // stall; what a frame's answers cost in work is the benchmarks' to judge
  // (under the sanitizers or beside busy cores it is several times this
  // machine's 30 ms).
  EXPECT_LT(gui.longest.load(), std::chrono::duration<double>(stall).count() / 2);
}

}  // namespace
