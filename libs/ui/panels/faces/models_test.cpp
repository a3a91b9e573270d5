// Face models and names in the user interface: licence lines, sentences,
// the inspection of a download, install refusals and what an install
// says, the model dialog's refusal kept under its buttons, the picked
// model file, the name offers and hints, and the visible rows of a grid.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/app/tasks.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/panels/faces/people.hpp"

namespace ui::panels::faces {
namespace models_test {
namespace {

// The parsed result is unwrapped without a check, so each literal passed here must be valid JSON.
json::Value j(std::string_view text) { return json::parse(text).value(); }

TEST(FaceModels, LicenceLine) {
  // The name and the commercial terms are judged apart. An empty name reads "Unknown licence"
  // while its "no" still counts, and only the lower-case texts "yes" and "no" are understood, so
  // "YES" and the boolean true both end as "terms unclear". A licence that is a bare text instead
  // of an object loses both halves.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"licence":{"name":"MIT","commercial":"yes"}})", "MIT · commercial use allowed"},
      {R"({"licence":{"name":"GPL-3.0","commercial":"yes"}})", "GPL-3.0 · commercial use allowed"},
      {R"({"licence":{"name":"LGPL-2.1","commercial":"yes"}})", "LGPL-2.1 · commercial use allowed"},
      {R"({"licence":{"name":"CC BY-NC","commercial":"no"}})", "CC BY-NC · non-commercial use only"},
      {R"({"licence":{"name":"X","commercial":"YES"}})", "X · terms unclear"},
      {R"({"licence":{"name":"X","commercial":true}})", "X · terms unclear"},
      {R"({"licence":{"name":"","commercial":"no"}})", "Unknown licence · non-commercial use only"},
      {R"({"licence":"MIT"})", "Unknown licence · terms unclear"},
      {"{}", "Unknown licence · terms unclear"},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(licence_line(j(model)), want) << model;
}

TEST(FaceModels, Sentence) {
  // White space goes first, the Unicode kinds U+00A0 and U+2003 included, then the first letter is
  // raised and a full stop added unless the text already ends in one, a question mark or an
  // exclamation mark. Text with nothing left stays empty instead of becoming a lone full stop.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  not an onnx file ", "Not an onnx file."},
      {"why?", "Why?"},
      {"done!", "Done!"},
      {"ok.", "Ok."},
      {"\u00a0\u2003", ""},
      {"", ""},
      {"élan", "Élan."},
      {"ßig", "SSig."},  // the full upper case of ß is two letters
      {"7 layers", "7 layers."},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sentence(text), want) << text;
}

TEST(FaceModels, SizesOfJsonValues) {
  // An absent size gives no text at all, which keeps it apart from a known size of zero.
  EXPECT_EQ(mb(std::optional<std::uint64_t>{}), "");
  EXPECT_EQ(mb(std::optional<std::uint64_t>{0}), "0 bytes");
  // Megabytes are decimal here: 2,000,000 bytes are exactly 2.0 MB.
  EXPECT_EQ(mb(std::optional<std::uint64_t>{2'000'000}), "2.0 MB");
  EXPECT_EQ(progress_text(1'500'000, 2'000'000, "example.org"), "1.5 MB of 2.0 MB from example.org");
  // With no total known yet, 0 of 0 must not count as finished, though done equals total. The
  // wording changes to "Checking…" once a real total is reached or passed, as with 9 of 9 and 10
  // of 9.
  EXPECT_EQ(progress_text(0, 0, "h"), "0 bytes of 0 bytes from h");
  EXPECT_EQ(progress_text(9, 9, "h"), "Checking…");
  EXPECT_EQ(progress_text(10, 9, "h"), "Checking…");
}

TEST(FaceModels, DownloadInspection) {
  const json::Value row = j(R"({"id":"yunet","name":"YuNet","sizeBytes":232000,"role":"detector"})");
  const json::Value in = download_inspection(row);
  // The whole object is compared as text, so a key added or dropped fails here too. Keys come out
  // in alphabetical order: "role" follows "sizeBytes" in the row above but precedes it in the
  // result. The row's id serves as both "download" and "fileName".
  EXPECT_EQ(json::to_text(in),
            R"({"alreadyInstalled":false,"assumptions":[],"download":"yunet","fileName":"yunet","host":null,"kind":"known",)"
            R"("model":{"id":"yunet","name":"YuNet","role":"detector","sizeBytes":232000},"reason":null,"sizeBytes":232000})");
  // A row whose id is not a text makes a dialog for a file, not a download.
  EXPECT_FALSE(download_inspection(j(R"({"id":7})")).find("download")->is_string());
}

TEST(FaceModels, InstalledText) {
  // Only the role "detector" gets the short sentence. Another role, or none, is reported as in use
  // with recognition on, and a missing name becomes "The model". A "notChosen" reason overrides
  // the claim of being in use.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"installed":{"name":"YuNet","role":"detector"}})", "YuNet is installed"},
      {R"({"installed":{"name":"SFace","role":"embedder"}})", "SFace is installed and in use: face recognition is on"},
      {R"({"installed":{"role":"other"}})", "The model is installed and in use: face recognition is on"},
      {"{}", "The model is installed and in use: face recognition is on"},
      // Installed, but its choice could not be written.
      {R"({"installed":{"name":"SFace","role":"embedder"},"notChosen":"could not write /m/settings.json: No space left on device"})",
       "SFace is installed but not in use: could not write /m/settings.json: No space left on device"},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(installed_text(j(answer)), want) << answer;
  // In the window's language, the system's words too.
  i18n::set_language(i18n::Locale::De);
  // Three pieces have to be translated together: the sentence around the reason, the reason itself
  // and the system's message inside it. The model name and the file path stay as they are.
  EXPECT_EQ(installed_text(j(R"({"installed":{"name":"SFace","role":"embedder"},)"
                             R"("notChosen":"could not write /m/settings.json: No space left on device"})")),
            "SFace ist installiert, aber nicht in Verwendung: /m/settings.json konnte nicht geschrieben werden: Auf dem "
            "Gerät ist kein Speicherplatz mehr verfügbar");
  i18n::set_language(i18n::Locale::En);
}

// A chosen model whose file cannot be used (changed since it was
// installed) is not "in use": its row says it is installed, and why it
// cannot be used, in German as in English.
TEST(FaceModels, AChosenModelThatCannotBeUsedIsNotInUse) {
  const json::Value usable = j(R"({"id":"yunet-2023mar","name":"YuNet 2023mar","role":"detector","installed":true,
                                   "selected":true,"licence":{"name":"MIT","commercial":"yes"}})");
  // The copy differs from the usable row in its "problem" alone, so a difference in what is drawn
  // can come from nothing else. Both rows stay "installed" and "selected".
  json::Value changed = usable;
  changed.as_object().insert_or_assign(
      "problem", json::Value("the installed YuNet file has changed since it was installed: install it again"));
  // Four rounds run: each language with a sound file and with a changed one. The language is set
  // before the row is drawn, because its texts are looked up while drawing.
  for (const i18n::Locale l : {i18n::Locale::En, i18n::Locale::De})
    for (const bool broken : {false, true}) {
      i18n::set_language(l);
      SCOPED_TRACE(std::string(i18n::tag(l)) + (broken ? ", its file changed" : ""));
      OmbrevalisApp app;
      gui::testing::Harness h(gui::testing::HarnessOptions{{560, 340}, 1, std::nullopt, true,
                                                           gui::Color32::from_rgb(12, 12, 12),
                                                           base::testing::source_dir().string() + "/libs/ui/testdata"},
                              [&](gui::Ui& root) {
                                model_row(app, root, theme::Tokens::get_or_charcoal(root.ctx()), broken ? changed : usable,
                                          nullptr, true);
                              });
      h.run();
      // Labels are found by their text in the current language. The two checks mirror each other:
      // a sound model shows "in use" and not "installed", a broken one the reverse.
      EXPECT_EQ(h.node(std::string(i18n::tr("in use"))).has_value(), !broken);
      EXPECT_EQ(h.node(std::string(i18n::tr("installed"))).has_value(), broken);
      if (broken) {
        EXPECT_TRUE(h.node(l == i18n::Locale::De ? "Die installierte YuNet-Datei hat sich seit der Installation verändert: "
                                                   "Installiere sie erneut."
                                                 : "The installed YuNet file has changed since it was installed: install "
                                                   "it again."));
      }
    }
  i18n::set_language(i18n::Locale::En);
}

TEST(FaceModels, InstallRefusals) {
  OmbrevalisApp app;
  const json::Value file = j(R"({"kind":"draft"})");
  // The untouched terms are refused before anything else is looked at, so the draft offer and the
  // path play no part, and the list generation stays at 0.
  auto r = install(app, "/x.onnx", file, false);
  // A fatal check, as reading error() from a result that succeeded is not allowed. The same goes
  // for the refusals below.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tick the box to accept the model's terms first");
  EXPECT_EQ(app.faces.face_list_generation, 0u);
  // With the terms accepted, the empty path is what stops the install. The list generation has
  // moved from 0 to 1 all the same, so it counts attempts that got past the terms and not only
  // successes.
  r = install(app, "", file, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "There is no model file to install");
  EXPECT_EQ(app.faces.face_list_generation, 1u);
  // The engine's refusal comes back as it is; nothing is watched and no
  // settings window opens.
  r = install(app, "", j(R"({"download":"no-such-model"})"), true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(app.faces.face_watch.empty());
  EXPECT_FALSE(app.state.dialog);
}

TEST(FaceModels, RefusedInstallKeepsTheDialogWithItsReason) {
  OmbrevalisApp app;
  // In these braces the first value is the path, the second the offer, the fourth the tick for the
  // terms and the last the error. Here the terms are ticked and the path is empty, which
  // confirm_open can refuse at once.
  app.state.dialog = state::Dialog{state::dialogs::FaceModel{"", j(R"({"kind":"draft"})"), false, true, {}}};
  // This refusal comes back directly, before a job is started, and the dialog must outlive it with
  // the reason stored in its error field.
  EXPECT_FALSE(dialogs::confirm_open(app, nullptr));
  ASSERT_TRUE(app.state.dialog);
  const auto* d = app.state.dialog->get<state::dialogs::FaceModel>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->error, "There is no model file to install");
  EXPECT_FALSE(dialogs::row_of(app, *app.state.dialog).enabled == false) << "ticked: the confirm button works";
  // Only the tick differs from the first dialog, so the disabled confirm button is due to the
  // terms and not to the empty path.
  app.state.dialog = state::Dialog{state::dialogs::FaceModel{"", j(R"({"kind":"draft"})"), false, false, {}}};
  EXPECT_FALSE(dialogs::row_of(app, *app.state.dialog).enabled) << "not ticked: no confirm";

  // Refused on the install's thread (the file gone since it was offered):
  // the dialog opens again with the reason as the window words it.
  const std::filesystem::path gone = std::filesystem::temp_directory_path() / "ov-face81-gone.onnx";
  app.state.dialog = state::Dialog{state::dialogs::FaceModel{gone.string(), j(R"({"kind":"draft"})"), false, true, {}}};
  const auto started = dialogs::confirm_open(app, nullptr);
  // Starting succeeds even though the file is missing: the answer only tells that a job is
  // running. The failure is known when the job has ended, so it is looked for in the dialog after
  // the wait.
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":1})");
  gui::Context ctx;
  // The job is found by its label, which therefore has to match the one the install gives it. The
  // minute is an upper limit, not a delay.
  ASSERT_TRUE(tasks::wait_for(app, ctx, "Install Face Model", std::chrono::seconds(60)));
  ASSERT_TRUE(app.state.dialog);
  // The pointer is fetched again because the dialog it pointed into has been replaced since.
  // Reading through the old one would reach into an object that is gone.
  d = app.state.dialog->get<state::dialogs::FaceModel>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, gone.string());
  // The tick survives the round trip, so the user need not accept the terms a second time after a
  // failed install.
  EXPECT_TRUE(d->accepted);
  EXPECT_EQ(d->error, "Cannot read `" + gone.string() + "`: No such file or directory.");
}

