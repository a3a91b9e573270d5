// The HDR merge against brackets of known truth: every bracket of the
// generator's product merged, each merge held to the truth: its
// exposures, its pixels, and the frames it leaves out or whose EXIF it
// sets aside named for what they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <sstream>

#include "merge/hdr.hpp"
#include "merge/testing_brackets.hpp"

namespace {

namespace mt = merge::testing;

std::string spec_text(const mt::BracketSpec& s) {
  static const char* exif[] = {"no EXIF", "true EXIF", "times swapped", "a time a stop long", "steps halved",
                               "ISO lie", "aperture lie", "one EXIF for two", "another camera"};
  static const char* bad[] = {"", "black", "white", "dim", "through another tone curve"};
  static const char* depth[] = {"8-bit", "16-bit", "raw"};
  std::ostringstream o;
  o << s.frames << " × " << s.step << " EV, " << exif[static_cast<int>(s.exif)];
  if (s.exif > mt::Exif::truth) o << " (frame " << s.liar + 1 << ")";
  if (s.bad != mt::Bad::none) o << ", frame " << s.bad_at + 1 << " " << bad[static_cast<int>(s.bad)];
  o << ", " << depth[static_cast<int>(s.depth)];
  if (s.snow) o << ", snow";
  return o.str();
}

// Truth: what the scene and the frames' gains say a merge can know of a
// bracket, whatever it does: which frames show nothing (black or white),
// which pairs share pixels well exposed in both (`sure`: 2 % of the
// pixels and 1,000 at least, well inside any frame's range of good
// values), which share any
// pixel a few code values above black (`some`), and whose EXIF lies.
struct Truth {
  std::size_t n = 0;
  std::vector<bool> good;  // neither black nor white
  std::vector<bool> sure, some;  // i × n + j
  std::vector<double> exif_off;  // stops the EXIF lies by (NaN without EXIF or for a bad frame)
  std::vector<std::size_t> component;  // of `sure`, among the good frames
  std::size_t largest = 0;             // the largest component's number
  std::size_t largest_size = 0;
  bool largest_alone = true;  // no other component as large
  bool tied(std::size_t k) const {
    return good[k] && component[k] == largest && largest_size >= 2 && largest_alone;
  }
  bool lies(std::size_t k) const { return std::isfinite(exif_off[k]) && std::fabs(exif_off[k]) >= 0.25; }
  // knowable: where the frame stands can be told: its EXIF is true, or
  // its pixels meet another good frame's (well, without EXIF; with it,
  // in their shadows too).
  bool knowable(std::size_t k) const {
    if (!good[k]) return false;
    const bool exif = std::isfinite(exif_off[k]);
    if (exif && !lies(k)) return true;
    for (std::size_t j = 0; j < n; ++j) {
      if (j != k && good[j] && (exif ? some : sure)[std::min(j, k) * n + std::max(j, k)]) return true;
    }
    return false;
  }
};

Truth truth_of(const mt::BracketSpec& s, const mt::Made& made) {
  Truth t;
  const std::size_t n = t.n = s.frames;
  const bool lost = s.bad == mt::Bad::black || s.bad == mt::Bad::white || s.bad == mt::Bad::curve;
  t.good.assign(n, true);
  if (lost) t.good[s.bad_at] = false;
  const double floor = s.depth == mt::Depth::eight ? 0.05 : 0.01;
  const std::size_t pixels = made.scene.pixels.size();
  t.sure.assign(n * n, false);
  t.some.assign(n * n, false);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!t.good[i] || !t.good[j]) continue;
      std::size_t both = 0;
      std::size_t dim = 0;
      for (const raster::Rgb& p : made.scene.pixels) {
        const double a = p[1] * made.gains[i];
        const double b = p[1] * made.gains[j];
        both += a > floor && a < 0.75 && b > floor && b < 0.75 ? 1 : 0;
        dim += a > 0.002 && a < 0.75 && b > 0.002 && b < 0.75 ? 1 : 0;
      }
      // (And twice the 500 pixels a ratio is measured from.)
      t.sure[i * n + j] = static_cast<double>(both) >= 0.02 * static_cast<double>(pixels) && both >= 1000;
      t.some[i * n + j] = static_cast<double>(dim) >= 0.002 * static_cast<double>(pixels);
    }
  }
  t.component.assign(n, n);
  std::vector<std::size_t> size;
  for (std::size_t k = 0; k < n; ++k) {
    if (!t.good[k] || t.component[k] != n) continue;
    const std::size_t c = size.size();
    size.push_back(0);
    std::vector<std::size_t> stack{k};
    t.component[k] = c;
    while (!stack.empty()) {
      const std::size_t x = stack.back();
      stack.pop_back();
      ++size[c];
      for (std::size_t y = 0; y < n; ++y) {
        if (y == x || !t.good[y] || t.component[y] != n || !t.sure[std::min(x, y) * n + std::max(x, y)]) continue;
        t.component[y] = c;
        stack.push_back(y);
      }
    }
  }
  for (std::size_t c = 0; c < size.size(); ++c) {
    if (size[c] > t.largest_size) {
      t.largest = c;
      t.largest_size = size[c];
    }
  }
  for (std::size_t c = 0; c < size.size(); ++c) t.largest_alone = t.largest_alone && (c == t.largest || size[c] < t.largest_size);
  // The EXIF's lie: how far a frame's EXIF stands off its truth beside
  // where most frames' stand.
  t.exif_off.assign(n, NAN);
  if (s.exif != mt::Exif::none) {
    std::vector<double> error(n, NAN);
    std::vector<double> sorted;
    for (std::size_t k = 0; k < n; ++k) {
      if (!t.good[k]) continue;
      error[k] = *merge::frame::exposure_of(mt::exif_of(s, k)) - std::log2(made.gains[k]);
      sorted.push_back(error[k]);
    }
    std::ranges::sort(sorted);
    const double usual = sorted[sorted.size() / 2];
    for (std::size_t k = 0; k < n; ++k) t.exif_off[k] = error[k] - usual;
  }
  return t;
}

