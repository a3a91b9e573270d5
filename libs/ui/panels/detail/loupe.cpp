// The loupe's frame: layout, navigation, requests, the photo and what is
// drawn over it, in a fixed order.
#include <algorithm>
#include <array>
#include <cmath>

#include "catalog/path_text.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/grid/context_menu.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/detail/canvas.hpp"
#include "ui/panels/detail/crop_overlay/crop_overlay.hpp"
#include "ui/panels/detail/detail.hpp"
#include "ui/panels/detail/mask_overlay.hpp"
#include "ui/panels/detail/requests.hpp"
#include "ui/panels/detail/tools.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::detail {
namespace {

using render::Slot;
using state::BeforeAfter;

const gui::Rect kWholeUv(gui::pos2(0, 0), gui::pos2(1, 1));
const gui::Color32 kLoupeWhite = gui::Color32::from_rgb(255, 255, 255);

std::string_view space_name(pipeline::output::OutputSpace s) {
  using pipeline::output::OutputSpace;
  switch (s) {
    case OutputSpace::Srgb: return "sRGB";
    case OutputSpace::DisplayP3: return "Display P3";
    case OutputSpace::AdobeRgb: return "Adobe RGB (1998) compatible";
    case OutputSpace::ProPhoto: return "ProPhoto RGB";
    case OutputSpace::Rec2020: return "Rec. 2020";
  }
  return "sRGB";
}

// The main, before, preview and region slots are shared by whichever photo is open. A texture left
// by another photo therefore counts as absent here.
const render::Tex* photo_texture(const render::Renderer& r, const Slot& slot, catalog::model::PhotoId photo) {
  auto it = r.textures.find(slot);
  return it != r.textures.end() && it->second.photo == photo ? &it->second : nullptr;
}

// Looks up by slot alone, which is enough for the thumbnail slots since their key already names
// the photo.
const render::Tex* any_texture(const render::Renderer& r, const Slot& slot) {
  auto it = r.textures.find(slot);
  return it != r.textures.end() ? &it->second : nullptr;
}

// Picks at most one overlay for the render, by the open right panel and in a fixed priority within
// it. Fullscreen shows none, whatever the panel's switches say.
pipeline::visualize::Overlay choose_overlay(const OmbrevalisApp& app, const develop::settings::DevelopSettings& s) {
  namespace vis = pipeline::visualize;
  const state::UiState& st = app.state;
  if (st.fullscreen) return {};
  // An unknown mode name falls back to the colour view. The opacity is clamped before it is
  // narrowed to a byte, so an out-of-range setting can't wrap around.
  const auto mask_style = [&] {
    const auto view = vis::parse(st.maskOverlayMode).value_or(vis::MaskView::Color);
    const auto opacity = static_cast<std::uint8_t>(std::lround(std::clamp(st.maskOverlayOpacity, 0.0f, 100.0f)));
    return std::pair{view, opacity};
  };
  switch (st.right) {
    case state::RightPanel::edit:
      // The selected index lives in the UI state and the points in the photo's settings, so it can
      // lie past the end for a photo with fewer points.
      if (st.pointColorVisualize && st.flyout_open("pointColor") && st.pointColor < s.point_colors.size())
        return vis::PointColorOverlay{static_cast<std::uint8_t>(st.pointColor)};
      if (s.hdr.enabled && st.hdrVisualize) return vis::HdrOverlay{};
      return {};
    case state::RightPanel::remove:
      if (st.visualizeSpots)
        return vis::SpotsOverlay{static_cast<std::uint8_t>(std::lround(std::clamp(st.spotsThreshold, 0.0f, 100.0f)))};
      return {};
    case state::RightPanel::masking: {
      const auto [view, opacity] = mask_style();
      const auto has_parts = [](const develop::settings::Mask& m) { return !m.components.empty(); };
      // Showing all masks takes precedence over the selected one, but needs at least one visible
      // mask with components; otherwise the selected mask gets its turn below.
      if (st.maskOverlayAll &&
          std::any_of(s.masks.begin(), s.masks.end(), [&](const auto& m) { return m.visible && has_parts(m); }))
        return vis::AllMasksOverlay{st.maskOverlayColor, opacity, view};
      // The selected mask is looked up by id and shown even when it is switched off, as long as it
      // has components.
      if (st.maskOverlay && app.session.selected_mask) {
        for (const auto& m : s.masks)
          if (m.id == *app.session.selected_mask && has_parts(m))
            return vis::MaskOverlay{st.maskOverlayColor, opacity, view, m.id};
      }
      return {};
    }
    default: return {};
  }
}

// Wraps the session's job calls as plain functions for the request logic. The lambdas hold
// references to the app and its session, so the result must not outlive them; show() builds it
// anew for each call.
JobSource session_jobs(OmbrevalisApp& app) {
  engine::Session& s = app.session;
  JobSource src;
  src.loupe = [&s](PhotoId p, std::uint64_t w, std::uint64_t h, bool lens) { return s.loupe_job(p, w, h, lens); };
  src.quick = [&s](PhotoId p, std::uint64_t edge, bool lens) { return s.quick_view_job(p, edge, lens); };
  src.preview = [&s](PhotoId p, std::uint64_t w, std::uint64_t h, bool lens,
                     const develop::settings::DevelopSettings& settings) {
    return s.preview_job(p, w, h, lens, settings);
  };
  src.before = [&s](PhotoId p, std::uint64_t w, std::uint64_t h, bool lens) {
    return s.render_job(p, w, h, true, lens);
  };
  src.region = [&s](PhotoId p, std::uint64_t w, std::uint64_t h, const pipeline::PixelWindow& win, bool lens,
                    bool before) { return s.region_job_of(p, w, h, win, lens, before); };
  src.has_source = [&s](PhotoId p, engine::media::SourceLevel level) { return s.media.has_source(p, level); };
  src.visible = [&s] { return s.visible_cloned(); };
  // Uses the same frame and rounding as show(), so a size worked out here for a photo equals the
  // out_w and out_h the loupe would ask for.
  src.output_size = [&s](PhotoId p, bool lens) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    const auto* photo = s.catalog.photo(p);
    if (!photo) return std::nullopt;
    const auto f = loupe_frame(*photo, lens);
    return std::pair{output_side(f.ow), output_side(f.oh)};
  };
  // Without a gui context there is nothing to wait on and the call returns at once. Seconds are
  // turned into whole nanoseconds, so 0.02 becomes 20,000,000.
  src.wait_for_draft = [&app](double seconds) {
    if (!app.gui) return;
    app.renderer.wait_for_draft(*app.gui, app.session,
                                std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
  };
  src.display = app.renderer.display;
  return src;
}

void centre_texts(gui::Ui& ui, const OmbrevalisApp& app, gui::Rect area, PhotoId photo) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::Painter p = ui.painter().with_clip_rect(area);
  const gui::Pos2 c = area.center();
  // The failure must belong to this photo. One left in the main slot by another photo is passed
  // over and the rendering text is shown instead.
  auto f = app.renderer.failures.find(Slot::main());
  if (f != app.renderer.failures.end() && f->second.photo == photo) {
    p.text(c - gui::vec2(0, 10), gui::Align2::center_center(), std::string(i18n::tr("This photo can't be opened")),
           theme::Tokens::semibold(14), t.text_strong);
    p.text(c + gui::vec2(0, 12), gui::Align2::center_center(), f->second.text, gui::FontId::proportional(12),
           t.text_muted);
    return;
  }
  p.text(c, gui::Align2::center_center(), std::string(i18n::tr("Rendering\u2026")), gui::FontId::proportional(13),
         t.text_muted);
}

