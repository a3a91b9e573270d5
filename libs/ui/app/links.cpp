/*
 * Sorts dropped paths into preset files and the rest, and starts a browser for links and the user
 * guide. The sorting works on path text alone, without looking at the disk: paths are lower-cased
 * and cut into folder, stem and name, and an XMP is matched against keys taken from the other
 * dropped paths. Both ways of opening check the app's services, copy what they need into a closure
 * and pass it to start_opener, so the caller learns at once only whether the task started.
 */
#include "ui/app/links.hpp"

#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

namespace ui {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// lower: lower-cases ASCII and the Latin-1, Greek and Cyrillic letters of
// UTF-8 text (the letters file names carry in practice); other bytes stay.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      // Five bits come from the lead byte and six from the next: É is C3 89, so 3 << 6 | 9 gives
      // 0xC9, which becomes 0xE9 and goes out as C3 A9.
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      // Capitals in these ranges sit 0x20 below their small letters; 0xD7 is the multiplication
      // sign and 0x3A2 is unassigned, so both stay.
      if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
          (cp >= 0x410 && cp <= 0x42F))
        cp += 0x20;
      else if (cp >= 0x400 && cp <= 0x40F)
        cp += 0x50;
      else if (cp >= 0x100 && cp <= 0x17F && cp % 2 == 0 && cp != 0x130 && cp != 0x138)
        cp += 1;
      // The lead byte is rebuilt too, because it can change: U+0420 is D0 A0, but its small letter
      // U+0440 is D1 80.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      i += 2;
      continue;
    }
    // Longer sequences pass through byte by byte; their continuation bytes (0x80 to 0xBF) match
    // neither test above.
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

struct Parts {
  std::string folder, stem, name;
};

Parts parts_of(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  return {lower(p.parent_path().string()), lower(p.stem().string()), lower(p.filename().string())};
}

std::string extension_of(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string ext = p.extension().string();
  // substr(1) drops the dot and would throw on an empty string, hence the check. A name such as
  // ".xmp" counts as all stem, so it has no extension.
  return ext.empty() ? std::string() : ascii_lower(ext.substr(1));
}

}  // namespace

bool is_preset_file(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kinds = {"xmp",      "zip",       "lmp",       "cube",
                                                            "zvpreset", "mplumpack", "lrtemplate"};
  const std::string ext = extension_of(path);
  return std::find(kinds.begin(), kinds.end(), ext) != kinds.end();
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_presets(std::vector<std::string> paths) {
  // Two keys for each non-preset path: /p/IMG_1.CR2 gives (/p, img_1) for IMG_1.xmp and (/p,
  // img_1.cr2) for IMG_1.CR2.xmp. They are gathered in a pass of their own because a sidecar may
  // come before its photo, and because the next loop moves the paths away.
  std::vector<std::pair<std::string, std::string>> photo_keys;
  for (const auto& p : paths) {
    if (is_preset_file(p)) continue;
    Parts k = parts_of(p);
    photo_keys.emplace_back(k.folder, k.stem);
    photo_keys.emplace_back(k.folder, k.name);
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (auto& p : paths) {
    if (!is_preset_file(p)) {
      out.second.push_back(std::move(p));
      continue;
    }
    if (extension_of(p) == "xmp") {
      Parts k = parts_of(p);
      // The stem of an XMP loses only ".xmp", so one lookup covers both namings. Other preset
      // kinds are never dropped, even beside a photo of the same name.
      if (std::find(photo_keys.begin(), photo_keys.end(), std::pair{k.folder, k.stem}) != photo_keys.end()) continue;
    }
    out.first.push_back(std::move(p));
  }
  return out;
}

namespace links {

std::optional<std::string_view> url_of(std::string_view command) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"app.help", "https://github.com/kessimbra/veloro/tree/main/docs"},
      {"app.github", "https://github.com/kessimbra/veloro"},
      {"app.feedback", "https://github.com/kessimbra/veloro/issues/new"},
      {"app.discord", "https://github.com/kessimbra/veloro/issues"},
      {"app.website", "https://kessimbra.com/veloro"},
      {"app.kessimbra", "https://kessimbra.com"},
  };
  for (const auto& [id, url] : table)
    if (id == command) return url;
  return std::nullopt;
}

Outcome start_opener(OmbrevalisApp& app, std::string label, std::function<Outcome()> open) {
  // The last function gets the opener's result: success stays silent, an error becomes the toast.
  return tasks::spawn<Outcome>(
      app, std::move(label), std::nullopt, std::move(open), [](OmbrevalisApp& a, gui::Context& ctx, Outcome done) {
        if (!done) a.toast_error(&ctx, done.error());
      });
}

std::expected<json::Value, std::string> open(OmbrevalisApp& app, const std::string& url) {
  if (!app.services.open_url) return std::unexpected("can't open links here");
  // The service and the address are captured by value, so the task does not depend on the caller's
  // string. The answer below means started, not opened.
  if (auto started = start_opener(app, "Open Link", [open = app.services.open_url, url] { return open(url); });
      !started)
    return std::unexpected(started.error());
  json::Value out = json::Value::object();
  out["url"] = url;
  return out;
}

std::expected<json::Value, std::string> open_help(OmbrevalisApp& app) {
  // The guide that comes with the program; the web pages without one.
  const Services& s = app.services;
  // Either route is enough to start: a guide together with something to show it, or a link
  // service.
  if (!(s.user_guide && s.open_local_page) && !s.open_url) return std::unexpected("can't open links here");
  auto opened = start_opener(
      app, "Help", [guide = s.user_guide, page = s.open_local_page, link = s.open_url]() -> Outcome {
        if (guide && page) {
          if (auto found = guide()) {
            // Once a guide is found, a failure to show it ends here with its path; the web pages
            // are tried only when no guide turns up.
            if (!page(*found))
              // In English here: the window's toast says it in the user's language.
              return std::unexpected(
                  i18n::fill("No web browser could be started to show the user guide. It is at {}", {*found}));
            return {};
          }
        }
        // Still needed after the check above: a guide service may be present yet find nothing,
        // with no link service to fall back on.
        if (!link) return std::unexpected("can't open links here");
        // Dereferenced unchecked, so "app.help" must stay in url_of's table.
        return link(std::string(*url_of("app.help")));
      });
  if (!opened) return std::unexpected(opened.error());
  return json::Value::object();
}

}  // namespace links
}  // namespace ui
