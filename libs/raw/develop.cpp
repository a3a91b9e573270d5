#include "raw/develop.hpp"

#include <optional>
#include <variant>

#include "raw/internal/levels.hpp"

namespace raw {

namespace {

// by_rows develops a one-sample mosaic without opcode lists 1 and 2 band
// by band, each band normalising only the stored rows it reads (the values
// normalized() would give); none when the raw or the algorithm does not
// allow it.
std::optional<DevelopedRgb> by_rows(const RawImage& raw, std::uint8_t quality) {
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
  const internal::Levels levels = internal::Levels::of(raw);
  return std::visit(
      [&](const auto& samples) {
        demosaic::RowSource source;
        source.cfa = &cfa;
        source.width = a.width;
        source.height = a.height;
        source.fill = [&](std::size_t y0, std::size_t y1, float* out) {
          for (std::size_t r = y0; r < y1; ++r)
            levels.normalise_row(r, samples.data() + (a.y + r) * raw.width + a.x, out + (r - y0) * a.width, a.width);
        };
        source.span = [&](std::size_t r, std::size_t x0, std::size_t x1, float* out) {
          levels.normalise_row(r, samples.data() + (a.y + r) * raw.width + a.x + x0, out, x1 - x0, true, x0);
        };
        return demosaic::demosaic_rows(source, algo);
      },
      raw.data);
}

}  // namespace

std::expected<DevelopedRgb, RawError> RawImage::develop(std::uint8_t quality) const {
  if (auto ok = check(true); !ok) return std::unexpected(ok.error());
  if (auto rgb = by_rows(*this, quality)) return finish_demosaiced(std::move(*rgb));
  auto n = normalized();
  if (!n) return std::unexpected(n.error());
  DevelopedRgb rgb = demosaic::demosaic(*n, quality);
  n = Normalized{};  // the mosaic is no longer needed
  return finish_demosaiced(std::move(rgb));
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
