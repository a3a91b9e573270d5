#include "ui/dialogs/merge/texts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <vector>

#include "json/json.hpp"

namespace ui::dialogs::merge {
namespace {

using i18n::Locale;

// fill: each "{}" of the template replaced by the next text.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

std::string number(const char* spec, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, spec, v);
  return buf;
}

// projection_word: the projection the information names ("cylindrical"),
// in the language; a name it does not know as it is.
std::string projection_word(Locale locale, std::string_view projection) {
  for (const auto& [value, word] : {std::pair{"spherical", "spherical"}, std::pair{"cylindrical", "cylindrical"},
                                     std::pair{"perspective", "perspective"}})
    if (projection == value) return std::string(i18n::tr(locale, word));
  return std::string(projection);
}

// merge_reason: the engine's reason in the language; a file's ("…/IMG_1.jpg:
// could not read a photo: …") with its reason after it translated; a
// reason of parts ("too few photos left to merge: IMG_1.jpg is black;
// IMG_2.jpg could not be measured"), each part; a reason of two sentences
// that the catalogs hold as one template ("IMG_1.jpg is a demo photo;
// Photo Merge needs photo files"), whole.
std::string merge_reason(Locale locale, std::string_view error) {
  if (i18n::template_holds(error, "; ")) return i18n::tr_filled(locale, error);
  if (const std::size_t semicolon = error.find("; "); semicolon != std::string_view::npos) {
    return merge_reason(locale, error.substr(0, semicolon)) + "; " + merge_reason(locale, error.substr(semicolon + 2));
  }
  const std::size_t colon = error.find(": ");
  if (colon != std::string_view::npos && colon > 0 && error.substr(0, colon).find(' ') == std::string_view::npos)
    return std::string(error.substr(0, colon + 2)) + merge_reason(locale, error.substr(colon + 2));
  return i18n::tr_filled(locale, error);
}

double entry(const json::Value* list, std::size_t i) {
  const json::Array* a = list ? list->if_array() : nullptr;
  if (!a || a->size() <= i) return 0.0;
  return (*a)[i].number().value_or(0.0);
}

// Named: the file names of some of a merge's photos, and how many.
struct Named {
  std::string names;
  std::size_t count = 0;
};

// named: the photos of the list at `key` that `keep` takes, by name.
template <class Keep>
Named named(const json::Value& info, std::string_view key, const NameOf& name_of, Keep&& keep) {
  const json::Value* list = info.find(key);
  const json::Array* ids = list ? list->if_array() : nullptr;
  Named out;
  if (!ids) return out;
  for (const json::Value& id : *ids) {
    if (!keep(id)) continue;
    if (out.count++ > 0) out.names += ", ";
    const auto v = id.if_u64();
    out.names += v ? name_of(*v) : json::to_text(id);
  }
  return out;
}

bool listed(const json::Value& info, std::string_view key, const json::Value& id) {
  const json::Value* list = info.find(key);
  const json::Array* ids = list ? list->if_array() : nullptr;
  return ids && std::ranges::find(*ids, id) != ids->end();
}

// Reason: one reason a merge leaves photos out, the photos it holds for
// listed at `key` of the information (none: those left out for no other
// reason), with its templates counted by the photos it names: with the
// photo counts (`counted_*`) when it comes first, else alone (`plain_*`).
struct Reason {
  std::string_view key;
  std::string_view counted_one, counted_other, plain_one, plain_other;
};

// reason_line: the line naming the photos a merge left out, each reason
// of `reasons` that names some in turn, joined by "; "; the one at
// `by_default` is that of a photo left out that no other's key lists.
std::string reason_line(Locale locale, const json::Value& info, const NameOf& name_of,
                        std::span<const Reason* const> reasons, std::size_t by_default, const std::string (&counts)[2]) {
  auto of_reason = [&](const json::Value& id) {
    for (std::size_t r = 0; r < reasons.size(); ++r) {
      if (r != by_default && listed(info, reasons[r]->key, id)) return r;
    }
    return by_default;
  };
  std::string line;
  for (std::size_t r = 0; r < reasons.size(); ++r) {
    const Named these = named(info, "leftOut", name_of, [&](const json::Value& id) { return of_reason(id) == r; });
    if (these.count == 0) continue;
    const Reason& why = *reasons[r];
    if (line.empty()) {
      line = fill(i18n::tr_count(locale, these.count, why.counted_one, why.counted_other), {counts[0], counts[1], these.names});
    } else {
      line += "; " + fill(i18n::tr_count(locale, these.count, why.plain_one, why.plain_other), {these.names});
    }
  }
  return line;
}

constexpr Reason kUnmatched{"unmatched", "{} of {} photos: {} does not match the others",
                            "{} of {} photos: {} do not match the others", "{} does not match the others",
                            "{} do not match the others"};
constexpr Reason kBlack{"black", "{} of {} photos: {} is black", "{} of {} photos: {} are black", "{} is black",
                        "{} are black"};
constexpr Reason kWhite{"white", "{} of {} photos: {} is white", "{} of {} photos: {} are white", "{} is white",
                        "{} are white"};
constexpr Reason kNoPixels{"noUsablePixels", "{} of {} photos: {} has no usable pixels",
                           "{} of {} photos: {} have no usable pixels", "{} has no usable pixels",
                           "{} have no usable pixels"};
constexpr Reason kUnmeasured{"unmeasured", "{} of {} photos: {} could not be measured",
                             "{} of {} photos: {} could not be measured", "{} could not be measured",
                             "{} could not be measured"};
constexpr Reason kApart{"", "{} of {} photos: {} does not overlap enough", "{} of {} photos: {} do not overlap enough",
                        "{} does not overlap enough", "{} do not overlap enough"};
constexpr Reason kFewShared{"fewSharedFeatures", "{} of {} photos: {} has too few features in the part it shares",
                            "{} of {} photos: {} have too few features in the parts they share",
                            "{} has too few features in the part it shares",
                            "{} have too few features in the parts they share"};
constexpr Reason kFeatureless{"featureless", "{} of {} photos: {} has too few features to be placed",
                              "{} of {} photos: {} have too few features to be placed",
                              "{} has too few features to be placed", "{} have too few features to be placed"};
// The reasons in the order the engine names them: an HDR merge's (a photo
// of another scene by default), a panorama's and an HDR panorama's (a view
// that overlaps too little by default).
constexpr const Reason* kHdrReasons[] = {&kUnmatched, &kBlack, &kWhite, &kNoPixels, &kUnmeasured};
constexpr const Reason* kPanoReasons[] = {&kUnmatched, &kBlack,  &kWhite,     &kNoPixels,
                                          &kUnmeasured, &kApart, &kFewShared, &kFeatureless};

}  // namespace

