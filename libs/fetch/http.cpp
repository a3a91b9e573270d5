/*
 * Fetches over HTTP/1.1 with one connection per request, plain or through OpenSSL. A request is
 * built, the connection opened, the text sent and the head read; the caller then pulls the body
 * until a read returns 0. Body reads pass from Response, which applies the framing, through Conn,
 * whose buffer may already hold body bytes received with the head, down to Stream. Sends and
 * receives wake at short intervals so that cancellation and the stall time-out can be checked
 * between them. The root certificates are shared by the whole process behind a mutex and are added
 * to a new TLS context for each secure connection.
 */
#include "fetch/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/utf8.hpp"
#include "fetch/internal/roots.hpp"

namespace fetch::http {

namespace {

using Clock = std::chrono::steady_clock;
// Must stay below one second, because connect puts it into the microseconds field of a timeval
// alone.
constexpr auto kSocketTimeout = std::chrono::milliseconds(250);
constexpr std::size_t kLineRead = 16384;
constexpr std::size_t kBodyRead = 65536;
constexpr std::size_t kMaxHead = 65536;
constexpr std::size_t kMaxFields = 200;
constexpr std::size_t kMaxTrailers = 100;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// An expired socket time-out is reported as EAGAIN and a signal as EINTR; both mean that the step
// is to be tried again.
bool waiting_errno(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ETIMEDOUT; }

// wait_step: the waiting rule, after a step that would block.
std::expected<void, HttpError> wait_step(Clock::time_point since, const Control& control) {
  // A stall is tested first, so it is the error reported when the caller has cancelled as well.
  if (Clock::now() - since >= control.stall_timeout) return std::unexpected(HttpError::stalled());
  if (control.cancelled()) return std::unexpected(HttpError::cancelled());
  return {};
}

// ssl_reason: the first queued OpenSSL error's text, the queue emptied.
std::string ssl_reason(std::string_view fallback = "TLS error") {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  if (const char* r = ERR_reason_error_string(e)) return r;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

std::string lossy(std::string_view bytes) { return base::utf8_replacing_invalid(bytes); }

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

bool icontains(std::string_view hay, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view s, int base) {
  // from_chars takes no plus sign, so one is dropped here; callers that must refuse a sign test
  // for it themselves. Trailing text and overflow both give nullopt: "12x" stops early, and 70000
  // does not fit a 16-bit result.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that has gone would end the
    // process by default. A handler the program has installed is left in place.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
}

// The built-in roots, parsed once; the test roots while their seams live.
struct Roots {
  // Guards the fields below; tls_config holds it while it fills a store, and ExtraRoot while it
  // changes the list.
  std::mutex mutex;
  // These references are kept for the life of the process; each store takes its own on top.
  std::vector<X509*> builtin;
  bool parsed = false;
  std::vector<std::string> extra;
};
Roots& roots() {
  static Roots* r = new Roots();  // lives to the end of the process
  return *r;
}

// The caller owns the certificates returned. Reading stops at the first one that fails to parse
// and keeps those before it.
std::vector<X509*> read_pem(std::string_view pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return certs;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(x);
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return certs;
}

}  // namespace

// ---------------------------------------------------------------- Stream

struct Stream::Impl {
  int fd = -1;
  SSL* ssl = nullptr;
  // Set once TLS has reported an end, so that later reads return 0 without calling SSL_read again.
  bool peer_closed = false;
  bool unclean = false;
  // memory streams
  bool in_memory = false;
  std::string bytes;
  std::size_t at = 0;
  std::size_t piece = 7;

  ~Impl() {
    if (ssl) SSL_free(ssl);  // no closing alert is sent
    // SSL_set_fd leaves the descriptor with its caller, so freeing the SSL object does not close
    // it.
    if (fd >= 0) ::close(fd);
  }
};

// Defined here because destroying or moving the owned Impl needs the complete type.
Stream::Stream() = default;
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

Stream Stream::memory(std::string bytes, std::size_t piece) {
  Stream s;
  s.impl_ = std::make_unique<Impl>();
  s.impl_->in_memory = true;
  s.impl_->bytes = std::move(bytes);
  // A piece of 0 would make each read return 0, which readers take for the end of the data.
  s.impl_->piece = std::max<std::size_t>(piece, 1);
  return s;
}

bool Stream::tls() const { return impl_ && impl_->ssl; }
bool Stream::unclean_end() const { return impl_ && impl_->unclean; }

namespace {

// tls_failure: the text of a failed TLS step: the certificate check's
// reason when verification failed, else OpenSSL's.
HttpError tls_failure(SSL* ssl, int code) {
  // Asked first because the error queue would say only that verification failed, not whether the
  // certificate had expired or its issuer was unknown.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return HttpError::tls(X509_verify_cert_error_string(verify));
  }
  // An empty queue leaves errno as the only cause, and an errno of 0 means that the peer simply
  // closed. Callers zero errno before the TLS step, so an old value cannot be mistaken for the
  // reason.
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (errno != 0) return HttpError::io(errno_text(errno));
    return HttpError::tls("the server closed the connection during the secure exchange");
  }
  return HttpError::tls(ssl_reason());
}

}  // namespace

