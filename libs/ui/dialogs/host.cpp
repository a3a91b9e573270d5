#include "ui/dialogs/host.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/sync.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/confirm.hpp"
#include "ui/dialogs/import/body.hpp"
#include "ui/dialogs/smart.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/dialogs/import/run.hpp"
#include "ui/dialogs/import/texts.hpp"
#include "ui/dialogs/merge/body.hpp"
#include "ui/dialogs/merge/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/panels/grid/skipped.hpp"
#include "ui/panels/keymap/keymap.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs {
namespace {

using namespace state::dialogs;

constexpr float kDefaultChrome = 100;
constexpr float kMinBodyLimit = 80;
constexpr float kImportHeight = 720;
constexpr std::uint8_t kDim = 140;
constexpr double kErrorToast = 1.4;
const gui::Id kListShrink("dialog-list-shrink");
const gui::Id kListApplied("dialog-list-applied");
const gui::Id kAppearing("dialog-appearing");
// kDeclared: the layer of the dialog declared the modal window last.
const gui::Id kDeclared("dialog-modal-layer");

// Appearing: a window opening is laid out unseen until it keeps the same
// size from one frame to the next: it is placed by the size it had in the
// frame before, so only then is its first drawn frame where it stays (its
// body takes its height from the frame before, and the toolkit measures a
// new window in a pass of its own). One that keeps changing size is shown
// after a few frames all the same.
struct Appearing {
  std::string window;  // the window id and kind of the dialog it follows
  gui::Vec2 size;
  int unseen = 0;  // frames laid out unseen so far
  int same = 0;    // frames running that kept the size
  bool shown = false;
};
constexpr int kMostUnseenFrames = 30;  // a loaded machine may take a while to measure a body

bool offer_unsupported(const json::Value& offer) {
  const json::Value* kind = offer.find("kind");
  const std::string* s = kind ? kind->if_string() : nullptr;
  return s && *s == "unsupported";
}

bool offers_download(const json::Value& offer) {
  const json::Value* d = offer.find("download");
  return d && d->is_string();
}

// The import window's ticked count and whether it moves: the import state
// supplies them once it is drawn here.
std::pair<bool, std::size_t> import_choice(const ImportPhotos& d) {
  return {d.form->copy && d.form->move, d.form->selected_count()};
}

void import_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame) {
  if (ImportPhotos* d = dialog.get<ImportPhotos>()) import::body(frame.app, ui, *d->form);
}

void sync_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame) { sync::body(frame.app, ui, dialog); }
void merge_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame) {
  if (Merge* d = dialog.get<Merge>()) merge::body(frame.app, ui, d->form);
}
void settings_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame) {
  if (Settings* s = dialog.get<Settings>()) panels::settings::body(frame.app, ui, s->page);
}
void denoise_model_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame) {
  if (DenoiseModel* d = dialog.get<DenoiseModel>()) panels::denoise::model_dialog(frame.app, ui, frame.tokens, d->offer, d->accepted);
}
void shortcuts_body(gui::Ui& ui, state::Dialog&, BodyFrame& frame) { panels::keymap::body(frame.app, ui, frame.tokens); }
void face_model_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame) {
  if (FaceModel* d = dialog.get<FaceModel>()) panels::faces::model_dialog(frame.app, ui, frame.tokens, d->offer, d->accepted);
}

// no_body: the line of a kind whose form is not drawn yet.
void no_body(gui::Ui& ui, const theme::Tokens& tokens) {
  gui::widgets::LabelOptions o;
  o.color = tokens.text_muted;
  o.wrap = true;
  gui::widgets::label(ui, std::string(i18n::tr("This dialog is not available yet")), o);
}

bool any_popup(gui::Context& ctx) { return gui::any_popup_open(ctx); }

// The import window is the one the user sizes, by its edges and corners; it
// keeps the size for the session (its content, inside the frame's
// margins), within the screen and never below a size its body lays out in.
constexpr gui::Vec2 kImportMin{600, 400};

