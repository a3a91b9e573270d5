// The denoise panels' rules: the pace, the pump's intervals and counters,
// following installs, the size, licence, sentence and count texts, the
// download dialog's inspection and the install's refusals, and the
// model-setup flow against a fake engine.
#include "ui/panels/denoise/denoise.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/testing.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/model_setup.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::denoise {
namespace {

using i18n::Locale;

// The literals given here must be valid JSON, because the parse result is unwrapped without a
// check.
json::Value j(std::string_view text) { return json::parse(text).value(); }

// The rules are tried in order. A minimised window gives "light" whatever else is true, and an
// unfocused one gives "normal" even when full is set. In a focused window, input less than 0.4 s
// old pauses the scan and activity less than 3 s old keeps it light; after that full chooses
// between "full" and "normal". The pairs 0.39/0.4 and 2.99/3.0 pin both limits: a scan is already
// past the limit when the age equals it.
TEST(DenoisePanels, PaceRule) {
  struct Case {
    bool minimised, focused;
    double input, activity;  // seconds before now
    bool full;
    std::string_view want;
  } cases[] = {
      {true, true, 0.1, 0.1, true, "light"},     {true, false, 9, 9, false, "light"},
      {false, false, 0.1, 0.1, true, "normal"},  {false, true, 0.39, 0.39, true, "pause"},
      {false, true, 0.4, 0.4, false, "light"},   {false, true, 5, 2.99, true, "light"},
      {false, true, 5, 3.0, true, "full"},       {false, true, 5, 3.0, false, "normal"},
  };
  for (const Case& c : cases) {
    // The table holds ages, while scan_pace takes clock times, so with now at 100 an input age of
    // 0.39 becomes 99.61.
    PaceInput in{c.minimised, c.focused, 100, 100 - c.input, 100 - c.activity, c.full};
    EXPECT_EQ(scan_pace(in), c.want) << c.minimised << c.focused << c.input << " " << c.activity << c.full;
  }
}

// The next poll is 0.1 s away while something runs or waits, 0.5 s when the service is active with
// nothing to do, and 1 s when it is inactive or the answer is malformed. Only the fast interval
// asks for a repaint. An "active" that is not a boolean counts as false, so "yes" leads from 10 to
// 11.
TEST(DenoisePanels, PumpIntervalsAndCounters) {
  struct Case {
    std::string answer;
    double next;
    std::optional<double> repaint;
  } cases[] = {
      {R"({"active":true,"running":{"done":1,"total":4},"queued":0})", 10.1, 0.1},
      {R"({"active":true,"running":null,"queued":2})", 10.1, 0.1},
      {R"({"active":true,"running":null,"queued":0})", 10.5, std::nullopt},
      {R"({"active":"yes","queued":-1})", 11.0, std::nullopt},
      {"null", 11.0, std::nullopt},
  };
  for (const Case& c : cases) {
    const PumpNext n = pump_next(10, j(c.answer));
    EXPECT_DOUBLE_EQ(n.next, c.next) << c.answer;
    EXPECT_EQ(n.repaint_after, c.repaint) << c.answer;
  }
  Ui d;
  // The return value says whether the generation differs from the one last seen, here 3 against a
  // fresh Ui.
  EXPECT_TRUE(store_answer(d, j(R"({"generation":3,"active":true,"queued":4,"running":{"done":2,"total":0}})")));
  EXPECT_EQ(d.denoise_seen_generation, 3u);
  EXPECT_TRUE(d.denoise_active);
  EXPECT_EQ(d.denoise_queued, 4u);
  // A total of 0 is stored as it came; percent_of is what copes with it later.
  EXPECT_EQ(d.denoise_progress, (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
  // An unchanged generation returns false, but the other fields are still overwritten: the missing
  // "running" clears the progress and the missing "active" reads as false.
  EXPECT_FALSE(store_answer(d, j(R"({"generation":3})")));
  EXPECT_FALSE(d.denoise_progress);
  EXPECT_FALSE(d.denoise_active);
  // No generation reads as 0: one change from 3.
  EXPECT_TRUE(store_answer(d, j("{}")));
  // The 0 stored by the call before is now the seen generation, so the same empty answer is no
  // longer a change.
  EXPECT_FALSE(store_answer(d, j("{}")));
}

// An id stays watched while its download is under way, moves to the result once installed, and is
// dropped without a word if it failed or has no row. The result follows the watch list, so "b"
// comes before "d" although the answer lists "d" first.
TEST(DenoisePanels, FollowsDownloadsInWatchOrder) {
  std::vector<std::string> watch{"a", "local-install", "b", "c", "gone", "d"};
  const auto finished = follow_downloads(watch, j(R"({"downloads":[
      {"id":"d","state":"installed"},{"id":"a","state":"running"},{"id":"local-install","state":"installing"},
      {"id":"b","state":"installed"},{"id":"c","state":"failed"},{"id":"c","state":"running"}]})"));
  // "c" has two rows, failed and then running. It is dropped, so the earlier row decides. "gone"
  // has no row and is dropped too, without being reported as finished.
  EXPECT_EQ(watch, (std::vector<std::string>{"a", "local-install"}));
  EXPECT_EQ(finished, (std::vector<std::string>{"b", "d"}));
  // A "downloads" that is not an array counts as an empty list, so "x" leaves the watch list and
  // nothing is reported as installed.
  std::vector<std::string> none{"x"};
  EXPECT_TRUE(follow_downloads(none, j(R"({"downloads":"no"})")).empty());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(installed_text(),
            "The denoise model is installed and in use: the AI Denoise Amount slider under Detail now works");
}

// Units are decimal. Below 1,000,000 bytes the size is in whole KB, at least 1, so 0 and 400 both
// give "1 KB" and 999,500 rounds to "1000 KB" without moving up to MB. Below 10,000,000 there is
// one decimal, so 9,999,999 gives "10.0 MB"; from there on whole MB are shown, with 10,499,999
// giving 10 and 10,500,000 giving 11. The locale sets the decimal sign and the unit's letters, and
// an unknown size gives an empty text.
TEST(DenoisePanels, Sizes) {
  struct Case {
    std::optional<std::uint64_t> bytes;
    Locale locale;
    std::string want;
  } cases[] = {
      {0, Locale::En, "1 KB"},           {400, Locale::En, "1 KB"},          {1500, Locale::En, "2 KB"},
      {999'499, Locale::En, "999 KB"},   {999'500, Locale::En, "1000 KB"},   {1'250'000, Locale::En, "1.2 MB"},
      {2'000'000, Locale::Ru, "2,0 МБ"}, {9'999'999, Locale::En, "10.0 MB"}, {10'499'999, Locale::En, "10 MB"},
      {10'500'000, Locale::En, "11 MB"}, {2'000'000, Locale::Fr, "2,0 Mo"},  {400, Locale::Fr, "1 Ko"},
      {2'000'000, Locale::Uk, "2,0 МБ"}, {5'000, Locale::Uk, "5 КБ"},        {std::nullopt, Locale::En, ""},
      {4'100'000, Locale::De, "4,1 MB"}, {4'100'000, Locale::Ja, "4.1 MB"},  {4'100'000, Locale::PtBr, "4,1 MB"},
      {5'000, Locale::Ru, "5 КБ"},      {12'000'000, Locale::Fr, "12 Mo"},    {7'000, Locale::ZhHans, "7 KB"},
  };
  for (const Case& c : cases) EXPECT_EQ(mb(c.bytes, c.locale), c.want) << c.bytes.value_or(0);
  // Only a non-negative whole number is a size. A number written as a JSON string is refused and
  // not converted.
  for (std::string_view v : {"-1", "1.5", "\"12\"", "null"}) {
    const json::Value value = j(v);
    EXPECT_FALSE(size_of(&value)) << v;
  }
  const json::Value twelve = j("12");
  EXPECT_EQ(size_of(&twelve), 12u);
}

// remote_note takes no locale and uses the current language, so this test has to switch the
// language itself.
TEST(DenoisePanels, RemoteServerNote) {
  EXPECT_EQ(remote_note("gpu.lan:7990"),
            "AI Denoise also works on the denoise server gpu.lan:7990: the tiles of your photos and the access token "
            "travel to it unencrypted.");
  i18n::set_language(Locale::De);
  EXPECT_EQ(remote_note("gpu.lan:7990"),
            "AI Denoise arbeitet auch auf dem Entrauschungsserver gpu.lan:7990: Die Kacheln deiner Fotos und das "
            "Zugangstoken werden unverschlüsselt dorthin übertragen.");
  // The language is shared by the whole process, and later tests compare English texts, so it must
  // go back to English here.
  i18n::set_language(Locale::En);
}

// "commercial" must match exactly, so "YES" is unclear. The GPL wording belongs to names that
// begin with GPL: LGPL-2.1 contains the letters but is simply allowed. A missing or empty name
// becomes "Unknown licence", and a licence that is not an object is treated as if it were absent.
TEST(DenoisePanels, LicenceLines) {
  struct Case {
    std::string model, want;
  } cases[] = {
      {R"({"licence":{"name":"GPL-3.0","commercial":"yes"}})", "GPL-3.0 · commercial use subject to GPL conditions"},
      {R"({"licence":{"name":"LGPL-2.1","commercial":"yes"}})", "LGPL-2.1 · commercial use allowed"},
      {R"({"licence":{"name":"MIT","commercial":"YES"}})", "MIT · terms unclear"},
      {R"({"licence":{"commercial":"no"}})", "Unknown licence · non-commercial use only"},
      {R"({"licence":{"name":"","commercial":7}})", "Unknown licence · terms unclear"},
      {R"({"licence":"MIT"})", "Unknown licence · terms unclear"},
      {"{}", "Unknown licence · terms unclear"},
  };
  for (const Case& c : cases) EXPECT_EQ(licence_line(j(c.model)), c.want) << c.model;
}

// sentence trims white space, including the Unicode spaces U+3000 and U+00A0, capitalises the
// first letter and adds a full stop unless the text already ends in one, or in a question or
// exclamation mark. One letter may become two, as ß turns into SS. A text of nothing but spaces
// stays empty and gets no full stop.
TEST(DenoisePanels, SentencesAndCounts) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  not a raw file ", "Not a raw file."}, {"why?", "Why?"},       {"done!", "Done!"},
      {"", ""},                                {" \u3000\n", ""},       {"\u00a0ßtraße", "SStraße."},
      {"été", "Été."},                          {"Ends.", "Ends."},
  };
  for (const Case& c : cases) EXPECT_EQ(sentence(c.in), c.want) << c.in;
  // The plural form follows the rules of the language and not just n == 1. In Russian and
  // Ukrainian 21 takes the singular and 5 a further form, English uses the plural for 0, and
  // Japanese has one form for all numbers.
  struct Counted {
    std::uint64_t n;
    Locale locale;
    std::string_view want;
  } counted[] = {
      {1, Locale::En, "1 photo waiting"},   {0, Locale::En, "0 photos waiting"},  {3, Locale::Uk, "3 фото очікують"},
      {21, Locale::Uk, "21 фото очікує"},   {21, Locale::Ru, "21 фотография ожидает"},
      {5, Locale::Ru, "5 фотографий ожидают"}, {1, Locale::De, "1 Foto wartet"}, {3, Locale::Ja, "3枚の写真が待機中"},
  };
  for (const Counted& c : counted)
    EXPECT_EQ(count(c.n, "{} photo waiting", "{} photos waiting", c.locale), c.want) << i18n::tag(c.locale) << " " << c.n;
  EXPECT_EQ(queued_text(3, Locale::En), "In line for AI Denoise (3 ahead)…");
  EXPECT_EQ(queued_text(3, Locale::De), "In der Warteschlange für KI-Entrauschen (3 davor) …");
  EXPECT_EQ(queued_text(3, Locale::Uk), "У черзі на усунення шуму ШІ (попереду: 3)…");
  // 5 of 8 is 62.5 percent and rounds up to 63, while the fraction stays exact for the bar. More
  // done than the total is capped at 1 and 100, and a total of 0 gives 0 without dividing.
  EXPECT_EQ(percent_of(5, 8), (std::pair<float, std::uint64_t>{0.625f, 63}));
  EXPECT_EQ(percent_of(9, 8), (std::pair<float, std::uint64_t>{1.0f, 100}));
  EXPECT_EQ(percent_of(3, 0), (std::pair<float, std::uint64_t>{0.0f, 0}));
  EXPECT_EQ(making_text(63, Locale::Fr), "Création de l’image débruitée… 63%");
}

TEST(DenoisePanels, AModelRowsButtonsGoUnderItsTextsInANarrowWindow) {
  // Beside the texts where the row has room, under them in a 340-point
  // window: no button covers the name or "in use", none runs past the row.
  const json::Value model = j(R"({"id":"m","name":"Test model","installed":true,"selected":true,"sizeBytes":1000,
                                  "licence":{"name":"MIT","commercial":"yes"}})");
  // Both layouts are checked in each language, because the length of the translated button labels
  // decides how much room the row needs.
  for (const float width : {270.0f, 560.0f})
    for (Locale l : i18n::ALL_LOCALES) {
      i18n::set_language(l);
      OmbrevalisApp app;
      widgets::Registry registry;
      gui::testing::Harness h(gui::testing::HarnessOptions{{600, 400}, 1, std::nullopt, true,
                                                           gui::Color32::from_rgb(12, 12, 12),
                                                           base::testing::source_dir().string() + "/libs/ui/testdata"},
                              [&](gui::Ui& root) {
                                // The registry is emptied before the row is drawn, so that the
                                // copy taken afterwards holds only the widgets model_row
                                // registered in this pass.
                                widgets::take_registry(root.ctx());
                                root.allocate_ui_at_rect(gui::Rect(gui::pos2(0, 0), gui::pos2(width, 400)), [&](gui::Ui& u) {
                                  model_row(app, u, theme::Tokens::get_or_charcoal(u.ctx()), model, nullptr, true);
                                });
                                registry = widgets::take_registry(root.ctx());
                              });
      h.run();
      const std::string at = std::string(i18n::tag(l)) + " at " + std::to_string(width);
      std::vector<gui::Rect> texts;
      for (const std::string_view text : {std::string_view("Test model"), i18n::tr("in use")}) {
        // The texts are found by what they say in the current language, the buttons below by their
        // registry ids, which are the same in each language.
        const auto node = h.node(std::string(text));
        ASSERT_TRUE(node) << at << ": " << text;
        texts.push_back(node->rect);
      }
      for (const char* id : {"denoise:off:m", "denoise:remove:m"}) {
        const auto it = std::find_if(registry.begin(), registry.end(), [&](const auto& e) { return e.first == id; });
        ASSERT_NE(it, registry.end()) << at << ": " << id;
        // Half a point of slack allows for rounding in the layout.
        EXPECT_LE(it->second.max.x, width + 0.5f) << at << ": " << id;
        for (const gui::Rect& text : texts) {
          // Two rectangles cover each other only if their intersection has both width and height,
          // so buttons that merely share an edge or a line with a text pass.
          const gui::Rect both = text.intersect(it->second);
          EXPECT_FALSE(both.width() > 0.5f && both.height() > 0.5f) << at << ": " << id << " covers a text";
        }
      }
    }
  i18n::set_language(Locale::En);
}