std::string info_line(Locale locale, std::string_view command, const json::Value& info) {
  if (command == "merge.hdr") {
    std::vector<std::string> evs;
    if (const json::Value* ev = info.find("ev"); ev && ev->is_array()) {
      for (const json::Value& v : ev->as_array())
        if (v.is_number()) evs.push_back(i18n::local_number(locale, number("%+.1f", *v.number())));
    }
    std::string joined;
    for (std::size_t i = 0; i < evs.size(); ++i) joined += (i ? " / " : "") + evs[i];
    return fill(i18n::tr_count(locale, evs.size(), "{} photos · exposures {} EV", "{} photos · exposures {} EV"),
                {std::to_string(evs.size()), joined});
  }
  const json::Value* used = info.find("used");
  const std::size_t n = used && used->is_array() ? used->as_array().size() : 0;
  const json::Value* p = info.find("projection");
  const std::string projection = p && p->is_string() ? p->as_string() : "";
  const json::Value* fov = info.find("fov");
  return fill(i18n::tr_count(locale, n, "{} photos · {} · {}° × {}°", "{} photos · {} · {}° × {}°"),
              {std::to_string(n), projection_word(locale, projection), number("%.0f", entry(fov, 0)),
               number("%.0f", entry(fov, 1))});
}

std::string left_out_line(Locale locale, std::string_view command, const json::Value& info, const NameOf& name_of) {
  const json::Value* out = info.find("leftOut");
  const json::Array* ids = out ? out->if_array() : nullptr;
  if (!ids || ids->empty()) return "";
  const json::Value* used = info.find("used");
  const std::size_t placed = used && used->is_array() ? used->as_array().size() : 0;
  const std::string counts[] = {std::to_string(placed), std::to_string(placed + ids->size())};
  // An HDR merge leaves out photos of another scene unless it names them
  // otherwise; a panorama, views that overlap too little (an HDR
  // panorama names its brackets' photos of another scene as such).
  if (command == "merge.hdr") return reason_line(locale, info, name_of, kHdrReasons, 0, counts);
  return reason_line(locale, info, name_of, kPanoReasons, 5, counts);
}

