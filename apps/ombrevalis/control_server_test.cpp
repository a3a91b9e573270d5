#include "control_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/testing.hpp"
#include "catalog/path_text.hpp"
#include "engine/session/session.hpp"
#include "preview/jpeg.hpp"
#include "raster/image.hpp"
#include "raw/testing.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/control/control.hpp"
#include "ui/dialogs/import/run.hpp"
#include "json/json.hpp"
#include "test_client.hpp"

namespace {

namespace fs = std::filesystem;
using ombrevalis::testing::Client;
using namespace std::chrono_literals;
using namespace ombrevalis;

class FakeFrames : public control_server::Frames {
 public:
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> drawing{true};
  std::atomic<int> repaints{0};  // the server asks for one after queueing a request
  void request_repaint() override { repaints++; }
  // A visible window keeps drawing frames even while the test's GUI thread
  // is starved of CPU on a loaded machine: every look at the count while
  // drawing sees a new frame. A hidden one draws none.
  std::uint64_t frame_count() const override { return drawing ? frames.load() + ticks.fetch_add(1) + 1 : frames.load(); }
  // busy: one frame is being drawn all the time (with `drawing` false).
  std::atomic<bool> busy{false};
  std::uint64_t frames_begun() const override { return frame_count() + (busy ? 1 : 0); }

 private:
  mutable std::atomic<std::uint64_t> ticks{0};
};

// Host: what the requests asked of the window.
struct Host {
  std::atomic<int> closes{0};
};

// A GUI thread of its own: draws a frame every few milliseconds (while
// `drawing`) and answers the requests through the user interface's
// application object over a demo session.
struct Gui {
  std::shared_ptr<FakeFrames> frames = std::make_shared<FakeFrames>();
  Host host;
  control_server::Started server;
  std::atomic<bool> stop{false};
  // hold: requests are taken but not answered until the GUI stops.
  std::atomic<bool> hold{false};
  std::thread thread;