TEST(DenoisePanels, DownloadDialogAndInstallRefusals) {
  // The row has no "downloadHost", so "host" comes out as null. The id serves both as the file
  // name and as the download to ask for.
  const json::Value offer = download_inspection(j(R"({"id":"m1","sizeBytes":5,"name":"M"})"));
  EXPECT_EQ(json::to_text(offer),
            R"({"alreadyInstalled":false,"assumptions":[],"domain":"denoise","download":"m1","fileName":"m1","host":null,)"
            R"("kind":"known","model":{"id":"m1","name":"M","sizeBytes":5},"reason":null,"sizeBytes":5})");
  OmbrevalisApp app;
  open_download_dialog(app, j(R"({"id":"m1"})"));
  ASSERT_TRUE(app.state.dialog && app.state.dialog->get<state::dialogs::DenoiseModel>());
  // The dialog opens with the box unticked, so the terms must be accepted anew each time it is
  // opened.
  EXPECT_FALSE(app.state.dialog->get<state::dialogs::DenoiseModel>()->accepted);
  EXPECT_EQ(install(app, offer, false).error(), "Tick the box to accept the model's terms first");
  // The refusal for the unticked box comes before the list generation is raised, so it is still 0.
  EXPECT_EQ(app.denoise.denoise_list_generation, 0u);
  // A "download" that is not a string counts as absent, and there is no "path" either, so neither
  // way of installing applies. By then the generation has already been raised, as the next check
  // shows.
  EXPECT_EQ(install(app, j(R"({"download":7})"), true).error(), "There is no model file to install");
  EXPECT_EQ(app.denoise.denoise_list_generation, 1u);
  // The engine refuses (a memory session keeps no models): nothing is
  // watched and the dialog stays.
  EXPECT_FALSE(install(app, j(R"({"path":"/nowhere/net.onnx"})"), true));
  EXPECT_TRUE(app.denoise.denoise_watch.empty());
  EXPECT_TRUE(app.state.dialog->get<state::dialogs::DenoiseModel>());
}

