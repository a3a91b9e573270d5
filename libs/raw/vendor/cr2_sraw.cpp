// Canon sRAW: a subsampled YCbCr lossless JPEG cut into slices of whole
// coded units, converted to RGB with chroma gains fitted to the file's own
// 16-bit RGB preview.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/parallel.hpp"
#include "meta/exif.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/ljpeg.hpp"
#include "raw/vendor/cr2.hpp"
#include "tiff/image.hpp"

namespace raw::vendor::cr2::sraw {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamps before the cast, since converting an out-of-range float to a 16-bit integer is undefined.
// 70000 becomes 65535 and -3 becomes 0.
std::uint16_t store(float v) {
  const float r = std::round(v);
  return static_cast<std::uint16_t>(r < 0 ? 0 : r > 65535 ? 65535 : r);
}

// colour_black reads the four black values of the colour data.
float colour_black(const std::optional<tiff::makernote::MakerNote>& note) {
  // Zero stands for "no usable black" in this function; the caller then subtracts nothing from the
  // white level.
  if (!note) return 0;
  const tiff::Value* v = note->ifd.value(0x4001);
  if (!v) return 0;
  const auto w = words(*v, note->order);
  if (w.empty()) return 0;
  std::size_t at;
  // The first word selects where the four values start. An unlisted number gives zero rather than
  // a reading from an unknown place.
  switch (w[0]) {
    case 6:
    case 7:
    case 9: at = 231; break;
    case 10:
    case 11: at = 276; break;
    case 12:
    case 13:
    case 15: at = 326; break;
    default: return 0;
  }
  if (w.size() < at + 4) return 0;
  const auto [lo, hi] = std::minmax_element(w.begin() + static_cast<std::ptrdiff_t>(at), w.begin() + static_cast<std::ptrdiff_t>(at + 4));
  // Accepts the four values only if they lie in 256 to 4096 and within 8 of each other. 2047,
  // 2048, 2048 and 2049 pass and average to 2048.
  if (*lo < 256 || *lo > 4096 || *hi - *lo > 8) return 0;
  return static_cast<float>(w[at] + w[at + 1] + w[at + 2] + w[at + 3]) * 0.25f;
}

}  // namespace

// Chroma is centred on 16384 and scaled by the gains. With y 1000, Cr 16484, Cb 16384 and kr 1.5,
// red is 1150, green 924 and blue 1000.
raw::Samples<std::uint16_t> Planes::to_rgb(float kr, float kb) const {
  // The green weights are fixed fractions of kr and kb, so fitting the red and blue gains settles
  // green as well.
  const float gr = static_cast<float>(static_cast<double>(kr) * 0.5093696763202726);
  const float gb = static_cast<float>(static_cast<double>(kb) * 0.19420783645655879);
  auto out = raw::zeroed_samples<std::uint16_t>(3 * width * height);
  const std::size_t half = width / 2;
  // Workers get separate row ranges and write only their own rows of out, so no locking is needed.
  base::parallel_for(height, 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      for (std::size_t x = 0; x < width; ++x) {
        // One chroma sample serves two columns and v rows: with v = 2, the pixel at row 5, column
        // 7 reads chroma row 2, column 3.
        const std::size_t c = (r / v) * half + x / 2;
        const float yv = y[r * width + x];
        const float crp = static_cast<float>(cr[c]) - 16384.0f, cbp = static_cast<float>(cb[c]) - 16384.0f;
        std::uint16_t* p = out.data() + (r * width + x) * 3;
        p[0] = store(yv + kr * crp);
        p[1] = store(yv - gr * crp - gb * cbp);
        p[2] = store(yv + kb * cbp);
      }
  });
  return out;
}

