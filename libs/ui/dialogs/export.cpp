// The Export dialog's body: the photo count, the presets, the format with
// its bit depth, HDR and colour rows, quality, the size block, sharpening,
// metadata, the watermark with its live preview, compression, the file
// naming, the folders, what happens to existing files, and saving the
// options as a preset. Every control writes straight into the dialog.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "engine/exporting/exports.hpp"
#include "engine/session/session.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/export.hpp"
#include "ui/dialogs/import/templates.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menus.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/app/shown.hpp"

namespace ui::dialogs {

namespace ex = engine::exports;
namespace sd = state::dialogs;
using develop::controls::ControlSpec;
using pipeline::output::OutputSpace;

namespace {

using Depths = std::vector<std::pair<std::uint8_t, std::string>>;

// The slider rows that export_control looks up by id. The watermark rows are in percent while the
// options hold fractions, so their third number mirrors default_watermark times 100: size 0.035 is
// 3.5 here, opacity 0.7 is 70. A change to one needs the same change in the other. The blank row
// has to stay last, as it is what an unknown id gets, and the array's count has to grow with each
// row added.
constexpr std::array<ControlSpec, 15> kControls = {{
    {"export.quality", "Quality", {}, 1, 100, 90, 1, 0, {}},
    {"export.limitKb", "Limit file size (KB, 0 = off)", {}, 0, 20000, 0, 10, 0, {}},
    {"export.watermarkImageWidth", "Width (% of photo)", {}, 2, 100, 20, 1, 0, {}},
    {"export.watermarkSize", "Size (% of short edge)", {}, 1, 15, 3.5, 0.5, 0, {}},
    {"export.watermarkOpacity", "Opacity (%)", {}, 5, 100, 70, 1, 0, {}},
    {"export.watermarkInsetX", "Horizontal inset (% of short edge)", {}, 0, 40, 2.5, 0.5, 1, {}},
    {"export.watermarkInsetY", "Vertical inset (% of short edge)", {}, 0, 40, 2.5, 0.5, 1, {}},
    {"export.startNumber", "Start number", {}, 1, 9999, 1, 1, 0, {}},
    {"export.sizePx", "Pixels", {}, 16, 20000, 2048, 16, 0, {}},
    {"export.sizeW", "Width (px)", {}, 16, 20000, 2048, 16, 0, {}},
    {"export.sizeH", "Height (px)", {}, 16, 20000, 2048, 16, 0, {}},
    {"export.sizeMp", "Megapixels", {}, 0.1, 100, 12, 0.1, 1, {}},
    {"export.sizePercent", "Percent", {}, 1, 400, 50, 1, 0, {}},
    {"export.ppi", "Resolution (ppi)", {}, 1, 1200, 240, 1, 0, {}},
    {"", "", {}, 0, 0, 0, 1, 0, {}},
}};

std::string trs(std::string_view text) { return std::string(i18n::tr(text)); }

// text_row: a labelled one-line text field filling the row.
bool text_row(gui::Ui& ui, std::string_view label, std::string_view id, std::string& text, std::string_view hint,
              std::size_t rows = 1) {
  // The lambda's result passes on whether the text was submitted; typing itself lands in `text`
  // through the reference.
  return field(ui, label, [&](gui::Ui& row) {
    text_field::TextField f(id, text);
    if (!hint.empty()) f.hint(std::string(hint));
    f.label(std::string(i18n::tr(label)));
    // At least 80 wide, even where the row has less left.
    f.width = std::max(80.0f, row.available_width());
    // Set only above one row, so a one-line field keeps the text field's own default.
    if (rows > 1) f.rows = rows;
    return f.show(row).outcome == text_field::Outcome::Submitted;
  });
}

// percent_slider: a watermark fraction shown as percent.
void percent_slider(gui::Ui& ui, std::string_view id, float& fraction, bool enabled = true) {
  // The fraction is written only when the slider reports a value, so drawing alone never sends it
  // through the conversion and back. A stored 0.035 shows as 3.5; moving it to 4 stores 0.04.
  if (auto v = widgets::slider(ui, export_control(id), enabled, std::nullopt, fraction * 100.0).value)
    fraction = static_cast<float>(*v / 100.0);
}

// Decides only whether the HDR row is drawn. `hdr` itself is not cleared for the other formats, so
// a switch to WebP and back to JPEG finds the box as it was.
bool has_hdr_row(ex::ExportFormat f) {
  return f == ex::ExportFormat::Jpeg || f == ex::ExportFormat::Png || f == ex::ExportFormat::Tiff ||
         f == ex::ExportFormat::Avif || f == ex::ExportFormat::Jxl;
}

// metadata_rows: the metadata policy, and the location option where the
// policy lets the place through.
void metadata_rows(gui::Ui& ui, ex::ExportOptions& o) {
  choices<ex::MetadataPolicy>(ui, "Metadata", "exportMetadata", o.metadata,
                              {{ex::MetadataPolicy::All, trs("All")},
                               {ex::MetadataPolicy::AllExceptCamera, trs("No camera")},
                               {ex::MetadataPolicy::Copyright, trs("Copyright")},
                               {ex::MetadataPolicy::None, trs("None")}});
  // Tested after the policy row, so the box follows a click at once. Under the two other policies
  // it is hidden, but `remove_location` keeps its value.
  if (o.metadata == ex::MetadataPolicy::All || o.metadata == ex::MetadataPolicy::AllExceptCamera)
    check(ui, "check:exportRemoveLocation", o.remove_location, std::string(i18n::tr("Remove location info")));
}

// The watermark section: the style, the graphic or the text, position,
// rotation, size, opacity, insets and shadow.
void watermark_section(gui::Ui& ui, DrawFrame& frame, std::optional<catalog::model::PhotoId> first,
                       std::optional<ex::Watermark>& watermark, const std::optional<ex::Resize>& resize) {
  bool marked = watermark.has_value();
  const bool was = marked;
  check(ui, "check:exportWatermark", marked, std::string(i18n::tr("Watermark")));
  // An absent watermark is the unticked state. Only a change of the box creates or drops it;
  // assigning on each frame would put the defaults over the user's edits. Unticking discards the
  // settings, so ticking again starts from default_watermark.
  if (marked != was) watermark = marked ? std::optional(default_watermark()) : std::nullopt;
  if (!watermark) return;
  // The preview sits above its controls, so it is drawn from this copy of the values as they stood
  // before the rows below could edit them. The same copy tells at the end whether anything
  // changed.
  const ex::Watermark before = *watermark;
  ex::Watermark& w = *watermark;
  watermark_preview(frame.app, ui, first, before, resize);

  const gui::Id graphic_id("wm-graphic");
  // An image path means Graphic. While the path is still empty, the options cannot tell Graphic
  // from Text, so the choice is remembered in the context's data under `graphic_id`.
  bool graphic = !w.image.empty() || ui.ctx().data().get<bool>(graphic_id).value_or(false);
  const bool shown_graphic = graphic;
  choices<bool>(ui, "Style", "exportWmStyle", graphic, {{false, trs("Text")}, {true, trs("Graphic")}});
  if (graphic != shown_graphic) {
    ui.ctx().data().insert<bool>(graphic_id, graphic);
    // The path has to go when Text is chosen: a path left in place would turn the style back to
    // Graphic on the next frame.
    if (!graphic) w.image.clear();
  }
  if (graphic) {
    field(ui, "Graphic", [&](gui::Ui& row) {
      // The button exists only where the app supplies a picker; the path can be typed in either
      // case.
      if (frame.app.services.pick_photos && widgets::text_button(row, "exportWmChoose", i18n::tr("Choose…"), false).is_clicked()) {
        const auto picked = frame.app.services.pick_photos();
        // The picker may return several files, of which the first is used. An empty result leaves
        // the path as it was.
        if (!picked.empty()) w.image = picked.front();
      }
      text_field::TextField f("field:exportWmImage", w.image);
      f.hint("logo.png");
      f.label(std::string(i18n::tr("Image")));
      f.width = std::max(80.0f, row.available_width());
      f.show(row);
    });
    percent_slider(ui, "export.watermarkImageWidth", w.image_width);
  } else {
    choices<bool>(ui, "Text direction", "exportWmOrientation", w.vertical,
                  {{false, trs("Horizontal text")}, {true, trs("Vertical text")}});
    text_row(ui, "Text", "field:exportWmText", w.text, i18n::tr("© Your Name"), 2);
  }
  choices<ex::Anchor>(ui, "Position", "exportWmAnchor", w.anchor,
                      {{ex::Anchor::TopLeft, "↖"}, {ex::Anchor::Top, "↑"}, {ex::Anchor::TopRight, "↗"},
                       {ex::Anchor::Left, "←"}, {ex::Anchor::Center, "•"}, {ex::Anchor::Right, "→"},
                       {ex::Anchor::BottomLeft, "↙"}, {ex::Anchor::Bottom, "↓"}, {ex::Anchor::BottomRight, "↘"}});
  choices<std::uint16_t>(ui, "Rotate", "exportWmRotation", w.rotation, {{0, "0°"}, {90, "90°"}, {180, "180°"}, {270, "270°"}});
  if (!graphic) percent_slider(ui, "export.watermarkSize", w.size);
  percent_slider(ui, "export.watermarkOpacity", w.opacity);
  // Uses the anchor as the position row just left it, so the inset sliders go grey or live in the
  // same frame. A disabled inset keeps its value.
  const auto [inset_x, inset_y] = inset_enabled(w.anchor);
  percent_slider(ui, "export.watermarkInsetX", w.inset_x, inset_x);
  percent_slider(ui, "export.watermarkInsetY", w.inset_y, inset_y);
  if (!graphic) check(ui, "check:exportWmShadow", w.shadow, std::string(i18n::tr("Shadow")));
  // The preview above already showed the old values, so a change asks for another frame to bring
  // it up to date.
  if (!(w == before)) ui.ctx().request_repaint();
}

}  // namespace

std::uint32_t clamp_u32(double v) {
  // Written as a negated comparison so that NaN gives 0 too, along with zero and negative values;
  // `v <= 0` would let NaN through to the cast.
  if (!(v > 0)) return 0;
  // The upper bound is tested before the cast, because converting a double outside the integer's
  // range is undefined. Below it, halves round up: 2.5 gives 3, and 0.4 gives 0.
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::round(v));
}