// This goes through the dialog host's confirm and not straight to install, to show what happens to
// the open dialog when the command fails.
TEST(DenoisePanels, ARefusedInstallKeepsItsDialogWithTheReason) {
  OmbrevalisApp app;
  state::dialogs::DenoiseModel d;
  d.offer = j(R"({"kind":"model","path":"/nowhere/net.onnx","fileName":"net.onnx"})");
  // Without the tick install would stop at the terms and never reach the engine's own refusal.
  d.accepted = true;
  app.state.dialog = state::Dialog{d};
  const auto r = dialogs::confirm_open(app, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nowhere to keep denoise models"), std::string::npos) << r.error();
  ASSERT_TRUE(app.state.dialog);
  const auto* kept = app.state.dialog->get<state::dialogs::DenoiseModel>();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->error, command_error::sentence(r.error())) << "the reason alone, as a sentence";
  // The tick survives the failure, so a second try does not need it again.
  EXPECT_TRUE(kept->accepted);
  EXPECT_FALSE(app.state.toast) << "the reason is under the buttons, not a toast";
  EXPECT_TRUE(app.denoise.denoise_watch.empty());
}

// ---- the model-setup flow against a fake engine

struct Fake {
  // Photo 7 is the only one here, so any other id stands for a photo that no longer exists.
  std::map<std::uint64_t, catalog::model::Photo> photos;
  // This state is reported for whatever photo is asked about.
  std::string state = "noModel";
  std::optional<bool> on;
  std::optional<PhotoId> active;
  std::uint64_t generation = 1;
  bool interacting = false;
  // Resetting this optional, or the one below, makes its command fail, which is a different case
  // from an answer with nothing in it.
  std::optional<json::Value> list = j(R"({"dir":"/models"})");
  std::optional<json::Value> downloads = j(R"({"downloads":[]})");
  // Each executed command is logged as its id, a space and its parameters as JSON text with the
  // keys in sorted order, so "enabled" comes before "id" whatever order the caller used.
  std::vector<std::string> calls;
  // This must be set before run_typed is used, because it is dereferenced there.
  OmbrevalisApp* app = nullptr;

