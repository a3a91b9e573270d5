#include "catalog/path_text.hpp"

#include <cstdint>

#include "catalog/internal/fs.hpp"

namespace catalog {

namespace {

constexpr std::uint32_t kEscapeBase = 0x10FE00;  // + byte 0x80 … 0xFF

// sequence: the length and code point of the well-formed UTF-8 sequence at
// `i`, or length 0.
std::pair<std::size_t, std::uint32_t> sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, c};
  std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0 || s.size() - i < len) return {0, 0};
  if (!internal::valid_utf8(s.substr(i, len))) return {0, 0};
  std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {len, cp};
}

void put_escape(std::string& out, unsigned char byte) {
  const std::uint32_t cp = kEscapeBase + byte;
  out += static_cast<char>(0xF0 | (cp >> 18));
  out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

bool is_escape(std::uint32_t cp) { return cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF; }

}  // namespace

std::string path_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [len, cp] = sequence(bytes, i);
    if (len == 0) {
      put_escape(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    } else if (is_escape(cp)) {
      for (std::size_t k = 0; k < len; ++k) put_escape(out, static_cast<unsigned char>(bytes[i + k]));
      i += len;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// unescaped: `text` with each escape character replaced by what `escape`
// makes of the byte it stands for, and each byte outside a well-formed
// sequence by what `stray` makes of it.
template <class Escape, class Stray>
std::string unescaped(std::string_view text, Escape escape, Stray stray) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [len, cp] = sequence(text, i);
    if (len == 0) {
      stray(out, text[i]);
      ++i;
    } else {
      if (is_escape(cp))
        escape(out, static_cast<char>(cp - kEscapeBase));
      else
        out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string shown_text(std::string_view text) {
  const auto replaced = [](std::string& out, char) { out += "\uFFFD"; };
  return unescaped(text, replaced, replaced);
}

std::string native_path(std::string_view text) {
  const auto byte = [](std::string& out, char c) { out += c; };
  return unescaped(text, byte, byte);
}

}  // namespace catalog
