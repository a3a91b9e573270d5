#include "raw/develop.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "raw/internal/levels.hpp"
#include "raw/internal/reserve.hpp"

namespace raw {

namespace {

#if defined(__x86_64__)
const bool kRowsAvx2 = __builtin_cpu_supports("avx2");

// uniform8 is Levels::normalise_row of 16-bit samples under one black level
// (non-finite values made 0), eight at a time with AVX2: the same
// operations lane by lane. Returns how many leading samples it made.
__attribute__((target("avx2"))) std::size_t uniform8(const std::uint16_t* in, float* out, std::size_t n, float black,
                                                     float scale) {
  const __m256 b = _mm256_set1_ps(black), k = _mm256_set1_ps(scale);
  const __m256 inf = _mm256_set1_ps(INFINITY), magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(s)), b), k);
    const __m256 finite = _mm256_cmp_ps(_mm256_and_ps(v, magnitude), inf, _CMP_LT_OQ);
    _mm256_storeu_ps(out + i, _mm256_and_ps(v, finite));
  }
  return i;
}
#endif

// normalise_span: Levels::normalise_row with non-finite values made 0, the
// common case of 16-bit samples under one black level eight at a time.
template <class T>
void normalise_span(const internal::Levels& levels, std::size_t r, const T* in, float* out, std::size_t n,
               std::size_t first_column) {
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    if (kRowsAvx2 && levels.uniform && levels.spp == 1) {
      const std::size_t done = uniform8(in, out, n, levels.uniform_black, levels.scale[0]);
      in += done, out += done, n -= done, first_column += done;
    }
  }
#endif
  if (n > 0) levels.normalise_row(r, in, out, n, true, first_column);
}

using base::ledger::sat_add;
using base::ledger::sat_mul;

// kAhdThread: what AHD by rows holds on each thread it runs on (a tile with
// its apron, in both directions, and their homogeneity maps, kept by the
// thread from tile to tile; measured).
constexpr std::uint64_t kAhdThread = std::uint64_t{3} << 19;
// kPlaneBytes: the planes a development of a whole normalised mosaic adds
// beside it and its result (PPG's green plane, X-Trans's; measured), a
// pixel.
constexpr std::uint64_t kPlaneBytes = 8;

std::optional<demosaic::Algorithm> rows_algorithm(const RawImage& raw, std::uint8_t quality);

// develop_peak: what a development at `quality` holds at once beside the
// stored samples: the camera-RGB picture of the active area and the
// demosaic's own buffers (on every thread when it runs by rows; the
// normalised mosaic and its planes otherwise), and a second picture for
// opcode list 3.
std::uint64_t develop_peak(const RawImage& raw, std::uint8_t quality) {
  const std::uint64_t area = sat_mul(raw.active_area.width, raw.active_area.height);
  std::uint64_t peak = sat_mul(area, sizeof(raster::Rgb));
  if (const auto algo = rows_algorithm(raw, quality)) {
    // AHD's tiles; the others' bands of rows with their aprons (X-Trans's
    // of 64 rows and its passes' planes).
    const std::uint64_t w = raw.active_area.width, h = raw.active_area.height;
    if (*algo == demosaic::Algorithm::Ahd) {
      const std::uint64_t side = demosaic::ahd::kTile;
      peak = sat_add(peak, internal::on_threads(kAhdThread, ((w + side - 1) / side) * ((h + side - 1) / side)));
    } else {
      const std::uint64_t rows = *algo == demosaic::Algorithm::XTrans ? 96 : 48;
      peak = sat_add(peak, internal::on_threads(sat_mul(w, rows * 4), h / 32 + 1));
    }
  } else {
    peak = sat_add(peak, sat_add(internal::normalized_bytes(raw), sat_mul(area, kPlaneBytes)));
  }
  if (!raw.opcodes.list3.empty()) peak = sat_add(peak, sat_mul(area, sizeof(raster::Rgb)));
  return peak;
}

// by_rows develops a one-sample mosaic without opcode lists 1 and 2 band
// by band, each band normalising only the stored rows it reads (the values
// normalized() would give); none when the raw or the algorithm does not
// allow it. With `give_back` the stored rows the development has passed
// are returned to the system (their contents lost) as it goes.
// rows_algorithm: the algorithm a development by rows runs, none when the
// raw or the algorithm does not allow it.
std::optional<demosaic::Algorithm> rows_algorithm(const RawImage& raw, std::uint8_t quality) {
  if (raw.samples_per_pixel != 1 || !raw.cfa || !raw.opcodes.list1.empty() || !raw.opcodes.list2.empty())
    return std::nullopt;
  const Rect a = raw.active_area;
  const Cfa cfa = raw.cfa->shifted(a.x, a.y);
  Normalized shape;
  shape.width = a.width;
  shape.height = a.height;
  shape.cfa = cfa;
  const demosaic::Algorithm algo = demosaic::algorithm_for(shape, quality);
  if (algo != demosaic::Algorithm::Bilinear && algo != demosaic::Algorithm::Ppg && algo != demosaic::Algorithm::Ahd &&
      algo != demosaic::Algorithm::XTrans)
    return std::nullopt;
  if (cfa.width == 0 || cfa.height == 0 || cfa.pattern.size() != cfa.width * cfa.height) return std::nullopt;
  return algo;
}