  // files: the session reads real files (the import probes them).
  explicit Gui(control_server::Timing timing = {}, bool drawing = true, bool files = false) {
    frames->drawing = drawing;  // before the thread looks at it
    server = control_server::start(0, {"s3cret"}, frames, timing);
    thread = std::thread([this, files] {
      ui::OmbrevalisApp app;
      app.session = engine::Session::with_demo();
      if (files) app.session.with_fs();
      gui::Context ctx;
      while (!stop) {
        if (frames->drawing) {
          frames->frames++;
          gui::FullOutput out = ctx.run({}, [&](gui::Context& c) {
            while (auto r = server.requests.try_recv()) {
              if (!r->take()) continue;
              while (hold && !stop) std::this_thread::sleep_for(2ms);
              ui::control::Handled done = ui::control::handle(app, c, *r);
              if (const json::Value* reply = done.reply()) r->reply.send(*reply);
              // An import runs as a job: its request is answered when it ends.
              if (const ui::control::AwaitJob* job = done.job()) app.job_replies.emplace_back(job->id, r->reply);
            }
            ui::dialogs::import::tick(app, c);
            // A command that reads a photo's file whole runs as a job too.
            ui::tasks::poll(app, c);
          });
          for (const auto& cmd : out.viewport_commands) {
            if (cmd.get<gui::ViewportCommand::Close>()) host.closes++;
          }
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Gui() {
    stop = true;
    thread.join();
  }
};

std::string req(const std::string& method, const std::string& params = "", const std::string& id = "1") {
  std::string r = R"({"token":"s3cret","method":")" + method + "\"";
  if (!params.empty()) r += ",\"params\":" + params;
  if (!id.empty()) r += ",\"id\":" + id;
  return r + "}";
}

TEST(ControlServer, WireFormat) {
  Gui gui;
  ASSERT_TRUE(gui.server.port);
  Client c(*gui.server.port);
  ASSERT_TRUE(c.ok());
  struct Case {
    std::string request;  // sent with a line feed
    std::string reply;
  };
  const Case cases[] = {
      {req("no.such"), R"({"error":"unknown method `no.such`","id":1,"ok":false})"},
      {req("no.such", "", ""), R"({"error":"unknown method `no.such`","id":null,"ok":false})"},
      {req("no.such", "", R"({"b":[1,{"a":null}]})"),
       R"({"error":"unknown method `no.such`","id":{"b":[1,{"a":null}]},"ok":false})"},
      {"  " + req("no.such", "", "\"x\"") + "\r", R"({"error":"unknown method `no.such`","id":"x","ok":false})"},
      {"\n\n  \n" + req("engine.execute", "{}", "7"), R"({"error":"missing `command`","id":7,"ok":false})"},
      {req("engine.execute", R"({"command":"no.such"})", "8"),
       R"({"error":"unknown command `no.such`","id":8,"ok":false})"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.ask(k.request), k.reply) << k.request;

  // The last request of a stream without a final line feed is answered.
  c.send(req("no.such", "", "9"));
  c.close_write();
  EXPECT_EQ(c.line(), R"({"error":"unknown method `no.such`","id":9,"ok":false})");
  EXPECT_EQ(c.line(), "<closed>");
}

TEST(ControlServer, MalformedAndUnauthorisedRequestsCloseTheConnection) {
  Gui gui;
  ASSERT_TRUE(gui.server.port);
  struct Case {
    std::string request;
    std::string reply;  // "<closed>": closed without a reply
  };
  const Case cases[] = {
      {"{\"token\":\"s3cret\",", R"({"error":"bad JSON (EOF while parsing a value at line 1 column 18); expected one JSON request object per line; closing the connection","ok":false})"},
      {"{\"method\":\"x\"} x", ""},
      {"{\"token\":\"s3cret\"}", R"({"error":"not a control request (missing string `method`); closing the connection","ok":false})"},
      {R"({"token":"s3cret","method":5})", R"({"error":"not a control request (missing string `method`); closing the connection","ok":false})"},
      {R"({"method":"engine.commands"})", R"({"error":"unauthorised: a valid control token is needed","ok":false})"},
      {R"({"token":"s3cres","method":"engine.commands","id":1})", R"({"error":"unauthorised: a valid control token is needed","ok":false})"},
      {R"({"token":5,"method":"engine.commands"})", R"({"error":"unauthorised: a valid control token is needed","ok":false})"},
      {"{\"token\":\"\xff\"}", R"({"error":"not a control request (invalid UTF-8); closing the connection","ok":false})"},
      // A repeated key is refused: neither of two methods or tokens is chosen.
      {R"({"token":"s3cret","method":"no.such","method":"app.quit"})",
       R"({"error":"bad JSON (duplicate field `method` at line 1 column 57); expected one JSON request object per line; closing the connection","ok":false})"},
      {R"({"token":"wrong","token":"s3cret","method":"no.such"})",
       R"({"error":"bad JSON (duplicate field `token` at line 1 column 53); expected one JSON request object per line; closing the connection","ok":false})"},
      {R"({"token":"s3cret","method":"no.such","params":{"a":1,"a":2}})",
       R"({"error":"bad JSON (duplicate field `a` at line 1 column 59); expected one JSON request object per line; closing the connection","ok":false})"},
      {"GET / HTTP/1.1\r", "<closed>"},
      {"  [1]", R"({"error":"not a control request (expected a JSON object); closing the connection","ok":false})"},
      {"5", R"({"error":"not a control request (expected a JSON object); closing the connection","ok":false})"},
      {"nul", ""},
  };
  for (const auto& k : cases) {
    Client c(*gui.server.port);
    ASSERT_TRUE(c.ok());
    c.send(k.request + "\n");
    std::string got = c.line();
    if (k.reply.empty()) {
      EXPECT_TRUE(got.starts_with(R"({"error":"bad JSON ()")) << got;
    } else {
      EXPECT_EQ(got, k.reply) << k.request;
    }
    if (k.reply != "<closed>") {
      EXPECT_EQ(c.line(), "<closed>") << k.request;
    }
  }
  // An HTTP request is refused before its line ends.
  Client http(*gui.server.port);
  http.send("POST / HTTP/1.1");
  EXPECT_EQ(http.line(), "<closed>");
  // After a connection's first request, a line that is JSON but not an
  // object is answered as such before the connection closes.
  for (const char* later : {"[1]", "5", "\"x\""}) {
    Client c(*gui.server.port);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ask(req("no.such")), R"({"error":"unknown method `no.such`","id":1,"ok":false})");
    c.send(std::string(later) + "\n");
    EXPECT_EQ(c.line(), R"({"error":"not a control request (expected a JSON object); closing the connection","ok":false})")
        << later;
    EXPECT_EQ(c.line(), "<closed>") << later;
  }
}

// A UTF-8 byte-order mark before a request (some programs write one before
// their text) is skipped, on the first line and later ones; a surrogate
// escape without its pair is refused as that.
TEST(ControlServer, AByteOrderMarkIsSkippedAndAnUnpairedSurrogateNamed) {
  Gui gui;
  ASSERT_TRUE(gui.server.port);
  const std::string bom = "\xEF\xBB\xBF";
  const std::string kUnknown = R"({"error":"unknown method `no.such`","id":1,"ok":false})";
  for (const std::string& first : {bom + req("no.such"), bom + "  " + req("no.such"), " " + bom + req("no.such"),
                                    bom + "\n" + req("no.such")}) {
    Client c(*gui.server.port);
    EXPECT_EQ(c.ask(first), kUnknown) << first;
    EXPECT_EQ(c.ask(bom + req("no.such")), kUnknown);
  }
  Client c(*gui.server.port);
  EXPECT_EQ(c.ask(req("no.such", R"({"a":"a\ud800b"})")),
            R"({"error":"bad JSON (unpaired surrogate in hex escape at line 1 column 60); expected one JSON request object per line; closing the connection","ok":false})");
}

TEST(ControlServer, LineLengthLimit) {
  Gui gui;
  ASSERT_TRUE(gui.server.port);
  // A line of exactly the limit is read as a request.
  std::string head = R"({"token":"s3cret","method":"no.such","id":1,"params":{},"pad":")";
  std::string exact = head + std::string(control_server::kMaxLine - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), control_server::kMaxLine);
  {
    Client c(*gui.server.port);
    EXPECT_EQ(c.ask(exact), R"({"error":"unknown method `no.such`","id":1,"ok":false})");
  }
  {
    Client c(*gui.server.port);
    c.send(exact + "a");
    EXPECT_EQ(c.line(), R"({"error":"request line longer than 4194304 bytes; closing the connection","ok":false})");
    EXPECT_EQ(c.line(), "<closed>");
  }
}

const std::string kUnknown = R"({"error":"unknown method `no.such`","id":1,"ok":false})";
const std::string kTooMany = R"({"error":"too many control connections","ok":false})";

// Before a connection has authorised, its line is read only as far as the
// first 8 KiB: the token must stand there, found without parsing the line.
TEST(ControlServer, AFirstLineIsReadOnlyAsFarAsItsToken) {
  Gui gui;
  ASSERT_TRUE(gui.server.port);
  const std::string pad(control_server::kFirstLine + 100, 'a');
  const std::string refused =
      R"({"error":"unauthorised: a valid control token is needed within the first 8192 bytes of a connection's first request","ok":false})";
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"pad":")" + pad + R"(","method":"no.such","id":1})", refused},
      {R"({"pad":")" + pad + R"(","token":"s3cret","method":"no.such","id":1})", refused},
      {R"({"p":{"token":"s3cret"},"pad":")" + pad + R"(","method":"no.such","id":1})", refused},
      {R"({"token":"wrong","pad":")" + pad + R"(","method":"no.such","id":1})", refused},
      {R"({"token":5,"pad":")" + pad + R"(","method":"no.such","id":1})", refused},
      {R"({"token":"s3cret","pad":")" + pad + R"(","method":"no.such","id":1,"params":{}})", kUnknown},
      {R"( { "id" : 1, "p" : [{"a":"}"}, "x\"y"], "\u0074oken" : "s3\u0063ret", "pad":")" + pad + R"(","method":"no.such","params":{}})",
       kUnknown},
      // After its first request a connection's lines are read whole.
  };
  for (const auto& k : cases) {
    Client c(*gui.server.port);
    EXPECT_EQ(c.ask(k.request), k.reply) << k.request.substr(0, 40);
    if (k.reply == refused) {
      EXPECT_EQ(c.line(), "<closed>");
    }
  }
  Client c(*gui.server.port);
  EXPECT_EQ(c.ask(req("no.such")), kUnknown);
  EXPECT_EQ(c.ask(R"({"pad":")" + pad + R"(","method":"no.such","token":"s3cret","id":1,"params":{}})"), kUnknown);
}