// The loupe's image rect drawn through the zoom animation.
gui::Rect animated(OmbrevalisApp& app, gui::Context& ctx, gui::Rect target) {
  // Without zoomAnimate the duration is 0. The values are still passed through, so the stored ones
  // follow the image and the next animation starts from where it is.
  const float d = app.state.zoomAnimate ? 0.22f : 0.0f;
  const gui::Id id("loupe_anim");
  const gui::Pos2 c = target.center();
  const float cx = ctx.animate_value(id.with("cx"), c.x, d);
  const float cy = ctx.animate_value(id.with("cy"), c.y, d);
  const float w = ctx.animate_value(id.with("w"), target.width(), d);
  const float h = ctx.animate_value(id.with("h"), target.height(), d);
  // Once centre and size are both within half a point of the target the flag is cleared, so later
  // pans and window resizes follow without delay.
  if (app.state.zoomAnimate && std::max(std::abs(cx - c.x), std::abs(cy - c.y)) < 0.5f &&
      std::max(std::abs(w - target.width()), std::abs(h - target.height())) < 0.5f)
    app.state.zoomAnimate = false;
  return gui::Rect::from_center_size(gui::pos2(cx, cy), gui::vec2(w, h));
}

// The Zoom submenu of the loupe's context menu. Each item runs its command and then closes the
// popup itself; a failed command is ignored.
void zoom_menu(OmbrevalisApp& app, gui::Ui& ui) {
  const gui::Response sub = gui::menu_button(ui, std::string(i18n::tr("Zoom")), [&](gui::Ui& m) {
    for (const auto& [label, command] : {std::pair{"Fit", "view.zoomFit"}, {"100%", "view.zoom100"},
                                         {"Zoom In", "view.zoomIn"}, {"Zoom Out", "view.zoomOut"}}) {
      const gui::Response r = m.button(std::string(i18n::tr(label)));
      widgets::register_widget(m.ctx(), "contextItem:" + std::string(command), r.rect);
      if (r.is_clicked()) {
        (void)app.run_typed(command, json::Value::object());
        gui::close_popup(m.ctx());
      }
    }
  });
  widgets::register_widget(ui.ctx(), "contextMenu:zoom", sub.rect);
}

}  // namespace

