// Judging the HDR merge's EXIF exposures against the frames' pixels: the
// analysis that orders a bracket, and the exposures it is merged at, the
// EXIF its pixels contradict set aside and the frames they cannot place
// named.
#include "merge/hdr.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "base/parallel.hpp"
#include "merge/internal/hdr.hpp"

namespace merge::hdr {

using namespace internal;

namespace {

// dim_floor: the share of the full scale above which a pixel in the
// shadows still measures a ratio (kDimShare).
float dim_floor(const frame::Frame& f) { return kDimShare * (f.from_raw ? f.clip_level : 1.0f); }

// Shadows: what the pixels two frames show neither clipped nor black say
// of them, frames too dark (a night scene with little in the mid-tones) or
// too bright for their ratio to be measured in their mid-tones: how many
// of those a quarter stop apart show `b` the brighter and how many `a`;
// and ln(exposure of b ÷ exposure of a), the median ratio of those a few
// code values above black (none with fewer than 500 of them).
struct Shadows {
  std::size_t b_brighter = 0;
  std::size_t a_brighter = 0;
  std::optional<double> log_ratio;
  std::size_t samples = 0;
};

Shadows shadows(const frame::Frame& a, const geom::homography::Homography& ha, const frame::Frame& b,
                const geom::homography::Homography& hb) {
  const std::size_t count = std::min(a.image.pixels.size(), b.image.pixels.size());
  const std::size_t stride = std::max<std::size_t>(1, count / kMatchCandidates);
  const float high_a = 0.8f * a.clip_level;
  const float high_b = 0.8f * b.clip_level;
  const float low_a = kBlackShare * a.clip_level;
  const float low_b = kBlackShare * b.clip_level;
  const float dim_a = dim_floor(a);
  const float dim_b = dim_floor(b);
  Shadows out;
  std::vector<float> dim;
  for (std::size_t i = 0; i < count; i += stride) {
    const auto pa = seen_at(a, ha, i);
    const auto pb = seen_at(b, hb, i);
    if (!pa || !pb) continue;
    if (!(align::channel_max(*pa) < high_a) || !(align::channel_max(*pb) < high_b)) continue;
    if (!((*pa)[1] > low_a) || !((*pb)[1] > low_b)) continue;
    const float r = std::log((*pb)[1] / (*pa)[1]);
    if ((*pa)[1] > dim_a && (*pb)[1] > dim_b) dim.push_back(r);
    if (!(std::fabs(r) > kApart)) continue;
    ++(r > 0.0f ? out.b_brighter : out.a_brighter);
  }
  out.samples = dim.size();
  if (dim.size() >= kLeastSamples) out.log_ratio = static_cast<double>(median_sample(dim));
  return out;
}

// Check: what the pixels of a pair of frames say of where they stand.
enum class Check : std::uint8_t { holds, contradicted, unknown };

// check_pair: whether the shadows of a pair bear out `stops` (b's exposure
// above a's): most of their pixels a quarter stop apart say they stand the
// other way round, or their median ratio lies more than kSetAside from
// `stops`; unknown when too few pixels say either.
Check check_pair(const Shadows& sh, double stops) {
  const std::size_t against = stops > 0.0 ? sh.a_brighter : sh.b_brighter;
  const std::size_t decided = sh.a_brighter + sh.b_brighter;
  if (decided >= kLeastSamples && static_cast<double>(against) >= kOrderShare * static_cast<double>(decided)) {
    return Check::contradicted;
  }
  if (!sh.log_ratio) return Check::unknown;
  return std::fabs(*sh.log_ratio / kLn2 - stops) <= kSetAside ? Check::holds : Check::contradicted;
}

// ExifModel: the EXIF exposures as the pixels measure them, slope × EXIF +
// offset (a camera's tone curve bends the pixels' stops a little).
struct ExifModel {
  double slope = 1.0;
  double offset = 0.0;
  double at(double exif) const { return slope * exif + offset; }
  double exif_for(double stops) const { return (stops - offset) / slope; }
};

// exif_model: fitted to the frames the pixels measure well: of the slopes
// 0.8 … 1.25 (nearest 1 first among equals), the one under which the most
// of them lie within half of kSetAside of the median offset; none with
// fewer than two such frames. Two frames lie on a line of any slope: with
// only two the slope is 1, so that a time wrong by a stop is not taken
// for a tone curve.
std::optional<ExifModel> exif_model(const std::vector<double>& exif, const Measurement& m) {
  std::vector<std::size_t> use;
  for (std::size_t k = 0; k < exif.size(); ++k) {
    if (m.trusted(k)) use.push_back(k);
  }
  if (use.size() < 2) return std::nullopt;
  // Two frames whose EXIF contradicts their pixels cannot tell which of
  // their EXIF is wrong: the frames beside them tell, in their shadows.
  if (use.size() == 2 && std::fabs((m.stops[use[1]] - m.stops[use[0]]) - (exif[use[1]] - exif[use[0]])) > kSetAside) {
    return std::nullopt;
  }
  std::optional<ExifModel> best;
  std::size_t best_count = 0;
  for (const double slope : {1.0, 0.95, 1.05, 0.9, 1.1, 0.85, 1.15, 0.8, 1.2, 1.25}) {
    if (use.size() < 3 && slope != 1.0) break;
    std::vector<double> offsets;
    for (std::size_t k : use) offsets.push_back(m.stops[k] - slope * exif[k]);
    const double offset = median_of(offsets);
    std::size_t count = 0;
    for (double o : offsets) count += std::fabs(o - offset) <= kSetAside / 2 ? 1 : 0;
    if (!best || count > best_count) {
      best = ExifModel{slope, offset};
      best_count = count;
    }
  }
  return best;
}

// contradicted: the frames the pixels measure well that lie more than
// kSetAside from where the model puts their EXIF exposures.
std::vector<std::size_t> contradicted(const std::vector<double>& exif, const Measurement& m, const ExifModel& model) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < exif.size(); ++k) {
    if (m.trusted(k) && std::fabs(m.stops[k] - model.at(exif[k])) > kSetAside) out.push_back(k);
  }
  return out;
}

