// Web addresses of the program's own HTTP client: absolute http:// and
// https:// addresses only, kept as host, port, path and the TLS flag.
//
//   auto u = fetch::http::Url::parse("https://MyHost/Models/A.onnx?sig=1#top");
//   u->host == "myhost"; u->path == "/Models/A.onnx?sig=1"; u->display() == "https://myhost/Models/A.onnx"
//
// Nothing is percent-decoded; user information, internationalised host
// names and other schemes are refused with an `HttpError::BadUrl`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "fetch/error.hpp"

namespace fetch::http {

struct Url {
  std::string host;  // lower-cased; an IPv6 literal without its brackets
  std::string path;  // path and query as written, always beginning with '/'
  std::uint16_t port = 80;
  bool tls = false;

  static std::expected<Url, HttpError> parse(std::string_view text);
  // join resolves a redirect target (a Location value) against `base`.
  static std::expected<Url, HttpError> join(const Url& base, std::string_view location);

  // host_header: the Host field's value: the host (bracketed when it holds
  // a ':'), with ":port" only when the port is not the scheme's default.
  std::string host_header() const;
  // display: the address for people and logs, without its query.
  std::string display() const;
  std::string_view scheme() const { return tls ? "https" : "http"; }
  bool operator==(const Url&) const = default;
};

}  // namespace fetch::http
