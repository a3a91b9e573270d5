/*
 * Compares two texts by decoding and lower-casing both in step, and stops at the first difference.
 * Each side is a Folded reader that hands out one code point per call; a character whose mapping
 * has several is held in a small buffer, which is emptied before more input is decoded.
 */
#include "catalog/internal/fold.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace catalog::internal {

namespace {

// Folded: the lower-cased code points of a text, one at a time.
class Folded {
 public:
  explicit Folded(std::string_view s)
      : p_(reinterpret_cast<const std::uint8_t*>(s.data())),
        n_(static_cast<std::int32_t>(s.size() > 0x7fffffffu ? 0x7fffffff : s.size())) {}

  // next: the next code point, or -1 at the end.
  std::int32_t next() {
    if (pos_ < len_) return buf_[pos_++];
    if (i_ >= n_) return -1;
    const std::uint8_t b = p_[i_];
    if (b < 0x80) {
      ++i_;
      // ASCII is mapped directly, without the decoding and the ICU call below.
      return (b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b;
    }
    const std::int32_t start = i_;
    UChar32 c = 0;
    U8_NEXT(p_, i_, n_, c);
    // The sum lies above U+10FFFF, the last code point, so byte 0xFF becomes 0x1100FF and sorts
    // after all valid text.
    if (c < 0) return 0x110000 + p_[start];
    fill(c);
    return buf_[pos_++];
  }

 private:
  void fill(UChar32 c) {
    std::array<UChar, 2> src{};
    std::int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src.data(), src_len, 2, c, error);
    std::array<UChar, 8> dst{};
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t dst_len =
        u_strToLower(dst.data(), static_cast<std::int32_t>(dst.size()), src.data(), src_len, "", &err);
    pos_ = 0;
    len_ = 0;
    // A character that cannot be mapped stands for itself, so the buffer still holds a value for
    // next() to return.
    if (U_FAILURE(err) || error || dst_len > static_cast<std::int32_t>(dst.size())) {
      buf_[len_++] = c;
      return;
    }
    std::int32_t k = 0;
    while (k < dst_len && len_ < static_cast<std::int32_t>(buf_.size())) {
      UChar32 d = 0;
      U16_NEXT(dst.data(), k, dst_len, d);
      buf_[len_++] = d;
    }
  }

  const std::uint8_t* p_;
  std::int32_t n_;
  std::int32_t i_ = 0;
  std::array<std::int32_t, 8> buf_{};
  std::int32_t pos_ = 0;
  std::int32_t len_ = 0;
};

}  // namespace

std::strong_ordering compare_folded(std::string_view a, std::string_view b) {
  Folded x(a), y(b);
  for (;;) {
    const std::int32_t cx = x.next();
    const std::int32_t cy = y.next();
    // The end is -1, below every code point, so "ab" comes before "ABC" after two equal steps.
    if (cx != cy) return cx < cy ? std::strong_ordering::less : std::strong_ordering::greater;
    if (cx < 0) return std::strong_ordering::equal;
  }
}

}  // namespace catalog::internal