std::string folded_line(Locale locale, const json::Value& info, const NameOf& name_of) {
  const Named on_top = named(info, "folded", name_of, [](const json::Value&) { return true; });
  if (on_top.count == 0) return "";
  return fill(i18n::tr_count(locale, on_top.count, "{} lies on top of another photo", "{} lie on top of other photos"),
              {on_top.names});
}

std::string warning_text(Locale locale, std::string_view command, const json::Value& info, const NameOf& name_of) {
  std::string text;
  for (const std::string& line : {left_out_line(locale, command, info, name_of), exif_line(locale, info, name_of),
                                  folded_line(locale, info, name_of)}) {
    if (!line.empty()) text += (text.empty() ? "" : "; ") + line;
  }
  return text;
}

std::string exif_line(Locale locale, const json::Value& info, const NameOf& name_of) {
  const Named aside = named(info, "exifSetAside", name_of, [](const json::Value&) { return true; });
  if (aside.count == 0) return "";
  return fill(i18n::tr_count(locale, aside.count, "The EXIF exposure of {} was set aside: its pixels say otherwise",
                             "The EXIF exposures of {} were set aside: their pixels say otherwise"),
              {aside.names});
}


std::string count_line(Locale locale, std::size_t n) {
  return fill(i18n::tr_count(locale, n, "{} photo", "{} photos"), {std::to_string(n)});
}

std::string stage_word(Locale locale, std::string_view stage) { return std::string(i18n::tr(locale, stage)); }

std::string progress_line(Locale locale, std::string_view stage, float fraction) {
  return fill(i18n::tr(locale, "{}… {}%"), {stage_word(locale, stage), number("%.0f", static_cast<double>(fraction) * 100.0)});
}

std::string error_text(Locale locale, std::string_view error) { return i18n::capitalised(merge_reason(locale, error)); }

std::string reason(Locale locale, std::string_view error) { return merge_reason(locale, error); }

std::string kind_word(Locale locale, std::string_view command) {
  if (command == "merge.panorama") return std::string(i18n::tr(locale, "Panorama"));
  if (command == "merge.hdrPanorama") return std::string(i18n::tr(locale, "HDR panorama"));
  return std::string(i18n::tr(locale, "HDR"));
}

std::string toast_text(Locale locale, Outcome outcome, std::string_view command, std::string_view error) {
  const std::string word = kind_word(locale, command);
  switch (outcome) {
    case Outcome::added: return fill(i18n::tr(locale, "{} merge added"), {word});
    case Outcome::existing:
      return fill(i18n::tr(locale, "{} merge is the same as a photo already in the library; that photo is selected"), {word});
    case Outcome::cancelled: return fill(i18n::tr(locale, "{} merge cancelled"), {word});
    case Outcome::failed: break;
  }
  return fill(i18n::tr(locale, "{} merge failed: {}"), {word, merge_reason(locale, error)});
}

std::string follow_up_line(Locale locale, const json::Value& info) {
  const json::Value* why = info.find("autoSettingsError");
  if (!why || !why->is_string()) return "";
  return fill(i18n::tr(locale, "Auto Settings were not applied: {}"), {i18n::tr_filled(locale, why->as_string())});
}

FiledToast filed_toast(Locale locale, std::string_view command, const json::Value& info, const NameOf& name_of,
                       bool selected) {
  const json::Value* existing = info.find("existing");
  const Outcome outcome = existing && *existing == json::Value(true) ? Outcome::existing : Outcome::added;
  FiledToast out{outcome == Outcome::existing && !selected
                     ? fill(i18n::tr(locale, "{} merge is the same as a photo already in the library"),
                            {kind_word(locale, command)})
                     : toast_text(locale, outcome, command, ""),
                 false};
  for (const std::string& line : {left_out_line(locale, command, info, name_of), exif_line(locale, info, name_of),
                                  folded_line(locale, info, name_of), follow_up_line(locale, info)}) {
    if (line.empty()) continue;
    out.text += " · " + line;
    out.warns = true;
  }
  return out;
}

}  // namespace ui::dialogs::merge
