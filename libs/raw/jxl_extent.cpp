#include "raw/jxl_extent.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ledger.hpp"

namespace raw::jxl_extent {
namespace {

using File = std::span<const std::uint8_t>;

// Sizes saturate at kBeyond (the ledger's saturating arithmetic).
using base::ledger::sat_add;
using base::ledger::sat_mul;
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Codestream: the codestream's bytes where the file holds them, a piece
// for each box of it (the whole file when it is bare).
class Codestream {
 public:
  explicit Codestream(File file) : file_(file) {}
  void add(File piece) {
    if (piece.empty()) return;
    pieces_.push_back({held_, piece});
    held_ += piece.size();
  }
  // from_file: the codestream's byte at the file's `offset`, if it is one
  // (the end of a box of it is where the next one's contents begin).
  std::optional<std::uint64_t> from_file(std::uint64_t offset) const {
    for (const Piece& p : pieces_) {
      const auto at = static_cast<std::uint64_t>(p.bytes.data() - file_.data());
      if (offset >= at && offset <= at + p.bytes.size()) return p.start + (offset - at);
    }
    return std::nullopt;
  }
  std::uint64_t held() const { return held_; }
  // at: the byte at `pos` (below held()); reads go forward, mostly.
  std::uint8_t at(std::uint64_t pos) const {
    if (pos < pieces_[last_].start) last_ = 0;
    while (pos >= pieces_[last_].start + pieces_[last_].bytes.size()) ++last_;
    return pieces_[last_].bytes[pos - pieces_[last_].start];
  }

 private:
  struct Piece {
    std::uint64_t start;
    File bytes;
  };
  File file_;
  std::vector<Piece> pieces_;
  std::uint64_t held_ = 0;
  mutable std::size_t last_ = 0;
};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// codestream_of: the bare codestream, or the pieces of the container's
// codestream boxes the file holds (a box cut short holds what is left).
std::optional<Codestream> codestream_of(File file) {
  Codestream cs(file);
  if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0x0A) {
    cs.add(file);
    return cs;
  }
  static constexpr std::array<std::uint8_t, 12> kSignature{0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (file.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), file.begin()))
    return std::nullopt;
  bool found = false;
  for (std::uint64_t at = kSignature.size(); file.size() - at >= 8;) {
    std::uint64_t size = be32(file.data() + at);
    const std::uint8_t* type = file.data() + at + 4;
    std::uint64_t head = 8;
    if (size == 1) {
      if (file.size() - at < 16) break;
      size = std::uint64_t{be32(file.data() + at + 8)} << 32 | be32(file.data() + at + 12);
      head = 16;
    } else if (size == 0) {
      size = file.size() - at;
    }
    if (size < head) return std::nullopt;
    const std::uint64_t left = file.size() - at;
    File contents = file.subspan(at + head, std::min(size, left) - head);
    if (std::memcmp(type, "jxlc", 4) == 0) {
      if (found) return std::nullopt;
      cs.add(contents);
      return cs;
    }
    if (std::memcmp(type, "jxlp", 4) == 0) {
      if (contents.size() < 4) break;
      found = true;
      cs.add(contents.subspan(4));
      if (be32(contents.data()) & 0x80000000u) break;
    }
    if (size >= left) break;
    at += size;
  }
  if (!found) return std::nullopt;
  return cs;
}

// Bits reads the codestream's fields, least significant bit first; past
// its end every bit reads as zero and `ended` is set.
class Bits {
 public:
  explicit Bits(const Codestream& cs) : cs_(cs), end_(sat_mul(cs.held(), 8)) {}

