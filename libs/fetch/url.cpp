#include "fetch/url.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace fetch::http {

namespace {

constexpr std::size_t kMaxUrl = 16384;

// decode_at: the code point starting at `i` and its length in bytes; an
// invalid sequence counts as one byte that is no white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0 && cont(1)) return {(static_cast<char32_t>(b & 0x1F) << 6) | bits(1), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    return {(static_cast<char32_t>(b & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {(static_cast<char32_t>(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  return {0xFFFD, 1};
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// trim: Unicode white space removed from both ends.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const auto [c, n] = decode_at(s, start);
    if (!unicode_space(c)) break;
    start += n;
  }
  std::size_t end = start;  // the end of the last code point that is not white space
  for (std::size_t i = start; i < s.size();) {
    const auto [c, n] = decode_at(s, i);
    i += n;
    if (!unicode_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

bool has_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, n] = decode_at(s, i);
    if (c < 0x21 || (c >= 0x7F && c <= 0x9F)) return true;
    i += n;
  }
  return false;
}

HttpError bad(std::string m) { return HttpError::bad_url(std::move(m)); }

std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':';
}

}  // namespace

std::expected<Url, HttpError> Url::parse(std::string_view text) {
  if (text.size() > kMaxUrl) return std::unexpected(bad("URL exceeds 16 KiB"));
  std::string_view s = trim(text);
  if (has_controls(s)) return std::unexpected(bad("contains spaces or control characters"));
  Url url;
  if (s.starts_with("https://")) {
    url.tls = true;
    url.port = 443;
    s.remove_prefix(8);
  } else if (s.starts_with("http://")) {
    url.port = 80;
    s.remove_prefix(7);
  } else {
    return std::unexpected(bad("only http:// and https:// are supported"));
  }
  s = s.substr(0, s.find('#'));
  const std::size_t cut = std::min(s.find_first_of("/?"), s.size());
  const std::string_view authority = s.substr(0, cut);
  const std::string_view rest = s.substr(cut);
  url.path = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(bad("user names and passwords in URLs are not supported"));
  }
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad("unterminated IPv6 address"));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  if (port_text) {
    const auto port = port_of(*port_text);
    if (!port) return std::unexpected(bad("bad port"));
    url.port = *port;
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::unexpected(bad("bad host name"));
  url.host.assign(host);
  for (char& c : url.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return url;
}

std::expected<Url, HttpError> Url::join(const Url& base, std::string_view location) {
  const std::string_view loc = trim(location);
  if (loc.starts_with("http://") || loc.starts_with("https://")) {
    auto next = parse(loc);
    if (!next) return next;
    if (base.tls && !next->tls) return std::unexpected(bad("redirect from https to http refused"));
    return next;
  }
  if (const std::size_t colon = loc.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = loc.substr(0, colon);
    const bool scheme_like = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
             c == '.';
    });
    if (scheme_like) return std::unexpected(bad("redirect to an unsupported location `" + std::string(scheme) + ":`"));
  }
  const std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
  const std::string origin = std::string(base.scheme()) + "://" + host + ":" + std::to_string(base.port);
  std::string joined;
  if (loc.starts_with("//")) {
    joined = std::string(base.scheme()) + "://" + std::string(loc.substr(2));
  } else if (loc.starts_with('/')) {
    joined = origin + std::string(loc);
  } else {
    std::string_view dir = std::string_view(base.path).substr(0, base.path.find('?'));
    dir = dir.substr(0, dir.rfind('/') == std::string_view::npos ? 0 : dir.rfind('/'));
    joined = origin + std::string(dir) + "/" + std::string(loc);
  }
  return parse(joined);
}

std::string Url::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

std::string Url::display() const {
  return std::string(scheme()) + "://" + host_header() + path.substr(0, path.find('?'));
}

std::string HttpError::display() const {
  switch (kind) {
    case Kind::BadUrl: return "unusable URL: " + message;
    case Kind::Connect: return "could not connect: " + message;
    case Kind::Stalled: return "the server stopped sending data";
    case Kind::Cancelled: return "cancelled";
    case Kind::Tls: return "secure connection failed: " + message;
    case Kind::Protocol: return "unexpected response: " + message;
    case Kind::Io: return message;
  }
  return message;
}

}  // namespace fetch::http