TEST(FaceModels, OpenDialogAndItsRefusal) {
  OmbrevalisApp app;
  const std::filesystem::path missing = std::filesystem::temp_directory_path() / "ov-face81-none.onnx";
  // The file is inspected on a job's thread; its refusal comes at the end.
  gui::Context ctx;
  auto r = open_dialog(app, missing.string());
  // As with an install, success here means the inspection has begun. The missing file shows up as
  // a toast after the wait, and no dialog opens for it.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_text(*r), R"({"background":true,"total":1})");
  ASSERT_TRUE(tasks::wait_for(app, ctx, "Inspect Face Model File", std::chrono::seconds(60)));
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "Cannot read `" + missing.string() + "`: No such file or directory.");
  EXPECT_FALSE(app.state.dialog);
  // In every other language the refusal is the language's, the file named.
  for (i18n::Locale l : i18n::ALL_LOCALES) {
    // English was checked above, and the checks below look for left-over English words, which it
    // would contain.
    if (l == i18n::Locale::En) continue;
    i18n::set_language(l);
    // Cleared before each round, so a toast left by the language before cannot pass for this
    // round's answer.
    app.state.toast.reset();
    ASSERT_TRUE(open_dialog(app, missing.string()));
    ASSERT_TRUE(tasks::wait_for(app, ctx, "Inspect Face Model File", std::chrono::seconds(60)));
    ASSERT_TRUE(app.state.toast) << i18n::tag(l);
    const std::string& refused = app.state.toast->text;
    // The words before the placeholder in this language's fallback sentence, the one that wraps an
    // untranslated message. Finding them in the refusal would mean the reason had no translation.
    // The sentence must have words ahead of "{}", since an empty text would be found in any
    // refusal.
    const std::string english = std::string(i18n::tr(l, "The program reported (in English): {}")).substr(0, std::string(i18n::tr(l, "The program reported (in English): {}")).find("{}"));
    EXPECT_NE(refused.find(missing.string()), std::string::npos) << refused;
    // The first letter is left out so that "Cannot read" and "cannot read" are both caught.
    EXPECT_EQ(refused.find("annot read"), std::string::npos) << i18n::tag(l) << ": " << refused;
    EXPECT_EQ(refused.find(english), std::string::npos) << i18n::tag(l) << ": " << refused;
    EXPECT_EQ(refused.find("No such file"), std::string::npos) << i18n::tag(l) << ": " << refused;
    EXPECT_FALSE(app.state.dialog);
  }
  i18n::set_language(i18n::Locale::En);

  // A picked file (answered on a later frame) opens the dialog for it.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "ov-face81-text.onnx";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // is complete before it is inspected.
  std::ofstream(file) << "not a model";
  // Senders are kept here so that the test decides when the picker answers. The requests are kept
  // beside them to check what was asked for.
  std::vector<Sender<Paths>> dialogs;
  std::vector<pick::PickRequest> asked;
  // Stands in for the system's file picker: it hands back the receiving end at once and leaves it
  // unanswered, as a picker that is still open would.
  app.services.pick = [&](const pick::PickRequest& req) -> std::expected<Receiver<Paths>, std::string> {
    asked.push_back(req);
    auto [tx, rx] = channel<Paths>();
    dialogs.push_back(std::move(tx));
    return std::move(rx);
  };
  ASSERT_TRUE(app.run_typed("dialog.faceModel", json::Value::object()));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], pick::PickRequest::file("Add Face Model", "Face models (ONNX)", {"onnx"}));
  EXPECT_FALSE(app.state.dialog) << "nothing opens before the answer";
  // Sending alone changes nothing in the app. The answer is taken up by the poll below, which then
  // starts the inspection, so the dialog is still two steps away.
  dialogs[0].send({file.string()});
  pick::poll(app, ctx);
  EXPECT_FALSE(app.state.dialog) << "the dialog opens once the file is inspected";
  ASSERT_TRUE(tasks::wait_for(app, ctx, "Inspect Face Model File", std::chrono::seconds(60)));
  ASSERT_TRUE(app.state.dialog);
  const auto* d = app.state.dialog->get<state::dialogs::FaceModel>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, file.string());
  // A readable file that is no model still opens the dialog, with an offer of kind "unsupported".
  // That differs from the missing file above, which ended in a toast.
  EXPECT_EQ(json::to_text(*d->offer.find("kind")), R"("unsupported")");
  EXPECT_FALSE(d->accepted);
  EXPECT_EQ(app.state.dialog->title(), "Add Face Model");
  std::filesystem::remove(file);
}

