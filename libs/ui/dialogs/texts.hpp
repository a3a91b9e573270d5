// The dialogs' pure pieces: the per-language message templates, the gap
// of the auto-stack dialog as text and back, the capture-time example, the
// contact sheet's counts, the rename preview's key and rows, and the
// buttons of the object-mask model offer.
//
//   fmt_gap(90) == "1 min 30 s";  parse_gap("90ss") == 90.0
//   capture_example("a.jpg", "2024-05-01T10:00:00", -77400) == "a.jpg: 2024-05-01 10:00:00 → 2024-04-30 12:30:00"
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/i18n/i18n.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs {

// trimmed: white space removed at both ends.
std::string trimmed(std::string_view s);

// fill: each "{}" of `tmpl` replaced by the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string> args);


// not_available_yet: "{what} is not available yet", translated.
std::string not_available_yet(std::string_view what);

// Counted: the dialogs' photo counts, each a counted text of the catalogs
// (the form of the count's plural category in the UI language).
enum class Counted : std::uint8_t {
  Photos,       // "{} photo" / "{} photos"
  PhotosMatch,  // "{} photos match · updates automatically as photos change"
  PhotosNow,    // "{} photos now · updates automatically as photos change"
};
// photo_count: the photo count in the UI language ("1 photo", "2 photos",
// "2 Fotos", "2 张照片", "Фото: 2").
std::string photo_count(std::uint64_t n);
// photo_count_in: one of the counted texts filled with the count.
std::string photo_count_in(Counted c, std::uint64_t n);

// ---- auto-stack gap

// auto_stack_summary: "Creates 1 stack from 3 of the selected photos"
// (`selected`, else "… of the photos in view"), the stacks and the photos
// each in the form of their count, in the UI language; "–" for both
// counts while they are not known.
std::string auto_stack_summary(std::optional<std::pair<std::uint64_t, std::uint64_t>> counts, bool selected);
// culling_summary: what Assisted Culling scores: "the 3 selected photos"
// with two or more selected, else "the 12 photos in view", each counted,
// in the UI language.
std::string culling_summary(std::size_t selected, std::size_t in_view);
// fmt_gap: "{} s" under a minute, "{} min" / "{} min {} s" under an hour,
// "{} h" / "{} h {} min" under a day, else "1 day", in the UI language.
std::string fmt_gap(double seconds);
// parse_gap: a typed gap in seconds: trimmed, trailing "s" removed, then a
// decimal number; none when it does not read.
std::optional<double> parse_gap(std::string_view text);
// gap_position / gap_from_position: the gap slider's logarithmic scale
// over 0 … 86400 s (position 0 is 0 s, the smallest other gap 1 s).
double gap_position(double seconds);
double gap_from_position(double position);

// ---- capture time

inline constexpr std::string_view kEnterDate = "Enter a date as YYYY-MM-DD HH:MM:SS";
// capture_shift: the shift in seconds of the mode's editor against the
// photo's current time; none when "set" has no readable time.
std::optional<std::int64_t> capture_shift(std::string_view mode, std::string_view time, std::int32_t days,
                                          std::int32_t hours, std::int32_t minutes, float zone_hours,
                                          std::string_view current);
// capture_example: "{file}: {current} → {new}" ("T" shown as a space), or
// the request to enter a date when there is no shift or the result falls
// outside the years 0 … 9999.
std::string capture_example(std::string_view file_name, std::string_view current, std::optional<std::int64_t> shift);

// ---- contact sheet

struct SheetCounts {
  std::uint64_t columns = 1, rows = 1, pages = 0;
};
// sheet_counts: the grid brought into 1 … 8 columns and 1 … 10 rows, and
// the pages `photos` need.
SheetCounts sheet_counts(std::uint64_t photos, std::uint64_t columns, std::uint64_t rows);
// sheet_line: "12 selected photos · 1 page", each count in the form of its
// plural category in the UI language.
std::string sheet_line(std::uint64_t photos, std::uint64_t pages);

// ---- rename preview

// siphash13: SipHash-1-3 of the bytes with a zero key.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);
// rename_key: the preview's key over the template, start, catalog
// revision and target ids.
std::uint64_t rename_key(std::string_view tmpl, std::uint64_t start, std::uint64_t revision,
                         std::span<const std::uint64_t> ids);
inline constexpr std::size_t kPreviewRows = 6;
// more_line: "… and {} more" for the photos past the six shown, or none.
std::optional<std::string> more_line(std::size_t photos);

// ---- object-mask model offer

struct SamFacts {
  bool installed = false, running = false, by_hand = false, failed = false, pending = false;
};
// sam_cancel_label: "Close" or "Not Now"; sam_confirm_label: "Download",
// "Try Again", "Continue", or none (no confirm button).
std::string_view sam_cancel_label(const SamFacts& f);
std::optional<std::string_view> sam_confirm_label(const SamFacts& f);
// sam_progress: "{:.2} / {:.2} GB · {}".
std::string sam_progress(std::uint64_t done, std::uint64_t total, std::string_view file);
// sam_fraction: done ÷ total, 0 when the total is 0 (at most 1).
float sam_fraction(std::uint64_t done, std::uint64_t total);
// sam_size_text: the model's download size in gigabytes, one decimal ("3.4").
std::string sam_size_text();
// The page on getting the model and installing it by hand.
inline constexpr std::string_view kSamHelpUrl = "https://github.com/kessimbra/veloro/tree/main/docs/object-masks.md";

// object_mask_model_installed: the AI-mask service has its model.
bool object_mask_model_installed(const OmbrevalisApp& app);

// ---- About

// licence_line: "{licence} · Fonts: {}" with "Inter", and the Chinese
// fallback face after it when that face is loaded.
std::string licence_line(std::string_view licence, bool chinese_face);

}  // namespace ui::dialogs
