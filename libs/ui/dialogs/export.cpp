// The Export dialog's body: the photo count, the format and its bit depth,
// quality, the output size, a text watermark and the destination folder.
// Every control writes straight into the dialog's options.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/exporting/exports.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/export.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menus.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs {

namespace ex = engine::exports;
namespace sd = state::dialogs;

namespace {

using Depths = std::vector<std::pair<std::uint8_t, std::string>>;

// drag_row: a labelled drag value registered as `id`.
bool drag_row(gui::Ui& ui, std::string_view label, std::string_view id, double& value, double min, double max,
              int decimals, double speed) {
  return field(ui, label, [&](gui::Ui& row) {
    gui::widgets::DragOptions o;
    o.min = min;
    o.max = max;
    o.decimals = decimals;
    o.speed = speed;
    const gui::Response r = gui::widgets::drag_value(row, value, o);
    widgets::register_widget(row.ctx(), std::string(id), r.rect);
    return r.changed;
  });
}

void text_row(gui::Ui& ui, std::string_view label, std::string_view id, std::string& text, float width) {
  field(ui, label, [&](gui::Ui& row) {
    text_field::TextField f(id, text);
    f.width = width;
    f.show(row);
  });
}

}  // namespace

Depths bit_depths(ex::ExportFormat format) {
  switch (format) {
    case ex::ExportFormat::Png:
    case ex::ExportFormat::Jxl: return {{8, "8-bit"}, {16, "16-bit"}};
    case ex::ExportFormat::Tiff: return {{16, "16-bit"}, {8, "8-bit"}, {32, "32-bit float"}};
    case ex::ExportFormat::Psd: return {{16, "16-bit"}, {8, "8-bit"}};
    case ex::ExportFormat::Avif: return {{8, "8-bit"}, {10, "10-bit"}};
    default: return {};
  }
}

bool has_quality(ex::ExportFormat format) {
  return format == ex::ExportFormat::Jpeg || format == ex::ExportFormat::Webp || format == ex::ExportFormat::Avif ||
         format == ex::ExportFormat::Jxl;
}

void switch_mode(ex::Resize& resize, ex::ResizeMode mode) {
  if (mode == resize.mode) return;
  const auto pixels = [](ex::ResizeMode m) { return m != ex::ResizeMode::Megapixels && m != ex::ResizeMode::Percent; };
  if (mode == ex::ResizeMode::Megapixels) resize.value = 12;
  else if (mode == ex::ResizeMode::Percent) resize.value = 50;
  else if (!pixels(resize.mode)) resize.value = 2048;
  if (mode == ex::ResizeMode::Dimensions && resize.height == 0) resize.height = static_cast<std::uint32_t>(resize.value);
  resize.mode = mode;
}

ex::Watermark default_watermark() {
  ex::Watermark w;
  w.text = "© ";
  return w;
}

