/*
 * Checks the path from a command's dialog request to the command running again with the answer.
 * Fake pickers stand in for native dialogs: some tests hold the sending end of a channel and
 * decide when, or whether, it answers, while others make the background dialog fail so that the
 * fallback runs. Results are read from the app's pending list, its toast, its docking state and
 * the captured log. The order of asks matters in the background test, since each opened dialog is
 * addressed by its index.
 */
#include "ui/app/pick_flow.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ui/app/app.hpp"
#include "ui/state/workspace.hpp"

namespace ui::pick_flow_test {
namespace {

using pick::Asked;
json::Value j(std::string_view text) { return json::parse(text).value(); }

TEST(FileDialogs, WithAnswer) {
  // Single mode replaces the old path and ignores the second one.
  EXPECT_EQ(pick::with_answer(j(R"({"a": 1, "path": "old"})"), "path", true, {"/x", "/y"}),
            j(R"({"a": 1, "path": "/x"})"));
  // Arguments that are not an object are replaced by a new one; the array in the next case is
  // dropped likewise.
  EXPECT_EQ(pick::with_answer(j("null"), "paths", false, {"/x", "/y", "/z"}), j(R"({"paths": ["/x", "/y", "/z"]})"));
  EXPECT_EQ(pick::with_answer(j("[1]"), "folder", true, {}), j(R"({"folder": ""})"));
}

TEST(FileDialogs, RequestTable) {
  auto keywords = pick::spec_for("file.importKeywords");
  ASSERT_TRUE(keywords);
  EXPECT_EQ(keywords->request, pick::PickRequest::file("Import Keywords", "Keyword Lists", {"txt", "utf8"}));
  EXPECT_EQ(keywords->key, "path");
  EXPECT_EQ(keywords->unavailable_error, "no file dialog on this platform");
  auto photos = pick::spec_for("file.addPhotos");
  EXPECT_EQ(photos->request.kind, pick::PickKind::Files);
  EXPECT_FALSE(photos->request.title);
  // Pins the size of the engine's extension list, so adding or removing an importable type means
  // changing this number.
  EXPECT_EQ(photos->request.extensions.size(), 36u);
  EXPECT_EQ(photos->key, "paths");
  EXPECT_FALSE(photos->unavailable_error);
  auto folder = pick::spec_for("file.addFolder");
  EXPECT_EQ(folder->request.kind, pick::PickKind::Folder);
  EXPECT_FALSE(folder->request.filter_name);
  EXPECT_TRUE(folder->request.extensions.empty());
  EXPECT_EQ(pick::spec_for("file.exportPresets", "Mine.zvpreset")->request.file_name, "Mine.zvpreset");
  EXPECT_EQ(pick::spec_for("app.contactSheet")->unavailable_error, "no save dialog on this platform; supply path");
  EXPECT_FALSE(pick::spec_for("file.other"));
}

TEST(FileDialogs, BackgroundDialogs) {
  OmbrevalisApp app;
  app.state.docking = docking::Workspace::default_workspace();
  docking::publish_visibility(app.state, *app.state.docking);
  // Holding the senders keeps the channels open; a dropped one would read as a dialog that died.
  std::vector<Sender<Paths>> dialogs;
  int opened = 0;
  app.services.pick = [&](const pick::PickRequest&) -> std::expected<Receiver<Paths>, std::string> {
    ++opened;
    auto [tx, rx] = channel<Paths>();
    dialogs.push_back(std::move(tx));
    // The explicit move is needed: a structured binding is not moved implicitly on return.
    return std::move(rx);
  };
  gui::Context ctx;
  // Only the request and fallback are borrowed from this spec; the calls below pass their own
  // command and key.
  auto spec = *pick::spec_for("file.importKeywords");
  // The answer runs the command again; here a command whose answer key is
  // a panel, so its effect shows.
  Asked a = pick::ask(app, "ui.dock", j(R"({"operation": "close"})"), "panel", spec.request, spec.fallback);
  // The arguments differ from the first call, yet no second dialog opens, because the command is
  // the same.
  Asked b = pick::ask(app, "ui.dock", j("{}"), "panel", spec.request, spec.fallback);
  EXPECT_TRUE(std::holds_alternative<pick::AskedPending>(a));
  EXPECT_TRUE(std::holds_alternative<pick::AskedPending>(b));
  EXPECT_EQ(opened, 1) << "one dialog per command";
  // Nothing has been sent yet, so this poll must keep the entry.
  pick::poll(app, ctx);
  EXPECT_EQ(app.pending_picks.size(), 1u);
  dialogs[0].send({"presets"});
  pick::poll(app, ctx);
  EXPECT_TRUE(app.pending_picks.empty());
  EXPECT_FALSE(app.state.presets) << "ui.dock ran with the answer";

  // Cancelled: nothing runs, nothing shows.
  (void)pick::ask(app, "ui.dock", j(R"({"operation": "close"})"), "panel", spec.request, spec.fallback);
  // Index 1 is the third ask on this command: the duplicate above opened no dialog and added no
  // sender.
  dialogs[1].send({});
  pick::poll(app, ctx);
  EXPECT_TRUE(app.pending_picks.empty());
  EXPECT_FALSE(app.state.toast);
  EXPECT_TRUE(app.state.docking->layout.contains(docking::Panel::Tools));

  // A failing command shows its error.
  (void)pick::ask(app, "ui.dock", j(R"({"operation": "close"})"), "panel", spec.request, spec.fallback);
  // The docking rules refuse to close the canvas, so the command runs and fails, and poll puts its
  // message in the toast.
  dialogs[2].send({"canvas"});
  pick::poll(app, ctx);
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "This panel does not allow the requested docking operation.");

