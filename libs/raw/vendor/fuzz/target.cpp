#include "raw/vendor/fuzz/target.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "raw/vendor/arw.hpp"
#include "raw/vendor/cr2.hpp"
#include "raw/vendor/crx.hpp"
#include "raw/vendor/nef.hpp"
#include "raw/vendor/pef.hpp"
#include "raw/vendor/srw.hpp"
#include "raw/vendor/arw6.hpp"
#include "raw/vendor/orf.hpp"
#include "raw/vendor/raf.hpp"
#include "raw/vendor/rw2.hpp"
#include "raw/vendor/vendor.hpp"

namespace raw::vendor::fuzz {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Decoder = std::expected<RawImage, RawError> (*)(Bytes, bool);

// both runs a decoder in both modes: a full decode must pass the record's
// check with its samples and agree with the facts-only decode on the
// geometry.
void both(Decoder decode, Bytes bytes) {
  auto info = decode(bytes, true);
  auto full = decode(bytes, false);
  if (!full) return;
  if (!full->check(true)) std::abort();
  if (info && (info->width != full->width || info->height != full->height || info->active_area != full->active_area ||
               info->default_crop != full->default_crop || info->cfa != full->cfa))
    std::abort();
}

}  // namespace

int run_arw(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  both(&arw::decode, bytes);
  // The ARW6 strip decoder on its own, at a size the input's first bytes
  // choose.
  if (size >= 2) {
    const std::uint64_t w = 16 * (1 + data[0] % 8), h = 2 * (1 + data[1] % 16);
    (void)arw6::decode(bytes, w, h, data[0] & 0x80);
  }
  return 0;
}

int run_orf(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  both(&orf::decode, bytes);
  (void)orf::preview(bytes);
  return 0;
}

int run_raf(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  both(&raf::decode, bytes);
  // A compressed block on its own, at the size its header gives.
  if (size >= 16 && data[0] == 'I' && data[1] == 'S') {
    const std::size_t h = static_cast<std::size_t>(data[5] << 8 | data[6]);
    const std::size_t w = static_cast<std::size_t>(data[9] << 8 | data[10]);
    if (auto s = rafc::decode(bytes, w, h, data[4], data[3] == 16, false); s && s->size() != w * h) std::abort();
  }
  return 0;
}

int run_rw2(const std::uint8_t* data, std::size_t size) {
  both(&rw2::decode, Bytes(data, size));
  return 0;
}

int run_cr2(const std::uint8_t* data, std::size_t size) {
  both(&cr2::decode, Bytes(data, size));
  return 0;
}

int run_cr3(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  both(&cr3::decode, bytes);
  // The entropy decoders on their own, at a size the first bytes choose.
  if (size >= 2) {
    const std::size_t w = 1 + data[0] % 32, h = 1 + data[1] % 16;
    if (auto p = crx::lossless_plane(bytes.subspan(2), w, h); p && p->size() != w * h) std::abort();
    if (auto b = crx::high_band(bytes.subspan(2), w, h); b && b->size() != w * h) std::abort();
  }
  return 0;
}

int run_nef(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  both(&nef::decode, bytes);
  // The compressed rows on their own: a table and a stream from the input.
  if (size >= 4) {
    const std::uint32_t bits = data[0] & 1 ? 14 : 12;
    const std::size_t table_size = std::min<std::size_t>(size - 2, 12 + data[1] % 64);
    if (auto t = nefc::parse_table(bytes.subspan(2, table_size), data[0] & 2, bits)) {
      const std::size_t w = 2 + data[0] % 30, h = 1 + data[1] % 8;
      auto rows = nefc::decode_rows(bytes.subspan(2 + table_size), w, h, h, bits, *t);
      if (rows && sample_count(*rows) != w * h) std::abort();
    }
  }
  return 0;
}

int run_pef(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  both(&pef::decode, bytes);
  if (auto t = pef::table(bytes, true); t && size >= 80) {
    const std::size_t w = 1 + data[2] % 32, h = 1 + data[3] % 8;
    if (auto s = pef::decode_huffman(bytes.subspan(70), *t, w, h, 12); s && s->size() != w * h) std::abort();
  }
  return 0;
}

int run_srw(const std::uint8_t* data, std::size_t size) {
  both(&srw::decode, Bytes(data, size));
  return 0;
}

int run_kodak(const std::uint8_t* data, std::size_t size) {
  both(&kodak::decode, Bytes(data, size));
  return 0;
}

}  // namespace raw::vendor::fuzz
