#include "denoise_core/run.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/parallel.hpp"
#include "denoise_core/bayer.hpp"

namespace denoise_core::run {

std::string Error::text() const {
  switch (kind_) {
    case Kind::Plain: return detail_;
    case Kind::ModelOutput: return "the model gave " + detail_;
    case Kind::CouldNotRun: return "the model could not run: " + detail_;
    case Kind::CouldNotBeLoaded: return "the model could not be loaded: " + detail_;
    case Kind::Cancelled: break;
  }
  return "cancelled";
}

namespace {

using Clock = std::chrono::steady_clock;
using TileResult = std::expected<std::vector<float>, Error>;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// all_finite: no infinity or NaN (all exponent bits set) in the list.
bool all_finite_plain(const float* v, std::size_t n) {
  std::uint32_t bad = 0;
  for (std::size_t k = 0; k < n; ++k) bad |= (std::bit_cast<std::uint32_t>(v[k]) & 0x7F800000u) == 0x7F800000u;
  return bad == 0;
}

const bool kCheckAvx2 = __builtin_cpu_supports("avx2");

__attribute__((target("avx2"))) bool all_finite_avx2(const float* v, std::size_t n) {
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  __m256i bad = _mm256_setzero_si256();
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i e = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k)), exponent);
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(e, exponent));
  }
  return _mm256_testz_si256(bad, bad) && all_finite_plain(v + k, n - k);
}

bool all_finite(std::span<const float> v) {
  return kCheckAvx2 ? all_finite_avx2(v.data(), v.size()) : all_finite_plain(v.data(), v.size());
}

// all_finite_parallel: all_finite over slices of the list side by side.
bool all_finite_parallel(std::span<const float> v) {
  constexpr std::size_t slice = 65536;
  std::atomic<bool> finite = true;
  base::parallel_for((v.size() + slice - 1) / slice, 1, [&](std::size_t b, std::size_t e) {
    const std::size_t end = std::min(v.size(), e * slice);
    if (!all_finite(v.subspan(b * slice, end - b * slice))) finite = false;
  });
  return finite;
}

struct Job {
  std::span<const float> mosaic;
  std::uint64_t width = 0, height = 0, pw = 0, ph = 0;
  std::uint32_t rx = 0, ry = 0;
  const TileRunner* runner = nullptr;
  const RunOptions* options = nullptr;
  const Grid* grid = nullptr;
  Picture* picture = nullptr;
};

// Fused: what a tile's own thread blended once it was finished (the
// pixels under it alone, while its output is still in the cache): whether
// they came out finite and how long it took.
struct Fused {
  bool finite = true;
  double ms = 0;
};

// run_tile: one tile, packed into `packed` (4·T² values, one buffer per
// place in the group, kept for the whole run).
TileResult run_tile(const Job& job, const Tile& t, std::size_t index, std::vector<float>* packed, Fused* fused) {
  const std::uint64_t T = job.options->tile;
  if (!bayer::pack_tile(job.mosaic, job.width, job.height, job.rx, job.ry, t.x, t.y, T, *packed)) {
    return std::unexpected(Error::plain("a tile could not be packed"));
  }
  auto out = job.runner->run(*packed);
  if (!out) return std::unexpected(out.error());
  if (out->size() != 12 * T * T) {
    return std::unexpected(Error::model_output(std::to_string(out->size()) + " numbers for a tile, not the " +
                                               std::to_string(12 * T * T) + " expected"));
  }
  if (!all_finite_parallel(*out)) return std::unexpected(Error::model_output("numbers that are not finite"));
  finish_tile(*packed, *out, *job.options, t.left, t.right, t.top, t.bottom);
  if (!all_finite_parallel(*out)) {
    return std::unexpected(
        Error::model_output("numbers that are not finite after scale matching or highlight protection"));
  }
  const auto t0 = Clock::now();
  fused->finite = blend_alone(*out, job.picture->pixels, job.width, job.height, job.rx, job.ry, *job.grid, index);
  fused->ms = ms_since(t0);
  return out;
}