// judged: what is wrong with the merge of the spec's bracket, empty when
// nothing is. A merge must leave out the black or white frame naming it,
// and no other frame unless it shares too few pixels with the others and
// no true EXIF places it (then named as unmeasured); place every frame it
// keeps within 0.1 EV of the truth (unless nothing can tell where it
// stands); show the scene where a frame it keeps shows it well; and name
// the frames whose EXIF it sets aside, never one whose EXIF is true. It
// may refuse only where fewer than two frames can be merged, naming them.
std::string judged(const mt::BracketSpec& s) {
  mt::Made made = mt::make_bracket(s);
  const Truth t = truth_of(s, made);
  const std::size_t n = s.frames;
  const bool exif = s.exif != mt::Exif::none;
  const merge::FrameFault fault = s.bad == mt::Bad::black ? merge::FrameFault::black : merge::FrameFault::white;
  std::size_t goods = 0;
  for (std::size_t k = 0; k < n; ++k) goods += t.good[k] ? 1 : 0;
  merge::hdr::HdrOptions o;
  o.align = true;
  auto r = merge::hdr::merge_hdr(std::move(made.frames), o, {});
  std::ostringstream why;
  if (!r) {
    const bool may = goods < 2 || (!exif && t.largest_size < 2);
    if (!may || r.error().frames().empty()) return "refused: " + r.error().message();
    for (std::size_t k = 0; k < r.error().frames().size(); ++k) {
      const std::size_t f = r.error().frames()[k];
      const merge::FrameFault named = r.error().faults()[k];
      if (t.good[f] ? named != merge::FrameFault::unmeasured : named != fault) why << "refused naming frame " << f + 1 << " falsely: " << r.error().message();
    }
    return why.str();
  }
  auto out = [&](std::size_t k) { return std::ranges::find(r->left_out, k) != r->left_out.end(); };
  for (std::size_t k = 0; k < n; ++k) {
    if (!t.good[k] && s.bad == mt::Bad::curve) {
      // Rendered otherwise: left out as not matching the others.
      const bool stranger = out(k) && std::ranges::find(r->unmeasured, k) == r->unmeasured.end() &&
                            std::ranges::none_of(r->unusable, [k](const auto& u) { return u.first == k; });
      if (!stranger) why << " frame " << k + 1 << " not left out as not matching;";
      continue;
    }
    if (!t.good[k]) {
      if (std::ranges::find(r->unusable, std::pair{k, fault}) == r->unusable.end()) {
        why << " frame " << k + 1 << " not left out as " << (fault == merge::FrameFault::black ? "black" : "white") << ";";
      }
      continue;
    }
    if (!out(k)) continue;
    const bool unmeasured = std::ranges::find(r->unmeasured, k) != r->unmeasured.end();
    const bool may = unmeasured && !t.tied(k) && (!exif || t.lies(k));
    if (!may) why << " frame " << k + 1 << " left out" << (unmeasured ? " as unmeasured" : "") << ";";
  }
  for (const auto& [k, named] : r->unusable) {
    if (t.good[k]) why << " frame " << k + 1 << " named unusable;";
  }
  if (exif) {
    std::size_t named = 0;
    std::size_t far = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!t.good[k] || out(k)) continue;
      const bool in = std::ranges::find(r->exif_set_aside, k) != r->exif_set_aside.end();
      named += in ? 1 : 0;
      // (Of two frames, either may be the one whose EXIF the pixels
      // contradict.)
      if (in && !t.lies(k) && n > 2) why << " frame " << k + 1 << "'s true EXIF set aside;";
      if (std::fabs(t.exif_off[k]) >= 0.9 && t.knowable(k)) {
        ++far;
        if (!in && n > 2) why << " frame " << k + 1 << "'s EXIF " << t.exif_off[k] << " stops off not named;";
      }
    }
    if (n == 2 && far > 0 && named == 0) why << " the EXIF the pixels contradict not named;";
  }
  const double ref_gain = made.gains[r->reference];
  for (std::size_t k = 0; k < n; ++k) {
    if (out(k) || !t.knowable(k)) continue;
    const double truth = std::log2(made.gains[k] / ref_gain);
    if (!(std::fabs(r->ev[k] - truth) <= 0.1)) why << " frame " << k + 1 << " at " << r->ev[k] << " EV for " << truth << ";";
  }
  // The pixels some frame kept shows well exposed are the scene's.
  std::size_t covered = 0;
  std::size_t off = 0;
  const auto& scene = made.scene;
  for (std::size_t i = 0; i < scene.pixels.size(); ++i) {
    const double v = scene.pixels[i][1];
    bool seen = false;
    for (std::size_t k = 0; k < n && !seen; ++k) {
      if (out(k) || !t.knowable(k)) continue;
      const double lit = v * made.gains[k];
      seen = lit > 0.05 && lit < 0.75;
    }
    if (!seen) continue;
    ++covered;
    const double merged = r->image.pixels[i][1] / ref_gain;
    off += std::fabs(std::log2(merged / v)) > 0.2 ? 1 : 0;
    if (std::getenv("OMBREVALIS_BRACKETS_PIXELS") && std::fabs(std::log2(merged / v)) > 0.2) {
      std::printf("pixel %zu: truth %g merged %g lit", i, v, merged);
      for (std::size_t k = 0; k < n; ++k) std::printf(" %g", v * made.gains[k]);
      std::printf("\n");
    }
  }
  bool any = false;
  for (std::size_t k = 0; k < n; ++k) any = any || (!out(k) && t.knowable(k));
  if ((any && covered == 0) || static_cast<double>(off) > 0.03 * static_cast<double>(covered)) {
    why << " " << off << " of " << covered << " pixels off;";
  }
  return why.str();
}