std::expected<void, HttpError> Stream::handshake(const Control& control) {
  if (!impl_ || !impl_->ssl) return {};
  // Not renewed on progress, so the time-out counts from the start of the handshake; write_all, by
  // contrast, restarts its clock after each piece sent.
  auto since = Clock::now();
  for (;;) {
    if (control.cancelled()) return std::unexpected(HttpError::cancelled());
    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
    // could turn a plain wait into a failure.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(impl_->ssl);
    if (r == 1) return {};
    const int code = SSL_get_error(impl_->ssl, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ||
        (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && waiting_errno(errno))) {
      if (auto w = wait_step(since, control); !w) return w;
      continue;
    }
    return std::unexpected(tls_failure(impl_->ssl, code));
  }
}

std::expected<void, HttpError> Stream::write_all(std::string_view bytes, const Control& control) {
  auto since = Clock::now();
  while (!bytes.empty()) {
    if (control.cancelled()) return std::unexpected(HttpError::cancelled());
    // A memory stream discards what is sent and reports success.
    if (impl_->in_memory) return {};
    if (impl_->ssl) {
      ERR_clear_error();
      errno = 0;
      // The length is an int, hence the cap. After a step that would block, SSL_write must be
      // called again with the same data; bytes moves on only after success, so the retry passes
      // the same pointer and length.
      const int n = SSL_write(impl_->ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        since = Clock::now();
        continue;
      }
      const int code = SSL_get_error(impl_->ssl, n);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ||
          (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && waiting_errno(errno))) {
        if (auto w = wait_step(since, control); !w) return w;
        continue;
      }
      if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return std::unexpected(HttpError::io(errno ? errno_text(errno) : "connection closed while sending the request"));
      }
      return std::unexpected(HttpError::tls(ssl_reason()));
    }
    // With MSG_NOSIGNAL a closed peer gives an EPIPE error here instead of a signal.
    const ssize_t n = ::send(impl_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      since = Clock::now();
    } else if (n == 0) {
      return std::unexpected(HttpError::io("connection closed while sending the request"));
    } else if (waiting_errno(errno)) {
      if (auto w = wait_step(since, control); !w) return w;
    } else {
      return std::unexpected(HttpError::io(errno_text(errno)));
    }
  }
  return {};
}

std::expected<std::size_t, HttpError> Stream::read(char* buffer, std::size_t capacity, const Control& control) {
  // Taken anew for each call, so the time-out limits the silence before the next bytes and not the
  // length of a whole download.
  const auto since = Clock::now();
  if (control.cancelled()) return std::unexpected(HttpError::cancelled());
  if (!impl_) return 0;
  if (impl_->in_memory) {
    // at never passes the size, so the subtraction cannot wrap; once all bytes are handed out n is
    // 0, the same end mark as for a socket.
    const std::size_t n = std::min({capacity, impl_->piece, impl_->bytes.size() - impl_->at});
    std::memcpy(buffer, impl_->bytes.data() + impl_->at, n);
    impl_->at += n;
    return n;
  }
  if (impl_->ssl) {
    if (impl_->peer_closed) return 0;
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int n = SSL_read(impl_->ssl, buffer, static_cast<int>(std::min<std::size_t>(capacity, 1 << 30)));
      if (n > 0) return static_cast<std::size_t>(n);
      const int code = SSL_get_error(impl_->ssl, n);
      // The peer sent its closing alert, so this end is known to be deliberate.
      if (code == SSL_ERROR_ZERO_RETURN) {
        impl_->peer_closed = true;
        return 0;
      }
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ||
          (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && waiting_errno(errno))) {
        if (auto w = wait_step(since, control); !w) return std::unexpected(w.error());
        continue;
      }
      const unsigned long e = ERR_peek_error();
      if ((code == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
          (code == SSL_ERROR_SYSCALL && e == 0 && errno == 0)) {
        // The peer closed without the closing alert: an end the body's
        // framing judges.
        ERR_clear_error();
        impl_->peer_closed = true;
        // Matters to a body that runs until the close, which has no other way to notice that it
        // was cut short.
        impl_->unclean = true;
        return 0;
      }
      if (code == SSL_ERROR_SYSCALL && e == 0) return std::unexpected(HttpError::io(errno_text(errno)));
      return std::unexpected(HttpError::tls(ssl_reason()));
    }
  }
  for (;;) {
    const ssize_t n = ::recv(impl_->fd, buffer, capacity, 0);
    // A result of 0 is the peer's close. Plain TCP has no closing alert, so unclean stays false
    // for it.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (!waiting_errno(errno)) return std::unexpected(HttpError::io(errno_text(errno)));
    if (auto w = wait_step(since, control); !w) return std::unexpected(w.error());
  }
}

