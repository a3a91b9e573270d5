/*
 * Turns raw bytes into UTF-8 text and trims it. One strict decoder drives both the lossy UTF-8
 * copy and the white-space trimming, while UTF-16 units are paired up and re-encoded. Bad input
 * raises no error: it becomes U+FFFD when decoding and stops the scan when trimming.
 */
#include "codecs/internal/text.hpp"

namespace codecs::internal {
namespace {

// Callers must pass no surrogate and nothing above 0x10FFFF, since neither is checked here. U+FFFD
// takes the three-byte branch and gives EF BF BD.
void put(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// decode_one reads one code point at text[i]; returns it and the length, or
// (none, the length of the maximal invalid subpart).
std::pair<std::uint32_t, std::size_t> decode_one(std::string_view s, std::size_t i, bool* valid) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  *valid = true;
  if (c < 0x80) return {c, 1};
  std::size_t need = 0;
  std::uint32_t cp = 0;
  // These bounds hold for the second byte only. The narrower ones set below refuse overlong forms
  // after E0 and F0, surrogates after ED, and values above 0x10FFFF after F4.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *valid = false;
    return {0, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const std::uint8_t t = b(i + k);
    if (t < lo || t > hi) break;
    lo = 0x80;
    hi = 0xBF;
    cp = cp << 6 | (t & 0x3F);
  }
  if (k <= need) {
    *valid = false;
    // k counts the lead byte and the continuation bytes accepted, so the offending byte is decoded
    // afresh: E2 82 41 gives length 2, then 41 stands alone.
    return {0, k};
  }
  return {cp, need + 1};
}

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool valid = false;
    auto [cp, len] = decode_one(s, i, &valid);
    if (valid) {
      out.append(s.substr(i, len));
    } else {
      put(out, kReplacement);
    }
    i += len;
  }
  return out;
}

std::string utf16be_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t n = bytes.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = std::uint32_t{bytes[2 * i]} << 8 | bytes[2 * i + 1];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const std::uint32_t v = std::uint32_t{bytes[2 * i + 2]} << 8 | bytes[2 * i + 3];
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        put(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    // A high surrogate without its partner is replaced alone; the unit after it is examined on its
    // own in the next pass.
    put(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

void trim_trailing_nuls(std::string& text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
}

std::string trim_space(std::string_view text) {
  // Decode into code points with byte positions; the text is valid UTF-8
  // wherever this is used, invalid bytes count as non-space.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    bool valid = false;
    auto [cp, len] = decode_one(text, begin, &valid);
    if (!valid || !is_space(cp)) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    bool valid = false;
    auto [cp, len] = decode_one(text, start, &valid);
    // The length test catches stray continuation bytes that the backward walk passed over: for 20
    // 80 the space decodes to length 1, short of end, so both bytes stay.
    if (!valid || start + len != end || !is_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string xmp_text(std::span<const std::uint8_t> bytes) {
  std::string out = utf8_lossy(bytes);
  // NULs survive the decoding as ordinary one-byte code points, so they are still there to strip;
  // those inside the text stay.
  trim_trailing_nuls(out);
  return out;
}

}  // namespace codecs::internal