TEST(FaceModels, OfferDetectorOpensTheFirstMissingDetector) {
  OmbrevalisApp app;
  // Which detectors are installed can differ from machine to machine, so the expected id is worked
  // out from the engine's own list and not written down.
  auto list = app.session.execute("faces.models.list", json::Value::object());
  ASSERT_TRUE(list);
  std::string want;
  // The test on want keeps the first match: later detectors that are missing too do not replace
  // it.
  for (const json::Value& m : list->find("models")->as_array())
    if (want.empty() && m.find("role")->as_string() == "detector" && !m.find("installed")->as_bool())
      want = m.find("id")->as_string();
  offer_detector(app);
  // With every detector installed there is nothing to offer, and no dialog may appear.
  if (want.empty()) {
    EXPECT_FALSE(app.state.dialog);
    return;
  }
  ASSERT_TRUE(app.state.dialog);
  const auto* d = app.state.dialog->get<state::dialogs::FaceModel>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->offer.find("download")->as_string(), want);
  EXPECT_EQ(app.state.dialog->title(), "Download Face Model");
}

TEST(FaceNames, Offers) {
  // Four candidates, one more than are ever offered, so Dan must not appear in any result.
  const std::vector<Scored> four = {{"Ada", 0.9f}, {"Bea", 0.8f}, {"Cy", 0.5f}, {"Dan", 0.4f}};
  const std::vector<std::string> names = {"Adam", "ada", "Adele", "Adrian", "Adna", "Adolf", "Bob"};
  // A star marks the offers that carry a score, which shows whether a name came from the
  // candidates or from the list of known names.
  const auto names_of = [](const std::vector<Offer>& o) {
    std::vector<std::string> out;
    for (const Offer& e : o) out.push_back(e.name + (e.score ? "*" : ""));
    return out;
  };
  // For "AD", three candidates leave room for four names up to the limit of seven. "ada" is
  // skipped as it is already offered as "Ada", and Adolf is cut. Without candidates the same
  // letters give all six matching names, "ada" among them. Blank text adds no known names.
  const struct {
    std::vector<Scored> candidates;
    std::string typed;
    std::vector<std::string> want;
  } cases[] = {
      {four, "", {"Ada*", "Bea*", "Cy*"}},
      {four, "  ", {"Ada*", "Bea*", "Cy*"}},
      {four, "AD", {"Ada*", "Bea*", "Cy*", "Adam", "Adele", "Adrian", "Adna"}},
      {{}, "ad", {"Adam", "ada", "Adele", "Adrian", "Adna", "Adolf"}},
      {{}, "b", {"Bob"}},
      {{}, "z", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(offers(c.candidates, names, c.typed)), c.want) << c.typed;
  // Scores are rounded and not cut off, so 0.876 gives 88%. Negative ones stop at 0%, and 0.004 is
  // 0.4 percent, which rounds to 0%.
  const std::pair<float, std::string_view> scores[] = {{0.876f, "88%"}, {-0.2f, "0%"}, {1, "100%"}, {0.004f, "0%"}};
  for (const auto& [score, want] : scores) EXPECT_EQ(percent(score), want) << score;
  EXPECT_EQ(offer_label({"Ada", 0.876f}), "Ada   88%");
  EXPECT_EQ(offer_label({"Ada", std::nullopt}), "Ada");
}

TEST(FaceNames, ReadsHints) {
  const Hints h = read_hints(j(R"({"photos":[{"faces":[
      {"index":0,"suggestion":{"name":"Ada","score":1},"candidates":[{"name":"Ada","score":1},{"name":"Bea","score":"x"},
        {"name":"Cy","score":-0.5}]},
      {"index":-1,"suggestion":{"name":"No","score":1}},
      {"index":2,"suggestion":{"name":3,"score":1}},
      {"index":2,"candidates":[{"name":"Late","score":0.25}]}]}]})"));
  // Of the four faces, -1 is no valid index and the two with index 2 share one entry, which leaves
  // 0 and 2.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.at(0).suggestion, (Scored{"Ada", 1.0f}));
  // Bea is dropped because her score is a text. Cy stays with -0.5: reading does not limit the
  // range, that is left to percent().
  EXPECT_EQ(h.at(0).candidates, (std::vector<Scored>{{"Ada", 1.0f}, {"Cy", -0.5f}}));
  EXPECT_FALSE(h.at(2).suggestion) << "the later element wins";
  EXPECT_EQ(h.at(2).candidates, (std::vector<Scored>{{"Late", 0.25f}}));
  // Answers with no photos, or with a photo or face list of the wrong type, count as having no
  // hints and not as an error.
  for (std::string_view empty : {R"({"photos":[]})", "{}", R"({"photos":{}})", R"({"photos":[{"faces":1}]})"})
    EXPECT_TRUE(read_hints(j(empty)).empty()) << empty;
}