// navigate_gesture: wheel, trackpad and pinch over one view rect.
bool navigate_gesture(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, gui::Rect view, gui::Rect image,
                      float out_w) {
  // The pointer must be over the loupe, or scrolling in a panel beside it would move the photo.
  if (!loupe.hovered) return false;
  gui::Context& ctx = ui.ctx();
  gui::InputState& input = ctx.input_mut();
  WheelInput in{input.zoom_factor_delta, input.smooth_scroll_delta, input.pointer.hover_pos()};
  // A mouse wheel (lines or pages, no modifier) zooms; a trackpad pans.
  const gui::Id wheel_flag("loupe-wheel-zoom");
  // Only wheel events in lines or pages without modifiers are added up; point units, as a trackpad
  // sends them, stay with the pan in in.t.
  float lines = 0;
  for (const auto* w : input.events_of<gui::Event::MouseWheel>())
    if (w->unit != gui::MouseWheelUnit::Point && w->modifiers.is_none()) lines += w->delta.y;
  if (lines != 0) ctx.data().insert<bool>(wheel_flag, true);
  // The flag outlives the frame of the wheel event, because the smoothed delta can run on over
  // several frames. Without it the tail of a wheel turn would be taken for a pan. It is removed in
  // the first frame whose wheel delta is 0.
  if (ctx.data().get<bool>(wheel_flag).value_or(false)) {
    const float d = input.wheel_scroll_delta.y;
    if (d != 0) {
      // The exponential makes equal turns cancel: +0.1 multiplies by about 1.105 and -0.1 by about
      // 0.905, which together give 1. The pan is cleared so that the same movement isn't used
      // twice.
      in.z *= std::exp(d * ctx.options().scroll_zoom_speed);
      in.t = {};
    } else {
      ctx.data().remove<bool>(wheel_flag);
    }
  }
  const auto nav = wheel_navigation(view, image, out_w, ctx.pixels_per_point(), app.state.zoom, in);
  if (!nav) return false;
  json::Value args = json::Value::object();
  args["zoom"] = json::to_value(nav->zoom);
  json::Value pan = json::Value::array();
  pan.push_back(json::Value(nav->pan.first));
  pan.push_back(json::Value(nav->pan.second));
  args["pan"] = std::move(pan);
  (void)app.run_typed("view.navigate", std::move(args));
  // The gesture has been used up, so the deltas are zeroed to keep widgets later in the frame from
  // scrolling by it too.
  input.smooth_scroll_delta = {};
  input.wheel_scroll_delta = {};
  ctx.request_repaint();
  return true;
}

void pan_image(OmbrevalisApp& app, gui::Rect view, gui::Rect image, gui::Vec2 d) {
  const Pan pan = drag_pan(view, image, d.x, d.y);
  json::Value args = json::Value::object();
  json::Value p = json::Value::array();
  p.push_back(json::Value(pan.first));
  p.push_back(json::Value(pan.second));
  args["pan"] = std::move(p);
  (void)app.run_typed("view.navigate", std::move(args));
}

std::uint64_t output_side(double v) {
  // Written as a negated test so that NaN also ends up as 1. The upper limit is applied before the
  // cast, which would be undefined for a value too large for the integer.
  if (!(v >= 1)) return 1;
  return static_cast<std::uint64_t>(std::min(std::round(v), 1e9));
}

pipeline::geometry::Frame loupe_frame(const catalog::model::Photo& photo, bool apply_crop) {
  // The sides are raised to 1 so that a photo without known dimensions still gives a frame.
  // photo.develop is dereferenced and has to be set.
  return pipeline::geometry::Frame::with_lens(std::max<std::uint32_t>(photo.width, 1),
                                              std::max<std::uint32_t>(photo.height, 1), *photo.develop, apply_crop,
                                              photo.embedded_lens.optional());
}

std::string_view quick_label(std::uint8_t kind) {
  switch (kind) {
    case 0: return "cached";
    case 1: return "embedded";
    case 2: return "small";
    default: return "preview";
  }
}

std::string proof_label(i18n::Locale locale, pipeline::output::OutputSpace space) {
  std::string out(i18n::tr(locale, "Proof Preview · {}"));
  // Each translation must keep the "{}": when find() doesn't see it, replace() throws
  // std::out_of_range.
  out.replace(out.find("{}"), 2, space_name(space));
  return out;
}

int grid_rows(float w, float h) {
  // The grid has 12 columns, and the row count is chosen to make the cells nearly square: 1200 ×
  // 800 gives 8 rows. Very flat images still get 2.
  return std::max(2, static_cast<int>(std::lround(12.0f * h / std::max(w, 1.0f))));
}

gui::Pos2 split_point(gui::Rect area, gui::Rect image) {
  // When the image lies wholly outside the area there is no visible part, so its own centre is
  // used.
  const gui::Rect seen = area.intersect(image);
  return seen.is_positive() ? seen.center() : image.center();
}

