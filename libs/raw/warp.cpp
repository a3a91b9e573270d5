/*
 * Applies the opcodes of list 3 to an RGB image, resampling it for the rectilinear warps and
 * passing other opcodes through a flat float buffer. Both warps run through one shared driver and
 * differ only in the model that maps an output position to a source position. The driver works in
 * coordinates relative to the warp centre, scaled so that the farthest corner has radius 1.
 * Opcodes run one after another, each on the result of the one before.
 */
#include "raw/warp.hpp"

#include <algorithm>
#include <cmath>

namespace raw::opcodes {

namespace {

using raster::Image;
using raster::Rgb;

// The warp frame: centre in pixels (first pixel at 0, last at size - 1) and
// the distance to the farthest corner pixel.
struct Frame {
  double xc, yc, r;
};

// For a 101 x 101 image with centre 0.5, 0.5 the centre is pixel 50, 50 and r is 50 * sqrt 2,
// about 70.7.
Frame frame_of(const Image<Rgb>& image, double cx, double cy) {
  const double w1 = static_cast<double>(image.width) - 1.0;
  const double h1 = static_cast<double>(image.height) - 1.0;
  Frame f{cx * w1, cy * h1, 0.0};
  for (double px : {0.0, w1})
    for (double py : {0.0, h1}) f.r = std::max(f.r, std::hypot(px - f.xc, py - f.yc));
  // A 1 x 1 image has its corners on the centre, so r would be 0 and the divisions in warp would
  // give NaN.
  if (!(f.r > 1e-9)) f.r = 1e-9;
  return f;
}

// warp runs `model(plane, dx, dy, r2, &xn, &yn)` for every output pixel and
// channel's plane and samples the source there, one row per task.
template <class Plane, class Model>
Image<Rgb> warp(const Image<Rgb>& src, std::span<const Plane> planes, double cx, double cy, Model&& model) {
  if (planes.empty() || src.width == 0 || src.height == 0) return src;
  const Frame f = frame_of(src, cx, cy);
  const std::size_t n = planes.size();
  Image<Rgb> out = Image<Rgb>::filled(src.width, src.height, Rgb{0.0f, 0.0f, 0.0f});
  // Each task writes its own row and only reads src, so the rows need no locking; this is also why
  // the output is a separate image.
  raster::par_rows(out.pixels, out.width, [&](std::uint64_t y, std::span<Rgb> row) {
    const double dy = (static_cast<double>(y) - f.yc) / f.r;
    for (std::size_t x = 0; x < row.size(); ++x) {
      const double dx = (static_cast<double>(x) - f.xc) / f.r;
      const double r2 = dx * dx + dy * dy;
      Rgb sample{};
      std::size_t sampled_plane = n;  // none yet
      for (std::size_t k = 0; k < 3; ++k) {
        // Channels beyond the last plane reuse it: two planes serve red, green and blue as 0, 1,
        // 1.
        const std::size_t p = std::min(k, n - 1);
        // The model and the sampling run again only when the plane changes, so a single plane
        // costs one lookup per pixel instead of three.
        if (p != sampled_plane) {
          // Starting from the pixel's own position lets a model return early and leave the pixel
          // in place.
          double xn = dx;
          double yn = dy;
          model(planes[p], dx, dy, r2, xn, yn);
          // The half moves from the frame, where the first pixel lies at 0, to the sampler's
          // coordinates, where its centre lies at 0.5.
          const float sx = static_cast<float>(xn * f.r + f.xc) + 0.5f;
          const float sy = static_cast<float>(yn * f.r + f.yc) + 0.5f;
          sample = src.sample_bilinear(sx, sy);
          sampled_plane = p;
        }
        row[x][k] = sample[k];
      }
    }
  });
  return out;
}

}  // namespace

std::optional<double> wr2_factor(const std::array<double, 19>& plane, bool reciprocal, double r) {
  const double lo = std::min(plane[17], plane[18]);
  const double hi = std::max(plane[17], plane[18]);
  // Clamping holds the factor constant outside the valid radii: with bounds 0 and 0.5, radius 0.8
  // is evaluated at 0.5.
  double rho = r;
  if (rho < lo) rho = lo;
  if (rho > hi) rho = hi;
  // Horner's scheme from the highest coefficient down, over powers 0 to 14 of the radius.
  double f = plane[14];
  for (int i = 13; i >= 0; --i) f = f * rho + plane[static_cast<std::size_t>(i)];
  // A polynomial value of 0 becomes infinity here and is caught by the test below.
  if (reciprocal) f = 1.0 / f;
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

Image<Rgb> warp_rectilinear(const Image<Rgb>& image, std::span<const std::array<double, 6>> planes, double cx,
                            double cy) {
  return warp(image, planes, cx, cy,
              [](const std::array<double, 6>& k, double dx, double dy, double r2, double& xn, double& yn) {
                // Only even powers of the radius occur, so r2 is enough and no square root is
                // needed. With k[0] = 0.5 and the rest 0, a pixel 10 columns right of the centre
                // samples 5 columns right of it.
                const double f = k[0] + r2 * (k[1] + r2 * (k[2] + r2 * k[3]));
                xn = dx * f + 2.0 * k[4] * dx * dy + k[5] * (r2 + 2.0 * dx * dx);
                yn = dy * f + 2.0 * k[5] * dx * dy + k[4] * (r2 + 2.0 * dy * dy);
              });
}

Image<Rgb> warp_rectilinear2(const Image<Rgb>& image, std::span<const std::array<double, 19>> planes, double cx,
                             double cy, bool reciprocal) {
  return warp(image, planes, cx, cy,
              [reciprocal](const std::array<double, 19>& k, double dx, double dy, double r2, double& xn, double& yn) {
                // This polynomial has odd powers too, so it needs the radius itself.
                const auto f = wr2_factor(k, reciprocal, std::sqrt(r2));
                if (!f) return;  // the pixel maps onto itself
                // Only the radial factor uses the clamped radius; the tangential terms take the
                // pixel's real r2.
                xn = dx * *f + 2.0 * k[15] * dx * dy + k[16] * (r2 + 2.0 * dx * dx);
                yn = dy * *f + 2.0 * k[16] * dx * dy + k[15] * (r2 + 2.0 * dy * dy);
              });
}

void apply_list3(const std::vector<Opcode>& list, Image<Rgb>& image) {
  for (const Opcode* op : applied_ops(list)) {
    if (const auto* w2 = std::get_if<WarpRectilinear2>(op)) {
      image = warp_rectilinear2(image, w2->planes, w2->cx, w2->cy, w2->reciprocal);
    } else if (const auto* w = std::get_if<WarpRectilinear>(op)) {
      image = warp_rectilinear(image, w->planes, w->cx, w->cy);
    } else if (std::holds_alternative<WarpFisheye>(*op) || std::holds_alternative<TrimBounds>(*op) ||
               std::holds_alternative<Unparsed>(*op)) {
      // These leave the image as it is, and the list goes on with the next opcode.
      continue;
    } else {
      // The sample-by-sample opcodes work on a flat copy of the pixels.
      std::vector<float> flat(image.pixels.size() * 3);
      for (std::size_t i = 0; i < image.pixels.size(); ++i)
        for (std::size_t c = 0; c < 3; ++c) flat[i * 3 + c] = image.pixels[i][c];
      // The buffer is interleaved R, G, B, hence 3 samples per pixel. It is rebuilt for each
      // opcode because an earlier one may have changed the image.
      apply_one(*op, flat, image.width, image.height, 1.0f, 3, nullptr);
      for (std::size_t i = 0; i < image.pixels.size(); ++i)
        for (std::size_t c = 0; c < 3; ++c) image.pixels[i][c] = flat[i * 3 + c];
    }
  }
}

}  // namespace raw::opcodes
