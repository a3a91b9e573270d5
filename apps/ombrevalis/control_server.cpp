#include "control_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"

namespace ombrevalis::control_server {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ui::control::ControlRequest;

constexpr const char* kTarget = "ombrevalis::control_server";

std::string os_text(int err) { return std::generic_category().message(err); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// same_secret compares in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_reply(int fd, const json::Value& reply) {
  std::string line = json::to_text(reply);
  line.push_back('\n');
  return send_all(fd, line);
}

json::Value server_error(std::string text) {
  json::Value v = json::Value::object();
  v["error"] = std::move(text);
  v["ok"] = false;
  return v;
}

// LineReader: lines of a socket through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Status { line, end, error, too_long, not_request, late };
  // until: a time by which the next bytes must have come (none: wait for
  // ever); past it `next` answers `late`.
  void until(std::optional<steady_clock::time_point> deadline) { deadline_ = deadline; }
  // next reads one line (without its line feed and one carriage return
  // before it). A line whose first byte other than white space is not "{"
  // ends the reading at once.
  Status next(std::string& line, int& err) {
    line.clear();
    bool checked = false;
    while (true) {
      if (pos_ == len_) {
        if (deadline_ && !readable_in_time()) return Status::late;
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          return Status::error;
        }
        if (n == 0) return line.empty() ? Status::end : Status::line;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_ + pos_;
      std::size_t avail = len_ - pos_;
      const void* lf = std::memchr(start, '\n', avail);
      std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : avail;
      if (line.size() + take > kMaxLine) return Status::too_long;
      line.append(start, take);
      pos_ += take;
      if (!checked) {
        std::size_t first = 0;
        while (first < line.size() && is_space(line[first])) ++first;
        if (first < line.size()) {
          if (line[first] != '{') return Status::not_request;
          checked = true;
        }
      }
      if (lf) {
        ++pos_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Status::line;
      }
    }
  }

 private:
  bool readable_in_time() {
    while (true) {
      auto left = duration_cast<milliseconds>(*deadline_ - steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count() + 1, 60'000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // recv reports the error
    }
  }

  int fd_;
  std::optional<steady_clock::time_point> deadline_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct Shared {
  ui::Sender<ControlRequest> requests;
  std::shared_ptr<Unwritten> unwritten;
  std::shared_ptr<Frames> frames;
  Token token;
  Timing timing;
  // authorised: connections that sent an authorised request; pending: the
  // others, waiting for their first.
  std::atomic<int> authorised{0};
  std::atomic<int> pending{0};
};

const char* const kTooMany = "too many control connections";

// Seat: the count a connection is in, left when the connection ends.
class Seat {
 public:
  explicit Seat(Shared& shared) : shared_(shared) {}
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat() { (authorised_ ? shared_.authorised : shared_.pending).fetch_sub(1); }
  bool authorised() const { return authorised_; }
  // authorise moves the connection to the authorised ones; false (and still
  // pending) when they are all taken.
  bool authorise() {
    if (shared_.authorised.fetch_add(1) >= kMaxConnections) {
      shared_.authorised.fetch_sub(1);
      return false;
    }
    shared_.pending.fetch_sub(1);
    authorised_ = true;
    return true;
  }

 private:
  Shared& shared_;
  bool authorised_ = false;
};

void serve(int fd, const std::shared_ptr<Shared>& shared, Seat& seat) {
  LineReader reader(fd);
  reader.until(steady_clock::now() + shared->timing.first_line);
  std::string line;
  while (true) {
    int err = 0;
    auto status = reader.next(line, err);
    if (status == LineReader::Status::end || status == LineReader::Status::not_request) return;
    if (status == LineReader::Status::late) {
      send_reply(fd, server_error("no authorised request in time; closing the connection"));
      return;
    }
    if (status == LineReader::Status::error) {
      send_reply(fd, server_error(os_text(err)));
      return;
    }
    if (status == LineReader::Status::too_long) {
      send_reply(fd, server_error("request line longer than " + std::to_string(kMaxLine) +
                                  " bytes; closing the connection"));
      return;
    }
    if (!base::valid_utf8(line)) {
      send_reply(fd, server_error("not a control request (invalid UTF-8); closing the connection"));
      return;
    }
    std::string_view text = line;
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) continue;
    auto parsed = json::parse(text);
    if (!parsed) {
      send_reply(fd, server_error("bad JSON (" + parsed.error().message() +
                                  "); expected one JSON request object per line; closing the connection"));
      return;
    }
    if (!parsed->is_object()) {
      send_reply(fd, server_error("not a control request (expected a JSON object); closing the connection"));
      return;
    }
    const json::Value* token = parsed->find("token");
    if (!token || !token->is_string() || !same_secret(token->as_string(), shared->token.secret)) {
      send_reply(fd, server_error("unauthorised: send the token from " + shared->token.source));
      return;
    }
    if (!seat.authorised()) {
      if (!seat.authorise()) {
        send_reply(fd, server_error(kTooMany));
        return;
      }
      reader.until(std::nullopt);
    }
    const json::Value* method = parsed->find("method");
    if (!method || !method->is_string()) {
      send_reply(fd, server_error("not a control request (missing string `method`); closing the connection"));
      return;
    }
    json::Value id = parsed->find("id") ? *parsed->find("id") : json::Value();
    json::Value params = parsed->find("params") ? *parsed->find("params") : json::Value::object();

    auto [request, replies] = ControlRequest::make(method->as_string(), std::move(params));
    auto state = request.state;
    shared->unwritten->add();
    if (!shared->requests.send(std::move(request))) {
      shared->unwritten->done();
      return;
    }
    shared->frames->request_repaint();
    auto start = steady_clock::now();
    auto progress = start;
    std::uint64_t frames_seen = shared->frames->frame_count();
    json::Value reply;
    while (true) {
      auto got = replies.recv_for(shared->timing.step, reply);
      if (got == ui::Recv::value) break;
      if (got == ui::Recv::closed) {
        reply = server_error("the app dropped the request");
        break;
      }
      auto now = steady_clock::now();
      std::uint64_t count = shared->frames->frame_count();
      if (count != frames_seen) {
        frames_seen = count;
        progress = now;
      }
      if (state->load() != ui::control::kTaken && now - progress >= shared->timing.no_frame &&
          ui::control::abandon(*state)) {
        reply = server_error(
            "the app drew no frame for 5 s, so the request was not run: its window is probably not visible (on "
            "Wayland a window on a hidden workspace or minimized is not redrawn, which pauses the app). Bring the "
            "window on screen and send it again");
        break;
      }
      if (now - start >= shared->timing.timeout) {
        (void)ui::control::abandon(*state);
        reply = server_error("timeout");
        break;
      }
      shared->frames->request_repaint();
    }
    if (reply.is_object()) reply["id"] = std::move(id);
    bool written = send_reply(fd, reply);
    shared->unwritten->done();
    if (!written) return;
  }
}

void accept_loop(int listener, std::shared_ptr<Shared> shared) {
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EBADF || errno == EINVAL) return;
      continue;
    }
    // A connection that could not be served even once authorised is
    // refused at once, and so is one beyond the waiting ones' limit.
    bool full = shared->authorised.load() >= kMaxConnections;
    if (!full && shared->pending.fetch_add(1) >= kMaxPending) {
      shared->pending.fetch_sub(1);
      full = true;
    }
    if (full) {
      send_reply(fd, server_error(kTooMany));
      ::close(fd);
      continue;
    }
    try {
      std::thread([fd, shared] {
        {
          // Left before the close, so that a client that saw it can take
          // the place again at once.
          Seat seat(*shared);
          serve(fd, shared, seat);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }).detach();
    } catch (const std::system_error&) {
      shared->pending.fetch_sub(1);
      ::close(fd);
    }
  }
}

}  // namespace