// Lines longer than 8 KiB are read and parsed a few at a time; one more is
// refused with the reason.
TEST(ControlServer, LongLinesAreReadAFewAtATime) {
  Gui gui;
  ASSERT_TRUE(gui.server.port);
  const std::string head = R"({"token":"s3cret","method":"no.such","id":1,"params":{},"pad":")" + std::string(control_server::kFirstLine, 'a');
  const std::string refused =
      R"({"error":"too many long requests at once (2 of more than 8192 bytes are being read); closing the connection","ok":false})";
  // Two long lines held half sent; a third, sent whole, is refused once
  // both are being read. (A try whose probe took a place before the second
  // had its own is tried again: the probe's place is free again when it is
  // answered.)
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    std::vector<std::unique_ptr<Client>> reading;
    for (int i = 0; i < control_server::kMaxLongLines; ++i) {
      reading.push_back(std::make_unique<Client>(*gui.server.port));
      reading.back()->send(head);
    }
    std::string got;
    for (int tries = 0; tries < 400; ++tries) {
      Client extra(*gui.server.port);
      got = extra.ask(head + "\"}");
      if (got != kUnknown) break;
      std::this_thread::sleep_for(5ms);
    }
    std::vector<std::string> answers;
    for (auto& r : reading) answers.push_back(r->ask("\"}"));
    seen = got == refused && answers == std::vector<std::string>(answers.size(), kUnknown);
  }
  EXPECT_TRUE(seen);
  // With the places free again, a long line is read.
  Client after(*gui.server.port);
  EXPECT_EQ(after.ask(head + "\"}"), kUnknown);
}

// A key near one of the request's own is refused by name, the connection
// kept: a misspelt `params` would run the method without its parameters.
TEST(ControlServer, MisspeltRequestKeysAreRefusedByName) {
  Gui gui;
  ASSERT_TRUE(gui.server.port);
  Client c(*gui.server.port);
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"token":"s3cret","method":"album.create","parmas":{"name":"X"},"id":1})",
       R"j({"error":"unknown request key `parmas` (did you mean `params`?)","id":1,"ok":false})j"},
      {R"({"token":"s3cret","method":"photo.setMeta","parms":{"title":"x"},"id":2})",
       R"j({"error":"unknown request key `parms` (did you mean `params`?)","id":2,"ok":false})j"},
      {R"({"token":"s3cret","mehtod":"album.create","id":3})",
       R"j({"error":"unknown request key `mehtod` (did you mean `method`?)","id":3,"ok":false})j"},
      {R"({"token":"s3cret","method":"no.such","Id":4})",
       R"j({"error":"unknown request key `Id` (did you mean `id`?)","id":null,"ok":false})j"},
      {R"({"token":"s3cret","method":"no.such","tokn":"x","id":5})",
       R"j({"error":"unknown request key `tokn` (did you mean `token`?)","id":5,"ok":false})j"},
      // Other keys are not read, as before, beside `params`.
      {R"({"token":"s3cret","method":"no.such","params":{},"pad":"x","jsonrpc":"2.0","id":1})", kUnknown},
      // Without `params`, a key of its own holding the parameters.
      {R"({"token":"s3cret","method":"album.create","parameters":{"name":"X"},"id":6})",
       R"j({"error":"unknown request key `parameters` (the parameters go in `params`)","id":6,"ok":false})j"},
      {R"({"token":"s3cret","method":"album.create","args":{"name":"X"},"id":7})",
       R"j({"error":"unknown request key `args` (the parameters go in `params`)","id":7,"ok":false})j"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.ask(k.request), k.reply) << k.request;
  // Nothing was made.
  EXPECT_EQ(c.ask(req("albums.list", "", "8")).find("\"X\""), std::string::npos);
  EXPECT_EQ(c.ask(req("no.such")), kUnknown);
  Client d(*gui.server.port);
  EXPECT_EQ(d.ask(R"({"tokn":"s3cret","method":"no.such"})"),
            R"j({"error":"unauthorised: a valid control token is needed (unknown request key `tokn`: did you mean `token`?)","ok":false})j");
}

