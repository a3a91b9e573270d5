// The loopback control channel: a TCP server on 127.0.0.1 that reads one
// JSON request per line, hands each to the GUI thread and writes its reply
// as one compact JSON line. Every request must carry the run's token.
//
//   auto listener = ombrevalis::control_server::listen(port);   // before the window
//   auto server = ombrevalis::control_server::start(std::move(*listener), *make_token(), frames);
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
#include <utility>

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
// leaves room for (kMaxGreetings at most). Each keeps its place for its
// first `Timing::kept` (the time a client takes between connecting and
// writing); once every place is taken, a newcomer takes the place of one
// kept longer than that, the one that has shown the least: first one whose
// bytes show no token (a value that is no prefix of the run's token is
// none), then one that sent nothing, last one whose bytes end within the
// token past its first half (a shorter prefix ranks as no token, so that
// the order tells a guesser nothing); the oldest of each kind first. Once
// every place is taken, newcomers are accepted on trial (a sixth of the
// places more, 16 to 1024), so that one that sends its request whole (as
// the owner's client does) is served at once, whatever waits before it: a
// newcomer whose first line has not come within `Timing::trial` takes a
// place made as above; where none can be made, a newcomer whose first line
// began and stalled (no more of it for `Timing::trial`) gives way to the
// next, and one that sent nothing (or bytes within the token) once it has
// been kept for `Timing::kept`. While none may give way, the next wait in
// the system's queue of the listening socket, so that a flood of
// connections that come again as soon as they are closed cannot close one
// before its time. A connection that presents the token gets a thread of
// its own at once. A connection that authorises while every place is held takes the place of
// the one idle the longest (only when all of them are running a request is
// it refused).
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

// raise_file_limit: the process's soft open-file limit raised to its hard
// one (at most 2^20), as the program does first thing: the control
// channel's room for waiting connections and every file the program opens
// take from it. Returns the soft limit now.
std::uint64_t raise_file_limit();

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

// TokenFile: a token file written by publish_token, locked (flock) for as
// long as this lives: the lock tells a program that starts later that the
// file's program still runs.
class TokenFile {
 public:
  TokenFile(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
  TokenFile(TokenFile&& o) noexcept : path_(std::move(o.path_)), lock_(std::exchange(o.lock_, -1)) {}
  TokenFile& operator=(TokenFile&& o) noexcept;
  ~TokenFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

// publish_token: writes the secret with a line feed to the running
// program's own file (named by its port, mode 0600) in `folder`, and points
// the link `control-token` there, so that the program started last is the
// one the plain name reaches while every other keeps its own file. Files
// of programs that ended without removing theirs (killed, or their display
// gone) are removed first: those whose lock nobody holds and on whose port
// nothing listens. Returns the file, locked.
[[nodiscard]] std::expected<TokenFile, std::string> publish_token(const std::filesystem::path& folder,
                                                                 bool runtime_folder, std::uint16_t port,
                                                                 const Token& token);
// withdraw_token: removes a file publish_token wrote, and the link when it
// still points there.
void withdraw_token(TokenFile& file);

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
  // kept: how long a new connection keeps its place among those waiting
  // for their first lines before a newcomer may take it.
  std::chrono::milliseconds kept{1000};
  // trial: how long a newcomer that came while every place was taken may
  // take to send its first line whole before it must take a place, and how
  // long its first line may stall before it gives way to the next
  // newcomer.
  std::chrono::milliseconds trial{30};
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

// Waiting: what the server shows of the connections waiting for their
// first lines.
struct Waiting {
  // room: how many may wait at once.
  std::size_t room = 0;
  // count: how many wait now (as of the greeter's last look).
  std::atomic<std::size_t> count{0};
  // made_room: how many were closed to make room for a newcomer.
  std::atomic<std::uint64_t> made_room{0};
  // queued: newcomers wait in the system's queue of the listening socket,
  // every place being taken by connections within their first
  // `Timing::kept` (or no file being left to take one).
  std::atomic<bool> queued{false};
};

struct Started {
  ui::Receiver<ui::control::ControlRequest> requests;
  // port: the port actually bound (none when binding failed).
  std::optional<std::uint16_t> port;
  // waiting: the connections waiting for their first lines (none when
  // binding failed).
  std::shared_ptr<const Waiting> waiting{};
  // unwritten: at exit, close `requests` and wait on it so that the last
  // replies (app.quit's) reach their clients.
  std::shared_ptr<Unwritten> unwritten = std::make_shared<Unwritten>();
};

// Listener: a TCP socket bound to 127.0.0.1 and listening; closed when let
// go of unserved.
class Listener {
 public:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  std::uint16_t port() const { return port_; }
  // release: the socket, no longer closed by this.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// listen binds 127.0.0.1:port (0: a free port) and listens; the error is
// "control server failed to bind 127.0.0.1:PORT: REASON" (not logged).
[[nodiscard]] std::expected<Listener, std::string> listen(std::uint16_t port);

// Channel: the control channel made ready before the window: its socket
// listening, the run's token, and the file it was written to (none when
// OMBREVALIS_CONTROL_TOKEN gives it), withdrawn when the last holder lets
// it go.
struct Channel {
  std::shared_ptr<Listener> listener;
  Token token;
  std::shared_ptr<TokenFile> file;
};

// ChannelError: why there is no channel; `port` when the port asked for
// could not be bound (another port may do), not the token.
struct ChannelError {
  std::string text;
  bool port = false;
};

// open_channel: the control channel on 127.0.0.1:port, its token written
// to `config_dir` (the settings folder), or where that cannot be written
// to $XDG_RUNTIME_DIR (the path is printed), unless
// OMBREVALIS_CONTROL_TOKEN gives it; the error (logged) says why there is
// none: no token (or nowhere to keep it, or no folder it could be written
// to), or the port could not be bound. A client finds the program only by
// its token, so a channel whose token is nowhere is no channel.
[[nodiscard]] std::expected<Channel, ChannelError> open_channel(std::uint16_t port,
                                                                const std::optional<std::filesystem::path>& config_dir);

// start serves the listener's connections until the process ends; it
// raises the soft open-file limit to the hard one.
Started start(Listener listener, Token token, std::shared_ptr<Frames> frames, Timing timing = {});
// start(port, …): listen, then serve; when binding fails the error is
// logged and the receiver never yields a request.
Started start(std::uint16_t port, Token token, std::shared_ptr<Frames> frames, Timing timing = {});

}  // namespace ombrevalis::control_server
