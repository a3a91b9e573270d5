#include "control_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/session/config.hpp"
#include "json/json.hpp"

namespace ombrevalis::control_server {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ui::control::ControlRequest;

constexpr const char* kTarget = "ombrevalis::control_server";

std::string os_text(int err) { return std::generic_category().message(err); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// request_start: where a line's request begins: past white space and the
// UTF-8 byte-order marks some programs write before their text; the size
// when the line holds nothing else so far (or ends within a mark).
std::size_t request_start(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const std::string_view rest = s.substr(at);
    if (is_space(s[at])) {
      ++at;
    } else if (rest.starts_with(kByteOrderMark)) {
      at += kByteOrderMark.size();
    } else if (kByteOrderMark.starts_with(rest)) {
      return s.size();
    } else {
      break;
    }
  }
  return at;
}

// json_start: the first byte of a line can begin a JSON value. A line
// that begins otherwise (an HTTP request, for instance) is another
// protocol's: it is closed at once, without a reply; a JSON line is read
// whole and answered, also when it is not a request object.
bool json_start(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

// same_secret compares in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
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
  // seed: bytes read from the socket before (at most the buffer's size),
  // read first.
  LineReader(int fd, int wake, std::string_view seed) : fd_(fd), wake_(wake) {
    len_ = std::min(seed.size(), sizeof buf_);
    std::memcpy(buf_, seed.data(), len_);
  }
  enum class Status { line, end, error, too_long, window, not_request, late, woken };
  // until: a time by which the next bytes must have come (none: wait for
  // ever); past it `next` answers `late`.
  void until(std::optional<steady_clock::time_point> deadline) { deadline_ = deadline; }
  // next reads one line (without its line feed and one carriage return
  // before it). A line whose first byte other than white space cannot
  // begin a JSON value ends the reading at once. A line longer than `window` (below kMaxLine)
  // stops at `window` bytes with `window`; `more` reads the rest of it.
  Status next(std::string& line, int& err, std::size_t window = kMaxLine) {
    line.clear();
    checked_ = false;
    return read(line, err, window);
  }
  Status more(std::string& line, int& err) { return read(line, err, kMaxLine); }

 private:
  Status read(std::string& line, int& err, std::size_t window) {
    while (true) {
      if (pos_ == len_) {
        if (auto waited = wait(); waited != Status::line) return waited;
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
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
      if (line.size() + take > window) {
        if (window >= kMaxLine) return Status::too_long;
        const std::size_t part = window - line.size();
        line.append(start, part);
        pos_ += part;
        return Status::window;
      }
      line.append(start, take);
      pos_ += take;
      if (!checked_) {
        const std::size_t first = request_start(line);
        if (first < line.size()) {
          if (!json_start(line[first])) return Status::not_request;
          checked_ = true;
        }
      }
      if (lf) {
        ++pos_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Status::line;
      }
    }
  }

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
  std::optional<steady_clock::time_point> deadline_;
  bool checked_ = false;
  char buf_[kFirstLine];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// scan_string: the JSON string that begins at `at` (its quote), decoded
// by the JSON reader; `at` moves past it. None when it is cut short or
// malformed.
std::optional<std::string> scan_string(std::string_view s, std::size_t& at) {
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  std::size_t i = at + 1;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  if (i >= s.size()) return std::nullopt;
  auto text = json::parse(s.substr(at, i + 1 - at));
  if (!text || !text->is_string()) return std::nullopt;
  at = i + 1;
  return text->as_string();
}

// scan_token: the text of the top-level key "token" of the JSON object
// that begins `head` (the first bytes of a longer line), found by walking
// the keys before it without building any value; none when it is not
// there, not a text, or the object is not well formed that far.
// `partial`, when given, is set to what came of the value when `head` ends
// within it (the bytes after its opening quote).
std::optional<std::string> scan_token(std::string_view head, std::optional<std::string_view>* partial = nullptr) {
  if (partial) partial->reset();
  std::size_t at = 0;
  auto space = [&] {
    while (at < head.size() && is_space(head[at])) ++at;
  };
  space();
  if (at >= head.size() || head[at] != '{') return std::nullopt;
  ++at;
  while (true) {
    space();
    auto key = scan_string(head, at);
    if (!key) return std::nullopt;
    space();
    if (at >= head.size() || head[at] != ':') return std::nullopt;
    ++at;
    space();
    if (*key == "token") {
      auto text = scan_string(head, at);
      if (!text && partial && at < head.size() && head[at] == '"' && head.find('"', at + 1) == head.npos) {
        *partial = head.substr(at + 1);
      }
      return text;
    }
    // Skip the value: strings whole, containers by their depth.
    int depth = 0;
    while (true) {
      if (at >= head.size()) return std::nullopt;
      const char c = head[at];
      if (c == '"') {
        if (!scan_string(head, at)) return std::nullopt;
      } else {
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (depth == 0) return std::nullopt;  // the object ended without a token
          --depth;
        }
        if (depth == 0 && c == ',') break;
        ++at;
      }
    }
    ++at;  // the comma
  }
}

// Conn: an authorised connection (or one that presented the token and is
// reading the rest of its first line) as the server keeps track of it;
// changed only with the registry's mutex held.
struct Conn {
  int fd = -1;
  int wake = -1;  // written once the server closes the connection to make room
  steady_clock::time_point since;  // accepted, or the end of its last request
  std::string greeting;            // what the greeter read of it
  bool authorised = false;
  bool busy = false;  // a request read and not answered yet
  bool closing = false;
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
  // authorised: the connections holding a place.
  std::vector<ConnPtr> authorised;
  int long_lines = 0;  // lines longer than kFirstLine being read or parsed
};

const char* const kTooMany = "too many control connections";
constexpr std::string_view kUnauthorised = "unauthorised: a valid control token is needed";

// close_for_room: tells the connection's thread to reply kTooMany and end.
void close_for_room(Conn& c) {
  c.closing = true;
  const std::uint64_t one = 1;
  (void)!::write(c.wake, &one, sizeof one);
}

void leave(Shared& shared, const ConnPtr& c) {
  std::lock_guard lock(shared.mutex);
  std::erase(shared.authorised, c);
}

// take_place: gives a connection a place, making room by closing the
// authorised connection idle the longest; false (and nothing changed)
// when every place is running a request.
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
  shared.authorised.push_back(c);
  c->authorised = true;
  return true;
}

// LongLine: one of the kMaxLongLines places for reading and parsing a line
// longer than kFirstLine, held while it lives.
class LongLine {
 public:
  explicit LongLine(Shared& shared) : shared_(shared) {
    std::lock_guard lock(shared_.mutex);
    held_ = shared_.long_lines < kMaxLongLines;
    if (held_) ++shared_.long_lines;
  }
  ~LongLine() {
    if (!held_) return;
    std::lock_guard lock(shared_.mutex);
    --shared_.long_lines;
  }
  LongLine(const LongLine&) = delete;
  LongLine& operator=(const LongLine&) = delete;
  bool held() const { return held_; }