// Sixteen places: a connection that authorises while all are held takes the
// place of the one idle the longest, which is told why it is closed; only
// when every place runs a request is the newcomer refused.
TEST(ControlServer, SixteenPlacesAndTheLongestIdleMakesRoom) {
  Gui gui;
  ASSERT_TRUE(gui.server.port);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i <= control_server::kMaxConnections; ++i) {
    open.push_back(std::make_unique<Client>(*gui.server.port));
    // Each answered request proves its connection holds a place.
    EXPECT_EQ(open.back()->ask(req("no.such")), kUnknown) << i;
  }
  // The seventeenth took the first one's place.
  EXPECT_EQ(open[0]->line(), kTooMany);
  EXPECT_EQ(open[0]->line(), "<closed>");
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_EQ(open[i]->ask(req("no.such")), kUnknown) << i;
  // And a newcomer again pushes out the one idle the longest, now the second.
  Client newcomer(*gui.server.port);
  EXPECT_EQ(newcomer.ask(req("no.such")), kUnknown);
  EXPECT_EQ(open[1]->line(), kTooMany);
  EXPECT_EQ(open[1]->line(), "<closed>");
}

TEST(ControlServer, ANewcomerIsRefusedOnlyWhenEveryPlaceRunsARequest) {
  // A waiting connection asks for one repaint when its request is queued,
  // and no more within the test.
  Gui gui(control_server::Timing{.step = 600000ms, .no_frame = 600000ms, .timeout = 600000ms});
  ASSERT_TRUE(gui.server.port);
  gui.hold = true;  // the GUI takes one request and answers none until it stops
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < control_server::kMaxConnections; ++i) {
    busy.push_back(std::make_unique<Client>(*gui.server.port));
    busy.back()->send(req("no.such") + "\n");
  }
  // Once all sixteen have queued their requests, a newcomer is refused.
  while (gui.frames->repaints.load() < control_server::kMaxConnections) std::this_thread::sleep_for(1ms);
  Client extra(*gui.server.port);
  EXPECT_EQ(extra.ask(req("no.such")), kTooMany);
  EXPECT_EQ(extra.line(), "<closed>");
}

// Connections that never send an authorised request take no place of the
// client's, however many there are: all of them wait at once, each for its
// first line, and none is closed to make room for the client.
TEST(ControlServer, IdleConnectionsNeverLockTheClientOut) {
  // The idle ones outlive the test's steps, however slowly they run.
  Gui gui(control_server::Timing{.first_line = 600000ms});
  ASSERT_TRUE(gui.server.port);
  const char* const idle[] = {"", "{\"token\":\"s3cret\",", "\n \n", "{\"id\":1,"};
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 600; ++i) {
    held.push_back(std::make_unique<Client>(*gui.server.port));
    held.back()->send(idle[i % 4]);
  }
  Client client(*gui.server.port);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.ask(req("no.such")), kUnknown);
  Client again(*gui.server.port);
  EXPECT_EQ(again.ask(req("no.such")), kUnknown);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]->open()) << i;
}

// Beyond the room for connections waiting for their first lines, a newcomer
// takes the place of the one that has shown the least: bytes with no
// token among them (a wrong value, and a value that begins the token but
// holds less than half of it, are none), then nothing, and last a value
// that begins the token and holds at least half of it; the oldest of each
// first. (Here each keeps its place for no time at all.)
TEST(ControlServer, ANewcomerClosesTheConnectionThatShowedTheLeast) {
  Gui gui(control_server::Timing{.first_line = 600000ms, .kept = 0ms, .greeting_room = 10});
  ASSERT_TRUE(gui.server.port);
  struct Shown {
    std::string bytes;
    int rank;  // the order they are closed in, by kind
  };
  // The token is "s3cret": three of its six characters are half.
  const Shown shown[] = {
      {"{\"token\":\"s3cr", 2}, {"", 1},
      {"{\"token\":\"s3", 0},   {"{\"token\":\"", 0},
      {"{\"token\":\"s3cx", 0}, {"{\"token\":\"s3c", 2},
      {"{\"id\":2,\"tok", 0},   {"", 1},
      {"{\"token\":\"s3crets", 0},
  };
  std::vector<std::unique_ptr<Client>> held;
  for (const auto& k : shown) {
    held.push_back(std::make_unique<Client>(*gui.server.port));
    held.back()->send(k.bytes);
  }
  // Once the owner is answered, what came before has been looked at.
  {
    Client owner(*gui.server.port);
    EXPECT_EQ(owner.ask(req("no.such")), kUnknown);
  }
  std::vector<std::size_t> order;  // the expected order: by kind, then by age
  for (int rank = 0; rank < 3; ++rank) {
    for (std::size_t i = 0; i < std::size(shown); ++i) {
      if (shown[i].rank == rank) order.push_back(i);
    }
  }
  std::vector<std::unique_ptr<Client>> later;
  later.push_back(std::make_unique<Client>(*gui.server.port));  // the tenth: room for it still
  for (std::size_t step = 0; step < order.size(); ++step) {
    // Each newcomer (silent) closes one; the silent newcomers themselves
    // come after the older silent ones.
    later.push_back(std::make_unique<Client>(*gui.server.port));
    Client& closed = *held[order[step]];
    EXPECT_EQ(closed.line(), kTooMany) << "step " << step << ": \"" << shown[order[step]].bytes << "\"";
    EXPECT_EQ(closed.line(), "<closed>");
    if (shown[order[step]].rank == 1) break;  // the silent newcomers go next: enough
  }
  for (std::size_t i = 0; i < std::size(shown); ++i) {
    if (shown[i].rank == 2) {
      EXPECT_TRUE(held[i]->open()) << shown[i].bytes;
    }
  }
  for (auto& c : later) EXPECT_TRUE(c->open());
  // The owner's new connection is served (and makes room for itself).
  Client owner(*gui.server.port);
  EXPECT_EQ(owner.ask(req("no.such")), kUnknown);
}

