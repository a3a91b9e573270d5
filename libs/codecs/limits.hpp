// codecs::limits: the memory a decode may take.
//
// Decoding memory is bounded by the process's memory budget as well as by
// the pixel limit. Before a decoder allocates buffers sized from a file it
// reserves what the decode and its conversions will hold at once (the
// reader works it out from the file's header: its samples, its own
// buffers, the float picture and its reduction); a picture whose
// reservation passes the budget is refused as too large, with its size.
// The reservations are those of the process's ledger (base/ledger.hpp),
// shared with the camera raw decoders and the raw development: a decode
// waits while others hold the rest, so two photos decoded side by side
// never hold more than the budget between them. The reservation travels
// with the decoded picture (Decoded::hold) until its caller has made of it
// what it keeps.
//
//   auto hold = limits::reserve(width, height, bytes);   // waits, or TooLarge
//   if (!hold) return std::unexpected(hold.error());
//   ... allocate and decode ...                          // the bytes go back with the last copy of *hold
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "base/decode_bound.hpp"
#include "base/ledger.hpp"
#include "codecs/error.hpp"

namespace codecs::limits {

// memory_budget is the current budget in bytes (base::ledger::budget).
std::uint64_t memory_budget();
// set_memory_budget replaces it (0 restores the stand-in).
void set_memory_budget(std::uint64_t bytes);

// check_memory refuses (TooLarge with the size) a width x height image
// whose buffers take more than the budget at `bytes_per_pixel`.
[[nodiscard]] std::expected<void, Error> check_memory(std::uint64_t width, std::uint64_t height,
                                                      std::uint64_t bytes_per_pixel);

// cap: `per_pixel_limit` bytes held to the budget.
std::uint64_t cap(std::uint64_t per_pixel_limit);

// Hold: bytes reserved against the budget for the decode of one picture
// and what its caller does with it (base::ledger::Hold).
using Hold = base::ledger::Hold;
using SharedHold = base::ledger::SharedHold;

// stopped: a decode its bound stopped (base/decode_bound.hpp), as the
// codecs' error: refused for the work it asked, or cancelled.
inline Error stopped(sniff::Format format, const base::decode_bound::Stop& stop) {
  return stop.cancelled ? Error::cancelled() : Error::refused(format, stop.reason());
}

// error: a refused reservation as the codecs' error: too large, or
// cancelled (a wait for room that its work's cancel ended).
inline Error error(const base::ledger::TooLarge& e) {
  return e.cancelled ? Error::cancelled() : Error::too_large(e.width, e.height);
}

// reserve: base::ledger::reserve, refused as the codecs' TooLarge.
[[nodiscard]] std::expected<SharedHold, Error> reserve(std::uint64_t width, std::uint64_t height,
                                                       std::uint64_t bytes);

using Ledger = base::ledger::Ledger;
Ledger ledger();
void reset_peak();

}  // namespace codecs::limits