TEST(FaceNames, NoHintsWhileRecognitionIsOff) {
  OmbrevalisApp app;
  // A fresh app has recognition off, and the answer is then a null pointer, not an empty set of
  // hints.
  EXPECT_FALSE(hints_for(app, 1));
}

TEST(FacePanels, CardTexts) {
  using L = i18n::Locale;
  // The counts are picked for their plural rules: French uses the singular for 0, Russian has one
  // form for 21 and another for 22, Ukrainian a further one for 7, and Japanese and Chinese do not
  // change the noun.
  const struct {
    L locale;
    std::uint64_t n;
    std::string_view line;
  } lines[] = {{L::En, 1, "1 photo"},        {L::En, 2, "2 photos"},       {L::Fr, 0, "0 photo"},
               {L::De, 3, "3 Fotos"},        {L::PtBr, 1, "1 foto"},       {L::Es, 5, "5 fotos"},
               {L::Ja, 4, "4枚"},             {L::ZhHans, 2, "2 张照片"},     {L::ZhHant, 2, "2 張照片"},
               {L::Ru, 21, "21 фотография"}, {L::Ru, 22, "22 фотографии"}, {L::Uk, 7, "7 фотографій"}};
  for (const auto& c : lines) EXPECT_EQ(people::photo_line(c.locale, c.n), c.line) << c.n;
  EXPECT_EQ(people::card_hover(L::En, "Ada"), "Ada — show their photos");
  // The translation decides what stands around the name: a colon in Spanish, brackets in Japanese.
  EXPECT_EQ(people::card_hover(L::Es, "Ada"), "Ada: mostrar sus fotos");
  EXPECT_EQ(people::card_hover(L::Ja, "Ada"), "「Ada」の写真を表示");
}

TEST(FacePanels, VisibleRows) {
  // In the second case rows start at 20 and are 100 apart, so the view from 1000 to 1500 gives
  // floor(9.8) = 9 and ceil(14.8) = 15. The end is exclusive: rows 9 to 14 are drawn. The other
  // cases cover a list shorter than the view, views wholly above or below the rows, and no rows.
  const struct {
    float top, bottom, first, pitch;
    std::size_t rows;
    people::Rows want;
  } cases[] = {
      {0, 500, 20, 100, 50, {0, 5}},
      {1000, 1500, 20, 100, 50, {9, 15}},
      {0, 500, 20, 100, 3, {0, 3}},
      {-300, -100, 20, 100, 50, {0, 0}},
      {9000, 9500, 20, 100, 50, {0, 0}},
      {0, 500, 20, 100, 0, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(people::visible_rows(c.top, c.bottom, c.first, c.pitch, c.rows), c.want) << c.top;
}

}  // namespace
}  // namespace models_test
}  // namespace ui::panels::faces