// Each waiting connection keeps its place for its first `kept`: while every
// place is within it, none is closed for a newcomer. A newcomer that sends
// its request whole is served at once all the same (it is accepted on
// trial beside the places); one that sends nothing waits on trial, and
// takes a place once one is free (or one of them has been kept long
// enough); once the newcomers on trial fill their room too, the next wait
// in the listening socket's queue.
TEST(ControlServer, ANewcomerWaitsUntilAPlaceHasBeenKeptLongEnough) {
  for (const auto kept : {600000ms, 50ms}) {
    SCOPED_TRACE(std::to_string(kept.count()) + " ms");
    Gui gui(control_server::Timing{.first_line = 600000ms, .kept = kept, .greeting_room = 4});
    ASSERT_TRUE(gui.server.port);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<Client>(*gui.server.port));
      held.back()->send(i % 2 ? "" : "{\"a\":");
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (gui.server.waiting->count < 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(gui.server.waiting->count, 4u);
    {
      Client owner(*gui.server.port);
      EXPECT_EQ(owner.ask(req("no.such")), kUnknown);
    }
    EXPECT_EQ(gui.server.waiting->made_room, 0u);
    Client late(*gui.server.port);  // sends nothing yet
    if (kept > 60s) {
      // Sixteen more on trial, all silent: the next waits in the queue.
      std::vector<std::unique_ptr<Client>> trials;
      for (int i = 0; i < 16; ++i) trials.push_back(std::make_unique<Client>(*gui.server.port));
      Client queued(*gui.server.port);
      queued.send(req("no.such") + "\n");
      while (!gui.server.waiting->queued && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(gui.server.waiting->queued) << "the newcomer was let in";
      for (auto& c : held) EXPECT_TRUE(c->open());
      EXPECT_TRUE(late.open());
      EXPECT_EQ(gui.server.waiting->made_room, 0u);
      // One of them leaves: the newcomers on trial take its place in turn,
      // and the one in the queue is let in and served.
      held[1].reset();
      trials.clear();
      EXPECT_EQ(queued.line(), kUnknown);
      EXPECT_EQ(gui.server.waiting->made_room, 0u);
    } else {
      // The first to go for the silent newcomer: the oldest of those with
      // no token.
      EXPECT_EQ(held[0]->line(), kTooMany);
      EXPECT_EQ(gui.server.waiting->made_room, 1u);
    }
    EXPECT_EQ(late.ask(req("no.such")), kUnknown);
  }
}

// Requests without the run's token are refused without a word in the log
// but the first of each address and every thousandth after.
TEST(ControlServer, RefusalsForWantOfTheTokenAreLoggedSparingly) {
  base::log::Capture log;
  Gui gui;
  ASSERT_TRUE(gui.server.port);
  auto guess = [&](const char* from, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
    a.sin_port = htons(*gui.server.port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    char reply[256];
    EXPECT_GT(::recv(fd, reply, sizeof reply, 0), 0);  // the refusal: the server has counted it
    ::close(fd);
  };
  const std::string wrong = R"({"token":"guess","method":"no.such","id":1})" "\n";
  const std::string none = R"({"method":"no.such","id":1})" "\n";
  for (int i = 0; i < 2001; ++i) guess("127.0.0.1", i % 2 ? wrong : none);
  guess("127.0.0.2", wrong);
  // A request that is not authorised for another reason (not JSON) is no
  // guess.
  guess("127.0.0.3", "{nope\n");
  std::vector<std::string> refusals;
  for (auto& line : log.with_target("ombrevalis::control_server")) {
    if (line.starts_with("refused")) refusals.push_back(line);
  }
  EXPECT_EQ(refusals,
            (std::vector<std::string>{
                "refused a control connection from 127.0.0.1: no valid token (the first; every thousandth more is logged)",
                "refused 1000 control connections from 127.0.0.1: no valid token",
                "refused 2000 control connections from 127.0.0.1: no valid token",
                "refused a control connection from 127.0.0.2: no valid token (the first; every thousandth more is logged)",
            }));
}

// A client that keeps opening sockets (some left open, some closed at once)
// never keeps the owner's new connections from being answered.
TEST(ControlServer, AReconnectingFloodLeavesTheOwnerServed) {
  Gui gui(control_server::Timing{.first_line = 600000ms});
  ASSERT_TRUE(gui.server.port);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::deque<std::unique_ptr<Client>> ring;
    while (!stop) {
      ring.push_back(std::make_unique<Client>(*gui.server.port));
      if (ring.size() > 100 || opened % 2 == 0) ring.pop_front();
      ++opened;
    }
  });
  while (opened < 500) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 20; ++i) {
    Client owner(*gui.server.port);
    EXPECT_EQ(owner.ask(req("no.such")), kUnknown) << i;
  }
  stop = true;
  flood.join();
}

// An authorised connection that stays idle is closed after the idle limit,
// with the reason.
TEST(ControlServer, IdleAuthorisedConnectionsAreClosed) {
  Gui gui(control_server::Timing{.idle = 300ms});
  ASSERT_TRUE(gui.server.port);
  Client c(*gui.server.port);
  EXPECT_EQ(c.ask(req("no.such")), kUnknown);
  EXPECT_EQ(c.line(), R"({"error":"no request for 300 ms; closing the connection","ok":false})");
  EXPECT_EQ(c.line(), "<closed>");
}

