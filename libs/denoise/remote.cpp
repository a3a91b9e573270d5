/*
 * Sends tiles of samples to a denoise server and turns its answers back into floats. try_run
 * claims an in-flight slot; request then takes an idle connection or opens one, packs the samples,
 * and checks the reply's header before it reads and unpacks the payload. hello opens a connection
 * of its own, and if the server matches, leaves it in the idle list for a later run. A connection
 * belongs to one caller while in use and returns to the list only after a successful exchange.
 * Text from the server or the system goes through err, which hides the token.
 */
#include "denoise/remote.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"

namespace denoise::remote {

using denoise_core::run::Error;

// Connection: one socket and its 8 KiB read buffer.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  // Copying is off because two objects with the same descriptor would both close it, and the
  // second close could hit a descriptor reused in the meantime.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // write_all: every byte, or the system's error text.
  std::expected<void, std::string> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, so the loop drops what was taken and offers the
      // rest. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
      // would by default end the process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_text());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // read_line: bytes up to and including the first line feed, at most
  // `limit` in all; an empty text when the stream ended at once.
  std::expected<std::string, std::string> read_line(std::size_t limit) {
    std::string line;
    // A line longer than the limit comes back without its line feed, as does one cut off by the
    // end of the stream; reply recognises both by the last byte. Bytes behind the line feed stay
    // in buffer_ for read_exact, since header and payload may arrive in one recv.
    while (line.size() < limit) {
      if (pos_ == len_) {
        auto filled = fill();
        if (!filled) return std::unexpected(filled.error());
        if (!*filled) break;
      }
      const char c = buffer_[pos_++];
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  // read_exact: `n` bytes, from the buffer first.
  std::expected<std::string, std::string> read_exact(std::size_t n) {
    std::string out;
    // A failed reservation becomes an ordinary error text, which try_run counts like any other
    // failed request.
    try {
      out.reserve(n);
    } catch (...) {
      return std::unexpected(std::string("not enough memory for the answer"));
    }
    while (out.size() < n) {
      if (pos_ == len_) {
        auto filled = fill();
        if (!filled) return std::unexpected(filled.error());
        if (!*filled) return std::unexpected(std::string("the connection closed inside the answer"));
      }
      const std::size_t take = std::min(len_ - pos_, n - out.size());
      out.append(buffer_ + pos_, take);
      pos_ += take;
    }
    return out;
  }

 private:
  // A send or recv that runs into the socket's own timeout fails with EAGAIN, so that code is
  // worded as a timeout.
  static std::string system_text() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "timed out";
    return std::strerror(errno);
  }
  // Refills the buffer from its start, so it may be called only when pos_ has reached len_; unread
  // bytes would be lost. The result is false at the end of the stream, where recv gives 0 and the
  // buffer stays empty.
  std::expected<bool, std::string> fill() {
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_text());
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }
  int fd_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

namespace {

constexpr int kConnectMs = 5000;
constexpr int kTimeoutSeconds = 60;
// Room for 4096 bytes of header and the line feed.
constexpr std::size_t kMaxLine = 4097;

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The limit is tested after each digit, so v can't overflow however long the text is. A leading
// plus is accepted, and so is port 0.
bool valid_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

// The targets already told that they are reached unencrypted.
void note_plain(const std::string& address) {
  // The set lives as long as the process and is shared by all clients, so a second Remote for the
  // same address logs nothing. The lock covers the insertion and is released before the log call.
  static std::mutex mutex;
  static std::set<std::string> noted;
  {
    std::lock_guard lock(mutex);
    if (!noted.insert(address).second) return;
  }
  base::log::warn("denoise::remote", "denoise tiles and the access token go to " + address +
                                         " unencrypted, over plain TCP");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A missing key and a value of another type both read as empty text.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

}  // namespace

std::string normalise(std::string_view address) {
  std::string_view s = trim(address);
  while (s.starts_with("tcp://")) s.remove_prefix(6);
  while (s.ends_with("/")) s.remove_suffix(1);
  // The last colon separates a port only if a valid port follows it and no other colon stands
  // directly before it. So "::1" keeps its final 1 as part of the host and becomes "::1:7990",
  // while "[::1]:9000" stays as it is. The result ends in a colon and a port either way, which
  // connect relies on when it splits the text.
  const auto colon = s.rfind(':');
  const bool has_port = colon != std::string_view::npos && colon > 0 && s[colon - 1] != ':' &&
                        valid_port(s.substr(colon + 1));
  return has_port ? std::string(s) : std::string(s) + ":" + std::to_string(DEFAULT_PORT);
}

std::uint16_t half(float v) {
  // The sign moves down to bit 15, e is the float's biased exponent and m its 23 fraction bits.
  // NaN has to be tested before the exponent, because it also has e = 255 and would otherwise
  // saturate.
  const auto u = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t s = (u >> 16) & 0x8000u, e = (u >> 23) & 0xFFu, m = u & 0x7FFFFFu;
  if (std::isnan(v)) return 0;
  if (std::isinf(v)) return static_cast<std::uint16_t>(s | 0x7BFFu);
  if (e > 142) return static_cast<std::uint16_t>(s | 0x7BFFu);
  if (e >= 113) {
    // 112 is the difference between the exponent biases 127 and 15, so 1.0 with e = 127 gives 15
    // << 10 = 0x3C00. The 13 dropped bits round to nearest, ties to the even code. A carry may run
    // into the exponent, which is still the right code except at the top: 65520 rounds up to
    // 0x7C00, the code of infinity, and the min brings it back to 0x7BFF.
    std::uint32_t c = ((e - 112) << 10) + (m >> 13);
    const std::uint32_t dropped = m & 0x1FFFu;
    if (dropped > 0x1000u || (dropped == 0x1000u && (m & 0x2000u) != 0)) ++c;
    return static_cast<std::uint16_t>(s | std::min<std::uint32_t>(c, 0x7BFFu));
  }
  if (e >= 102) {
    // Values below 2^-14 become subnormal codes, which count steps of 2^-24, so the implicit
    // leading bit is added and the whole shifted right by k, 14 to 24. For 2^-24, k = 23 gives
    // 0x800000 >> 23 = 1. For 2^-25, k = 24 leaves c = 0 and an exact tie, which goes to the even
    // 0. A carry to 0x400 is the smallest normal code and needs no extra case.
    const std::uint32_t M = m | 0x800000u, k = 126 - e;
    std::uint32_t c = M >> k;
    const std::uint32_t rest = M & ((1u << k) - 1), mid = 1u << (k - 1);
    if (rest > mid || (rest == mid && (c & 1u) != 0)) ++c;
    return static_cast<std::uint16_t>(s | c);
  }
  // Below 2^-25 a value is less than half the smallest step, so only its sign is left.
  return static_cast<std::uint16_t>(s);
}

float from_half(std::uint16_t code) {
  const float sign = (code & 0x8000u) != 0 ? -1.0f : 1.0f;
  const unsigned E = (code >> 10) & 0x1Fu, M = code & 0x3FFu;
  // A zero exponent field marks a subnormal: M steps of 2^-24 without an implicit one. M = 0 gives
  // a zero that keeps its sign.
  if (E == 0) return sign * std::ldexp(static_cast<float>(M), -24);
  if (E == 31) return sign * 65504.0f;
  return sign * std::ldexp(1.0f + static_cast<float>(M) / 1024.0f, static_cast<int>(E) - 15);
}

std::string pack(std::span<const float> samples) {
  const std::size_t n = samples.size();
  // Sample i has its low byte at i and its high byte at n + i: two samples of 1.0, code 0x3C00,
  // become 00 00 3C 3C.
  std::string planes(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t c = half(samples[i]);
    planes[i] = static_cast<char>(c & 0xFF);
    planes[n + i] = static_cast<char>(c >> 8);
  }
  z_stream z{};
  // Negative window bits select raw DEFLATE without a zlib header or checksum; unpack has to use
  // the same form.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives a size the whole output fits in, so one deflate call with Z_FINISH
  // completes the stream, and total_out then cuts off the unused tail.
  std::string out(deflateBound(&z, static_cast<uLong>(planes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(planes.data());
  z.avail_in = static_cast<uInt>(planes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::expected<std::vector<float>, std::string> unpack(std::string_view payload, std::uint64_t n) {
  const std::uint64_t want = 2 * n;
  std::string planes;
  try {
    // The one byte beyond what is wanted makes an overlong payload show itself. With n = 2, want
    // is 4: five inflated bytes give got > want, and six don't fit, so inflate can't report
    // Z_STREAM_END.
    planes.assign(want + 1, '\0');
  } catch (...) {
    return std::unexpected(std::string("payload doesn't inflate to the tile size"));
  }
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::unexpected(std::string("payload doesn't inflate to the tile size"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = reinterpret_cast<Bytef*>(planes.data());
  z.avail_out = static_cast<uInt>(planes.size());
  const int status = inflate(&z, Z_FINISH);
  const std::uint64_t got = z.total_out;
  inflateEnd(&z);
  if (status != Z_STREAM_END || got > want) return std::unexpected(std::string("payload doesn't inflate to the tile size"));
  // Here the stream ended properly but too early, for example after 2 bytes where n = 2 needs 4.
  if (got != want) return std::unexpected(std::string("payload size doesn't match the tile"));
  std::vector<float> out(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto lo = static_cast<unsigned char>(planes[i]), hi = static_cast<unsigned char>(planes[n + i]);
    out[i] = from_half(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return out;
}

// The digest is kept in lower case because hello lowers the server's before comparing, so the case
// the caller used doesn't matter.
Remote::Remote(std::string_view address, std::string token, std::string_view sha256, std::uint64_t tile)
    : address_(normalise(address)), token_(std::move(token)), sha256_(lower(sha256)), tile_(tile) {}

// Defined here, where Connection is complete: the header only declares it, and destroying the
// pointers in idle_ needs the full type.
Remote::~Remote() = default;

std::optional<std::string> Remote::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

std::string Remote::redacted(std::string_view text) const {
  // A server may repeat what it was sent (its error can be the request
  // line): the access token never reaches a message or the window.
  std::string out(text);
  if (token_.empty()) return out;
  // The mark is three bytes long in UTF-8, so the search resumes just behind it and never looks
  // inside a mark it has inserted. An empty token has to return earlier because it would match at
  // every position.
  for (std::size_t at = out.find(token_); at != std::string::npos; at = out.find(token_, at + 3)) {
    out.replace(at, token_.size(), "…");
  }
  return out;
}

Error Remote::err(std::string_view detail) const {
  return Error::could_not_run("remote " + address_ + ": " + redacted(detail));
}

std::expected<std::unique_ptr<Connection>, Error> Remote::connect() {
  note_plain(address_);
  const auto colon = address_.rfind(':');
  std::string host = address_.substr(0, colon), port = address_.substr(colon + 1);
  // getaddrinfo expects an IPv6 literal without brackets, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(err(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  if (!found) return std::unexpected(err("the address doesn't resolve"));
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return std::unexpected(err(std::strerror(errno)));
  // The Connection owns the descriptor from here on, so each early return below closes it.
  auto conn = std::make_unique<Connection>(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // The socket is non-blocking during the connect so that poll can limit the wait to kConnectMs.
  // Restoring the old flags afterwards makes send and recv block again, up to the socket timeouts
  // set below.
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(err(std::strerror(errno)));
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kConnectMs);
    if (ready == 0) return std::unexpected(err("connection timed out"));
    // Writable means only that the attempt is over. SO_ERROR says how it ended, so a refused
    // connection is found here.
    int so = 0;
    socklen_t len = sizeof so;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) {
      return std::unexpected(err(std::strerror(errno)));
    }
    if (so != 0) return std::unexpected(err(std::strerror(so)));
  }
  ::fcntl(fd, F_SETFL, flags);
  const timeval tv{kTimeoutSeconds, 0};
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(err(std::strerror(errno)));
  }
  return conn;
}

namespace {

// reply: one answer header, checked.
std::expected<json::Value, std::string> reply(Connection& c) {
  auto line = c.read_line(kMaxLine);
  if (!line) return std::unexpected(line.error());
  if (line->empty()) return std::unexpected(std::string("the connection closed"));
  if (line->back() != '\n') return std::unexpected(std::string("message header too long or truncated"));
  if (!base::valid_utf8(*line)) return std::unexpected(std::string("header is not UTF-8"));
  auto v = json::parse(*line);
  if (!v) return std::unexpected(std::string("malformed reply"));
  const json::Value* ok = v->find("ok");
  // Only a boolean true counts as success. The server's error text may echo the request, token
  // included, so both callers pass it through err.
  if (!ok || !ok->is_bool() || !ok->as_bool()) {
    const json::Value* e = v->find("error");
    return std::unexpected(e && e->is_string() ? e->as_string() : std::string("request failed"));
  }
  return std::move(*v);
}

}  // namespace

std::expected<ServerInfo, Error> Remote::hello() {
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  json::Value greeting = json::Value::object();
  greeting["op"] = "hello";
  greeting["token"] = token_;
  greeting["v"] = 1;
  if (auto w = (*c)->write_all(json::to_text(greeting) + "\n"); !w) return std::unexpected(err(w.error()));
  auto answer = reply(**c);
  if (!answer) return std::unexpected(err(answer.error()));
  ServerInfo info;
  info.address = address_;
  info.device = redacted(text_of(*answer, "device"));
  if (const json::Value* m = answer->find("model")) {
    info.model = {redacted(text_of(*m, "id")), redacted(text_of(*m, "version")), text_of(*m, "sha256")};
  }
  // Without a usable tile field info.tile keeps its 0, which the comparison below refuses for a
  // client with a nonzero tile.
  if (const json::Value* t = answer->find("tile"); t && t->if_u64()) info.tile = *t->if_u64();
  if (lower(info.model.sha256) != sha256_) {
    return std::unexpected(err("it runs another model (" + info.model.id + " " + info.model.version + ")"));
  }
  if (info.tile != tile_) {
    return std::unexpected(
        err("it runs " + std::to_string(info.tile) + "-cell tiles, this model " + std::to_string(tile_)));
  }
  std::lock_guard lock(idle_mutex_);
  // Only a connection to a matching server is kept; on the returns above, c is destroyed and its
  // socket closed. A failed greeting leaves failed_ and last_error_ alone, since only try_run
  // writes them.
  idle_.push_back(std::move(*c));
  return info;
}

std::expected<std::vector<float>, Error> Remote::request(std::unique_ptr<Connection>& c, std::span<const float> samples) {
  // The length is checked before a connection is taken, so a wrong tile causes no traffic. c is
  // passed by reference because try_run decides, once the outcome is known, whether to keep or
  // close the connection.
  if (samples.size() != 4 * tile_ * tile_) {
    return std::unexpected(Error::plain("a tile of " + std::to_string(samples.size()) + " samples for " +
                                        std::to_string(tile_) + "-cell tiles"));
  }
  {
    // The lock is held just long enough to take one connection and not during network traffic, so
    // requests can run side by side.
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!c) {
    auto made = connect();
    if (!made) return std::unexpected(made.error());
    c = std::move(*made);
  }
  const std::string payload = pack(samples);
  json::Value header = json::Value::object();
  header["v"] = 1;
  header["token"] = token_;
  header["op"] = "run";
  header["model"] = sha256_;
  header["tile"] = tile_;
  header["bytes"] = static_cast<std::uint64_t>(payload.size());
  if (auto w = c->write_all(json::to_text(header) + "\n"); !w) return std::unexpected(err(w.error()));
  if (auto w = c->write_all(payload); !w) return std::unexpected(err(w.error()));
  auto answer = reply(*c);
  if (!answer) return std::unexpected(err(answer.error()));
  const json::Value* t = answer->find("tile");
  if (!t || !t->if_u64() || *t->if_u64() != tile_) return std::unexpected(err("the answer is for another tile size"));
  const json::Value* b = answer->find("bytes");
  if (!b || !b->if_u64()) return std::unexpected(err("an answer without its size"));
  // The answer holds three planes of twice the side, 3 · (2 · tile)² = 12 · tile² samples of two
  // bytes. For a tile of 16, n is 3072 and the limit 6144 + 4096 = 10240 bytes. Testing it before
  // read_exact bounds what a reply can make the client allocate.
  const std::uint64_t n = 12 * tile_ * tile_;
  if (*b->if_u64() > 2 * n + 4096) return std::unexpected(err("payload larger than its tile"));
  auto bytes = c->read_exact(static_cast<std::size_t>(*b->if_u64()));
  if (!bytes) return std::unexpected(err(bytes.error()));
  auto out = unpack(*bytes, n);
  if (!out) return std::unexpected(err(out.error()));
  return std::move(*out);
}

std::optional<std::expected<std::vector<float>, Error>> Remote::try_run(std::span<const float> samples) {
  if (failed_.load() >= MAX_FAILURES) return std::nullopt;
  // fetch_add returns the count before the addition, so callers that see 0 to 3 go on, and one
  // that sees 4 takes its addition back and is declined.
  if (in_flight_.fetch_add(1) >= MAX_IN_FLIGHT) {
    in_flight_.fetch_sub(1);
    return std::nullopt;
  }
  std::unique_ptr<Connection> c;
  auto out = request(c, samples);
  if (out) {
    std::lock_guard lock(idle_mutex_);
    // The whole answer has been read, so the connection can carry another request. After a
    // failure, unread bytes of the old answer could be mistaken for the next reply, so that
    // connection is closed instead.
    idle_.push_back(std::move(c));
  } else {
    c.reset();
  }
  in_flight_.fetch_sub(1);
  if (!out) {
    // A success doesn't lower this count, so three failures far apart weigh the same as three in a
    // row.
    failed_.fetch_add(1);
    std::lock_guard lock(error_mutex_);
    last_error_ = out.error().text();
  }
  return out;
}

}  // namespace denoise::remote