  std::uint64_t u(unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (pos_ >= end_) {
        ended = true;
        return v;
      }
      v |= std::uint64_t{(cs_.at(pos_ >> 3) >> (pos_ & 7)) & 1u} << i;
      ++pos_;
    }
    return v;
  }
  bool flag() { return u(1) != 0; }
  void skip(std::uint64_t n) {
    pos_ = sat_add(pos_, n);
    if (pos_ > end_) ended = true;
  }
  void pad() { skip((8 - pos_ % 8) % 8); }
  std::uint64_t byte() const { return pos_ / 8; }
  void seek(std::uint64_t byte_pos) {
    pos_ = sat_mul(byte_pos, 8);
    if (pos_ > end_) ended = true;
  }
  std::uint64_t bits_left() const { return pos_ >= end_ ? 0 : end_ - pos_; }

  // A distribution of U32: a constant plus a field of `bits` bits.
  struct D {
    std::uint32_t offset;
    unsigned bits;
  };
  std::uint64_t u32(D d0, D d1, D d2, D d3) {
    const std::array<D, 4> d{d0, d1, d2, d3};
    const D& c = d[u(2)];
    return c.offset + u(c.bits);
  }
  std::uint64_t u64() {
    switch (u(2)) {
      case 0: return 0;
      case 1: return 1 + u(4);
      case 2: return 17 + u(8);
      default: break;
    }
    std::uint64_t v = u(12);
    for (unsigned shift = 12; flag();) {
      if (shift == 60) {
        v |= u(4) << 60;
        break;
      }
      v |= u(8) << shift;
      shift += 8;
    }
    return v;
  }
  std::uint64_t enumeration() { return u32({0, 0}, {1, 0}, {2, 4}, {18, 6}); }
  void f16(unsigned count = 1) { skip(16 * count); }
  // extensions: their sizes, then their bits, passed over.
  void extensions() {
    const std::uint64_t present = u64();
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < 64 && !ended; ++i)
      if ((present >> i) & 1) bits = sat_add(bits, u64());
    skip(bits);
  }

  bool ended = false;

 private:
  const Codestream& cs_;
  std::uint64_t end_;
  std::uint64_t pos_ = 0;
};

struct Size {
  std::uint64_t width = 0, height = 0;
};

std::uint64_t from_ratio(std::uint64_t height, std::uint64_t ratio) {
  static constexpr std::array<std::array<std::uint64_t, 2>, 8> kRatios{
      {{1, 1}, {1, 1}, {12, 10}, {4, 3}, {3, 2}, {16, 9}, {5, 4}, {2, 1}}};
  return height * kRatios[ratio][0] / kRatios[ratio][1];
}

Size size_header(Bits& b) {
  constexpr Bits::D k9{1, 9}, k13{1, 13}, k18{1, 18}, k30{1, 30};
  const bool small = b.flag();
  Size s;
  s.height = small ? (b.u(5) + 1) * 8 : b.u32(k9, k13, k18, k30);
  const std::uint64_t ratio = b.u(3);
  s.width = ratio != 0 ? from_ratio(s.height, ratio) : small ? (b.u(5) + 1) * 8 : b.u32(k9, k13, k18, k30);
  return s;
}

Size preview_header(Bits& b) {
  const bool div8 = b.flag();
  const auto side = [&] {
    return div8 ? 8 * b.u32({16, 0}, {32, 0}, {1, 5}, {33, 9}) : b.u32({1, 6}, {65, 8}, {321, 10}, {1345, 12});
  };
  Size s;
  s.height = side();
  const std::uint64_t ratio = b.u(3);
  s.width = ratio != 0 ? from_ratio(s.height, ratio) : side();
  return s;
}

void bit_depth(Bits& b) {
  if (b.flag()) {
    b.u32({32, 0}, {16, 0}, {24, 0}, {1, 6});
    b.u(4);
  } else {
    b.u32({8, 0}, {10, 0}, {12, 0}, {1, 6});
  }
}

void extra_channel(Bits& b) {
  if (b.flag()) return;  // an alpha channel as the defaults have it
  const std::uint64_t type = b.enumeration();
  bit_depth(b);
  b.u32({0, 0}, {3, 0}, {4, 0}, {1, 3});
  b.skip(8 * b.u32({0, 0}, {0, 4}, {16, 5}, {48, 10}));
  if (type == 0) b.u(1);      // alpha: premultiplied or not
  if (type == 2) b.f16(4);    // a spot colour and its solidity
  if (type == 5) b.u32({1, 0}, {0, 2}, {3, 4}, {19, 8});  // the CFA channel
}