TEST(ControlServer, ConnectionsWithoutAnAuthorisedRequestInTimeAreClosed) {
  Gui gui(control_server::Timing{.first_line = 1000ms});
  ASSERT_TRUE(gui.server.port);
  const char* const idle[] = {"", "{\"token\":\"s3cret\",", "\n \n"};
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Client>(*gui.server.port));
    held.back()->send(idle[i % 3]);
  }
  for (auto& c : held) {
    EXPECT_EQ(c->line(), R"({"error":"no authorised request in time; closing the connection","ok":false})");
    EXPECT_EQ(c->line(), "<closed>");
  }
  // Their places are free again, and an authorised connection has no
  // deadline after its first request.
  Client client(*gui.server.port);
  EXPECT_EQ(client.ask(req("no.such")), R"({"error":"unknown method `no.such`","id":1,"ok":false})");
  for (auto& c : held) c = std::make_unique<Client>(*gui.server.port);
  for (auto& c : held) EXPECT_EQ(c->line(), R"({"error":"no authorised request in time; closing the connection","ok":false})");
  EXPECT_EQ(client.ask(req("no.such", "", "2")), R"({"error":"unknown method `no.such`","id":2,"ok":false})");
}

TEST(ControlServer, NoFramesTimeoutsAndDroppedRequests) {
  // Each case's outcome must not depend on how fast the test's threads are
  // scheduled: the time that decides it is the only short one.
  {
    // A hidden window draws nothing from the start.
    Gui gui(control_server::Timing{10ms, 300ms, 60000ms}, false);
    Client c(*gui.server.port);
    std::string got = c.ask(req("app.quit"));
    EXPECT_TRUE(got.starts_with(R"({"error":"the app drew no frame for 5 s, so the request was not run)")) << got;
    EXPECT_TRUE(got.ends_with(R"(Bring the window on screen and send it again","id":1,"ok":false})")) << got;
    gui.frames->drawing = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gui.host.closes.load(), 0);  // never run later
    EXPECT_EQ(c.ask(req("app.quit", "", "2")), R"({"id":2,"ok":true,"result":null})");
  }
  {
    // A window drawing one long frame is busy, not hidden.
    Gui gui(control_server::Timing{10ms, 300ms, 60000ms}, false);
    gui.frames->busy = true;
    Client c(*gui.server.port);
    std::string got = c.ask(req("app.quit"));
    EXPECT_TRUE(got.starts_with(R"({"error":"the app drew no frame for 5 s, so the request was not run: its window is busy)"))
        << got;
    EXPECT_EQ(got.find("not visible"), std::string::npos) << got;
  }
  {
    Gui gui(control_server::Timing{10ms, 60000ms, 1000ms});
    gui.hold = true;  // taken (or not yet), never answered before the time-out
    Client c(*gui.server.port);
    EXPECT_EQ(c.ask(req("no.such")), R"({"error":"timeout","id":1,"ok":false})");
  }
  {
    // The protocol's 5 seconds: the receiver closes well before.
    Gui gui(control_server::Timing{}, false);
    Client c(*gui.server.port);
    c.send(req("no.such") + "\n");
    // Once the request waits in the queue, the application stops listening.
    for (int i = 0; i < 5000 && gui.frames->repaints.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(gui.frames->repaints.load(), 0);
    gui.server.requests.close();
    EXPECT_EQ(c.line(), R"({"error":"the app dropped the request","id":1,"ok":false})");
  }
}

TEST(ControlServer, EachProgramHasItsOwnTokenFile) {
  base::testing::TempDir dir;
  ::setenv("OMBREVALIS_CONTROL_TOKEN", "given", 1);
  auto t = control_server::make_token();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->secret, "given");
  EXPECT_TRUE(t->variable);
  ::unsetenv("OMBREVALIS_CONTROL_TOKEN");
  auto a = control_server::make_token();
  auto b = control_server::make_token();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->variable);
  EXPECT_EQ(a->secret.size(), 32u);
  EXPECT_NE(a->secret, b->secret);
  const auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::string stored;
    std::getline(in, stored);
    return stored;
  };
  // Two programs sharing the settings folder: each keeps its own file, and
  // the plain name reaches the one started last.
  auto fa = control_server::publish_token(dir.path(), false, 40001, *a);
  auto fb = control_server::publish_token(dir.path(), false, 40002, *b);
  ASSERT_TRUE(fa && fb) << (fa ? fb.error() : fa.error());
  const fs::path pa = fa->path(), pb = fb->path();
  EXPECT_EQ(pa, dir / "control-token-40001");
  EXPECT_EQ(pb, dir / "control-token-40002");
  EXPECT_EQ(read(pa), a->secret);
  EXPECT_EQ(read(pb), b->secret);
  EXPECT_EQ(read(dir / "control-token"), b->secret);
  EXPECT_EQ(fs::read_symlink(dir / "control-token"), "control-token-40002");
  for (const auto& f : {pa, pb}) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The older one ending leaves the link; the newer one takes it along.
  control_server::withdraw_token(*fa);
  EXPECT_FALSE(fs::exists(pa));
  EXPECT_EQ(read(dir / "control-token"), b->secret);
  control_server::withdraw_token(*fb);
  EXPECT_FALSE(fs::exists(pb));
  EXPECT_FALSE(fs::is_symlink(dir / "control-token"));
  // A plain file an older version left is replaced by the link.
  base::testing::write_file(dir / "control-token", "old\n");
  ASSERT_TRUE(control_server::publish_token(dir.path(), false, 40003, *a));
  EXPECT_EQ(read(dir / "control-token"), a->secret);
  // Without a settings folder the runtime folder's names.
  base::testing::write_file(dir / "ombrevalis-control-token", "old\n");
  ASSERT_TRUE(control_server::publish_token(dir.path(), true, 40003, *a));
  EXPECT_EQ(read(dir / "ombrevalis-control-token"), a->secret);
}

