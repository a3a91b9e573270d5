/*
 * Checks the Export dialog from its plain rules up to the drawn body, then the watermark preview.
 * The form tests build a Rig, which draws the body over a demo library; they click or type by
 * widget id, run a pass, and read the result back from the form's JSON options. The language tests
 * switch the current language, compare drawn or formatted texts, and have to put English back
 * because the setting outlives a test. The preview tests swap the renderer's pool for one that
 * holds its jobs until the test finishes them, so the order of thumbnail, render and failure is
 * fixed.
 */
#include "ui/dialogs/export.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "engine/session/session.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/testing.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::dialogs {
namespace {

namespace ex = engine::exports;
using catalog::model::PhotoId;

// The order of the depths is part of the rule: the first one listed is what the form falls back to
// when the format changes, as TheFormResetsTheBitDepthOnAFormatChange shows.
TEST(ExportDialog, BitDepthsAndQualityFollowTheFormat) {
  // Joins the depths into one string, each followed by a space, so a single comparison covers both
  // their order and their number. An empty string means the format offers no choice.
  const auto bits = [](ex::ExportFormat f) {
    std::string out;
    for (const auto& [b, label] : bit_depths(f)) out += std::to_string(b) + " ";
    return out;
  };
  const std::pair<ex::ExportFormat, std::string> cases[] = {
      {ex::ExportFormat::Tiff, "16 8 32 "}, {ex::ExportFormat::Psd, "16 8 "}, {ex::ExportFormat::Png, "8 16 "},
      {ex::ExportFormat::Jxl, "8 16 "},     {ex::ExportFormat::Avif, "8 10 "}, {ex::ExportFormat::Jpeg, ""},
      {ex::ExportFormat::Webp, ""},         {ex::ExportFormat::Original, ""},  {ex::ExportFormat::Dng, ""},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(bits(f), want) << static_cast<int>(f);
  EXPECT_TRUE(has_quality(ex::ExportFormat::Jpeg));
  // The second argument says whether JPEG XL is lossless, which takes the quality away. The other
  // formats are asked with its default.
  EXPECT_TRUE(has_quality(ex::ExportFormat::Jxl, false));
  EXPECT_FALSE(has_quality(ex::ExportFormat::Jxl, true));
  EXPECT_FALSE(has_quality(ex::ExportFormat::Webp));
  EXPECT_FALSE(has_quality(ex::ExportFormat::Tiff));
}

TEST(ExportDialog, SizeModeSwitchesInsetsAndWatermarkDefaults) {
  struct Case {
    ex::ResizeMode from;
    float value;
    std::uint32_t height;
    ex::ResizeMode to;
    float want;
    std::uint32_t want_height;
  };
  // Rows within the pixel modes keep the value, and rows that change the unit get 12, 50 or 2048.
  // The last two differ only in the starting height: 0 is filled from the value and becomes 3000,
  // while 800 is left alone.
  const Case cases[] = {
      {ex::ResizeMode::LongEdge, 3000, 0, ex::ResizeMode::Megapixels, 12, 0},
      {ex::ResizeMode::Megapixels, 12, 0, ex::ResizeMode::LongEdge, 2048, 0},
      {ex::ResizeMode::LongEdge, 1024, 0, ex::ResizeMode::Percent, 50, 0},
      {ex::ResizeMode::Megapixels, 12, 0, ex::ResizeMode::Percent, 50, 0},
      {ex::ResizeMode::Percent, 50, 0, ex::ResizeMode::Megapixels, 12, 0},
      {ex::ResizeMode::Percent, 50, 0, ex::ResizeMode::Width, 2048, 0},
      {ex::ResizeMode::LongEdge, 3000, 0, ex::ResizeMode::Width, 3000, 0},
      {ex::ResizeMode::LongEdge, 3000, 0, ex::ResizeMode::Dimensions, 3000, 3000},
      {ex::ResizeMode::LongEdge, 3000, 800, ex::ResizeMode::Dimensions, 3000, 800},
  };
  for (const auto& c : cases) {
    ex::Resize r;
    r.mode = c.from;
    r.value = c.value;
    r.height = c.height;
    switch_mode(r, c.to);
    EXPECT_EQ(r.mode, c.to);
    EXPECT_EQ(r.value, c.want) << static_cast<int>(c.from) << "→" << static_cast<int>(c.to);
    EXPECT_EQ(r.height, c.want_height) << static_cast<int>(c.from) << "→" << static_cast<int>(c.to);
  }
  const ex::Watermark w = default_watermark();
  EXPECT_EQ(w.text, "© ");
  EXPECT_EQ(w.size, 0.035f);
  EXPECT_EQ(w.opacity, 0.7f);
  EXPECT_EQ(w.inset_x, 0.025f);
  EXPECT_EQ(w.inset_y, 0.025f);
  EXPECT_EQ(w.image_width, 0.2f);
  EXPECT_EQ(w.anchor, ex::Anchor::BottomRight);
  EXPECT_EQ(w.color, (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_TRUE(w.shadow);
  // Horizontal inset for the side columns, vertical for the top and bottom rows.
  const std::pair<ex::Anchor, std::pair<bool, bool>> insets[] = {
      {ex::Anchor::TopLeft, {true, true}}, {ex::Anchor::Top, {false, true}},     {ex::Anchor::TopRight, {true, true}},
      {ex::Anchor::Left, {true, false}},   {ex::Anchor::Center, {false, false}}, {ex::Anchor::Right, {true, false}},
      {ex::Anchor::BottomLeft, {true, true}}, {ex::Anchor::Bottom, {false, true}}, {ex::Anchor::BottomRight, {true, true}},
  };
  // The pair is horizontal first, vertical second. Top gives {false, true}: it is centred across,
  // so only the distance from the top edge matters.
  for (const auto& [a, want] : insets) EXPECT_EQ(inset_enabled(a), want) << static_cast<int>(a);
  EXPECT_FALSE(shows_start_number("{name}-{date}"));
  EXPECT_TRUE(shows_start_number("{name}-{seq:3}"));
  // The sliders' rows.
  EXPECT_EQ(export_control("export.quality").max, 100);
  // The slider counts in percent while the watermark stores a fraction, so 3.5 here has to agree
  // with the 0.035 expected of default_watermark above.
  EXPECT_EQ(export_control("export.watermarkSize").default_value, 3.5);
  EXPECT_EQ(export_control("export.ppi").label, "Resolution (ppi)");
}

// Writes the dialog's separate size, full-size and limit values into the parameters and reads them
// back through ExportOptions, so the writer and the parser are held to the same keys.
TEST(ExportDialog, ParamsFoldTheSizeAndLimit) {
  ex::ExportOptions o;
  o.format = ex::ExportFormat::Tiff;
  ex::Resize r;
  r.value = 1024;
  const json::Value sized = export_dialog_params(o, false, r, 300);
  EXPECT_EQ(ex::ExportOptions::from_json(sized).resize, r);
  EXPECT_EQ(ex::ExportOptions::from_json(sized).limit_kb, 300u);
  const json::Value full = export_dialog_params(o, true, r, 0);
  // Full size wins over the resize passed beside it: r still holds 1024 here, yet no resize may
  // come out.
  EXPECT_FALSE(ex::ExportOptions::from_json(full).resize.has_value());
  // A limit of 0 means none and is left out of the JSON altogether, rather than written as 0.
  EXPECT_EQ(full.find("limitKb"), nullptr);
}

// A rig drawing the Export body over a demo library.
struct Rig {
  // Members are built in this order and destroyed in reverse. The harness comes last because its
  // draw function uses the app, dialog, tokens and confirm through this, which also means a Rig
  // must not be copied or moved.
  OmbrevalisApp app;
  state::Dialog dialog;
  bool confirm = false;
  theme::Tokens tokens = theme::Tokens::for_kind(theme::ThemeKind{});
  testing::Harness h;

  explicit Rig(const char* options, std::string dir = "/out")
      : dialog(make(options, std::move(dir))), h(options_(), [this](gui::Ui& ui) {
          BodyFrame frame{app, tokens, confirm};
          export_body(ui, dialog, frame);
        }) {
    // The demo session goes in before the first pass, so the body is drawn over a library from the
    // start. That pass may already correct the options, as the PNG case with a depth of 32 relies
    // on.
    app.session = engine::Session::with_demo();
    h.run();
  }
  // Static, like make, because both are called from the initialiser list while the Rig is still
  // being built.
  static gui::testing::HarnessOptions options_() {
    gui::testing::HarnessOptions o;
    o.size = {900, 2000};
    return o;
  }
  static state::Dialog make(const char* options, std::string dir) {
    state::dialogs::Export form;
    form.options = json::parse(options).value();
    form.dir = std::move(dir);
    return state::Dialog{std::move(form)};
  }
  // Looks the form up afresh on each call and dereferences the result unchecked, so the dialog has
  // to hold an Export, which make ensures.
  state::dialogs::Export& form() { return *dialog.get<state::dialogs::Export>(); }
  // A missing key comes back as a default Value, which the tests read as null. An absent option
  // and one stored as null therefore look the same to the caller.
  json::Value option(const char* key) {
    const json::Value* v = form().options.find(key);
    return v ? *v : json::Value();
  }
};

// The depth goes 32, 8, 16 and then away. The step back to TIFF matters most: TIFF lists 8 as
// well, so ending at 16 shows that a format change takes the first listed depth instead of keeping
// one that would still be valid. The earlier 32 is not remembered either.
TEST(ExportDialog, TheFormResetsTheBitDepthOnAFormatChange) {
  Rig r(R"({"format":"tiff","bitDepth":32})");
  EXPECT_EQ(json::to_text(r.option("bitDepth")), "32");
  r.h.click("button:exportFormat-1");  // PNG
  r.h.run();
  EXPECT_EQ(json::to_text(r.option("bitDepth")), "8");
  r.h.click("button:exportFormat-2");  // TIFF again
  r.h.run();
  EXPECT_EQ(json::to_text(r.option("bitDepth")), "16");
  r.h.click("button:exportFormat-0");  // JPEG
  r.h.run();
  EXPECT_TRUE(r.option("bitDepth").is_null());
  // A stored depth the format does not list is brought into it.
  Rig png(R"({"format":"png","bitDepth":32})");
  // No click here: the pass run by the Rig's constructor is enough to replace 32 with PNG's first
  // depth.
  EXPECT_EQ(json::to_text(png.option("bitDepth")), "8");
}

TEST(ExportDialog, EachFormatShowsItsRows) {
  struct Case {
    const char* options;
    // Both lists are samples. A widget named in neither is not checked, so a new row needs its own
    // entry here to be covered.
    std::vector<std::string> shown, hidden;
  };
  // The ids end in the position of the choice within its row, so exportBitDepth-2 under TIFF is
  // the third depth, 32. The two DNG cases share the kind row but part after it: the raw one
  // offers compression and no size, the rendered one the size and no compression.
  const Case cases[] = {
      {R"({"format":"jpeg"})",
       {"slider:export.quality", "slider:export.limitKb", "check:exportHdr", "check:exportFullSize", "slider:export.ppi",
        "button:exportColorSpace-0", "button:exportMetadata-0", "check:exportRemoveLocation", "check:exportWatermark",
        "button:exportConflict-0", "button:exportSavePreset", "combo:exportPreset", "button:exportNamingTags"},
       {"button:exportBitDepth-0", "button:exportTiffCompression-0", "slider:export.startNumber",
        "button:exportSharpenAmount-0", "exportAddToPhotos"}},
      {R"({"format":"webp"})", {"check:exportFullSize"}, {"slider:export.quality", "slider:export.limitKb", "check:exportHdr"}},
      {R"({"format":"tiff","hdr":true})", {"button:exportTiffCompression-0", "button:exportBitDepth-2"}, {"slider:export.quality"}},
      {R"({"format":"avif","hdr":true})", {"button:exportHdrCurve-1", "slider:export.quality"}, {"button:exportColorSpace-0"}},
      {R"({"format":"jxl","jxlLossless":true})", {"check:exportJxlLossless", "button:exportJxlEffort-0"}, {"slider:export.quality"}},
      {R"({"format":"dng"})", {"button:exportDngKind-1", "button:exportDngCompression-0", "button:exportMetadata-0"},
       {"check:exportFullSize", "check:exportWatermark", "button:exportBitDepth-0"}},
      {R"({"format":"rendereddng"})", {"button:exportDngKind-1", "check:exportFullSize"}, {"button:exportDngCompression-0"}},
      // A copy of the original and a DNG of the raw data carry what the
      // metadata policy lets through too.
      {R"({"format":"original"})", {"button:exportConflict-0", "button:exportMetadata-0", "check:exportRemoveLocation"},
       {"check:exportFullSize", "check:exportWatermark"}},
      {R"({"naming":"{name}-{seq:3}","sharpen":"screen","metadata":"copyright"})",
       {"slider:export.startNumber", "button:exportSharpenAmount-2"}, {"check:exportRemoveLocation"}},
      {R"({"resize":{"mode":"dimensions","value":1000,"height":500}})", {"slider:export.sizeW", "slider:export.sizeH"},
       {"slider:export.sizePx"}},
  };
  for (const auto& c : cases) {
    // A new Rig for each case, so nothing ticked or corrected under one format carries over to the
    // next.
    Rig r(c.options);
    for (const auto& id : c.shown) EXPECT_TRUE(r.h.has(id)) << c.options << " " << id;
    for (const auto& id : c.hidden) EXPECT_FALSE(r.h.has(id)) << c.options << " " << id;
  }
}

// Two stored formats, dng and rendereddng, sit behind the one DNG button, and the kind row tells
// them apart. Clicking the button while either is chosen must not throw the kind away.
TEST(ExportDialog, DngKindAndFullSizeKeepWhatTheyHide) {
  Rig r(R"({"format":"rendereddng","resize":{"mode":"longEdge","value":900}})");
  r.h.click("button:exportFormat-7");  // DNG keeps Rendered photo
  r.h.run();
  EXPECT_EQ(json::to_text(r.option("format")), R"("rendereddng")");
  r.h.click("button:exportDngKind-0");
  r.h.run();
  EXPECT_EQ(json::to_text(r.option("format")), R"("dng")");
  r.h.click("button:exportFormat-0");
  r.h.run();
  r.h.click("check:exportFullSize");
  r.h.run();
  EXPECT_TRUE(r.form().formFlag);
  EXPECT_FALSE(r.h.has("combo:exportResizeMode"));
  // Full size hides the mode and its sliders but not the resolution, which export_size draws in
  // both cases.
  EXPECT_TRUE(r.h.has("slider:export.ppi"));
  r.h.click("check:exportFullSize");
  r.h.run();
  // The 900 has by now come through two changes of format and a tick and untick of Full size.
  // Dereferencing the resize also relies on unticking having brought it back.
  EXPECT_EQ(ex::ExportOptions::from_json(r.form().options).resize->value, 900);
}

TEST(ExportDialog, WatermarkControlsStorePercentAsFractions) {
  Rig r(R"({"format":"jpeg"})");
  r.h.click("check:exportWatermark");
  r.h.run();
  // The parsed watermark is optional, and comparing it with a plain value fails when it is empty,
  // so this also proves that the tick created one.
  EXPECT_EQ(ex::ExportOptions::from_json(r.form().options).watermark, default_watermark());
  r.h.click("button:exportWmAnchor-1");  // top: no horizontal inset
  r.h.run();
  EXPECT_EQ(ex::ExportOptions::from_json(r.form().options).watermark->anchor, ex::Anchor::Top);
  // Typed into the opacity slider: percent on screen, a fraction stored.
  r.h.click("sliderValue:export.watermarkOpacity");
  // A pass between the click and the typing lets the slider react to the click before the text and
  // Enter reach it.
  r.h.run();
  r.h.gui().text("40");
  r.h.gui().key(gui::Key::Enter);
  r.h.run();
  // Compared with a float tolerance, since turning 40 percent into 0.4 may be off in the last bit.
  EXPECT_FLOAT_EQ(ex::ExportOptions::from_json(r.form().options).watermark->opacity, 0.4f);
  // Unticking drops it; ticking again starts from the defaults.
  r.h.click("check:exportWatermark");
  r.h.run();
  EXPECT_FALSE(ex::ExportOptions::from_json(r.form().options).watermark.has_value());
  r.h.click("check:exportWatermark");
  r.h.run();
  EXPECT_EQ(ex::ExportOptions::from_json(r.form().options).watermark, default_watermark());
  // A quality typed beyond the range is held to 100.
  r.h.click("sliderValue:export.quality");
  r.h.run();
  r.h.gui().text("500");
  r.h.gui().key(gui::Key::Enter);
  r.h.run();
  EXPECT_LE(json::to_text(r.option("quality")), "100");
  EXPECT_NE(json::to_text(r.option("quality")), "500");
}

TEST(ExportDialog, APresetReplacesTheOptionsButKeepsTheFolder) {
  Rig r(R"({"format":"tiff","naming":"{seq}","subfolder":"x","watermark":{"text":"me"}})", "/my/folder");
  // formText holds the name typed for a new preset. It belongs to the form and not to the options,
  // so applying a preset must leave it as it is.
  r.form().formText = "kept";
  const auto presets = r.app.session.all_export_presets();
  // Stops the test here, because front() on an empty list is undefined.
  ASSERT_FALSE(presets.empty());
  EXPECT_TRUE(apply_preset(r.app.session, r.form(), presets.front().first.name));
  const auto o = ex::ExportOptions::from_json(r.form().options);
  // The expected options are resolved by the session from the same preset, so the test follows
  // whatever that preset contains. The name is pasted into JSON as it stands and so must hold no
  // quote or backslash.
  const auto want = ex::ExportOptions::from_json(*r.app.session.export_params(
      json::parse(R"({"preset":")" + presets.front().first.name + "\"}").value()));
  EXPECT_EQ(o.format, want.format);
  EXPECT_EQ(o.naming, want.naming);
  EXPECT_EQ(o.subfolder, want.subfolder);
  EXPECT_EQ(o.watermark, want.watermark);
  EXPECT_EQ(r.form().dir, "/my/folder");
  EXPECT_EQ(r.form().formText, "kept");
  // An unknown preset changes nothing.
  const json::Value before = r.form().options;
  EXPECT_FALSE(apply_preset(r.app.session, r.form(), "No such preset"));
  EXPECT_EQ(r.form().options, before);
  // The combo lists the presets and applies one on a click.
  Rig c(R"({"format":"tiff"})", "/dir");
  c.h.click("combo:exportPreset");
  c.h.run();
  // The items exist only once the list has been drawn open, hence the pass after the first click.
  // Without this check a missing item would show up as a less clear failure further down.
  ASSERT_TRUE(c.h.has("comboItem:exportPreset:0"));
  c.h.click("comboItem:exportPreset:0");
  c.h.run();
  EXPECT_EQ(ex::ExportOptions::from_json(c.form().options).format, want.format);
  EXPECT_EQ(c.form().dir, "/dir");
}

TEST(ExportDialog, SavingAPresetNeedsANameAndEmptiesIt) {
  Rig r(R"({"format":"png"})");
  const std::size_t before = r.app.session.all_export_presets().size();
  // A name of spaces alone counts as empty: nothing is stored and the preset count stays as it
  // was.
  r.form().formText = "   ";
  save_preset(r.app, &r.h.ctx(), r.form());
  EXPECT_EQ(r.app.session.all_export_presets().size(), before);
  // The spaces around the name are cut off before it is stored, and the new preset lands at the
  // end of the list, where back() finds it.
  r.form().formText = "  Web PNG ";
  save_preset(r.app, &r.h.ctx(), r.form());
  EXPECT_TRUE(r.form().formText.empty());
  EXPECT_EQ(r.app.session.all_export_presets().size(), before + 1);
  EXPECT_EQ(r.app.session.all_export_presets().back().first.name, "Web PNG");
  ASSERT_TRUE(r.app.state.toast.has_value());
  EXPECT_EQ(r.app.state.toast->text, "Saved export preset “Web PNG”");
  // The template of the UI language.
  i18n::set_language(i18n::Locale::De);
  r.form().formText = "Druck";
  save_preset(r.app, &r.h.ctx(), r.form());
  // The toast's text was put together while German was set, so going back to English here does not
  // change what the next line reads.
  i18n::set_language(i18n::Locale::En);
  EXPECT_EQ(r.app.state.toast->text, "Exportvorgabe „Druck“ gesichert");
}

// ---- every text in every language

// drawn_texts: the texts of the last pass's shapes.
void drawn_texts(const gui::Shape& shape, std::set<std::string>& out) {
  // Text shapes give the text of their layout job, and lists are followed to any depth. Other
  // shapes are passed over, and so is a text shape without a layout.
  if (const auto* t = std::get_if<gui::TextShape>(&shape.v)) {
    if (t->galley) out.insert(t->galley->job.text);
  } else if (const auto* list = std::get_if<gui::ShapeList>(&shape.v)) {
    for (const auto& s : list->shapes) drawn_texts(s, out);
  }
}

// The dialog in states that show every row, the size and preset lists
// open in the last two; what each state draws in the thread's language.
std::set<std::string> export_texts(std::size_t& count) {
  // The last two states are told apart by position alone: of the 16, index 14 opens the mode list
  // and index 15 the preset list. A new state has to go in above them.
  const char* states[] = {
      R"({"format":"jpeg","sharpen":"screen","metadata":"all","naming":"{name}-{seq}","watermark":{"text":"© "}})",
      R"({"format":"png","hdr":true,"watermark":{"text":"© ","image":"/x/logo.png"}})",
      R"({"format":"png","watermark":{"text":"© ","vertical":true,"anchor":"center"}})",
      R"({"format":"jxl","colorSpace":"prophoto","jxlLossless":false})",
      R"({"format":"jxl","hdr":true,"jxlLossless":true})",
      R"({"format":"tiff","hdr":true,"bitDepth":16})",
      R"({"format":"avif"})",
      R"({"format":"avif","hdr":true})",
      R"({"format":"psd","resize":{"mode":"dimensions","value":1000,"height":500}})",
      R"({"format":"webp","resize":{"mode":"megapixels","value":12}})",
      R"({"format":"webp","resize":{"mode":"percent","value":50}})",
      R"({"format":"dng"})",
      R"({"format":"rendereddng"})",
      R"({"format":"original"})",
      R"({"format":"jpeg"})",
      R"({"format":"jpeg"})",
  };
  std::set<std::string> out;
  for (std::size_t i = 0; i < std::size(states); ++i) {
    // The empty folder replaces the Rig's default /out. Were that path drawn, it would have
    // letters, look the same in all languages and be reported as untranslated.
    Rig r(states[i], "");
    if (i + 2 == std::size(states)) r.h.click("combo:exportResizeMode");
    if (i + 1 == std::size(states)) r.h.click("combo:exportPreset");
    // The output holds the shapes of the latest pass, so a list opened by the click above needs
    // this one to appear in it.
    r.h.run();
    for (const auto& c : r.h.gui().output().shapes) drawn_texts(c.shape, out);
    // Overwritten for each state. The Rigs all load the same demo library, so the last value
    // stands for them all, and the caller needs it to recognise the count line.
    count = r.app.session.targets().size();
  }
  return out;
}

TEST(ExportDialog, EveryTextIsTranslatedInEveryLanguage) {
  // Shown as written: the example file name and the naming templates in
  // the fields (every word of the dialog goes through the catalogs).
  const std::set<std::string> as_written = {"logo.png", "/x/logo.png", "{name}-{seq}", "{name}",
                                            "{name}-{seq}  ·  {date}  ·  {title}  ·  {folder}"};
  std::size_t count = 0;
  i18n::set_language(i18n::Locale::En);
  const std::set<std::string> english = export_texts(count);
  // Guards the baseline. If some states failed to draw, the English set would be short, and the
  // loop below would pass for want of anything to compare.
  EXPECT_TRUE(english.contains("Width (% of photo)") && english.contains("Percentage") &&
              english.contains("Lossy JPEG XL writes Adobe RGB and ProPhoto as Rec. 2020; choose Lossless to keep them."))
      << "every state drawn";
  for (i18n::Locale lang : i18n::ALL_LOCALES) {
    // English against itself would match on all its texts, so it has to be left out.
    if (lang == i18n::Locale::En) continue;
    i18n::set_language(lang);
    const std::set<std::string> shown = export_texts(count);
    // A text is left in English when the language draws it unchanged and
    // its catalog lacks it; the count line is the language's template.
    std::string missing;
    for (const std::string& text : shown) {
      // Texts without a letter, such as a bare number, have nothing to translate. The cast is
      // needed because bytes of a multibyte character can be negative as char, which isalpha must
      // not be given.
      const bool words = std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
      // A catalog entry excuses a match, since some words are spelled the same in both languages.
      // photo_count is asked in the language being checked, so its own count line is excused even
      // where it equals the English one.
      if (!words || !english.contains(text) || as_written.contains(text) || i18n::catalog(lang).contains(text) ||
          text == photo_count(count))
        continue;
      // Gathered into one string, so a single failure names all the texts a language lacks.
      missing += "\n  " + text;
    }
    EXPECT_TRUE(missing.empty()) << i18n::tag(lang) << " shows in English:" << missing;
    // The English count line must not turn up in another language. French is exempt because its
    // plural reads the same, as in "2 photos".
    EXPECT_FALSE(shown.contains(std::to_string(count) + " photos") && lang != i18n::Locale::Fr) << i18n::tag(lang);
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(ExportDialog, TheCountLineFollowsTheLanguage) {
  // Zero takes the plural in English. Japanese puts its counter straight after the number, while
  // Traditional Chinese has a space there, so the spacing belongs to the template as well.
  const std::tuple<i18n::Locale, std::uint64_t, std::string> cases[] = {
      {i18n::Locale::En, 0, "0 photos"}, {i18n::Locale::En, 1, "1 photo"},  {i18n::Locale::En, 2, "2 photos"},
      {i18n::Locale::De, 1, "1 Foto"},   {i18n::Locale::De, 3, "3 Fotos"},  {i18n::Locale::PtBr, 2, "2 fotos"},
      {i18n::Locale::Ja, 2, "2枚"},      {i18n::Locale::ZhHant, 2, "2 張照片"}, {i18n::Locale::Uk, 5, "5 фотографій"},
      {i18n::Locale::Fr, 2, "2 photos"},
  };
  for (const auto& [lang, n, want] : cases) {
    i18n::set_language(lang);
    EXPECT_EQ(photo_count(n), want) << i18n::tag(lang);
  }
  // The smart-album dialogs' lines: every language names the count.
  for (i18n::Locale lang : i18n::ALL_LOCALES) {
    i18n::set_language(lang);
    // Looks for the digits alone, which catches a template that lost its placeholder in any
    // language without spelling out each sentence.
    for (Counted c : {Counted::Photos, Counted::PhotosMatch, Counted::PhotosNow})
      EXPECT_NE(photo_count_in(c, 42).find("42"), std::string::npos) << i18n::tag(lang);
  }
  // Each count takes its language's plural form: Russian and Ukrainian
  // have three for whole numbers (1 and 21, 2 to 4, 5 to 20).
  const std::tuple<i18n::Locale, std::uint64_t, std::string> lines[] = {
      {i18n::Locale::De, 1, "Jetzt 1 Foto · aktualisiert sich, wenn sich Fotos ändern"},
      {i18n::Locale::De, 21, "Jetzt 21 Fotos · aktualisiert sich, wenn sich Fotos ändern"},
      {i18n::Locale::Ru, 1, "Сейчас 1 фотография · обновляется само при изменении фото"},
      {i18n::Locale::Ru, 2, "Сейчас 2 фотографии · обновляется само при изменении фото"},
      {i18n::Locale::Ru, 5, "Сейчас 5 фотографий · обновляется само при изменении фото"},
      {i18n::Locale::Ru, 21, "Сейчас 21 фотография · обновляется само при изменении фото"},
      {i18n::Locale::Uk, 2, "Зараз 2 фотографії · оновлюється саме, коли фото змінюються"},
      {i18n::Locale::Uk, 5, "Зараз 5 фотографій · оновлюється саме, коли фото змінюються"},
      {i18n::Locale::Ja, 1, "現在 1枚 · 写真の変更に合わせて自動で更新"},
      {i18n::Locale::Ja, 21, "現在 21枚 · 写真の変更に合わせて自動で更新"},
  };
  // The number 21 is the telling one: German treats it as a plural, Russian takes the same form as
  // for 1, and Japanese does not change at all.
  for (const auto& [lang, n, want] : lines) {
    i18n::set_language(lang);
    EXPECT_EQ(photo_count_in(Counted::PhotosNow, n), want) << i18n::tag(lang) << " " << n;
  }
  i18n::set_language(i18n::Locale::En);
  EXPECT_EQ(photo_count_in(Counted::PhotosMatch, 1), "1 photo match · updates automatically as photos change");
  EXPECT_EQ(photo_count_in(Counted::PhotosNow, 0), "0 photos now · updates automatically as photos change");
  i18n::set_language(i18n::Locale::En);
}

// ---- the watermark preview over a pool whose jobs finish when told

struct Jobs {
  struct Job {
    render::Slot slot;
    std::uint64_t key = 0;
    render::Pool::Work work;
  };
  // Oldest first, and finish takes from the front. FakePool keeps at most one job per slot in
  // here.
  std::vector<Job> waiting;
  std::deque<render::Finished> done;
  // Counts calls to submit, including jobs that were later replaced, so it can exceed the number
  // that ever finished.
  std::size_t submissions = 0;

  // finish: the waiting job ends with a picture (shade) or an error.
  void finish(std::optional<std::string> error = std::nullopt) {
    // A failed ASSERT returns from this function only; the calling test carries on.
    ASSERT_FALSE(waiting.empty());
    Job j = std::move(waiting.front());
    waiting.erase(waiting.begin());
    // The job's own work is run and only its rendered part is replaced, so the rest of the result
    // is what the work made. The fixed grey picture keeps the outcome independent of decoding.
    engine::media::RenderResult r = j.work();
    if (error) r.rendered = std::unexpected(*error);
    else {
      pipeline::Rendered out;
      out.image = raster::Image<raster::Rgba8>::filled(64, 48, raster::Rgba8{90, 90, 90, 255});
      r.rendered = std::move(out);
    }
    // Only queued here. The renderer learns of it when it next takes from the pool, so a test must
    // run a pass after finish.
    done.push_back(render::Finished{j.slot, std::move(r), 1});
  }
};

// Works without threads. It shares the Jobs with the test because the renderer takes ownership of
// the pool itself, and the test still needs a way to reach the jobs.
class FakePool final : public render::Pool {
 public:
  explicit FakePool(std::shared_ptr<Jobs> s) : s_(std::move(s)) {}
  void submit(const render::Slot& slot, std::uint64_t key, std::uint32_t, Work work) override {
    ++s_->submissions;
    // A newer job for a slot replaces the one waiting there, so the test only ever finishes the
    // latest request.
    std::erase_if(s_->waiting, [&](const auto& j) { return j.slot == slot; });
    s_->waiting.push_back({slot, key, std::move(work)});
  }
  bool is_queued(const render::Slot& slot) const override {
    return std::any_of(s_->waiting.begin(), s_->waiting.end(), [&](const auto& j) { return j.slot == slot; });
  }
  std::vector<render::Slot> drop_waiting(const std::function<bool(const render::Slot&, std::uint32_t)>&) override {
    return {};
  }
  std::optional<render::Finished> try_take() override {
    if (s_->done.empty()) return std::nullopt;
    render::Finished f = std::move(s_->done.front());
    s_->done.pop_front();
    return f;
  }
  // The wait is ignored: nothing runs in the background, so no job could finish in the meantime.
  std::optional<render::Finished> take_for(std::chrono::nanoseconds) override { return try_take(); }
  bool stop(std::chrono::nanoseconds) override { return true; }

 private:
  std::shared_ptr<Jobs> s_;
};

TEST(WatermarkPreview, WidthStepsKeysAndPictures) {
  // The available width times the pixel scale is rounded up to a step of 128 and held between 128
  // and 2048. So 300 at scale 2 is 600 and becomes 640, while 5000 stops at 2048.
  const std::tuple<float, float, std::uint64_t> widths[] = {
      {10, 1, 128}, {128, 1, 128}, {129, 1, 256}, {300, 2, 640}, {5000, 1, 2048}, {0, 1, 128},
  };
  for (const auto& [avail, ppp, want] : widths) EXPECT_EQ(preview_width(avail, ppp), want) << avail << "×" << ppp;
  // Equal inputs must give equal keys, and a change in the second argument or the width must give
  // a new one.
  EXPECT_EQ(preview_key(PhotoId{1}, 2, 256), preview_key(PhotoId{1}, 2, 256));
  EXPECT_NE(preview_key(PhotoId{1}, 2, 256), preview_key(PhotoId{1}, 3, 256));
  EXPECT_NE(preview_key(PhotoId{1}, 2, 256), preview_key(PhotoId{1}, 2, 384));

  PreviewBase base;
  base.job_key = 7;
  const auto image = raster::Image<raster::Rgba8>::filled(2, 2, raster::Rgba8{1, 2, 3, 255});
  EXPECT_FALSE(take_picture(base, render::Picture{8, image}));  // another job's
  // An error is taken while there is no picture yet. After a picture has arrived, the later error
  // is refused and the picture stays.
  EXPECT_TRUE(take_picture(base, render::Picture{7, std::unexpected(std::string("bad"))}));
  EXPECT_EQ(std::get<std::string>(base.result), "bad");
  EXPECT_TRUE(take_picture(base, render::Picture{7, image}));
  EXPECT_FALSE(take_picture(base, render::Picture{7, std::unexpected(std::string("worse"))}));
  EXPECT_TRUE(std::holds_alternative<raster::Image<raster::Rgba8>>(base.result));
  // Counts the results that were taken: of the four offered, the first error and the image.
  EXPECT_EQ(base.generation, 2);
}

TEST(WatermarkPreview, ThumbnailThenRenderAndCompositesOnlyOnChange) {
  auto jobs = std::make_shared<Jobs>();
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  app.renderer = render::Renderer(std::make_unique<FakePool>(jobs), render::Hooks::system());
  app.session.selection = engine::view::Selection::single(PhotoId{1});
  ex::Watermark w = default_watermark();
  std::optional<ex::Resize> resize;
  PhotoId shown{1};
  // The draw function holds shown, w and resize by reference, so the test changes the preview by
  // assigning to them between passes. Polling comes first, so a finished job can reach the preview
  // in the same pass.
  testing::Harness h({}, [&](gui::Ui& ui) {
    app.renderer.poll(ui.ctx(), app.session);
    watermark_preview(app, ui, shown, w, resize);
  });
  // Returns a copy of the stored base, so it has to be called again after each pass to see the new
  // state.
  auto base = [&] { return h.ctx().data().get_or_default<PreviewBase>(preview_base_id()); };
  h.run();
  EXPECT_EQ(jobs->submissions, 1u);  // the thumbnail first
  EXPECT_FALSE(h.has("image:exportWatermarkPreview"));
  jobs->finish();
  h.run();
  h.run();
  EXPECT_TRUE(h.has("image:exportWatermarkPreview"));
  EXPECT_EQ(jobs->submissions, 2u);  // then the render
  EXPECT_EQ(base().generation, 1);
  // Later counts are taken relative to this one, so the test does not depend on how many
  // composites the first picture needed.
  const std::uint64_t made = base().composites;
  h.run();
  EXPECT_EQ(base().composites, made);  // nothing changed: the texture stays
  w.opacity = 0.3f;
  h.run();
  // Exactly one more: the new opacity is drawn over the picture already held, while the render job
  // is still waiting.
  EXPECT_EQ(base().composites, made + 1);
  EXPECT_EQ(jobs->submissions, 2u);  // no new render for a watermark change
  resize = ex::Resize{};
  resize->value = 800;
  h.run();
  EXPECT_EQ(base().composites, made + 2);
  // The render failing keeps the thumbnail's picture.
  jobs->finish("out of memory");
  h.run();
  h.run();
  EXPECT_TRUE(h.has("image:exportWatermarkPreview"));
  // The failed render follows the rule of take_picture: an error does not displace a picture
  // already there.
  EXPECT_TRUE(std::holds_alternative<raster::Image<raster::Rgba8>>(base().result));
  // Another photo: a new base, "Loading preview…" until it arrives.
  shown = PhotoId{2};
  h.run();
  EXPECT_FALSE(h.has("image:exportWatermarkPreview"));
  // The third in all, after the thumbnail and render of the first photo. So neither the new resize
  // nor the failed render caused a submission of its own.
  EXPECT_EQ(jobs->submissions, 3u);
  // A newer key supersedes the waiting job.
  shown = PhotoId{3};
  h.run();
  // Four submissions by now would still leave one job, since photo 3 took the place of photo 2 in
  // the slot.
  EXPECT_EQ(jobs->waiting.size(), 1u);
  jobs->finish("broken file");
  h.run();
  h.run();
  // This photo had no picture yet, so here the error is kept as the result. std::get would throw
  // if it held an image.
  EXPECT_EQ(std::get<std::string>(base().result), "broken file");
}

}  // namespace
}  // namespace ui::dialogs
