// The errors of one HTTP exchange, each form with a fixed display text.
#pragma once

#include <cstdint>
#include <string>

namespace fetch::http {

struct HttpError {
  // In this order: the fetch sorts them into retryable and not.
  enum class Kind : std::uint8_t { BadUrl, Connect, Stalled, Cancelled, Tls, Protocol, Io };
  Kind kind = Kind::Io;
  std::string message;

  static HttpError bad_url(std::string m) { return {Kind::BadUrl, std::move(m)}; }
  static HttpError connect(std::string m) { return {Kind::Connect, std::move(m)}; }
  static HttpError stalled() { return {Kind::Stalled, {}}; }
  static HttpError cancelled() { return {Kind::Cancelled, {}}; }
  static HttpError tls(std::string m) { return {Kind::Tls, std::move(m)}; }
  static HttpError protocol(std::string m) { return {Kind::Protocol, std::move(m)}; }
  static HttpError io(std::string m) { return {Kind::Io, std::move(m)}; }

  // display: "unusable URL: …", "could not connect: …", "the server stopped
  // sending data", "cancelled", "secure connection failed: …", "unexpected
  // response: …", or the message alone.
  std::string display() const;
  bool operator==(const HttpError&) const = default;
};

}  // namespace fetch::http
