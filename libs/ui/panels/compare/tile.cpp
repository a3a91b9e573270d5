// One photo of the compare, survey and reference views.
#include <algorithm>
#include <array>
#include <cmath>

#include "catalog/path_text.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/app/region.hpp"
#include "ui/panels/compare/compare.hpp"
#include "ui/panels/detail/canvas.hpp"
#include "ui/panels/detail/detail.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::compare {
namespace {

using render::Slot;
constexpr std::uint32_t kTilePriority = 60;
constexpr std::uint32_t kTileRegionPriority = 58;
constexpr std::uint32_t kTileThumbPriority = 30;
const gui::Color32 kTileWhite = gui::Color32::from_rgb(255, 255, 255);
const gui::Rect kTileUv(gui::pos2(0, 0), gui::pos2(1, 1));

// A slot belongs to a tile position, not to a photo, so after a step it can still hold the former
// photo's texture. Checking the photo keeps that picture from being drawn in the new photo's
// place.
const render::Tex* tex_of(const render::Renderer& r, const Slot& slot, PhotoId photo) {
  auto it = r.textures.find(slot);
  return it != r.textures.end() && it->second.photo == photo ? &it->second : nullptr;
}

// A pending job counts as busy unless the recorded failure has the same key. Without that check a
// failed render would look unfinished and the failure pill in photo_tile would not appear.
bool busy(const render::Renderer& r, const Slot& slot) {
  auto p = r.pending.find(slot);
  if (p == r.pending.end()) return false;
  auto f = r.failures.find(slot);
  return f == r.failures.end() || f->second.key != p->second.first;
}

// Rounds a side length into 1 to 1e9. The negated comparison also sends NaN to 1, which a plain v
// < 1 would let through to the cast.
std::uint64_t side64(double v) {
  if (!(v >= 1)) return 1;
  return static_cast<std::uint64_t>(std::min(std::round(v), 1e9));
}

// The tile's record, its remembered windows and its texture slot are cleared together, so no
// window is left describing a texture that has been released.
void clean_region(OmbrevalisApp& app, std::uint8_t i) {
  auto& mem = app.loupe;
  mem.tile_region[i] = detail::TileRegion{};
  std::erase_if(mem.compare_regions, [i](const auto& e) { return e.first.first == i; });
  app.renderer.release(Slot::compare_region(i));
}

// Kept between frames for each tile index, to delay the "Rendering…" pill: when the wait began,
// which textures were there then, and whether the pill is already up.
struct Debounce {
  PhotoId photo;
  bool timing = false;
  std::array<std::uint64_t, 2> fingerprint{};
  double since = 0;
  bool shown = false;
};

}  // namespace