// check: the run's arguments, in the order their errors are reported,
// before anything is allocated.
std::expected<void, Error> check(std::span<const float> mosaic, std::uint64_t width, std::uint64_t height,
                                 std::uint32_t red_x, std::uint32_t red_y, const RunOptions& options) {
  std::uint64_t area = 0;
  if (__builtin_mul_overflow(width, height, &area) || area == 0 || area > 100000000) {
    return std::unexpected(Error::plain("the picture has no size, or is too large"));
  }
  if (mosaic.size() != area) return std::unexpected(Error::plain("the mosaic does not have width × height samples"));
  if (!all_finite_parallel(mosaic)) return std::unexpected(Error::plain("the mosaic has samples that are not finite"));
  const std::uint64_t T = options.tile;
  if (T < 16 || T > 2048 || red_x > 1 || red_y > 1 || options.overlap >= T - T / 2) {
    return std::unexpected(Error::plain("the tile size and overlap do not fit"));
  }
  if (const auto* g = options.gain.match_mean()) {
    if (!std::isfinite(g->nominal) || g->nominal < 1e-6f || g->nominal > 1e12f || !std::isfinite(g->max_deviation) ||
        g->max_deviation < 0.0f || g->max_deviation > 0.5f) {
      return std::unexpected(Error::plain("the model gain is not finite or within its supported range"));
    }
  }
  if (options.clip && !(std::isfinite(*options.clip) && *options.clip > 0.0f)) {
    return std::unexpected(Error::plain("the highlight clip must be finite and positive"));
  }
  return {};
}

// run_checked: the run over checked arguments into a picture of their size.
std::expected<void, Error> run_checked(Picture& picture, std::span<const float> mosaic, std::uint64_t width,
                                       std::uint64_t height, std::uint32_t red_x, std::uint32_t red_y,
                                       const TileRunner& runner, const RunOptions& options, const Control& control) {
  const std::uint64_t T = options.tile;
  Job job{mosaic, width, height, (width + red_x + 1) / 2, (height + red_y + 1) / 2, red_x, red_y, &runner, &options};
  Grid grid;
  try {
    grid = Grid::make(job.pw, job.ph, options);
  } catch (...) {
    return std::unexpected(Error::plain("not enough memory for denoise"));
  }
  job.grid = &grid;
  job.picture = &picture;
  const auto& cols = grid.cols;
  const auto& rows = grid.rows;
  if (cols.empty() || rows.empty()) return std::unexpected(Error::plain("the picture needs too many tiles"));
  std::vector<Tile> list;
  try {
    list.reserve(cols.size() * rows.size());
  } catch (...) {
    return std::unexpected(Error::plain("not enough memory for denoise"));
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      list.push_back(Tile{cols[c], rows[r], c > 0, c + 1 < cols.size(), r > 0, r + 1 < rows.size()});
    }
  }

  // The picture's pages are brought in side by side first (a fresh
  // buffer faults and clears them on first touch), so that the blending,
  // which runs beside the tiles, only blends; each pixel is then written
  // first by the first tile over it.
  {
    float* data = picture.pixels.data()->data();
    const std::size_t floats = 3 * picture.pixels.size(), page = 1024, pages = (floats + page - 1) / page;
    base::parallel_for(pages, 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) data[k * page] = 0.0f;
    });
  }
  const std::size_t G = std::clamp<unsigned>(options.at_once, 1, 4);
  std::vector<std::vector<float>> packs;
  for (std::size_t k = 0; k < G; ++k) {
    auto p = allocate<float>(4 * T * T, 0.0f);
    if (!p) return std::unexpected(p.error());
    packs.push_back(std::move(*p));
  }
  const std::uint64_t total = list.size();
  std::uint64_t blended = 0;
  double blend_ms = 0;
  const auto tiles_start = Clock::now();
  std::vector<TileResult> previous;
  std::vector<Fused> previous_fused;
  std::size_t previous_first = 0;
  // blend: the pixels the previous group's tiles share with others, in
  // tile order (each tile's thread wrote those under it alone); its first
  // error ends the run. Once a row of tiles is blended, the picture rows
  // above the next row of tiles are final.
  const auto blend = [&]() -> std::expected<void, Error> {
    std::size_t good = 0;
    while (good < previous.size() && previous[good]) ++good;
    std::vector<std::span<const float>> outputs;
    bool fused_finite = true;
    for (std::size_t k = 0; k < good; ++k) {
      outputs.emplace_back(*previous[k]);
      fused_finite &= previous_fused[k].finite;
    }
    if (good > 0 &&
        (!blend_tiles(outputs, picture.pixels, width, height, red_x, red_y, grid, previous_first, true) ||
         !fused_finite)) {
      return std::unexpected(Error::model_output("numbers that are not finite after tile blending"));
    }
    for (std::size_t k = 0; k < good; ++k) {
      const std::size_t at = previous_first + k, r = at / cols.size(), c = at % cols.size();
      previous[k]->clear();
      previous[k]->shrink_to_fit();
      ++blended;
      if (control.progress) control.progress(blended, total);
      if (control.rows_ready && c + 1 == cols.size()) {
        const std::uint64_t below = r + 1 < rows.size() ? 2 * rows[r + 1] : 2 * job.ph;
        control.rows_ready(std::min<std::uint64_t>(height, below > red_y ? below - red_y : 0));
      }
    }
    if (good < previous.size()) return std::unexpected(previous[good].error());
    return {};
  };
  for (std::size_t first = 0; first < list.size(); first += G) {
    if (control.cancel && control.cancel->load()) return std::unexpected(Error::cancelled());
    const std::size_t count = std::min(G, list.size() - first);
    std::vector<TileResult> current(count, std::unexpected(Error::cancelled()));
    std::vector<Fused> fused(count);
    std::expected<void, Error> blended_ok;
    double took = 0;
    // The group's tiles and the blending of the previous group side by
    // side, as the pieces of one loop (the last piece blends).
    base::parallel_for(count + 1, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        if (k < count) {
          current[k] = run_tile(job, list[first + k], first + k, &packs[k], &fused[k]);
        } else {
          const auto t0 = Clock::now();
          blended_ok = blend();
          took = ms_since(t0);
        }
      }
    });
    if (!blended_ok) return std::unexpected(blended_ok.error());
    blend_ms += took;
    // The tiles' own blending, as the share of the group's time it took
    // from each place (G tiles blend side by side).
    for (const Fused& f : fused) blend_ms += f.ms / static_cast<double>(G);
    previous = std::move(current);
    previous_fused = std::move(fused);
    previous_first = first;
  }
  {
    const auto t0 = Clock::now();
    auto last = blend();
    blend_ms += ms_since(t0);
    if (!last) return std::unexpected(last.error());
  }
  const double tiles_ms = ms_since(tiles_start);
  if (control.timings) *control.timings = Timings{tiles_ms, blend_ms};
  if (std::getenv("OMBREVALIS_PROFILE") != nullptr) {
    std::fprintf(stderr, "[denoise] %llu tiles, %zu at once: tiles %.0f ms (blending, %.0f ms of it, overlaps the model)\n",
                 static_cast<unsigned long long>(total), G, tiles_ms, blend_ms);
  }
  return {};
}

}  // namespace