void custom_xy(Bits& b) {
  for (int i = 0; i < 2; ++i) b.u32({0, 19}, {524288, 19}, {1048576, 20}, {2097152, 21});
}

// colour_encoding: true when the file carries an ICC profile of its own.
bool colour_encoding(Bits& b) {
  if (b.flag()) return false;
  const bool icc = b.flag();
  const std::uint64_t space = b.enumeration();
  constexpr std::uint64_t kGrey = 1, kXyb = 2, kCustom = 2;
  if (icc) return true;
  if (space != kXyb && b.enumeration() == kCustom) custom_xy(b);  // white point
  if (space != kXyb && space != kGrey && b.enumeration() == kCustom)
    for (int i = 0; i < 3; ++i) custom_xy(b);  // primaries
  if (space != kXyb) {
    if (b.flag()) b.u(24);  // a gamma
    else b.enumeration();   // a transfer function
  }
  b.enumeration();  // rendering intent
  return false;
}

struct Image {
  Size size, preview;
  bool has_preview = false, animated = false, timecodes = false, xyb = true, icc = false;
  std::uint64_t extra = 0;
};

Image image_metadata(Bits& b) {
  Image im;
  im.size = size_header(b);
  if (!b.flag()) {
    const bool extra_fields = b.flag();
    if (extra_fields) {
      b.u(3);  // orientation
      if (b.flag()) size_header(b);  // an intrinsic size
      im.has_preview = b.flag();
      if (im.has_preview) im.preview = preview_header(b);
      im.animated = b.flag();
      if (im.animated) {
        b.u32({100, 0}, {1000, 0}, {1, 10}, {1, 30});
        b.u32({1, 0}, {1001, 0}, {1, 8}, {1, 10});
        b.u32({0, 0}, {0, 3}, {0, 16}, {0, 32});
        im.timecodes = b.flag();
      }
    }
    bit_depth(b);
    b.u(1);  // 16-bit buffers suffice
    im.extra = b.u32({0, 0}, {1, 0}, {2, 4}, {1, 12});
    for (std::uint64_t i = 0; i < im.extra && !b.ended; ++i) extra_channel(b);
    im.xyb = b.flag();
    im.icc = colour_encoding(b);
    if (extra_fields && !b.flag()) b.skip(16 + 16 + 1 + 16);  // tone mapping
    b.extensions();
  }
  // The transform data: the inverse opsin matrix and upsampling weights.
  if (!b.flag()) {
    if (im.xyb && !b.flag()) b.f16(16);
    const std::uint64_t weights = b.u(3);
    if (weights & 1) b.f16(15);
    if (weights & 2) b.f16(55);
    if (weights & 4) b.f16(210);
  }
  return im;
}

constexpr std::uint64_t kModular = 1;
constexpr std::uint64_t kRegular = 0, kLf = 1, kReferenceOnly = 2, kSkipProgressive = 3;

// blending: the blend mode.
std::uint64_t blending(Bits& b, const Image& im, bool full) {
  const std::uint64_t mode = b.u32({0, 0}, {1, 0}, {2, 0}, {3, 2});
  constexpr std::uint64_t kReplace = 0, kBlend = 2, kMulAdd = 3, kMul = 4;
  if (im.extra > 0 && (mode == kBlend || mode == kMulAdd)) b.u32({0, 0}, {1, 0}, {2, 0}, {3, 3});
  if (im.extra > 0 && (mode == kBlend || mode == kMulAdd || mode == kMul)) b.u(1);
  if (mode != kReplace || !full) b.u(2);
  return mode;
}

