// The toast that tells how many Local photos an album command left out
// (albums hold library photos only).
//
//   if (auto r = app.run("album.addPhotos", args)) grid::toast_skipped(app, *r);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::grid {

// skipped_message: "{} Local photo{} skipped: …" in the UI language.
std::string skipped_message(std::uint64_t skipped);
// skipped_toast: that message in `locale` when the result holds a positive
// whole "skipped" count; none otherwise.
std::optional<std::string> skipped_toast(i18n::Locale locale, const json::Value& result);
// skipped_count: the result's "skipped" when it is a whole number above 0.
std::uint64_t skipped_count(const json::Value& result);
// toast_skipped: shows skipped_message for 1.4 seconds when the result
// holds a positive "skipped" count; nothing otherwise.
void toast_skipped(OmbrevalisApp& app, const json::Value& result);

}  // namespace ui::panels::grid
