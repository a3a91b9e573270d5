// The Settings window's AI Denoise tab: the models (one row each), installing
// one from a file, and the settings of the work itself.
#include <algorithm>
#include <array>

#include "engine/session/error.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/links.hpp"
#include "ui/model_setup.hpp"
#include "ui/panels/denoise/denoise.hpp"
#include "ui/panels/denoise/reads.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::denoise {
namespace {

using i18n::Locale;
using reads::fill;
using reads::is_true;
using reads::member;
using reads::text_of;

// Reads a count where "absent" and "zero" may look alike. Callers that must tell the two apart,
// such as the model size and the cache limit, use size_of directly and keep the optional.
std::uint64_t count_in(const json::Value& o, std::string_view key) {
  return size_of(o.is_object() ? o.find(key) : nullptr).value_or(0);
}

constexpr double kToast = 1.4;
// kModelRowBeside: the narrowest model row with its buttons beside its texts.
constexpr float kModelRowBeside = 420;


// Draws text as it is given, so callers translate first. small_action below differs: it passes its
// text through tr.
void row_text(gui::Ui& ui, std::string text, gui::Color32 colour, float size = 11.5f, bool wrap = false) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = wrap;
  o.font = gui::FontId::proportional(size);
  gui::widgets::label(ui, std::move(text), o);
}

// The id goes to register_widget together with the rectangle the button took, so the ids built
// from a model's id must keep their prefixes distinct within one row. The response is filled
// inside the closure and read by the caller after it.
gui::Response small_action(gui::Ui& ui, std::string_view id, std::string_view text, bool enabled = true) {
  gui::Response r;
  ui.add_enabled_ui(enabled, [&](gui::Ui& in) {
    gui::widgets::ButtonOptions o;
    o.small = true;
    r = gui::widgets::button(in, std::string(i18n::tr(text)), o);
    widgets::register_widget(in.ctx(), std::string(id), r.rect);
  });
  return r;
}

// act: a panel action through the command road; a refusal shows as the toast.
bool act(OmbrevalisApp& app, gui::Context& ctx, std::string_view id, json::Value params) {
  // The status is marked stale on a refusal as well as on success, so the next status_answer asks
  // the engine again either way. The model list has its own cache, and callers that change it must
  // raise denoise_list_generation themselves.
  auto r = app.run(id, std::move(params));
  app.denoise.status_stale = true;
  if (!r) app.toast_for(&ctx, r.error(), kToast);
  return r.has_value();
}

// status_answer: denoise.status at most once a second while drawn, and
// at once after an action of the tab.
const json::Value& status_answer(OmbrevalisApp& app, double now) {
  // Returns a reference into app.denoise, and the next refresh overwrites that value in place.
  // Keep it for the current drawing pass and not longer.
  Ui& d = app.denoise;
  // An answer taken at 10.0 is reused at 10.9 and replaced at 11.0. The last test covers a clock
  // that reads earlier than the stored time; without it the old answer would stay until the clock
  // had caught up.
  if (!d.status || d.status_stale || now - d.status_time >= 1.0 || now < d.status_time) {
    auto r = app.session.execute("denoise.status", json::Value::object());
    // A failed call is stored as a null value with its time, so it is not repeated on each frame.
    // Every key then reads as its default, and work_section draws nothing until a later answer
    // says "enabled".
    d.status = r ? *r : json::Value();
    d.status_time = now;
    d.status_stale = false;
  }
  return *d.status;
}

}  // namespace

// Answers from the cache while the generation is unchanged and the entry is under 1.5 seconds old.
// The result is a copy, so a caller can hold references into it while an action in the same frame
// makes the cache out of date.
json::Value model_list(OmbrevalisApp& app, double now) {
  Ui& d = app.denoise;
  const std::uint64_t g = d.denoise_list_generation;
  if (d.denoise_list_cache && d.denoise_list_cache->generation == g && now - d.denoise_list_cache->time < 1.5 &&
      now >= d.denoise_list_cache->time)
    return d.denoise_list_cache->list;
  auto r = app.run("denoise.models.list", json::Value::object());
  // The entry carries the generation read before the call. If the number is raised while the
  // command runs, the entry no longer matches and the next call asks again. A failure is cached as
  // null for the same 1.5 seconds.
  d.denoise_list_cache = Ui::ListCache{g, now, r ? *r : json::Value()};
  return d.denoise_list_cache->list;
}