std::optional<Preview> read_preview(const tiff::Tiff& t, Bytes file) {
  if (t.ifds.size() < 3) return std::nullopt;
  auto info = t.ifds[2].image();
  // Accepts only uncompressed, interleaved, unsigned 16-bit RGB, because the bytes are joined into
  // samples below without any further decoding.
  if (!info || info->samples_per_pixel != 3 || info->bits_per_sample != std::vector<std::uint16_t>{16, 16, 16} ||
      info->compression != 1 || info->planar_configuration != 1 || info->sample_format != 1)
    return std::nullopt;
  const std::uint64_t n = 3 * static_cast<std::uint64_t>(info->width) * info->height;
  // Bounds the buffer reserved next to 32 MiB. The memory estimate in decode uses the same sample
  // cap.
  if (n < 1 || n > 16777216) return std::nullopt;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(static_cast<std::size_t>(2 * n));
  for (const auto& c : info->chunks(file.size())) {
    auto b = tiff::image::chunk_bytes(file, c);
    if (!b) return std::nullopt;
    buffer.insert(buffer.end(), b->begin(), b->end());
    // Stops once enough bytes are in; surplus bytes are ignored, while too few make the preview
    // unusable.
    if (buffer.size() >= 2 * n) break;
  }
  if (buffer.size() < 2 * n) return std::nullopt;
  Preview p;
  p.width = info->width;
  p.height = info->height;
  p.samples.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < n; ++i)
    p.samples[i] = t.order == tiff::ByteOrder::Little ? static_cast<std::uint16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8)
                                                      : static_cast<std::uint16_t>(buffer[2 * i] << 8 | buffer[2 * i + 1]);
  return p;
}

