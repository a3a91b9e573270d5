// The Photo Merge texts built from numbers and words: the dialog's
// information line and photo count, and the toasts of a final merge, one
// template per interface language (the words put in them are translated).
//
//   info_line(Locale::En, "merge.hdr", info);  // "3 photos · exposures -2.0 / +0.0 / +2.0 EV"
//   toast_text(Locale::En, Outcome::added, "merge.hdr", "");  // "HDR merge added"
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::dialogs::merge {

// info_line: the line under the preview, from the preview's information.
std::string info_line(i18n::Locale locale, std::string_view command, const json::Value& info);
// count_line: "3 photos", "Fotos: 3" …
std::string count_line(i18n::Locale locale, std::size_t n);
// progress_line: "Aligning… 42%", the merge's stage in the language
// ("Ausrichten… 42 %").
std::string progress_line(i18n::Locale locale, std::string_view stage, float fraction);
// stage_word: a stage the merge reports ("Aligning"), in the language.
std::string stage_word(i18n::Locale locale, std::string_view stage);
// error_text: why a merge cannot be made, as the engine says it ("the
// photos don't overlap enough to be stitched"), shown alone as a sentence
// in the language.
std::string error_text(i18n::Locale locale, std::string_view error);
// reason: the same as part of a sentence ("the photos don't overlap enough
// to be stitched", "die Fotos …"), as a merge's refusal is answered.
std::string reason(i18n::Locale locale, std::string_view error);

// existing: the merge equals a photo already in the library, which is
// selected instead of a new one.
enum class Outcome : std::uint8_t { added, existing, cancelled, failed };
// kind_word: "Panorama", "HDR panorama" or "HDR", translated.
std::string kind_word(i18n::Locale locale, std::string_view command);
// NameOf: the file name of a library photo, by id.
using NameOf = std::function<std::string(std::uint64_t)>;
// left_out_line: "3 of 4 photos: IMG_4.jpg does not overlap enough" (or
// "… has too few features to be placed", those in "featureless") from a
// panorama's information ("used" and "leftOut"), "4 of 5 photos: IMG_2.jpg
// does not match the others", "… IMG_2.jpg is black" (those in "black",
// "white", "noUsablePixels") or "… IMG_1.jpg could not be measured"
// (those in "unmeasured") from an HDR merge's, and of each kind from an
// HDR panorama's (its photos of another scene in "unmatched"), the
// reasons joined by "; "; empty when it used every photo.
std::string left_out_line(i18n::Locale locale, std::string_view command, const json::Value& info,
                          const NameOf& name_of);
// warning_text: a merge's "warning" in the language: left_out_line,
// exif_line and folded_line, joined by "; "; empty when it names nothing.
std::string warning_text(i18n::Locale locale, std::string_view command, const json::Value& info,
                         const NameOf& name_of);
// exif_line: "The EXIF exposure of IMG_1.jpg was set aside: its pixels say
// otherwise" from an HDR merge's information ("exifSetAside"); empty when
// it followed every photo's EXIF.
std::string exif_line(i18n::Locale locale, const json::Value& info, const NameOf& name_of);
// folded_line: "IMG_3.jpg lies on top of another photo" from a panorama's
// information ("folded": views it placed on top of others, as a pattern
// repeating about their spacing places them); empty when it placed none so.
std::string folded_line(i18n::Locale locale, const json::Value& info, const NameOf& name_of);
// toast_text: the final merge's toast for its outcome.
std::string toast_text(i18n::Locale locale, Outcome outcome, std::string_view command, std::string_view error);
// follow_up_line: "Auto Settings were not applied: …" from a filed merge's
// information when its automatic settings step failed (the photo is filed
// without them); empty otherwise.
std::string follow_up_line(i18n::Locale locale, const json::Value& info);
// FiledToast: the toast of a filed merge, added or found in the library,
// with what it left out and the filing steps it could not apply; `warns`
// when it names any of those (such a toast stays to be read).
struct FiledToast {
  std::string text;
  bool warns = false;
};
// `selected`: the photo found in the library was selected (not when the
// user had moved on while the merge ran).
FiledToast filed_toast(i18n::Locale locale, std::string_view command, const json::Value& info, const NameOf& name_of,
                       bool selected = true);

}  // namespace ui::dialogs::merge