// Draws one model in two parts, texts and actions, which are closures so that the same code serves
// the wide and the narrow layout. download is the entry with this model's id, or null if there is
// none.
void model_row(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t, const json::Value& model,
               const json::Value* download, bool runtime) {
  const std::string id = text_of(model, "id") ? *text_of(model, "id") : std::string();
  const std::string name = text_of(model, "name") ? *text_of(model, "name") : std::string();
  const bool installed = is_true(model, "installed"), selected = is_true(model, "selected");
  const std::optional<std::uint64_t> size = size_of(model.is_object() ? model.find("sizeBytes") : nullptr);
  // The host is left empty when the build cannot run models, and an empty host is what hides the
  // Download button further down.
  const std::string host = runtime && text_of(model, "downloadHost") ? *text_of(model, "downloadHost") : std::string();
  std::optional<std::string> state;
  // The download state is read for a model that is not installed. An entry left over from an
  // earlier download therefore has no effect on an installed row, and state stays empty there.
  if (!installed && download)
    if (const std::string* s = text_of(*download, "state")) state = *s;
  gui::Context& ctx = ui.ctx();

  gui::Frame frame;
  frame.inner_margin = gui::Margin{4, 4, 4, 4};
  frame.show(ui, [&](gui::Ui& f) {
    const auto texts = [&](gui::Ui& col) {
      col.horizontal([&](gui::Ui& head) {
        row_text(head, name, t.text_strong, 13);
        if (const std::string s = mb(size); !s.empty()) row_text(head, s, t.text_muted);
        if (selected) row_text(head, std::string(i18n::tr("in use")), t.accent);
        else if (installed) row_text(head, std::string(i18n::tr("installed")), t.text_muted);
      });
      const json::Value& licence = member(model, "licence");
      const std::string* commercial = text_of(licence, "commercial");
      // Anything but an exact "yes" takes the warning colour, and that includes a licence that is
      // missing or does not mention commercial use.
      row_text(col, licence_line(model), commercial && *commercial == "yes" ? t.text_muted : t.warning);
      const json::Value& acc = member(model, "accepted");
      if (acc.is_object()) {
        // The test line needs a selfTest object inside "accepted". Without one nothing is said, so
        // an untested model does not read as a failed one.
        if (const json::Value& self = member(acc, "selfTest"); self.is_object()) {
          if (is_true(self, "ok")) row_text(col, std::string(i18n::tr("Tested and works on this computer")), t.text_muted);
          else row_text(col, std::string(i18n::tr("Failed its last test")), t.warning);
        }
      }
      if (state == "running" && download) {
        const std::uint64_t bytes = count_in(*download, "bytes"), total = count_in(*download, "total");
        gui::widgets::ProgressOptions o;
        o.desired_width = 260;
        float fraction = 0;
        // With 30 of 120 bytes the bar stands at 0.25. An unknown total reads as 0 and leaves the
        // bar empty instead of dividing by zero, and min holds it at full if more arrives than was
        // announced.
        if (total > 0) fraction = std::min(1.0f, static_cast<float>(bytes) / static_cast<float>(total));
        // Once all bytes are there but the state is still "running", the text changes to checking.
        // The total > 0 test keeps a download of unknown size from showing that from the start,
        // since 0 >= 0 is true.
        o.text = total > 0 && bytes >= total ? std::string(i18n::tr("Checking…"))
                                             : fill(i18n::tr("{} of {} from {}"), {mb(bytes), mb(total), host});
        const gui::Response r = gui::widgets::progress_bar(col, fraction, o);
        widgets::register_widget(ctx, "denoise:progress:" + id, r.rect);
      } else if (state == "done" || state == "installing") {
        // "done" and "installing" share this line, and actions offers no button for either, so the
        // row cannot start a second download or cancel at this point.
        row_text(col, std::string(i18n::tr("Downloaded and checked. Installing…")), t.text_muted);
      } else if (state == "failed" && download) {
        const std::string* e = text_of(*download, "error");
        row_text(col, sentence(e ? std::string_view(*e) : "The download failed"), t.warning);
      }
    };
    // Both layouts place these from right to left, so the first button added stands furthest
    // right: Remove at the edge, then Turn off or Use beside it.
    const auto actions = [&](gui::Ui& buttons) {
      if (installed) {
        if (small_action(buttons, "denoise:remove:" + id, "Remove").is_clicked()) {
          act(app, ctx, "denoise.models.remove", json::Value(json::Object{{"id", id}}));
          // Raised even if the command was refused. The next model_list call then skips its cache,
          // so the row shows what the engine holds and not what the click hoped for.
          ++app.denoise.denoise_list_generation;
        }
        if (selected) {
          if (small_action(buttons, "denoise:off:" + id, "Turn off").is_clicked()) {
            // Turning off is a selection with a null id; there is no separate command for it here.
            act(app, ctx, "denoise.models.select", json::Value(json::Object{{"id", json::Value()}}));
            ++app.denoise.denoise_list_generation;
          }
        } else if (small_action(buttons, "denoise:use:" + id, "Use").is_clicked()) {
          act(app, ctx, "denoise.models.select", json::Value(json::Object{{"id", id}}));
          ++app.denoise.denoise_list_generation;
        }
      } else if (state == "running") {
        if (small_action(buttons, "denoise:cancelDownload:" + id, "Cancel").is_clicked()) {
          act(app, ctx, "denoise.models.downloadCancel", json::Value(json::Object{{"id", id}}));
          // The id also leaves the watch list. No generation change is needed for the row itself,
          // because settings_tab asks for the downloads anew each time it draws.
          std::erase(app.denoise.denoise_watch, id);
        }
      } else if (state != "done" && state != "installing") {
        if (const std::string* source = text_of(model, "source")) {
          const gui::Response r = small_action(buttons, "denoise:get:" + id, "Open page");
          gui::on_hover_text(r, std::string(i18n::tr(
                                    "Opens the model's own page in your browser, to read about it or get the file yourself.")));
          if (r.is_clicked()) (void)links::open(app, *source);
        }
        if (!host.empty()) {
          const gui::Response r = small_action(buttons, "denoise:download:" + id, state == "failed" ? "Try again" : "Download");
          gui::on_hover_text(r, fill(i18n::tr("Shows the model's terms, then downloads {} from {}, installs it and "
                                              "starts using it. Nothing else is sent."),
                                     {mb(size), host}));
          // The click opens the terms dialog and nothing more; the download is not started from
          // this row.
          if (r.is_clicked()) open_download_dialog(app, model);
        }
      }
    };
    // The buttons stand beside the texts where the row has room for both,
    // and under them in a narrow window.
    if (f.available_width() >= kModelRowBeside) {
      f.horizontal([&](gui::Ui& line) {
        line.vertical(texts);
        line.with_layout(gui::Layout::right_to_left(), actions);
      });
    } else {
      texts(f);
      f.horizontal([&](gui::Ui& line) { line.with_layout(gui::Layout::right_to_left(), actions); });
    }
  });
}