// Runs once per frame for each tile: it places the photo, applies gestures, requests the renders
// that fit the new placement, and then draws whatever textures have arrived. Gestures must come
// before the requests and the drawing, because both use the image rect they change.
std::pair<gui::Rect, gui::Response> photo_tile(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, std::uint8_t index,
                                               gui::Rect tile, const std::string& label, bool two_photo) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const float ppp = ctx.pixels_per_point();
  const Slot slot = Slot::compare(index);
  // The id holds the photo as well as the index, so a drag begun on one photo is not carried on by
  // the next photo in the same tile.
  gui::Response r = ui.interact(tile, gui::Id("cull-tile").with(index).with(photo.value), gui::Sense::click_and_drag());
  const catalog::model::Photo* p = app.session.catalog.photo(photo);
  if (!p) return {tile, r};
  state::UiState& st = app.state;
  // The lowest 26 points are kept free for the caption.
  const gui::Rect area(tile.min, gui::pos2(tile.max.x, tile.max.y - 26));
  const auto frame = detail::loupe_frame(*p, true);
  const double a = std::max(frame.ow, 1.0) / std::max(frame.oh, 1.0);
  const std::uint64_t out_w = side64(frame.ow), out_h = side64(frame.oh);
  const float W = static_cast<float>(out_w);
  // Survey tiles ignore the shared zoom and pan, so zooming in Compare does not carry over to
  // them.
  const state::Zoom zoom = two_photo ? st.zoom : state::Zoom::fit();
  const auto rect_for = [&](double aspect) {
    return detail::fit_rect(area, zoom, W, static_cast<float>(aspect), ppp, two_photo ? st.pan : detail::Pan{0.5f, 0.5f});
  };
  gui::Rect image = rect_for(a);
  // The two photos zoom together, from the scale the active one is shown
  // at here (not the loupe's, whose view is another size).
  if (two_photo && app.session.active() == photo) {
    const auto aspect = static_cast<float>(a);
    app.loupe_scale = OmbrevalisApp::LoupeScale{photo, detail::shown_percent_of(area, state::Zoom::fit(), W, aspect, ppp, st.pan),
                                                detail::shown_percent_of(area, state::Zoom::fill(), W, aspect, ppp, st.pan)};
  }
  const double now = ctx.input().time;
  if (two_photo) {
    if (detail::navigate_gesture(app, ui, r, area, image, W)) {
      // The gesture has changed the shared zoom or pan, so the rect is computed again. For the
      // next 0.25 s no new region is requested; the delayed repaint gives a frame after that time
      // even if no more input comes.
      image = rect_for(a);
      app.loupe.gesture_until = now + 0.25;
      ctx.request_repaint_after(0.25);
    } else if (r.dragged) {
      detail::pan_image(app, area, image, r.drag_delta());
    }
  }

  // The whole photo sized to the tile, and its thumbnail.
  const float longest = std::min(std::max(image.width(), image.height()), 4 * std::max(area.width(), area.height())) * ppp;
  // The render's long side in pixels, capped by the texture limit and 2560. An image 750 points
  // long at 2 pixels per point asks for 1500; one zoomed to 8000 points in an area 800 wide is
  // first cut to 3200 points, 6400 pixels, and then to at most 2560.
  const double L = std::min<double>(longest, std::min<double>(static_cast<double>(ctx.input().max_texture_side), 2560));
  const std::uint64_t Li = L > 0 ? static_cast<std::uint64_t>(L) : 0;
  std::uint64_t rw, rh;
  // The long side goes to the width for square and wide photos, else to the height: with Li =
  // 1500, an aspect of 1.5 gives 1500 × 1000 and 0.75 gives 1125 × 1500.
  if (a >= 0.9999999702) {
    rw = Li;
    rh = static_cast<std::uint64_t>(static_cast<double>(Li) / a);
  } else {
    rw = static_cast<std::uint64_t>(static_cast<double>(Li) * a);
    rh = Li;
  }
  rw = std::max<std::uint64_t>(rw, 8);
  rh = std::max<std::uint64_t>(rh, 8);
  if (auto job = app.session.render_job(photo, rw, rh, false, true)) app.renderer.request(slot, std::move(*job), kTilePriority);
  if (auto job = app.session.thumb_job(photo, 256)) app.renderer.request(Slot::thumb(photo), std::move(*job), kTileThumbPriority);

  // The region window of a two-photo tile.
  const bool editing = app.session.interaction && app.session.active() == photo;
  if (two_photo && index < 2) {
    auto& region = app.loupe.tile_region[index];
    // A lambda called at once, so that each early return ends only the region step and the drawing
    // below still runs.
    [&] {
      if (const render::Tex* own = tex_of(app.renderer, slot, photo)) {
        const double ta = static_cast<double>(std::max<std::uint64_t>(own->width, 1)) /
                          static_cast<double>(std::max<std::uint64_t>(own->height, 1));
        // A whole-photo texture whose aspect is more than 2 % off the catalog's can't share a
        // coordinate grid with a region, so the region is dropped until they agree.
        if (!std::isfinite(ta / a) || !(a > 0) || std::abs(ta / a - 1) > 0.02) return clean_region(app, index);
      }
      double need = std::clamp(static_cast<double>(std::max(image.width(), image.height()) * ppp), 8.0, 65536.0);
      // More pixels than the photo itself has would add no detail, so its own long side limits the
      // size.
      need = std::min({std::floor(need), static_cast<double>(std::max<std::uint64_t>(std::max(out_w, out_h), 8)), 65536.0});
      // The whole-photo render is good enough up to 1.25 times its size. With Li = 2560 the limit
      // is 3200: a need of 3000 drops the region, a need of 6000 goes on to request one.
      if (static_cast<double>(Li) * 1.25 >= need) return clean_region(app, index);
      // While a gesture or an edit runs, a region of this photo stays as it is and no new one is
      // requested; one left by another photo is cleared.
      if (now < app.loupe.gesture_until || editing) {
        if (!(region && region->view.photo == photo)) clean_region(app, index);
        return;
      }
      // vw × vh is the size the entire photo would have at this zoom, of which only a window is
      // rendered: a need of 6000 with an aspect of 1.5 gives 6000 × 4000.
      const std::uint64_t n = static_cast<std::uint64_t>(need);
      std::uint64_t vw, vh;
      if (a >= 0.9999999702) {
        vw = n;
        vh = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(need / a)));
      } else {
        vh = n;
        vw = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(need * a)));
      }
      // Pixels of that full size per point on screen: an image 4000 points long with a need of
      // 6000 gives 1.5.
      const double scale = need * ppp / std::max(static_cast<double>(std::max(image.width(), image.height()) * ppp), 1.0);
      // The area's corners measured from the image's corner; v0 is negative where the image begins
      // inside the area.
      const gui::Vec2 v0 = area.min - image.min, v1 = area.max - image.min;
      // Rounded down to a multiple of 256 and never below 256: a limit of 5000 gives 4864.
      std::uint64_t grid = std::min<std::uint64_t>(ctx.input().max_texture_side, 6144) / 256 * 256;
      grid = std::max<std::uint64_t>(grid, 256);
      const auto window = region::window_for(vw, vh, v0.x * scale, v0.y * scale, v1.x * scale, v1.y * scale, grid);
      if (!window) return clean_region(app, index);
      auto job = app.session.region_job(photo, vw, vh, *window, true);
      if (!job) return clean_region(app, index);
      // The key and settings hash are read from the job that job_for returns, since that is the
      // one requested below, and before it is moved away.
      engine::media::RenderJob shown = app.renderer.job_for(Slot::compare_region(index), std::move(*job));
      const std::uint64_t h = shown.settings ? shown.settings->hash64() : 0;
      // Only windows of another photo, size or settings go. Earlier windows of the same view stay,
      // because after a pan the texture on screen still belongs to one of them until the new one
      // arrives.
      std::erase_if(app.loupe.compare_regions, [&](const auto& e) {
        const auto& v = e.second;
        return e.first.first == index && (v.photo != photo || v.full_w != vw || v.full_h != vh || v.settings_key != h);
      });
      const detail::RegionView view{photo, shown.job_key, vw, vh, window->left, window->top, window->width,
                                    window->height, h, false};
      app.loupe.compare_regions[{index, shown.job_key}] = view;
      app.renderer.request(Slot::compare_region(index), std::move(shown), kTileRegionPriority);
      region = detail::TileRegion{view, true};
    }();
  }

  // Drawing.
  const gui::Painter paint = ui.painter().with_clip_rect(area);
  const render::Tex* own = tex_of(app.renderer, slot, photo);
  const render::Tex* tex = own;
  // Until the tile's own render exists, the photo's thumbnail is drawn in its place.
  if (!tex) {
    auto it = app.renderer.textures.find(Slot::thumb(photo));
    if (it != app.renderer.textures.end()) tex = &it->second;
  }
  if (tex) {
    const double ta = static_cast<double>(std::max<std::uint64_t>(tex->width, 1)) /
                      static_cast<double>(std::max<std::uint64_t>(tex->height, 1));
    // The texture's own aspect decides the rect from here on, so the picture isn't stretched when
    // it differs from the catalog's.
    image = rect_for(ta);
    paint.image(tex->handle.id(), image, kTileUv, kTileWhite);
    if (own && two_photo && index < 2 && app.loupe.tile_region[index] && app.loupe.tile_region[index]->active) {
      if (const render::Tex* rt = tex_of(app.renderer, Slot::compare_region(index), photo)) {
        // Looked up by the texture's key, not by the latest request, since the texture may come
        // from an earlier window and must be drawn where that one lay.
        auto e = app.loupe.compare_regions.find({index, rt->key});
        // A region with other settings than the photo's would show as a patch of different
        // colours, so it is drawn only on a match, or while an edit is running.
        const std::uint64_t current = p->develop->hash64();
        if (e != app.loupe.compare_regions.end() && e->second.photo == photo &&
            (e->second.settings_key == current || editing)) {
          const auto& v = e->second;
          const float fw = static_cast<float>(v.full_w), fh = static_cast<float>(v.full_h);
          // Scales the window from full-size pixels to the drawn image: x = 1500 and w = 3000 of
          // 6000, on an image 4000 points wide, start 1000 points in and span 2000.
          const gui::Rect target = gui::Rect::from_min_size(
              image.min + gui::vec2(static_cast<float>(v.x) / fw * image.width(), static_cast<float>(v.y) / fh * image.height()),
              gui::vec2(static_cast<float>(v.w) / fw * image.width(), static_cast<float>(v.h) / fh * image.height()));
          paint.image(rt->handle.id(), target, kTileUv, kTileWhite);
        }
      }
    }
  } else {
    const gui::Rect seen = image.intersect(area);
    paint.rect_filled(seen.is_positive() ? seen : area, gui::CornerRadius{}, gui::Color32::from_rgb(38, 38, 38));
  }
  if (p->flag == catalog::model::Flag::Reject)
    paint.rect_filled(image, gui::CornerRadius{}, gui::Color32::from_black_alpha(110));
  const bool active = app.session.selection.active == photo;
  if (active)
    paint.with_clip_rect(area.shrink(1))
        .rect_stroke(image, gui::CornerRadius{}, gui::Stroke{2, kTileWhite}, gui::StrokeKind::Outside);

  // Pills.
  gui::Rect visible = image.intersect(area);
  if (!visible.is_positive()) visible = area;
  if (two_photo) {
    const bool region_active = index < 2 && app.loupe.tile_region[index] && app.loupe.tile_region[index]->active;
    // During an edit the tile's own render does not count, so the pill doesn't come up for every
    // change of a control.
    const bool rendering = (busy(app.renderer, slot) && !editing) ||
                           (region_active && busy(app.renderer, Slot::compare_region(index)));
    const gui::Id mem_id = gui::Id("compare-rendering").with(index);
    Debounce d = ctx.data().get<Debounce>(mem_id).value_or(Debounce{});
    if (d.photo != photo) d = Debounce{photo};
    bool shown = false;
    if (rendering) {
      const render::Tex* rt = tex_of(app.renderer, Slot::compare_region(index), photo);
      // Adding 1 keeps a texture whose key is 0 distinct from no texture.
      const std::array<std::uint64_t, 2> fp{own ? own->key + 1 : 0, rt ? rt->key + 1 : 0};
      // Each new texture restarts the wait while the pill is still hidden. If rendering starts at
      // 10.0 s and a texture arrives at 10.4 s, the pill comes after 10.9 s. Once up, it stays
      // until rendering ends.
      if (!d.timing || (!d.shown && d.fingerprint != fp)) {
        d.timing = true;
        d.fingerprint = fp;
        d.since = now;
      }
      d.shown = d.shown || now - d.since > 0.5;
      shown = d.shown;
      // Without this request an idle window might draw no frame in which the pill could appear.
      if (!shown) ctx.request_repaint_after(0.5);
    } else {
      d.timing = false;
      d.shown = false;
    }
    ctx.data().insert<Debounce>(mem_id, d);
    if (shown) {
      detail::loupe_pill(ui, area, visible, std::nullopt, "compare:rendering:" + std::to_string(index),
                         std::string(i18n::tr("Rendering\u2026")), false);
    } else if (!own && !busy(app.renderer, slot)) {
      // Reached only with no own texture and no running job, so a failure is not reported over a
      // usable picture or during a new attempt.
      auto f = app.renderer.failures.find(slot);
      if (f != app.renderer.failures.end() && f->second.photo == photo) {
        const gui::Rect pill = detail::loupe_pill(ui, area, visible, std::nullopt,
                                                  "compare:renderFailed:" + std::to_string(index),
                                                  std::string(i18n::tr("This photo can't be opened")), true);
        gui::on_hover_text(ui.interact(pill, gui::Id("render-failed").with(index), gui::Sense::hover()), f->second.text);
      }
    }
  }

  // Caption.
  const gui::Rect first = rect_for(a);
  // The caption sits just under the image, or in the reserved strip when the image reaches the
  // bottom of the area.
  const float top = std::min(image.max.y + 2, area.max.y);
  const float y = top + 13;
  float x = std::max(first.min.x, area.min.x) + 4;
  const gui::Painter cap = ui.painter();
  if (!label.empty()) {
    // Under the photo's left edge, or from the tile's where it would not fit
    // there (a tall photo in a narrow tile); cut with "…" at the tile's edge.
    const float lw = ctx.layout(std::string(i18n::tr(label)), theme::Tokens::semibold(12), {}, 1e9f)->size().x;
    if (x + lw > area.max.x - 4) x = area.min.x + 4;
    const widgets::FittedText lr = widgets::fitted_text(
        ui, "compareLabel:" + std::to_string(index),
        gui::Rect(gui::pos2(x, y - 10), gui::pos2(std::max(area.max.x - 4, x + 1), y + 10)), gui::Align2::left_center(),
        i18n::tr(label), theme::Tokens::semibold(12), active ? t.text_strong : t.text);
    x += lr.rect.width() + 10;
  }
  const std::string file = catalog::shown_text(p->file_name);
  const std::string name = p->copy_name ? file + " (" + i18n::copy_name_text(*p->copy_name) + ")" : file;
  const gui::FontId small = gui::FontId::proportional(11.5f);
  const float nw = ctx.layout(name, small, {}, 1e9f)->size().x;
  // The 110 points leave room for the 10 point gap and the stars and flag, which end 83 points
  // further on. A name that doesn't fit is left out whole.
  if (x + nw + 110 < area.max.x) {
    cap.text(gui::pos2(x, y), gui::Align2::left_center(), name, small, t.text_muted);
    x += nw + 10;
  }
  const auto dim = [](gui::Color32 c) {
    const auto f = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(v * 0.6f + 0.5f, 0.0f, 255.0f)); };
    return gui::Color32{f(c.r), f(c.g), f(c.b), f(c.a)};
  };
  for (int k = 1; k <= 5; ++k) {
    const gui::Rect s(gui::pos2(x + 13.0f * float(k - 1), y - 6), gui::pos2(x + 13.0f * float(k - 1) + 12, y + 6));
    // Stars that would cross the tile's right edge are not drawn; the flag follows the same rule.
    if (!(s.max.x < area.max.x)) break;
    const bool on = p->rating >= k;
    icons::paint_with(cap, s, on ? icons::Icon::StarFilled : icons::Icon::Star, on ? t.icon_strong : dim(t.icon));
  }
  if (p->flag != catalog::model::Flag::None) {
    // The five stars end at x + 64, so the flag keeps its place whatever the rating.
    const gui::Rect f(gui::pos2(x + 69, y - 7), gui::pos2(x + 83, y + 7));
    const bool pick = p->flag == catalog::model::Flag::Pick;
    if (f.max.x < area.max.x)
      icons::paint_with(cap, f, pick ? icons::Icon::Flag : icons::Icon::FlagReject, pick ? t.foreground_max : t.danger);
  }
  widgets::register_widget(ctx, "cull:" + std::to_string(photo.value), image);
  return {image, r};
}

}  // namespace ui::panels::compare
