/*
 * Reads .cube text into 3-D colour tables, looks colours up in them, and keeps a process-wide list
 * of tables by id. parse_cube walks the text line by line, takes each row's numbers from
 * lut_line_numbers, and hands back a table only when the row count fits the declared size. apply
 * then blends the eight entries around a colour. register_lut, unregister and get share one
 * mutex-guarded list ordered by last use, so get changes that order as well as reading it.
 */
#include "pipeline/lut.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <list>
#include <mutex>

#include "pipeline/internal/kernel.hpp"

namespace pipeline::lut {

namespace {

// decode_utf8 reads one code point at i (an invalid byte reads as itself).
char32_t decode(std::string_view s, std::size_t& i) {
  // The caller must pass i < s.size(), since the first byte is read unchecked; i comes back just
  // past the bytes that were used.
  const auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four.
  // For C2 A0 the low five bits give 2, and (2 << 6) | 0x20 is U+00A0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut short by the end of the text counts as a single byte, so the loop below cannot
  // read past the view.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : (len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Accepts a piece only if the whole of it is a number, so "1x" gives nothing rather than 1.
std::optional<float> parse_f32(std::string_view t) {
  // from_chars takes no leading plus, so one is removed here. The second sign check keeps "+-1"
  // from then being read as -1.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  float v = 0.0f;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (res.ptr != t.data() + t.size()) return std::nullopt;
  // A number with valid syntax but outside the float range still counts: 1e-50 becomes zero and
  // 1e50 infinity, with the sign kept. from_chars leaves v untouched in this case, so the sign of
  // the exponent decides between the two.
  if (res.ec == std::errc::result_out_of_range) {
    const bool neg = t.front() == '-';
    const auto e = t.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
    if (tiny) return neg ? -0.0f : 0.0f;
    return neg ? -HUGE_VALF : HUGE_VALF;
  }
  if (res.ec != std::errc{}) return std::nullopt;
  return v;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\f' ||
                        s.front() == '\v' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\f' ||
                        s.back() == '\v' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s) {
  // The cheap ASCII pass deals with common lines; the loops after it decode code points for the
  // wider set in is_white, such as U+3000.
  s = trim_ascii(s);
  for (;;) {
    std::size_t i = 0;
    if (s.empty()) return s;
    if (!is_white(decode(s, i))) break;
    s.remove_prefix(i);
  }
  for (;;) {
    if (s.empty()) return s;
    // UTF-8 can't be decoded backwards, so this steps from the last byte over the 10xxxxxx bytes
    // to the one that begins the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_white(decode(s, i))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The mutex guards the list, and every access to entries is made with it held.
struct Registry {
  std::mutex mutex;
  // Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<const Lut3d>>> entries;
};

Registry& registry() {
  // A function-local static is built on first use, and C++ makes that construction safe when
  // several threads arrive together.
  static Registry r;
  return r;
}

}  // namespace

std::vector<float> lut_line_numbers(std::string_view line) {
  std::vector<float> out;
  std::size_t i = 0;
  // npos means that no piece is open; otherwise this is the byte where the current piece began.
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t at = i;
    const char32_t c = decode(line, i);
    if (is_white(c)) {
      if (start != std::string_view::npos) {
        if (auto v = parse_f32(line.substr(start, at - start))) out.push_back(*v);
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A piece that runs to the end of the line has no white space to close it, so it is handled
  // here.
  if (start != std::string_view::npos) {
    if (auto v = parse_f32(line.substr(start))) out.push_back(*v);
  }
  return out;
}

std::expected<Lut3d, std::string> Lut3d::parse_cube(std::string_view text) {
  // The limit comes before any work on the text. The shift rounds down, so one byte over the limit
  // is reported as 256 MB.
  if (text.size() > MAX_CUBE_BYTES) {
    return std::unexpected("the .cube file is too large (" + std::to_string(text.size() >> 20) + " MB)");
  }
  Lut3d lut;
  std::optional<std::uint32_t> size;
  std::uint64_t count = 0;
  // This equals the largest size accepted below, 256 cubed, so no valid table loses rows to it.
  constexpr std::uint64_t kMaxEntries = 256ull * 256 * 256;
  std::size_t pos = 0;
  // The <= lets empty text, or text ending in a newline, give one last empty line; the break at nl
  // == text.size() ends the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') {
      if (nl == text.size()) break;
      continue;
    }
    if (line.size() >= 5 && line.starts_with("TITLE")) {
      std::string_view t = trim(line.substr(5));
      while (!t.empty() && t.front() == '"') t.remove_prefix(1);
      while (!t.empty() && t.back() == '"') t.remove_suffix(1);
      lut.title = std::string(t);
    } else if (line.size() > 10 && line.starts_with("LUT_3D_SIZE")) {
      const std::string_view rest = trim(line.substr(11));
      std::string_view digits = rest;
      // As with floats, from_chars rejects a plus, so "+33" needs it removed. A minus fails by
      // itself because n is unsigned.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t n = 0;
      const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || res.ec != std::errc{} || res.ptr != digits.data() + digits.size()) {
        return std::unexpected("bad LUT_3D_SIZE `" + std::string(rest) + "`");
      }
      // apply needs two entries per axis to blend between, hence the lower bound of 2.
      if (n < 2 || n > 256) return std::unexpected("LUT_3D_SIZE " + std::to_string(n) + " out of range");
      size = static_cast<std::uint32_t>(n);
    } else if (line.size() > 10 && line.starts_with("LUT_1D_SIZE")) {
      return std::unexpected(std::string("1D LUTs are not supported (only 3D .cube files)"));
    } else if (line.size() >= 10 && (line.starts_with("DOMAIN_MIN") || line.starts_with("DOMAIN_MAX"))) {
      const bool is_min = line.starts_with("DOMAIN_MIN");
      const auto v = lut_line_numbers(line.substr(10));
      if (v.size() != 3) return std::unexpected(std::string(is_min ? "bad DOMAIN_MIN" : "bad DOMAIN_MAX"));
      (is_min ? lut.domain_min : lut.domain_max) = {v[0], v[1], v[2]};
    } else if (is_letter(line.front())) {
      // another keyword
    } else {
      const auto v = lut_line_numbers(line);
      if (v.size() != 3) return std::unexpected("bad line `" + std::string(line) + "`");
      // Rows past the cap are counted but not stored, so memory stays bounded while the final
      // message still gives the true number.
      if (count < kMaxEntries) lut.data.push_back({v[0], v[1], v[2]});
      ++count;
    }
    if (nl == text.size()) break;
  }
  if (!size) return std::unexpected(std::string("not a 3D .cube LUT (no LUT_3D_SIZE)"));
  // The check waits until the end because rows may come before the LUT_3D_SIZE line.
  const std::uint64_t want = static_cast<std::uint64_t>(*size) * *size * *size;
  if (count != want) {
    return std::unexpected("expected " + std::to_string(want) + " entries, found " + std::to_string(count));
  }
  lut.size = *size;
  return lut;
}

std::array<float, 3> Lut3d::apply(const std::array<float, 3>& rgb) const {
  const std::size_t n = size;
  // A table without enough entries for its size leaves the colour unchanged, which also covers a
  // default-constructed Lut3d.
  if (n < 2 || data.size() < n * n * n) return rgb;
  std::size_t i[3];
  float f[3];
  for (std::size_t c = 0; c < 3; ++c) {
    // The floor on the divisor prevents a division by zero when both ends of the domain are equal.
    const float t = internal::clamp01((rgb[c] - domain_min[c]) / std::max(domain_max[c] - domain_min[c], 0.000001f));
    const float p = t * static_cast<float>(n - 1);
    // The base index must stay at n - 2 or below, because at() also reads the entry one above it.
    // With size 3, t = 0.75 gives p = 1.5: index 1 and fraction 0.5.
    i[c] = internal::index_of(p, n - 2);
    f[c] = p - static_cast<float>(i[c]);
  }
  auto at = [&](std::size_t dr, std::size_t dg, std::size_t db) -> const std::array<float, 3>& {
    return data[(i[0] + dr) + n * ((i[1] + dg) + n * (i[2] + db))];
  };
  std::array<float, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    // Four blends along red come first, then two along green and one along blue. The digits in the
    // names are the green and blue offsets, so g10 is the upper green, lower blue edge.
    const float g00 = at(0, 0, 0)[k] + (at(1, 0, 0)[k] - at(0, 0, 0)[k]) * f[0];
    const float g10 = at(0, 1, 0)[k] + (at(1, 1, 0)[k] - at(0, 1, 0)[k]) * f[0];
    const float g01 = at(0, 0, 1)[k] + (at(1, 0, 1)[k] - at(0, 0, 1)[k]) * f[0];
    const float g11 = at(0, 1, 1)[k] + (at(1, 1, 1)[k] - at(0, 1, 1)[k]) * f[0];
    const float b0 = g00 + (g10 - g00) * f[1];
    const float b1 = g01 + (g11 - g01) * f[1];
    out[k] = b0 + (b1 - b0) * f[2];
  }
  return out;
}

bool is_lut_profile(std::string_view id) { return id.size() > 3 && id.starts_with("lut:"); }

void register_lut(const std::string& id, std::shared_ptr<const Lut3d> lut) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Removing an old entry first keeps ids unique, so replacing a table never pushes out another
  // one.
  std::erase_if(r.entries, [&](const auto& e) { return e.first == id; });
  r.entries.emplace_front(id, std::move(lut));
  while (r.entries.size() > MAX_REGISTERED) r.entries.pop_back();
}

void unregister(const std::string& id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [&](const auto& e) { return e.first == id; });
}

std::shared_ptr<const Lut3d> get(std::string_view id) {
  if (!is_lut_profile(id)) return nullptr;
  Registry& r = registry();
  // A hit moves the entry to the front, which needs the write lock; the
  // list is short and lookups are once per render.
  std::lock_guard lock(r.mutex);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->first == id) {
      // splice relinks the node without copying the table. The pointer is copied out under the
      // lock, so the caller's table survives a later eviction.
      r.entries.splice(r.entries.begin(), r.entries, it);
      return r.entries.front().second;
    }
  }
  return nullptr;
}

}  // namespace pipeline::lut