const ControlSpec& export_control(std::string_view id) {
  for (const ControlSpec& c : kControls)
    if (c.id == id) return c;
  // An unknown id gets the blank last row instead of an error, so a mistyped id shows up as an
  // unlabelled slider with the range 0 to 0. The reference points into the constant table and
  // stays valid.
  return kControls.back();
}

// The order matters: export_body takes the first entry when no depth is stored or the stored one
// is not offered. TIFF and PSD therefore start at 16 bits, PNG, JPEG XL and AVIF at 8.
Depths bit_depths(ex::ExportFormat format) {
  switch (format) {
    case ex::ExportFormat::Png:
    case ex::ExportFormat::Jxl: return {{8, "8-bit"}, {16, "16-bit"}};
    case ex::ExportFormat::Tiff: return {{16, "16-bit"}, {8, "8-bit"}, {32, "32-bit float"}};
    case ex::ExportFormat::Psd: return {{16, "16-bit"}, {8, "8-bit"}};
    case ex::ExportFormat::Avif: return {{8, "8-bit"}, {10, "10-bit"}};
    // An empty list makes export_body leave out the bit-depth row.
    default: return {};
  }
}

// The lossless flag counts for JPEG XL alone: ticked, it hides the quality row, while JPEG and
// AVIF show theirs whatever the flag says.
bool has_quality(ex::ExportFormat format, bool jxl_lossless) {
  return format == ex::ExportFormat::Jpeg || format == ex::ExportFormat::Avif ||
         (format == ex::ExportFormat::Jxl && !jxl_lossless);
}