gui::Vec2 fit_import_window(gui::Vec2 want, gui::Rect screen) {
  const float max_w = std::max(160.0f, screen.width() - 56);
  const float max_h = std::max(200.0f, screen.height() - 48);
  return gui::vec2(std::clamp(want.x, std::min(kImportMin.x, max_w), max_w),
                   std::clamp(want.y, std::min(kImportMin.y, max_h), max_h));
}

gui::Id import_window_key(gui::Id window) { return window.with("size"); }

gui::Vec2 import_window_size(gui::Context& ctx, gui::Id window, float width, gui::Rect screen) {
  const auto kept = ctx.data().get<gui::Vec2>(import_window_key(window));
  return fit_import_window(kept.value_or(gui::vec2(width, kImportHeight)), screen);
}

// resize_import_window: the grips on the window's frame; a drag stores the new size.
void resize_import_window(gui::Ui& area, gui::Id window, gui::Rect frame, gui::Vec2 size, gui::Rect screen) {
  const gui::Vec2 change = gui::resize_grips(area, window, frame, true);
  if (change.x == 0 && change.y == 0) return;
  area.ctx().data().insert<gui::Vec2>(import_window_key(window), fit_import_window(size + change, screen));
  area.ctx().request_repaint();
}

}  // namespace

std::string import_label(bool move, std::size_t n) {
  const std::string word(i18n::tr(move ? "Move" : "Import"));
  return import::format(i18n::tr_count(n, "{0} {1} Photo", "{0} {1} Photos"), {word, std::to_string(n)});
}

Row row_of(const OmbrevalisApp& app, const state::Dialog& dialog) {
  Row r;
  r.title = dialog.title();
  r.confirm = "OK";
  std::visit(
      [&](const auto& d) {
        using K = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<K, ContactSheet>) {
          r.confirm = "Choose PDF…";
        } else if constexpr (std::is_same_v<K, ImportPhotos>) {
          r.width = 960;
          r.window_id = "ombrevalis-import-dialog";
          const auto [move, n] = import_choice(d);
          r.confirm = import_label(move, n);
        } else if constexpr (std::is_same_v<K, KeywordTag>) {
          r.confirm = d.editing ? "Save" : "Create";
        } else if constexpr (std::is_same_v<K, KeywordSet>) {
          r.confirm = "Save";
        } else if constexpr (std::is_same_v<K, MoveKeyword>) {
          r.confirm = "Merge Keywords";
        } else if constexpr (std::is_same_v<K, DeletePhotos>) {
          r.confirm = d.emptyRecentlyDeleted ? "Empty Recently Deleted" : d.permanently ? "Delete Permanently" : "Delete";
        } else if constexpr (std::is_same_v<K, DeleteKeyword>) {
          r.confirm = "Delete";
        } else if constexpr (std::is_same_v<K, WhatsNew> || std::is_same_v<K, SystemInfo> ||
                             std::is_same_v<K, About> || std::is_same_v<K, KeyboardShortcuts>) {
          r.info_only = true;
          if constexpr (std::is_same_v<K, KeyboardShortcuts>) r.width = 600;
        } else if constexpr (std::is_same_v<K, AllMetadata>) {
          r.info_only = true;
          r.width = 620;
        } else if constexpr (std::is_same_v<K, Settings>) {
          r.info_only = true;
          r.width = 600;
          r.window_id = "ombrevalis-settings-dialog";
        } else if constexpr (std::is_same_v<K, DenoiseModel>) {
          r.confirm = offers_download(d.offer) ? "Accept & Download" : "Install";
          r.info_only = offer_unsupported(d.offer);
          r.enabled = d.accepted;
        } else if constexpr (std::is_same_v<K, FaceModel>) {
          r.width = 460;
          r.confirm = offers_download(d.offer) ? "Download" : "Install";
          r.info_only = offer_unsupported(d.offer);
          r.enabled = d.accepted;
        } else if constexpr (std::is_same_v<K, SmartAlbumRules>) {
          r.width = 680;
          r.enabled = smart_rules_ok(app.session.catalog, d);
        } else if constexpr (std::is_same_v<K, Export>) {
          r.width = 620;
        } else if constexpr (std::is_same_v<K, Merge>) {
          r.width = merge::kPreviewWidth + merge::kColumnGap + merge::kColumnWidth;
          r.confirm = "Merge";
        } else if constexpr (std::is_same_v<K, SamModel>) {
          const SamFacts facts = sam_facts(app, d);
          if (facts.by_hand) r.title = "Install the SAM 3 Model";
          else if (r.title == "Install the SAM 3 Model") r.title = "Download the SAM 3 Model?";
          if (auto c = sam_confirm_label(facts)) r.confirm = std::string(*c);
          else r.confirm.reset();
        } else if constexpr (std::is_same_v<K, LightroomCatalog>) {
          r.width = 440;
          r.confirm = "Import Lightroom Catalog…";
        } else if constexpr (std::is_same_v<K, LightroomWarnings>) {
          r.info_only = true;
          r.width = 620;
        } else if constexpr (std::is_same_v<K, RemoveFolder>) {
          r.confirm = "Remove";
        } else if constexpr (std::is_same_v<K, Synchronize>) {
          r.confirm = "Synchronize";
          r.enabled = d.can_confirm();
        }
      },
      dialog.kind);
  if (r.info_only) r.confirm = "Close";
  return r;
}

