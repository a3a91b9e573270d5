// The HDR merge's driver: the checks, the stages in their order, each
// frame judged and the frames left out named, the merge of those kept, and
// the full-size merge its preview planned.
#include "merge/hdr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "merge/internal/hdr.hpp"

namespace merge::hdr {

using namespace internal;

namespace {

// Inner: the merge of the frames a judgement keeps, as if they had been
// handed over alone.
using Inner = std::function<std::expected<HdrResult, MergeError>(std::vector<frame::Frame>, const Progress&)>;

// merge_kept: the merge of the frames the judgement keeps (by `inner`),
// the others named in `left_out` (and in `unmeasured` where nothing could
// be measured against them); the result indexes every frame.
std::expected<HdrResult, MergeError> merge_kept(std::vector<frame::Frame> frames, const Judgement& j,
                                                const HdrOptions& options, const Progress& progress,
                                                const Inner& inner, std::optional<float> held_at = std::nullopt) {
  const std::size_t n = frames.size();
  std::optional<std::vector<double>> exif(std::vector<double>{});
  for (const frame::Frame& f : frames) {
    if (f.exposure) exif->push_back(*f.exposure);
  }
  if (exif->size() != n) exif.reset();
  std::vector<std::size_t> index;
  std::vector<frame::Frame> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (!j.kept[i]) continue;
    index.push_back(i);
    kept.push_back(std::move(frames[i]));
  }
  frames.clear();
  std::vector<std::size_t> unmeasured;
  for (std::size_t i = 0; i < n; ++i) {
    if (!j.kept[i] && j.unmeasured[i]) unmeasured.push_back(i);
  }
  auto mapped = [&index](const std::vector<std::size_t>& inner_frames, std::vector<std::size_t> out) {
    for (std::size_t k : inner_frames) out.push_back(index[k]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The merge of the matching frames reports its stages again: the bar
  // holds where the judging left it (after the features, or `held_at`)
  // until they pass it.
  float reached = held_at ? *held_at : options.align ? 0.25f : 0.02f;
  const Progress held = [&progress, &reached](float f, std::string_view text) {
    reached = std::max(reached, f);
    return !progress || progress(reached, text);
  };
  auto r = inner(std::move(kept), held);
  if (!r && !r.error().frames().empty()) {
    // The frames the merge of the others names, and those left out here.
    std::vector<std::pair<std::size_t, FrameFault>> more = j.unusable;
    for (std::size_t k : unmeasured) more.emplace_back(k, FrameFault::unmeasured);
    return std::unexpected(r.error().renamed(index, more));
  }
  if (!r) return r;
  HdrResult out = std::move(*r);
  const std::size_t reference = index[out.reference];
  std::vector<double> ev(n, std::numeric_limits<double>::quiet_NaN());
  std::vector<align::Alignment> alignments(n);
  if (!j.alignments.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!j.kept[i] && i != j.reference) alignments[i] = j.alignments[i];
    }
  }
  for (std::size_t k = 0; k < index.size(); ++k) {
    ev[index[k]] = out.ev[k];
    alignments[index[k]] = std::move(out.alignments[k]);
  }
  out.ev = std::move(ev);
  out.alignments = std::move(alignments);
  if (exif) {
    std::vector<double> off(n);
    for (std::size_t i = 0; i < n; ++i) off[i] = (*exif)[i] - (*exif)[reference];
    out.ev_exif = std::move(off);
  } else {
    out.ev_exif.reset();
  }
  out.reference = reference;
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < n; ++i) {
    if (!j.kept[i]) left.push_back(i);
  }
  out.left_out = mapped(out.left_out, std::move(left));
  out.unmeasured = mapped(out.unmeasured, std::move(unmeasured));
  for (auto& [k, fault] : out.unusable) k = index[k];
  out.unusable.insert(out.unusable.end(), j.unusable.begin(), j.unusable.end());
  std::ranges::sort(out.unusable);
  out.exif_set_aside = mapped(out.exif_set_aside, {});
  return out;
}

// checked: the count and size checks, the frames turned upright when their
// orientations differ.
std::optional<MergeError> checked(std::vector<frame::Frame>& frames) {
  const std::size_t n = frames.size();
  if (n < 2) return MergeError::too_few(n, 2);
  // A preview's frames are reduced to fit one size: their photos' own sizes
  // decide, so that the preview refuses what the merge will.
  auto same_size = [&frames] {
    for (const frame::Frame& f : frames) {
      if (f.image.width != frames[0].image.width || f.image.height != frames[0].image.height) return false;
      if (f.full_size() != frames[0].full_size()) return false;
    }
    return true;
  };
  const MergeError size_error = MergeError::incompatible("HDR merge needs photos of the same size");
  if (!same_size()) return size_error;
  bool differ = false;
  for (const frame::Frame& f : frames) differ = differ || f.orientation != frames[0].orientation;
  if (differ) {
    for (frame::Frame& f : frames) f.orient();
    if (!same_size()) return size_error;
  }
  return std::nullopt;
}