// exif_agreeing: of the frames `among` (at most 16 of them), those in
// every largest set whose EXIF exposures agree with where they are placed,
// `stops` (each pair's difference within kSetAside of `slope` times its
// EXIF difference); none where no two agree.
std::vector<std::size_t> exif_agreeing(const std::vector<double>& stops, const std::vector<double>& exif, double slope,
                                       const std::vector<bool>& among) {
  std::vector<std::size_t> p;
  for (std::size_t k = 0; k < stops.size(); ++k) {
    if (among[k]) p.push_back(k);
  }
  if (p.size() > 16) p.resize(16);
  const std::size_t m = p.size();
  auto agree = [&](std::size_t a, std::size_t b) {
    return std::fabs((stops[a] - stops[b]) - slope * (exif[a] - exif[b])) <= kSetAside;
  };
  std::size_t best = 0;
  std::uint32_t common = 0;
  for (std::uint32_t mask = 1; mask < (std::uint32_t{1} << m); ++mask) {
    const auto size = static_cast<std::size_t>(std::popcount(mask));
    if (size < 2 || size < best) continue;
    bool fits = true;
    for (std::size_t x = 0; x < m && fits; ++x) {
      for (std::size_t y = x + 1; y < m && fits; ++y) {
        if ((mask >> x & 1) && (mask >> y & 1)) fits = agree(p[x], p[y]);
      }
    }
    if (!fits) continue;
    common = size > best ? mask : common & mask;
    best = size;
  }
  std::vector<std::size_t> out;
  for (std::size_t x = 0; x < m; ++x) {
    if (common >> x & 1) out.push_back(p[x]);
  }
  return out;
}

// measured_keys: the frames' keys from the measurement, a frame outside
// the largest set kept at its own set's fit, shifted so that on average
// its frames stand to their median luminances as the largest set's do.
std::vector<double> measured_keys(const Measurement& m, const std::vector<float>& medians) {
  const std::size_t n = m.stops.size();
  auto offset_of = [&](std::size_t s) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (m.set[k] != s) continue;
      sum += m.stops[k] - std::log2(static_cast<double>(medians[k]));
      ++count;
    }
    return sum / static_cast<double>(count);
  };
  const double base = offset_of(m.largest);
  std::vector<double> keys(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const double shift = m.set[k] == m.largest ? 0.0 : base - offset_of(m.set[k]);
    keys[k] = m.stops[k] + shift + 0.0;
  }
  return keys;
}

}  // namespace