// ---- bodies: one line per kind whose form is drawn here.
Body body_for(const state::Dialog& dialog) {
  if (dialog.get<Synchronize>()) return sync_body;
  if (dialog.get<Settings>()) return settings_body;
  if (dialog.get<DenoiseModel>()) return denoise_model_body;
  if (dialog.get<KeyboardShortcuts>()) return shortcuts_body;
  if (dialog.get<ImportPhotos>()) return import_body;
  if (dialog.get<Merge>()) return merge_body;
  if (dialog.get<FaceModel>()) return face_model_body;
  return body_of(dialog);
}

Reply confirm_dialog(OmbrevalisApp& app, const state::Dialog& dialog) { return run_confirm(app, dialog); }

bool outcome(OmbrevalisApp& app, const gui::Context* ctx, state::Dialog& working, const Reply& result) {
  if (const Merge* m = working.get<Merge>()) {
    // The merge runs on after its window closes; a merge that could not
    // start says why in the toast a failed merge shows.
    if (!result) {
      app.toast_for(ctx, merge::toast_text(i18n::language(), merge::Outcome::failed, m->form.command, result.error()),
                    kErrorToast, state::ToastKind::error);
    }
    return true;
  }
  if (!result) {
    // A refused denoise model install stays open with the reason under
    // its buttons.
    if (DenoiseModel* d = working.get<DenoiseModel>()) {
      d->error = command_error::sentence(result.error());
      return false;
    }
    if (SamModel* sam = working.get<SamModel>()) {
      sam->note = command_error::sentence(result.error());
      return false;
    }
    // A refused model install stays open with the reason under its buttons.
    if (FaceModel* face = working.get<FaceModel>()) {
      face->error = command_error::sentence(result.error());
      return false;
    }
    // Every kind that confirms something keeps what was typed when it is
    // refused, and says why.
    app.toast_for(ctx, result.error(), kErrorToast, state::ToastKind::error);
    return false;
  }
  if (working.get<NewAlbum>() && panels::grid::skipped_count(*result) > 0) {
    panels::grid::toast_skipped(app, *result);
    return true;
  }
  if (SamModel* sam = working.get<SamModel>()) {
    const bool installed = app.masks && app.masks->download_status().installed;
    if (!installed) {
      sam->note.reset();
      return false;
    }
  }
  return true;
}

namespace {

constexpr double kHeldToast = 6.0;

// confirm_held: confirms `working` on the photos it named. Where some of
// them are gone it says so and stays open on those left, asking again;
// where none is left, or another library is open now, it says so and
// closes; otherwise it is confirmed as its kind is. True when the dialog
// closes.
bool confirm_held(OmbrevalisApp& app, const gui::Context* ctx, state::Dialog& working, Reply& result) {
  if (working.subject && acts_on_photos(working)) {
    const Held now = held(app, working);
    if (!now.whole()) {
      const std::string said = held_message(now);
      result = std::unexpected(said);
      app.toast_for(ctx, said, kHeldToast, state::ToastKind::warning);
      if (now.other_library || now.photos.empty()) return true;
      working.subject->photos = now.photos;
      if (DeletePhotos* d = working.get<DeletePhotos>()) d->count = now.photos.size();
      return false;
    }
  }
  result = confirm_dialog(app, working);
  return outcome(app, ctx, working, result);
}

}  // namespace