  Fake() {
    photos.emplace(7, catalog::model::Photo::create(PhotoId{7}, catalog::model::FileSource{"/p/a.dng"}, "a.dng", "dng",
                                                    10, 10, "2026-01-01T00:00:00"));
  }
  // Each call builds a new Engine whose functions point back to this Fake. Changes to the fields
  // therefore show at once, even through an Engine made earlier, and the Fake must outlive them
  // all.
  model_setup::Engine engine() {
    model_setup::Engine e;
    e.execute = [this](std::string_view id, const json::Value& p) -> model_setup::Outcome {
      calls.push_back(std::string(id) + " " + json::to_text(p));
      if (id == "denoise.models.list") return list ? model_setup::Outcome(*list) : std::unexpected(std::string("no list"));
      if (id == "denoise.models.downloads")
        return downloads ? model_setup::Outcome(*downloads) : std::unexpected(std::string("no downloads"));
      // While there is no model the toggle is refused; in any other state the line below lets it
      // succeed. The test can thus tell a forwarded toggle from a held one.
      if (id == "denoise.toggle" && state == "noModel")
        return std::unexpected(std::string("AI Denoise needs a model: install one in Settings > AI Denoise"));
      if (id == "denoise.toggle") return j(R"({"enabled":true})");
      return j("{}");
    };
    e.run_typed = [this](std::string_view id, json::Value p) -> model_setup::Outcome {
      // Typed commands pass the model-setup check first and reach execute only if it does not
      // handle them, so a toggle sent by the pump is intercepted like one from the user.
      if (auto held = model_setup::intercept(*app, engine(), id, p)) return *held;
      return engine().execute(id, p);
    };
    e.state = [this](PhotoId) { return state; };
    e.photo = [this](PhotoId p) -> const catalog::model::Photo* {
      auto it = photos.find(p.value);
      return it == photos.end() ? nullptr : &it->second;
    };
    e.denoise_on = [this](PhotoId) { return on; };
    e.active = [this] { return active; };
    e.library_generation = [this] { return generation; };
    e.interacting = [this] { return interacting; };
    return e;
  }
};