// aligned_to: every frame's features (detected at the brightness it would
// have at the reference's exposure, `stops` below it, the reference's
// median brought to 0.18) and its alignment to the reference.
std::vector<align::Alignment> aligned_to(const std::vector<frame::Frame>& frames, std::size_t ref,
                                         const std::vector<float>& gains, float median_ref, const Step& step,
                                         std::optional<BracketFeatures>& feats, bool& cancelled) {
  const std::size_t n = frames.size();
  const std::uint64_t width = frames[0].image.width;
  const std::uint64_t height = frames[0].image.height;
  std::vector<align::Alignment> alignments(n);
  cancelled = !step(0.05f, "Aligning");
  if (cancelled) return alignments;
  const float g_ref = 0.18f / std::max(median_ref, 1e-6f);
  feats.emplace();
  feats->of.resize(n);
  feats->scales.assign(n, 1.0);
  base::parallel_for_each(n, [&](std::size_t i) {
    const float gain = g_ref * gains[i];
    align::WorkImage wi = align::work_image(frames[i].image, 1200, gain);
    feats->scales[i] = wi.scale;
    feats->of[i] = features::detect(wi.image, 1500);
    align::drop_near_clipping(feats->of[i], wi.image, align::clipped_work_level(frames[i].clip_level, gain));
  });
  cancelled = !step(0.25f, "Aligning");
  if (cancelled) return alignments;
  base::parallel_for_each(n, [&](std::size_t i) {
    if (i == ref) return;
    alignments[i] = align::align_pair(feats->of[ref], feats->of[i], width, height, i + 1, feats->scales[i]);
  });
  return alignments;
}

