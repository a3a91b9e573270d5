/*
 * Finds the pupil inside each marked ellipse and recolours it. resolve calls detect for every item
 * and turns the result, found or not, into a record in output pixels. apply then runs repair_pixel
 * over the image with those records. The search reads the stored source picture, while the repair
 * works on the output image, so positions pass through to_stored for the first and through the
 * affine map for the second.
 */
#include "pipeline/redeye.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/internal/text.hpp"

namespace pipeline::redeye {

namespace {

using raster::Rgb;

// Smooth step from 0 at e0 to 1 at e1, flat at both ends; e0 and e1 must differ.
double sstep(double e0, double e1, double v) {
  const double t = std::clamp((v - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}
float sstepf(float e0, float e1, float v) {
  const float t = std::clamp((v - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

template <class T>
T luma(T r, T g, T b) {
  return T(0.2627) * r + T(0.678) * g + T(0.0593) * b;
}

// Maps a normalised point of the oriented photo to the stored picture. For Rotate90, (0.25, 0.5)
// becomes (0.5, 0.75).
geom::Point to_stored(geom::Orientation o, double x, double y) {
  switch (o) {
    case geom::Orientation::Normal:
      return {x, y};
    case geom::Orientation::FlipH:
      return {1 - x, y};
    case geom::Orientation::Rotate180:
      return {1 - x, 1 - y};
    case geom::Orientation::FlipV:
      return {x, 1 - y};
    case geom::Orientation::Transpose:
      return {y, x};
    case geom::Orientation::Rotate90:
      return {y, 1 - x};
    case geom::Orientation::Transverse:
      return {1 - y, 1 - x};
    case geom::Orientation::Rotate270:
      return {1 - y, x};
  }
  return {x, y};
}

}  // namespace

// Samples the ellipse, weighs each sample by how much it looks like pupil, and takes the weighted
// mean as the centre. Without a clear result it returns the item's own centre with half the
// smaller radius and found = false.
Pupil detect(const raster::Image<Rgb>& source, geom::Orientation orientation, const develop::settings::RedEye& item,
             double W, double H) {
  const double rx = std::max(item.rx, 0.0001), ry = std::max(item.ry, 0.0001);
  const double L = std::max(W, H);
  Pupil def{item.center, 0.5 * std::min(rx, ry), false};
  if (source.pixels.empty() || !(W > 0.0) || !(H > 0.0)) return def;
  struct Sample {
    double x, y;
    Rgb c;
  };
  std::vector<Sample> samples;
  samples.reserve(1600);
  // A 40 by 40 grid of cell centres spans -1 to 1 both ways; about 1257 of its 1600 points fall
  // inside the unit circle.
  for (int i = 0; i < 40; ++i) {
    const double v = (i + 0.5) / 40.0 * 2.0 - 1.0;
    for (int j = 0; j < 40; ++j) {
      const double u = (j + 0.5) / 40.0 * 2.0 - 1.0;
      if (u * u + v * v > 1.0) continue;
      // rx and ry are fractions of the long side, so they are rescaled to each axis. In a 200 by
      // 100 photo ry = 0.1 means 20 pixels, which is 0.2 of the height.
      const double x = item.center.x + u * rx * L / W;
      const double y = item.center.y + v * ry * L / H;
      // Samples off the photo are dropped and do not count in the pupil's share below.
      if (!(x >= 0.0 && x < 1.0 && y >= 0.0 && y < 1.0)) continue;
      const geom::Point s = to_stored(orientation, x, y);
      // A flip maps x = 0 to exactly 1, which would be one column past the end without the upper
      // limit.
      const auto col = std::min(static_cast<std::uint64_t>(std::max(std::floor(s.x * source.width), 0.0)),
                                source.width - 1);
      const auto row = std::min(static_cast<std::uint64_t>(std::max(std::floor(s.y * source.height), 0.0)),
                                source.height - 1);
      samples.push_back({x, y, source.pixels[row * source.width + col]});
    }
  }
  if (samples.empty()) return def;
  std::vector<double> w(samples.size(), 0.0);
  if (item.pet) {
    double ymax = -INFINITY, ysum = 0.0;
    for (const Sample& s : samples) {
      const double Y = luma<double>(s.c[0], s.c[1], s.c[2]);
      ymax = std::max(ymax, Y);
      ysum += Y;
    }
    const double ymean = ysum / static_cast<double>(samples.size());
    // A glowing pupil must stand out: a peak below 1.5 times the mean brightness, as in an even
    // grey area, counts as not found.
    if (ymax <= 0.000001 || ymax < 1.5 * ymean) return def;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto& c = samples[i].c;
      w[i] = sstep(0.5, 0.8, luma<double>(c[0], c[1], c[2]) / ymax);
    }
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double R = samples[i].c[0], G = samples[i].c[1], B = samples[i].c[2];
      // The lead of red over the stronger other channel, as a share of the sum, sets the weight.
      // Pure red gives about 1 and full weight; (0.5, 0.45, 0.4) gives 0.037 and none.
      if (R > 0.001) w[i] = sstep(0.22, 0.42, (R - std::max(G, B)) / (R + G + B + 0.000001));
    }
  }
  double sw = 0.0, sx = 0.0, sy = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    sw += w[i];
    sx += w[i] * samples[i].x;
    sy += w[i] * samples[i].y;
  }
  // At least three full samples' worth of weight is needed; the negated test also rejects NaN.
  if (!(sw >= 3.0)) return def;
  // The weighted share of samples is taken as the pupil's share of the ellipse area. With rx = ry
  // = 0.15 and a share of 1/9 the radius is 0.05.
  return Pupil{{sx / sw, sy / sw}, std::sqrt(rx * ry * sw / static_cast<double>(samples.size())), true};
}

std::vector<EyeK> resolve(const std::vector<develop::settings::RedEye>& items, const raster::Image<Rgb>& source,
                          geom::Orientation orientation, const geometry::Frame& frame, const geom::Affine& A,
                          double scale) {
  std::vector<EyeK> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const Pupil p = detect(source, orientation, item, frame.ow, frame.oh);
    const double ps = std::clamp(item.pupil_size, 0.0, 100.0);
    // Pupil size 50 keeps the found radius, 0 halves it and 100 makes it 1.5 times as large, but
    // never beyond 1.1 times the larger ellipse radius.
    const double h = std::min(1.1 * std::max(item.rx, item.ry), (ps / 100.0 + 0.5) * p.radius);
    const geom::Point c = A.apply(p.centre.x, p.centre.y);
    const double r_out = h * scale;
    EyeK k;
    k.cx = static_cast<float>(c.x);
    k.cy = static_cast<float>(c.y);
    // The floor of half a pixel also keeps the division by the radius in repair_pixel away from
    // zero.
    k.r = static_cast<float>(std::max(r_out, 0.5));
    k.darken = static_cast<float>(std::clamp(item.darken, 0.0, 100.0) / 100.0);
    k.pet = item.pet;
    if (item.pet && item.catchlight) {
      // The catchlight offset is given in pupil radii, measured before the half-pixel floor.
      k.catchlight = Catchlight{static_cast<float>(k.cx + r_out * item.catchlight->x),
                                static_cast<float>(k.cy + r_out * item.catchlight->y),
                                static_cast<float>(std::max(0.22 * r_out, 0.5))};
    }
    out.push_back(k);
  }
  return out;
}

// Records apply in order, so where eyes overlap a later one works on the result of the earlier.
Rgb repair_pixel(Rgb c, float x, float y, const std::vector<EyeK>& eyes) {
  for (const EyeK& e : eyes) {
    const float d = std::hypot(x - e.cx, y - e.cy) / e.r;
    if (e.pet) {
      const float m = 1.0f - sstepf(0.95f, 1.2f, d);
      if (m > 0.0f) {
        // Brightness is capped at 0.04 and then lowered by up to 85 percent: at full darken a
        // bright pupil ends at 0.04 * 0.15 = 0.006.
        const float k = std::min(luma<float>(c[0], c[1], c[2]), 0.04f) * (1.0f - 0.85f * e.darken);
        for (float& v : c) v = v + (k - v) * m;
      }
    } else {
      const float m = 1.0f - sstepf(1.0f, 1.35f, d);
      if (m > 0.0f) {
        // The blend also depends on how red the pixel is, so grey pixels inside the radius stay
        // unchanged.
        const float a = m * sstepf(0.25f, 0.5f, (c[0] - std::max(c[1], c[2])) / std::max(c[0], 0.000001f));
        const float n = 0.5f * (c[1] + c[2]) * (1.0f - 0.9f * e.darken);
        for (float& v : c) v = v + (n - v) * a;
      }
    }
    // Drawn after the darkening, which would otherwise dim the highlight again.
    if (e.catchlight) {
      const float dc = std::hypot(x - e.catchlight->x, y - e.catchlight->y) / e.catchlight->r;
      const float mc = 1.0f - sstepf(0.5f, 1.0f, dc);
      if (mc > 0.0f) {
        for (float& v : c) v = v + (0.9f - v) * mc;
      }
    }
  }
  return c;
}

void apply(raster::Image<Rgb>& image, const std::vector<EyeK>& eyes) {
  if (eyes.empty()) return;
  // Each pixel depends only on its own old value and position, so rows can run in any order.
  raster::par_rows(image.pixels, image.width, [&](std::uint64_t y, std::span<Rgb> row) {
    const float cy = static_cast<float>(y) + 0.5f;
    for (std::size_t x = 0; x < row.size(); ++x) {
      row[x] = repair_pixel(row[x], static_cast<float>(x) + 0.5f, cy, eyes);
    }
  });
}

std::string to_string(const EyeK& e) {
  using internal::num;
  std::string s = "EyeK { cx: " + num(e.cx) + ", cy: " + num(e.cy) + ", r: " + num(e.r) +
                  ", darken: " + num(e.darken) + ", pet: " + (e.pet ? "true" : "false") + ", catchlight: ";
  if (e.catchlight) {
    s += "Some((" + num(e.catchlight->x) + ", " + num(e.catchlight->y) + ", " + num(e.catchlight->r) + "))";
  } else {
    s += "None";
  }
  return s + " }";
}

std::string to_string(const std::vector<EyeK>& eyes) {
  std::string s = "[";
  for (std::size_t i = 0; i < eyes.size(); ++i) s += (i ? ", " : "") + to_string(eyes[i]);
  return s + "]";
}

}  // namespace pipeline::redeye