// This folds the three possible results into one string: not intercepted, refused with an error,
// or answered with JSON.
std::string outcome(const std::optional<model_setup::Outcome>& o) {
  if (!o) return "not handled";
  if (!*o) return "err:" + o->error();
  return json::to_text(**o);
}

TEST(ModelSetup, TogglesAndTheirErrors) {
  OmbrevalisApp app;
  Fake f;
  f.app = &app;
  // The commands go to intercept alone, so "not handled" means it left the command for the engine
  // and did not run it.
  auto run = [&](std::string_view id, std::string_view params) {
    return outcome(model_setup::intercept(app, f.engine(), id, j(params)));
  };
  // With no id the active photo is used, and there is none yet. A malformed id is a different
  // error and does not fall back to the active photo.
  EXPECT_EQ(run("denoise.toggle", "{}"), "err:select a raw photo");
  EXPECT_EQ(run("denoise.toggle", R"({"id":-3})"), "err:denoise.toggle: id must be a photo id");
  EXPECT_EQ(run("denoise.toggle", R"({"id":"12"})"), "err:denoise.toggle: id must be a photo id");
  EXPECT_EQ(run("denoise.toggle", R"({"id":7,"enabled":1})"), "err:denoise.toggle: enabled must be true or false");
  EXPECT_EQ(run("modelSetup.cancel", R"({"kind":"faces"})"), "err:modelSetup.cancel: use kind denoise");
  EXPECT_EQ(run("modelSetup.cancel", "{}"), "err:modelSetup.cancel: use kind denoise");
  EXPECT_EQ(run("library.select", "{}"), "not handled");
  // Not held: a photo the service cannot work on, or no model folder.
  f.state = "notApplicable";
  EXPECT_EQ(run("denoise.toggle", R"({"id":7})"), "not handled");
  f.state = "noModel";
  // A null folder and a failed list command both mean there is nowhere to install a model, so
  // waiting for one would never end.
  f.list = j(R"({"dir":null})");
  EXPECT_EQ(run("denoise.toggle", R"({"id":7})"), "not handled");
  f.list.reset();
  EXPECT_EQ(run("denoise.toggle", R"({"id":7})"), "not handled");
  f.list = j(R"({"dir":"/models"})");
  EXPECT_EQ(run("denoise.toggle", R"({"id":9})"), "err:the requested photo is no longer available");
  // None of the refused or passed-on commands above may leave a request behind.
  EXPECT_FALSE(app.model_setup_request);

  // Held: the Settings window on AI Denoise replaces any dialog.
  app.state.dialog = state::Dialog{state::dialogs::About{}};
  f.active = PhotoId{7};
  f.calls.clear();
  // The id is missing, so the active photo 7 is taken and named in the answer.
  EXPECT_EQ(run("denoise.toggle", "{}"), R"({"photo":7,"setupRequired":true})");
  EXPECT_EQ(f.calls.front(), R"(denoise.status {"id":7})");
  ASSERT_TRUE(app.model_setup_request);
  // This is the query the Detail panel uses to keep its box ticked while the request waits.
  EXPECT_TRUE(model_setup::denoise_requested(app, f.engine(), PhotoId{7}));
  ASSERT_TRUE(app.state.dialog && app.state.dialog->get<state::dialogs::Settings>());
  EXPECT_EQ(app.state.dialog->get<state::dialogs::Settings>()->page, "denoise");
  EXPECT_EQ(app.state.message, "Install a denoise model to enable AI Denoise on this photo");

  // A second toggle without "enabled" on the waiting photo turns it off.
  f.calls.clear();
  EXPECT_EQ(run("denoise.toggle", R"({"id":7})"),
            "err:AI Denoise needs a model: install one in Settings > AI Denoise");
  // Taking the request back sends an explicit false to the engine. The engine's refusal is passed
  // on, yet the hold is gone all the same.
  EXPECT_EQ(f.calls, (std::vector<std::string>{R"(denoise.toggle {"enabled":false,"id":7})"}));
  EXPECT_FALSE(app.model_setup_request);

  // The commands that end a hold silently, and the cancel.
  for (std::string_view id : {"app.openLibrary", "file.restoreLibrary", "denoise.models.downloadCancel"}) {
    // "enabled" is given, so the request is set up afresh each time round and is not flipped.
    ASSERT_EQ(run("denoise.toggle", R"({"id":7,"enabled":true})"), R"({"photo":7,"setupRequired":true})");
    // The 5 is a marker: it shows whether the command resets the time of the next check or leaves
    // it alone.
    app.model_setup_next_check = 5;
    app.state.message = "kept";
    // The hold ends, but the command is still left for the engine to carry out.
    EXPECT_EQ(run(id, "{}"), "not handled") << id;
    EXPECT_FALSE(app.model_setup_request) << id;
    // The two library commands also reset the check time to 0; cancelling a download leaves it at
    // 5.
    EXPECT_EQ(app.model_setup_next_check, id == "denoise.models.downloadCancel" ? 5 : 0) << id;
    EXPECT_EQ(app.state.message, "kept");
  }
  ASSERT_EQ(run("denoise.toggle", R"({"id":7,"enabled":true})"), R"({"photo":7,"setupRequired":true})");
  EXPECT_EQ(run("modelSetup.cancel", R"({"kind":"denoise"})"), R"({"cancelled":true})");
  EXPECT_FALSE(app.model_setup_request);
  EXPECT_EQ(app.state.message, "Pending photo action cancelled");
  // Cancelling with nothing pending gives the same answer, so it can be repeated without an error.
  EXPECT_EQ(run("modelSetup.cancel", R"({"kind":"denoise"})"), R"({"cancelled":true})");
}