// restoration_filter: false for weights or sigmas of the edge-preserving
// filter of its own, which this reader does not follow.
bool restoration_filter(Bits& b, std::uint64_t encoding) {
  if (b.flag()) return true;
  if (b.flag() && b.flag()) b.f16(6);  // Gabor-like weights of its own
  if (b.u(2) > 0) {
    if (encoding != kModular && b.flag()) b.f16(8);  // a sharpness table
    if (b.flag() || b.flag()) return false;
    if (encoding == kModular) b.f16(1);
  }
  b.extensions();
  return true;
}

struct Frame {
  bool followed = false;
  bool shows = false;
  bool last = false;
};

// frame: one frame's header and table of contents; `b` then stands at its
// first section, and `sections` holds their bytes.
Frame frame(Bits& b, const Image& im, Size canvas, std::uint64_t& sections) {
  Frame f;
  std::uint64_t type = kRegular, encoding = 0, upsampling = 1, group_shift = 1, passes = 1, lf_level = 0;
  std::uint64_t duration = 0;
  Size size = canvas;
  bool last = true;
  if (!b.flag()) {
    type = b.u32({0, 0}, {1, 0}, {2, 0}, {3, 0});
    encoding = b.u(1);
    const std::uint64_t flags = b.u64();
    const bool ycbcr = !im.xyb && b.flag();
    constexpr std::uint64_t kUseLfFrame = 32;
    if (!(flags & kUseLfFrame)) {
      if (ycbcr) b.u(6);
      upsampling = std::uint64_t{1} << b.u(2);
      for (std::uint64_t i = 0; i < im.extra && !b.ended; ++i) b.u(2);
    }
    if (encoding == kModular) group_shift = b.u(2);
    if (encoding != kModular && im.xyb) b.u(6);  // the quantisation matrices' X and B scales
    if (type != kReferenceOnly) {
      passes = b.u32({1, 0}, {2, 0}, {3, 0}, {4, 3});
      if (passes != 1) {
        const std::uint64_t downsampled = b.u32({0, 0}, {1, 0}, {2, 0}, {3, 1});
        b.skip(2 * (passes - 1));
        b.skip(2 * downsampled);
        for (std::uint64_t i = 0; i < downsampled; ++i) b.u32({0, 0}, {1, 0}, {2, 0}, {0, 3});
      }
    }
    if (type == kLf) lf_level = 1 + b.u(2);
    const bool crop = type != kLf && b.flag();
    std::int64_t x0 = 0, y0 = 0;
    if (crop) {
      constexpr Bits::D c0{0, 8}, c1{256, 11}, c2{2304, 14}, c3{18688, 30};
      const auto unpack = [](std::uint64_t v) {
        return (v & 1) ? -static_cast<std::int64_t>((v + 1) >> 1) : static_cast<std::int64_t>(v >> 1);
      };
      if (type != kReferenceOnly) {
        x0 = unpack(b.u32(c0, c1, c2, c3));
        y0 = unpack(b.u32(c0, c1, c2, c3));
      }
      size.width = b.u32(c0, c1, c2, c3);
      size.height = b.u32(c0, c1, c2, c3);
    }
    const auto reaches = [](std::int64_t origin, std::uint64_t side, std::uint64_t whole) {
      return origin <= 0 && static_cast<std::int64_t>(side) + origin >= static_cast<std::int64_t>(whole);
    };
    const bool full = !crop || (reaches(x0, size.width, canvas.width) && reaches(y0, size.height, canvas.height));
    std::uint64_t mode = 0;
    if (type == kRegular || type == kSkipProgressive) {
      mode = blending(b, im, full);
      for (std::uint64_t i = 0; i < im.extra && !b.ended; ++i) blending(b, im, full);
      if (im.animated) duration = b.u32({0, 0}, {1, 0}, {0, 8}, {0, 32});
      if (im.animated && im.timecodes) b.u(32);
      last = b.flag();
    } else {
      last = false;
    }
    const std::uint64_t saved = type != kLf && !last ? b.u(2) : 0;
    const bool resets = full && mode == 0;
    const bool kept = !last && (duration == 0 || saved != 0) && type != kLf;
    if (type == kReferenceOnly || (resets && kept)) b.u(1);  // saved before the colour transform
    b.skip(8 * b.u32({0, 0}, {0, 4}, {16, 5}, {48, 10}));  // its name
    if (!restoration_filter(b, encoding)) return f;
    b.extensions();
  }
  if (b.ended) {
    f.followed = true;
    f.shows = true;
    return f;
  }
  // The frame's groups, from its size as coded.
  std::uint64_t width = ceil_div(size.width, upsampling), height = ceil_div(size.height, upsampling);
  if (type == kLf) {
    width = ceil_div(width, std::uint64_t{1} << (3 * lf_level));
    height = ceil_div(height, std::uint64_t{1} << (3 * lf_level));
  }
  const std::uint64_t group = std::uint64_t{128} << group_shift;
  const std::uint64_t groups = sat_mul(ceil_div(width, group), ceil_div(height, group));
  const std::uint64_t lf_groups = sat_mul(ceil_div(width, group * 8), ceil_div(height, group * 8));
  const std::uint64_t entries =
      passes == 1 && groups == 1 ? 1 : sat_add(sat_add(2, lf_groups), sat_mul(groups, passes));
  if (b.flag()) return f;  // a permuted table of contents
  b.pad();
  // Every entry takes 12 bits at least: a table longer than the bytes
  // left ends past them.
  if (entries > b.bits_left() / 12) {
    b.ended = true;
  } else {
    sections = 0;
    for (std::uint64_t i = 0; i < entries; ++i)
      sections = sat_add(sections, b.u32({0, 10}, {1024, 14}, {17408, 22}, {4211712, 30}));
    b.pad();
  }
  f.followed = true;
  f.last = last;
  f.shows = (type == kRegular || type == kSkipProgressive) && (last || (im.animated && duration > 0));
  return f;
}

}  // namespace