// Draws the settings from list and the live figures from the status answer. Both are read once at
// the top, so a change made by a click shows from the next drawing on.
void work_section(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t, const json::Value& list) {
  gui::Context& ctx = ui.ctx();
  const json::Value& status = status_answer(app, ctx.input().time);
  if (!is_true(status, "enabled")) return;
  const Locale locale = i18n::language();
  const std::string* ro = text_of(list, "runOn");
  // An absent or unknown value counts as "auto", so exactly one of the three buttons below is
  // shown as current.
  const std::string run_on = ro && (*ro == "auto" || *ro == "gpu" || *ro == "cpu") ? *ro : std::string("auto");
  const json::Value* a = list.is_object() ? list.find("auto") : nullptr;
  // A missing or mistyped "auto" reads as on, unlike is_true, which would read it as off.
  bool auto_on = a && a->if_bool() ? *a->if_bool() : true;
  const std::optional<std::uint64_t> cache_gb = size_of(list.is_object() ? list.find("cacheGb") : nullptr);
  const std::uint64_t limit = cache_gb.value_or(20);
  Ui& d = app.denoise;
  // Each call sends one key, and the other settings are left out of the request. Raising the
  // generation makes the next model_list fetch the stored values, without which the old choice
  // could stay on screen for up to 1.5 seconds.
  auto settings_change = [&](json::Value params) {
    act(app, ctx, "denoise.settings", std::move(params));
    ++d.denoise_list_generation;
  };

  settings::heading(ui, t, "Speed");
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kRunOn{
      {{"auto", "Automatic"}, {"gpu", "Graphics card"}, {"cpu", "Processor"}}};
  ui.horizontal([&](gui::Ui& row) {
    row.style_mut().spacing.item_spacing.x = 4;
    for (std::size_t i = 0; i < kRunOn.size(); ++i) {
      const bool current = run_on == kRunOn[i].first;
      // The button is drawn before !current is tested, so the current choice is still shown but
      // pressing it sends nothing.
      if (widgets::text_button(row, "denoiseRunOn-" + std::to_string(i), kRunOn[i].second, current).is_clicked() &&
          !current)
        settings_change(json::Value(json::Object{{"runOn", std::string(kRunOn[i].first)}}));
    }
  });
  settings::hint(ui, t,
                 "Automatic uses the graphics card where it is faster than the processor: both are timed on this "
                 "computer the first time a photo is made.");
  const json::Value& device = member(status, "device");
  const std::string* kind = text_of(device, "kind");
  std::string device_line;
  // The user's choice comes before the reported device: with "cpu" chosen, a status that still
  // names a graphics card is not shown.
  if (run_on == "cpu") {
    device_line = i18n::tr("The processor does the work.");
  } else if (kind && *kind == "gpu") {
    const std::string* adapter = text_of(device, "adapter");
    device_line = fill(i18n::tr("Running on {}."), {adapter ? *adapter : std::string(i18n::tr("the graphics card"))});
  } else if (kind && *kind == "cpu") {
    const std::string* reason = text_of(device, "reason");
    // The reason is translated with its own full stop still on, since the whole text is the lookup
    // key. The stops come off afterwards because the template adds one: "driver too old." ends as
    // "Running on the processor: driver too old."
    std::string why(i18n::tr(reason ? std::string_view(*reason) : "the graphics card is not used"));
    while (why.ends_with('.')) why.pop_back();
    device_line = fill(i18n::tr("Running on the processor: {}."), {why});
  } else {
    device_line = i18n::tr("The graphics card is set up when the next photo is made.");
  }
  // hint translates what it is given; these lines are already in the language.
  row_text(ui, device_line, t.text_muted, 11, true);
  // Sends the present runOn value again, unchanged, as the request to retry. The tests before
  // small_action decide whether the button is drawn at all, so their order matters.
  if (run_on != "cpu" && is_true(device, "retry") && small_action(ui, "denoise:retryGpu", "Try the graphics card again").is_clicked())
    settings_change(json::Value(json::Object{{"runOn", run_on}}));

  settings::heading(ui, t, "Photos");
  // auto_on is a local read again from list on each drawing, so a new tick lasts only if the
  // settings command stores it.
  if (settings::check(ui, "settings.denoiseAuto", auto_on, "Make the denoised picture of the photos I am looking at"))
    settings_change(json::Value(json::Object{{"auto", json::Value(auto_on)}}));
  settings::hint(ui, t, "Only photos whose AI Denoise amount is above 0 are made. Exports always make theirs if it is missing.");
  // Three cases: photos waiting with no progress yet, nothing under way, and a photo in work. The
  // first must be tested before the second, which would otherwise hide the queue behind the count
  // of finished pictures.
  if (!d.denoise_progress && d.denoise_queued > 0) {
    row_text(ui, count(d.denoise_queued, "{} photo waiting", "{} photos waiting", locale), t.text_muted, 11, true);
  } else if (!d.denoise_progress) {
    row_text(ui, count(count_in(status, "ready"), "{} photo has its denoised picture.", "{} photos have their denoised picture.",
                       locale),
          t.text_muted, 11, true);
  } else {
    const auto [done, total] = *d.denoise_progress;
    std::string file;
    // The name is looked up through the status answer, which can be up to a second old, while the
    // tile counts come from app.denoise. If the photo is not given or not in the catalogue, the
    // name stays empty and the bar is drawn all the same.
    if (const auto photo = size_of(member(status, "running").is_object() ? member(status, "running").find("photo") : nullptr))
      if (const auto* p = app.session.catalog.photo(PhotoId{*photo})) file = p->file_name;
    // Carries its own leading separator, so the template's last "{}" can be filled with nothing
    // when no photo waits.
    const std::string waiting =
        d.denoise_queued > 0 ? fill(i18n::tr_count(d.denoise_queued, " · {} waiting", " · {} waiting"), {std::to_string(d.denoise_queued)}) : std::string();
    gui::widgets::ProgressOptions o;
    o.desired_width = 380;
    // The plural form follows the total, not the tiles done. With 3 of 12 tiles and 2 photos
    // queued this gives "Denoising a.dng: 3 of 12 tiles · 2 waiting". fill scans the template
    // alone, so a "{}" in a file name is shown as it is.
    o.text = fill(i18n::tr_count(total, "Denoising {}: {} of {} tiles{}", "Denoising {}: {} of {} tiles{}"),
                  {file, std::to_string(done), std::to_string(total), waiting});
    const float fraction = total > 0 ? std::min(1.0f, static_cast<float>(done) / static_cast<float>(total)) : 0.0f;
    const gui::Response r = gui::widgets::progress_bar(ui, fraction, o);
    widgets::register_widget(ctx, "denoise:settingsProgress", r.rect);
  }
  ui.horizontal([&](gui::Ui& row) {
    if (small_action(row, "denoise:queueAll", "Denoise all photos with an Amount").is_clicked())
      act(app, ctx, "denoise.queue", json::Value(json::Object{{"scope", "withAmount"}}));
    // Stop is drawn while a photo is in work or waiting, and cancels without naming a photo.
    if ((d.denoise_progress || d.denoise_queued > 0) && small_action(row, "denoise:stop", "Stop").is_clicked())
      act(app, ctx, "denoise.cancel", json::Value::object());
  });

  settings::heading(ui, t, "Cache");
  const json::Value& cache = member(status, "cache");
  row_text(ui,
        fill(i18n::tr("{} · {}. Kept in the library's “denoise” folder; the oldest ones that no photo uses go first "
                      "when the limit is reached."),
             {count(count_in(cache, "files"), "{} cached picture", "{} cached pictures", locale), mb(count_in(cache, "bytes"))}),
        t.text_muted, 11, true);
  ui.horizontal([&](gui::Ui& row) {
    row.label(std::string(i18n::tr("Limit")));
    static constexpr std::array<std::uint64_t, 6> kLimits{5, 10, 20, 50, 100, 250};
    std::vector<std::string> shown;
    // The list size stands for "not found". With a limit of 30, at stays 6 and 30 is added as a
    // seventh entry at that same index, which is then the one shown as chosen.
    std::size_t at = kLimits.size();
    for (std::size_t i = 0; i < kLimits.size(); ++i) {
      shown.push_back(i18n::size_text(locale, std::to_string(kLimits[i]), i18n::SizeUnit::gigabytes));
      if (kLimits[i] == limit) at = i;
    }
    // A limit off the list shows as itself until another is chosen.
    if (at == kLimits.size()) shown.push_back(i18n::size_text(locale, std::to_string(limit), i18n::SizeUnit::gigabytes));
    std::size_t chosen = at;
    // chosen < kLimits.size() keeps the added seventh entry from being used as an index into the
    // six limits. Choosing index 3 sends 50; choosing the present entry again sends nothing.
    if (gui::combo_box(row, gui::Id("denoise-cache-limit"), chosen, shown, 110) && chosen != at && chosen < kLimits.size())
      settings_change(json::Value(json::Object{{"cacheGb", json::Value(kLimits[chosen])}}));
    if (small_action(row, "denoise:clear", "Clear cache").is_clicked()) act(app, ctx, "denoise.clear", json::Value::object());
  });
}

