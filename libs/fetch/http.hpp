// One HTTP/1.1 GET over a fresh TCP connection, wrapped in TLS for https
// addresses: the status, the header fields and a body reader.
//
//   fetch::http::Control control{cancel, 15s, 30s};
//   auto r = fetch::http::get(*Url::parse("https://example.org/a.onnx"), {}, control);
//   while (auto n = r->read(buf, sizeof buf, control); n && *n > 0) { ... }
//
// No redirects, no compression, no proxies, no connection reuse. Every
// blocking step polls `cancel` and is bounded by `stall_timeout`: the socket
// has 250 ms time-outs, so a silent server is noticed. TLS is OpenSSL's,
// version 1.2 or 1.3, checked against the root certificates built into the
// program (never the system's store), the host name or IP address checked
// against the certificate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fetch/error.hpp"
#include "fetch/url.hpp"

struct ssl_ctx_st;

namespace fetch::http {

using Flag = std::shared_ptr<std::atomic<bool>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Control {
  Flag cancel;  // may be empty: never cancelled
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout{30000};
  bool cancelled() const { return cancel && cancel->load(); }
};

// Stream: the connection: a plain socket, a TLS connection over one, or (for
// fuzzing the readers) bytes in memory handed out in small pieces.
class Stream {
 public:
  Stream();
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  static Stream memory(std::string bytes, std::size_t piece = 7);

  // read: at most `capacity` bytes; 0 at the end of the stream.
  std::expected<std::size_t, HttpError> read(char* buffer, std::size_t capacity, const Control& control);
  std::expected<void, HttpError> handshake(const Control& control);
  std::expected<void, HttpError> write_all(std::string_view bytes, const Control& control);
  bool tls() const;
  // unclean_end: a TLS peer closed without its closing alert.
  bool unclean_end() const;

  struct Impl;

 private:
  friend std::expected<Stream, HttpError> connect(const Url& url, const Control& control);
  std::unique_ptr<Impl> impl_;
};

// Conn: a buffered reader over a stream.
class Conn {
 public:
  explicit Conn(Stream stream) : stream_(std::move(stream)) {}
  // line: the next line without its ending (CR LF or a bare LF).
  std::expected<std::string, HttpError> line(std::size_t max, const Control& control);
  std::expected<std::size_t, HttpError> read(char* buffer, std::size_t capacity, const Control& control);
  const Stream& stream() const { return stream_; }

 private:
  std::vector<char> buf_;
  Stream stream_;
  std::size_t pos_ = 0;
};

class Response {
 public:
  // read_head: the status line and header fields from `conn`.
  static std::expected<Response, HttpError> read_head(Conn conn, const Control& control);

  // read: body bytes into `buffer`; 0 when the body is complete.
  std::expected<std::size_t, HttpError> read(char* buffer, std::size_t capacity, const Control& control);
  // header: the first field of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
  std::uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // content_length: the declared length of a length-delimited body.
  std::optional<std::uint64_t> content_length() const;

 private:
  enum class Body : std::uint8_t { Length, Chunked, UntilClose, Done };
  explicit Response(Conn conn) : conn_(std::move(conn)) {}
  std::uint16_t status_ = 0;
  Headers headers_;
  Conn conn_;
  Body body_ = Body::Done;
  std::uint64_t left_ = 0;       // Length: bytes expected; Chunked: left in the chunk
  std::optional<std::uint64_t> length_;
  bool last_chunk_ = false;
};

// request_text: the request's bytes, or BadUrl "header with a line break".
std::expected<std::string, HttpError> request_text(const Url& url, const Headers& extra);
std::expected<Stream, HttpError> connect(const Url& url, const Control& control);
std::expected<Response, HttpError> get(const Url& url, const Headers& extra, const Control& control);

// TlsConfig: the client configuration of one secured connection.
struct TlsConfig {
  std::shared_ptr<ssl_ctx_st> ctx;
};
std::expected<TlsConfig, HttpError> tls_config();

namespace testing {
// ExtraRoot: while it lives, the PEM certificate it holds is trusted besides
// the built-in roots. For tests only: nothing outside C++ reaches it.
class ExtraRoot {
 public:
  explicit ExtraRoot(std::string pem);
  ~ExtraRoot();
  ExtraRoot(const ExtraRoot&) = delete;
  ExtraRoot& operator=(const ExtraRoot&) = delete;

 private:
  std::string pem_;
};
}  // namespace testing

}  // namespace fetch::http
