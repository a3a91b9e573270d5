// What the raw decoders and the raw development hold at once, reserved in
// the process's ledger (base/ledger.hpp) before they allocate it, shared
// with the image codecs' decodes.
//
// A decode runs inside a DecodeScope (raw::decode does this): each decoder,
// once its file's header has told it the picture's size and before it
// allocates the samples, calls hold_decode with all it will hold at once
// (its samples and its own buffers, on every thread it decodes on), and the
// scope's one hold grows to it; the decode hands the hold on with the
// image (RawImage::hold). The development grows that hold (or reserves its
// own) before it allocates its buffers. A reservation that cannot fit is
// refused: "limit exceeded: image too large: {w}×{h}".
#pragma once

#include <cstdint>
#include <expected>

#include "base/ledger.hpp"
#include "raw/raw.hpp"

namespace raw::internal {

// too_large: a refused reservation as the raw library's Limit error.
RawError too_large(const base::ledger::TooLarge& e);

// DecodeScope: while it lives, hold_decode on this thread grows one hold.
class DecodeScope {
 public:
  DecodeScope();
  ~DecodeScope();
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;
  // hold: what the decode reserved (none when it reserved nothing).
  base::ledger::SharedHold hold;

 private:
  DecodeScope* outer_ = nullptr;
};

// hold_decode: from now on the decode running on this thread holds at
// least `bytes` at once for a width x height picture. Outside a scope
// (a decoder called on its own) only the budget is checked.
[[nodiscard]] std::expected<void, RawError> hold_decode(std::uint64_t width, std::uint64_t height,
                                                        std::uint64_t bytes);

// grow: `hold` grown to at least `bytes`, or a new reservation of them
// left there.
[[nodiscard]] std::expected<void, RawError> grow(base::ledger::SharedHold& hold, std::uint64_t width,
                                                 std::uint64_t height, std::uint64_t bytes);

// on_threads: `each` bytes on as many of the pool's threads as there are
// `pieces` to work on.
std::uint64_t on_threads(std::uint64_t each, std::uint64_t pieces);

// rows_copy: what a copy of `rows` rows of `width` 16-bit samples grown
// row by row takes at most (the white level's estimate reads one).
inline std::uint64_t rows_copy(std::uint64_t width, std::uint64_t rows) {
  return base::ledger::sat_mul(base::ledger::sat_mul(width, rows), 4);
}

// samples_bytes: what an image's samples take.
std::uint64_t samples_bytes(const RawData& data);

// normalized_bytes: what RawImage::normalized holds beside the samples
// (the normalised active area, and a float copy of the whole image for
// opcode list 1).
std::uint64_t normalized_bytes(const RawImage& raw);

// Working: while it lives, RawImage::hold is grown to the image's samples
// and a development's `extra` bytes (or, for an image without a hold, a
// reservation of them is held); afterwards the hold is as it was.
class Working {
 public:
  ~Working();
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
  Working(Working&&) noexcept;

  // make: the reservation, or its refusal.
  [[nodiscard]] static std::expected<Working, RawError> make(const RawImage& raw, std::uint64_t extra);

 private:
  Working(base::ledger::SharedHold hold, std::uint64_t before) : hold_(std::move(hold)), before_(before) {}
  base::ledger::SharedHold hold_;
  std::uint64_t before_ = 0;
  bool restore_ = true;
};

}  // namespace raw::internal
