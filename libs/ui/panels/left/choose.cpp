// Folders chosen in the platform's folder dialog for the sidebar: "Browse
// Folder…" in Local and "Move Folder To…" in the folder menus. The dialog
// runs on its own thread; its answer is taken up on a later frame, so the
// frame (and the control channel) never waits for the user.
#include <chrono>

#include "ui/app/app.hpp"
#include "ui/app/channel.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::left {
namespace {

struct Choice {
  Receiver<Paths> answer;
  FolderChoice what = FolderChoice::browse;
  std::string path;  // the folder to move
};
using ChoiceHandle = std::shared_ptr<Choice>;

gui::Id choice_id() { return memory_id("left-folder-choice"); }

std::string moved_message(const json::Value& result) {
  const json::Value* relinked = result.find("relinked");
  const std::uint64_t n = relinked && relinked->if_u64() ? *relinked->if_u64() : 0;
  return i18n::fill(i18n::tr_count(n, "Moved; {} photo relinked", "Moved; {} photos relinked"), {std::to_string(n)});
}

void take_answer(OmbrevalisApp& app, gui::Context& ctx, const Choice& c, const std::string& chosen) {
  if (c.what == FolderChoice::browse) {
    auto r = app.run("library.browse", json::Object{{"path", chosen}});
    if (!r) {
      app.toast_for(&ctx, r.error(), 1.4);
      return;
    }
    const json::Value* path = r->find("path");
    const std::string folder = path && path->is_string() ? path->as_string() : chosen;
    (void)app.run_typed("local.addRoot", json::Object{{"path", folder}});  // a refusal shows itself
    return;
  }
  auto r = app.run("folder.move", json::Object{{"path", c.path}, {"into", chosen}});
  app.toast_for(&ctx, r ? moved_message(*r) : r.error(), 1.4);
}

}  // namespace

bool folder_chooser(const OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.services.pick) return false;
  if (!app.services.no_file_dialog) return true;
  // The check looks for programs on disk: once per run.
  const gui::Id id = memory_id("left-folder-chooser");
  if (auto known = ctx.data().get<bool>(id)) return *known;
  const bool present = !app.services.no_file_dialog();
  ctx.data().insert<bool>(id, present);
  return present;
}

void choose_folder(OmbrevalisApp& app, gui::Context& ctx, FolderChoice what, std::string path) {
  if (auto open = ctx.data().get<ChoiceHandle>(choice_id()); open && *open) return;  // one dialog at a time
  const std::string title(i18n::tr(what == FolderChoice::browse ? "Browse Folder…" : "Move Folder To…"));
  auto started = app.services.pick ? app.services.pick(pick::PickRequest::folder(title))
                                   : std::expected<Receiver<Paths>, std::string>(std::unexpected("no folder dialog"));
  if (!started) {
    app.toast_error(&ctx, started.error());
    return;
  }
  ctx.data().insert<ChoiceHandle>(choice_id(), std::make_shared<Choice>(Choice{std::move(*started), what, std::move(path)}));
  ctx.request_repaint_after(0.25);
}

void poll_folder_choice(OmbrevalisApp& app, gui::Context& ctx) {
  auto open = ctx.data().get<ChoiceHandle>(choice_id());
  if (!open || !*open) return;
  ChoiceHandle c = *open;
  Paths paths;
  switch (c->answer.recv_for(std::chrono::milliseconds(0), paths)) {
    case Recv::timeout: ctx.request_repaint_after(0.25); return;
    case Recv::closed: break;
    case Recv::value:
      ctx.data().remove<ChoiceHandle>(choice_id());
      if (!paths.empty() && !paths.front().empty()) take_answer(app, ctx, *c, paths.front());
      return;
  }
  ctx.data().remove<ChoiceHandle>(choice_id());
}

}  // namespace ui::panels::left