  // A dialog thread that dies without an answer.
  base::log::Capture logs;
  (void)pick::ask(app, "file.importKeywords", j("{}"), "path", spec.request, spec.fallback);
  // Dropping the sender closes the channel, which poll sees as closed rather than as a cancel: it
  // logs a warning and removes the entry.
  dialogs[3].reset();
  pick::poll(app, ctx);
  EXPECT_TRUE(app.pending_picks.empty());
  ASSERT_EQ(logs.with_target("ombrevalis_ui::pick").size(), 1u);
  EXPECT_EQ(logs.with_target("ombrevalis_ui::pick")[0], "file.importKeywords: the file dialog ended without an answer");
}

TEST(FileDialogs, BlockingAndMissingServices) {
  OmbrevalisApp app;
  base::log::Capture logs;
  // The service exists but can't start, so ask logs the reason and goes on to the synchronous
  // picker.
  app.services.pick = [](const pick::PickRequest&) -> std::expected<Receiver<Paths>, std::string> {
    return std::unexpected("no thread");
  };
  app.services.pick_photos = [] { return Paths{"/a.jpg", "/b.jpg", "/c.jpg"}; };
  auto photos = *pick::spec_for("file.addPhotos");
  Asked a = pick::ask(app, "file.addPhotos", j("{}"), photos.key, photos.request, photos.fallback);
  ASSERT_TRUE(std::holds_alternative<Paths>(a));
  EXPECT_EQ(std::get<Paths>(a), (Paths{"/a.jpg", "/b.jpg", "/c.jpg"}));
  EXPECT_EQ(logs.with_target("ombrevalis_ui::pick").at(0),
            "file.addPhotos: no background file dialog (no thread); asking on the UI thread");

  OmbrevalisApp bare;
  // Three ways to have no dialog: the contact sheet has a null fallback, while the folder and the
  // save fallbacks find their pickers unset.
  for (const char* command : {"app.contactSheet", "file.addFolder", "file.exportKeywords"}) {
    auto spec = *pick::spec_for(command);
    EXPECT_TRUE(std::holds_alternative<pick::AskedUnavailable>(
        pick::ask(bare, command, j("{}"), spec.key, spec.request, spec.fallback)))
        << command;
  }
  // A save picker's cancel is an empty answer; a folder picker's is none.
  bare.services.save_keyword_list = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  bare.services.pick_library_folder = []() -> std::optional<std::string> { return std::nullopt; };
  auto save = *pick::spec_for("file.exportKeywords");
  EXPECT_EQ(std::get<Paths>(pick::ask(bare, "file.exportKeywords", j("{}"), save.key, save.request, save.fallback)),
            Paths{});
  auto folder = *pick::spec_for("file.addFolder");
  EXPECT_TRUE(std::holds_alternative<pick::AskedUnavailable>(
      pick::ask(bare, "file.addFolder", j("{}"), folder.key, folder.request, folder.fallback)));
}

}  // namespace
}  // namespace ui::pick_flow_test