// Each case starts with a request held for photo 7, changes one thing and pumps once. The hold
// survives while Settings is open, a download is under way, the downloads cannot be read or the
// user is dragging. It ends with a toggle only when the model is ready, and without one when the
// wait is abandoned or the library, the photo or its file has changed.
TEST(ModelSetup, PumpEndsTheHold) {
  struct Case {
    std::string name;
    std::function<void(Fake&, OmbrevalisApp&)> change;
    bool held;
    std::string message;
    std::vector<std::string> toggles;  // denoise.toggle calls the pump made
  };
  const std::string install_first = "Install a denoise model to enable AI Denoise on this photo";
  const std::string on = R"(denoise.toggle {"enabled":true,"id":7})";
  const Case cases[] = {
      {"waits in Settings", [](Fake&, OmbrevalisApp&) {}, true, install_first, {}},
      {"abandoned", [](Fake&, OmbrevalisApp& a) { a.state.dialog.reset(); }, false, "Pending photo action cancelled", {}},
      {"a download under way",
       [](Fake& f, OmbrevalisApp& a) {
         // Closing the dialog alone would count as giving up; the one download still installing
         // keeps the hold, despite the failed one beside it.
         a.state.dialog.reset();
         f.downloads = j(R"({"downloads":[{"state":"failed"},{"state":"installing"}]})");
       },
       true, install_first, {}},
      {"downloads unknown",
       [](Fake& f, OmbrevalisApp& a) {
         a.state.dialog.reset();
         // A failed query is no proof that nothing is being downloaded, so the request is kept.
         f.downloads.reset();
       },
       true, install_first, {}},
      {"model ready", [](Fake& f, OmbrevalisApp&) { f.state = "idle"; }, false,
       "AI Denoise is enabled on the requesting photo", {on}},
      {"a slider drag", [](Fake& f, OmbrevalisApp&) { f.state = "idle", f.interacting = true; }, true, install_first, {}},
      {"library changed", [](Fake& f, OmbrevalisApp&) { f.generation = 2; }, false,
       "Pending photo action cancelled because its library or photo changed", {}},
      {"photo deleted", [](Fake& f, OmbrevalisApp&) { f.photos.at(7).deleted = true; }, false,
       "Pending photo action cancelled because its library or photo changed", {}},
      {"photo moved",
       [](Fake& f, OmbrevalisApp&) { f.photos.at(7).source = catalog::model::FileSource{"/q/a.dng"}; }, false,
       "Pending photo action cancelled because its library or photo changed", {}},
  };
  for (const Case& c : cases) {
    OmbrevalisApp app;
    Fake f;
    f.app = &app;
    ASSERT_EQ(outcome(model_setup::intercept(app, f.engine(), "denoise.toggle", j(R"({"id":7,"enabled":true})"))),
              R"({"photo":7,"setupRequired":true})");
    c.change(f, app);
    // Setting up the hold has logged calls of its own, so the log is cleared to leave only those
    // of the pump.
    f.calls.clear();
    model_setup::pump(app, f.engine(), 1.0, nullptr);
    EXPECT_EQ(app.model_setup_request.has_value(), c.held) << c.name;
    EXPECT_EQ(app.state.message, c.message) << c.name;
    std::vector<std::string> toggles;
    for (const std::string& call : f.calls)
      if (call.starts_with("denoise.toggle")) toggles.push_back(call);
    EXPECT_EQ(toggles, c.toggles) << c.name;
  }
}