void export_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<sd::Export>();
  if (!d) return;
  ex::ExportOptions o = ex::ExportOptions::from_json(d->options.is_object() ? d->options : json::Value::object());
  const std::size_t n = frame.app.session.targets().size();
  note(ui, menus::fill(i18n::tr("{} photo{}"), {std::to_string(n), n == 1 ? "" : "s"}), frame.tokens.text_muted);
  ui.add_space(4);

  const ex::ExportFormat before = o.format;
  ex::ExportFormat shown = o.format == ex::ExportFormat::RenderedDng ? ex::ExportFormat::Dng : o.format;
  choices<ex::ExportFormat>(ui, "Format", "exportFormat", shown,
                            {{ex::ExportFormat::Jpeg, "JPEG"}, {ex::ExportFormat::Png, "PNG"},
                             {ex::ExportFormat::Tiff, "TIFF"}, {ex::ExportFormat::Psd, "PSD"},
                             {ex::ExportFormat::Webp, "WebP"}, {ex::ExportFormat::Avif, "AVIF"},
                             {ex::ExportFormat::Jxl, "JPEG XL"}, {ex::ExportFormat::Dng, "DNG"},
                             {ex::ExportFormat::Original, "Original files"}});
  if (!(shown == ex::ExportFormat::Dng && o.format == ex::ExportFormat::RenderedDng)) o.format = shown;
  if (o.format != before) o.bit_depth.reset();
  if (const Depths depths = bit_depths(o.format); !depths.empty()) {
    std::uint8_t bits = o.bit_depth && std::any_of(depths.begin(), depths.end(), [&](const auto& p) {
      return p.first == *o.bit_depth;
    }) ? *o.bit_depth : depths.front().first;
    choices<std::uint8_t>(ui, "Bit depth", "exportBitDepth", bits, depths);
    o.bit_depth = bits;
  }
  const bool pictures = o.format != ex::ExportFormat::Original && o.format != ex::ExportFormat::Dng;
  if (pictures) {
    if (has_quality(o.format)) {
      double q = o.quality;
      if (drag_row(ui, "Quality", "field:exportQuality", q, 0, 100, 0, 0.5))
        o.quality = static_cast<std::uint8_t>(std::clamp(std::round(q), 0.0, 100.0));
    }
    bool full = !o.resize.has_value();
    check(ui, "check:exportFullSize", full, std::string(i18n::tr("Full size")));
    if (full) {
      o.resize.reset();
    } else {
      ex::Resize r = o.resize.value_or(ex::Resize{});
      ex::ResizeMode mode = r.mode;
      choices<ex::ResizeMode>(ui, "Size", "exportResizeMode", mode,
                              {{ex::ResizeMode::LongEdge, "Long edge"}, {ex::ResizeMode::ShortEdge, "Short edge"},
                               {ex::ResizeMode::Width, "Width"}, {ex::ResizeMode::Height, "Height"},
                               {ex::ResizeMode::Megapixels, "Megapixels"}, {ex::ResizeMode::Percent, "Percent"}});
      const ex::ResizeMode was = r.mode;
      switch_mode(r, mode);
      const bool mp = r.mode == ex::ResizeMode::Megapixels, pct = r.mode == ex::ResizeMode::Percent;
      // The size is typed; what does not read as a number keeps the last
      // size, held within the mode's range.
      if (was != r.mode || d->formText.empty()) d->formText = gui::widgets::format_number(r.value, mp ? 1 : 0);
      std::string typed = d->formText;
      text_row(ui, mp ? "Megapixels" : pct ? "Percent" : "Pixels", "field:exportSizeValue", typed, 90);
      if (typed != d->formText) {
        d->formText = typed;
        double v = 0;
        const char* end = typed.data() + typed.size();
        if (auto [p, ec] = std::from_chars(typed.data(), end, v); ec == std::errc() && p == end)
          r.value = static_cast<float>(std::clamp(v, 1.0, mp ? 200.0 : pct ? 400.0 : 100000.0));
      }
      check(ui, "check:exportDontEnlarge", r.dont_enlarge, std::string(i18n::tr("Don't enlarge")));
      o.resize = r;
    }
    bool marked = o.watermark.has_value();
    check(ui, "check:exportWatermark", marked, std::string(i18n::tr("Watermark")));
    if (!marked) {
      o.watermark.reset();
    } else {
      ex::Watermark w = o.watermark.value_or(default_watermark());
      text_row(ui, "Text", "field:exportWmText", w.text, 260);
      o.watermark = std::move(w);
    }
  }
  ui.add_space(4);
  text_row(ui, "Folder", "field:exportFolder", d->dir, std::max(120.0f, ui.available_width() - kLabelCell - 8));
  json::Value next = o.to_json();
  if (!o.resize) {
    // Full size: no size keys at all.
    if (json::Object* obj = next.if_object()) obj->erase("resize");
  }
  if (!(next == d->options)) d->options = std::move(next);
}

}  // namespace ui::dialogs
