// The watermark preview of the Export dialog: the first photo to be
// exported, rendered once per photo, catalog state and width step by the
// display renderer (its WatermarkPreview slot: one job at a time, a newer
// one superseding the waiting one, under the memory budget), with the
// watermark composited onto it here whenever the watermark or the export
// size changes.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/log.hpp"
#include "engine/exporting/watermark.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/export.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs {

namespace ex = engine::exports;

namespace {

constexpr std::string_view kLogTarget = "ombrevalis_ui::dialogs";

// Shown: what is on screen, and what it was made from.
struct Shown {
  std::uint64_t key = 0;
  std::uint8_t generation = 0;
  ex::Watermark watermark;
  std::uint64_t short_edge = 0;
  std::uint64_t logos = 0;  // logos decoded when it was made
  gui::TextureHandle texture;
  bool made = false;
};

// LogoRead: the watermark graphic read off the window's thread (the file
// can be large, or not what its name says): the graphic asked for, and
// why it could not be read, once its reading ended.
struct LogoRead {
  std::string path;
  bool reading = false;
  std::string error;
};

// logo_for_preview: the watermark's graphic when the cache holds it; else
// it is read on a task of its own (once per graphic asked for) and the
// preview is drawn without it meanwhile. The reason a graphic could not be
// read, once known, is returned to be shown.
std::optional<std::string> logo_for_preview(OmbrevalisApp& app, gui::Context& ctx, const ex::Watermark& watermark) {
  const std::string path(ex::trim_space(watermark.image));
  auto& held = ctx.data().get_or_default<std::shared_ptr<LogoRead>>(gui::Id("export-wm-preview-logo"));
  if (path.empty()) return std::nullopt;
  if (held && held->path == path) {
    if (held->reading) return std::nullopt;
    if (!held->error.empty()) return held->error;
    if (ex::watermark_logo_cached(path)) return std::nullopt;
  } else if (ex::watermark_logo_cached(path)) {
    return std::nullopt;
  }
  held = std::make_shared<LogoRead>(LogoRead{path, true, {}});
  using Read = std::expected<std::shared_ptr<const raster::Image<raster::Rgba8>>, std::string>;
  auto started = tasks::spawn<Read>(
      app, "Watermark graphic", std::nullopt, [path] { return ex::read_watermark_logo(path); },
      [read = held](OmbrevalisApp&, gui::Context&, Read logo) {
        read->reading = false;
        if (!logo) read->error = std::move(logo.error());
      });
  if (!started) {
    held->reading = false;
    held->error = started.error();
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t preview_width(float available_points, float pixels_per_point) {
  const double px = std::max(0.0, static_cast<double>(available_points) * pixels_per_point);
  const double steps = std::ceil(px / 128.0);
  return static_cast<std::uint64_t>(std::clamp(steps * 128.0, 128.0, 2048.0));
}

std::uint64_t preview_key(catalog::model::PhotoId photo, std::uint64_t catalog_generation, std::uint64_t width) {
  std::array<std::uint8_t, 24> bytes{};
  const std::array<std::uint64_t, 3> values{photo.value, catalog_generation, width};
  for (std::size_t i = 0; i < values.size(); ++i)
    for (std::size_t b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<std::uint8_t>(values[i] >> (8 * b));
  return siphash13(bytes);
}

bool take_picture(PreviewBase& base, render::Picture picture) {
  if (picture.job_key != base.job_key) return false;
  if (!picture.image) {
    // An error never replaces an image.
    if (std::holds_alternative<raster::Image<raster::Rgba8>>(base.result)) return false;
    base.result = picture.image.error();
  } else {
    base.result = std::move(*picture.image);
  }
  if (base.generation < 255) ++base.generation;
  return true;
}

gui::Id preview_base_id() { return gui::Id("export-wm-preview-base"); }

void watermark_preview(OmbrevalisApp& app, gui::Ui& ui, std::optional<catalog::model::PhotoId> first,
                       const ex::Watermark& watermark, const std::optional<ex::Resize>& resize) {
  gui::Context& ctx = ui.ctx();
  const gui::Color32 muted = theme::Tokens::get_or_charcoal(ctx).text_muted;
  if (!first) return;
  const auto photo = app.session.catalog.shared_photo(*first);
  if (!photo) return;

  ex::ExportOptions options;
  options.resize = resize;
  const auto [ow, oh] = ex::output_size(*photo, options);
  const std::uint64_t short_edge = std::min(ow, oh);
  const std::uint64_t width = preview_width(ui.available_width(), ctx.pixels_per_point());
  const std::uint64_t key = preview_key(photo->id, app.session.catalog.revision(), width);

  render::Renderer& renderer = app.renderer;
  const render::Slot slot = render::Slot::watermark_preview();
  PreviewBase& base = ctx.data().get_or_default<PreviewBase>(preview_base_id());
  // The jobs in turn: a quick thumbnail, then the render at the preview's
  // width; a job that cannot be made is left out.
  auto next_job = [&]() -> bool {
    while (base.stage < 2) {
      const std::uint8_t stage = base.stage++;
      std::optional<engine::media::RenderJob> job =
          stage == 0 ? app.session.thumb_job(photo->id, 512) : app.session.render_job(photo->id, width, 3 * width, false, true);
      if (!job) continue;
      base.job_key = job->job_key;
      base.jobs_made = true;
      renderer.request(slot, std::move(*job), 50);
      return true;
    }
    return false;
  };
  if (!base.made || base.key != key) {
    base = PreviewBase{};
    base.made = true;
    base.key = key;
    renderer.pictures.erase(slot);
    if (!next_job() && !base.jobs_made) {
      base.result = std::string("no such photo");
      base.generation = 1;
    }
  }
  if (auto it = renderer.pictures.find(slot); it != renderer.pictures.end()) {
    render::Picture picture = std::move(it->second);
    renderer.pictures.erase(it);
    const bool ours = picture.job_key == base.job_key;
    take_picture(base, std::move(picture));
    if (ours) next_job();
  }

  const std::optional<std::string> unread = logo_for_preview(app, ctx, watermark);
  Shown& shown = ctx.data().get_or_default<Shown>(gui::Id("export-wm-preview-shown"));
  const std::uint64_t logos = ex::watermark_logo_decodes();
  const bool same = shown.made && shown.key == base.key && shown.generation == base.generation &&
                    shown.watermark == watermark && shown.short_edge == short_edge && shown.logos == logos;
  if (!same) {
    if (std::holds_alternative<std::monostate>(base.result)) {
      note(ui, std::string(i18n::tr("Loading preview…")), muted);
      return;
    }
    if (const auto* error = std::get_if<std::string>(&base.result)) {
      const gui::Response r = note(ui, std::string(i18n::tr("Preview unavailable")), muted);
      gui::on_hover_text(r, *error);
      return;
    }
    raster::Image<raster::Rgba8> copy = std::get<raster::Image<raster::Rgba8>>(base.result);
    // A graphic not read yet is drawn once its reading has ended (the note
    // below says why one could not be).
    (void)ex::draw_watermark_preview(copy, watermark, static_cast<std::uint32_t>(std::min<std::uint64_t>(short_edge, 0xFFFFFFFFu)),
                               ex::LogoRead::cached);
    if (renderer.display) {
      if (auto converted = renderer.display->profile().from_srgb(copy); !converted)
        base::log::warn(kLogTarget, "display profile: " + converted.error());
    }
    gui::ColorImage pixels = render::color_image(copy);
    if (!shown.made || !shown.texture.valid())
      shown.texture = ctx.load_texture("export-wm-preview", std::move(pixels), gui::TextureOptions::linear());
    else
      shown.texture.set(std::move(pixels), gui::TextureOptions::linear());
    shown.made = true;
    shown.key = base.key;
    shown.generation = base.generation;
    shown.watermark = watermark;
    shown.short_edge = short_edge;
    shown.logos = logos;
    ++base.composites;
  }
  const gui::Vec2 size = shown.texture.size_vec2();
  const float scale = ui.available_width() / std::max(size.x, 1.0f);
  ui.scope([&](gui::Ui& in) {
    const gui::Response r = gui::widgets::image(in, shown.texture.id(), gui::vec2(size.x * scale, size.y * scale));
    widgets::register_widget(in.ctx(), "image:exportWatermarkPreview", r.rect);
  });
  if (unread) {
    const gui::Response r = note(ui, i18n::fill(i18n::tr("Watermark graphic not shown: {}"), {i18n::tr_filled(*unread)}), muted);
    widgets::register_widget(ctx, "text:exportWatermarkUnread", r.rect);
  }
}

}  // namespace ui::dialogs