std::optional<DevelopedRgb> by_rows(const RawImage& raw, std::uint8_t quality, bool give_back) {
  const auto chosen = rows_algorithm(raw, quality);
  if (!chosen) return std::nullopt;
  const demosaic::Algorithm algo = *chosen;
  const Rect a = raw.active_area;
  const Cfa cfa = raw.cfa->shifted(a.x, a.y);
  const internal::Levels levels = internal::Levels::of(raw);
  return std::visit(
      [&](const auto& samples) {
        demosaic::RowSource source;
        source.cfa = &cfa;
        source.width = a.width;
        source.height = a.height;
        source.fill = [&](std::size_t y0, std::size_t y1, float* out) {
          for (std::size_t r = y0; r < y1; ++r)
            normalise_span(levels, r, samples.data() + (a.y + r) * raw.width + a.x, out + (r - y0) * a.width, a.width, 0);
        };
        source.span = [&](std::size_t r, std::size_t x0, std::size_t x1, float* out) {
          normalise_span(levels, r, samples.data() + (a.y + r) * raw.width + a.x + x0, out, x1 - x0, x0);
        };
        // Whole pages below the first row still to be read.
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto start = reinterpret_cast<std::uintptr_t>(samples.data());
        std::uintptr_t released = (start + page - 1) & ~(page - 1);
        if (give_back && page > 0)
          source.done_below = [&, start, page, released](std::size_t r) mutable {
            const std::size_t row = r >= a.height ? raw.height : a.y + r;
            const std::uintptr_t end = (start + row * raw.width * sizeof(samples[0])) & ~(page - 1);
            if (end <= released) return;
            (void)::madvise(reinterpret_cast<void*>(released), end - released, MADV_DONTNEED);
            released = end;
          };
        return demosaic::demosaic_rows(source, algo);
      },
      raw.data);
}

}  // namespace

std::expected<DevelopedRgb, RawError> RawImage::develop(std::uint8_t quality) const {
  if (auto ok = check(true); !ok) return std::unexpected(ok.error());
  // The image's hold grown to the development's peak while it runs, or one
  // of the call's own.
  auto held = internal::Working::make(*this, develop_peak(*this, quality));
  if (!held) return std::unexpected(held.error());
  if (auto rgb = by_rows(*this, quality, false)) return finish_demosaiced(std::move(*rgb));
  auto n = normalized();
  if (!n) return std::unexpected(n.error());
  DevelopedRgb rgb = demosaic::demosaic(*n, quality);
  n = Normalized{};  // the mosaic is no longer needed
  return finish_demosaiced(std::move(rgb));
}

std::expected<DevelopedRgb, RawError> RawImage::develop_releasing(std::uint8_t quality) {
  if (auto ok = check(true); !ok) return std::unexpected(ok.error());
  if (auto ok = internal::grow(hold, width, height, sat_add(internal::samples_bytes(data), develop_peak(*this, quality)));
      !ok)
    return std::unexpected(ok.error());
  std::optional<DevelopedRgb> rgb = by_rows(*this, quality, true);
  if (!rgb) {
    auto out = develop(quality);
    data = RawData{};
    if (out) (void)hold->grow_to(sat_mul(out->pixels.size(), sizeof(raster::Rgb)));
    return out;
  }
  data = RawData{};  // its passed rows are gone
  DevelopedRgb out = finish_demosaiced(std::move(*rgb));
  (void)hold->grow_to(sat_mul(out.pixels.size(), sizeof(raster::Rgb)));
  return out;
}

Rect RawImage::develop_crop(std::size_t w, std::size_t h) const {
  const Rect r = default_crop.clipped(w, h);
  if (r.width == 0 || r.height == 0) return Rect{0, 0, w, h};
  return r;
}

DevelopedRgb RawImage::finish_demosaiced(DevelopedRgb image) const {
  opcodes::apply_list3(opcodes.list3, image);
  const Rect c = develop_crop(image.width, image.height);
  if (c.x == 0 && c.y == 0 && c.width == image.width && c.height == image.height) return image;
  return std::move(image).into_crop(c.x, c.y, c.width, c.height);
}

}  // namespace raw