 private:
  Shared& shared_;
  bool held_ = false;
};

// span_text: "10 minutes", "1 minute", "30 s", "250 ms".
std::string span_text(milliseconds span) {
  const auto ms = span.count();
  if (ms > 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + (ms == 60000 ? " minute" : " minutes");
  if (ms > 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// edits: the edit distance of two keys, ASCII case ignored.
std::size_t edits(std::string_view a, std::string_view b) {
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t swap = prev[j - 1] + (low(a[i - 1]) == low(b[j - 1]) ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, swap});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// misspelt_envelope_key: the first key of the request that is none of its
// own keys but lies near one (two edits, one for the two letters of `id`,
// within which every short key lies), with the one it is near.
std::optional<std::pair<std::string, std::string_view>> misspelt_envelope_key(const json::Value& request) {
  static constexpr std::string_view kKeys[] = {"id", "method", "params", "token"};
  for (const auto& [key, value] : request.as_object()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys)) continue;
    if (key.size() > 8) continue;
    for (std::string_view known : kKeys) {
      if (edits(key, known) <= std::min<std::size_t>(2, known.size() / 2)) return std::pair{key, known};
    }
  }
  return std::nullopt;
}

// blank: a line of white space (and byte-order marks) only: skipped.
bool blank(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    if (is_space(line[at])) {
      ++at;
    } else if (line.substr(at).starts_with(kByteOrderMark)) {
      at += kByteOrderMark.size();
    } else {
      return false;
    }
  }
  return true;
}

// authorised_request: the request a line (not blank) holds, when it is one
// and carries the run's token; else the refusal that closes the connection.
std::expected<json::Value, std::string> authorised_request(std::string_view line, std::string_view secret) {
  if (!base::valid_utf8(line)) return std::unexpected("not a control request (invalid UTF-8); closing the connection");
  line.remove_prefix(std::min(request_start(line), line.size()));
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  // A repeated key is refused, so that no later `method` or `token` can
  // stand in for the one a reader of the line sees first.
  auto parsed = json::parse(line, json::TextReader::RepeatedKeys::refuse);
  if (!parsed) {
    return std::unexpected("bad JSON (" + parsed.error().message() +
                           "); expected one JSON request object per line; closing the connection");
  }
  if (!parsed->is_object()) {
    return std::unexpected("not a control request (expected a JSON object); closing the connection");
  }
  const json::Value* token = parsed->find("token");
  if (!token || !token->is_string() || !same_secret(token->as_string(), secret)) {
    const auto near = misspelt_envelope_key(*parsed);
    return std::unexpected(!token && near && near->second == "token"
                               ? std::string(kUnauthorised) + " (unknown request key `" + near->first +
                                     "`: did you mean `token`?)"
                               : std::string(kUnauthorised));
  }
  return std::move(*parsed);
}

std::string no_token_within() {
  return std::string(kUnauthorised) + " within the first " + std::to_string(kFirstLine) +
         " bytes of a connection's first request";
}

// stray_envelope_key: the first key of a request without `params` that is
// none of its own.
std::optional<std::string> stray_envelope_key(const json::Value& request) {
  if (request.find("params")) return std::nullopt;
  for (const auto& [key, value] : request.as_object()) {
    if (key != "id" && key != "method" && key != "token") return key;
  }
  return std::nullopt;
}

// answer: hands the request to the GUI and waits for its reply (null when
// the app no longer listens).
json::Value answer(Shared& shared, const std::string& method, json::Value params) {
  auto [request, replies] = ControlRequest::make(method, std::move(params));
  auto state = request.state;
  if (!shared.requests.send(std::move(request))) return json::Value();
  shared.frames->request_repaint();
  auto start = steady_clock::now();
  auto progress = start;
  std::uint64_t frames_seen = shared.frames->frame_count();
  json::Value reply;
  while (true) {
    auto got = replies.recv_for(shared.timing.step, reply);
    if (got == ui::Recv::value) return reply;
    if (got == ui::Recv::closed) return server_error("the app dropped the request");
    auto now = steady_clock::now();
    std::uint64_t count = shared.frames->frame_count();
    if (count != frames_seen) {
      frames_seen = count;
      progress = now;
    }
    if (state->load() != ui::control::kTaken && now - progress >= shared.timing.no_frame &&
        ui::control::abandon(*state)) {
      // A frame that is being drawn all that time is a busy window, not a
      // hidden one.
      if (shared.frames->frames_begun() > shared.frames->frame_count()) {
        return server_error(
            "the app drew no frame for 5 s, so the request was not run: its window is busy (one frame has been "
            "drawing for 5 s, running earlier requests or work of its own). Send it again once the window answers");
      }
      return server_error(
          "the app drew no frame for 5 s, so the request was not run: its window is probably not visible (on "
          "Wayland a window on a hidden workspace or minimized is not redrawn, which pauses the app). Bring the "
          "window on screen and send it again");
    }
    if (now - start >= shared.timing.timeout) {
      (void)ui::control::abandon(*state);
      return server_error("timeout");
    }
    shared.frames->request_repaint();
  }
}

// Writer: the replies of one connection. A client that takes none of a
// reply's bytes for `stall` is given up (said in the log), and so is one
// the server closes meanwhile (its `wake` written).
class Writer {
 public:
  Writer(int fd, int wake, milliseconds stall) : fd_(fd), wake_(wake), stall_(stall) {}