gui::Rect fitted(gui::Rect target, std::uint64_t tex_w, std::uint64_t tex_h) {
  const float tw = static_cast<float>(std::max<std::uint64_t>(tex_w, 1));
  const float th = static_cast<float>(std::max<std::uint64_t>(tex_h, 1));
  // The smaller of the two ratios fits both sides, and small textures are enlarged as well: 100 ×
  // 100 in a 300 × 200 target becomes 200 × 200, centred.
  const float scale = std::min(target.width() / tw, target.height() / th);
  return gui::Rect::from_center_size(target.center(), gui::vec2(tw * scale, th * scale));
}

std::string draw_slot(const gui::Painter& painter, const render::Renderer& renderer, Slot slot, PhotoId photo,
                      gui::Rect target, gui::Rect clip) {
  // Falls back from the sharpest source to the coarsest. The returned label tells show() which one
  // was drawn, and its status pills depend on that.
  const render::Tex* tex = photo_texture(renderer, slot, photo);
  std::string label = "render";
  if (!tex) {
    tex = photo_texture(renderer, Slot::preview(), photo);
    if (tex) label = quick_label(tex->quick_source);
  }
  if (!tex) {
    tex = any_texture(renderer, Slot::thumb(photo));
    if (!tex) tex = any_texture(renderer, Slot::thumb_quick(photo));
    if (tex) label = "thumb";
  }
  if (!tex) return "none";
  painter.with_clip_rect(clip).image(tex->handle.id(), fitted(target, tex->width, tex->height), kWholeUv, kLoupeWhite);
  return label;
}