std::optional<Extent> extent(File file, std::optional<Landmarks> seen) {
  const auto cs = codestream_of(file);
  if (!cs || cs->held() < 2) return std::nullopt;
  Bits b(*cs);
  if (b.u(16) != 0x0AFF) return std::nullopt;
  const Image im = image_metadata(b);
  // The headers are whole when this is asked (libjxl read them first): a
  // reading that passes their end is not this reader's to judge.
  if (b.ended) return std::nullopt;
  if (im.icc) {
    // The profile is entropy-coded: its end is libjxl's to tell.
    if (!seen) return std::nullopt;
    const auto at = cs->from_file(seen->frames);
    if (!at || *at < b.byte()) return std::nullopt;
    b.seek(*at);
  } else {
    b.pad();
    if (seen && cs->from_file(seen->frames) != b.byte()) return std::nullopt;
  }
  Extent e;
  e.held = cs->held();
  bool shown = false, confirmed = !seen;
  // Each frame takes two bytes at least, so the walk ends.
  for (bool preview = im.has_preview;;) {
    std::uint64_t sections = 0;
    const Frame f = frame(b, im, preview ? im.preview : im.size, sections);
    if (!f.followed) {
      if (!shown) return std::nullopt;
      return e;
    }
    if (b.ended) {
      if (!shown) e.shown = kBeyond;
      return confirmed ? std::optional(e) : std::nullopt;
    }
    // libjxl, where it was asked, stood at the end of a table of contents
    // read here before the picture's end: the two readings agree.
    if (seen && cs->from_file(seen->table_end) == b.byte()) confirmed = true;
    const std::uint64_t end = sat_add(b.byte(), sections);
    if (!preview && f.shows && !shown) {
      if (!confirmed) return std::nullopt;
      shown = true;
      e.shown = end;
    }
    if (!preview && f.last) {
      if (end <= e.held) e.end = end;
      return e;
    }
    if (end >= e.held) {
      if (!shown) e.shown = kBeyond;
      return confirmed ? std::optional(e) : std::nullopt;
    }
    preview = false;
    b.seek(end);
  }
}

}  // namespace raw::jxl_extent
