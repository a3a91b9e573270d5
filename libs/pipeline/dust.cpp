/*
 * Both detectors compare each pixel's luma with a blurred copy of the picture and keep the pixels
 * that fall far enough below it, judged against a fixed threshold and against the blurred local
 * deviation. grow joins those pixels into regions, and tests on shape, size and fill then drop
 * what is not a compact spot. The blemish detector does this per face, inside a crop with a skin
 * mask, and also accepts pixels whose red minus green stands out. Positions come back normalised
 * to the picture.
 */
#include "pipeline/dust.hpp"

#include <algorithm>
#include <cmath>

#include "raster/blur.hpp"

namespace pipeline {

namespace {

using raster::Image;

// Region: one grown region of qualifying pixels.
struct Region {
  double sx = 0.0, sy = 0.0;
  float strength = 0.0f;
  // The extreme start values let the first pixel set all four bounds, so w() and h() hold only
  // once a pixel has been added; grow adds the seed before it stores a region.
  std::uint64_t minx = UINT64_MAX, maxx = 0, miny = UINT64_MAX, maxy = 0;
  std::uint64_t k = 0;
  // Bounds are inclusive, so columns 5 to 7 give 3, and a stored region is never 0 wide, which the
  // aspect ratios divide by.
  std::uint64_t w() const { return maxx - minx + 1; }
  std::uint64_t h() const { return maxy - miny + 1; }
};

// grow: the regions of `ok` pixels of a w × h grid in scan order, each
// ending once it counts more than `cap` pixels (the pixels left on its
// stack stay visited).
template <class Ok>
std::vector<Region> grow(std::uint64_t w, std::uint64_t h, const std::vector<float>& C, double cap, Ok ok) {
  std::vector<Region> out;
  std::vector<bool> visited(w * h, false);
  std::vector<std::uint64_t> stack;
  for (std::uint64_t seed = 0; seed < w * h; ++seed) {
    if (visited[seed] || !ok(seed)) continue;
    visited[seed] = true;
    // assign also throws away what a capped region left on the stack.
    stack.assign(1, seed);
    Region r;
    while (!stack.empty()) {
      const std::uint64_t p = stack.back();
      stack.pop_back();
      const std::uint64_t x = p % w, y = p / w;
      r.sx += static_cast<double>(x);
      r.sy += static_cast<double>(y);
      r.strength = std::max(r.strength, C[p]);
      r.minx = std::min(r.minx, x);
      r.maxx = std::max(r.maxx, x);
      r.miny = std::min(r.miny, y);
      r.maxy = std::max(r.maxy, y);
      ++r.k;
      if (static_cast<double>(r.k) > cap) break;
      const auto push = [&](std::uint64_t q) {
        if (!visited[q] && ok(q)) {
          // Marking on push rather than on pop keeps a pixel from being stacked twice.
          visited[q] = true;
          stack.push_back(q);
        }
      };
      // Only edge neighbours join, not diagonal ones; the x tests stop p - 1 and p + 1 from
      // running into the adjacent row.
      if (x > 0) push(p - 1);
      if (x + 1 < w) push(p + 1);
      if (y > 0) push(p - w);
      if (y + 1 < h) push(p + w);
    }
    out.push_back(r);
  }
  return out;
}

// The weights act on the encoded bytes without linearising them; grey 128 gives about 0.502.
float y709(const raster::Rgba8& c) {
  return (0.2126f * static_cast<float>(c[0]) + 0.7152f * static_cast<float>(c[1]) +
          0.0722f * static_cast<float>(c[2])) /
         255.0f;
}

}  // namespace

namespace dust {

std::vector<DustSpot> detect(const Image<raster::Rgba8>& image, float sensitivity) {
  const std::uint64_t W = image.width, H = image.height;
  if (W < 32 || H < 32) return {};
  const double L = static_cast<double>(std::max(W, H));
  const Image<float> Y = image.map([](const raster::Rgba8& c) { return y709(c); });
  const Image<float> M = raster::blur::gaussian(Y, static_cast<float>(std::max(0.012 * L, 2.0)));
  Image<float> dev = Image<float>::uninitialized(W, H);
  // Blurring this absolute deviation gives T, the local level of texture, which a spot has to
  // exceed threefold.
  for (std::size_t i = 0; i < dev.pixels.size(); ++i) dev.pixels[i] = std::abs(Y.pixels[i] - M.pixels[i]);
  const Image<float> T = raster::blur::gaussian(dev, static_cast<float>(std::max(0.02 * L, 3.0)));
  std::vector<float> C(W * H);
  for (std::size_t i = 0; i < C.size(); ++i) C[i] = std::max(M.pixels[i] - Y.pixels[i], 0.0f);
  // Sensitivity 0 gives a threshold of 0.03, 50 gives 0.019 and 100 gives 0.008.
  const float t = 0.03f - 0.022f * std::clamp(sensitivity / 100.0f, 0.0f, 1.0f);
  // The luma floor of 0.08 lies between grey 20 and grey 21, so near-black pixels do not qualify.
  const auto ok = [&](std::uint64_t p) { return C[p] > t && C[p] > 3.0f * T.pixels[p] && Y.pixels[p] > 0.08f; };
  // For L = 1000 the cap is 1600, the area of a 40 × 40 box. A region that exceeds it must have a
  // side above 40, so the rho test below drops it and growing it further would be wasted work.
  const double cap = std::floor(4.0 * (0.02 * L) * (0.02 * L));
  std::vector<DustSpot> spots;
  for (const Region& r : grow(W, H, C, cap, ok)) {
    const double w = static_cast<double>(r.w()), h = static_cast<double>(r.h());
    if (std::max(w, h) / std::min(w, h) > 1.8) continue;
    const double rho = std::max(w, h) / 2.0;
    // Half the longer side must lie in 1.5 … 20 pixels for L = 1000; a lone pixel has 0.5 and
    // drops out.
    if (rho < 0.0015 * L || rho > 0.02 * L) continue;
    // A filled disc covers about 0.79 of its box, while a thin ring falls under 0.45.
    if (static_cast<double>(r.k) < 0.45 * w * h) continue;
    const double k = static_cast<double>(r.k);
    spots.push_back({(r.sx / k + 0.5) / static_cast<double>(W), (r.sy / k + 0.5) / static_cast<double>(H),
                     1.6 * rho / L, r.strength});
  }
  std::stable_sort(spots.begin(), spots.end(),
                   [](const DustSpot& a, const DustSpot& b) { return a.strength > b.strength; });
  // Cutting after the sort drops the weakest; equal strengths stay in scan order.
  if (spots.size() > 60) spots.resize(60);
  return spots;
}

}  // namespace dust

namespace blemish {

// Converts to full-range BT.601 chroma and tests a box in Cr and Cb. (200, 120, 100) gives Cr ≈
// 169.6 and Cb ≈ 104.5 and passes; any grey has Cr = 128 and fails.
bool is_skin(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
  const double R = r8, G = g8, B = b8;
  const double cr = 128.0 + 0.5 * R - 0.4187 * G - 0.0813 * B;
  const double cb = 128.0 - 0.1687 * R - 0.3313 * G + 0.5 * B;
  return cr >= 133.0 && cr < 180.0 && cb >= 77.0 && cb < 130.0;
}

std::vector<Blemish> detect(const Image<raster::Rgba8>& image, const std::vector<FaceBox>& faces,
                            float sensitivity) {
  const std::uint64_t W = image.width, H = image.height;
  if (W < 32 || H < 32 || faces.empty()) return {};
  const double Wd = static_cast<double>(W), Hd = static_cast<double>(H), L = std::max(Wd, Hd);
  const float t = 0.09f - 0.05f * std::clamp(sensitivity / 100.0f, 0.0f, 1.0f);
  std::vector<Blemish> result;
  for (std::size_t fi = 0; fi < faces.size(); ++fi) {
    const FaceBox& f = faces[fi];
    const double x0 = f.min.x * Wd, y0 = f.min.y * Hd, x1 = f.max.x * Wd, y1 = f.max.y * Hd;
    const double fw = x1 - x0, fh = y1 - y0;
    // The negated form also skips a face whose size is NaN, along with inverted boxes and those
    // narrower than 160 pixels.
    if (!(std::isfinite(fw) && std::isfinite(fh) && fh > 0.0 && fw >= 160.0)) continue;
    // Negative positions become 0 before the cast to an unsigned type.
    const auto edge = [](double v, std::uint64_t limit) {
      return std::min(static_cast<std::uint64_t>(std::max(v, 0.0)), limit);
    };
    const std::uint64_t X0 = edge(x0 - 0.15 * fw, W), X1 = edge(x1 + 0.15 * fw, W);
    const std::uint64_t Y0 = edge(y0 - 0.15 * fh, H), Y1 = edge(y1 + 0.15 * fh, H);
    if (X1 < X0 + 16 || Y1 < Y0 + 16) continue;
    const std::uint64_t rw = X1 - X0, rh = Y1 - Y0;
    const auto px = [&](const geom::Point& p) { return geom::Point{p.x * Wd, p.y * Hd}; };
    const geom::Point E1 = px(f.landmarks[0]), E2 = px(f.landmarks[1]), N = px(f.landmarks[2]);
    const geom::Point M1 = px(f.landmarks[3]), M2 = px(f.landmarks[4]);
    const geom::Point Mc{(M1.x + M2.x) / 2.0, (M1.y + M2.y) / 2.0};
    const double ye = (E1.y + E2.y) / 2.0;
    const double ecx = x0 + 0.5 * fw, ecy = y0 + 0.55 * fh, erx = 0.55 * fw, ery = 0.7 * fh;
    const double ncx = N.x, ncy = N.y + 0.02 * fw, nrx = 0.2 * fw, nry = 0.16 * fw;
    std::vector<bool> skin(rw * rh);
    Image<float> Y = Image<float>::uninitialized(rw, rh), D = Image<float>::uninitialized(rw, rh);
    for (std::uint64_t r = 0; r < rh; ++r) {
      for (std::uint64_t c = 0; c < rw; ++c) {
        const raster::Rgba8& p = image.pixels[(Y0 + r) * W + X0 + c];
        const std::size_t i = r * rw + c;
        Y.pixels[i] = y709(p);
        D.pixels[i] = (static_cast<float>(p[0]) - static_cast<float>(p[1])) / 255.0f;
        const double qx = static_cast<double>(X0 + c) + 0.5, qy = static_cast<double>(Y0 + r) + 0.5;
        // The negated form puts a pixel into the excluded band when the eye line is NaN.
        const bool eye_band = !(qy <= ye - 0.32 * fh || qy >= ye + 0.05 * fh);
        const double ex = (qx - ecx) / erx, ey = (qy - ecy) / ery;
        const double nx = (qx - ncx) / nrx, ny = (qy - ncy) / nry;
        const auto far = [&](const geom::Point& a, double d) { return std::hypot(qx - a.x, qy - a.y) > d; };
        skin[i] = !eye_band && ex * ex + ey * ey <= 1.0 && far(E1, 0.12 * fw) && far(E2, 0.12 * fw) &&
                  far(Mc, 0.16 * fw) && nx * nx + ny * ny > 1.0 && is_skin(p[0], p[1], p[2]);
      }
    }
    const float s1 = static_cast<float>(std::max(0.035 * fw, 2.0));
    const Image<float> Ym = raster::blur::gaussian(Y, s1), Dm = raster::blur::gaussian(D, s1);
    Image<float> dev = Image<float>::uninitialized(rw, rh);
    for (std::size_t i = 0; i < dev.pixels.size(); ++i) dev.pixels[i] = std::abs(Y.pixels[i] - Ym.pixels[i]);
    const Image<float> T = raster::blur::gaussian(dev, static_cast<float>(std::max(0.06 * fw, 3.0)));
    std::vector<float> C(rw * rh);
    for (std::size_t i = 0; i < C.size(); ++i) {
      // The larger of the two excesses counts, darker or redder than the surroundings, and 0 when
      // neither holds.
      C[i] = std::max({Ym.pixels[i] - Y.pixels[i], D.pixels[i] - Dm.pixels[i], 0.0f});
    }
    const auto ok = [&](std::uint64_t p) { return skin[p] && C[p] > t && C[p] > 2.5f * T.pixels[p]; };
    const double cap = 4.0 * (0.05 * fw) * (0.05 * fw);
    std::vector<Blemish> found;
    for (const Region& r : grow(rw, rh, C, cap, ok)) {
      const double w = static_cast<double>(r.w()), h = static_cast<double>(r.h());
      const double k = static_cast<double>(r.k);
      const double rho = std::max(w, h) / 2.0;
      if (!(std::max(w, h) / std::min(w, h) < 3.0)) continue;
      if (k < 0.35 * w * h) continue;
      if (rho < std::max(0.004 * fw, 1.5) || !(r.k > 2) || rho > 0.05 * fw) continue;
      // Region sums are in crop coordinates, so X0 and Y0 bring them back to the picture. For fw =
      // 400 and L = 800 the size is at least 0.006.
      found.push_back({static_cast<std::uint32_t>(fi), (static_cast<double>(X0) + r.sx / k + 0.5) / Wd,
                       (static_cast<double>(Y0) + r.sy / k + 0.5) / Hd, std::max(1.6 * rho / L, 0.012 * fw / L),
                       r.strength});
    }
    // This test has to see the full list, before the cut to 6: a face with 13 regions reports
    // none, one with 12 reports its 6 strongest.
    if (found.size() > 12) continue;
    std::stable_sort(found.begin(), found.end(),
                     [](const Blemish& a, const Blemish& b) { return a.strength > b.strength; });
    if (found.size() > 6) found.resize(6);
    result.insert(result.end(), found.begin(), found.end());
  }
  return result;
}

}  // namespace blemish

}  // namespace pipeline
