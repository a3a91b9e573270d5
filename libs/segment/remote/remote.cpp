/*
 * Talks to a segmentation model server over loopback TCP, and also holds the phrase splitting and
 * mask merging used to run text prompts on a local model. A request is validated, then sent as two
 * frames, a JSON header and the raw RGB bytes, each preceded by a 4-byte big-endian length; one
 * JSON frame comes back and is turned into logits, no mask or an error text. A Client owns one
 * connected socket, which must be connected before any request. Requests on it have to run one
 * after another, since replies are matched to requests by order alone and nothing locks the
 * socket.
 */
#include "segment/remote/remote.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"

namespace segment::remote {

namespace {

constexpr int kConnectMs = 5000;
// This and the write limit become socket time-outs, which apply to each single recv or send, not
// to a whole frame.
constexpr int kReadSeconds = 540;
constexpr int kWriteSeconds = 30;
constexpr std::string_view kInvalidPrompt = "invalid SAM prompt";
constexpr std::string_view kInvalidResponse = "invalid SAM mask response";

// Tests a fixed ASCII set, so the result does not depend on the locale and bytes of multi-byte
// characters are never taken for spaces.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// system_text: errno's text; a socket time-out reads as the system's
// time-out text.
std::string system_text(int e) {
  // A blocking socket whose time-out expires reports EAGAIN, whose own text would say that a
  // resource is temporarily unavailable.
  if (e == EAGAIN || e == EWOULDBLOCK) e = ETIMEDOUT;
  return std::strerror(e);
}

// note_plain: the first connection to each address says that pictures and
// prompts travel unencrypted.
void note_plain(const std::string& address) {
  static std::mutex mutex;
  static std::set<std::string> noted;
  {
    // The lock covers just the set and is released before logging, so a slow log does not hold up
    // other connections.
    std::lock_guard lock(mutex);
    if (!noted.insert(address).second) return;
  }
  base::log::info("segment::remote", "SAM 3 pictures and prompts go to the model server at " + address +
                                         " unencrypted, over plain TCP on this computer");
}

// Endpoint: a parsed IP:port.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool loopback = false;
};

std::optional<std::uint16_t> port_of(std::string_view s) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow before the range
  // check. Signs and spaces are refused, while leading zeros pass: 00080 is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Accepts numeric addresses only; no name is looked up. An IPv6 address needs brackets: in
// [::1]:8080 the bracket closes at index 4, the colon must be at 5 and the port starts at 6.
// Without brackets, ::1:80 splits at its last colon and ::1 is then refused as IPv4.
std::optional<Endpoint> parse_endpoint(std::string_view s) {
  Endpoint e;
  if (s.starts_with("[")) {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    const std::string host(s.substr(1, close - 1));
    auto port = port_of(s.substr(close + 2));
    sockaddr_in6 a{};
    if (!port || host.find('%') != std::string::npos || ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1)
      return std::nullopt;
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    // For IPv6 just ::1 counts as loopback; an IPv4 loopback address mapped into IPv6 does not.
    e.loopback = std::memcmp(&a.sin6_addr, &in6addr_loopback, sizeof a.sin6_addr) == 0;
    std::memcpy(&e.addr, &a, sizeof a);
    e.len = sizeof a;
    return e;
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(s.substr(0, colon));
  auto port = port_of(s.substr(colon + 1));
  sockaddr_in a{};
  if (!port || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  e.loopback = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  std::memcpy(&e.addr, &a, sizeof a);
  e.len = sizeof a;
  return e;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> read_exact(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    // Zero means the peer closed the connection before the n bytes were complete. A request for 0
    // bytes never gets here, so an empty frame is no error.
    if (r == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// Most significant byte first: 258 becomes 0, 0, 1, 2. The caller must make sure that n fits 32
// bits, as the cast drops higher bits.
std::string length_prefix(std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// number: the shortest decimal that reads back as the same 32-bit float,
// with a fraction or exponent so it reads as a float.
void append_float(std::string& out, float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  out += s;
  // 1 becomes 1.0, while 0.5 and 1e-05 stay as they are. The value must be finite, which validate
  // ensures for clicks; infinity would come out as text that is not JSON.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

bool finite_fraction(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

std::expected<Logits, std::string> read_reply(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().message());
  const json::Object* o = v->if_object();
  // Exactly one key is required, so a reply holding both Ok and Err is refused instead of one
  // silently winning.
  if (!o || o->size() != 1)
    return std::unexpected(std::string("expected an object with the one key \"Ok\" or \"Err\""));
  if (const json::Value* err = o->find("Err")) {
    if (!err->is_string()) return std::unexpected(std::string("the \"Err\" of a SAM reply is not a string"));
    return std::unexpected(err->as_string());
  }
  const json::Value* ok = o->find("Ok");
  if (!ok) return std::unexpected(std::string("expected an object with the one key \"Ok\" or \"Err\""));
  // A null is a success without a mask, distinct from an error: the caller gets an empty Logits.
  if (ok->is_null()) return Logits{};
  const json::Array* a = ok->if_array();
  if (!a || a->size() != kLogits) return std::unexpected(std::string(kInvalidResponse));
  std::vector<float> out;
  out.reserve(kLogits);
  for (const json::Value& x : *a) {
    auto n = x.number();
    if (!n) return std::unexpected(std::string(kInvalidResponse));
    const auto f = static_cast<float>(*n);
    // Tested after narrowing, because 1e300 is a valid JSON number but does not fit a 32-bit
    // float.
    if (!std::isfinite(f)) return std::unexpected(std::string(kInvalidResponse));
    out.push_back(f);
  }
  return Logits(std::move(out));
}

}  // namespace

std::optional<std::string> configured() {
  const char* v = std::getenv("OMBREVALIS_SAM3_REMOTE");
  // The null test must come first, since the others read the string. An unset, blank or non-UTF-8
  // value counts as not configured; the address itself is checked later, in connect.
  if (!v || !base::valid_utf8(v) || trim(v).empty()) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> phrases(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the end of the text closes the final
  // phrase. "cat; dog,,bird" gives cat, dog and bird, as empty pieces are dropped. Both separators
  // are ASCII, so a UTF-8 character is never cut.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ';' && text[i] != ',') continue;
    auto p = trim(text.substr(start, i - start));
    if (!p.empty()) out.emplace_back(p);
    start = i + 1;
  }
  return out;
}

std::expected<void, std::string> Request::validate() const {
  // Both sides zero stands for a request without a picture; a single zero side is refused.
  if (width > kMaxSide || height > kMaxSide || ((width == 0) != (height == 0)))
    return std::unexpected(std::string("invalid SAM image dimensions"));
  if (width == 0 && temporary) return std::unexpected(std::string("detail pass requires an image"));
  if (const auto* c = std::get_if<Clicks>(&operation)) {
    // Clicks need between 1 and kMaxPoints points, coordinates as fractions of the picture from 0
    // to 1, labels of exactly 0 or 1, and at least one label of 1. A NaN fails these comparisons.
    bool positive = false, ok = !c->points.empty() && c->points.size() <= kMaxPoints;
    for (const auto& [x, y, label] : c->points) {
      ok = ok && finite_fraction(x) && finite_fraction(y) && (label == 0.0f || label == 1.0f);
      positive = positive || label == 1.0f;
    }
    if (!ok || !positive) return std::unexpected(std::string(kInvalidPrompt));
  } else if (const auto* t = std::get_if<Text>(&operation)) {
    // The size limit counts bytes, not characters. A text such as " ; ," is refused because no
    // phrase is left after splitting.
    if (t->text.size() > kMaxText || phrases(t->text).empty()) return std::unexpected(std::string(kInvalidPrompt));
  }
  return {};
}

// Writes the JSON by hand and relies on validate having passed. One click gives
// {"width":2,"height":1,"temporary":false,"operation":{"Clicks":[[0.5,0.25,1.0]]}}; Prepare is a
// bare string instead of an object with one key.
std::string Request::header() const {
  std::string out = "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                    ",\"temporary\":" + (temporary ? "true" : "false") + ",\"operation\":";
  if (std::holds_alternative<Prepare>(operation)) {
    out += "\"Prepare\"";
  } else if (const auto* c = std::get_if<Clicks>(&operation)) {
    out += "{\"Clicks\":[";
    for (std::size_t i = 0; i < c->points.size(); ++i) {
      out += i ? ",[" : "[";
      for (std::size_t k = 0; k < 3; ++k) {
        if (k) out += ',';
        append_float(out, c->points[i][k]);
      }
      out += ']';
    }
    out += "]}";
  } else {
    // The text is free input, so it goes through the JSON writer, which escapes quotes and control
    // characters.
    out += "{\"Text\":" + json::to_text(json::Value(std::get<Text>(operation).text)) + "}";
  }
  return out + "}";
}

std::expected<std::string, std::string> read_frame(int fd, std::uint32_t limit) {
  // Unsigned bytes, widened to 32 bits before shifting: a signed byte of 0x80 or more would be
  // sign-extended and spoil the length.
  unsigned char len[4];
  if (auto r = read_exact(fd, reinterpret_cast<char*>(len), 4); !r) return std::unexpected(r.error());
  const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                          (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
  // Checked before the buffer is allocated, so a bad length cannot demand up to 4 GiB. The body
  // stays unread, so a further read on this socket would start in the middle of it.
  if (n > limit) return std::unexpected(std::string("SAM frame exceeds limit"));
  std::string out(n, '\0');
  if (auto r = read_exact(fd, out.data(), n); !r) return std::unexpected(r.error());
  return out;
}

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    // The socket held so far is closed before the new one is taken over, and the source is set to
    // -1, so each descriptor is closed once. Without the self-assignment test the object would
    // close its own socket and then lose it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Client, std::string> Client::connect(std::string_view address) {
  auto e = parse_endpoint(address);
  if (!e) return std::unexpected(std::string("SAM endpoint must be an IP:port: invalid socket address syntax"));
  if (!e->loopback) return std::unexpected(std::string("SAM endpoint must be loopback; use an SSH tunnel for remote access"));
  note_plain(std::string(address));
  const int fd = ::socket(e->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_text(errno));
  // Takes ownership at once, so each early return below closes the socket. The error text is built
  // from errno before that close can change it.
  Client client(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking for the connect alone, so that poll can bound the wait to kConnectMs instead of
  // the system's much longer limit.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(system_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&e->addr), e->len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(system_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, kConnectMs);
    while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::unexpected(system_text(ETIMEDOUT));
    if (ready < 0) return std::unexpected(system_text(errno));
    // poll reports the socket as writable when the attempt has ended, whether it succeeded or
    // failed; SO_ERROR tells which, for instance a refused connection.
    int so = 0;
    socklen_t len = sizeof so;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) return std::unexpected(system_text(errno));
    if (so != 0) return std::unexpected(system_text(so));
  }
  const timeval read_tv{kReadSeconds, 0}, write_tv{kWriteSeconds, 0};
  const int one = 1;
  // Restoring the flags makes the socket blocking again, which the time-outs need: otherwise recv
  // would fail at once while the server is still computing. TCP_NODELAY keeps small writes from
  // waiting for earlier data to be acknowledged.
  if (::fcntl(fd, F_SETFL, flags) != 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_tv, sizeof read_tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_tv, sizeof write_tv) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return std::unexpected(system_text(errno));
  return client;
}

std::expected<Logits, std::string> Client::request(const Request& request, std::span<const std::uint8_t> payload) {
  if (auto v = request.validate(); !v) return std::unexpected(v.error());
  // Runs after validate, so the sides are within their limits when multiplied. A 2 by 1 picture
  // needs 6 bytes, and a request without a picture needs an empty payload, still sent as a frame
  // of length 0.
  if (payload.size() != request.width * request.height * 3)
    return std::unexpected(std::string("SAM RGB buffer size does not match dimensions"));
  const std::string header = request.header();
  // Within the limits no frame comes near 4 GiB; a longer one would not
  // fit its length.
  if (header.size() > 0xFFFFFFFFu || payload.size() > 0xFFFFFFFFu)
    return std::unexpected(std::string("SAM frame too long"));
  // The header frame and the payload's length go out together; the picture follows from the
  // caller's buffer without being copied.
  std::string out = length_prefix(header.size()) + header + length_prefix(payload.size());
  if (auto w = write_all(fd_, out); !w) return std::unexpected(w.error());
  if (auto w = write_all(fd_, {reinterpret_cast<const char*>(payload.data()), payload.size()}); !w)
    return std::unexpected(w.error());
  auto reply = read_frame(fd_, kReplyLimit);
  if (!reply) return std::unexpected(reply.error());
  return read_reply(*reply);
}

// Runs the model once per phrase on the same encoding and joins the masks. The first error ends
// the call and discards masks already found. The result is empty if there is no phrase or none
// yields a mask.
std::expected<Logits, std::string> text_logits(Sam3& model, Encoded& encoding, std::string_view text) {
  Logits result;
  for (const std::string& phrase : phrases(text)) {
    auto mask = model.segment_text(encoding, phrase, 0.5f);
    if (!mask) return std::unexpected(mask.error().display());
    if (!*mask) continue;
    std::vector<float>& logits = (*mask)->logits;
    if (!result) {
      // The first mask is moved, not merged, as there is nothing to compare it with yet; the mask
      // object dies at the end of this round.
      result = std::move(logits);
      continue;
    }
    merge_max(*result, logits);
  }
  return result;
}

void merge_max(std::vector<float>& into, const std::vector<float>& from) {
  const std::size_t n = std::min(into.size(), from.size());
  // The larger logit wins, so a pixel belongs to the result if either mask claims it: {-2, 3} and
  // {1, -1} give {1, 3}. fmax returns the number when the other value is NaN. Beyond the shorter
  // length, into keeps its values.
  for (std::size_t i = 0; i < n; ++i) into[i] = std::fmax(into[i], from[i]);
}

}  // namespace segment::remote