bool Unwritten::wait(std::chrono::milliseconds limit) const {
  auto until = steady_clock::now() + limit;
  while (count_.load() > 0) {
    if (steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::expected<Token, std::string> make_token(const std::optional<std::filesystem::path>& folder) {
  if (const char* v = std::getenv("OMBREVALIS_CONTROL_TOKEN"); v && *v) {
    return Token{v, "OMBREVALIS_CONTROL_TOKEN"};
  }
  std::optional<std::filesystem::path> dir = folder;
  std::string name = "control-token";
  if (!dir) {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
      dir = std::filesystem::path(run);
      name = "ombrevalis-control-token";
    }
  }
  if (!dir) return std::unexpected("no settings folder to keep the control token in (set OMBREVALIS_CONTROL_TOKEN)");
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("no random bytes for the control token: " + os_text(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string secret;
  for (unsigned char b : bytes) {
    secret.push_back(hex[b >> 4]);
    secret.push_back(hex[b & 15]);
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  std::filesystem::path path = *dir / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + os_text(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string text = secret + "\n";
  ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) return std::unexpected(path.string() + ": " + os_text(err ? err : EIO));
  return Token{secret, path.string()};
}

Started start(std::uint16_t port, Token token, std::shared_ptr<Frames> frames, Timing timing) {
  auto [tx, rx] = ui::channel<ControlRequest>();
  Started started{std::move(rx), std::nullopt};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = errno;
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      started.port = ntohs(addr.sin_port);
    } else {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    base::log::error(kTarget, "control server failed to bind 127.0.0.1:" + std::to_string(port) + ": " + os_text(err));
    return started;
  }
  base::log::info(kTarget, "control server listening on 127.0.0.1:" + std::to_string(*started.port));
  auto shared = std::make_shared<Shared>();
  shared->requests = std::move(tx);
  shared->unwritten = started.unwritten;
  shared->frames = std::move(frames);
  shared->token = std::move(token);
  shared->timing = timing;
  std::thread(accept_loop, fd, std::move(shared)).detach();
  return started;
}

}  // namespace ombrevalis::control_server
