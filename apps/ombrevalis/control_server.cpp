#include "control_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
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

// LineReader: lines of a socket through an 8 KiB buffer; `wake` (an
// eventfd) becoming readable ends the waiting for bytes at once.
class LineReader {
 public:
  // heard: set once the first bytes came.
  LineReader(int fd, int wake, std::atomic<bool>& heard) : fd_(fd), wake_(wake), heard_(heard) {}
  enum class Status { line, end, error, too_long, not_request, late, woken };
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
        if (auto waited = wait(); waited != Status::line) return waited;
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          return Status::error;
        }
        if (n == 0) return line.empty() ? Status::end : Status::line;
        heard_.store(true, std::memory_order_relaxed);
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
  // wait: `line` once bytes (or the peer's close, or an error) can be read.
  Status wait() {
    while (true) {
      int timeout = -1;
      if (deadline_) {
        auto left = duration_cast<milliseconds>(*deadline_ - steady_clock::now());
        if (left.count() <= 0) return Status::late;
        timeout = static_cast<int>(std::min<milliseconds::rep>(left.count() + 1, 60'000));
      }
      pollfd p[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
      int n = ::poll(p, 2, timeout);
      if (n < 0 && errno != EINTR) return Status::line;  // recv reports the error
      if (n <= 0) continue;
      if (p[0].revents) return Status::woken;
      if (p[1].revents) return Status::line;
    }
  }

  int fd_;
  int wake_;
  std::atomic<bool>& heard_;
  std::optional<steady_clock::time_point> deadline_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Conn: one connection as the server keeps track of it; changed only with
// the registry's mutex held.
struct Conn {
  int fd = -1;
  int wake = -1;  // written once the server closes the connection to make room
  steady_clock::time_point since;  // accepted, or the end of its last request
  bool authorised = false;
  bool busy = false;  // a request read and not answered yet
  bool closing = false;
  std::atomic<bool> heard{false};  // bytes came (read by its thread)
  // silent: nothing came yet, not even bytes its thread has not read.
  bool silent() const {
    if (heard.load(std::memory_order_relaxed)) return false;
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
  }
  ~Conn() {
    if (wake >= 0) ::close(wake);
  }
};
using ConnPtr = std::shared_ptr<Conn>;

struct Shared {
  ui::Sender<ControlRequest> requests;
  std::shared_ptr<Unwritten> unwritten;
  std::shared_ptr<Frames> frames;
  Token token;
  Timing timing;
  std::mutex mutex;
  // pending: the connections waiting for their first authorised request,
  // oldest first; authorised: the ones holding a place.
  std::deque<ConnPtr> pending;
  std::vector<ConnPtr> authorised;
};

const char* const kTooMany = "too many control connections";

// close_for_room: tells the connection's thread to reply kTooMany and end.
void close_for_room(Conn& c) {
  c.closing = true;
  const std::uint64_t one = 1;
  (void)!::write(c.wake, &one, sizeof one);
}

void leave(Shared& shared, const ConnPtr& c) {
  std::lock_guard lock(shared.mutex);
  std::erase(shared.pending, c);
  std::erase(shared.authorised, c);
}

// take_place: moves a connection from the waiting ones to a place, making
// room by closing the authorised connection idle the longest; false (and
// nothing changed) when every place is running a request.
bool take_place(Shared& shared, const ConnPtr& c) {
  if (shared.authorised.size() >= static_cast<std::size_t>(kMaxConnections)) {
    ConnPtr oldest;
    for (const auto& o : shared.authorised) {
      if (o->busy || o->closing) continue;
      if (!oldest || o->since < oldest->since) oldest = o;
    }
    if (!oldest) return false;
    close_for_room(*oldest);
    std::erase(shared.authorised, oldest);
  }
  std::erase(shared.pending, c);
  shared.authorised.push_back(c);
  c->authorised = true;
  return true;
}

// span_text: "10 minutes", "1 minute", "30 s", "250 ms".
std::string span_text(milliseconds span) {
  const auto ms = span.count();
  if (ms > 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + (ms == 60000 ? " minute" : " minutes");
  if (ms > 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

void serve(const ConnPtr& conn, const std::shared_ptr<Shared>& shared) {
  const int fd = conn->fd;
  LineReader reader(fd, conn->wake, conn->heard);
  reader.until(conn->since + shared->timing.first_line);
  std::string line;
  while (true) {
    int err = 0;
    auto status = reader.next(line, err);
    if (status == LineReader::Status::end || status == LineReader::Status::not_request) return;
    if (status == LineReader::Status::woken) {
      send_reply(fd, server_error(kTooMany));
      return;
    }
    if (status == LineReader::Status::late) {
      send_reply(fd, server_error(conn->authorised ? "no request for " + span_text(shared->timing.idle) +
                                                         "; closing the connection"
                                                   : "no authorised request in time; closing the connection"));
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
    // A repeated key is refused, so that no later `method` or `token`
    // can stand in for the one a reader of the line sees first.
    auto parsed = json::parse(text, json::TextReader::RepeatedKeys::refuse);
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
      send_reply(fd, server_error("unauthorised: a valid control token is needed"));
      return;
    }
    bool refused = false;
    {
      std::lock_guard lock(shared->mutex);
      refused = conn->closing || (!conn->authorised && !take_place(*shared, conn));
      conn->busy = !refused;
    }
    if (refused) {
      send_reply(fd, server_error(kTooMany));
      return;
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
    {
      std::lock_guard lock(shared->mutex);
      conn->busy = false;
      conn->since = steady_clock::now();
      reader.until(conn->since + shared->timing.idle);
    }
  }
}

void accept_loop(int listener, std::shared_ptr<Shared> shared) {
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EBADF || errno == EINVAL) return;
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    conn->since = steady_clock::now();
    if (conn->wake < 0) {
      ::close(fd);
      continue;
    }
    {
      // A newcomer is never refused: beyond the waiting ones' limit the
      // oldest of them makes room.
      std::lock_guard lock(shared->mutex);
      if (shared->pending.size() >= static_cast<std::size_t>(kMaxPending)) {
        // The oldest that has sent nothing, else the oldest: a client that
        // has spoken is not pushed out by a flood of silent sockets.
        auto out = std::find_if(shared->pending.begin(), shared->pending.end(), [](const ConnPtr& c) { return c->silent(); });
        if (out == shared->pending.end()) out = shared->pending.begin();
        close_for_room(**out);
        shared->pending.erase(out);
      }
      shared->pending.push_back(conn);
    }
    try {
      std::thread([conn, shared] {
        serve(conn, shared);
        // Left before the close, so that a client that saw it can take
        // the place again at once.
        leave(*shared, conn);
        ::shutdown(conn->fd, SHUT_RDWR);
        ::close(conn->fd);
      }).detach();
    } catch (const std::system_error&) {
      leave(*shared, conn);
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

std::expected<Token, std::string> make_token() {
  if (const char* v = std::getenv("OMBREVALIS_CONTROL_TOKEN"); v && *v) return Token{v, true};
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
  return Token{secret, false};
}

std::optional<std::filesystem::path> token_folder(const std::optional<std::filesystem::path>& folder) {
  if (folder) return folder;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::filesystem::path(run);
  return std::nullopt;
}

std::string token_file_name(bool runtime_folder, std::optional<std::uint16_t> port) {
  std::string name = runtime_folder ? "ombrevalis-control-token" : "control-token";
  if (port) name += "-" + std::to_string(*port);
  return name;
}

std::expected<std::filesystem::path, std::string> publish_token(const std::filesystem::path& folder,
                                                               bool runtime_folder, std::uint16_t port,
                                                               const Token& token) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string own = token_file_name(runtime_folder, port);
  const std::filesystem::path path = folder / own;
  // A file left by an earlier run on the same port is replaced, never
  // followed.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + os_text(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string text = token.secret + "\n";
  ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) return std::unexpected(path.string() + ": " + os_text(err ? err : EIO));
  // The plain name points at the newest program's file: made under a name
  // of its own, then renamed over the old link (or an older program's file).
  const std::filesystem::path link = folder / token_file_name(runtime_folder, std::nullopt);
  const std::filesystem::path fresh = folder / (own + ".link");
  ::unlink(fresh.c_str());
  if (::symlink(own.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
    err = errno;
    ::unlink(fresh.c_str());
    return std::unexpected(link.string() + ": " + os_text(err));
  }
  return path;
}

void withdraw_token(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  const std::string name = file.filename().string();
  const bool runtime_folder = name.starts_with("ombrevalis-");
  const std::filesystem::path link = folder / token_file_name(runtime_folder, std::nullopt);
  char target[256];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == name) ::unlink(link.c_str());
  ::unlink(file.c_str());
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, SOMAXCONN) == 0) {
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