  // send: the reply as one line; false when the connection is given up.
  bool send(const json::Value& reply) {
    std::string line = json::to_text(reply);
    line.push_back('\n');
    std::string_view bytes = line;
    auto deadline = steady_clock::now() + stall_;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        deadline = steady_clock::now() + stall_;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!writable(deadline)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // taken: waits until fewer than `bound` bytes of replies wait to be
  // taken by the client; false when it is given up.
  bool taken(std::size_t bound) {
    int queued = 0;
    int least = std::numeric_limits<int>::max();
    int pause = 1;
    auto deadline = steady_clock::now() + stall_;
    while (::ioctl(fd_, SIOCOUTQ, &queued) == 0 && static_cast<std::size_t>(queued) >= bound) {
      const auto now = steady_clock::now();
      if (queued < least) {
        least = queued;
        deadline = now + stall_;
      }
      if (now >= deadline) return stalled();
      // Looked at again soon at first (a client that reads takes the
      // bytes at once), then less often.
      pollfd p{wake_, POLLIN, 0};
      if (::poll(&p, 1, pause) > 0) return false;
      pause = std::min(pause * 2, 20);
    }
    return true;
  }

 private:
  bool writable(steady_clock::time_point deadline) {
    while (true) {
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return stalled();
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(p, 2, static_cast<int>(std::min<milliseconds::rep>(left + 1, 60'000)));
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0) continue;
      if (p[1].revents) return false;
      if (p[0].revents & POLLOUT) return true;
      if (p[0].revents) return false;  // closed or failed
    }
  }

  bool stalled() {
    base::log::warn(kTarget, "closing a control connection: its client took none of a reply for " + span_text(stall_));
    return false;
  }

  int fd_;
  int wake_;
  milliseconds stall_;
};

// kUnreadReplies: how many bytes of replies may wait for a client to take
// them before its next request is read: a client that takes none of them
// runs no more requests, and holds its place only as one not running any.
constexpr std::size_t kUnreadReplies = 65536;

void serve(const ConnPtr& conn, const std::shared_ptr<Shared>& shared) {
  const int fd = conn->fd;
  LineReader reader(fd, conn->wake, conn->greeting);
  conn->greeting = {};
  Writer writer(fd, conn->wake, shared->timing.reply_stall);
  reader.until(conn->since + shared->timing.first_line);
  std::string line;
  while (true) {
    int err = 0;
    // Until it authorises, a connection's line is read no further than
    // kFirstLine unless its token stands within that; every line beyond it
    // needs one of the few places for long lines.
    auto status = reader.next(line, err, kFirstLine);
    std::optional<LongLine> long_line;
    if (status == LineReader::Status::window) {
      if (!conn->authorised) {
        const auto token = scan_token(line);
        if (!token || !same_secret(*token, shared->token.secret)) {
          writer.send(server_error(no_token_within()));
          return;
        }
      }
      long_line.emplace(*shared);
      if (!long_line->held()) {
        writer.send(server_error("too many long requests at once (" + std::to_string(kMaxLongLines) +
                                    " of more than " + std::to_string(kFirstLine) +
                                    " bytes are being read); closing the connection"));
        return;
      }
      status = reader.more(line, err);
    }
    if (status == LineReader::Status::end || status == LineReader::Status::not_request) return;
    if (status == LineReader::Status::woken) {
      writer.send(server_error(kTooMany));
      return;
    }
    if (status == LineReader::Status::late) {
      writer.send(server_error(conn->authorised ? "no request for " + span_text(shared->timing.idle) +
                                                         "; closing the connection"
                                                   : "no authorised request in time; closing the connection"));
      return;
    }
    if (status == LineReader::Status::error) {
      writer.send(server_error(os_text(err)));
      return;
    }
    if (status == LineReader::Status::too_long) {
      writer.send(server_error("request line longer than " + std::to_string(kMaxLine) +
                                  " bytes; closing the connection"));
      return;
    }
    if (blank(line)) continue;
    auto parsed = authorised_request(line, shared->token.secret);
    long_line.reset();
    if (!parsed) {
      writer.send(server_error(parsed.error()));
      return;
    }
    bool refused = false;
    {
      std::lock_guard lock(shared->mutex);
      refused = conn->closing || (!conn->authorised && !take_place(*shared, conn));
      conn->busy = !refused;
    }
    if (refused) {
      writer.send(server_error(kTooMany));
      return;
    }
    // A misspelt `params` would run the method without its parameters: a
    // key near one of the request's own is refused, the connection kept.
    const auto near = misspelt_envelope_key(*parsed);
    const json::Value* method = parsed->find("method");
    if (!near && (!method || !method->is_string())) {
      writer.send(server_error("not a control request (missing string `method`); closing the connection"));
      return;
    }
    json::Value id = parsed->find("id") ? *parsed->find("id") : json::Value();
    json::Value reply;
    shared->unwritten->add();
    // A request without `params` whose other keys are none of its own
    // (`parameters`, `args`) would run the method without what they hold.
    const auto stray = near ? std::nullopt : stray_envelope_key(*parsed);
    if (near) {
      reply = server_error("unknown request key `" + near->first + "` (did you mean `" + std::string(near->second) +
                           "`?)");
    } else if (stray) {
      reply = server_error("unknown request key `" + *stray + "` (the parameters go in `params`)");
    } else {
      json::Value* given = parsed->find("params");
      json::Value params = given ? std::move(*given) : json::Value::object();
      const std::string name = method->as_string();
      *parsed = json::Value();  // the line's tree is not kept while the GUI runs it
      reply = answer(*shared, name, std::move(params));
      if (reply.is_null()) {  // the app no longer listens
        shared->unwritten->done();
        return;
      }
    }
    if (reply.is_object()) reply["id"] = std::move(id);
    // While its reply is written the connection runs no request: a client
    // that does not take it gives its place to a newcomer.
    {
      std::lock_guard lock(shared->mutex);
      conn->busy = false;
      conn->since = steady_clock::now();
      reader.until(conn->since + shared->timing.idle);
    }
    bool written = writer.send(reply);
    shared->unwritten->done();
    // The next request is read once the client has taken most of the
    // replies, so that one that reads none queues only a few.
    if (!written || !writer.taken(kUnreadReplies)) return;
  }
}

// serve_thread: a thread of its own for a connection that presented the
// token; false when none could be made.
bool serve_thread(const std::shared_ptr<Shared>& shared, int fd, steady_clock::time_point since,
                  std::string greeting) {
  auto conn = std::make_shared<Conn>();
  conn->fd = fd;
  conn->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  conn->since = since;
  conn->greeting = std::move(greeting);
  if (conn->wake < 0) return false;  // errno says why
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
    return false;
  }
  return true;
}

// Shown: what a connection's first bytes show of its first line, in the
// order connections are closed to make room: bytes of a request with no
// token among them, nothing yet, bytes that end within the token past its
// first half.
enum class Shown : std::uint8_t { tokenless, nothing, token_prefix };
constexpr std::size_t kShownKinds = 3;

// long_prefix: whether `given` begins the secret and holds at least half of
// it, compared in time that depends only on the length given. A shorter
// prefix counts for none: a guesser who could tell from the order in which
// connections are closed which of its guesses begins the token would find
// it a digit at a time.
bool long_prefix(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() > secret.size() || given.size() * 2 < secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

// Refusals: how many connections from each address were refused for want
// of the run's token, so that the first from each and every thousandth
// after are logged. kSources addresses are told apart; the rest are
// counted together.
class Refusals {
 public:
  void refused(std::uint32_t source) {
    std::uint64_t* n = &others_;
    auto it = counts_.find(source);
    if (it == counts_.end() && counts_.size() < kSources) it = counts_.emplace(source, 0).first;
    if (it != counts_.end()) n = &it->second;
    ++*n;
    if (*n != 1 && *n % 1000 != 0) return;
    const std::string from = it != counts_.end() ? "from " + address_text(source) : "from other addresses";
    if (*n == 1) {
      base::log::warn(kTarget, "refused a control connection " + from +
                                   ": no valid token (the first; every thousandth more is logged)");
    } else {
      base::log::warn(kTarget, "refused " + std::to_string(*n) + " control connections " + from + ": no valid token");
    }
  }

 private:
  static constexpr std::size_t kSources = 1024;
  static std::string address_text(std::uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
  }
  std::map<std::uint32_t, std::uint64_t> counts_;
  std::uint64_t others_ = 0;
};

// received_ago: how long ago the system received the last bytes of the
// connection (0 when it cannot tell).
milliseconds received_ago(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return 0ms;
  return milliseconds(std::min<std::uint32_t>(info.tcpi_last_data_recv, 60'000));
}

// Greeter: the one thread that accepts connections and reads their first
// lines, without a thread of each's own, until they present the run's
// token (then they get one) or are refused. Every connection is accepted
// while there is room for it. Once every place is taken, newcomers are
// still accepted, on trial (a sixth of the places more), so that one that
// sends its request whole is served at once: a newcomer on trial whose
// first line has not come within `Timing::trial` takes the place of the
// connection that goes first by what it showed, the oldest of those, among
// those kept for `Timing::kept`. When there is none and the room on trial
// is full, a newcomer on trial whose first line began and stalled (no more
// of it came for `Timing::trial`, also while it waited in the queue) gives
// way to the next newcomer, and one that sent nothing or bytes within the
// token only once it has been kept for `Timing::kept`. While none may give
// way, the next ones wait in the listening socket's queue.
class Greeter {
 public:
  Greeter(int listener, std::shared_ptr<Shared> shared, std::shared_ptr<Waiting> waiting)
      : listener_(listener),
        shared_(std::move(shared)),
        waiting_(std::move(waiting)),
        room_(waiting_->room),
        trial_room_(std::clamp<std::size_t>(room_ / 6, 16, 1024)) {}

  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      base::log::error(kTarget, "control server: no epoll instance: " + os_text(errno));
      return;
    }
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListener;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
    epoll_event events[256];
    while (true) {
      const int n = ::epoll_wait(epoll_, events, 256, timeout());
      if (n < 0 && errno != EINTR) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kListener) {
          if (!accept_all()) return;
        } else if (auto it = greetings_.find(events[i].data.u64); it != greetings_.end()) {
          read(it);
        }
      }
      // The oldest are closed when their time is up.
      const auto now = steady_clock::now();
      while (!greetings_.empty() && now >= greetings_.begin()->second.since + shared_->timing.first_line) {
        refuse(greetings_.begin(), "no authorised request in time; closing the connection");
      }
      // Newcomers whose trial is over take the places that are free or can
      // be made.
      while (promote()) {
      }
      // The queue is taken again once a place is free or can be made.
      if (paused_until_ && (counted() < paused_with_ || now >= *paused_until_)) {
        listen_again();
        if (!accept_all()) return;
      }
      waiting_->count = places_;
    }
  }

 private:
  static constexpr std::uint64_t kListener = 0;
  struct Greeting {
    int fd = -1;
    std::uint32_t source = 0;  // the peer's address
    steady_clock::time_point since;
    std::string bytes;  // what came of its first line, at most kFirstLine
    // last_bytes: when its last bytes came (as the system saw them, also
    // while it waited in the queue).
    steady_clock::time_point last_bytes;
    Shown shown = Shown::nothing;
    bool ended = false;  // the peer will send no more
    bool trial = false;  // came while every place was taken: it holds none yet
  };
  using It = std::map<std::uint64_t, Greeting>::iterator;

  std::size_t counted() const { return places_ + trials_; }
  std::set<std::uint64_t>& kinds_of(const Greeting& g, std::size_t kind) {
    return g.trial ? trial_shown_[kind] : by_shown_[kind];
  }

  // timeout: until the oldest connection's time is up, the queue is to be
  // taken again, or a newcomer on trial may take a place (-1: none).
  int timeout() const {
    std::optional<steady_clock::time_point> next = paused_until_;
    auto sooner = [&](steady_clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (!greetings_.empty()) sooner(greetings_.begin()->second.since + shared_->timing.first_line);
    if (auto trial = oldest_of(trial_shown_)) {
      // Once its trial is over and a place has been kept long enough.
      auto place = oldest_of(by_shown_);
      if (place) sooner(std::max(*trial + shared_->timing.trial, *place + shared_->timing.kept));
    }
    if (!next) return -1;
    const auto left = duration_cast<milliseconds>(*next - steady_clock::now()).count() + 1;
    return static_cast<int>(std::clamp<milliseconds::rep>(left, 0, 60'000));
  }

  // oldest_of: when the oldest of these came.
  std::optional<steady_clock::time_point> oldest_of(const std::set<std::uint64_t> (&kinds)[kShownKinds]) const {
    std::optional<steady_clock::time_point> out;
    for (const auto& kind : kinds) {
      if (kind.empty()) continue;
      const auto t = greetings_.at(*kind.begin()).since;
      out = out ? std::min(*out, t) : t;
    }
    return out;
  }

  // stalled_trial: when the last bytes came of the newcomer on trial whose
  // first line began (and showed no token) and has stalled the longest.
  std::optional<steady_clock::time_point> stalled_trial() const {
    std::optional<steady_clock::time_point> out;
    for (auto id : trial_shown_[static_cast<std::size_t>(Shown::tokenless)]) {
      const auto t = greetings_.at(id).last_bytes;
      out = out ? std::min(*out, t) : t;
    }
    return out;
  }

  // accept_all: takes every connection that came while there is a place
  // for it, or room for it on trial; false once the listener is gone.
  bool accept_all() {
    for (int taken = 0; taken < 512; ++taken) {
      bool trial = false;
      if (places_ >= room_) {
        if (!newcomer()) return true;
        // On trial, beside the places; where every newcomer on trial is
        // still within its trial, the next waits in the queue, unless the
        // queue is filling: then it is taken at the door.
        if (trials_ >= trial_room_ && !promote() && !give_way()) {
          if (queue_filling() && at_the_door()) continue;
          return wait_in_queue(), true;
        }
        trial = places_ >= room_;
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (give_way() || make_room()) continue;
          // Nothing of ours may be closed: the descriptor kept in reserve
          // takes the next at the door while the queue fills, else the
          // next try once something may be closed.
          if (queue_filling() && at_the_door()) continue;
          return wait_in_queue(), true;
        }
        return errno != EBADF && errno != EINVAL;
      }
      const std::uint64_t id = next_++;
      Greeting fresh;
      fresh.fd = fd;
      fresh.since = steady_clock::now();
      fresh.trial = trial;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) fresh.source = ntohl(peer.sin_addr.s_addr);
      auto [it, _] = greetings_.emplace(id, std::move(fresh));
      kinds_of(it->second, static_cast<std::size_t>(Shown::nothing)).insert(id);
      ++(trial ? trials_ : places_);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = id;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        drop(it);
        continue;
      }
      read(it, true);  // what came with it
    }
    return true;
  }

  // queue_filling: the listener's queue holds half of what it may (as the
  // system counts them), so that a newcomer left to wait there could soon
  // find it full: an owner's connection then waits for TCP's retry (a
  // second, then three) before it is even seen.
  bool queue_filling() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return false;
    // For a listening socket: its queue's length and the most it holds.
    return info.tcpi_sacked > 0 && info.tcpi_unacked * 2 >= info.tcpi_sacked;
  }

