// Test helper: lays out hand-made TIFF bytes at chosen positions, so tests
// can build streams that our writer never makes (loops, lies, truncations).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tiff/tiff.hpp"

namespace tiff::testing {

struct RawEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;  // inline value (left-aligned as stored) or offset
};

class ByteBuilder {
 public:
  explicit ByteBuilder(ByteOrder order = ByteOrder::Little) : order_(order) {}

  std::vector<std::uint8_t>& bytes() { return b_; }
  ByteOrder order() const { return order_; }

  void ensure(std::size_t n) {
    if (b_.size() < n) b_.resize(n, 0);
  }
  void u8(std::size_t at, std::uint8_t v) {
    ensure(at + 1);
    b_[at] = v;
  }
  void u16(std::size_t at, std::uint16_t v) {
    std::vector<std::uint8_t> t;
    put_u16(order_, t, v);
    put(at, t);
  }
  void u32(std::size_t at, std::uint32_t v) {
    std::vector<std::uint8_t> t;
    put_u32(order_, t, v);
    put(at, t);
  }
  void put(std::size_t at, const std::vector<std::uint8_t>& data) {
    ensure(at + data.size());
    std::copy(data.begin(), data.end(), b_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void text(std::size_t at, const std::string& s) { put(at, std::vector<std::uint8_t>(s.begin(), s.end())); }

  // header writes a classic header pointing at `first`.
  void header(std::uint32_t first) {
    u8(0, order_ == ByteOrder::Little ? 'I' : 'M');
    u8(1, order_ == ByteOrder::Little ? 'I' : 'M');
    u16(2, 42);
    u32(4, first);
  }

  // ifd writes a classic IFD at `at`; returns the position after its link.
  std::size_t ifd(std::size_t at, const std::vector<RawEntry>& entries, std::uint32_t next,
                  std::size_t count_override = SIZE_MAX) {
    u16(at, static_cast<std::uint16_t>(count_override == SIZE_MAX ? entries.size() : count_override));
    std::size_t p = at + 2;
    for (const RawEntry& e : entries) {
      u16(p, e.tag);
      u16(p + 2, e.type);
      u32(p + 4, e.count);
      // Small SHORT values are stored left-aligned in the value field.
      if (e.type == 3 && e.count == 1) {
        u16(p + 8, static_cast<std::uint16_t>(e.value));
        u16(p + 10, 0);
      } else {
        u32(p + 8, e.value);
      }
      p += 12;
    }
    u32(p, next);
    return p + 4;
  }

 private:
  ByteOrder order_;
  std::vector<std::uint8_t> b_;
};

}  // namespace tiff::testing