// Has the engine inspect the file and puts its answer in a dialog. Nothing is installed here. A
// refusal is kept in denoise_install_error, which settings_tab draws until a later file passes.
void choose_file(OmbrevalisApp& app, const std::string& path) {
  auto r = app.session.execute("denoise.models.inspect", json::Value(json::Object{{"path", path}}));
  if (!r) {
    const engine::EngineError& e = r.error();
    // For invalid parameters the bare message is taken from the error's variant; other kinds give
    // their general text.
    if (const auto* bad = std::get_if<engine::errors::InvalidParams>(&e.variant())) app.denoise.denoise_install_error = bad->message;
    else app.denoise.denoise_install_error = e.message();
    return;
  }
  // The earlier refusal is cleared before the dialog is set, so an old error does not stay in the
  // tab beside a file that was accepted.
  app.denoise.denoise_install_error.reset();
  state::dialogs::DenoiseModel d;
  d.offer = std::move(*r);
  app.state.dialog = state::Dialog{std::move(d)};
}

// Collects the answer of the picker that settings_tab started. It has to be called again and again
// while denoise_pick is set, as each call looks once and returns.
void poll_pick(OmbrevalisApp& app, gui::Context& ctx) {
  Ui& d = app.denoise;
  if (!d.denoise_pick) return;
  Paths paths;
  const Recv got = d.denoise_pick->recv_now(paths);
  if (got == Recv::timeout) {
    // No input may arrive while the user is in the file picker, so another frame is asked for;
    // otherwise the answer could lie unread until something else caused a redraw.
    ctx.request_repaint_after(0.25);
    return;
  }
  // The picker is dropped on any outcome but a timeout, which also enables the install button
  // again. An empty answer ends here, and of several paths the first is used.
  d.denoise_pick.reset();
  if (got == Recv::value && !paths.empty()) choose_file(app, paths.front());
}