// Sizes, insets and opacity are fractions, not percent. The white colour is set here and has no
// row in this dialog.
ex::Watermark default_watermark() {
  ex::Watermark w;
  w.text = "© ";
  w.size = 0.035f;
  w.opacity = 0.7f;
  w.inset_x = w.inset_y = 0.025f;
  w.image_width = 0.2f;
  w.rotation = 0;
  w.vertical = false;
  w.shadow = true;
  w.anchor = ex::Anchor::BottomRight;
  w.color = {255, 255, 255};
  return w;
}

// Stands in wherever the options carry no size, so the size block has values to edit once Full
// size is unticked.
ex::Resize default_resize() {
  ex::Resize r;
  r.mode = ex::ResizeMode::LongEdge;
  r.value = 2048;
  r.height = 2048;
  r.dont_enlarge = true;
  return r;
}

// An inset counts from an edge, so it is off along an axis on which the anchor is centred. Bottom
// gives {false, true}, Left gives {true, false}, Center turns both off and BottomRight leaves both
// on.
std::pair<bool, bool> inset_enabled(ex::Anchor a) {
  const bool middle_column = a == ex::Anchor::Top || a == ex::Anchor::Center || a == ex::Anchor::Bottom;
  const bool middle_row = a == ex::Anchor::Left || a == ex::Anchor::Center || a == ex::Anchor::Right;
  return {!middle_column, !middle_row};
}

// The search leaves out the closing brace, so a tag with something after `seq` counts as well as
// plain `{seq}`.
bool shows_start_number(std::string_view naming) { return naming.find("{seq") != std::string_view::npos; }