void prepare(OmbrevalisApp& app, gui::Ui& root) {
  gui::Context& ctx = root.ctx();
  std::optional<gui::LayerId>& modal = ctx.memory().top_modal_layer;
  if (!app.state.dialog) {
    // A dialog closed since the last frame (over the channel, say) holds
    // nothing of this one.
    if (modal && modal == ctx.data().get<gui::LayerId>(kDeclared)) modal.reset();
    ctx.data().remove<gui::LayerId>(kDeclared);
    return;
  }
  // The dialog is the modal window from the start of the frame, before
  // anything beneath it is drawn: the toolkit holds every layer beneath it
  // from the pointer, the keys and popups, whichever road draws them.
  const std::string_view window = row_of(app, *app.state.dialog).window_id;
  const gui::LayerId layer{gui::Order::Foreground, gui::Id(window)};
  if (modal != layer) gui::close_popup(ctx);
  modal = layer;
  ctx.data().insert<gui::LayerId>(kDeclared, layer);
}

std::optional<float> dialog_body(OmbrevalisApp& app, gui::Ui& ui, state::Dialog& working, float limit,
                                 bool& confirm, bool& close) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens tokens = theme::Tokens::get_or_charcoal(ctx);
  const Row row = row_of(app, working);
  ui.style_mut().spacing.item_spacing.y = 8;
  BodyFrame frame{app, tokens, confirm};
  const Body body = body_for(working);
  const auto draw = [&](gui::Ui& u) {
    if (body) {
      body(u, working, frame);
    } else {
      no_body(u, tokens);
    }
  };

  std::optional<float> body_height;
  if (!working.get<ImportPhotos>()) {
    ctx.data().insert<float>(kListApplied, 0.0f);
    const float top = ui.cursor().y;
    // The area is as tall as its content was in the last frame, up to the
    // limit (the first frame takes the limit).
    const std::string salt = "dialog-body/" + row.title;
    const auto last = gui::ScrollArea::state(ctx, ui.id().with(salt));
    const gui::Id tall_key = ui.id().with(salt).with("tall");
    float tall = limit;
    if (last && last->content_size.y > 0) {
      // A height that still holds the content with a point or two to spare
      // is kept: the content's height moves by a fraction of a point with
      // where the window stands (its rows fall on whole pixels), and a
      // height following it up to the next whole point moved the window
      // by half a point and back, frame after frame.
      const float content = last->content_size.y;
      const float kept = ctx.data().get<float>(tall_key).value_or(0.0f);
      tall = std::min(limit, kept >= content + 0.5f && kept <= content + 2.5f ? kept : std::ceil(content) + 1);
    }
    ctx.data().insert<float>(tall_key, tall);
    if (!last) ctx.request_repaint();
    auto out = gui::ScrollArea::vertical().id_salt(salt).max_height(tall).show(ui, draw);
    const float applied = ctx.data().get<float>(kListApplied).value_or(0.0f);
    const float shrink = ctx.data().get<float>(kListShrink).value_or(0.0f);
    const float needed = std::max(0.0f, applied + out.content_size.y - limit);
    if (std::fabs(needed - shrink) > 0.5f) {
      ctx.data().insert<float>(kListShrink, needed);
      ctx.request_repaint();
    }
    body_height = ui.cursor().y - top - ui.spacing().item_spacing.y;
  } else {
    ctx.data().remove<float>(kListShrink);
    draw(ui);
  }
  ui.add_space(4);

  const float height = ui.spacing().interact_size.y;
  ui.horizontal([&](gui::Ui& buttons) {
    gui::widgets::ButtonOptions o;
    o.min_size = gui::vec2(0, height);
    if (!row.info_only) {
      std::string cancel = "Cancel";
      if (const SamModel* sam = working.get<SamModel>()) {
        cancel = std::string(sam_cancel_label(sam_facts(app, *sam)));
      }
      const gui::Response c = gui::widgets::button(buttons, std::string(i18n::tr(cancel)), o);
      widgets::register_widget(ctx, "button:dialogCancel", c.rect);
      if (c.is_clicked()) close = true;
    }
    if (row.confirm) {
      buttons.add_enabled_ui(row.enabled || row.info_only, [&](gui::Ui& u) {
        const gui::Response ok = gui::widgets::button(u, std::string(i18n::tr(*row.confirm)), o);
        widgets::register_widget(ctx, "button:dialogOk", ok.rect);
        if (ok.is_clicked()) (row.info_only ? close : confirm) = true;
      });
    }
  });
  if (const FaceModel* face = working.get<FaceModel>(); face && !face->error.empty()) {
    gui::widgets::LabelOptions o;
    o.color = tokens.warning;
    o.wrap = true;
    gui::widgets::label(ui, face->error, o);
  }
  if (working.get<ImportPhotos>() && ui.is_visible()) import::note_dialog_bottom(ctx, ui.min_rect().max.y);
  if (const DenoiseModel* d = working.get<DenoiseModel>(); d && !d->error.empty()) {
    gui::widgets::LabelOptions o;
    o.color = tokens.warning;
    o.wrap = true;
    gui::widgets::label(ui, d->error, o);
  }
  return body_height;
}

