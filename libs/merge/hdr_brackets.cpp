// Grouping an HDR panorama's frames into its brackets by their pictures.
#include "merge/hdr.hpp"
#include "merge/internal/hdr.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace merge::hdr {

using namespace internal;

namespace {

// exif_levels: each frame's exposure level, frames whose EXIF values lie
// within 0.2 stop of the previous one in ascending order sharing a level,
// when every frame has an EXIF value and they make two levels or more;
// none otherwise.
std::optional<std::vector<std::size_t>> exif_levels(const std::vector<frame::Frame>& frames,
                                                    const std::vector<std::size_t>& among) {
  const std::size_t n = among.size();
  for (const std::size_t k : among) {
    if (!frames[k].exposure) return std::nullopt;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return hdr_total_less(*frames[among[x]].exposure, *frames[among[y]].exposure);
  });
  std::vector<std::size_t> level(n, 0);
  std::size_t levels = n > 0 ? 1 : 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (!(*frames[among[order[k]]].exposure - *frames[among[order[k - 1]]].exposure <= 0.2)) ++levels;
    level[order[k]] = levels - 1;
  }
  if (levels < 2) return std::nullopt;
  return level;
}

}  // namespace

std::optional<Brackets> brackets(const std::vector<frame::Frame>& frames, std::uint64_t size) {
  const std::size_t all = frames.size();
  if (all < 4) return std::nullopt;
  std::vector<frame::Frame> every(all);
  for (std::size_t k = 0; k < all; ++k) {
    const raster::Image<raster::Rgb>& img = frames[k].image;
    const std::uint64_t big = std::max(img.width, img.height);
    every[k] = measure_copy(frames[k], static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (big + kThumbSide - 1) / kThumbSide)));
  }
  for (const frame::Frame& t : every) {
    if (t.image.width != every[0].image.width || t.image.height != every[0].image.height) return std::nullopt;
  }
  // Each frame alone first: one that shows nothing (black, white) belongs
  // to no view the pictures can tell; it is left out and named.
  Brackets out;
  std::vector<std::size_t> among;
  for (std::size_t k = 0; k < all; ++k) {
    if (const auto fault = unusable(every[k])) {
      out.unusable.emplace_back(k, *fault);
    } else {
      among.push_back(k);
    }
  }
  const std::size_t n = among.size();
  if (n < 4) return std::nullopt;
  std::vector<frame::Frame> thumbs(n);
  for (std::size_t k = 0; k < n; ++k) thumbs[k] = std::move(every[among[k]]);
  every.clear();
  std::vector<std::uint64_t> key(n);
  for (std::size_t k = 0; k < n; ++k) key[k] = frame::picture_key(thumbs[k].image);
  auto key_less = [&](std::size_t x, std::size_t y) { return key[x] < key[y] || (key[x] == key[y] && x < y); };
  // The EXIF values are a hint: two frames of one exposure level are never
  // one bracket's.
  const std::optional<std::vector<std::size_t>> level = exif_levels(frames, among);
  // Which of two frames is the darker: by their EXIF values, else their
  // pictures' medians; each pair is compared the darker first, so that
  // what it says does not hang on the order the frames were handed over.
  std::vector<double> dark(n);
  for (std::size_t k = 0; k < n; ++k) {
    dark[k] = level ? *frames[among[k]].exposure
                    : std::log2(static_cast<double>(align::median_luma(thumbs[k].image, thumbs[k].clip_level)));
  }
  const geom::homography::Homography still = geom::homography::Homography::identity();
  // compared_as: frames x and y of `copies` compared, the darker first
  // (what they say of each other, not which is which, is read of it).
  auto compared_as = [&](const std::vector<frame::Frame>& copies, std::size_t x, std::size_t y) {
    const bool first = hdr_total_less(dark[x], dark[y]) || (!hdr_total_less(dark[y], dark[x]) && key_less(x, y));
    return compare_frames(copies[first ? x : y], still, copies[first ? y : x], still, {});
  };
  std::vector<Comparison> compared(n * n);
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t y = x + 1; y < n; ++y) compared[x * n + y] = compared_as(thumbs, x, y);
  }
  auto verdict = [&](std::size_t x, std::size_t y) {
    return compared[std::min(x, y) * n + std::max(x, y)].verdict();
  };
  // Frames that show one view at different exposures agree by their
  // pixels wholly once their exposure is matched; frames of other views
  // disagree, or agree in part. Brackets grow from the pairs that agree
  // most, never joining frames that disagree, two of one EXIF level, or
  // beyond a size given; of any size and count per view else.
  // The pairs that agree by the larger share first; among equal shares,
  // those of more pixels (two views of a smooth scene agree on a few of
  // theirs as well as one view's frames do), then by their pictures, so
  // that the brackets are the same whatever the order of the selection.
  struct Edge {
    std::size_t x, y;
    double share;
    std::size_t weighed;
    std::pair<std::uint64_t, std::uint64_t> keys;
  };
  std::vector<Edge> edges;
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t y = x + 1; y < n; ++y) {
      const Comparison& c = compared[x * n + y];
      if (c.verdict() != Match::agree) continue;
      const std::size_t weighed = c.samples + c.against();
      edges.push_back({x, y, static_cast<double>(c.close) / static_cast<double>(std::max<std::size_t>(1, weighed)),
                       weighed, std::minmax(key[x], key[y])});
    }
  }
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    if (a.share != b.share) return a.share > b.share;
    if (a.weighed != b.weighed) return a.weighed > b.weighed;
    return a.keys < b.keys;
  });
  std::vector<std::vector<std::size_t>> group(n);
  std::vector<std::size_t> of(n);
  for (std::size_t k = 0; k < n; ++k) {
    group[k] = {k};
    of[k] = k;
  }
  for (const Edge& e : edges) {
    const std::size_t a = of[e.x];
    const std::size_t b = of[e.y];
    if (a == b) continue;
    if (size >= 2 && group[a].size() + group[b].size() > size) continue;
    bool fits = true;
    for (std::size_t x : group[a]) {
      for (std::size_t y : group[b]) {
        fits = fits && verdict(x, y) != Match::disagree && (!level || (*level)[x] != (*level)[y]);
      }
    }
    if (!fits) continue;
    for (std::size_t y : group[b]) {
      of[y] = a;
      group[a].push_back(y);
    }
    group[b].clear();
  }
  // Frames of one view that share too few pixels well exposed to tell (the
  // darkest of a wide bracket, black but for a few code values; the
  // brightest, clipped all but; the two halves of a bracket whose middle
  // frame was left out) are joined when their pixels, read down to a few
  // code values above black, agree wholly, none of them disagreeing (nor
  // two sharing an EXIF level): the two brackets that agree most first.
  // (On the copies the exposures are measured on, larger than the
  // thumbnails, for the few pixels such frames share.)
  std::vector<frame::Frame> finer(n);
  auto finely = [&](std::size_t k) -> const frame::Frame& {
    if (finer[k].image.pixels.empty()) {
      const frame::Frame& f = frames[among[k]];
      finer[k] = measure_copy(f, measure_factor(f.image.width, f.image.height));
      finer[k].fine = true;
    }
    return finer[k];
  };
  std::vector<std::optional<Comparison>> loose(n * n);
  auto loosely = [&](std::size_t x, std::size_t y) -> const Comparison& {
    std::optional<Comparison>& c = loose[std::min(x, y) * n + std::max(x, y)];
    if (!c) {
      finely(x);
      finely(y);
      c = compared_as(finer, std::min(x, y), std::max(x, y));
    }
    return *c;
  };
  for (bool joined = true; joined;) {
    joined = false;
    std::optional<std::pair<std::size_t, std::size_t>> best;
    double best_share = kWhollyShare;
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = a + 1; b < n; ++b) {
        if (group[a].empty() || group[b].empty()) continue;
        if (size >= 2 && group[a].size() + group[b].size() > size) continue;
        std::size_t close = 0;
        std::size_t weighed = 0;
        bool fits = true;
        for (std::size_t x : group[a]) {
          for (std::size_t y : group[b]) {
            if (!fits) break;
            if (verdict(x, y) == Match::disagree || (level && (*level)[x] == (*level)[y])) {
              fits = false;
              break;
            }
            const Comparison& c = loosely(x, y);
            if (c.verdict() == Match::disagree) fits = false;
            close += c.close;
            weighed += c.samples + c.against();
          }
        }
        if (!fits || weighed < kLeastSamples) continue;
        const double share = static_cast<double>(close) / static_cast<double>(weighed);
        if (share > best_share) {
          best_share = share;
          best = std::pair{a, b};
        }
      }
    }
    if (!best) break;
    for (std::size_t y : group[best->second]) {
      of[y] = best->first;
      group[best->first].push_back(y);
    }
    group[best->second].clear();
    joined = true;
  }
  // Each bracket's frames darkest first, so that a bracket merges alike
  // in whatever order its photos were selected.
  for (auto& g : group) {
    if (g.empty()) continue;
    std::sort(g.begin(), g.end());
    std::stable_sort(g.begin(), g.end(), [&](std::size_t x, std::size_t y) { return hdr_total_less(dark[x], dark[y]); });
    for (std::size_t& k : g) k = among[k];
    out.groups.push_back(std::move(g));
  }
  std::sort(out.groups.begin(), out.groups.end(), [](const auto& a, const auto& b) {
    return *std::min_element(a.begin(), a.end()) < *std::min_element(b.begin(), b.end());
  });
  // A view shot once, or whose other frames were left out, is a bracket
  // of one frame; but some view is bracketed.
  if (out.groups.size() < 2) return std::nullopt;
  bool bracketed = false;
  for (const auto& g : out.groups) {
    if (size >= 2 && g.size() != size) return std::nullopt;
    bracketed = bracketed || g.size() >= 2;
  }
  if (!bracketed) return std::nullopt;
  return out;
}

}  // namespace merge::hdr