// merge_bracket: the merge of a bracket, its frames judged unless
// `judged`; `reordered` once the frames' EXIF has been set where their
// pixels put it (see below).
std::expected<HdrResult, MergeError> merge_bracket(std::vector<frame::Frame> frames, const HdrOptions& options,
                                                   const Progress& progress, bool judged, bool reordered = false) {
  if (auto refused = checked(frames)) return std::unexpected(std::move(*refused));
  const std::size_t n = frames.size();
  const std::uint64_t width = frames[0].image.width;
  const std::uint64_t height = frames[0].image.height;
  const Step step = [&progress](float fraction, std::string_view text) {
    return !progress || progress(fraction, text);
  };
  const Inner again = [&options](std::vector<frame::Frame> kept, const Progress& p) {
    return merge_bracket(std::move(kept), options, p, true);
  };

  if (!step(0.02f, "Analysing exposures")) return std::unexpected(MergeError::cancelled());
  // Every exposure is measured on copies of one size, whatever the
  // frames' own: a preview's frames decide what the photos' do.
  const std::uint32_t factor = measure_factor(width, height);
  std::vector<frame::Frame> copies = measure_copies(frames, factor);
  if (!judged) {
    // Each frame alone first: one that shows nothing to measure (a lens
    // cap, a flash that did not fire, one blown out) is left out and named
    // for what it is, and the others are judged among themselves.
    Judgement j;
    j.kept.assign(n, true);
    j.unmeasured.assign(n, false);
    for (std::size_t k = 0; k < n; ++k) {
      if (const auto fault = unusable(copies[k])) {
        j.kept[k] = false;
        j.unusable.emplace_back(k, *fault);
      }
    }
    if (!j.unusable.empty()) {
      std::vector<std::size_t> out;
      std::vector<FrameFault> faults;
      for (const auto& [k, fault] : j.unusable) {
        out.push_back(k);
        faults.push_back(fault);
      }
      j.count = n - out.size();
      if (j.count < 2) return std::unexpected(MergeError::unusable(std::move(out), std::move(faults)));
      const Inner judging = [&options](std::vector<frame::Frame> kept, const Progress& p) {
        return merge_bracket(std::move(kept), options, p, false);
      };
      copies.clear();
      return merge_kept(std::move(frames), j, options, progress, judging, 0.02f);
    }
  }
  const Analysis an = analyse_copies(frames, copies);
  if (!judged) {
    // A frame rendered otherwise than the others does not show the
    // others' scene as they do: it is left out and named.
    if (const auto odd = rendered_otherwise(n, an.compared); !odd.empty()) {
      Judgement j;
      j.kept.assign(n, true);
      j.unmeasured.assign(n, false);
      for (const std::size_t k : odd) j.kept[k] = false;
      j.count = n - odd.size();
      const Inner judging = [&options](std::vector<frame::Frame> kept, const Progress& p) {
        return merge_bracket(std::move(kept), options, p, false);
      };
      copies.clear();
      return merge_kept(std::move(frames), j, options, progress, judging, 0.02f);
    }
  }
  const std::size_t ref = an.reference;
  std::vector<align::Alignment> alignments(n);
  std::optional<BracketFeatures> feats;
  if (options.align) {
    const float m_ref = an.medians[ref];
    std::vector<float> gains(n, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
      if (i == ref) continue;
      gains[i] = an.exif_keys || an.ratio_keys ? static_cast<float>(std::exp2(an.keys[ref] - an.keys[i]))
                                               : m_ref / std::max(an.medians[i], 1e-6f);
    }
    bool cancelled = false;
    alignments = aligned_to(frames, ref, gains, m_ref, step, feats, cancelled);
    if (cancelled) return std::unexpected(MergeError::cancelled());
  }
  // Pairs compared already, read the way the exposures are measured.
  std::vector<std::optional<Comparison>> known;
  if (!judged) {
    Judgement j = judge(copies, factor, an, feats ? &*feats : nullptr, alignments, width, height);
    if (j.count < 2) {
      std::vector<std::size_t> unmeasured;
      for (std::size_t k = 0; k < n; ++k) {
        if (j.unmeasured[k]) unmeasured.push_back(k);
      }
      if (!unmeasured.empty()) return std::unexpected(MergeError::unmeasured(std::move(unmeasured)));
      return std::unexpected(MergeError::incompatible("HDR merge needs photos of one scene"));
    }
    if (j.count < n) return merge_kept(std::move(frames), j, options, progress, again);
    if (j.reference == ref) known = std::move(j.compared);
  }
  feats.reset();
  const bool unaligned = std::ranges::all_of(alignments, [](const align::Alignment& a) { return a.model == "identity"; });
  if (known.empty() && unaligned && an.compared.size() == n * n) {
    known.assign(an.compared.begin(), an.compared.end());
  }
  // The exposures are measured before the frames are resampled, so that a
  // frame the pixels cannot tie to the others is left out of a merge of
  // the rest as they are.
  const Exposures ex = normalise(copies, on_copies(alignments, ref, factor), an, known);
  copies.clear();
  if (!ex.unmeasured.empty()) {
    // Exposures the pixels cannot tie together are not guessed at.
    if (n - ex.unmeasured.size() < 2) return std::unexpected(MergeError::unmeasured(ex.unmeasured));
    Judgement j;
    j.kept.assign(n, true);
    j.unmeasured.assign(n, false);
    for (std::size_t k : ex.unmeasured) {
      j.kept[k] = false;
      j.unmeasured[k] = true;
    }
    j.count = n - ex.unmeasured.size();
    j.reference = ref;
    if (options.align) j.alignments = alignments;
    return merge_kept(std::move(frames), j, options, progress, again);
  }
  if (!ex.exif_set_aside.empty() && !reordered) {
    // EXIF the pixels set aside only once the frames were aligned ordered
    // them: when that put another frame than the middle exposure first,
    // the bracket is merged again with those frames' EXIF where their
    // pixels put it.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return hdr_total_less(ex.stops[x], ex.stops[y]); });
    if (order[n / 2] != ref) {
      std::vector<double> exif;
      for (std::size_t k = 0; k < n; ++k) {
        exif.push_back(*frames[k].exposure);
        frames[k].exposure = (*ex.exif_seen)[k];
      }
      float reached = options.align ? 0.25f : 0.02f;
      const Progress held = [&progress, &reached](float f, std::string_view text) {
        reached = std::max(reached, f);
        return !progress || progress(reached, text);
      };
      auto r = merge_bracket(std::move(frames), options, held, judged, true);
      if (!r) return r;
      for (std::size_t k : ex.exif_set_aside) {
        if (std::ranges::find(r->left_out, k) == r->left_out.end()) r->exif_set_aside.push_back(k);
      }
      std::sort(r->exif_set_aside.begin(), r->exif_set_aside.end());
      r->exif_set_aside.erase(std::unique(r->exif_set_aside.begin(), r->exif_set_aside.end()), r->exif_set_aside.end());
      std::vector<double> off(n);
      for (std::size_t k = 0; k < n; ++k) off[k] = exif[k] - exif[r->reference];
      r->ev_exif = std::move(off);
      return r;
    }
  }
  return blend(std::move(frames), std::move(alignments), ex, ref, options, step);
}