TEST(ModelSetup, PumpChecksAtMostFourTimesASecond) {
  OmbrevalisApp app;
  Fake f;
  f.app = &app;
  ASSERT_TRUE(model_setup::intercept(app, f.engine(), "denoise.toggle", j(R"({"id":7})")));
  model_setup::pump(app, f.engine(), 10.0, nullptr);
  // The next check is 0.25 s later. That fraction is exact in binary, so the times can be compared
  // for equality.
  EXPECT_EQ(app.model_setup_next_check, 10.25);
  f.state = "ready";
  // The model is ready, but 10.2 is before 10.25, so the pump does nothing yet.
  model_setup::pump(app, f.engine(), 10.2, nullptr);
  EXPECT_TRUE(app.model_setup_request) << "not yet time";
  // The limit is inclusive: a pump at exactly the stored time does the check.
  model_setup::pump(app, f.engine(), 10.25, nullptr);
  EXPECT_FALSE(app.model_setup_request);
  EXPECT_EQ(app.state.message, "AI Denoise is enabled on the requesting photo");
  // A refused final toggle leaves its error as the status text.
  f.state = "noModel";
  ASSERT_TRUE(model_setup::intercept(app, f.engine(), "denoise.toggle", j(R"({"id":7})")));
  // Any state but "noModel" would do to let the pump go on to its final toggle; the refusal itself
  // comes from the replaced run_typed.
  f.state = "failed";
  auto e = f.engine();
  e.run_typed = [](std::string_view, json::Value) -> model_setup::Outcome { return std::unexpected(std::string("nope")); };
  model_setup::pump(app, e, 20, nullptr);
  // The request is dropped even though its toggle failed, so it is not tried again on each later
  // check.
  EXPECT_FALSE(app.model_setup_request);
  EXPECT_EQ(app.state.message, "nope");
}

// The wait is abandoned when no download is under way or complete. A missing or malformed list,
// failed and cancelled rows, and a state that is not a string all count for nothing.
TEST(ModelSetup, Abandoned) {
  EXPECT_TRUE(model_setup::abandoned(j("{}")));
  EXPECT_TRUE(model_setup::abandoned(j(R"({"downloads":{}})")));
  EXPECT_TRUE(model_setup::abandoned(j(R"({"downloads":[{"state":"failed"},{"state":"cancelled"},{"state":3}]})")));
  // One row in any of these states is enough to keep the wait alive, including those that have
  // already finished.
  for (std::string_view s : {"done", "running", "installing", "installed"})
    EXPECT_FALSE(model_setup::abandoned(j(R"({"downloads":[{"state":")" + std::string(s) + "\"}]}"))) << s;
}

}  // namespace
}  // namespace ui::panels::denoise