// The size and the limit inside `options` are always overwritten by the separate arguments. This
// matters for Full size, since the dialog's options go on holding a size while it is ticked.
json::Value export_dialog_params(const ex::ExportOptions& options, bool full_size, const ex::Resize& resize,
                                 std::uint32_t limit_kb) {
  ex::ExportOptions o = options;
  o.resize = full_size ? std::nullopt : std::optional(resize);
  o.limit_kb = limit_kb > 0 ? std::optional(limit_kb) : std::nullopt;
  return o.to_json();
}

bool apply_preset(const engine::Session& session, sd::Export& d, std::string_view name) {
  json::Value ask = json::Value::object();
  ask["preset"] = std::string(name);
  auto params = session.export_params(ask);
  // Returns before the dialog is touched, which keeps the promise that a failed preset changes
  // nothing.
  if (!params) return false;
  ex::ExportOptions o = ex::ExportOptions::from_json(*params);
  // Has to come before the default size is filled in: afterwards `resize` is always set and a
  // full-size preset would load as a resized one.
  d.formFlag = !o.resize.has_value();
  if (!o.resize) o.resize = default_resize();
  d.formNumber = o.limit_kb.value_or(0);
  // The limit moves to `formNumber` and leaves the options, so the dialog holds it in one place. A
  // preset without a limit gives 0, which means off.
  o.limit_kb.reset();
  d.options = o.to_json();
  return true;
}

void save_preset(OmbrevalisApp& app, const gui::Context* ctx, sd::Export& d) {
  const std::string name(ex::trim_space(d.formText));
  if (name.empty()) return;
  // Options that are not a JSON object are read as an empty one, so from_json supplies its own
  // defaults.
  const ex::ExportOptions o = ex::ExportOptions::from_json(d.options.is_object() ? d.options : json::Value::object());
  json::Value args = json::Value::object();
  args["name"] = name;
  // `formNumber` has 64 bits and the limit 32, so it is capped before narrowing. Without the cap
  // 4294967296 would wrap to 0 and turn the limit off.
  args["params"] = export_dialog_params(o, d.formFlag, o.resize.value_or(default_resize()),
                                        static_cast<std::uint32_t>(std::min<std::uint64_t>(d.formNumber, 0xFFFFFFFFu)));
  auto r = app.run_typed("export.savePreset", std::move(args));
  if (!r) {
    // The typed name stays in its field after a failure, so the user can try again without
    // retyping it.
    app.toast_for(ctx, r.error().message, 1.4, state::ToastKind::error);
    return;
  }
  app.toast_for(ctx, menus::fill(i18n::tr("Saved export preset “{}”"), {name}), 1.4);
  d.formText.clear();
}

std::optional<std::size_t> export_combo(gui::Ui& ui, std::string_view salt, const std::string& shown, float width,
                                        const std::vector<std::string>& entries, std::optional<std::size_t> selected,
                                        std::optional<std::size_t> separator_before) {
  // The popup's id comes from the parent's id and the salt, so two combo boxes in the same parent
  // need different salts to open separately.
  const gui::Id popup = ui.id().with(salt);
  gui::widgets::ButtonOptions o;
  o.min_size = gui::vec2(width, 0);
  o.shortcut_text = "   ";
  const gui::Response b = gui::widgets::button(ui, shown, o);
  if (ui.is_visible()) {
    const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
    const gui::Pos2 c = b.rect.right_center();
    // The arrow is painted over the button in a 12-point square, ending 6 points from its right
    // edge, and takes the disabled colour with the button.
    icons::paint_with(ui.painter(), gui::Rect(gui::pos2(c.x - 18, c.y - 6), gui::pos2(c.x - 6, c.y + 6)),
                      icons::Icon::ChevronDown, b.enabled ? t.text : t.text_disabled);
  }
  widgets::register_widget(ui.ctx(), "combo:" + std::string(salt), b.rect);
  gui::toggle_on_click(b, popup);
  // Filled from inside the popup's lambda by reference. It starts empty on each call, so the
  // caller sees an index only in the frame of the click.
  std::optional<std::size_t> picked;
  gui::popup_below(ui, popup, b, gui::PopupClose::OnClick, [&](gui::Ui& p) {
    p.with_layout(gui::Layout::top_down().with_cross_justify(true), [&](gui::Ui& list) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // No line is drawn above the first entry: with only user presets the separator index is 0
        // and there is nothing to divide.
        if (separator_before && *separator_before == i && i > 0) list.separator();
        const gui::Response r = list.selectable_label(selected && *selected == i, entries[i]);
        widgets::register_widget(list.ctx(), "comboItem:" + std::string(salt) + ":" + std::to_string(i), r.rect);
        if (r.is_clicked()) picked = i;
      }
    });
  });
  b.widget_info(gui::Role::ComboBox, shown);
  return picked;
}