// ---------------------------------------------------------------- Conn

std::expected<std::string, HttpError> Conn::line(std::size_t max, const Control& control) {
  for (;;) {
    // Looks through the bytes already buffered first, since one network read often brings several
    // lines.
    const auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(pos_);
    const auto lf = std::find(begin, buf_.end(), '\n');
    if (lf != buf_.end()) {
      auto end = lf;
      // Drops a single carriage return, so lines ending in CRLF and in a bare line feed read
      // alike, and a bare CRLF gives the empty line that ends a head.
      if (end != begin && *(end - 1) == '\r') --end;
      std::string text = lossy(std::string_view(&*begin, static_cast<std::size_t>(end - begin)));
      // Whatever follows the line feed stays buffered for the next line or for the body.
      pos_ = static_cast<std::size_t>(lf - buf_.begin()) + 1;
      return text;
    }
    // Tested before each refill, so max limits how much may pile up without a line feed; a
    // complete line already in the buffer is returned without this test.
    if (buf_.size() - pos_ > max) return std::unexpected(HttpError::protocol("header line too long"));
    // Consumed bytes go before the buffer grows, which keeps it near the size of one line plus one
    // read. The iterator has to be used before the resize, which may invalidate it.
    buf_.erase(buf_.begin(), begin);
    pos_ = 0;
    const std::size_t old = buf_.size();
    buf_.resize(old + kLineRead);
    auto n = stream_.read(buf_.data() + old, kLineRead, control);
    // Cut back to what arrived, on failure too, so that the zero filling is never parsed as input.
    buf_.resize(old + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(HttpError::protocol("connection closed in the middle of the response"));
  }
}

std::expected<std::size_t, HttpError> Conn::read(char* buffer, std::size_t capacity, const Control& control) {
  // Refills only when the buffer is used up, so body bytes that came in with the head are
  // delivered first and in order.
  if (pos_ >= buf_.size()) {
    buf_.resize(kBodyRead);
    pos_ = 0;
    auto n = stream_.read(buf_.data(), kBodyRead, control);
    buf_.resize(n ? *n : 0);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return 0;
  }
  // May return less than capacity while more is still to come; only 0 marks the end.
  const std::size_t n = std::min(capacity, buf_.size() - pos_);
  std::memcpy(buffer, buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

// ---------------------------------------------------------------- Response

std::expected<Response, HttpError> Response::read_head(Conn conn, const Control& control) {
  Response r(std::move(conn));
  auto status = r.conn_.line(kMaxHead, control);
  if (!status) return std::unexpected(status.error());
  std::size_t head = status->size();
  {
    // The words are views into the status text, which therefore has to stay alive and unchanged
    // through this block.
    std::vector<std::string_view> words;
    std::string_view rest = *status;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    // Two words are enough: "HTTP/1.1 200 OK" gives "HTTP/1.1" and "200", and the reason phrase is
    // ignored.
    while (words.size() < 2) {
      while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t n = 0;
      while (n < rest.size() && !space(rest[n])) ++n;
      words.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    if (words.empty() || !words[0].starts_with("HTTP/1.")) {
      std::string shown;
      std::size_t chars = 0;
      // Quotes at most 60 characters, not bytes. UTF-8 continuation bytes have the form 10xxxxxx
      // and are taken along with their lead byte, so the cut never splits a character.
      for (std::size_t i = 0; i < status->size() && chars < 60; ++chars) {
        std::size_t n = 1;
        while (i + n < status->size() && (static_cast<unsigned char>((*status)[i + n]) & 0xC0) == 0x80) ++n;
        shown += status->substr(i, n);
        i += n;
      }
      return std::unexpected(HttpError::protocol("not an HTTP/1.x response: " + shown));
    }
    // Accepts whatever fits 16 bits; what the code means for the download is left to the caller.
    const auto code = words.size() > 1 ? parse_unsigned<std::uint16_t>(words[1], 10) : std::nullopt;
    if (!code || (words[1].size() > 1 && words[1][0] == '+' && words[1][1] == '+')) {
      return std::unexpected(HttpError::protocol("bad status line"));
    }
    r.status_ = *code;
  }
  for (;;) {
    auto line = r.conn_.line(kMaxHead, control);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    // Line ends are not counted, but lines that are skipped below for want of a colon are.
    head += line->size();
    if (head > kMaxHead || r.headers_.size() > kMaxFields) {
      return std::unexpected(HttpError::protocol("response headers too large"));
    }
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    r.headers_.emplace_back(std::string(trim_ascii(std::string_view(*line).substr(0, colon))),
                            std::string(trim_ascii(std::string_view(*line).substr(colon + 1))));
  }
  const std::uint16_t s = r.status_;
  // The order of these cases decides the framing. HTTP gives these statuses no body whatever their
  // headers say, so a 304 with Content-Length: 5 must not wait for five bytes. Chunked then goes
  // before Content-Length, because a chunked body carries its own lengths.
  if (s == 204 || s == 304 || (s >= 100 && s <= 199)) {
    r.body_ = Body::Done;
  } else if (auto te = r.header("transfer-encoding"); te && icontains(*te, "chunked")) {
    r.body_ = Body::Chunked;
  } else if (auto cl = r.header("content-length")) {
    const auto n = parse_unsigned<std::uint64_t>(trim_ascii(*cl), 10);
    // parse_unsigned lets one plus sign through, so it is refused here.
    if (!n || trim_ascii(*cl).starts_with("+")) {
      // The raw field value is quoted: it was trimmed when stored.
      return std::unexpected(HttpError::protocol("bad Content-Length `" + *cl + "`"));
    }
    r.body_ = Body::Length;
    // left_ counts down as the body is read, while length_ keeps the declared size for
    // content_length.
    r.left_ = *n;
    r.length_ = *n;
  } else {
    // With neither header the body ends when the server closes the connection.
    r.body_ = Body::UntilClose;
  }
  return r;
}

// Names match without regard to ASCII case, and the first of several equal fields wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Stays the same while the body is read; it is empty for a chunked body, one that runs until the
// close, or a status without a body.
std::optional<std::uint64_t> Response::content_length() const { return body_ == Body::Chunked ? std::nullopt : length_; }

// Capacity must be above zero: a count of 0 from the connection is taken for its close, which is
// an error inside a counted body or a chunk.
std::expected<std::size_t, HttpError> Response::read(char* buffer, std::size_t capacity, const Control& control) {
  switch (body_) {
    case Body::Done: return 0;
    case Body::Length: {
      if (left_ == 0) {
        body_ = Body::Done;
        return 0;
      }
      // Never asks for more than the declared rest, so surplus bytes from the server do not reach
      // the caller. The minimum is taken in 64 bits and is at most capacity, so the cast loses
      // nothing.
      auto n = conn_.read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left_)), control);
      if (!n) return n;
      if (*n == 0) return std::unexpected(HttpError::protocol("the connection closed before the end of the file"));
      left_ -= *n;
      return n;
    }
    case Body::UntilClose: {
      auto n = conn_.read(buffer, capacity, control);
      if (!n) return n;
      if (*n == 0) {
        // A TLS connection that ended without the closing alert may have been cut, and no length
        // exists here to tell, so the body is not accepted as complete.
        if (conn_.stream().unclean_end()) {
          return std::unexpected(HttpError::protocol("the connection closed before the end of the file"));
        }
        body_ = Body::Done;
      }
      return n;
    }
    case Body::Chunked: {
      // After the final chunk the connection holds no further size line, so a repeated call must
      // not look for one.
      if (last_chunk_) return 0;
      // Zero both before the first chunk and after a finished one, the two places where a size
      // line comes next.
      if (left_ == 0) {
        auto size_line = conn_.line(1024, control);
        if (!size_line) return std::unexpected(size_line.error());
        // Extensions after the semicolon are dropped: "1a;x=y" leaves "1a", which is 1 * 16 + 10 =
        // 26 bytes in hexadecimal.
        const std::string_view text = trim_ascii(std::string_view(*size_line).substr(0, size_line->find(';')));
        const auto size = text.starts_with('+') ? std::nullopt : parse_unsigned<std::uint64_t>(text, 16);
        if (!size) return std::unexpected(HttpError::protocol("bad chunk size `" + std::string(text) + "`"));
        if (*size == 0) {
          // Trailer lines are read and dropped up to the empty line; the hundredth is still
          // accepted and the next one fails.
          for (std::size_t trailers = 0;;) {
            auto t = conn_.line(kMaxHead, control);
            if (!t) return std::unexpected(t.error());
            if (t->empty()) break;
            if (++trailers > kMaxTrailers) return std::unexpected(HttpError::protocol("too many trailers"));
          }
          last_chunk_ = true;
          return 0;
        }
        left_ = *size;
      }
      auto n = conn_.read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left_)), control);
      if (!n) return n;
      if (*n == 0) return std::unexpected(HttpError::protocol("the connection closed in the middle of a chunk"));
      left_ -= *n;
      // The line end after the data is consumed together with the chunk's last bytes, so the next
      // call starts right at a size line. If it is wrong, the call fails and the bytes just copied
      // are not counted.
      if (left_ == 0) {
        auto end = conn_.line(16, control);
        if (!end) return std::unexpected(end.error());
        if (!end->empty()) return std::unexpected(HttpError::protocol("missing CRLF after a chunk"));
      }
      return n;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- get

std::expected<std::string, HttpError> request_text(const Url& url, const Headers& extra) {
  // The identity encoding asks for the bytes as they are stored, so that lengths and ranges refer
  // to the file itself. Connection: close matches the single request per connection.
  std::string text = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host_header() +
                     "\r\nUser-Agent: Kessimbra Veloro/0.8.3\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
                     "Connection: close\r\n";
  for (const auto& [name, value] : extra) {
    // A line break would let a value start a header of its own, and a colon inside a name would
    // move the point where name and value are split.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(HttpError::bad_url("header with a line break"));
    }
    text += name + ": " + value + "\r\n";
  }
  return text + "\r\n";
}

