// The two halves of a frame: the state pass that runs before anything is
// drawn, and the drawing pass with the docking workspace.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <time.h>

#include "base/budget.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/session/services.hpp"
#include "engine/media/display.hpp"
#include "engine/exporting/fonts.hpp"
#include "engine/files/regular.hpp"
#include "engine/store/store.hpp"
#include "gpu/gpu.hpp"
#include "gui/context.hpp"
#include "gui/containers.hpp"
#include "gui/ui.hpp"
#include "gui/widgets.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/panels/filterbar/filterbar.hpp"
#include "ui/panels/grid/panel.hpp"
#include "ui/app/lightroom_import.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/settings/library.hpp"
#include "ui/app/jobs.hpp"
#include "ui/app/xmp_writes.hpp"
#include "ui/dialogs/import/run.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/panels/activity.hpp"
#include "ui/panels/second_window.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/panels/toast.hpp"
#include "ui/panels/toolstrip.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/panels/topbar.hpp"
#include "ui/app/links.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/menus/bar_ui.hpp"
#include "ui/menus/level.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/app/sync.hpp"
#include "ui/app/tasks.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/state/workspace.hpp"

namespace ui {
namespace {

constexpr float kBannerHeight = 24;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// thread_cpu_ms: the processor time the calling thread has used.
double thread_cpu_ms() {
  timespec t{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}


void install_fonts(gui::Context& ctx) {
  ctx.set_fonts(theme::font_definitions_with_chinese(engine::fonts::quolm_fonts(), std::nullopt));
}

theme::ThemeKind wanted_theme(const state::AppSettings& s, std::optional<SystemTheme> system) {
  auto dark = s.darkTheme == state::DarkTheme::midnight ? theme::ThemeKind::Midnight : theme::ThemeKind::Charcoal;
  auto light = s.lightTheme == state::LightTheme::paper ? theme::ThemeKind::Paper : theme::ThemeKind::Silver;
  switch (s.appearanceMode) {
    case state::AppearanceMode::dark: return dark;
    case state::AppearanceMode::light: return light;
    case state::AppearanceMode::automatic: break;
  }
  return system == SystemTheme::light ? light : dark;
}

}  // namespace

std::string preview_toast(i18n::Locale locale, const std::string& label, std::uint64_t done, std::uint64_t failed,
                          const std::optional<std::string>& error) {
  const std::string n = std::to_string(done);
  std::string out;
  if (error) {
    out = i18n::fill(i18n::uses_full_width_colon(locale) ? "{}：{}" : "{}: {}",
                     {i18n::tr(locale, label.empty() ? std::string_view("previews") : std::string_view(label)),
                      i18n::tr_filled(locale, *error)});
  } else if (!label.empty()) {
    out = i18n::fill(i18n::tr_count(locale, done, "Done ({}): {} photo", "Done ({}): {} photos"),
               {std::string(i18n::tr(locale, label)), n});
  } else {
    out = i18n::fill(i18n::tr_count(locale, done, "Previews ready for {} photo", "Previews ready for {} photos"), {n});
  }
  if (failed > 0)
    out = jobs::joined(locale, out,
                       i18n::fill(i18n::tr_count(locale, failed, "{} couldn't be rendered", "{} couldn't be rendered"),
                                  {std::to_string(failed)}));
  return out;
}

std::string unsaved_toast(i18n::Locale locale, std::size_t count, const std::string& reason) {
  return i18n::fill(i18n::tr_count(locale, count, "{} change saved in memory but not written to disk: {} — Kessimbra Veloro will retry",
                             "{} changes saved in memory but not written to disk: {} — Kessimbra Veloro will retry"),
              {std::to_string(count), i18n::tr_filled(locale, reason)});
}

void OmbrevalisApp::use_display(std::shared_ptr<const engine::display::Display> display) {
  const auto hash = [](const std::shared_ptr<const engine::display::Display>& d) -> std::optional<std::uint64_t> {
    if (!d) return std::nullopt;
    return d->profile().hash();
  };
  if (hash(display) != hash(renderer.display)) renderer.forget_all();
  renderer.display = std::move(display);
}

void OmbrevalisApp::apply_screen_profile() {
  if (!services.display_profile) return;
  std::optional<std::vector<std::uint8_t>> bytes = services.display_profile();
  if (bytes == screen_profile) return;
  std::shared_ptr<const engine::display::Display> display;
  if (bytes) {
    auto made = engine::display::Display::from_bytes("screen", *bytes);
    if (made) {
      display = std::make_shared<const engine::display::Display>(std::move(*made));
    } else {
      base::log::warn("ombrevalis_ui", "screen profile: " + made.error());
    }
  }
  use_display(std::move(display));
  screen_profile = std::move(bytes);
}

void OmbrevalisApp::slideshow_step(gui::Context& ctx) {
  if (!state.slideshow) return;
  if (!state.fullscreen) {
    state.slideshow.reset();
    return;
  }
  if (state.slideshow->paused) return;
  const double now = ctx.input().time;
  const double next = state.slideshow->next;
  const double interval = state.slideshow->interval;
  if (now >= next) {
    const std::vector<catalog::model::PhotoId> visible = session.visible_cloned();
    if (const auto active = session.active(); active && !visible.empty()) {
      auto it = std::find(visible.begin(), visible.end(), *active);
      const auto target = (it == visible.end() || it + 1 == visible.end()) ? visible.front() : *(it + 1);
      (void)run_typed("library.select",
                      json::Value(json::Object{{"ids", json::Value(json::Array{json::Value(target.value)})}}));
    }
    state.slideshow->next = now + interval;
  }
  ctx.request_repaint_after(std::clamp(next - now, 0.05, std::max(0.05, interval)));
}

void OmbrevalisApp::external_edits_step(gui::Context& ctx) {
  const bool focused = ctx.input().focused;
  if (focused && !state.hadFocus && !state.externalEdits.empty()) {
    json::Array ids;
    for (const auto id : state.externalEdits) ids.emplace_back(id.value);
    // The files are read on a job's thread, and the window goes on drawing.
    (void)jobs::start_reads(
        *this, "Reload from Disk", {{"photo.reload", json::Value(json::Object{{"ids", json::Value(std::move(ids))}})}},
        [](OmbrevalisApp& app, std::vector<std::expected<json::Value, std::string>> outcomes) {
          auto& r = outcomes.front();
          const json::Value* reloaded = r && r->is_object() ? r->find("reloaded") : nullptr;
          if (reloaded && reloaded->is_array() && !reloaded->as_array().empty())
            app.toast_for(nullptr, std::string(i18n::tr("Updated the edits saved in the external editor")), 1.4);
          return std::move(r);
        });
  }
  state.hadFocus = focused;
}

void OmbrevalisApp::dropped_files_step(gui::Context& ctx) {
  const auto& dropped = ctx.input().dropped_files;
  if (dropped.empty()) return;
  std::vector<std::string> models, rest;
  std::size_t unreadable = 0;
  std::vector<engine::regular::NamedRefusal> refused;
  for (const auto& file : dropped) {
    std::string path = file.path.string();
    if (path.empty()) continue;
    // A name that is not UTF-8 cannot be handed on as text without naming
    // another file: it is left out, and the user told.
    if (!base::valid_utf8(path)) {
      ++unreadable;
      continue;
    }
    // What is not a file or a folder (a pipe, a device, another user's link
    // in a folder others can write) is left out by name, with its reason.
    if (auto why = engine::regular::refused_name(path)) {
      refused.push_back(std::move(*why));
      continue;
    }
    std::string ext = file.path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    (ext == ".onnx" ? models : rest).push_back(std::move(path));
  }
  if (unreadable > 0) {
    toast_for(&ctx, i18n::fill(i18n::tr("Skipped files whose names are not valid UTF-8: {}"), {std::to_string(unreadable)}), 1.4);
  }
  if (!refused.empty()) {
    std::string text = i18n::fill(i18n::tr("Not added: {}"), {i18n::tr_filled(refused.front().message())});
    if (refused.size() > 1) {
      const std::uint64_t more = refused.size() - 1;
      text += i18n::fill(i18n::tr_count(more, " (and {} other dropped file)", " (and {} other dropped files)"),
                         {std::to_string(more)});
    }
    for (const auto& r : refused) base::log::warn("ombrevalis_ui", "drop: not added: " + r.message());
    toast_for(&ctx, text, 1.4);
  }
  if (!models.empty()) {
    // The first model file opens its licence dialog; the others wait for
    // another drop.
    if (auto opened = panels::faces::open_dialog(*this, models.front()); !opened) toast_for(&ctx, opened.error(), 1.4);
  }
  auto [presets, photos] = split_presets(std::move(rest));
  const auto paths_of = [](const std::vector<std::string>& list) {
    json::Array a;
    for (const auto& p : list) a.emplace_back(p);
    return json::Value(json::Object{{"paths", json::Value(std::move(a))}});
  };
  if (!presets.empty()) (void)run_typed("file.importPresets", paths_of(presets));
  if (!photos.empty()) {
    // Dropped photos are added where they are, without the import window.
    if (auto r = dialogs::import::start_paths(*this, std::move(photos)); !r) toast_for(&ctx, r.error(), 1.4);
  }
}

std::string OmbrevalisApp::window_title() const {
  if (library_problem) return "Kessimbra Veloro — Changes are not saved (the library couldn't be opened)";
  if (const auto* lib = engine::library::folder_library(session)) {
    std::string name = lib->folder().filename().string();
    if (name.empty()) name = lib->folder().parent_path().filename().string();
    if (!name.empty()) return "Kessimbra Veloro — " + name;
  }
  return "Kessimbra Veloro";
}

void OmbrevalisApp::logic(gui::Context& ctx) {
  gui = &ctx;
  i18n::set_language(state.language);
  const double started_ms = wall_ms();
  const double started_cpu_ms = thread_cpu_ms();

  // Fonts: built on the first frame, rebuilt when the language changes;
  // ready once a frame runs with the language they were built for.
  if (!started) {
    install_fonts(ctx);
    theme::apply_kind(ctx, theme::ThemeKind::Charcoal);
    started = true;
  } else if (font_language != state.language) {
    install_fonts(ctx);
  } else {
    fonts_ready = true;
  }
  font_language = state.language;

  // Appearance.
  std::optional<SystemTheme> system;
  if (services.system_theme) system = services.system_theme();
  auto wanted = wanted_theme(state.settings, system);
  if (theme::current(ctx) != wanted) theme::apply_kind(ctx, wanted);
  // A switch to another library, once its library is read.
  panels::settings::poll_switch(*this);
  panels::notices::logic(*this);
  // A library opened by any road ends the problem.
  if (library_problem && session.library) library_problem.reset();

  // The control channel's requests, each answered (or queued as a
  // screenshot).
  control_step(ctx);
  // File ▸ Quit closes the window through its ordinary path (which asks
  // first when changes would be lost).
  if (state.quitRequested) {
    state.quitRequested = false;
    ctx.send_viewport_cmd(gui::ViewportCommand{gui::ViewportCommand::Close{}});
  }

  // Frame rate.
  const double t = ctx.input().time;
  if (const double dt = t - last_frame_time; dt > 0) fps = fps * 0.9 + std::min(1.0 / dt, 240.0) * 0.1;
  last_frame_time = t;

  // Settings the engine follows.
  // (Only the switch: the device is probed off this thread, once the
  // first frame is drawn, or by the first render.)
  if (applied_gpu != state.settings.gpu) {
    applied_gpu = state.settings.gpu;
    gpu::set_enabled(state.settings.gpu);
  }
  const std::uint32_t mb = state.settings.memoryMb;
  if (!(applied_memory_mb == std::nullopt && mb == 0) && applied_memory_mb != mb) {
    std::uint64_t v = mb != 0 ? mb : base::budget::default_budget() >> 20;
    (void)session.execute("app.memoryBudget", json::Value(json::Object{{"mb", json::Value(v)}}));
  }
  applied_memory_mb = mb;

  // The display colour transform: the chosen profile file, else the screen's.
  if (applied_display_profile != state.settings.displayProfile) {
    const std::string path = state.settings.displayProfile;
    auto loaded = engine::display::Display::load_opt(path);
    if (!loaded) {
      if (renderer.display) {
        renderer.forget_all();
        renderer.display.reset();
      }
      base::log::warn("ombrevalis_ui", "display profile: " + loaded.error());
      toast_error(&ctx, std::string(i18n::tr("Display profile not used")) + ": " + loaded.error());
      display_profile_error = loaded.error();
    } else {
      use_display(std::move(*loaded));
      display_profile_error.reset();
    }
    applied_display_profile = path;
    screen_profile.reset();
    screen_profile_checked.reset();
  }
  if (state.settings.displayProfile.empty() && services.display_profile) {
    const double now = ctx.input().time;
    if (!screen_profile_checked || now - *screen_profile_checked < 0 || now - *screen_profile_checked >= 1.0) {
      screen_profile_checked = now;
      apply_screen_profile();
    }
  }

  // Background producers.
  renderer.poll(ctx, session);
  // The decoded sources kept give way to work that needs the memory budget.
  session.media.give_way();
  dialogs::merge::poll(*this, ctx);
  sync::poll(*this, ctx);
  sync::poll_command(*this, ctx);
  sync::poll_run(*this, ctx);
  dialogs::import::poll_scan(*this, ctx);
  dialogs::import::tick(*this, ctx);
  lightroom_import::tick(*this, ctx);
  tasks::poll(*this, ctx);
  export_task::poll(*this, ctx);
  export_task::poll_photos(*this, ctx);
  jobs::step(*this, ctx);
  xmp_writes::step(*this, ctx);
  pick::poll(*this, ctx);  // commands waiting for their file dialog

  // A preview build: followed while it runs, reported once when it ends.
  if (const auto build = session.preview_build) {
    if (!build->finished.load()) {
      ctx.request_repaint_after(0.25);
    } else if (reported_build != build) {
      reported_build = build;
      toast_for(&ctx, preview_toast(state.language, build->what, build->done.load(), build->failed.load(), build->error()),
                1.4);
    }
  }

  // Changes that could not be written.
  if (auto unsaved = session.unsaved(); !unsaved) {
    if (unsaved_notice) {
      unsaved_notice = false;
      toast_for(&ctx, std::string(i18n::tr("Library saved")), 1.4);
    }
  } else if (unsaved_notice || session.library_replaced()) {
    // (A library whose files were replaced asks in its own window.)
    ctx.request_repaint_after(2.0);
  } else if (state.toast && state.toast->kind == state::ToastKind::error &&
             (!state.toast->drawn || state.toast->until > ctx.input().time)) {
    // An error shown now (work the same failure stopped, saying how far it
    // got) is read first; the library's own word follows it.
    ctx.request_repaint_after(0.5);
  } else {
    unsaved_notice = true;
    toast_for(&ctx, unsaved_toast(state.language, unsaved->first, unsaved->second), 6.0, state::ToastKind::error);
  }

  slideshow_step(ctx);
  external_edits_step(ctx);
  auto_import_step(ctx);
  // Back in the window: another program may have touched the library's
  // files meanwhile (a sync tool, a restored backup).
  const bool focused = ctx.input().focused;
  if (focused && !window_focused) session.check_library_files(true);
  window_focused = focused;
  session.persist_if_dirty();
  // The AI services advance only when these steps pump them.
  panels::denoise::pump(*this, ctx);
  model_setup::pump(*this, ctx);
  panels::faces::pump(*this, ctx.input().time);
  dropped_files_step(ctx);
  issue_screenshots(ctx);
  // Injected input keeps the frames turning until it has all been fed.
  if (!injected.empty() || injected.release_pending()) ctx.request_repaint();
  logic_ms = wall_ms() - started_ms;
  logic_cpu_ms = thread_cpu_ms() - started_cpu_ms;
}

void OmbrevalisApp::ui(gui::Ui& root) {
  gui::Context& ctx = root.ctx();
  gui = &ctx;
  // Every menu of the toolkit is laid out as the menu bar's levels are.
  gui::set_menu_body(ctx, &menu_level::popup_body);
  i18n::set_language(state.language);
  if (!fonts_ready) {
    // Nothing is drawn until the fonts for the language are in place.
    ctx.request_repaint();
    widget_registry = widgets::take_registry(ctx);
    widget_labels = widgets::take_labels(ctx);
    return;
  }
  ++drawn_frames;
  const double started_ms = wall_ms();
  const double started_cpu_ms = thread_cpu_ms();
  hover_preview.reset();

  // The title changes once per opened library.
  if (title_generation != session.library_gen) {
    title_generation = session.library_gen;
    ctx.send_viewport_cmd(gui::ViewportCommand{gui::ViewportCommand::Title{window_title()}});
  }
  mask_service_step(ctx);
  place_names_step(ctx);

  // The window's frame: the top bar, under it the banner of a session
  // that saves nothing and the active photo's raw warning, the tool strip
  // along the right edge, and the docked workspace in the rest.
  const gui::Rect all = root.max_rect();
  const bool fullscreen = state.fullscreen;
  dialogs::prepare(*this, root);
  float top = all.min.y;
  if (!fullscreen) {
    root.allocate_ui_at_rect(all, "topbar", [&](gui::Ui& bar) { top += panels::topbar::show(*this, bar); });
  }
  const gui::Rect strip(gui::pos2(all.min.x, top), gui::pos2(all.max.x, top));
  gui::Rect above = strip;
  if (library_problem && !fullscreen) {
    float h = 0;
    root.allocate_ui_at_rect(gui::Rect(gui::pos2(all.min.x, strip.max.y), all.max), "problem",
                             [&](gui::Ui& band) { h = panels::library_problem::banner(*this, band); });
    above = gui::Rect(gui::pos2(all.min.x, strip.max.y), gui::pos2(all.max.x, strip.max.y + h));
  }
  if (has_raw_warning() && !fullscreen) {
    above = gui::Rect(gui::pos2(all.min.x, above.max.y),
                      gui::pos2(all.max.x, std::min(all.max.y, above.max.y + kBannerHeight)));
    root.allocate_ui_at_rect(above, "rawWarning", [&](gui::Ui& band) {
      band.horizontal([&](gui::Ui& r) { raw_warning_notice(r); });
    });
  }
  // The running jobs' band pushes everything under it down; the parts
  // under it keep their ids (and so their scroll offsets) whether it is
  // there or not, and the grids keep their photos where they were on the
  // screen as it comes and goes.
  float band_height = 0;
  if (session.activity.list().empty()) {
    activity_expanded = false;
  } else if (!fullscreen) {
    root.allocate_ui_at_rect(gui::Rect(gui::pos2(all.min.x, above.max.y), all.max), "activity",
                             [&](gui::Ui& band) { band_height = std::max(0.0f, panels::activity::show(*this, band)); });
    if (band_height > 0)
      above = gui::Rect(gui::pos2(all.min.x, above.max.y), gui::pos2(all.max.x, above.max.y + band_height));
  }
  band_shift = band_height - last_band_height;
  last_band_height = band_height;
  float right = all.max.x;
  if (!fullscreen) {
    const gui::Rect column(gui::pos2(all.min.x, above.max.y), all.max);
    root.allocate_ui_at_rect(column, "strip", [&](gui::Ui& area) { right -= panels::strip::show(*this, area); });
  }
  // The views record where their photo is while they draw.
  image_rect.reset();
  detail_image_rect.reset();
  const gui::Rect content(gui::pos2(all.min.x, above.max.y), gui::pos2(std::max(all.min.x, right), all.max.y));
  root.allocate_ui_at_rect(content, "content", [&](gui::Ui& area) { docking::show(*this, area); });
  shortcuts::handle(*this, ctx);
  panels::grid::drag_feedback(*this, ctx);
  panels::left::section_drag_feedback(*this, root.ctx());
  panels::left::album_drag_feedback(*this, root.ctx());
  lights_out(ctx, content);
  panels::second::show(*this, ctx);
  dialogs::show(*this, ctx);
  panels::notices::show(*this, ctx);
  panels::library_problem::show(*this, ctx);
  quit_prompt_ui(ctx);
  panels::toast(*this, ctx);

  wants_keyboard = ctx.wants_keyboard_input();
  widget_registry = widgets::take_registry(ctx);
  widget_labels = widgets::take_labels(ctx);
  tooltip = gui::shown_tooltip(ctx);
  popup_openers = gui::popup_openers(ctx);
  popup_open = gui::any_popup_open(ctx);
  if (const std::string& text = ctx.platform_output().copied_text; !text.empty()) copied = text;
  ui_ms = wall_ms() - started_ms;
  frame_ms = ui_ms + logic_ms;
  if (!std::isnan(frame_ms)) peak_frame_ms = std::max(peak_frame_ms, frame_ms);
  frame_cpu_ms = thread_cpu_ms() - started_cpu_ms + logic_cpu_ms;
  peak_frame_cpu_ms = std::max(peak_frame_cpu_ms, frame_cpu_ms);
}

bool OmbrevalisApp::has_raw_warning() const {
  if (!session.selection.active) return false;
  const auto* photo = session.catalog.photo(*session.selection.active);
  return photo && photo->raw_warning;
}

void OmbrevalisApp::raw_warning_notice(gui::Ui& row) {
  // What the import found wrong with the active photo's raw data, in the
  // warning colour, with the whole text on hover.
  if (!session.selection.active) return;
  const auto* photo = session.catalog.photo(*session.selection.active);
  if (!photo || !photo->raw_warning) return;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(row.ctx());
  row.add_space(16);
  gui::widgets::LabelOptions o;
  o.color = t.warning;
  o.wrap = false;
  const gui::Response r = gui::widgets::label(row, "\u26A0 " + *photo->raw_warning, o);
  widgets::register_widget(row.ctx(), "notice:rawWarning", r.rect);
}

}  // namespace ui