// Runs one frame of the loupe. The view is settled first: layout, then gestures and clicks, which
// may change zoom and pan. The requests are made from the resulting rects, and then everything is
// painted from back to front: photo, sharp regions, divider, warnings, tools, navigator, pills.
// Steps that use the image rect rely on navigation having finished, so new ones belong after it.
void show(OmbrevalisApp& app, gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  state::UiState& st = app.state;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const gui::Rect all = ui.max_rect();
  const bool strip = st.filmstrip && !st.fullscreen;
  const float h = strip ? t.filmstrip_height : 0.0f;
  const gui::Rect area(all.min, gui::pos2(all.max.x, all.max.y - h));
  app.canvas_rect = area;
  // The strip runs before the active photo is read, so a click in it can take effect on the loupe
  // in the same frame. It is also shown when no photo is active.
  if (h > 0) filmstrip(app, ui, gui::Rect(gui::pos2(all.min.x, all.max.y - h), all.max));

  const auto active = app.session.active();
  if (!active) {
    empty_message(ui, area, "No photo selected", "Choose a photo in the grid or filmstrip");
    return;
  }
  const catalog::model::Photo* photo = app.session.catalog.photo(*active);
  if (!photo) return;
  const PhotoId id = photo->id;
  const develop::settings::DevelopSettings settings = *photo->develop;
  const bool crop_mode = st.right == state::RightPanel::crop && !st.fullscreen;
  // Crop mode shows the photo uncropped, since the overlay needs the parts outside the crop as
  // well.
  const pipeline::geometry::Frame frame = loupe_frame(*photo, !crop_mode);
  const float inset = st.fullscreen ? 0.0f : crop_mode ? 48.0f : 24.0f;
  const gui::Rect canvas = area.shrink(inset);
  const BeforeAfter mode = st.beforeAfter;
  const bool two = mode == BeforeAfter::sideBySide || mode == BeforeAfter::topBottom;
  gui::Rect main_view = canvas;
  std::optional<gui::Rect> first_view;
  // Side by side in a view taller than wide (a narrow window) would make
  // two slivers: the two photos go one above the other there.
  if (mode == BeforeAfter::sideBySide && canvas.width() >= canvas.height()) {
    // The halves are 12 points apart: a canvas from 0 to 1000 gives 0–494 and 506–1000. The first
    // view holds the before picture and the main view the current one.
    first_view = gui::Rect(canvas.min, gui::pos2(canvas.center().x - 6, canvas.max.y));
    main_view = gui::Rect(gui::pos2(canvas.center().x + 6, canvas.min.y), canvas.max);
  } else if (two) {
    first_view = gui::Rect(canvas.min, gui::pos2(canvas.max.x, canvas.center().y - 14));
    main_view = gui::Rect(gui::pos2(canvas.min.x, canvas.center().y + 14), canvas.max);
  }
  // Holding the backslash key shows the before picture in any mode, except while a text field has
  // the keyboard, where it is a character being typed.
  const bool before_in_place =
      mode == BeforeAfter::original || (mode != BeforeAfter::original && ctx.input().key_down(gui::Key::Backslash) &&
                                        !ctx.wants_keyboard_input());

  const std::uint64_t out_w = output_side(frame.ow), out_h = output_side(frame.oh);
  const float frame_aspect = static_cast<float>(out_w) / static_cast<float>(out_h);
  float display_aspect = frame_aspect;
  if (!crop_mode) {
    // The first texture found for this photo, in the order draw_slot() tries them, decides the
    // shown aspect. Within 2% of the frame the frame's aspect is kept, so rounding of small
    // textures doesn't shift the image. For a 1.5 frame a 1600 × 1000 texture (1.6) is taken as it
    // is, and one of 1.504 is not.
    for (const Slot slot : {Slot::main(), Slot::preview(), Slot::thumb(id), Slot::thumb_quick(id)}) {
      const render::Tex* tex = slot.kind == render::SlotKind::Main || slot.kind == render::SlotKind::Preview
                                   ? photo_texture(app.renderer, slot, id)
                                   : any_texture(app.renderer, slot);
      if (!tex) continue;
      const float ta = static_cast<float>(std::max<std::uint64_t>(tex->width, 1)) /
                       static_cast<float>(std::max<std::uint64_t>(tex->height, 1));
      if (std::abs(ta / frame_aspect - 1) > 0.02f) display_aspect = ta;
      break;
    }
  }

  gui::Response loupe = ui.interact(area, gui::Id("loupe"), gui::Sense::click_and_drag());
  const float ppp = ctx.pixels_per_point();
  const float W = static_cast<float>(out_w);
  // Zoom and pan are read through a reference at each call, so calling it again after a gesture
  // gives the new rect.
  const auto target_rect = [&](gui::Rect view) { return fit_rect(view, st.zoom, W, display_aspect, ppp, st.pan); };
  // The percent Fit and Fill show the photo at, for Zoom In and Zoom Out.
  app.loupe_scale = OmbrevalisApp::LoupeScale{
      id, shown_percent_of(main_view, state::Zoom::fit(), W, display_aspect, ppp, st.pan),
      shown_percent_of(main_view, state::Zoom::fill(), W, display_aspect, ppp, st.pan)};
  gui::Rect image = animated(app, ctx, target_rect(main_view));
  std::optional<gui::Rect> first_image;
  if (first_view) first_image = target_rect(*first_view);
  bool navigated = false;
  std::vector<std::pair<gui::Rect, gui::Rect>> views;
  if (first_view) views.push_back({*first_view, *first_image});
  views.push_back({main_view, image});
  // Each view is tried with its own image rect, and the first that accepts the gesture ends the
  // loop. Both halves share one zoom and pan, so a gesture over either moves both.
  for (const auto& [view, img] : views) {
    if (navigate_gesture(app, ui, loupe, view, img, W)) {
      navigated = true;
      break;
    }
  }
  if (navigated) {
    image = target_rect(main_view);
    if (first_view) first_image = target_rect(*first_view);
    // The animation jumps to where the gesture put the image.
    animated(app, ctx, image);
  }

  // Click and drag navigation, while no on-image tool takes the pointer.
  const state::RightPanel right = st.fullscreen ? state::RightPanel::none : st.right;
  // These panels and tools use clicks and drags on the image themselves. Wheel and pinch
  // navigation above is not affected.
  const bool tool_takes_pointer = crop_mode || right == state::RightPanel::remove ||
                                  right == state::RightPanel::redEye || right == state::RightPanel::masking ||
                                  tool_cursor(st.tool).has_value();
  const bool overflow = overflows(image, main_view);
  // A drag pan moves the view like a navigation gesture: the region
  // window is held until the view has been still for a moment.
  bool panned = false;
  if (!tool_takes_pointer && !navigated) {
    const float click = click_zoom_percent(st.clickZoom);
    const auto toggle = [&] {
      const Navigation n = toggle_at(image, st.zoom, st.pan, ctx.input().pointer.hover_pos(), click);
      st.zoom = n.zoom;
      st.pan = n.pan;
      st.zoomAnimate = true;
    };
    // The double click is tested first so that it isn't handled as a single click as well.
    if (loupe.is_double_clicked()) {
      toggle();
    } else if (loupe.is_clicked()) {
      // A click on a photo larger than its view goes back to Fit. Otherwise it zooms in towards
      // the pointer, at the percentage set for clicks.
      if (overflow) {
        st.zoom = state::Zoom::fit();
        st.zoomAnimate = true;
      } else {
        toggle();
      }
    } else if (loupe.dragged && overflow) {
      // The image rect is not recomputed after the pan, so this frame still draws the old position
      // and the next one shows the new.
      pan_image(app, main_view, image, loupe.drag_delta());
      panned = loupe.drag_delta() != gui::Vec2{};
    }
    if (loupe.hovered && overflow) ctx.set_cursor_icon(loupe.dragged ? gui::CursorIcon::Grabbing : gui::CursorIcon::Grab);
  }
  app.detail_image_rect = image;
  app.image_rect = image;

  // Requests.
  RequestInput in;
  in.photo = id;
  in.out_w = out_w;
  in.out_h = out_h;
  in.aspect = frame_aspect;
  in.display_aspect = display_aspect;
  in.loupe_area = area;
  in.main_image = image;
  in.main_view = main_view;
  in.before_image = first_image;
  in.before_view = first_view;
  in.ppp = ppp;
  in.max_texture = ctx.input().max_texture_side;
  in.now = ctx.input().time;
  in.frame_time = ctx.input().predicted_dt;
  in.navigated = navigated || panned;
  in.interactive = app.session.interaction.has_value();
  in.lens = !crop_mode;
  in.before_in_place = before_in_place;
  // The before render is wanted in each compare mode and while the key is held; it is left out
  // just when comparing is off and the key is up.
  in.want_before = !(mode == BeforeAfter::off && !before_in_place);
  in.soft_proof = st.softProof;
  in.proof = st.proof;
  in.overlay = choose_overlay(app, settings);
  // The peek names its photo, so grading hidden on one photo doesn't carry over to the next.
  if (st.gradingPeek && st.gradingPeek->photo == id) in.hidden_grading = st.gradingPeek->hidden;
  in.settings_hash = settings.hash64();
  in.hover = app.hover_preview;
  in.mode = mode;
  // The windows returned here say which parts were asked for at full sharpness. Both
  // draw_regions() and rendering() below take them, so the requests have to come first.
  const RequestOutput req = render_requests(app.renderer, app.loupe, st, session_jobs(app), in);
  if (req.repaint_soon) ctx.request_repaint_after(0.25);

  // Drawing.
  const gui::Painter p = ui.painter().with_clip_rect(area);
  // The paper is painted before the photo and so surrounds it.
  if (st.softProof && !st.fullscreen) {
    p.rect_filled(area, gui::CornerRadius{}, gui::Color32::from_rgb(238, 238, 238));
    // At the top right; in a narrow window cut at its end with "…".
    const gui::Rect badge(gui::pos2(area.min.x + 8, area.min.y + 6), gui::pos2(area.max.x - 16, area.min.y + 22));
    const gui::Color32 ink = gui::Color32::from_rgb(60, 60, 60);
    const auto g = widgets::one_line(ctx, proof_label(i18n::language(), st.proof.space),
                                     gui::FontId::proportional(12.5f), ink, badge.width());
    p.galley(gui::Align2::right_center().align_size_within(badge, g->size()).min, g, ink);
  }
  std::string source;
  if (two && first_view && first_image) {
    draw_slot(p, app.renderer, Slot::before(), id, *first_image, *first_view);
    // The main half alone decides the source label; what the before half was drawn from is not
    // recorded.
    source = draw_slot(p, app.renderer, Slot::main(), id, image, main_view);
    for (const auto& [label, half, img] : {std::tuple{"Before", *first_view, *first_image}, {"After", main_view, image}}) {
      // Below its photo, inside its half, where there is room; else over
      // the photo's lower left corner on a dark ground. Never across the
      // photo's edge, and cut with "…" to the half's width.
      const gui::FontId font = gui::FontId::proportional(12);
      const bool below = img.max.y + 22 <= half.max.y;
      // Below the photo's left edge, or the half's where it would not fit
      // there (a tall photo in a narrow half).
      float left = std::max(half.min.x, img.min.x);
      if (below && left + ctx.layout(std::string(i18n::tr(label)), font, {}, 1e9f)->size().x > half.max.x)
        left = half.min.x;
      // The 16 points come off just when the label lies over the photo: 4 to the ground's left, 8
      // of padding and 4 to its right. On a photo from 0 to 100 the text gets 84 and the ground
      // ends at 96 at most.
      const float width = std::max((below ? half.max.x : std::min(half.max.x, img.max.x) - 16) - left, 1.0f);
      if (below) {
        const auto g = widgets::one_line(ctx, i18n::tr(label), font, t.text_muted, width);
        p.galley(gui::pos2(left, img.max.y + 14 - g->size().y / 2), g, t.text_muted);
      } else {
        const auto g = widgets::one_line(ctx, i18n::tr(label), font, kLoupeWhite, width);
        const gui::Rect ground = gui::Rect::from_min_size(gui::pos2(left + 4, img.max.y - g->size().y - 10),
                                                          g->size() + gui::vec2(8, 4));
        p.rect_filled(ground, gui::CornerRadius::same(4), gui::Color32::from_black_alpha(160));
        p.galley(ground.min + gui::vec2(4, 2), g, kLoupeWhite);
      }
    }
  } else if (before_in_place) {
    source = draw_slot(p, app.renderer, Slot::before(), id, image, area);
    p.text(gui::pos2(image.min.x + 8, image.min.y + 14), gui::Align2::left_center(), std::string(i18n::tr("Before")),
           gui::FontId::proportional(12), t.text_strong);
  } else if (const render::Tex* hover = req.hover ? photo_texture(app.renderer, Slot::hover(), id) : nullptr) {
    const gui::Rect drawn = fitted(image, hover->width, hover->height);
    p.image(hover->handle.id(), drawn, kWholeUv, kLoupeWhite);
    // Relies on req.hover being true only while app.hover_preview is set, since it is dereferenced
    // without a test.
    const std::string& label = app.hover_preview->label;
    const gui::FontId font = gui::FontId::proportional(12);
    const gui::Vec2 size = ctx.layout(label, font, {}, 1e9f)->size();
    p.rect_filled(gui::Rect::from_min_size(drawn.min + gui::vec2(8, 8), size + gui::vec2(16, 8)),
                  gui::CornerRadius::same(4), gui::Color32::from_black_alpha(160));
    p.text(drawn.min + gui::vec2(16, 12), gui::Align2::left_top(), label, font, kLoupeWhite);
    source = "hover";
  } else {
    source = draw_slot(p, app.renderer, Slot::main(), id, image, area);
    if (source == "none") centre_texts(ui, app, area, id);
  }
  app.loupe.loupe_source = LoupeSource{id, source};

  const gui::Pos2 split = split_point(area, image);
  const bool wipe = !before_in_place && (mode == BeforeAfter::split || mode == BeforeAfter::splitTopBottom);
  if (wipe) {
    // Takes the before texture itself with no fallback: until it arrives the current picture fills
    // both sides and just the dividing line is drawn.
    if (const render::Tex* b = photo_texture(app.renderer, Slot::before(), id)) {
      const gui::Rect R = fitted(image, b->width, b->height);
      if (mode == BeforeAfter::split) {
        // The same fraction cuts the rect and the texture, so the before part is cropped and not
        // squeezed. With the picture from 100 to 900 and the split at 300, k is 0.25 for both.
        const float k = std::clamp((split.x - R.min.x) / std::max(R.width(), 1.0f), 0.0f, 1.0f);
        p.image(b->handle.id(), gui::Rect(R.min, gui::pos2(R.min.x + k * R.width(), R.max.y)),
                gui::Rect(gui::pos2(0, 0), gui::pos2(k, 1)), kLoupeWhite);
      } else {
        const float k = std::clamp((split.y - R.min.y) / std::max(R.height(), 1.0f), 0.0f, 1.0f);
        p.image(b->handle.id(), gui::Rect(R.min, gui::pos2(R.max.x, R.min.y + k * R.height())),
                gui::Rect(gui::pos2(0, 0), gui::pos2(1, k)), kLoupeWhite);
      }
    }
  }
  // The regions go over the before part but under the dividing line. A hover preview has none, as
  // they would cover it with the photo's current look.
  if (source != "hover") draw_regions(p, app.renderer, app.loupe, in, req.windows, split);
  if (wipe) {
    if (mode == BeforeAfter::split)
      p.vline(split.x, image.min.y, image.max.y, gui::Stroke{1.5f, kLoupeWhite});
    else
      p.hline(image.min.x, image.max.x, split.y, gui::Stroke{1.5f, kLoupeWhite});
  }
  // Clipping warnings.
  if (st.showClipping && !before_in_place && !st.fullscreen) {
    if (const render::Tex* m = any_texture(app.renderer, Slot::main()); m && m->histogram) {
      const auto [shadows, highlights] = m->histogram->clipping();
      // More than 0.3% clipped is needed for a warning. The shadow outline lies 3 points further
      // out, so both can be seen at once.
      if (highlights > 0.003f)
        p.rect_stroke(image, gui::CornerRadius{}, gui::Stroke{2, gui::Color32::from_rgb(255, 60, 60)});
      if (shadows > 0.003f)
        p.rect_stroke(image.expand(3), gui::CornerRadius{}, gui::Stroke{2, gui::Color32::from_rgb(60, 120, 255)});
    }
  }
  widgets::register_widget(ctx, "canvas:image", image);
  const CanvasMap map = CanvasMap::make(frame, image);

  info_overlay(ui, area, *photo, st.infoOverlay);
  if (!st.fullscreen) filter_pill(app, ui, area);
  // Geometry grid while a geometry slider moves.
  if (st.draggingControl && st.draggingControl->size() >= 9 && st.draggingControl->starts_with("geometry.")) {
    const gui::Stroke line{1, gui::Color32::from_white_alpha(70)};
    for (int i = 1; i <= 11; ++i)
      p.vline(image.min.x + image.width() * static_cast<float>(i) / 12, image.min.y, image.max.y, line);
    // n rows need n - 1 lines between them, which is why the loop stops before n; the columns are
    // 12 with 11 lines.
    const int n = grid_rows(image.width(), image.height());
    for (int j = 1; j < n; ++j)
      p.hline(image.min.x, image.max.x, image.min.y + image.height() * static_cast<float>(j) / static_cast<float>(n), line);
  }
  // In a frame with a zoom or scroll gesture the overlays and tools are skipped altogether, and
  // they come back in the next frame without one.
  if (crop_mode && !navigated)
    crop_overlay(app, ui, loupe, map, frame, area);
  else if (!navigated && right == state::RightPanel::masking)
    mask_overlay(app, ui, loupe, map, settings.masks);
  else if (!navigated)
    tools(app, ui, loupe, map, area, main_view);

  // The navigator comes before the pills because they need its rect to keep clear of it.
  const std::optional<gui::Rect> avoid = navigator(app, ui, area, image, id);

  // Status pills.
  gui::Rect anchor = two ? main_view.intersect(image) : area.intersect(image);
  // With the image out of sight there is nothing to anchor to, and in crop mode the pills stay at
  // the bottom of the whole area.
  if (!anchor.is_positive() || crop_mode) anchor = area;
  auto& record = ctx.data();
  const gui::Id rec_id("loupe-rendering");
  // Remembers across frames how long the same textures have been waiting for something newer. It
  // holds the keys of the four textures, the time they were first seen together, and whether the
  // pill is already up.
  struct Record {
    std::array<std::uint64_t, 4> keys{};
    double since = 0;
    bool shown = false;
  };
  bool pill = false;
  if (rendering(app.renderer, in, req.windows, source)) {
    Record now;
    std::size_t k = 0;
    for (const Slot slot : {Slot::main(), Slot::before(), Slot::region(), Slot::region_before()}) {
      const render::Tex* tex = photo_texture(app.renderer, slot, id);
      now.keys[k++] = tex ? tex->key : 0;
    }
    now.since = in.now;
    auto old = record.get<Record>(rec_id);
    // An unchanged set of textures keeps its start time, and a new one restarts it. If rendering
    // starts at 10.0 s and a texture arrives at 10.3 s, the pill shows once 10.8 s has passed, so
    // quick renders don't make it flicker.
    if (old && old->keys == now.keys) now = *old;
    if (!now.shown && in.now - now.since > 0.5) now.shown = true;
    record.insert<Record>(rec_id, now);
    pill = now.shown;
    // Without input no further frame may come, so one is requested for when the half second is
    // over.
    if (!pill) ctx.request_repaint_after(0.5);
  } else {
    record.remove<Record>(rec_id);
  }
  // A picture kept from before (a render, a preview) of a photo whose file
  // was moved, renamed or removed since: the loupe says the original is
  // gone, so that no one edits on as though it were there.
  const std::string* original = catalog::model::file_path(photo->source);
  // A photo without a file path, or a session without availability information, does not count as
  // missing.
  const bool missing = original && app.session.availability && app.session.availability->exists(*original) == false;
  bool failed = false;
  if (pill) {
    loupe_pill(ui, area, anchor, avoid, "loupe:rendering", std::string(i18n::tr("Rendering\u2026")), false);
  } else if (!(before_in_place && !two) && source != "render" && source != "none" && source != "hover") {
    auto f = app.renderer.failures.find(Slot::main());
    auto pend = app.renderer.pending.find(Slot::main());
    // A pending job with the failed job's key is the failure itself. A different key means a newer
    // attempt is running, and the failure pill waits for its result.
    const bool in_flight = pend != app.renderer.pending.end() &&
                           (f == app.renderer.failures.end() || pend->second.first != f->second.key);
    if (!in_flight && f != app.renderer.failures.end() && f->second.photo == id) {
      const std::string text(i18n::tr(missing ? "Original offline \u00B7 no smart preview" : "This photo can't be opened"));
      const gui::Rect r = loupe_pill(ui, area, anchor, avoid, "loupe:renderFailed", text, true);
      // Keeps the missing-original pill below from being drawn in the same place, since the
      // failure pill already tells the user.
      failed = true;
      const gui::Response hover = ui.interact(r, gui::Id("render-failed").with("loupe:renderFailed"), gui::Sense::hover());
      gui::on_hover_text(hover, f->second.text);
    }
  } else if (const render::Tex* m = photo_texture(app.renderer, Slot::main(), id);
             source == "render" && m && m->partial && !missing) {
    // The file gave only part of the picture: the rest is the decoder's
    // grey, which would pass for the photo's own otherwise.
    loupe_pill(ui, area, anchor, avoid, "loupe:partial",
               std::string(i18n::tr("This file is damaged: only part of it could be read")), true);
  }
  if (missing && !pill && !failed)
    loupe_pill(ui, area, anchor, avoid, "loupe:originalMissing",
               i18n::fill(i18n::tr("The original of {} is missing: it was moved, renamed or removed"),
                          {catalog::shown_text(photo->file_name)}),
               true);
  if (photo->preview_only && !st.fullscreen) preview_only_pill(ui, area, *photo->preview_only);

  // The menu is attached to the loupe's response and opens with the zoom commands, followed by the
  // same photo menu as in the grid.
  gui::context_menu(loupe, [&](gui::Ui& menu) {
    menu_column(menu, [&](gui::Ui& m) {
      zoom_menu(app, m);
      m.separator();
      grid::context_menu(app, m, id);
    });
  });
}

}  // namespace ui::panels::detail