namespace {

// connect_one: one TCP connection attempt within the connect time-out;
// the error text of a failure.
std::expected<int, std::string> connect_one(const addrinfo& a, const Control& control, bool& cancelled) {
  // Non-blocking for the connect phase only, so that poll can enforce the time-out and notice
  // cancellation.
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // The error text is an argument and is built before close runs, so close cannot overwrite errno
  // first.
  auto fail = [&](std::string text) -> std::expected<int, std::string> {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(errno_text(errno));
    // The time-out starts afresh for each address: three silent addresses at ten seconds each can
    // take thirty.
    const auto start = Clock::now();
    for (;;) {
      if (control.cancelled()) {
        cancelled = true;
        return fail("cancelled");
      }
      const auto left = control.connect_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (left <= std::chrono::milliseconds(0)) return fail(errno_text(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      // Waits for the shorter of the slice and the time left: with 400 ms to go it polls for 250
      // and then for about 150.
      const int r = ::poll(&p, 1, static_cast<int>(std::min(left, kSocketTimeout).count()));
      if (r < 0 && errno != EINTR) return fail(errno_text(errno));
      if (r > 0) break;
    }
    // Being writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno_text(errno));
    if (err != 0) return fail(errno_text(err));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Back to blocking, because SO_RCVTIMEO and SO_SNDTIMEO have no effect on a non-blocking socket
  // and the read and write loops would spin.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno_text(errno));
  return fd;
}

// inet_pton knows no brackets, so an IPv6 host has to arrive here as ::1 and not as [::1].
bool ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

std::expected<Stream, HttpError> connect(const Url& url, const Control& control) {
  ignore_sigpipe();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(url.port);
  // EAI_SYSTEM means that the cause is in errno; other codes have their own text.
  if (const int e = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); e != 0) {
    return std::unexpected(HttpError::connect(url.host + ": " + (e == EAI_SYSTEM ? errno_text(errno) : gai_strerror(e))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  if (!found) return std::unexpected(HttpError::connect(url.host + ": no address"));
  std::string last = url.host + ": no address";
  int fd = -1;
  // Addresses are tried in the resolver's order and the first to connect is used; if none does,
  // the last failure is reported.
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (control.cancelled()) return std::unexpected(HttpError::cancelled());
    bool cancelled = false;
    auto c = connect_one(*a, control, cancelled);
    if (cancelled) return std::unexpected(HttpError::cancelled());
    if (c) {
      fd = *c;
      break;
    }
    last = url.host + ": " + c.error();
  }
  if (fd < 0) return std::unexpected(HttpError::connect(last));
  Stream stream;
  stream.impl_ = std::make_unique<Stream::Impl>();
  // From here on the stream owns the descriptor, so each later return on an error closes it.
  stream.impl_->fd = fd;
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kSocketTimeout).count())};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(HttpError::io(errno_text(errno)));
  }
  // This affects only latency, so a failure to set it is ignored.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!url.tls) return stream;
  auto config = tls_config();
  if (!config) return std::unexpected(config.error());
  // The SSL object takes its own reference to the context, so config may go when this function
  // returns.
  SSL* ssl = SSL_new(config->ctx.get());
  if (!ssl) return std::unexpected(HttpError::tls(ssl_reason()));
  stream.impl_->ssl = ssl;
  // Either branch ties the certificate to the host. Without it only the chain would be checked,
  // and a valid certificate for some other host would pass. For a name, SNI also tells the server
  // which certificate to present.
  if (ip_literal(url.host)) {
    // An address is checked against the certificate's IP entries; no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
      return std::unexpected(HttpError::tls(url.host + ": " + ssl_reason("not a usable address")));
    }
  } else if (SSL_set1_host(ssl, url.host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
    return std::unexpected(HttpError::tls(url.host + ": " + ssl_reason("not a usable server name")));
  }
  if (SSL_set_fd(ssl, fd) != 1) return std::unexpected(HttpError::tls(ssl_reason()));
  SSL_set_connect_state(ssl);
  if (auto h = stream.handshake(control); !h) return std::unexpected(h.error());
  return stream;
}

std::expected<Response, HttpError> get(const Url& url, const Headers& extra, const Control& control) {
  // Built before connecting, so a header that is refused costs no connection.
  auto request = request_text(url, extra);
  if (!request) return std::unexpected(request.error());
  auto stream = connect(url, control);
  if (!stream) return std::unexpected(stream.error());
  if (auto w = stream->write_all(*request, control); !w) return std::unexpected(w.error());
  // The connection moves into the response and lives as long as it does; a response of whatever
  // status is returned as a success.
  return Response::read_head(Conn(std::move(*stream)), control);
}

// ---------------------------------------------------------------- TLS

std::expected<TlsConfig, HttpError> tls_config() {
  // Built anew for each call, so a test root added or removed takes effect from the next
  // connection.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(HttpError::tls(ssl_reason()));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return std::unexpected(HttpError::tls(ssl_reason()));
  }
  // Makes a failed certificate check end the handshake; a client context would otherwise carry on.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected(HttpError::tls(ssl_reason()));
  SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns it now
  Roots& r = roots();
  std::lock_guard lock(r.mutex);
  if (!r.parsed) {
    r.builtin = read_pem(internal::root_certificates());
    // Set even when nothing could be read, so the text is parsed once and later calls fail at the
    // test below.
    r.parsed = true;
  }
  if (r.builtin.empty()) return std::unexpected(HttpError::tls("the built-in root certificates are unreadable"));
  // The store takes its own reference, so the shared certificates stay valid after the context is
  // freed.
  for (X509* x : r.builtin) X509_STORE_add_cert(store, x);
  for (const std::string& pem : r.extra) {
    for (X509* x : read_pem(pem)) {
      X509_STORE_add_cert(store, x);
      // Parsed just for this store, so the reference from read_pem is released once the store has
      // its own.
      X509_free(x);
    }
  }
  ERR_clear_error();  // a root listed twice is refused quietly
  return TlsConfig{std::move(ctx)};
}

namespace testing {

ExtraRoot::ExtraRoot(std::string pem) : pem_(std::move(pem)) {
  std::lock_guard lock(roots().mutex);
  roots().extra.push_back(pem_);
}

ExtraRoot::~ExtraRoot() {
  std::lock_guard lock(roots().mutex);
  auto& extra = roots().extra;
  // Removes one equal entry only, so when two objects hold the same text the other's root stays in
  // force.
  if (auto it = std::find(extra.begin(), extra.end(), pem_); it != extra.end()) extra.erase(it);
}

}  // namespace testing

}  // namespace fetch::http
