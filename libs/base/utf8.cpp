#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

namespace base {

namespace {

// Lead: what a lead byte asks of the bytes after it: how many continuation
// bytes, and the second byte's range, which excludes overlong forms (after
// E0 and F0), surrogates (after ED) and values past U+10FFFF (after F4).
// `need` is 0 for a byte that leads nothing.
struct Lead {
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

Lead lead_of(unsigned char c) {
  Lead l;
  if (c >= 0xC2 && c <= 0xDF) {
    l.need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    l.need = 2;
    if (c == 0xE0) l.lo = 0xA0;
    if (c == 0xED) l.hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    l.need = 3;
    if (c == 0xF0) l.lo = 0x90;
    if (c == 0xF4) l.hi = 0x8F;
  }
  return l;
}

}  // namespace

std::size_t utf8_valid_up_to(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, 32 and then eight bytes at a time.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto [need, lo, hi] = lead_of(c);
    if (need == 0) return i;
    if (n - i <= need) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += need + 1;
  }
  return n;
}

bool valid_utf8(std::string_view s) { return utf8_valid_up_to(s) == s.size(); }

namespace {

// maximal_invalid_subpart: the length of the ill-formed sequence `s` starts
// with: the lead byte and the continuation bytes that still fit it, or one
// byte when it leads nothing.
std::size_t maximal_invalid_subpart(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto [need, lo, hi] = lead_of(p[0]);
  std::size_t k = 1;
  while (k <= need && k < s.size() && p[k] >= (k == 1 ? lo : 0x80) && p[k] <= (k == 1 ? hi : 0xBF)) ++k;
  return k;
}

}  // namespace

std::string utf8_replacing_invalid(std::string_view rest) {
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const std::size_t good = utf8_valid_up_to(rest);
    out.append(rest.substr(0, good));
    if (good == rest.size()) break;
    rest.remove_prefix(good);
    out += "\xEF\xBF\xBD";
    rest.remove_prefix(maximal_invalid_subpart(rest));
  }
  return out;
}

std::string utf8_excerpt(std::string_view s, std::size_t max_chars) {
  // Past four bytes a character nothing more of the text is looked at.
  const std::size_t look = max_chars > (s.size() / 4) ? s.size() : max_chars * 4 + 4;
  const std::string text = utf8_replacing_invalid(s.substr(0, std::min(look, s.size())));
  std::size_t at = 0, chars = 0;
  while (at < text.size() && chars < max_chars) {
    const auto c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  if (at >= text.size() && look >= s.size()) return text;
  return text.substr(0, at) + "…";
}

}  // namespace base