// merge_as_planned: every frame of the plan kept: aligned to its
// reference, each exposure measured again on the full frames along the
// plan's pairs, where it stays near the plan's.
std::expected<HdrResult, MergeError> merge_as_planned(std::vector<frame::Frame> frames, const HdrOptions& options,
                                                      const Progress& progress, const std::vector<double>& planned,
                                                      std::size_t ref, const std::vector<std::size_t>& set_aside) {
  const std::size_t n = frames.size();
  if (n < 2) return std::unexpected(MergeError::too_few(n, 2));
  const Step step = [&progress](float fraction, std::string_view text) {
    return !progress || progress(fraction, text);
  };
  if (!step(0.02f, "Analysing exposures")) return std::unexpected(MergeError::cancelled());
  const std::uint64_t width = frames[0].image.width;
  const std::uint64_t height = frames[0].image.height;
  const std::uint32_t factor = measure_factor(width, height);
  std::vector<frame::Frame> copies = measure_copies(frames, factor);
  std::vector<align::Alignment> alignments(n);
  if (options.align) {
    std::vector<float> gains(n, 1.0f);
    for (std::size_t i = 0; i < n; ++i) gains[i] = static_cast<float>(std::exp2(-planned[i]));
    std::optional<BracketFeatures> feats;
    bool cancelled = false;
    alignments = aligned_to(frames, ref, gains, align::median_luma(frames[ref].image, frames[ref].clip_level), step,
                            feats, cancelled);
    if (cancelled) return std::unexpected(MergeError::cancelled());
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return hdr_total_less(planned[x], planned[y]); });
  const Measurement m = measure(n, compare_all(copies, on_copies(alignments, ref, factor), {}, &order), ref);
  copies.clear();
  Exposures ex;
  ex.stops.resize(n);
  ex.factors.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double measured = m.stops[i] - m.stops[ref];
    const bool near = m.linked(i) && m.linked(ref) && std::fabs(measured - planned[i]) <= kPlanDrift;
    ex.stops[i] = i == ref ? 0.0 : near ? measured + 0.0 : planned[i];
    ex.factors[i] = static_cast<float>(std::exp2(ex.stops[i]));
  }
  std::vector<double> exif;
  for (const frame::Frame& f : frames) {
    if (f.exposure) exif.push_back(*f.exposure);
  }
  if (exif.size() == n) {
    std::vector<double> off(n);
    for (std::size_t i = 0; i < n; ++i) off[i] = exif[i] - exif[ref];
    ex.exif_offsets = std::move(off);
  }
  ex.exif_set_aside = set_aside;
  return blend(std::move(frames), std::move(alignments), ex, ref, options, step);
}

}  // namespace

std::expected<HdrResult, MergeError> merge_hdr(std::vector<frame::Frame> frames, const HdrOptions& options,
                                               const Progress& progress) {
  return merge_bracket(std::move(frames), options, progress, false);
}

std::expected<HdrResult, MergeError> merge_planned(std::vector<frame::Frame> frames, const HdrOptions& options,
                                                   const Progress& progress, const HdrResult& plan) {
  if (auto refused = checked(frames)) return std::unexpected(std::move(*refused));
  const std::size_t n = frames.size();
  if (plan.ev.size() != n || plan.reference >= n) base::panic("HDR merge plan of another bracket");
  Judgement j;
  j.kept.assign(n, true);
  j.unmeasured.assign(n, false);
  for (std::size_t k : plan.left_out) j.kept[k] = false;
  for (std::size_t k : plan.unmeasured) j.unmeasured[k] = true;
  j.unusable = plan.unusable;
  j.reference = plan.reference;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) {
    if (j.kept[i]) index.push_back(i);
  }
  j.count = index.size();
  std::vector<double> planned;
  std::size_t ref = 0;
  std::vector<std::size_t> set_aside;
  for (std::size_t k = 0; k < index.size(); ++k) {
    planned.push_back(plan.ev[index[k]]);
    if (index[k] == plan.reference) ref = k;
    if (std::ranges::find(plan.exif_set_aside, index[k]) != plan.exif_set_aside.end()) set_aside.push_back(k);
  }
  if (j.count == n) return merge_as_planned(std::move(frames), options, progress, planned, ref, set_aside);
  return merge_kept(std::move(frames), j, options, progress,
                    [&](std::vector<frame::Frame> kept, const Progress& p) {
                      return merge_as_planned(std::move(kept), options, p, planned, ref, set_aside);
                    });
}

}  // namespace merge::hdr