// A program that ended without removing its token file (killed, or its
// display gone) leaves it to the next one to start, which removes it: a
// file of this user that no running program holds locked and on whose
// port nothing listens. Every other file stays.
TEST(ControlServer, TheNextStartRemovesTheTokenFilesOfEndedPrograms) {
  base::testing::TempDir dir;
  const control_server::Token token{"fresh"};
  // A port nothing listens on, one something does, and one that the
  // running program (below) listens on.
  auto free_port = [] {
    auto l = control_server::listen(0);
    return l->port();
  };
  const std::uint16_t dead_port = free_port();
  auto listening = control_server::listen(0);
  ASSERT_TRUE(listening);
  auto running = control_server::publish_token(dir.path(), false, free_port(), token);
  ASSERT_TRUE(running);
  const std::string running_name = running->path().filename().string();
  struct Left {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const auto plain = [](const fs::path& p) { base::testing::write_file(p, "old\n"); };
  const std::string dead = "control-token-" + std::to_string(dead_port);
  const Left left[] = {
      {dead, plain, true},
      {"ombrevalis-" + dead, plain, false},  // the runtime folder's name: not this folder's kind
      {"control-token-" + std::to_string(listening->port()), plain, false},  // an older version's, running
      {"control-token-1", [&](const fs::path& p) { fs::create_symlink(dir / dead, p); }, false},  // not a file
      {"control-token-123456", plain, false},  // no port
      {"control-token-12ab", plain, false},
      {"control-token-" + std::to_string(dead_port) + ".link", plain, false},
  };
  for (const auto& l : left) l.make(dir / l.name);
  // The link pointed at the dead program's file.
  fs::remove(dir / "control-token");
  fs::create_symlink(dead, dir / "control-token");
  auto mine = control_server::publish_token(dir.path(), false, free_port(), token);
  ASSERT_TRUE(mine) << mine.error();
  for (const auto& l : left) EXPECT_EQ(!fs::exists(fs::symlink_status(dir / l.name)), l.removed) << l.name;
  // The running program's file is locked: it stays too.
  EXPECT_TRUE(fs::exists(running->path()));
  EXPECT_EQ(fs::read_symlink(dir / "control-token"), mine->path().filename());
  // Once that program ended (its lock let go of with the file left
  // behind), the next start removes its file as well.
  running = control_server::TokenFile({}, -1);
  auto next = control_server::publish_token(dir.path(), false, free_port(), token);
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(dir / running_name));
  EXPECT_TRUE(fs::exists(mine->path()));
}

TEST(ControlServer, BindFailureGivesAQuietReceiver) {
  Gui first;
  ASSERT_TRUE(first.server.port);
  auto second = control_server::start(*first.server.port, {"t"}, std::make_shared<FakeFrames>());
  EXPECT_FALSE(second.port);
  EXPECT_FALSE(second.requests.try_recv());
}

}  // namespace

// A short session of library commands over the channel, in the order a
// client would send them: each reply is the command's own result, the
// rating advances to the next photo, and undo takes back one step at a time.
TEST(ControlServer, LibraryCommandScript) {
  Gui gui;
  ASSERT_TRUE(gui.server.port);
  Client c(*gui.server.port);
  ASSERT_TRUE(c.ok());
  const std::pair<std::string, std::string> steps[] = {
      {req("library.source", R"({"kind":"all"})"), R"({"count":24})"},
      {req("library.filter", R"({"rating":5})"), R"({"count":3})"},
      {req("library.clearFilter", "{}"), R"({"count":24})"},
      {req("library.select", R"({"ids":[12]})"), R"({"selected":1})"},
      // No demo photo has one star: the two ratings land on two photos.
      {req("photo.rate", R"({"rating":1,"advance":true})"), R"({"changed":1})"},
      {req("photo.rate", R"({"rating":1,"advance":true})"), R"({"changed":1})"},
      {req("library.selectBy", R"({"rating":1,"ratingOp":"eq"})"), R"({"selected":2})"},
      {req("album.create", R"({"name":"Picks","addSelected":true})"), R"({"id":8,"skipped":0})"},
      {req("library.source", R"({"kind":"album","id":8})"), R"({"count":2})"},
      {req("library.source", R"({"kind":"all"})"), R"({"count":24})"},
      {req("edit.undo", "{}"), R"({"undone":"New Album"})"},
      {req("library.source", R"({"kind":"album","id":8})"), ""},
      {req("edit.undo", "{}"), R"({"undone":"Set Rating"})"},
      {req("library.selectBy", R"({"rating":1,"ratingOp":"eq"})"), R"({"selected":1})"},
      {req("edit.undo", "{}"), R"({"undone":"Set Rating"})"},
      {req("library.selectBy", R"({"rating":1,"ratingOp":"eq"})"), R"({"selected":0})"},
      {req("library.filter", R"({"rating":5})"), R"({"count":3})"},
  };
  for (const auto& [request, result] : steps) {
    const auto reply = json::parse(c.ask(request));
    ASSERT_TRUE(reply) << request;
    const auto* ok = reply->find("ok");
    const auto* answer = reply->find("result");
    ASSERT_TRUE(ok) << request;
    if (result.empty()) {
      EXPECT_EQ(json::to_text(*ok), "false") << request;
    } else {
      ASSERT_TRUE(answer) << request;
      EXPECT_EQ(json::to_text(*answer), result) << request;
    }
  }
}