// Returns the gains for Cr and Cb. For each guess at how the preview lies over the picture, it
// averages the luma and chroma under every usable preview pixel and fits two straight lines, R - Y
// against Cr and B - Y against Cb. The slopes are the gains, and the guess with the smallest error
// wins.
std::optional<std::pair<float, float>> fit_gains(const Planes& planes, const Rect& area, const Preview& preview) {
  const double W = static_cast<double>(planes.width), H = static_cast<double>(planes.height);
  const double pw = static_cast<double>(preview.width), ph = static_cast<double>(preview.height);
  // Maps preview pixel px to picture column px * sx + x0, and rows likewise with sy and y0.
  struct Candidate {
    double x0, y0, sx, sy;
  };
  // The guesses are: the preview covers the whole picture, it covers the active area, or it starts
  // at the corner with a scale rounded to the nearest half. For the last, 2592 columns over 1000
  // preview pixels give 2.592, rounded to 2.5.
  const Candidate candidates[3] = {
      {0, 0, W / pw, H / ph},
      {static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.width) / pw,
       static_cast<double>(area.height) / ph},
      {0, 0, std::round(2 * W / pw) / 2, std::round(2 * H / ph) / 2},
  };
  const std::size_t half = planes.width / 2, chroma_rows = planes.height / planes.v;
  std::optional<std::pair<double, double>> best;
  double best_error = 0;
  for (const Candidate& c : candidates) {
    // A scale below 1 would let some preview pixels cover no picture pixel at all.
    if (c.sx < 1 || c.sy < 1) continue;
    // Count, sums, squares and cross products are all the line fits need, so no pixel pairs are
    // stored. They restart for each candidate.
    double n = 0, scr = 0, scr2 = 0, sdr = 0, sdr2 = 0, sdrcr = 0, scb = 0, scb2 = 0, sdb = 0, sdb2 = 0, sdbcb = 0;
    auto fl = [](double v) { return v < 0 ? std::size_t{0} : static_cast<std::size_t>(std::floor(v)); };
    for (std::size_t py = 0; py < preview.height; ++py) {
      const std::size_t ya = fl(static_cast<double>(py) * c.sy + c.y0);
      const std::size_t yb = std::min(fl(static_cast<double>(py + 1) * c.sy + c.y0), planes.height);
      if (ya >= yb) continue;
      for (std::size_t px = 0; px < preview.width; ++px) {
        const std::uint16_t* rgb = preview.samples.data() + 3 * (py * preview.width + px);
        const std::uint16_t mx = std::max({rgb[0], rgb[1], rgb[2]}), mn = std::min({rgb[0], rgb[1], rgb[2]});
        // Leaves out pixels with a channel at zero or with the brightest at 4096 or more; dark
        // blocks are dropped further down by their mean luma.
        if (mx >= 4096 || mn == 0) continue;
        const std::size_t xa = fl(static_cast<double>(px) * c.sx + c.x0);
        const std::size_t xb = std::min(fl(static_cast<double>(px + 1) * c.sx + c.x0), planes.width);
        if (xb <= xa) continue;
        double ysum = 0;
        for (std::size_t y = ya; y < yb; ++y)
          for (std::size_t x = xa; x < xb; ++x) ysum += planes.y[y * planes.width + x];
        const double ym = ysum / static_cast<double>((yb - ya) * (xb - xa));
        if (ym < 150) continue;
        // Rounds the chroma box outwards to cover the luma box and keeps it at least one sample
        // wide before clamping to the plane. Luma columns 3 to 5 use chroma columns 1 and 2.
        const std::size_t ca = xa / 2, cbx = std::min(std::max((xb + 1) / 2, xa / 2 + 1), half);
        const std::size_t ra = ya / planes.v,
                          rb = std::min(std::max((yb + planes.v - 1) / planes.v, ya / planes.v + 1), chroma_rows);
        double crsum = 0, cbsum = 0, count = 0;
        for (std::size_t r = ra; r < rb; ++r)
          for (std::size_t x = ca; x < cbx; ++x) {
            crsum += planes.cr[r * half + x];
            cbsum += planes.cb[r * half + x];
            ++count;
          }
        // Keeps the divisions below defined if clamping left the box empty.
        count = std::max(count, 1.0);
        const double dr = rgb[0] - ym, db = rgb[2] - ym, cr = crsum / count - 16384, cb = cbsum / count - 16384;
        n += 1;
        scr += cr, scr2 += cr * cr, sdr += dr, sdr2 += dr * dr, sdrcr += dr * cr;
        scb += cb, scb2 += cb * cb, sdb += db, sdb2 += db * db, sdbcb += db * cb;
      }
    }
    // Least squares for d = k * x + a, computed from the sums. Chroma -100, 0, 100 with
    // differences -140, 10, 160 would give k = 1.5 and a = 10. The intercept takes up a constant
    // offset between preview and luma, so that it does not distort the gain.
    auto fit = [&](double sx, double sx2, double sd, double sd2, double sdx) -> std::optional<std::pair<double, double>> {
      // Fewer than 500 usable pixels count as no fit.
      if (n < 500) return std::nullopt;
      const double d = n * sx2 - sx * sx;
      // d is n squared times the variance of the chroma. A nearly grey picture has almost none,
      // and the slope would be a division by about zero. The negated test also catches NaN.
      if (!(d > n * n * 1e-9)) return std::nullopt;
      const double k = (n * sdx - sd * sx) / d;
      const double a = (sd - k * sx) / n;
      // The sum of squared residuals, expanded so that it needs no second pass over the pixels.
      // Rounding can push it slightly below zero, hence the clamp.
      double e = sd2 - 2 * k * sdx - 2 * a * sd + k * k * sx2 + 2 * k * a * sx + n * a * a;
      if (e < 0) e = 0;
      return std::make_pair(k, e);
    };
    auto red = fit(scr, scr2, sdr, sdr2, sdrcr);
    if (!red) continue;
    auto blue = fit(scb, scb2, sdb, sdb2, sdbcb);
    if (!blue || !std::isfinite(red->first) || !std::isfinite(blue->first)) continue;
    // Divides by the number of samples, because candidates can differ in how many pixels they use.
    const double error = (red->second + blue->second) / (n + n);
    // The strict comparison keeps the earlier candidate on a tie.
    if (!best || error < best_error) {
      best = std::make_pair(red->first, blue->first);
      best_error = error;
    }
  }
  // The range check applies to the winner alone; if it fails, no other candidate is tried.
  if (!best || !(best->first >= 0.25 && best->first <= 16 && best->second >= 0.25 && best->second <= 16))
    return std::nullopt;
  return std::make_pair(static_cast<float>(best->first), static_cast<float>(best->second));
}

