// The EXIF block of exported files: camera, exposure, date (with its
// fraction and UTC offset), orientation and position in IFD0, an EXIF
// directory and a GPS directory; the EXIF directory alone for files that
// carry their own IFD0 (merged DNGs).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>

#include "meta/exif.hpp"
#include "meta/internal/text.hpp"
#include "tiff/writer.hpp"

namespace meta::exif {

namespace {

using tiff::Value;

// A NaN, zero or negative gives 0, and values from 4294967295 up give that maximum, because
// converting a double outside the range of the target type is undefined in C++. In between the
// fraction is cut off, not rounded.
std::uint32_t sat_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

Value rational(double v) {
  const auto [n, d] = tiff::writer::rational(v);
  return Value::rationals({tiff::URational{n, d}});
}

// dms gives degrees, minutes and thousandths of seconds of |v|; the seconds
// are not carried into the minutes.
Value dms(double v) {
  // The sign is lost here, so a caller has to store it in a reference entry of its own, as
  // add_gps_directory does with entries 1 and 3.
  const double a = std::fabs(v);
  const double d = std::floor(a);
  const double m = std::floor((a - d) * 60.0);
  // For 48.8584 the degrees are 48, 0.8584 * 60 = 51.504 gives 51 minutes, and the 0.0084 degrees
  // left over give 30.24 seconds, stored as 30240/1000.
  const double s = ((a - d) - m / 60.0) * 3600.0;
  return Value::rationals({tiff::URational{sat_u32(d), 1}, tiff::URational{sat_u32(m), 1},
                           tiff::URational{sat_u32(internal::round_half_away(s * 1000.0)), 1000}});
}

std::string date_text(const datetime::DateTime& d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u:%02u:%02u %02u:%02u:%02u", static_cast<unsigned>(d.year),
                static_cast<unsigned>(d.month), static_cast<unsigned>(d.day), static_cast<unsigned>(d.hour),
                static_cast<unsigned>(d.minute), static_cast<unsigned>(d.second));
  return buf;
}

// offset_text writes a UTC offset as EXIF wants it: "+05:30", "-03:00".
std::string offset_text(std::int16_t minutes) {
  // Widening to int first keeps the absolute value of -32768 representable. The sign is taken from
  // minutes and not from the hours, so -30 gives "-00:30"; the % 100 holds the hours to two
  // digits.
  const int a = std::abs(static_cast<int>(minutes));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60 % 100, a % 60);
  return buf;
}

// An absent text and an empty one are treated alike: no entry is set. A text of spaces counts as
// content and is written.
void set_text(tiff::writer::IfdBuilder& b, std::uint16_t tag, const std::optional<std::string>& v) {
  if (v && !v->empty()) b.set(tag, Value::ascii(*v));
}

// Zero, negative, infinite and NaN values are refused, so an exposure time of 0 leaves its tag
// out.
bool usable(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

}  // namespace

// Sets nothing in ifd0 but the child directory, which is why it also serves a file that brings its
// own IFD0. The version entry is set unconditionally, so the directory is never empty. A null
// picture leaves out the entries that describe pixels.
void add_exif_directory(tiff::writer::IfdBuilder& ifd0, const Metadata& m, const Picture* picture) {
  tiff::writer::IfdBuilder exif;
  exif.set(36864, Value::undefined({'0', '2', '3', '2'}));
  if (picture) {
    exif.set(40960, Value::undefined({'0', '1', '0', '0'}));
    // 1 stands for sRGB and 0xFFFF for uncalibrated, the EXIF value for other colour spaces.
    exif.set(40961, Value::shorts({static_cast<std::uint16_t>(picture->srgb ? 1 : 0xFFFF)}));
    if (picture->jpeg) {
      // What compressed (JPEG) data must say of itself.
      exif.set(37121, Value::undefined({1, 2, 3, 0}));
      exif.set(40962, Value::longs({picture->width}));
      exif.set(40963, Value::longs({picture->height}));
    }
  }
  if (m.captured) {
    // The capture time with its fraction and its UTC offset, for the time of
    // the file (306), of the capture and of digitizing, which are the same.
    exif.set(36867, Value::ascii(date_text(*m.captured)));
    exif.set(36868, Value::ascii(date_text(*m.captured)));
    // A time without an offset gets no offset tags, which keeps a local time distinct from UTC; an
    // offset of 0 is present and writes "+00:00".
    if (m.captured->offset_minutes) {
      const std::string offset = offset_text(*m.captured->offset_minutes);
      for (std::uint16_t tag : {36880, 36881, 36882}) exif.set(tag, Value::ascii(offset));
    }
    if (m.captured->millis > 0) {
      char sub[8];
      // The digits are read as a decimal fraction, so the zero padding matters: 7 ms must be
      // "007", since "7" would mean 700 ms. The % 1000 keeps the text at three digits.
      std::snprintf(sub, sizeof sub, "%03u", static_cast<unsigned>(m.captured->millis % 1000));
      for (std::uint16_t tag : {37520, 37521, 37522}) exif.set(tag, Value::ascii(sub));
    }
  }
  if (usable(m.exposure_time)) exif.set(33434, rational(*m.exposure_time));
  if (usable(m.f_number)) exif.set(33437, rational(*m.f_number));
  if (usable(m.focal_mm)) exif.set(37386, rational(*m.focal_mm));
  // The tag holds 16 bits, so larger values stop at 65535; a bare cast would turn 102400 into
  // 36864.
  if (m.iso) exif.set(34855, Value::shorts({static_cast<std::uint16_t>(std::min<std::uint32_t>(*m.iso, 65535))}));
  set_text(exif, 42035, m.lens_make);
  set_text(exif, 42036, m.lens_model);
  // Zero and negative values are meaningful for a bias, so usable() is not asked and the rational
  // is a signed one.
  if (m.exposure_bias) {
    const auto [n, d] = tiff::writer::srational(*m.exposure_bias);
    exif.set(37380, Value::srationals({tiff::SRational{n, d}}));
  }
  ifd0.set_child(34665, std::move(exif));
}

