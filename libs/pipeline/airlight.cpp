/*
 * Measures the airlight on a small proxy of the frame: the proxy is looked up or sampled, a copy
 * is white balanced, and the blurred dark channel of that copy gives the estimate. Proxies are
 * cached before white balance, so a change of white balance alone reuses them. The cache is
 * process-wide, and its mutex is held for lookup and insertion but not during sampling or
 * measuring.
 */
#include "pipeline/airlight.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <vector>

#include "pipeline/local.hpp"
#include "pipeline/wb.hpp"
#include "raster/blur.hpp"

namespace pipeline::local {

namespace {

struct Entry {
  // The source's identity (the address of its pixels) with the content
  // hash: two sources that agree at the sampled pixels do not share.
  const void* source;
  std::uint64_t hash;
  geometry::Frame frame;
  std::uint64_t w, h;
  std::shared_ptr<const raster::Image<Rgb>> image;
};

struct ProxyCache {
  std::mutex mutex;
  std::vector<Entry> entries;
};

ProxyCache& cache() {
  static ProxyCache c;
  return c;
}

}  // namespace

std::uint64_t content_hash(const raster::Image<Rgb>& source) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ ((source.width << 32) | source.height);
  const std::uint64_t n = source.pixels.size();
  for (std::uint64_t i = 0; i < 512; ++i) {
    // max keeps the modulo off zero for an empty image; the index is then 0, the loop ends at once
    // and just the size enters the hash.
    const std::uint64_t index = ((i * 0x9e3779b1ull) ^ i) % std::max<std::uint64_t>(n, 1);
    if (index >= n) break;
    for (float v : source.pixels[index]) h = (h ^ std::bit_cast<std::uint32_t>(v)) * 0x100000001b3ull;
  }
  return h;
}

bool proxy_cached(const raster::Image<Rgb>& source, const geometry::Frame& frame, std::uint64_t w,
                  std::uint64_t h) {
  const std::uint64_t hash = content_hash(source);
  ProxyCache& c = cache();
  std::lock_guard lock(c.mutex);
  return std::any_of(c.entries.begin(), c.entries.end(), [&](const Entry& e) {
    return e.source == source.pixels.data() && e.hash == hash && e.w == w && e.h == h && e.frame == frame;
  });
}

float frame_airlight(const raster::Image<Rgb>& source, const SourceInfo& info,
                     const develop::settings::DevelopSettings& settings, const geometry::Frame& frame,
                     std::uint64_t w, std::uint64_t h) {
  w = std::max<std::uint64_t>(w, 1);
  h = std::max<std::uint64_t>(h, 1);
  const std::uint64_t hash = content_hash(source);
  std::shared_ptr<const raster::Image<Rgb>> proxy;
  ProxyCache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    for (const Entry& e : c.entries) {
      if (e.source == source.pixels.data() && e.hash == hash && e.w == w && e.h == h && e.frame == frame) {
        proxy = e.image;
        break;
      }
    }
  }
  if (!proxy) {
    auto sampled = frame.sample(source, w, h);
    if (!sampled) return 1.0f;
    proxy = std::make_shared<const raster::Image<Rgb>>(std::move(*sampled));
    std::lock_guard lock(c.mutex);
    // Drops the oldest insertion; a hit does not move an entry, so frequent use does not keep it.
    if (c.entries.size() >= 4) c.entries.erase(c.entries.begin());
    c.entries.push_back({source.pixels.data(), hash, frame, w, h, proxy});
  }
  raster::Image<Rgb> img = *proxy;
  wb_gain(img, wb_matrix_for(info, settings), 1.0f);
  const double cut = frame.ow * (frame.crop.rect.x1 - frame.crop.rect.x0);
  // Two percent of the whole frame's long side, scaled by proxy pixels per frame pixel, w / cut,
  // so a tighter crop blurs wider. With ow 6000, oh 4000, a crop width of 3000 and w 300 it is
  // 0.02 * 300 * 6000 / 3000 = 12.
  const double sigma = std::max(0.02 * static_cast<double>(w) * std::max(frame.ow, frame.oh) / cut, 1.0);
  const Plane dark =
      raster::blur::gaussian(img.map([](const Rgb& p) { return dark_of(p); }), static_cast<float>(sigma));
  return airlight_of(airlight_samples(dark));
}

}  // namespace pipeline::local
