/*
 * Most functions here turn a count, a time or a state into dialog text: i18n::tr or tr_count picks
 * the template for the UI language, and fill puts the values in, so the template decides the word
 * order and the count decides the plural form. The rest are plain calculations, such as slider
 * positions, page counts and a hash. Nothing is stored between calls, so a text has to be built
 * again after the language changes. For capture times, capture_shift runs first and its optional
 * result goes to capture_example.
 */
#include "ui/dialogs/texts.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <algorithm>

#include "catalog/dates.hpp"
#include "engine/segment/segment.hpp"
#include "catalog/stacks.hpp"
#include "ui/app/app.hpp"

namespace ui::dialogs {

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // Text of white space alone ends here; substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string fill(std::string_view tmpl, std::initializer_list<std::string> args) {
  std::string out;
  // One pass from left to right, and inserted text is not scanned again, so a file name containing
  // "{}" stays as it is. Placeholders beyond the last argument are kept literally, and surplus
  // arguments are dropped.
  auto next = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::string not_available_yet(std::string_view what) {
  return fill(std::string(i18n::tr("{} is not available yet")), {std::string(i18n::tr(what))});
}

std::string photo_count(std::uint64_t n) { return photo_count_in(Counted::Photos, n); }

std::string photo_count_in(Counted c, std::uint64_t n) {
  std::string_view t;
  switch (c) {
    case Counted::Photos: t = i18n::tr_count(n, "{} photo", "{} photos"); break;
    case Counted::PhotosMatch:
      t = i18n::tr_count(n, "{} photo match · updates automatically as photos change",
                         "{} photos match · updates automatically as photos change");
      break;
    case Counted::PhotosNow:
      t = i18n::tr_count(n, "{} photo now · updates automatically as photos change",
                         "{} photos now · updates automatically as photos change");
      break;
  }
  return fill(t, {std::to_string(n)});
}

// ---- auto-stack gap

std::string auto_stack_summary(std::optional<std::pair<std::uint64_t, std::uint64_t>> counts, bool selected) {
  // Each count takes its own form: the stacks in the sentence, the photos
  // in the piece that names where they come from ("из 21 выделенного фото").
  if (!counts) {
    // With no number there is no plural form to choose, so the plain tr lookup is used.
    const std::string from = fill(std::string(i18n::tr(selected ? "{} of the selected photos" : "{} of the photos in view")), {"–"});
    return fill(std::string(i18n::tr("Creates {} stacks from {}")), {"–", from});
  }
  const auto [stacks, photos] = *counts;
  // English has one wording for every count, yet both forms are passed because other languages
  // differ: Russian needs another ending for 21 than for 60.
  const std::string from =
      fill(std::string(i18n::tr_count(photos, selected ? "{} of the selected photos" : "{} of the photos in view",
                                      selected ? "{} of the selected photos" : "{} of the photos in view")),
           {std::to_string(photos)});
  return fill(std::string(i18n::tr_count(stacks, "Creates {} stack from {}", "Creates {} stacks from {}")),
              {std::to_string(stacks), from});
}

std::string culling_summary(std::size_t selected, std::size_t in_view) {
  // A single selected photo counts as no selection, so the scope is then the whole view.
  const std::string scope =
      selected < 2 ? fill(std::string(i18n::tr_count(in_view, "the {} photo in view", "the {} photos in view")),
                          {std::to_string(in_view)})
                   : fill(std::string(i18n::tr_count(selected, "the {} selected photo", "the {} selected photos")),
                          {std::to_string(selected)});
  return fill(std::string(i18n::tr("Scores {} for focus and exposure and finds similar shots taken within seconds of "
                                   "each other (bursts).")),
              {scope});
}

std::string fmt_gap(double seconds) {
  std::uint64_t n = 0;
  // Rounding comes before the split into units, so 59.5 becomes 60 and reads "1 min", not "60 s".
  const double r = std::round(seconds);
  // Casting NaN, a negative or a too large double to an unsigned integer is undefined, so these
  // cases are settled before the cast.
  if (std::isnan(r) || r <= 0)
    n = 0;
  else if (r >= 18446744073709551615.0)
    n = std::numeric_limits<std::uint64_t>::max();
  else
    n = static_cast<std::uint64_t>(r);
  // The units in the language ("1 мин 30 с", "1分30秒").
  const auto number = [](std::uint64_t v) { return std::to_string(v); };
  if (n < 60) return fill(std::string(i18n::tr("{} s")), {number(n)});
  if (n < 3600) {
    const std::uint64_t m = n / 60, s = n - 60 * m;
    return s == 0 ? fill(std::string(i18n::tr("{} min")), {number(m)})
                  : fill(std::string(i18n::tr("{} min {} s")), {number(m), number(s)});
  }
  if (n <= 86399) {
    // Seconds left over are dropped, but they still select the longer form: 3630 gives h = 1 and
    // rest = 30, hence "1 h 0 min".
    const std::uint64_t h = n / 3600, rest = n - 3600 * h;
    return rest == 0 ? fill(std::string(i18n::tr("{} h")), {number(h)})
                     : fill(std::string(i18n::tr("{} h {} min")), {number(h), number(rest / 60)});
  }
  return std::string(i18n::tr("1 day"));
}

std::optional<double> parse_gap(std::string_view text) {
  // Trimming happens once, before the "s" is removed. "90 s" therefore becomes "90 " with a space
  // at its end, and is refused below.
  std::string t = trimmed(text);
  while (!t.empty() && t.back() == 's') t.pop_back();
  if (t.empty()) return std::nullopt;
  double v = 0;
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data(), end, v, std::chars_format::general);
  // The number must use up the whole text; without the p != end test "1 min" would read as 1.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

namespace {
constexpr double kDay = 86400.0;
// Position 0 is 0 s; positions above spread 1 s … a day logarithmically.
constexpr double kFloorPos = 0.02;
}  // namespace

double gap_position(double seconds) {
  // The negated comparison also catches NaN. Below one second the scale is linear, because the
  // logarithm would go negative: 0.5 s sits at 0.01.
  if (!(seconds >= 1)) return std::isnan(seconds) ? 0 : std::max(0.0, seconds) * kFloorPos;
  if (seconds >= kDay) return 1;
  // log(1) is 0, so 1 s lands exactly on kFloorPos and joins the linear part without a jump. 3600
  // s gives 0.02 + 0.98 × 0.7204, about 0.726.
  return kFloorPos + (1 - kFloorPos) * std::log(seconds) / std::log(kDay);
}

// Inverse of gap_position, with the same break at kFloorPos; change both together. The ends return
// exact values instead of passing through exp. Position 0.51 is halfway up the logarithmic part
// and gives √86400, about 294 s.
double gap_from_position(double position) {
  if (!(position > 0)) return 0;
  if (position >= 1) return kDay;
  if (position < kFloorPos) return position / kFloorPos;
  return std::exp((position - kFloorPos) / (1 - kFloorPos) * std::log(kDay));
}

// ---- capture time

std::optional<std::int64_t> capture_shift(std::string_view mode, std::string_view time, std::int32_t days,
                                          std::int32_t hours, std::int32_t minutes, float zone_hours,
                                          std::string_view current) {
  if (mode == "set") {
    // Typed time is normalized first, so a bare date works as midnight: "2024-05-01" against 10:00
    // on that day gives -36000.
    auto norm = catalog::dates::normalize_iso(time);
    if (!norm) return std::nullopt;
    auto to = catalog::stacks::iso_seconds(*norm);
    auto from = catalog::stacks::iso_seconds(current);
    if (!to || !from) return std::nullopt;
    return *to - *from;
  }
  // Each part is widened before multiplying, since days × 86400 passes the 32-bit range after
  // 24855 days. Signs may be mixed: -1 day, 2 hours and 30 minutes make -77400.
  if (mode == "shift")
    return static_cast<std::int64_t>(days) * 86400 + static_cast<std::int64_t>(hours) * 3600 +
           static_cast<std::int64_t>(minutes) * 60;
  // Every mode other than "set" and "shift" ends up here. An offset of 1.5 hours gives 5400; NaN
  // or infinity gives 0, as neither can be cast.
  const double s = static_cast<double>(zone_hours) * 3600.0;
  return std::isfinite(s) ? static_cast<std::int64_t>(std::round(s)) : 0;
}

namespace {
std::string spaced(std::string_view iso) {
  std::string s(iso);
  for (char& c : s)
    if (c == 'T') c = ' ';
  return s;
}
}  // namespace

std::string capture_example(std::string_view file_name, std::string_view current, std::optional<std::int64_t> shift) {
  if (!shift) return std::string(i18n::tr(kEnterDate));
  // The shift is applied to the text as it came; spaced is used for display only, after the
  // calculation.
  auto moved = catalog::dates::shift_iso(current, *shift);
  if (!moved) return std::string(i18n::tr(kEnterDate));
  return fill("{}: {} → {}", {std::string(file_name), spaced(current), spaced(*moved)});
}

// ---- contact sheet

SheetCounts sheet_counts(std::uint64_t photos, std::uint64_t columns, std::uint64_t rows) {
  SheetCounts c;
  // Clamping first keeps the divisor at 1 or more. 0 columns and 20 rows become 1 × 10.
  c.columns = std::clamp<std::uint64_t>(columns, 1, 8);
  c.rows = std::clamp<std::uint64_t>(rows, 1, 10);
  const std::uint64_t per = c.columns * c.rows;
  // Division rounding up: 13 photos on 3 × 4 give (13 + 11) / 12 = 2, and no photos give 0 pages.
  c.pages = (photos + per - 1) / per;
  return c;
}

std::string sheet_line(std::uint64_t photos, std::uint64_t pages) {
  return fill(std::string(i18n::tr_count(photos, "{} selected photo", "{} selected photos")), {std::to_string(photos)}) +
         " · " + fill(std::string(i18n::tr_count(pages, "{} page", "{} pages")), {std::to_string(pages)});
}

// ---- rename preview

namespace {

// Running state of SipHash: four words that block mixes with each message word. The caller does
// the padding and the finalisation.
struct Sip {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  // b has to stay within 1 … 63, since shifting a 64-bit value by 64 is undefined.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    // Each step uses the words just changed by the one before, so reordering them changes every
    // hash.
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  Sip s;  // a zero key leaves the constants as they are
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Bytes are assembled by shifts, lowest first, so the hash does not depend on the machine's
    // byte order.
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(bytes[i + b]) << (8 * b);
    s.block(m);
  }
  // The last word carries the length modulo 256 in its top byte and up to seven leftover bytes
  // below. It is mixed in even when nothing is left over. For 20 bytes, whole is 16 and four bytes
  // remain.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  s.block(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t rename_key(std::string_view tmpl, std::uint64_t start, std::uint64_t revision,
                         std::span<const std::uint64_t> ids) {
  std::vector<std::uint8_t> bytes(tmpl.begin(), tmpl.end());
  // 0xFF never occurs in UTF-8, so it marks where the template ends. The numbers after it have a
  // fixed width of eight bytes, which keeps different inputs from running together. "{name}" with
  // two ids makes 6 + 1 + 5 × 8 = 47 bytes.
  bytes.push_back(0xFF);
  auto put = [&](std::uint64_t v) {
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  };
  put(start);
  put(revision);
  put(ids.size());
  for (std::uint64_t id : ids) put(id);
  return siphash13(bytes);
}

std::optional<std::string> more_line(std::size_t photos) {
  // This test also keeps the unsigned subtraction below from wrapping.
  if (photos <= kPreviewRows) return std::nullopt;
  return fill(std::string(i18n::tr("… and {} more")), {std::to_string(photos - kPreviewRows)});
}

// ---- object-mask model offer

std::string_view sam_cancel_label(const SamFacts& f) {
  return f.installed || f.running || f.by_hand ? "Close" : "Not Now";
}

std::optional<std::string_view> sam_confirm_label(const SamFacts& f) {
  // Must come before the next test, which would otherwise hide the button for any installed model.
  // A pending action alone changes nothing: it counts only once the model is installed.
  if (f.pending && f.installed) return "Continue";
  if (f.installed || f.running || f.by_hand) return std::nullopt;
  return f.failed ? "Try Again" : "Download";
}

std::string sam_progress(std::uint64_t done, std::uint64_t total, std::string_view file) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f / %.2f GB · ", static_cast<double>(done) / 1e9,
                static_cast<double>(total) / 1e9);
  // The file name is appended outside the fixed buffer, so its length cannot cut the text short.
  return buf + std::string(file);
}

float sam_fraction(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0.0f;
  // The cap keeps a progress bar within its range when more bytes are reported than the total.
  return static_cast<float>(std::min(1.0, static_cast<double>(done) / static_cast<double>(total)));
}

std::string sam_size_text() {
  char buf[32];
  // Gigabytes are 10^9 bytes here, as in sam_progress, so the offer and the progress line agree.
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(engine::segment::kModelBytes) / 1e9);
  return buf;
}

bool object_mask_model_installed(const OmbrevalisApp& app) { return app.masks->download_status().installed; }

// ---- About

std::string licence_line(std::string_view licence, bool chinese_face) {
  return fill(std::string(i18n::tr("{} · Fonts: {}")), {std::string(licence), chinese_face ? "Inter / Noto Sans CJK SC" : "Inter"});
}

}  // namespace ui::dialogs