// Each frame rebuilds the options from the dialog's JSON, lets the rows edit that local copy, and
// writes it back at the end. The size, Full size and the file-size limit travel beside it as
// locals, while the folder and the preset name are edited in the dialog directly. Rows read what
// earlier rows have just set, so their order decides what appears in the same frame: the format
// comes before its bit depth, Lossless before the quality row, and the size before the watermark
// preview.
void export_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<sd::Export>();
  if (!d) return;
  ex::ExportOptions o = ex::ExportOptions::from_json(d->options.is_object() ? d->options : json::Value::object());
  // The size is taken out even under Full size, so unticking that brings back the last size used.
  ex::Resize resize = o.resize.value_or(default_resize());
  bool full_size = d->formFlag;
  std::uint32_t limit_kb = static_cast<std::uint32_t>(std::min<std::uint64_t>(d->formNumber, 0xFFFFFFFFu));
  OmbrevalisApp& app = frame.app;

  // 1. The count ("0 photos" with nothing in hand: confirming then gives the
  // export's own refusal).
  const std::vector<catalog::model::PhotoId> photos = subject_photos(app, dialog);
  // Only the watermark preview needs a photo; with none in hand it is passed an empty optional.
  const std::optional<catalog::model::PhotoId> first =
      photos.empty() ? std::nullopt : std::optional<catalog::model::PhotoId>(photos.front());
  note(ui, photo_count(photos.size()), frame.tokens.text_muted);
  // 2. The presets, applied on a click.
  field(ui, "Preset", [&](gui::Ui& row) {
    const auto presets = app.session.all_export_presets();
    std::vector<std::string> names;
    // Index of the first preset that is not built in, where the combo box draws its separator. It
    // stays empty when there are none.
    std::optional<std::size_t> first_user;
    for (std::size_t i = 0; i < presets.size(); ++i) {
      const auto& [preset, builtin] = presets[i];
      // Each preset adds one name, so an index picked in the combo box is also an index into
      // `presets`. Only built-in names are translated; a user's own name is shown as typed.
      names.push_back(builtin ? std::string(i18n::tr(preset.name)) : preset.name);
      if (!builtin && !first_user) first_user = i;
    }
    // At most the rest of the row: a narrow dialog keeps it inside.
    const float width = std::clamp(row.available_width(), 60.0f, 220.0f);
    // No entry is passed as selected: a preset is copied into the dialog once and not remembered
    // as the current one.
    if (auto i = export_combo(row, "exportPreset", std::string(i18n::tr("Choose…")), width, names, std::nullopt,
                              first_user)) {
      sd::Export copy = *d;
      // Looked up by the preset's stored name, not the translated one shown in the list.
      if (apply_preset(app.session, copy, presets[*i].first.name)) {
        *d = std::move(copy);
        // The locals have to be read again here. They still hold the options from before the
        // preset, and the write-back at the end would put those over the ones just loaded.
        o = ex::ExportOptions::from_json(d->options);
        resize = o.resize.value_or(default_resize());
        full_size = d->formFlag;
        limit_kb = static_cast<std::uint32_t>(std::min<std::uint64_t>(d->formNumber, 0xFFFFFFFFu));
      }
    }
  });
  ui.add_space(4);

  // 3.–5. The format, the kind of DNG and the notes.
  const ex::ExportFormat before = o.format;
  // The format row has a single DNG entry, so a rendered DNG is shown as DNG and told apart by the
  // row below it.
  ex::ExportFormat shown = o.format == ex::ExportFormat::RenderedDng ? ex::ExportFormat::Dng : o.format;
  choices<ex::ExportFormat>(ui, "Format", "exportFormat", shown,
                            {{ex::ExportFormat::Jpeg, "JPEG"}, {ex::ExportFormat::Png, "PNG"},
                             {ex::ExportFormat::Tiff, "TIFF"}, {ex::ExportFormat::Psd, "PSD"},
                             {ex::ExportFormat::Webp, "WebP"}, {ex::ExportFormat::Avif, "AVIF"},
                             {ex::ExportFormat::Jxl, "JPEG XL"}, {ex::ExportFormat::Dng, "DNG"},
                             {ex::ExportFormat::Original, trs("Original files")}});
  // Without this test a rendered DNG would fall back to raw data on each frame, because the row
  // reports DNG for both. Choosing JPEG still assigns JPEG, and coming from JPEG to DNG starts
  // with raw data.
  if (!(shown == ex::ExportFormat::Dng && o.format == ex::ExportFormat::RenderedDng)) o.format = shown;
  if (o.format == ex::ExportFormat::Dng || o.format == ex::ExportFormat::RenderedDng) {
    choices<ex::ExportFormat>(ui, "DNG of", "exportDngKind", o.format,
                              {{ex::ExportFormat::Dng, trs("Raw data")},
                               {ex::ExportFormat::RenderedDng, trs("Rendered photo")}});
  }
  if (o.format == ex::ExportFormat::Original)
    note(ui, trs("The original files, unchanged, each with an XMP sidecar holding its edits."), frame.tokens.text_muted);
  if (o.format == ex::ExportFormat::Dng)
    note(ui, trs("Raw photos as DNG, with the edits embedded. Size, color and output options don't apply."),
         frame.tokens.text_muted);
  // 6. The bit depth, reset by a format change.
  if (o.format != before) o.bit_depth.reset();
  // The format being compared was noted after the presets ran, so a depth loaded by a preset is
  // not reset by its own format change.
  if (const Depths depths = bit_depths(o.format); !depths.empty()) {
    // A stored depth survives only if the format offers it. A 10 arriving with PNG becomes 8, the
    // first entry, while a 16 is kept.
    std::uint8_t bits = o.bit_depth && std::any_of(depths.begin(), depths.end(), [&](const auto& p) {
      return p.first == *o.bit_depth;
    }) ? *o.bit_depth : depths.front().first;
    Depths shown_depths = depths;
    for (auto& [b, label] : shown_depths) label = i18n::tr(label);
    choices<std::uint8_t>(ui, "Bit depth", "exportBitDepth", bits, shown_depths);
    // Written without waiting for a click, so the options name the depth the row shows.
    o.bit_depth = bits;
  }
  // 7. HDR.
  if (has_hdr_row(o.format)) {
    const gui::Response r = check(ui, "check:exportHdr", o.hdr, trs("HDR output"));
    gui::on_hover_text(r, trs("Photos edited in HDR: JPEG with an HDR gain map (looks right everywhere, brighter "
                              "highlights on HDR displays), AVIF as 10-bit, PNG and JPEG XL as 16-bit Rec. 2020 PQ; "
                              "TIFF needs 32-bit float"));
    if (o.hdr && o.format == ex::ExportFormat::Avif)
      choices<ex::HdrCurve>(ui, "HDR curve", "exportHdrCurve", o.hdr_transfer,
                            {{ex::HdrCurve::Pq, "PQ"}, {ex::HdrCurve::Hlg, "HLG"}});
    // The depth row has already run, so the note goes away in the frame in which 32-bit is chosen.
    if (o.hdr && o.format == ex::ExportFormat::Tiff && o.bit_depth != 32)
      note(ui, trs("HDR TIFF needs 32-bit float."), frame.tokens.text_muted);
  }
  // 8.–16. What only rendered pictures have.
  if (o.format != ex::ExportFormat::Original && o.format != ex::ExportFormat::Dng) {
    const gui::Color32 muted = frame.tokens.text_muted;
    // The formats in the first three branches get a note naming their colour space instead of the
    // picker. `color_space` is left alone, so the earlier choice is back when the picker returns.
    // HDR JPEG and TIFF keep the picker.
    if (o.format == ex::ExportFormat::Png && o.hdr) {
      gui::on_hover_text(note(ui, trs("Color space: Rec. 2020 PQ, 16-bit (HDR PNG)"), muted),
                         trs("Viewers that don't read the PNG cICP chunk show PQ values as sRGB: flat and washed out. "
                             "For a picture that looks right everywhere, use JPEG (gain map)."));
    } else if (o.format == ex::ExportFormat::Jxl && o.hdr) {
      note(ui, trs("Color space: Rec. 2020 PQ (HDR JPEG XL)"), muted);
    } else if (o.format == ex::ExportFormat::Avif) {
      note(ui, o.hdr ? menus::fill(trs("Color space: Rec. 2020 {} (HDR AVIF)"), {o.hdr_transfer == ex::HdrCurve::Hlg ? "HLG" : "PQ"})
                     : std::string(i18n::tr("Color space: sRGB (AVIF)")),
           muted);
    } else {
      choices<OutputSpace>(ui, "Color space", "exportColorSpace", o.color_space,
                           {{OutputSpace::Srgb, "sRGB"}, {OutputSpace::DisplayP3, "P3"}, {OutputSpace::AdobeRgb, "Adobe RGB"},
                            {OutputSpace::ProPhoto, "ProPhoto"}, {OutputSpace::Rec2020, "Rec.2020"}});
      if (o.format == ex::ExportFormat::Jxl && !o.jxl_lossless &&
          (o.color_space == OutputSpace::AdobeRgb || o.color_space == OutputSpace::ProPhoto))
        note(ui, std::string(i18n::tr("Lossy JPEG XL writes Adobe RGB and ProPhoto as Rec. 2020; choose Lossless to keep them.")),
             muted);
    }
    if (o.format == ex::ExportFormat::Jxl)
      gui::on_hover_text(check(ui, "check:exportJxlLossless", o.jxl_lossless, std::string(i18n::tr("Lossless"))),
                         std::string(i18n::tr("Mathematically lossless: every pixel is kept exactly (larger files)")));
    // Asked after the Lossless box, so ticking it removes the quality slider at once.
    if (has_quality(o.format, o.jxl_lossless)) {
      // Rounded and held within a byte before narrowing, as the slider works in doubles: 87.6
      // becomes 88.
      if (auto v = widgets::slider(ui, export_control("export.quality"), true, std::nullopt, o.quality).value)
        o.quality = static_cast<std::uint8_t>(std::clamp(std::round(*v), 0.0, 255.0));
    }
    if (o.format == ex::ExportFormat::Jxl) {
      choices<codecs::jxl_encode::JxlEffort>(ui, "Effort", "exportJxlEffort", o.jxl_effort,
                                             {{codecs::jxl_encode::JxlEffort::Fast, trs("Fast")},
                                              {codecs::jxl_encode::JxlEffort::Normal, trs("Normal")}});
      gui::on_hover_text(check(ui, "check:exportJxlProgressive", o.jxl_progressive, std::string(i18n::tr("Progressive"))),
                         std::string(i18n::tr("Shows a coarse version first and refines it as the file loads")));
    }
    // Only JPEG shows the limit. `limit_kb` keeps its number under other formats and is still
    // written back to the dialog.
    if (o.format == ex::ExportFormat::Jpeg) {
      if (auto v = widgets::slider(ui, export_control("export.limitKb"), true, std::nullopt, limit_kb).value)
        limit_kb = clamp_u32(*v);
    }
    // Edits the three values in place, and runs before the watermark section so that its preview
    // scales to the size just set.
    export_size(ui, full_size, resize, o.ppi);
    choices<ex::SharpenFor>(ui, "Sharpen", "exportSharpen", o.sharpen,
                            {{ex::SharpenFor::None, trs("None")}, {ex::SharpenFor::Screen, trs("Screen")},
                             {ex::SharpenFor::Matte, trs("Matte")}, {ex::SharpenFor::Glossy, trs("Glossy")}});
    if (o.sharpen != ex::SharpenFor::None)
      choices<ex::SharpenAmount>(ui, "Amount", "exportSharpenAmount", o.sharpen_amount,
                                 {{ex::SharpenAmount::Low, trs("Low")},
                                  {ex::SharpenAmount::Standard, trs("Standard")},
                                  {ex::SharpenAmount::High, trs("High")}});
    metadata_rows(ui, o);
    // Full size passes no resize, although `resize` still holds the size kept for later.
    watermark_section(ui, frame, first, o.watermark, full_size ? std::nullopt : std::optional(resize));
  } else {
    // A copy of the original (its sidecar) and a DNG of the raw data carry
    // the metadata the policy lets through as well.
    metadata_rows(ui, o);
  }
  // 17. Compression.
  ui.add_space(4);
  if (o.format == ex::ExportFormat::Tiff)
    choices<codecs::encode::TiffCompression>(ui, "Compression", "exportTiffCompression", o.tiff_compression,
                                             {{codecs::encode::TiffCompression::None, trs("None")},
                                              {codecs::encode::TiffCompression::Lzw, "LZW"},
                                              {codecs::encode::TiffCompression::Deflate, "ZIP"}});
  if (o.format == ex::ExportFormat::Dng)
    choices<ex::DngCompression>(ui, "Compression", "exportDngCompression", o.dng_compression,
                                {{ex::DngCompression::Lossless, trs("Lossless")},
                                 {ex::DngCompression::Deflate, "ZIP"},
                                 {ex::DngCompression::Uncompressed, trs("None")}});
  // 18. The file name, its tags and start number.
  const bool help = field(ui, "File name", [&](gui::Ui& row) {
    row.style_mut().spacing.item_spacing.x = 4;
    text_field::TextField f("export-naming", o.naming);
    f.hint("{name}-{seq}  ·  {date}  ·  {title}  ·  {folder}");
    f.label(std::string(i18n::tr("File name")));
    f.width = import::tag_field_width(row);
    f.show(row);
    return import::tag_toggle(row, "exportNaming");
  });
  if (help) import::tag_help(ui, "exportNaming", o.naming, text_field::field_id("export-naming"));
  import::unknown_tags_warning(ui, o.naming);
  // Tested after the name field, so typing the tag brings up the slider in the same frame.
  // Removing it hides the slider but keeps the number.
  if (shows_start_number(o.naming)) {
    if (auto v = widgets::slider(ui, export_control("export.startNumber"), true, std::nullopt, o.start_number).value)
      o.start_number = clamp_u32(*v);
  }
  // 19.–21. Where the files go.
  field(ui, "Folder", [&](gui::Ui& row) {
    // A narrow dialog puts the field below the button, as wide as the row.
    row.horizontal_wrapped([&](gui::Ui& line) {
      line.style_mut().spacing.item_spacing.y = 4;
      // `dir` belongs to the dialog and not to the options, which is why applying a preset leaves
      // the folder alone. A cancelled picker returns nothing and keeps the current one.
      if (app.services.pick_library_folder &&
          widgets::text_button(line, "exportChooseFolder", trs("Choose…"), false, line.available_width()).is_clicked()) {
        if (auto picked = app.services.pick_library_folder()) d->dir = *picked;
      }
      text_field::TextField f("field:exportFolder", d->dir);
      f.label(std::string(i18n::tr("Folder")));
      f.show_end = true;
      // With 80 or more left beside the button the field fills the rest of the line. With less, it
      // asks for the full width and so wraps below: 60 left of 300 gives 300, while 100 left gives
      // 100.
      f.width = line.available_width() >= 80 ? line.available_width() : line.max_rect().width();
      f.show(line);
    });
  });
  text_row(ui, "Subfolder", "field:exportSubfolder", o.subfolder, i18n::tr("none"));
  choices<ex::Conflict>(ui, "If file exists", "exportConflict", o.conflict,
                        {{ex::Conflict::Unique, trs("Add number")},
                         {ex::Conflict::Overwrite, trs("Overwrite")},
                         {ex::Conflict::Skip, trs("Skip")}});
  // 22. The hand-off to Apple Photos, where it is connected.