void show(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.state.dialog) {
    ctx.data().remove<Appearing>(kAppearing);
    app.dialog_rect.reset();
    return;
  }
  // A dialog stored in the slot by other means than open() takes the
  // photos it names before anything can change them.
  if (!app.state.dialog->subject) app.state.dialog->subject = subject_now(app, *app.state.dialog);
  state::Dialog working = app.state.dialog->clone();
  const state::Dialog snapshot = app.state.dialog->clone();
  bool confirm = false;
  bool close = false;

  const bool escape = ctx.input().key_pressed(gui::Key::Escape);
  if (escape && any_popup(ctx)) widgets::take_escape(ctx);

  const gui::Rect screen = ctx.screen_rect();
  gui::Area(gui::Id("dialog-dim"))
      .fixed_pos(screen.min)
      .order(gui::Order::Foreground)
      .interactable(false)
      .show(ctx, [&](gui::Ui& shade) {
        shade.painter().rect_filled(screen, gui::CornerRadius{}, gui::Color32::from_rgba_premultiplied(0, 0, 0, kDim));
      });

  if (working.get<CopySettings>() || working.get<PasteSettings>()) {
    if (!ctx.wants_keyboard_input() && !any_popup(ctx) && ctx.consume_key(gui::Modifiers{}, gui::Key::Enter)) {
      confirm = true;
    }
  }

  const Row row = row_of(app, working);
  const std::string title(i18n::tr(row.title));
  const gui::Id window_id(row.window_id);
  const gui::Id chrome_key = window_id.with("chrome");
  const float chrome = ctx.data().get<float>(chrome_key).value_or(kDefaultChrome);
  const float limit = std::max(screen.height() - 24 - chrome, kMinBodyLimit);
  const bool import = working.get<ImportPhotos>() != nullptr;
  const gui::Vec2 sized = import ? import_window_size(ctx, window_id, row.width, screen) : gui::Vec2{};
  const theme::Tokens tokens = theme::Tokens::get_or_charcoal(ctx);

  Appearing& appearing = ctx.data().get_or_default<Appearing>(kAppearing);
  if (const std::string which = std::string(row.window_id) + '/' + std::to_string(working.kind.index());
      appearing.window != which) {
    appearing = Appearing{which, {}, 0, 0, false};
  }
  const bool unseen = !appearing.shown;
  const std::size_t registered_before = widgets::registered(ctx);

  std::optional<float> body_height;
  const gui::Response r =
      gui::Area(window_id)
          .fixed_pos(screen.center())
          .pivot(gui::Align2::center_center())
          .order(gui::Order::Foreground)
          .show(ctx, [&](gui::Ui& area) {
            if (unseen) {
              // Laid out for its size only: nothing drawn, nothing to hover.
              area.set_invisible();
              area.set_clip_rect(gui::Rect::from_min_size(screen.min, gui::vec2(0, 0)));
            }
            gui::Frame frame = gui::Frame::window(area.style());
            frame.inner_margin = gui::Margin{16, 16, 12, 12};
            const gui::Response shown = frame.show(area, [&](gui::Ui& outer) {
              const float width = import ? sized.x : std::min(row.width, std::max(160.0f, screen.width() - 56));
              const float height = import ? sized.y : screen.height();
              gui::Ui ui = outer.child_ui(gui::Rect::from_min_size(outer.cursor(), gui::vec2(width, height)),
                                          gui::Layout::top_down());
              gui::widgets::LabelOptions head;
              head.font = theme::Tokens::semibold(14);
              head.color = tokens.text_strong;
              head.wrap = false;
              gui::widgets::label(ui, title, head);
              body_height = dialog_body(app, ui, working, limit, confirm, close);
              gui::Rect used = ui.min_rect();
              used.max.x = std::max(used.max.x, used.min.x + width);
              if (import) used.max.y = std::max(used.max.y, used.min.y + height);
              outer.advance_cursor_after_rect(used);
            });
            if (import) resize_import_window(area, window_id, shown.rect, sized, screen);
          });

  ctx.memory().top_modal_layer = r.layer;
  app.dialog_rect = r.rect;
  if (body_height) {
    const float measured = std::max(0.0f, r.rect.height() - *body_height);
    if (std::fabs(measured - chrome) > 0.5f) {
      ctx.data().insert<float>(chrome_key, measured);
      ctx.request_repaint();
    }
  }
  ctx.move_to_top(r.layer);
  gui::raise_popup(ctx);  // a popup of the body stays above the window
  const gui::Vec2 size = r.rect.size();
  const bool same_size = std::fabs(size.x - appearing.size.x) < 0.5f && std::fabs(size.y - appearing.size.y) < 0.5f;
  appearing.size = size;
  appearing.same = same_size ? appearing.same + 1 : 0;
  if (unseen) {
    // Two frames running at one size: the body's heights, learnt from the
    // frame before, have settled too.
    widgets::forget_registered(ctx, registered_before);
    appearing.shown = appearing.same >= 2 || ++appearing.unseen >= kMostUnseenFrames;
    ctx.request_repaint();
  } else {
    widgets::register_widget(ctx, "dialog:window", r.rect);
    widgets::label_widget(ctx, "dialog:window", title);
  }

  if (escape && !widgets::escape_taken(ctx)) close = true;

  if (confirm) {
    Reply result;
    if (confirm_held(app, &ctx, working, result)) close = true;
  }

  // Write back only over the record the frame started from: a dialog
  // opened or closed during the frame wins.
  if (app.state.dialog && *app.state.dialog == snapshot) {
    if (close) {
      app.state.dialog.reset();
      // What lies beneath takes the input again from the next frame on.
      if (ctx.memory().top_modal_layer == r.layer) ctx.memory().top_modal_layer.reset();
      ctx.request_repaint();
    } else if (!(working == snapshot)) {
      *app.state.dialog = std::move(working);
      ctx.request_repaint();
    }
  }
}

void prompt(OmbrevalisApp& app, std::string title, std::string label, std::string text, std::string command,
            json::Value args, std::string key) {
  Prompt p;
  p.title = std::move(title);
  p.label = std::move(label);
  p.text = std::move(text);
  p.command = std::move(command);
  p.args = std::move(args);
  p.key = std::move(key);
  open(app, state::Dialog{std::move(p)});
}

Reply confirm_open(OmbrevalisApp& app, gui::Context* ctx) {
  if (!app.state.dialog) return std::unexpected(std::string("no dialog open"));
  state::Dialog working = app.state.dialog->clone();
  const state::Dialog snapshot = app.state.dialog->clone();
  Reply result;
  const bool close = confirm_held(app, ctx, working, result);
  if (app.state.dialog && *app.state.dialog == snapshot) {
    if (close) {
      app.state.dialog.reset();
    } else {
      *app.state.dialog = std::move(working);
    }
  }
  if (ctx) ctx->request_repaint();
  return result;
}

}  // namespace ui::dialogs