void add_gps_directory(tiff::writer::IfdBuilder& ifd0, const Metadata& m) {
  if (!m.gps) return;
  tiff::writer::IfdBuilder gps;
  gps.set(0, Value::byte({2, 3, 0, 0}));
  // The comparison is false for -0.0, which therefore gets "N" here and "E" below.
  gps.set(1, Value::ascii(m.gps->lat < 0 ? "S" : "N"));
  gps.set(2, dms(m.gps->lat));
  gps.set(3, Value::ascii(m.gps->lon < 0 ? "W" : "E"));
  gps.set(4, dms(m.gps->lon));
  // Entries 5 and 6 go together: the first says whether the altitude is below sea level, the
  // second holds its size. -12.5 becomes 1 and 125/10.
  if (m.gps->alt) {
    gps.set(5, Value::byte({static_cast<std::uint8_t>(*m.gps->alt < 0 ? 1 : 0)}));
    gps.set(6, rational(std::fabs(*m.gps->alt)));
  }
  ifd0.set_child(34853, std::move(gps));
}

namespace {

std::vector<std::uint8_t> exif_block(const Metadata& m, const Picture* picture) {
  tiff::writer::IfdBuilder ifd0;
  set_text(ifd0, 271, m.make);
  set_text(ifd0, 272, m.model);
  set_text(ifd0, 305, m.software);
  set_text(ifd0, 315, m.creator);
  set_text(ifd0, 33432, m.copyright);
  set_text(ifd0, 270, m.caption);
  if (m.captured) ifd0.set(306, Value::ascii(date_text(*m.captured)));
  // The record counts orientations from 0 and the tag from 1, so 5 is written as 6.
  if (m.orientation) ifd0.set(274, Value::shorts({static_cast<std::uint16_t>(*m.orientation + 1)}));
  // A ppi of 0 means no known resolution and drops the unit along with both values; unit 2 is the
  // inch.
  if (picture && picture->ppi != 0) {
    ifd0.set(282, Value::rationals({tiff::URational{picture->ppi, 1}}));
    ifd0.set(283, Value::rationals({tiff::URational{picture->ppi, 1}}));
    ifd0.set(296, Value::shorts({2}));
  }
  if (picture && picture->jpeg) ifd0.set(531, Value::shorts({1}));
  add_exif_directory(ifd0, m, picture);
  add_gps_directory(ifd0, m);
  tiff::writer::TiffWriter w;
  w.order = tiff::ByteOrder::Little;
  w.bigtiff = false;
  auto out = w.write({ifd0});
  // A failed write is reported as an empty vector, so callers tell failure from a block by its
  // size.
  if (!out) return {};
  return std::move(*out);
}

}  // namespace

std::vector<std::uint8_t> write_exif(const Metadata& m) { return exif_block(m, nullptr); }

std::vector<std::uint8_t> write_exif(const Metadata& m, const Picture& picture) { return exif_block(m, &picture); }

}  // namespace meta::exif