std::expected<RawImage, RawError> decode(const tiff::Tiff& t, const tiff::Ifd& raw, Bytes stream, Bytes file,
                                         bool info_only) {
  auto fi = ljpeg::frame_info_subsampled(stream);
  if (!fi) return std::unexpected(fi.error());
  auto layout = raw.u64s(50752);
  if (!layout || layout->size() != 3) return std::unexpected(RawError::corrupt("sRAW without slice layout"));
  if ((*layout)[0] >= 65 || (*layout)[1] == 0 || (*layout)[2] == 0) return std::unexpected(RawError::corrupt("sRAW slice layout"));
  std::vector<std::uint64_t> slices((*layout)[0], (*layout)[1]);
  slices.push_back((*layout)[2]);
  // v is the number of luma rows in a coded unit. A unit holds 2 * v luma samples plus one Cb and
  // one Cr, so m is 4 for v = 1 and 6 for v = 2. Slice widths count all these samples together.
  const std::uint64_t v = fi->v_factor, m = 2 * v + 2;
  for (std::uint64_t s : slices)
    if (s % m != 0) return std::unexpected(RawError::corrupt("sRAW slice is not a whole number of MCUs"));
  const std::uint64_t x = fi->width, y = fi->height;
  if (y != 0 && x > kMax / y) return std::unexpected(RawError::limit("sRAW frame too large"));
  const std::uint64_t luma = x * y;
  if (luma > kMax - luma / v) return std::unexpected(RawError::limit("sRAW frame too large"));
  // Cb and Cr each have one sample per 2 * v luma samples, so together they add luma / v. With v =
  // 2 the total is one and a half times the luma.
  const std::uint64_t total = luma + luma / v;
  std::uint64_t s = 0;
  for (std::uint64_t w : slices) {
    if (s > kMax - w) return std::unexpected(RawError::limit("sRAW slice widths"));
    s += w;
  }
  if (total == 0 || s == 0 || total % s != 0)
    return std::unexpected(RawError::corrupt("sRAW slices (" + std::to_string(s) + " samples per row) do not divide the frame (" +
                                             std::to_string(total) + " samples)"));
  // k is units per picture row and q the rows of units. With v = 2, s = 5184 and total = 2985984,
  // k is 864 and q is 576, so the picture is 1728 by 1152.
  const std::uint64_t k = s / m, q = total / s, w = 2 * k, h = q * v;
  // The division test comes first so that w * h cannot wrap in the second one.
  if ((h != 0 && w > kMax / h) || w * h >= 357913942) return std::unexpected(RawError::limit("sRAW image too large"));

  std::optional<tiff::makernote::MakerNote> note;
  if (const tiff::Ifd* exif = t.exif())
    if (const tiff::Entry* e = exif->get(37500)) note = tiff::makernote::parse_makernote(file, e->offset, e->count(), t.order);
  RawImage img;
  img.format = RawFormat::Cr2;
  img.width = static_cast<std::size_t>(w);
  img.height = static_cast<std::size_t>(h);
  img.samples_per_pixel = 3;
  img.bits_per_sample = 14;
  img.active_area = active_area(note, img.width, img.height);
  img.default_crop = {0, 0, img.active_area.width, img.active_area.height};
  img.black_level = BlackLevel::uniform(0.0f);
  // A black of 2048 gives (16383 - 2048) * 0.875, about 12543; with no black found it is about
  // 14335.
  img.white_level = {(16383.0f - colour_black(note)) * 0.875f};
  // Unit multipliers: unlike the mosaic path, white_balance is not consulted here.
  img.as_shot_multipliers = std::array<float, 3>{1, 1, 1};
  if (auto o = t.ifds[0].u16(274); o && *o >= 2 && *o <= 8) img.orientation = static_cast<std::uint8_t>(*o - 1);
  img.metadata = meta::exif::from_tiff(t);
  img.metadata.width = static_cast<std::uint32_t>(img.active_area.width);
  img.metadata.height = static_cast<std::uint32_t>(img.active_area.height);

  if (!info_only) {
    // The frame's planes and the picture's, the 16-bit preview the colour
    // gains are fitted to (read whole with its bytes), then the RGB samples.
    std::uint64_t preview = 0;
    // Four bytes per preview sample: two in the byte buffer and two in the converted samples,
    // which exist at the same time in read_preview.
    if (t.ifds.size() > 2)
      if (auto pi = t.ifds[2].image())
        preview = std::min<std::uint64_t>(3 * std::uint64_t{pi->width} * pi->height, 16777216) * 4;
    if (auto ok = internal::hold_decode(w, h, 4 * total + preview + 6 * w * h); !ok) return std::unexpected(ok.error());
    auto frame = ljpeg::decode_subsampled(stream, static_cast<std::size_t>(std::min<std::uint64_t>(total, kImageLimit)), true);
    if (!frame) return std::unexpected(frame.error());
    Planes p;
    p.width = img.width;
    p.height = img.height;
    p.v = static_cast<std::size_t>(v);
    p.y.assign(img.width * img.height, 0);
    p.cb.assign(static_cast<std::size_t>(k * q), 0);
    p.cr.assign(static_cast<std::size_t>(k * q), 0);
    const std::uint64_t frame_mcus = x / 2;
    // Counts the units in the slices already placed. It is both the unit column where the current
    // slice starts and, times q, the number of units stored before it.
    std::uint64_t c0 = 0;
    for (std::uint64_t sw : slices) {
      const std::uint64_t kk = sw / m;
      for (std::uint64_t r = 0; r < q; ++r)
        for (std::uint64_t j = 0; j < kk; ++j) {
          // Units are stored slice by slice, each slice row by row, so i is the unit's running
          // number. The next line finds it in the coded frame, whose rows have their own length.
          // With c0 = 0, kk = 100, r = 3 and j = 5, i is 305; at 200 units per coded row that is
          // row 1, unit 105.
          const std::uint64_t i = c0 * q + r * kk + j;
          const std::uint64_t fr = i / frame_mcus, fc = i % frame_mcus;
          for (std::uint64_t l = 0; l < v; ++l) {
            const std::uint64_t from = (fr * v + l) * x + 2 * fc;
            const std::uint64_t to = (r * v + l) * w + 2 * (c0 + j);
            // Positions outside either plane are skipped and keep the zero set above.
            if (from + 1 < frame->planes[0].size() && to + 1 < p.y.size()) {
              p.y[to] = frame->planes[0][from];
              p.y[to + 1] = frame->planes[0][from + 1];
            }
          }
          // Chroma has one sample per unit, so i indexes the decoded chroma planes directly, with
          // no split into row and column.
          const std::uint64_t ci = r * k + c0 + j;
          if (i < frame->planes[1].size() && ci < p.cb.size()) {
            p.cb[ci] = frame->planes[1][i];
            p.cr[ci] = frame->planes[2][i];
          }
        }
      c0 += kk;
    }
    // Gains of 1 remain when there is no readable preview or no acceptable fit; the picture is
    // still converted. The planes must be complete before this point, because fit_gains averages
    // them.
    float kr = 1, kb = 1;
    if (t.ifds.size() > 2)
      if (auto preview = read_preview(t, file))
        if (auto gains = fit_gains(p, img.active_area, *preview)) std::tie(kr, kb) = *gains;
    img.data = p.to_rgb(kr, kb);
  }
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

}  // namespace raw::vendor::cr2::sraw