  // at_the_door: the connection that has waited the longest in the
  // listener's queue, taken while neither a place nor room on trial is
  // free (with the descriptor kept in reserve when the process has no
  // other): served at once when its whole authorised request came with it
  // (as an owner's does), else told that there are too many connections
  // and closed; false when none could be taken.
  bool at_the_door() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Out of descriptors: the reserve's, else a waiting connection's (the
    // queue's newcomers go first while it fills).
    for (int freed = 0; fd < 0 && (errno == EMFILE || errno == ENFILE) && freed < 2; ++freed) {
      if (reserve_ >= 0) {
        ::close(reserve_);
        reserve_ = -1;
      } else if (!give_way_for(0)) {
        break;
      }
      fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    const auto keep_reserve = [this] {
      if (reserve_ < 0) reserve_ = reserve_descriptor();
    };
    if (fd < 0) {
      keep_reserve();
      return false;
    }
    const std::uint64_t id = next_++;
    Greeting fresh;
    fresh.fd = fd;
    fresh.since = steady_clock::now();
    fresh.trial = true;
    auto [it, _] = greetings_.emplace(id, std::move(fresh));
    kinds_of(it->second, static_cast<std::size_t>(Shown::nothing)).insert(id);
    ++trials_;
    read(it, true);  // served, refused or closed when it shows that
    if (auto left = greetings_.find(id); left != greetings_.end()) {
      waiting_->made_room.fetch_add(1);
      refuse(left, kTooMany);
    }
    keep_reserve();
    return true;
  }

  // newcomer: whether a connection waits in the listener's queue.
  bool newcomer() const {
    pollfd p{listener_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  // wait_in_queue: the listener is left alone (newcomers wait in its
  // queue) until the oldest connection has been kept long enough, or the
  // trial of the oldest newcomer whose first line stalled is over (or,
  // with none, for a moment).
  void wait_in_queue() {
    const auto now = steady_clock::now();
    std::optional<steady_clock::time_point> until;
    if (!greetings_.empty()) until = greetings_.begin()->second.since + shared_->timing.kept;
    if (const auto stalled = stalled_trial()) {
      const auto end = *stalled + shared_->timing.trial;
      until = until ? std::min(*until, end) : end;
    }
    // Looked at again within 20 ms all the same: a queue that fills
    // meanwhile is taken at the door (at_the_door).
    paused_until_ = until ? std::clamp(*until, now, now + 20ms) : now + 10ms;
    paused_with_ = counted();
    epoll_event ev{};
    ev.data.u64 = kListener;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
    waiting_->queued = true;
  }

  void listen_again() {
    paused_until_.reset();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListener;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
    waiting_->queued = false;
  }

  // read: what came on a connection, then what it shows. `accepted`: the
  // connection is new; what came with it may have waited in the queue
  // since its client sent it.
  void read(It it, bool accepted = false) {
    Greeting& g = it->second;
    while (!g.ended && g.bytes.size() < kFirstLine) {
      char buf[kFirstLine];
      const ssize_t n = ::recv(g.fd, buf, kFirstLine - g.bytes.size(), 0);
      if (n > 0) {
        g.bytes.append(buf, static_cast<std::size_t>(n));
        g.last_bytes = steady_clock::now();
        if (accepted) g.last_bytes -= received_ago(g.fd);
      } else if (n == 0) {
        g.ended = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        drop(it);
        return;
      }
    }
    look(it);
  }

  // look: decides a connection whose first line came (or its first
  // kFirstLine bytes, or its token), else notes what it shows.
  void look(It it) {
    Greeting& g = it->second;
    std::string& b = g.bytes;
    // Blank lines before the first request are dropped.
    std::size_t first = request_start(b);
    if (const auto lf = b.rfind('\n', first); lf != std::string::npos) {
      b.erase(0, lf + 1);
      first -= lf + 1;
    }
    if (first == b.size()) {
      if (g.ended) return drop(it);
      if (b.size() >= kFirstLine) return refuse_unauthorised(it, no_token_within());
      return;
    }
    if (!json_start(b[first])) return drop(it);  // another protocol's: closed without a word
    const auto lf = b.find('\n', first);
    if (lf != std::string::npos || g.ended) {
      std::string_view line(b.data(), lf == std::string::npos ? b.size() : lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto request = authorised_request(line, shared_->token.secret);
      if (!request) {
        if (request.error().starts_with(kUnauthorised)) return refuse_unauthorised(it, request.error());
        return refuse(it, request.error());
      }
      return hand_over(it);
    }
    std::optional<std::string_view> partial;
    const auto token = scan_token(b, &partial);
    if (token && same_secret(*token, shared_->token.secret)) return hand_over(it);
    if (b.size() >= kFirstLine) return refuse_unauthorised(it, no_token_within());
    shown(it, partial && long_prefix(*partial, shared_->token.secret) ? Shown::token_prefix : Shown::tokenless);
  }

  void shown(It it, Shown now) {
    Greeting& g = it->second;
    if (g.shown == now) return;
    kinds_of(g, static_cast<std::size_t>(g.shown)).erase(it->first);
    kinds_of(g, static_cast<std::size_t>(now)).insert(it->first);
    g.shown = now;
  }

  // make_room: closes the connection that goes first among those kept
  // long enough (the oldest of the kind that goes first); false when there
  // is none. The oldest of each kind is kept the longest.
  bool make_room() {
    const auto now = steady_clock::now();
    for (auto& kind : by_shown_) {
      if (kind.empty()) continue;
      const auto it = greetings_.find(*kind.begin());
      if (now < it->second.since + shared_->timing.kept) continue;
      // Counted before the refusal is sent, so that whoever reads it finds
      // it counted.
      waiting_->made_room.fetch_add(1);
      refuse(it, kTooMany);
      return true;
    }
    return false;
  }

  // to_place: the newcomer on trial whose trial is over that goes first to
  // a place: the one that showed the most, then the oldest.
  std::optional<It> to_place() {
    const auto now = steady_clock::now();
    for (std::size_t k = kShownKinds; k-- > 0;) {
      const auto& kind = trial_shown_[k];
      if (kind.empty()) continue;
      const auto it = greetings_.find(*kind.begin());
      if (now >= it->second.since + shared_->timing.trial) return it;
    }
    return std::nullopt;
  }

  // to_close: the newcomer on trial that goes first to make room for the
  // next: one whose first line began and stalled (no more of it came) past
  // its trial, the oldest first, else one kept as long as a place is (one
  // that sent nothing, then one within the token past its first half), the
  // oldest of each kind first.
  std::optional<It> to_close() {
    const auto now = steady_clock::now();
    // (Looked for from the newest: one just taken from a long queue has
    // most likely stalled there.)
    const auto& stalled = trial_shown_[static_cast<std::size_t>(Shown::tokenless)];
    for (auto id = stalled.rbegin(); id != stalled.rend(); ++id) {
      const auto it = greetings_.find(*id);
      if (now >= it->second.last_bytes + shared_->timing.trial) return it;
    }
    for (std::size_t k = 0; k < kShownKinds; ++k) {
      const auto& kind = trial_shown_[k];
      if (kind.empty() || static_cast<Shown>(k) == Shown::tokenless) continue;
      const auto it = greetings_.find(*kind.begin());
      if (now >= it->second.since + shared_->timing.kept) return it;
    }
    return std::nullopt;
  }

  // promote: a newcomer whose trial is over takes a place that is free or
  // can be made; false when there is none to take or none to give.
  bool promote() {
    if (trials_ == 0) return false;
    // One came on trial while every place was taken; a place freed since
    // is its at once, trial or not.
    std::optional<It> it;
    if (places_ < room_) {
      for (std::size_t k = kShownKinds; k-- > 0 && !it;) {
        if (!trial_shown_[k].empty()) it = greetings_.find(*trial_shown_[k].begin());
      }
    } else {
      it = to_place();
      if (!it || !make_room()) return false;
    }
    if (!it) return false;
    Greeting& g = (*it)->second;
    trial_shown_[static_cast<std::size_t>(g.shown)].erase((*it)->first);
    g.trial = false;
    by_shown_[static_cast<std::size_t>(g.shown)].insert((*it)->first);
    --trials_;
    ++places_;
    return true;
  }

  // give_way: closes the newcomer on trial that goes first (to_close), so
  // that the next may be tried; false when there is none yet.
  bool give_way() {
    auto it = to_close();
    if (!it) return false;
    waiting_->made_room.fetch_add(1);
    refuse(*it, kTooMany);
    return true;
  }

  void forget(It it) {
    kinds_of(it->second, static_cast<std::size_t>(it->second.shown)).erase(it->first);
    --(it->second.trial ? trials_ : places_);
    greetings_.erase(it);
  }

  void drop(It it) {
    ::close(it->second.fd);
    forget(it);
  }

  void refuse(It it, std::string_view text) {
    std::string line = json::to_text(server_error(std::string(text)));
    line.push_back('\n');
    (void)!::send(it->second.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(it->second.fd, SHUT_RDWR);
    drop(it);
  }

  void refuse_unauthorised(It it, std::string_view text) {
    refusals_.refused(it->second.source);
    refuse(it, text);
  }

  // hand_over: a thread of its own for a connection that presented the
  // token. It takes a descriptor more (its wake): where the process has
  // none left, the one kept in reserve is given for it, else a waiting
  // connection that has not presented the token gives way.
  void hand_over(It it) {
    Greeting& g = it->second;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, g.fd, nullptr);
    for (int tries = 0; tries < 3; ++tries) {
      if (serve_thread(shared_, g.fd, g.since, g.bytes)) {
        forget(it);
        if (reserve_ < 0) reserve_ = reserve_descriptor();
        return;
      }
      if (errno != EMFILE && errno != ENFILE) break;
      if (reserve_ >= 0) {
        ::close(reserve_);
        reserve_ = -1;
      } else if (!give_way_for(it->first)) {
        break;
      }
    }
    drop(it);
  }

  // give_way_for: closes a waiting connection other than `kept` (0: any;
  // one on trial first, the newest of them, else the oldest holding a
  // place) so that its descriptor serves the owner's; false when there is
  // none.
  bool give_way_for(std::uint64_t kept) {
    for (auto id = greetings_.rbegin(); id != greetings_.rend(); ++id) {
      if (id->first == kept || !id->second.trial) continue;
      waiting_->made_room.fetch_add(1);
      refuse(greetings_.find(id->first), kTooMany);
      return true;
    }
    for (auto id = greetings_.begin(); id != greetings_.end(); ++id) {
      if (id->first == kept) continue;
      waiting_->made_room.fetch_add(1);
      refuse(id, kTooMany);
      return true;
    }
    return false;
  }

  int listener_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Waiting> waiting_;
  std::size_t room_;
  std::size_t trial_room_;
  int epoll_ = -1;
  // reserve_: a descriptor held for at_the_door, where the process has no
  // other left.
  static int reserve_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  int reserve_ = reserve_descriptor();
  std::map<std::uint64_t, Greeting> greetings_;  // by the order they came
  std::set<std::uint64_t> by_shown_[kShownKinds];     // those holding a place
  std::set<std::uint64_t> trial_shown_[kShownKinds];  // those on trial
  std::size_t places_ = 0, trials_ = 0;
  std::uint64_t next_ = kListener + 1;
  // paused_until_: while set, newcomers wait in the listener's queue; it is
  // taken again then, or once fewer than `paused_with_` connections wait
  // (a place, or a file, was freed).
  std::optional<steady_clock::time_point> paused_until_;
  std::size_t paused_with_ = 0;
  Refusals refusals_;
};

// greeting_room: how many connections may wait for their first lines at
// once: as many as the open-file limit leaves after what the program
// needs for itself (the soft limit raised to the hard one first).
std::size_t greeting_room() {
  const auto files = static_cast<std::size_t>(raise_file_limit());
  const std::size_t kept = std::clamp<std::size_t>(files / 4, 256, 4096);
  return std::clamp<std::size_t>(files > kept ? files - kept : 0, 64, kMaxGreetings);
}

}  // namespace

std::uint64_t raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max && limit.rlim_cur < (1 << 20)) {
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return std::min<rlim_t>(limit.rlim_cur, 1 << 20);
}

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
  return engine::config::runtime_dir();
}

std::string token_file_name(bool runtime_folder, std::optional<std::uint16_t> port) {
  std::string name = runtime_folder ? "ombrevalis-control-token" : "control-token";
  if (port) name += "-" + std::to_string(*port);
  return name;
}

namespace {

// FolderLock: the settings (or runtime) folder locked (flock) while token
// files are written, found dead and removed, so that no program removes a
// file another one is writing. Without a lock (a file system that has
// none) the files are handled all the same.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// port_of: the port a token file's name gives ("control-token-48123"),
// none for every other name.
std::optional<std::uint16_t> port_of(std::string_view name, bool runtime_folder) {
  const std::string base = token_file_name(runtime_folder, std::nullopt) + "-";
  if (!name.starts_with(base)) return std::nullopt;
  const std::string_view digits = name.substr(base.size());
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// listened_on: whether something accepts connections on 127.0.0.1:port.
bool listened_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // unknown: taken for alive
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  const bool refused = rc != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return !refused;
}

// remove_dead_files: removes the token files in the folder (open as `dir`)
// of programs that ended without removing theirs: files of this user
// whose lock nobody holds (a running program holds its own) and on whose
// port nothing listens (a program of an older version holds no lock).
void remove_dead_files(int dir, const std::filesystem::path& folder, bool runtime_folder, std::uint16_t own_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const auto port = port_of(name, runtime_folder);
    if (!port || *port == own_port) continue;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    const bool dead = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && !listened_on(*port);
    ::close(fd);
    if (dead) ::unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace

TokenFile& TokenFile::operator=(TokenFile&& o) noexcept {
  if (this != &o) {
    if (lock_ >= 0) ::close(lock_);
    path_ = std::move(o.path_);
    lock_ = std::exchange(o.lock_, -1);
  }
  return *this;
}

TokenFile::~TokenFile() {
  if (lock_ >= 0) ::close(lock_);
}

std::expected<TokenFile, std::string> publish_token(const std::filesystem::path& folder, bool runtime_folder,
                                                   std::uint16_t port, const Token& token) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder that could not be made says why (a read-only or full disk),
  // not that the file in it is missing.
  if (std::error_code is; ec && !std::filesystem::is_directory(folder, is))
    return std::unexpected(folder.string() + ": " + os_text(ec.value()));
  const FolderLock locked(folder);
  if (locked.fd() >= 0) remove_dead_files(locked.fd(), folder, runtime_folder, port);
  const std::string own = token_file_name(runtime_folder, port);
  const std::filesystem::path path = folder / own;
  // A file left by an earlier run on the same port is replaced, never
  // followed.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + os_text(errno));
  // Locked for as long as the program runs (the descriptor stays open; it
  // is not handed to the programs this one starts).
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  TokenFile file(path, fd);
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string text = token.secret + "\n";
  ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  if (!ok) {
    ::unlink(path.c_str());
    return std::unexpected(path.string() + ": " + os_text(err ? err : EIO));
  }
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
  return file;
}

void withdraw_token(TokenFile& file) {
  const std::filesystem::path folder = file.path().parent_path();
  const std::string name = file.path().filename().string();
  const bool runtime_folder = name.starts_with("ombrevalis-");
  const std::filesystem::path link = folder / token_file_name(runtime_folder, std::nullopt);
  {
    const FolderLock locked(folder);
    char target[256];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == name) ::unlink(link.c_str());
    ::unlink(file.path().c_str());
  }
  file = TokenFile({}, -1);
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Channel, ChannelError> open_channel(std::uint16_t port,
                                                 const std::optional<std::filesystem::path>& config_dir) {
  auto token = make_token();
  if (token && !token->variable && !token_folder(config_dir))
    token = std::unexpected("no settings folder to keep the control token in (set OMBREVALIS_CONTROL_TOKEN)");
  if (!token) {
    const std::string why = "no control server: " + token.error();
    base::log::error(kTarget, why);
    return std::unexpected(ChannelError{why});
  }
  auto listener = listen(port);
  if (!listener) {
    base::log::error(kTarget, listener.error());
    return std::unexpected(ChannelError{listener.error(), true});
  }
  Channel channel{std::make_shared<Listener>(std::move(*listener)), std::move(*token), nullptr};
  if (channel.token.variable) return channel;
  // Each running program has its own file, named by its port. Where the
  // settings folder cannot take it (a full or read-only disk), the runtime
  // folder, which clients read too, takes it instead.
  const auto withdrawn = [](TokenFile* f) {
    withdraw_token(*f);
    delete f;
  };
  std::string why;
  if (config_dir) {
    auto file = publish_token(*config_dir, false, channel.listener->port(), channel.token);
    if (file) {
      channel.file = std::shared_ptr<TokenFile>(new TokenFile(std::move(*file)), withdrawn);
      return channel;
    }
    why = file.error();
  }
  const auto run = engine::config::runtime_dir();
  if (run && (!config_dir || *run != *config_dir)) {
    auto file = publish_token(*run, true, channel.listener->port(), channel.token);
    if (file) {
      if (!why.empty()) {
        base::log::warn(kTarget, "the control token could not be written: " + why + "; it is in " +
                                     file->path().string() + " instead");
        std::printf("control token written to %s (the settings folder could not take it: %s)\n",
                    file->path().c_str(), why.c_str());
        std::fflush(stdout);
      }
      channel.file = std::shared_ptr<TokenFile>(new TokenFile(std::move(*file)), withdrawn);
      return channel;
    }
    why += (why.empty() ? "" : "; ") + file.error();
  }
  const std::string text = "no control server: the control token could not be written: " + why;
  base::log::error(kTarget, text);
  return std::unexpected(ChannelError{text});
}

std::expected<Listener, std::string> listen(std::uint16_t port) {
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
      return Listener(fd, ntohs(addr.sin_port));
    }
    err = errno;
    ::close(fd);
  }
  return std::unexpected("control server failed to bind 127.0.0.1:" + std::to_string(port) + ": " + os_text(err));
}

Started start(Listener listener, Token token, std::shared_ptr<Frames> frames, Timing timing) {
  auto [tx, rx] = ui::channel<ControlRequest>();
  Started started{std::move(rx), listener.port()};
  base::log::info(kTarget, "control server listening on 127.0.0.1:" + std::to_string(listener.port()));
  auto shared = std::make_shared<Shared>();
  shared->requests = std::move(tx);
  shared->unwritten = started.unwritten;
  shared->frames = std::move(frames);
  shared->token = std::move(token);
  shared->timing = timing;
  auto waiting = std::make_shared<Waiting>();
  waiting->room = timing.greeting_room ? timing.greeting_room : greeting_room();
  started.waiting = waiting;
  std::thread([fd = listener.release(), shared = std::move(shared), waiting = std::move(waiting)]() mutable {
    Greeter(fd, std::move(shared), std::move(waiting)).run();
  }).detach();
  return started;
}

Started start(std::uint16_t port, Token token, std::shared_ptr<Frames> frames, Timing timing) {
  auto listener = listen(port);
  if (!listener) {
    base::log::error(kTarget, listener.error());
    return Started{ui::channel<ControlRequest>().second, std::nullopt};
  }
  return start(std::move(*listener), std::move(token), std::move(frames), timing);
}

}  // namespace ombrevalis::control_server

