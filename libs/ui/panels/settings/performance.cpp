// The Performance tab: rendering and memory settings, the thumbnail cache,
// forgetting browsed local photos, and the library's smart-preview folder.
#include <cstdio>

#include "base/budget.hpp"
#include "gpu/service.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "preview/cache.hpp"
#include "preview/disk.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::settings {
namespace {

std::string tr(std::string_view s) { return std::string(i18n::tr(s)); }

// Positions in the list that Tokens::colors() returns, so a reordered list changes the colours
// drawn here without a compile error.
constexpr std::size_t kText = 14, kTextMuted = 16, kDanger = 25;

// Puts the arguments into the "{}" marks from left to right. Inserted text is not scanned again,
// so an argument that itself holds "{}" comes out as written. Marks without an argument stay in
// the text, and surplus arguments are dropped.
std::string fill(std::string_view tmpl, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// Divides by 1024 twice and keeps one decimal, so 1572864 bytes give "1.5" before local_number
// puts it in the language's number style.
std::string mb_text(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return i18n::local_number(buf);
}

// Cuts the text to the room there is and gives the whole of it on hover, which long folder paths
// and adapter names need.
void line(gui::Ui& ui, const std::string& text, gui::Color32 colour, float size) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.font = gui::FontId::proportional(size);
  o.truncate = true;
  const gui::Response r = gui::widgets::label(ui, text, o);
  gui::on_hover_text(r, text);
}

// The last answer of the location query, and when it was fetched.
struct Location {
  double fetched = 0;
  json::Value answer;
};

// A missing key and a value that is not an unsigned integer both count as 0.
std::uint64_t whole(const json::Value& v, std::string_view key) {
  const json::Value* x = v.find(key);
  return x ? x->unsigned_integer().value_or(0) : 0;
}
// `absent` is also the answer when the key holds something other than a boolean.
bool flag(const json::Value& v, std::string_view key, bool absent) {
  const json::Value* x = v.find(key);
  return x && x->is_bool() ? x->as_bool() : absent;
}

}  // namespace

// The limit buttons offer just these five sizes. Another stored value, such as 3000, is shown as
// 2048 so that one button is lit.
std::uint32_t cache_shown(std::uint32_t cache_mb) {
  for (std::uint32_t v : {512u, 1024u, 2048u, 4096u, 8192u})
    if (v == cache_mb) return v;
  return 2048;
}

// With no previews the answer is "move" whatever was picked: the row of choices is hidden then,
// and an earlier "Delete them" may still be remembered.
std::string_view existing_mode(std::uint32_t choice, std::uint64_t count) {
  if (count == 0) return "move";
  return choice == 1 ? "leave" : choice == 2 ? "discard" : "move";
}

std::string memory_auto_label(std::uint64_t mb) { return fill(tr("Automatic ({} MB)"), {std::to_string(mb)}); }

// An available GPU whose adapter name is not known yet reads "starting…". Without a GPU, the
// reason is put through the translation before it goes into the line.
std::string gpu_status(bool available, const std::optional<std::string>& adapter, const std::optional<std::string>& reason) {
  if (available) return fill(tr("GPU: {}"), {adapter ? *adapter : tr("starting…")});
  if (!reason) return tr("No usable GPU found: rendering on the CPU");
  return fill(tr("Rendering on the CPU: {}"), {i18n::tr_filled(*reason)});
}

std::string smart_count_text(std::uint64_t count, std::uint64_t bytes) {
  return fill(i18n::tr_count(count, "{} smart preview · {} MB", "{} smart previews · {} MB"),
              {std::to_string(count), mb_text(bytes)});
}

// Names the count handled for "discard" and "move"; "leave", or a count of 0, keeps the plain
// sentence. Failures are added around whichever sentence was chosen: 5 moved and 2 failed gives
// "Smart previews folder changed; moved 5 (2 failed)".
std::string smart_change_message(const json::Value& answer, std::string_view mode) {
  const std::uint64_t handled = whole(answer, "handled");
  std::string msg = tr("Smart previews folder changed");
  if (handled > 0 && mode == "discard") msg = fill(tr("Smart previews folder changed; deleted {}"), {std::to_string(handled)});
  else if (handled > 0 && mode == "move") msg = fill(tr("Smart previews folder changed; moved {}"), {std::to_string(handled)});
  const json::Value* failed = answer.find("failed");
  if (failed && failed->is_array() && !failed->as_array().empty()) {
    const std::size_t n = failed->as_array().size();
    msg = fill(i18n::tr_count(n, "{} ({} failed)", "{} ({} failed)"), {msg, std::to_string(n)});
  }
  return msg;
}