#if defined(__APPLE__)
  if (app.session.photo_library_runner) {
    const gui::Response r = gui::widgets::checkbox(ui, o.add_to_photos, std::string(i18n::tr("Add to Apple Photos")));
    widgets::register_widget(ui.ctx(), "exportAddToPhotos", r.rect);
    if (o.add_to_photos) {
      // The album keeps its text while the box is unticked and this row is hidden.
      text_row(ui, "Album", "field:exportPhotosAlbum", o.photos_album, i18n::tr("none"));
      note(ui, std::string(i18n::tr("The first time, macOS asks whether Kessimbra Veloro may control Photos.")),
           frame.tokens.text_muted);
    }
  }
#endif
  // 23. Saving the options as a preset.
  ui.add_space(4);
  // The click is only noted here. save_preset reads the dialog's options, which do not yet hold
  // this frame's edits.
  bool save = false;
  field(ui, "Save preset", [&](gui::Ui& row) {
    // As the folder: the name field below the button in a narrow dialog.
    row.horizontal_wrapped([&](gui::Ui& line) {
      line.style_mut().spacing.item_spacing.y = 4;
      save = widgets::text_button(line, "exportSavePreset", i18n::tr("Save"), false, line.available_width()).is_clicked();
      text_field::TextField f("field:exportPresetName", d->formText);
      f.hint(std::string(i18n::tr("Preset name")));
      f.label(std::string(i18n::tr("Preset name")));
      f.width = line.available_width() >= 80 ? line.available_width() : line.max_rect().width();
      f.show(line);
    });
  });

  // The size goes back into the options even under Full size, where `formFlag` alone marks it as
  // unused. The limit goes to `formNumber` only; export_dialog_params later joins both to the
  // options.
  o.resize = resize;
  o.limit_kb.reset();
  d->formFlag = full_size;
  d->formNumber = limit_kb;
  json::Value next = o.to_json();
  // Replaced only when something differs, so a frame without edits leaves the stored options
  // untouched.
  if (!(next == d->options)) d->options = std::move(next);
  // Has to follow the write-back, or the preset would be saved with the options of the previous
  // frame.
  if (save) save_preset(app, &ui.ctx(), *d);
}

}  // namespace ui::dialogs