// Returns text that is already translated. settings_tab therefore draws it with a label of its own
// and not with settings::hint, which translates what it is given.
std::string remote_note(std::string_view server) {
  return fill(i18n::tr("AI Denoise also works on the denoise server {}: the tiles of your photos and the access "
                              "token travel to it unencrypted."),
              {std::string(server)});
}

void settings_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  gui::Context& ctx = ui.ctx();
  // Held by value: models, the rows and work_section all refer into this copy until the function
  // ends.
  const json::Value list = model_list(app, ctx.input().time);
  settings::heading(ui, t, "AI Denoise");
  model_setup::notice(app, ui, "denoise");
  const json::Value* dir = list.is_object() ? list.find("dir") : nullptr;
  // A null list, as left by a failed call, has no "dir" either, so the tab ends here in that case
  // too.
  if (!dir || dir->is_null()) {
    settings::hint(ui, t,
                   "This build has nowhere to keep denoise models, so AI Denoise is not available. (The desktop app has.)");
    return;
  }
  settings::hint(ui, t,
                 "Cleans noise out of raw photos with an AI model, before the picture is built: the AI Denoise Amount "
                 "slider under Detail sets how much of it you see. Your files are never changed and no extra files are "
                 "made in your library: the cleaned picture is cached data that is made again when needed.");
  const bool runtime = is_true(list, "runtime");
  if (!runtime) settings::hint(ui, t, "This build cannot run denoise models.");
  if (const std::string* server = text_of(list, "remoteServer")) {
    gui::widgets::LabelOptions o;
    o.color = t.warning;
    o.wrap = true;
    o.font = gui::FontId::proportional(11);
    const gui::Response r = gui::widgets::label(ui, remote_note(*server), o);
    widgets::register_widget(ctx, "denoise:remoteServer", r.rect);
  }
  const json::Value& models = member(list, "models");
  json::Value downloads;
  // Copied out of the answer, because r ends with this statement. If the call fails, downloads
  // stays null and the is_array tests below skip it.
  if (auto r = app.session.execute("denoise.models.downloads", json::Value::object())) downloads = member(*r, "downloads");
  const bool any_models = models.is_array() && !models.as_array().empty();

  settings::heading(ui, t, "Models");
  // All three are needed: a picker to call, a build that can run the model, and no picker already
  // open, whose answer would be lost if denoise_pick were overwritten.
  const bool can_pick = static_cast<bool>(app.services.pick) && runtime && !app.denoise.denoise_pick;
  if (small_action(ui, "denoise:installFile", "Install from file…", can_pick).is_clicked() && can_pick) {
    auto started = app.services.pick(pick::PickRequest::file({}, std::string(i18n::tr("ONNX model")), {"onnx"}));
    if (started) app.denoise.denoise_pick = std::move(*started);
    else app.toast_for(&ctx, started.error(), kToast);
  }
  if (app.denoise.denoise_install_error) {
    // Registered, so that automation sees the refusal arrive.
    const gui::Response shown = ui.scope([&](gui::Ui& in) { settings::hint(in, t, *app.denoise.denoise_install_error); });
    widgets::register_widget(ctx, "denoise:installError", shown.rect);
  }
  if (!any_models)
    settings::hint(ui, t, "Install your own ONNX model with denoise-model.json beside it. This build offers no model downloads.");
  if (downloads.is_array()) {
    for (const json::Value& e : downloads.as_array()) {
      const std::string* id = text_of(e, "id");
      // An installation from a file is reported under this fixed id and not under a model's, so
      // its state is shown here above the rows. The first such entry decides.
      if (!id || *id != "local-install") continue;
      const std::string* st = text_of(e, "state");
      if (st && *st == "installing") settings::hint(ui, t, "Checking and installing the model…");
      else if (st && *st == "failed") {
        const std::string* err = text_of(e, "error");
        settings::hint(ui, t, err ? std::string_view(*err) : "Model installation failed");
      }
      break;
    }
  }
  bool any_selected = false, any_installed = false;
  if (models.is_array()) {
    for (const json::Value& m : models.as_array()) {
      const json::Value& mid = member(m, "id");
      const json::Value* entry = nullptr;
      if (downloads.is_array())
        for (const json::Value& e : downloads.as_array())
          if (member(e, "id") == mid) {
            entry = &e;
            break;
          }
      // Rows hold the same buttons, so each is drawn under its model's id to keep their gui ids
      // apart.
      ui.push_id(text_of(m, "id") ? std::string_view(*text_of(m, "id")) : std::string_view("?"),
                 [&](gui::Ui& row) { model_row(app, row, t, m, entry, runtime); });
      any_selected = any_selected || is_true(m, "selected");
      any_installed = any_installed || is_true(m, "installed");
    }
  }
  // Shown when there is something to press Use on: a model installed but none selected.
  if (any_models && !any_selected && any_installed) settings::hint(ui, t, "AI Denoise is off: press Use on a model.");
  settings::hint(ui, t,
                 "Works on raw files from cameras with a standard (Bayer) sensor. Other files keep their normal noise "
                 "reduction.");
  work_section(app, ui, t, list);
}

}  // namespace ui::panels::denoise