// The rendering and memory controls write straight into app.state.settings. The cache limit and
// the forgetting of local photos belong to the session, so they are edited as copies and sent with
// the library.preferences command.
void performance_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  auto& s = app.state.settings;
  engine::Session& session = app.session;
  const auto colour = [&](std::size_t i) { return t.colors()[i]; };

  heading(ui, t, "Rendering");
  check(ui, "settings.gpu", s.gpu, "Use the GPU for rendering");
  line(ui, gpu_status(gpu::available(), gpu::adapter_name(), gpu::unavailable_reason()), colour(kTextMuted), 11);
  row(ui, "Preview size", [&](gui::Ui& r) {
    choices<std::uint32_t>(r, "settingsPreview",
                           {{0, "Automatic"}, {1600, "1600 px"}, {2560, "2560 px"}, {3840, "3840 px"}, {5120, "5120 px"}},
                           s.previewLimit);
  });
  hint(ui, t,
       "Automatic renders the Detail view at the size it is shown, up to the photo's own pixels. Choose a size to cap "
       "it: smaller is faster.");
  // The budget is in bytes, and the shift by 20 makes it MB. The option list holds a view of this
  // string, so the string has to outlive the row that draws it.
  const std::string automatic = memory_auto_label(base::budget::default_budget() >> 20);
  row(ui, "Memory for caches", [&](gui::Ui& r) {
    choices<std::uint32_t>(r, "settingsMemory",
                           {{0, automatic}, {512, "512 MB"}, {1024, "1 GB"}, {2048, "2 GB"}, {4096, "4 GB"}}, s.memoryMb);
  });

  heading(ui, t, "Thumbnail cache");
  row(ui, "Size limit", [&](gui::Ui& r) {
    // A copy: choices changes it on a click, and the command then carries the new limit to the
    // session.
    std::uint32_t shown = cache_shown(session.cache_mb);
    if (choices<std::uint32_t>(r, "settingsCache",
                               {{512, "512 MB"}, {1024, "1 GB"}, {2048, "2 GB"}, {4096, "4 GB"}, {8192, "8 GB"}}, shown))
      (void)app.run_typed("library.preferences", json::Object{{"cacheMb", shown}});
  });
  row(ui, "In use", [&](gui::Ui& r) {
    const auto& previews = session.media.preview_cache();
    // Null when there is no preview cache or the cache has no disk part; the row then reads
    // "memory only" in place of a size.
    preview::disk::DiskCache* disk = previews ? previews->disk() : nullptr;
    gui::widgets::LabelOptions o;
    o.color = colour(kText);
    gui::widgets::label(r, disk ? fill(tr("{} MB"), {mb_text(disk->size())}) : tr("memory only"), o);
    const gui::Response clear = r.button(tr("Clear Cache"));
    widgets::register_widget(r.ctx(), "button:settingsClearCache", clear.rect);
    if (clear.is_clicked()) (void)app.run_typed("library.clearPreviews", json::Value::object());
  });

  heading(ui, t, "Local folders");
  row(ui, "Forget unchanged photos", [&](gui::Ui& r) {
    std::uint32_t days = session.forget_local_days;
    if (choices<std::uint32_t>(r, "settingsForgetLocal",
                               {{0, "Never"}, {7, "After 7 days"}, {30, "After 30 days"}, {90, "After 90 days"},
                                {365, "After a year"}},
                               days))
      (void)app.run_typed("library.preferences", json::Object{{"forgetLocalDays", days}});
  });
  hint(ui, t,
       "Photos seen in Local but never added or changed leave the catalog when their folder hasn't been browsed for "
       "this long (checked when the library opens). Files stay on disk; browsing the folder shows them again.");
  smart_previews(app, ui, t);
}