// Hostile and damaged input over the channel: a folder holding a link to
// /dev/zero, a named pipe, a 30 GB sparse file named .jpg, a DNG cut short
// and two good JPEGs imports the three photos, names the other three in
// `failed` and warns of the cut DNG; parameters that are not an object are
// refused before anything runs.
TEST(ControlServer, HostileFilesAndParameters) {
  base::testing::TempDir t;
  const fs::path in = t / "in";
  fs::create_directories(in);
  for (const auto& [name, grey] : {std::pair{"a.jpg", 40}, std::pair{"b.jpg", 200}}) {
    const auto g = static_cast<std::uint8_t>(grey);
    auto jpeg = preview::jpeg::encode(raster::Image<raster::Rgba8>::filled(8, 6, {g, g, g, 255}));
    ASSERT_TRUE(jpeg);
    base::testing::write_file(in / name, std::string(jpeg->begin(), jpeg->end()));
  }
  ASSERT_EQ(::mkfifo((in / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", in / "zero.jpg");
  base::testing::write_file(in / "huge.jpg", "");
  fs::resize_file(in / "huge.jpg", std::uint64_t{30} << 30);
  {
    // A 64 x 48 mosaic of 16-bit samples whose strip the file ends inside.
    raw::testing::Layout l;
    l.w = 64;
    l.h = 48;
    l.chunks = {std::vector<std::uint8_t>(6144, 9)};
    auto b = l.builder();
    b.set(50706, tiff::Value::byte({1, 4, 0, 0}))
        .set(33421, tiff::Value::shorts({2, 2}))
        .set(33422, tiff::Value::byte({0, 1, 1, 2}))
        .set(50717, tiff::Value::longs({65535}));
    auto file = *tiff::writer::TiffWriter{tiff::ByteOrder::Little, false}.write({b});
    file = raw::testing::moved_first_chunk(file, static_cast<std::uint32_t>(file.size()) - 100);
    base::testing::write_file(in / "cut.dng", std::string(file.begin(), file.end()));
  }

  Gui gui({}, true, true);
  ASSERT_TRUE(gui.server.port);
  Client c(*gui.server.port);
  ASSERT_TRUE(c.ok());
  const auto reply = json::parse(c.ask(req("library.import", R"({"paths":[)" + json::to_text(json::Value(in.string())) + "]}")));
  ASSERT_TRUE(reply);
  ASSERT_EQ(json::to_text(*reply->find("ok")), "true") << json::to_text(*reply);
  const json::Value& result = *reply->find("result");
  EXPECT_EQ(result.find("imported")->as_array().size(), 3u) << json::to_text(result);
  std::vector<std::string> failed;
  for (const auto& f : result.find("failed")->as_array()) {
    failed.push_back(fs::path(f.as_array()[0].as_string()).filename().string() + ": " + f.as_array()[1].as_string());
  }
  std::sort(failed.begin(), failed.end());
  ASSERT_EQ(failed.size(), 3u) << json::to_text(result);
  EXPECT_TRUE(failed[0].starts_with("huge.jpg: ") && failed[0].find("too large for a photo file") != std::string::npos)
      << failed[0];
  EXPECT_EQ(failed[1], "pipe.jpg: not a regular file: a named pipe");
  EXPECT_EQ(failed[2], "zero.jpg: not a regular file: a device");
  EXPECT_NE(json::to_text(*result.find("warnings")).find("raw data cut short: 100 of 6144 bytes"), std::string::npos)
      << json::to_text(result);

  EXPECT_EQ(c.ask(req("photo.virtualCopy", "3")),
            R"({"error":"invalid parameters for `photo.virtualCopy`: parameters must be an object","id":1,"ok":false})");
}

// A file whose name is not UTF-8 is imported like any other and shown: its
// name carries the bytes through the catalog, its shown name replacement
// characters, and it renders.
TEST(ControlServer, ANameThatIsNotUtf8ImportsAndShows) {
  base::testing::TempDir t;
  const fs::path in = t / "in";
  fs::create_directories(in);
  auto jpeg = preview::jpeg::encode(raster::Image<raster::Rgba8>::filled(8, 6, {90, 120, 150, 255}));
  ASSERT_TRUE(jpeg);
  const std::string name = "caf\xe9-\xff.jpg";  // Latin-1 bytes, as an old camera card may hold
  base::testing::write_file(in / name, std::string(jpeg->begin(), jpeg->end()));

  Gui gui({}, true, true);
  ASSERT_TRUE(gui.server.port);
  Client c(*gui.server.port);
  for (const auto& path : {in.string(), catalog::path_text((in / name).native())}) {
    const auto reply = json::parse(c.ask(req("library.import", R"({"paths":[)" + json::to_text(json::Value(path)) + "]}")));
    ASSERT_TRUE(reply);
    ASSERT_EQ(json::to_text(*reply->find("ok")), "true") << json::to_text(*reply);
    const json::Value& result = *reply->find("result");
    EXPECT_EQ(json::to_text(*result.find("failed")), "[]") << path;
  }
  const auto listed = json::parse(c.ask(req("catalog.query", R"({"filter":{"text":"caf"}})")));
  ASSERT_TRUE(listed);
  const auto& photos = listed->find("result")->find("photos")->as_array();
  ASSERT_EQ(photos.size(), 1u) << json::to_text(*listed);
  const std::string file = photos[0].find("fileName")->as_string();
  EXPECT_EQ(catalog::native_path(file), name);
  EXPECT_EQ(catalog::shown_text(file), "caf\uFFFD-\uFFFD.jpg");
  const std::string id = json::to_text(*photos[0].find("id"));
  const auto shown = json::parse(c.ask(req("ui.render", R"({"id":)" + id + R"(,"size":64})")));
  ASSERT_TRUE(shown);
  EXPECT_EQ(json::to_text(*shown->find("ok")), "true") << json::to_text(*shown);
  // Its tags are read from the file by its bytes too.
  const auto tags = json::parse(c.ask(req("photo.allMetadata", R"({"id":)" + id + "}")));
  ASSERT_TRUE(tags);
  EXPECT_EQ(json::to_text(*tags->find("ok")), "true") << json::to_text(*tags);
}
