// The loopback control channel: a TCP server on 127.0.0.1 that reads one
// JSON request per line, hands each to the GUI thread and writes its reply
// as one compact JSON line. Every request must carry the run's token.
//
//   auto server = ombrevalis::control_server::start(port, *make_token(), frames);
//   app.set_control(std::move(server.requests));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ui/app/channel.hpp"
#include "ui/control/control.hpp"

namespace ombrevalis::control_server {

inline constexpr std::size_t kMaxLine = 4'194'304;
// kFirstLine: how much of a connection's first line is read before its token
// is known: the token must come within it (found there without parsing the
// line); a line that ends within it is read and checked whole.
inline constexpr std::size_t kFirstLine = 8192;
// At most kMaxConnections connections that have sent an authorised request
// are served at a time. No connection is refused when it arrives: until it
// presents the token, one thread reads the first lines of all of them
// (each for `Timing::first_line` at most), as many as the open-file limit
// leaves room for (kMaxGreetings at most). Beyond those, a newcomer takes
// the place of the one that has shown the least: first a line with no
// token among its first bytes, then one that sent nothing, last one whose
// bytes end within its token; the oldest of each kind first. A connection
// that presents the token gets a thread of its own at once. A connection
// that authorises while every place is held takes the place of the one
// idle the longest (only when all of them are running a request is it
// refused).
inline constexpr int kMaxConnections = 16;
inline constexpr std::size_t kMaxGreetings = 16384;
// kMaxLongLines: lines longer than kFirstLine read and parsed at once (each
// may take some 50 bytes per byte while it is parsed); one more is refused.
inline constexpr int kMaxLongLines = 2;

// Frames: what the server may ask of the GUI: a repaint (from any thread),
// and the count of frames drawn so far.
class Frames {
 public:
  virtual ~Frames() = default;
  virtual void request_repaint() = 0;
  virtual std::uint64_t frame_count() const = 0;
  // frames_begun: the count of frames begun; one more than frame_count
  // while a frame is being drawn.
  virtual std::uint64_t frames_begun() const { return frame_count(); }
};

// Token: the secret every request carries; `variable` when it came from
// OMBREVALIS_CONTROL_TOKEN (nothing is written then).
struct Token {
  std::string secret;
  bool variable = false;
};

// make_token: OMBREVALIS_CONTROL_TOKEN when set and not empty, else 128
// random bits in hex; the error says why no token could be made.
[[nodiscard]] std::expected<Token, std::string> make_token();

// token_folder: where the token files go: `folder` (the settings folder),
// else $XDG_RUNTIME_DIR; none without either.
std::optional<std::filesystem::path> token_folder(const std::optional<std::filesystem::path>& folder);
// token_file_name: "control-token-{port}" in the settings folder,
// "ombrevalis-control-token-{port}" in the runtime folder; with no port the
// name of the link to the newest ("control-token" …).
std::string token_file_name(bool runtime_folder, std::optional<std::uint16_t> port);

// publish_token: writes the secret with a line feed to the running
// program's own file (named by its port, mode 0600) in `folder`, and points
// the link `control-token` there, so that the program started last is the
// one the plain name reaches while every other keeps its own file. Returns
// the file's path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> publish_token(const std::filesystem::path& folder,
                                                                             bool runtime_folder, std::uint16_t port,
                                                                             const Token& token);
// withdraw_token: removes a file publish_token wrote, and the link when it
// still points there.
void withdraw_token(const std::filesystem::path& file);

// Timing of a waiting connection (the defaults are the protocol's).
struct Timing {
  std::chrono::milliseconds step{500};
  std::chrono::milliseconds no_frame{5000};
  std::chrono::milliseconds timeout{60000};
  // first_line: how long a new connection may take to send one complete
  // authorised request before it is closed.
  std::chrono::milliseconds first_line{5000};
  // idle: how long an authorised connection may wait between requests.
  std::chrono::milliseconds idle{600000};
  // reply_stall: how long a client may take none of a reply before its
  // connection is closed.
  std::chrono::milliseconds reply_stall{10000};
  // greeting_room: how many connections may wait for their first lines at
  // once (0: as many as the open-file limit leaves room for).
  std::size_t greeting_room = 0;
};

// Unwritten: requests handed to the GUI whose replies are not written yet.
class Unwritten {
 public:
  void add() { count_.fetch_add(1); }
  void done() { count_.fetch_sub(1); }
  // wait: until every reply is written or `limit` passed; true when all are.
  bool wait(std::chrono::milliseconds limit) const;

 private:
  std::atomic<int> count_{0};
};

struct Started {
  ui::Receiver<ui::control::ControlRequest> requests;
  // port: the port actually bound (none when binding failed).
  std::optional<std::uint16_t> port;
  // unwritten: at exit, close `requests` and wait on it so that the last
  // replies (app.quit's) reach their clients.
  std::shared_ptr<Unwritten> unwritten = std::make_shared<Unwritten>();
};

// start binds 127.0.0.1:port (0: a free port) and serves connections until
// the process ends; it raises the soft open-file limit to the hard one.
// When binding fails the error is logged and the receiver never yields a
// request.
Started start(std::uint16_t port, Token token, std::shared_ptr<Frames> frames, Timing timing = {});

}  // namespace ombrevalis::control_server
