// The colour-management library behind codecs::icc, codecs::display and
// codecs::proof: owned lcms2 handles and the shared destination profile.
// Included only by the units of this library.
#pragma once

#include <lcms2.h>

#include <memory>
#include <optional>
#include <string>

#include "codecs/error.hpp"
#include "codecs/space.hpp"

namespace codecs::internal {

// kMaxTagBytes: tags read as raw bytes are at most this long.
inline constexpr std::uint32_t kMaxTagBytes = 16u << 20;

struct ProfileCloser {
  void operator()(void* p) const {
    if (p) cmsCloseProfile(p);
  }
};
struct TransformDeleter {
  void operator()(void* t) const {
    if (t) cmsDeleteTransform(t);
  }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformDeleter>;

// open_profile reads a profile from memory (nothing for kMaxProfileBytes or
// more, or bytes the library refuses).
Profile open_profile(Bytes bytes);

// linear_rec2020_profile: Rec.2020 primaries and white with linear curves.
Profile linear_rec2020_profile();

// srgb_profile: the library's built-in sRGB profile.
Profile srgb_profile();

// trc_of reads a curve tag (rTRC, gTRC, bTRC, kTRC) as a Trc: parametric
// curves keep their parameters, sampled curves of 0 / 1 / more entries
// become Linear / Gamma(v / 256) / Table. None when the tag is missing or
// unreadable.
std::optional<space::Trc> trc_of(void* profile, cmsTagSignature sig);

// description of a profile: its "desc" tag in any of the three text forms,
// trailing NULs removed and white space trimmed; none when empty.
std::optional<std::string> description(void* profile);

// float_transform: a 32-bit float transform, or none.
Transform float_transform(void* from, cmsUInt32Number from_format, void* to, cmsUInt32Number to_format,
                          cmsUInt32Number intent);

// device_format: the float layout for a data space with that many channels
// (RGB 3, grey 1, CMYK 4); 0 when they do not match.
cmsUInt32Number device_float_format(cmsColorSpaceSignature space, std::size_t channels);

}  // namespace codecs::internal