namespace internal {

// analyse_copies: the analysis of the frames (their EXIF and medians)
// from their measure copies. The keys are the EXIF values when they differ
// and the pixels do not contradict them; where the pixels measure frames
// well and put them more than kSetAside from their EXIF, the pixels order
// the frames and those frames' EXIF is set aside. Without EXIF values that
// differ, the pixels order the frames, every pair at any spacing, which
// clipping cannot turn around (the median of a frame's own unclipped
// pixels falls as more of it clips); a frame linked to no other is placed
// by its median luminance; with no two linked, the medians alone.
Analysis analyse_copies(const std::vector<frame::Frame>& frames, const std::vector<frame::Frame>& copies) {
  const std::size_t n = frames.size();
  Analysis a;
  std::vector<double> exif;
  for (const frame::Frame& f : frames) {
    if (!f.exposure) break;
    exif.push_back(*f.exposure);
  }
  if (exif.size() == n) a.exif = std::move(exif);
  a.medians.resize(n);
  base::parallel_for_each(
      n, [&](std::size_t i) { a.medians[i] = align::median_luma(frames[i].image, frames[i].clip_level); });
  if (a.exif) {
    for (double v : *a.exif) {
      if (std::fabs(v - (*a.exif)[0]) > 0.1) a.exif_keys = true;
    }
  }
  std::optional<Measurement> m;
  if (n >= 2) {
    // With EXIF values that differ, the pairs near each other in their
    // order (a swap of two exposure times is near); without, every pair:
    // nothing else tells which frames are near.
    std::vector<std::size_t> by_exif(n);
    std::iota(by_exif.begin(), by_exif.end(), std::size_t{0});
    if (a.exif_keys) {
      std::stable_sort(by_exif.begin(), by_exif.end(),
                       [&](std::size_t x, std::size_t y) { return hdr_total_less((*a.exif)[x], (*a.exif)[y]); });
    }
    a.compared = compare_all(copies, std::vector(n, geom::homography::Homography::identity()), {},
                             a.exif_keys ? &by_exif : nullptr);
    m = measure(n, a.compared, std::nullopt);
  }
  if (a.exif_keys) {
    a.keys = *a.exif;
    a.exif_seen = *a.exif;
    if (auto model = m ? exif_model(*a.exif, *m) : std::nullopt) {
      a.exif_set_aside = contradicted(*a.exif, *m, *model);
      if (!a.exif_set_aside.empty()) {
        for (std::size_t k = 0; k < n; ++k) a.keys[k] = m->linked(k) ? m->stops[k] : model->at((*a.exif)[k]);
        for (std::size_t k : a.exif_set_aside) (*a.exif_seen)[k] = model->exif_for(m->stops[k]);
      }
    }
  } else if (m && m->size[m->largest] >= 2) {
    a.keys = measured_keys(*m, a.medians);
    a.ratio_keys = true;
  } else {
    a.keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) a.keys[i] = std::log2(static_cast<double>(a.medians[i]));
  }
  a.order.resize(n);
  std::iota(a.order.begin(), a.order.end(), std::size_t{0});
  std::stable_sort(a.order.begin(), a.order.end(),
                   [&](std::size_t x, std::size_t y) { return hdr_total_less(a.keys[x], a.keys[y]); });
  a.reference = a.order[n / 2];
  return a;
}

}  // namespace internal

Analysis analyse(const std::vector<frame::Frame>& frames) {
  const std::uint32_t f = frames.empty() ? 1 : measure_factor(frames[0].image.width, frames[0].image.height);
  return analyse_copies(frames, measure_copies(frames, f));
}