std::expected<Picture, Error> denoise_bayer(std::span<const float> mosaic, std::uint64_t width, std::uint64_t height,
                                            std::uint32_t red_x, std::uint32_t red_y, const TileRunner& runner,
                                            const RunOptions& options, const Control& control) {
  if (auto ok = check(mosaic, width, height, red_x, red_y, options); !ok) return std::unexpected(std::move(ok.error()));
  Picture picture;
  try {
    picture = Picture::uninitialized(width, height);
  } catch (...) {
    return std::unexpected(Error::plain("not enough memory for denoise"));
  }
  auto done = run_checked(picture, mosaic, width, height, red_x, red_y, runner, options, control);
  if (!done) return std::unexpected(std::move(done.error()));
  return picture;
}

std::expected<void, Error> denoise_bayer_into(Picture& picture, std::span<const float> mosaic, std::uint64_t width,
                                              std::uint64_t height, std::uint32_t red_x, std::uint32_t red_y,
                                              const TileRunner& runner, const RunOptions& options,
                                              const Control& control) {
  if (auto ok = check(mosaic, width, height, red_x, red_y, options); !ok) return std::unexpected(std::move(ok.error()));
  if (picture.width != width || picture.height != height || picture.pixels.size() != width * height) {
    return std::unexpected(Error::plain("the picture does not have the mosaic's size"));
  }
  return run_checked(picture, mosaic, width, height, red_x, red_y, runner, options, control);
}

}  // namespace denoise_core::run
