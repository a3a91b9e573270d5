// IPTC-IIM reader: titles, captions, keywords, creators, rights, the place
// and the capture date of an IIM dataset block (the Photoshop IPTC resource of a
// JPEG or TIFF tag 33723), with its character sets. It never fails; reading
// stops quietly at the first damage and keeps what it has.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "meta/metadata.hpp"

namespace meta::iptc {

// parse_iptc reads the datasets 1:90, 2:05, 2:25, 2:55, 2:60, 2:80, 2:90
// (city), 2:92 (sub-location), 2:95 (province or state), 2:101 (country),
// 2:116 and 2:120 into a metadata record.
Metadata parse_iptc(std::span<const std::uint8_t> bytes);

// names_place: the block names a place in words: a non-blank city (2:90),
// sub-location (2:92), province or state (2:95), country code (2:100),
// country (2:101) or content location (2:26, 2:27).
bool names_place(std::span<const std::uint8_t> bytes);

// decode turns one value into text: valid UTF-8 as it is (trailing NULs
// removed); otherwise lossy UTF-8 when the UTF-8 flag (1:90 ESC % G) is
// set, else Latin-1; trimmed of white space.
std::string decode(std::span<const std::uint8_t> value, bool utf8);

}  // namespace meta::iptc