// specs: the product of the generator's inputs: brackets of 2 to 9
// frames 1, 2 and 3 EV apart (at most 12 stops in all, as cameras
// bracket), each EXIF kind (none, the truth, each lie about each frame),
// one frame black, white, dim or rendered through another tone curve at
// each place, 8-bit, 16-bit and raw.
// `every`: all of it (OMBREVALIS_BRACKETS=all; some minutes); else every
// bad frame at every place of brackets of 2, 3, 5, 7 and 9 frames of each
// depth, with true EXIF or none by turns, and every lie about every frame
// of 8-bit brackets of 3 and 5 frames 2 EV apart.
std::vector<mt::BracketSpec> specs(bool every) {
  std::vector<mt::BracketSpec> out;
  // one: a bracket of n frames `step` EV apart, at 160 × 108.
  auto one = [](std::size_t n, double step, mt::Exif exif, mt::Depth depth) {
    mt::BracketSpec s;
    s.frames = n;
    s.step = step;
    s.exif = exif;
    s.depth = depth;
    s.width = 160;
    s.height = 108;
    return s;
  };
  for (const mt::Depth depth : {mt::Depth::eight, mt::Depth::sixteen, mt::Depth::raw}) {
    for (std::size_t n = 2; n <= 9; ++n) {
      for (double step : {1.0, 2.0, 3.0}) {
        if (step * static_cast<double>(n - 1) > 12.0) continue;
        for (int e = 0; e <= static_cast<int>(mt::Exif::other_make); ++e) {
          const auto exif = static_cast<mt::Exif>(e);
          const bool lie = exif > mt::Exif::truth;
          if (!every && lie && !(depth == mt::Depth::eight && step == 2.0 && (n == 3 || n == 5))) continue;
          if (!every && !lie && n != 2 && n % 2 == 0) continue;
          for (std::size_t liar = 0; liar < (lie ? n : 1); ++liar) {
            for (const mt::Bad bad : {mt::Bad::none, mt::Bad::black, mt::Bad::white, mt::Bad::dim, mt::Bad::curve}) {
              if (!every && lie && bad != mt::Bad::none) continue;
              // Of two frames, which is rendered otherwise nothing tells.
              if (bad == mt::Bad::curve && n < 3) continue;
              for (std::size_t at = 0; at < (bad == mt::Bad::none ? 1 : n); ++at) {
                if (lie && bad != mt::Bad::none && at == liar) continue;
                if (!every && !lie && (at + n + static_cast<std::size_t>(bad)) % 2 != static_cast<std::size_t>(e)) continue;
                mt::BracketSpec s = one(n, step, exif, depth);
                s.liar = liar;
                s.bad = bad;
                s.bad_at = at;
                out.push_back(s);
              }
            }
          }
        }
      }
    }
  }
  // Snowfields: most of the scene within a stop or two of its brightest.
  for (const auto& [n, step, exif] : {std::tuple{5u, 2.0, mt::Exif::none}, std::tuple{7u, 3.0, mt::Exif::truth}}) {
    for (const mt::Depth depth : {mt::Depth::eight, mt::Depth::sixteen}) {
      mt::BracketSpec s = one(n, step, exif, depth);
      s.snow = true;
      out.push_back(s);
    }
  }
  return out;
}

void walk(const std::vector<mt::BracketSpec>& all) {
  std::size_t failed = 0;
  for (const mt::BracketSpec& s : all) {
    const std::string why = judged(s);
    if (why.empty()) continue;
    ++failed;
    ADD_FAILURE() << spec_text(s) << ": " << why;
  }
  EXPECT_EQ(failed, 0u) << "of " << all.size();
}

TEST(MergeHdrBrackets, EveryBracketMergesToItsTruth) {
  const char* only = std::getenv("OMBREVALIS_BRACKETS");
  std::vector<mt::BracketSpec> all = specs(only && std::string(only) == "all");
  if (only && std::string(only) != "all") {
    std::erase_if(all, [&](const mt::BracketSpec& s) { return spec_text(s).find(only) == std::string::npos; });
  }
  walk(all);
}

}  // namespace
