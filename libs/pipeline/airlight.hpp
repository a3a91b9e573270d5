// The dehaze airlight of a whole frame, for region renders: measured on a
// small proxy render of the frame, the proxies kept in a process-wide cache
// of four, keyed by the source's identity and content hash, the frame and
// the proxy size.
#pragma once

#include <cstdint>

#include "develop/settings.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/source.hpp"

namespace pipeline::local {

// frame_airlight: the airlight of `frame` rendered at proxy_w × proxy_h
// (long side at most 384 in practice), after white balance.
float frame_airlight(const raster::Image<raster::Rgb>& source, const SourceInfo& info,
                     const develop::settings::DevelopSettings& settings, const geometry::Frame& frame,
                     std::uint64_t proxy_w, std::uint64_t proxy_h);
// content_hash: the 64-bit fingerprint of 512 sampled pixels and the size.
std::uint64_t content_hash(const raster::Image<raster::Rgb>& source);
// proxy_cached: whether a proxy of this very source (its identity and
// content hash), frame and size is cached.
bool proxy_cached(const raster::Image<raster::Rgb>& source, const geometry::Frame& frame, std::uint64_t proxy_w,
                  std::uint64_t proxy_h);

}  // namespace pipeline::local