Exposures normalise(const std::vector<frame::Frame>& copies, const std::vector<geom::homography::Homography>& seen,
                    const Analysis& an, const std::vector<std::optional<Comparison>>& known) {
  const std::size_t n = copies.size();
  const std::size_t ref = an.reference;
  Exposures e;
  const std::vector<Comparison> compared = compare_all(copies, seen, known, &an.order);
  const Measurement m = measure(n, compared, ref);
  std::vector<double> l(n, 0.0);
  if (an.exif_keys) {
    // Exposure times that differ stand for the frames the pixels cannot
    // tie, placed as the frames they measure well say they stand; where
    // they measure a frame well and contradict its EXIF, they are followed.
    const std::vector<double>& exif = *an.exif;
    std::optional<ExifModel> model = exif_model(exif, m);
    if (!model) {
      model.emplace();
      std::vector<double> offsets;
      for (std::size_t k = 0; k < n; ++k) {
        if (m.linked(k)) offsets.push_back(m.stops[k] - exif[k]);
      }
      if (!offsets.empty()) model->offset = median_of(std::move(offsets));
    }
    e.exif_set_aside = contradicted(exif, m, *model);
    e.exif_seen = exif;
    for (std::size_t k : e.exif_set_aside) (*e.exif_seen)[k] = model->exif_for(m.stops[k]);
    std::vector<bool> measured(n);
    for (std::size_t k = 0; k < n; ++k) {
      const double want = model->at(exif[k]);
      measured[k] = m.linked(k) && (m.agrees[k] || std::fabs(m.stops[k] - want) <= kSetAside);
      l[k] = measured[k] ? m.stops[k] : want;
    }
    // The shadows of every pair a frame the mid-tones cannot measure is of.
    std::vector<std::optional<Shadows>> dim(n * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (!measured[i] || !measured[j]) dim[i * n + j] = shadows(copies[i], seen[i], copies[j], seen[j]);
      }
    }
    // Where the shadows measure such frames against each other or against
    // frames the mid-tones measure, they place them (the frames measured
    // held where they are); a frame they place more than kSetAside from
    // its EXIF has its EXIF set aside. With no frame measured, the EXIF
    // places them all as most of it says.
    {
      std::vector<Link> links;
      std::optional<std::size_t> anchor;
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
          const Comparison& mid = compared[i * n + j];
          if (measured[i] && measured[j]) {
            links.push_back({i, j, (l[j] - l[i]) * kLn2, 1e9});
            anchor = i;
          } else if (mid.densest && mid.verdict() == Match::agree) {
            // Their mid-tones, where they measure the pair, before their
            // shadows.
            links.push_back({i, j, *mid.densest, 1e3 * static_cast<double>(std::max<std::size_t>(mid.support, 1))});
          } else if (const auto& sh = dim[i * n + j]; sh && sh->log_ratio) {
            links.push_back({i, j, *sh->log_ratio, static_cast<double>(sh->samples)});
          }
        }
      }
      if (!anchor) {
        for (std::size_t k = 0; k < n && !anchor; ++k) anchor = measured[k] ? std::optional(k) : std::nullopt;
      }
      const LinkedLogs fit = robust_fit(n, links);
      std::vector<std::size_t> size(fit.sets, 0);
      for (std::size_t k = 0; k < n; ++k) ++size[fit.set[k]];
      std::size_t set = 0;
      if (anchor) {
        set = fit.set[*anchor];
      } else {
        for (std::size_t s2 = 0; s2 < fit.sets; ++s2) set = size[s2] > size[set] ? s2 : set;
      }
      if (size[set] >= 2) {
        std::vector<double> offsets;
        for (std::size_t k = 0; k < n; ++k) {
          if (fit.set[k] == set && (anchor ? measured[k] : true)) offsets.push_back(l[k] - fit.logs[k] / kLn2);
        }
        const double offset = median_of(std::move(offsets));
        std::vector<bool> by_pixels = measured;
        bool placed_any = false;
        for (std::size_t k = 0; k < n; ++k) {
          if (measured[k] || fit.set[k] != set) continue;
          l[k] = fit.logs[k] / kLn2 + offset + 0.0;
          by_pixels[k] = true;
          placed_any = true;
        }
        if (placed_any) {
          // The EXIF is judged again against every frame the pixels place:
          // two frames measured in their mid-tones cannot tell which of
          // their times is wrong, the frames beside them can. The EXIF of
          // the frames in every largest set whose EXIF agrees with their
          // pixels (each pair within kSetAside) stands; the others' is set
          // aside (of two that disagree, both).
          const std::vector<std::size_t> kept = exif_agreeing(l, exif, model->slope, by_pixels);
          std::vector<double> off;
          for (const std::size_t k : kept.empty() ? std::vector<std::size_t>{} : kept) {
            off.push_back(l[k] - model->slope * exif[k]);
          }
          if (off.empty()) {
            for (std::size_t k = 0; k < n; ++k) {
              if (by_pixels[k]) off.push_back(l[k] - model->slope * exif[k]);
            }
          }
          model->offset = median_of(std::move(off));
          // What the shadows measure is coarse beside an EXIF they bear
          // out: the frames they placed stand, with those their mid-tones
          // tie them to, where the EXIF of those among them it bears out
          // puts them.
          for (std::size_t g = 0; g < m.size.size(); ++g) {
            std::vector<double> shift;
            for (const std::size_t k : kept) {
              if (m.set[k] == g && !measured[k]) shift.push_back(model->at(exif[k]) - l[k]);
            }
            if (shift.empty()) continue;
            const double d = median_of(std::move(shift));
            for (std::size_t k = 0; k < n; ++k) {
              if (m.set[k] == g && !measured[k] && by_pixels[k]) l[k] += d;
            }
          }
          e.exif_set_aside.clear();
          e.exif_seen = exif;
          for (std::size_t k = 0; k < n; ++k) {
            if (!by_pixels[k] || std::ranges::find(kept, k) != kept.end()) continue;
            e.exif_set_aside.push_back(k);
            (*e.exif_seen)[k] = model->exif_for(l[k]);
          }
          measured = std::move(by_pixels);
        }
      }
    }
    // A frame the pixels cannot measure stands where its EXIF puts it only
    // while the pixels do not contradict where it stands against a frame
    // (EXIF exported with another frame, a flash or filter changed, in a
    // night scene too dark to measure). Of the pairs they contradict, the
    // frames that stand in the most are doubted, until none is left: the
    // frame whose EXIF is wrong stands in a contradiction with every other.
    std::vector<std::pair<std::size_t, std::size_t>> against;
    std::vector<std::pair<std::size_t, std::size_t>> holding;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (measured[i] && measured[j]) continue;
        const Check c = check_pair(*dim[i * n + j], l[j] - l[i]);
        if (c == Check::contradicted) against.emplace_back(i, j);
        if (c == Check::holds) holding.emplace_back(i, j);
      }
    }
    std::vector<bool> doubted(n, false);
    while (!against.empty()) {
      std::vector<std::size_t> count(n, 0);
      for (const auto& [i, j] : against) {
        count[i] += measured[i] ? 0 : 1;
        count[j] += measured[j] ? 0 : 1;
      }
      const std::size_t most = *std::max_element(count.begin(), count.end());
      for (std::size_t k = 0; k < n; ++k) doubted[k] = doubted[k] || count[k] == most;
      std::erase_if(against, [&](const auto& p) { return doubted[p.first] || doubted[p.second]; });
    }
    // EXIF the pixels have contradicted places no frame they cannot tie
    // nor check: a frame stands by its EXIF only where the pixels bear it
    // out against a frame they measure, or one borne out so; with none
    // they measure, against a frame not doubted.
    const bool contradicted_any = !e.exif_set_aside.empty() || std::ranges::find(doubted, true) != doubted.end();
    std::vector<bool> borne_out = measured;
    const bool any_measured = std::ranges::find(measured, true) != measured.end();
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [i, j] : holding) {
        for (const auto& [x, y] : {std::pair{i, j}, std::pair{j, i}}) {
          if (borne_out[x] || doubted[x] || doubted[y] || !(borne_out[y] || !any_measured)) continue;
          borne_out[x] = true;
          grew = true;
        }
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!measured[k] && (doubted[k] || (contradicted_any && !borne_out[k]))) e.unmeasured.push_back(k);
    }
  } else {
    // Without exposure times that differ, the pixels alone tell; a frame
    // they tie to none of the largest set of linked frames is unmeasured.
    for (std::size_t k = 0; k < n; ++k) {
      l[k] = m.stops[k];
      if (!m.linked(k)) e.unmeasured.push_back(k);
    }
  }
  e.factors.resize(n);
  e.stops.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    e.stops[i] = l[i] - l[ref] + 0.0;
    e.factors[i] = static_cast<float>(std::exp2(e.stops[i]));
  }
  if (an.exif) {
    std::vector<double> off(n);
    for (std::size_t i = 0; i < n; ++i) off[i] = (*an.exif)[i] - (*an.exif)[ref];
    e.exif_offsets = std::move(off);
  }
  return e;
}

}  // namespace merge::hdr