// Draws from a remembered answer of the location command, so the folder is not queried on every
// frame. A button runs the same command with arguments, and its result is dealt with after the row
// is drawn.
void smart_previews(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  gui::Context& ctx = ui.ctx();
  const auto colour = [&](std::size_t i) { return t.colors()[i]; };
  const gui::Id loc_id("smart-location"), mode_id("smart-existing");
  const double now = ctx.input().time;
  std::optional<Location> loc = ctx.data().get<Location>(loc_id);
  // Asks again once the answer is two seconds old, so the count, the size and a drive that comes
  // or goes stay nearly current while the tab is open.
  if (!loc || now - loc->fetched >= 2.0) {
    auto res = app.run_typed("library.smartPreviewsLocation", json::Value::object());
    // A failed query is remembered too, as a default value, so the next try also waits two
    // seconds.
    loc = Location{now, res ? std::move(*res) : json::Value()};
    ctx.data().insert(loc_id, *loc);
  }
  const json::Value& a = loc->answer;
  if (!a.is_object()) return;
  heading(ui, t, "Smart previews");
  const json::Value* p = a.find("path");
  // An answer without "available" counts as available, which keeps the warning for a folder
  // reported as missing.
  const bool custom = flag(a, "custom", false), available = flag(a, "available", true);
  const std::uint64_t count = whole(a, "count");
  row(ui, "Folder", [&](gui::Ui& r) {
    const std::string text = (p && p->is_string() ? p->as_string() : std::string()) + (custom ? "" : tr("  (library default)"));
    line(r, text, colour(available ? kText : kDanger), 13);
  });
  if (available) hint(ui, t, smart_count_text(count, whole(a, "bytes")));
  else
    hint(ui, t,
         "This folder is not available (drive disconnected?). Smart previews are not built or used until it is back or "
         "you choose another folder.");
  // The choice lives in the context's data because this function keeps nothing between frames;
  // until one is made it is 0, "Move them".
  std::uint32_t choice = ctx.data().get<std::uint32_t>(mode_id).value_or(0);
  if (count > 0)
    row(ui, "Existing previews", [&](gui::Ui& r) {
      if (choices<std::uint32_t>(r, "settingsSmartExisting", {{0, "Move them"}, {1, "Leave them"}, {2, "Delete them"}},
                                 choice))
        ctx.data().insert(mode_id, choice);
    });
  const std::string mode(existing_mode(choice, count));
  // Filled by either button inside the layout and read once the row is done, so both share one way
  // of reporting.
  std::optional<std::expected<json::Value, command_error::CommandError>> ran;
  ui.horizontal([&](gui::Ui& r) {
    // Lines the buttons up with the controls of the rows above, past the 150-point label column.
    // The layout adds its own item spacing after this space, so that much is taken off.
    r.add_space(150 - r.spacing().item_spacing.x);
    if (app.services.pick_library_folder) {
      const gui::Response choose = r.button(tr("Choose Folder…"));
      widgets::register_widget(r.ctx(), "button:settingsSmartChoose", choose.rect);
      if (choose.is_clicked())
        if (auto folder = app.services.pick_library_folder())
          ran = app.run_typed("library.smartPreviewsLocation", json::Object{{"path", *folder}, {"existing", mode}});
    }
    // Going back to the library's folder makes sense just while a custom one is set.
    r.add_enabled_ui(custom, [&](gui::Ui& b) {
      const gui::Response reset = b.button(tr("Use Library Folder"));
      widgets::register_widget(b.ctx(), "button:settingsSmartReset", reset.rect);
      if (reset.is_clicked())
        ran = app.run_typed("library.smartPreviewsLocation", json::Object{{"reset", true}, {"existing", mode}});
    });
  });
  if (ran) {
    // Forgets the remembered answer, after a failure as well, so the next frame asks for the
    // folder and count as they are now instead of showing old ones for up to two seconds.
    ctx.data().remove<Location>(loc_id);
    if (!*ran) app.toast_for(&ctx, ran->error().message, 1.4);
    else app.toast_for(&ctx, smart_change_message(**ran, mode), 1.4);
  }
  hint(ui, t, "Keep it on a drive with room: smart previews are about 1 MB per photo. The thumbnail cache stays in the library.");
}

}  // namespace ui::panels::settings
