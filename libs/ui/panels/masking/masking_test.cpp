#include "ui/panels/masking/masking.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::masking {
namespace {

TEST(MaskingTiles, ColumnsFollowTheWidthAndTheLabels) {
  struct Case {
    float width;
    float widest_105, widest_95;
    TileLayout layout;
  };
  const Case cases[] = {
      // 4 columns of 45 px are too narrow: 3 of 62 px hold 50 px labels.
      {200, 55.5f, 46, {3, 62, 10.5f}},
      {200, 40, 36, {3, 52, 10.5f}},
      // Only the smaller text fits the three columns.
      {200, 60, 54, {3, 60, 9.5f}},
      // Nothing fits three columns: two of 97 px.
      {200, 95, 90, {2, 96, 9.5f}},
      // Too narrow for two: one column, as wide as the label.
      {120, 90, 80, {1, 96, 10.5f}},
      // Too narrow for any: one column, cut labels.
      {70, 90, 80, {1, 70, 9.5f}},
      // Wide: the tiles never grow past the label or 52 px.
      {400, 30, 28, {4, 52, 10.5f}},
      {400, 70, 60, {4, 76, 10.5f}},
  };
  for (const auto& c : cases) {
    const TileLayout got = tile_layout(c.width, [&](float size) { return size > 10 ? c.widest_105 : c.widest_95; });
    EXPECT_EQ(got, c.layout) << c.width << " " << c.widest_105;
  }
}

TEST(MaskingLocal, LookupByKey) {
  develop::settings::LocalAdjustments a;
  a.exposure = 1.5;
  a.moire = -3;
  EXPECT_EQ(local_get(a, "exposure"), 1.5);
  EXPECT_EQ(local_get(a, "moire"), -3);
  EXPECT_EQ(local_get(a, "amount"), 100);
  EXPECT_EQ(local_get(a, "nope"), 0);
}

TEST(MaskingRanges, NearerBoundAndSampleCounts) {
  struct Case {
    double lo, hi, t, want_lo, want_hi;
  };
  const Case cases[] = {
      {0.4, 0.6, 0.5, 0.5, 0.6},    // a tie moves the lower bound
      {0.4, 0.6, 0.1, 0.1, 0.6},
      {0.4, 0.6, 0.9, 0.4, 0.9},
      {0.4, 0.6, 0.59, 0.4, 0.59},
      {0.5, 0.5, 0.5, 0.49, 0.5},   // never closer than 0.01
      {0.5, 0.5, 0.7, 0.49, 0.5},  // equal bounds: the lower one, kept below
  };
  for (const auto& c : cases) {
    const auto [lo, hi] = nearer_bound(c.lo, c.hi, c.t);
    EXPECT_DOUBLE_EQ(lo, c.want_lo) << c.lo << " " << c.hi << " " << c.t;
    EXPECT_DOUBLE_EQ(hi, c.want_hi) << c.lo << " " << c.hi << " " << c.t;
  }
  EXPECT_EQ(sample_count_text(0), "0 samples");
  EXPECT_EQ(sample_count_text(1), "1 sample");
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(sample_count_text(3), "3 Farbproben");
  EXPECT_EQ(sample_count_text(1), "1 Farbprobe");
  i18n::set_language(i18n::Locale::Ru);
  for (const auto& [n, text] : {std::pair{1, "1 образец"}, {3, "3 образца"}, {5, "5 образцов"}, {21, "21 образец"}})
    EXPECT_EQ(sample_count_text(n), text);
  i18n::set_language(i18n::Locale::Ja);
  EXPECT_EQ(sample_count_text(2), "サンプル2個");
  i18n::set_language(i18n::Locale::En);
}

// Page: the masking page of a demo library's active photo drawn alone, with
// the commands it sends recorded.
struct Page {
  OmbrevalisApp app;
  widgets::Registry registry;
  std::vector<std::string> sent;
  gui::testing::Harness h;

  Page()
      : h(gui::testing::HarnessOptions{{300, 2400}, 1, std::nullopt, true, gui::Color32::from_rgb(12, 12, 12),
                                       base::testing::source_dir().string() + "/libs/ui/testdata"},
          [this](gui::Ui& root) {
            widgets::take_registry(root.ctx());
            root.style_mut().spacing.item_spacing.y = 0;
            show(app, root, *app.session.active());
            registry = widgets::take_registry(root.ctx());
          }) {
    app.session = engine::Session::with_demo();
    observe_commands([this](std::string_view id, const json::Value& p) {
      if (id == "mask.select" || id == "view.maskPins") return;
      sent.push_back(std::string(id) + " " + json::to_text(p));
    });
    h.run();
  }
  ~Page() { observe_commands(nullptr); }
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
  void click(std::string_view name, std::size_t count = 1) {
    auto r = rect(name);
    ASSERT_TRUE(r) << name;
    h.click_at(r->center(), gui::PointerButton::Primary, {}, count);
    h.run();
  }
  const develop::settings::DevelopSettings& dev() { return *app.session.develop_of(*app.session.active()); }
};

TEST(MaskingPage, TilesCreateMasksAndSlidersSendTheProtocol) {
  Page p;
  for (const char* k : {"object", "prompt", "subject", "sky", "background", "brush", "linear", "radial",
                        "luminanceRange", "colorRange"})
    EXPECT_TRUE(p.rect(std::string("maskNew:") + k)) << k;
  EXPECT_FALSE(p.rect("slider:exposure"));
  p.click("maskNew:radial");
  ASSERT_EQ(p.sent, (std::vector<std::string>{R"(mask.add {"kind":"radial"})"}));
  EXPECT_EQ(p.app.state.tool, "radial");
  ASSERT_EQ(p.dev().masks.size(), 1u);
  p.h.run();
  for (const char* w : {"mask:1", "maskVisible:1", "slider:exposure", "slider:amount", "slider:refine",
                        "maskOverlayColor:e61e28", "component:0"})
    EXPECT_TRUE(p.rect(w)) << w;
  // A drag: begin with the English label, values, end; one undo step.
  p.sent.clear();
  const auto steps = p.app.session.undo.size();
  const gui::Rect track = *p.rect("slider:exposure");
  p.h.drag(track.center(), track.center() + gui::vec2(track.width() / 4, 0));
  p.h.run();
  ASSERT_GE(p.sent.size(), 3u);
  EXPECT_EQ(p.sent.front(), R"(develop.beginInteraction {"label":"Exposure"})");
  EXPECT_TRUE(p.sent[1].starts_with(R"(mask.adjust {"values":{"exposure":)")) << p.sent[1];
  EXPECT_EQ(p.sent.back(), "develop.endInteraction {}");
  EXPECT_GT(p.dev().masks[0].adjust.exposure, 0.5);
  EXPECT_EQ(p.app.session.undo.size(), steps + 1);
  EXPECT_FALSE(p.app.state.draggingControl);
  // A double-click resets without a begin.
  p.sent.clear();
  p.click("slider:exposure", 2);
  ASSERT_GE(p.sent.size(), 2u);
  EXPECT_EQ(p.sent[p.sent.size() - 2], R"(mask.adjust {"values":{"exposure":0.0}})");
  EXPECT_EQ(p.sent.back(), "develop.endInteraction {}");
  EXPECT_EQ(p.dev().masks[0].adjust.exposure, 0);
  // The eye hides the mask; the swatch sends its colour.
  p.sent.clear();
  p.click("maskVisible:1");
  EXPECT_FALSE(p.dev().masks[0].visible);
  p.click("maskOverlayColor:286ef0");
  EXPECT_EQ(p.sent, (std::vector<std::string>{R"(mask.visible {"id":1})", R"(view.maskOverlayColor {"color":[40,110,240]})"}));
  EXPECT_EQ(p.app.state.maskOverlayColor, (std::array<std::uint8_t, 3>{40, 110, 240}));
}

TEST(MaskingPage, LuminanceBarAndMap) {
  Page p;
  p.click("maskNew:luminanceRange");
  ASSERT_TRUE(p.rect("lumRange:0"));
  // A click at the bar's left quarter moves the lower bound there.
  p.sent.clear();
  const gui::Rect bar = *p.rect("lumRange:0");
  p.h.click_at(gui::pos2(bar.min.x + bar.width() * 0.25f, bar.center().y));
  p.h.run();
  ASSERT_EQ(p.sent.size(), 1u);
  const auto& shape = p.dev().masks[0].components[0].shape;
  const auto* lum = shape.get_if<develop::settings::shape::LuminanceRange>();
  ASSERT_TRUE(lum);
  EXPECT_NEAR(lum->lo, 0.25, 0.01);
  EXPECT_EQ(lum->hi, 1.0);
  // The luminance map puts the overlay state back when it goes off.
  p.app.state.maskOverlay = false;
  p.app.state.maskOverlayMode = "imageOnBlack";
  p.h.run();
  p.click("check:lumMap0");
  EXPECT_TRUE(p.app.state.maskOverlay);
  EXPECT_EQ(p.app.state.maskOverlayMode, "colorOnBw");
  p.click("check:lumMap0");
  EXPECT_FALSE(p.app.state.maskOverlay);
  EXPECT_EQ(p.app.state.maskOverlayMode, "imageOnBlack");
}

TEST(MaskingPage, BrushBlockAiTilesAndRename) {
  Page p;
  p.click("maskNew:brush");
  EXPECT_EQ(p.sent.front(), R"(tool.brush {"new":true})");
  p.app.state.tool = "brush";
  p.h.run();
  ASSERT_TRUE(p.rect("slider:ui.brushSize"));
  // Size shows brushSize × 400; a double-click gives the starting brush.
  p.app.state.brushSize = 0.1f;
  p.click("slider:ui.brushSize", 2);
  EXPECT_FLOAT_EQ(p.app.state.brushSize, 0.04f);
  p.app.state.tool = "object";
  p.h.run();
  EXPECT_FALSE(p.rect("slider:ui.brushSize"));
  // An AI tile runs its command; the refusal is an error toast.
  p.click("maskNew:object");
  ASSERT_TRUE(p.app.state.toast);
  EXPECT_EQ(p.app.state.toast->text, "No folder is set for the SAM 3 model.");
  EXPECT_EQ(p.dev().masks.size(), 1u);
  // Rename in place: blanks are trimmed; the same name sends nothing.
  p.sent.clear();
  p.click("mask:1", 2);
  ASSERT_TRUE(p.rect("maskRename:1"));
  p.h.key(gui::Key::A, gui::Modifiers{false, false, false, false, true});
  p.h.text("  Sky  ");
  p.h.key(gui::Key::Enter);
  p.h.run();
  EXPECT_EQ(p.dev().masks[0].name, "Sky");
  EXPECT_EQ(p.sent.back(), R"(mask.rename {"id":1,"name":"Sky"})");
  p.sent.clear();
  p.click("mask:1", 2);
  p.h.key(gui::Key::Enter);
  p.h.run();
  EXPECT_TRUE(p.sent.empty());
}

// Describe: the field opens in the place its mask goes, a blank text is
// not sent, the text is sent as typed, a refusal is toasted with the field
// kept open, and Escape closes it.
TEST(MaskingPage, DescribeFieldAndComponentMenus) {
  Page p;
  p.click("maskNew:prompt");
  EXPECT_TRUE(p.sent.empty());
  ASSERT_TRUE(p.rect("maskDescribe"));
  ASSERT_TRUE(p.rect("button:maskDescribeGo"));
  p.h.text("   ");
  p.h.key(gui::Key::Enter);
  p.h.run();
  EXPECT_TRUE(p.sent.empty());
  p.click("maskDescribe");
  p.h.text(" sky ");
  p.h.run();
  p.click("button:maskDescribeGo");
  ASSERT_EQ(p.sent, (std::vector<std::string>{R"(mask.add {"kind":"prompt","text":"    sky "})"}));
  ASSERT_TRUE(p.app.state.toast);
  // The AI masks' refusal: here no model folder is set.
  EXPECT_EQ(p.app.state.toast->text, "No folder is set for the SAM 3 model.");
  EXPECT_TRUE(p.rect("maskDescribe"));
  EXPECT_EQ(describe_prompt(p.h.ctx())->text, "    sky ");
  p.h.key(gui::Key::Escape);
  p.h.run();
  EXPECT_FALSE(p.rect("maskDescribe"));
  EXPECT_FALSE(describe_prompt(p.h.ctx()));
  // A component menu lists its kinds (no brush for intersecting) and its
  // Describe… moves the field under the selected mask.
  p.click("maskNew:radial");
  p.sent.clear();
  p.click("button:maskMinus:1");
  for (const char* k : {"object", "prompt", "brush", "linear", "radial", "sky", "subject", "luminanceRange"})
    EXPECT_TRUE(p.rect(std::string("maskComp:subtract:") + k)) << k;
  p.click("maskComp:subtract:linear");
  EXPECT_EQ(p.sent, (std::vector<std::string>{R"(mask.addComponent {"kind":"linear","op":"subtract"})"}));
  EXPECT_EQ(p.dev().masks[0].components.size(), 2u);
  p.click("button:maskPlus:1");
  p.click("maskComp:add:prompt");
  ASSERT_TRUE(describe_prompt(p.h.ctx()));
  EXPECT_EQ(describe_prompt(p.h.ctx())->operation, "add");
  EXPECT_TRUE(p.rect("maskDescribe"));
}

// Without the SAM 3 model (a model folder that does not hold it), every way
// into the AI kinds opens the model's dialog with what was asked for: no
// command is sent, no mask made and no Describe field opened. Confirmed
// once the model is there, the dialog starts what was asked for.
TEST(MaskingPage, WithoutTheModelEveryAiStartOpensTheModelDialog) {
  base::testing::TempDir dir("masking-model");
  struct Case {
    std::vector<std::string> clicks;
    std::string kind, operation;
  };
  const Case cases[] = {
      {{"maskNew:object"}, "object", "new"},
      {{"maskNew:prompt"}, "prompt", "new"},
      {{"maskNew:radial", "button:maskPlus:1", "maskComp:add:object"}, "object", "add"},
      {{"maskNew:radial", "button:maskMinus:1", "maskComp:subtract:prompt"}, "prompt", "subtract"},
  };
  for (const Case& c : cases) {
    Page p;
    p.app.session.segmenter.model_dir = dir.path() / "sam3";
    for (const auto& name : c.clicks) p.click(name);
    std::erase_if(p.sent, [](const std::string& s) { return !s.starts_with("mask.add"); });
    const auto* d = p.app.state.dialog ? p.app.state.dialog->get<state::dialogs::SamModel>() : nullptr;
    ASSERT_TRUE(d) << c.clicks.back();
    EXPECT_EQ(d->pending, (std::pair{c.kind, c.operation})) << c.clicks.back();
    EXPECT_EQ(p.sent.size(), c.operation == "new" ? 0u : 1u) << "only the radial mask is made: " << c.clicks.back();
    EXPECT_FALSE(describe_prompt(p.h.ctx())) << c.clicks.back();
    EXPECT_FALSE(p.app.state.toast) << c.clicks.back();
    EXPECT_NE(p.app.state.tool, "object") << c.clicks.back();
    // The files put in the folder, Continue starts what was asked for.
    std::filesystem::create_directories(*p.app.session.segmenter.model_dir);
    for (const char* f : {"model.safetensors", "vocab.json", "merges.txt"})
      base::testing::write_file(*p.app.session.segmenter.model_dir / f, "");
    p.sent.clear();
    auto begun = begin_ai(p.app, p.h.ctx(), c.kind, c.operation);
    if (c.kind == "prompt") {
      ASSERT_TRUE(begun) << begun.error();
      EXPECT_TRUE(p.sent.empty());
      ASSERT_TRUE(describe_prompt(p.h.ctx()));
      EXPECT_EQ(describe_prompt(p.h.ctx())->operation, c.operation);
    } else {
      ASSERT_EQ(p.sent.size(), 1u);
      EXPECT_TRUE(p.sent[0].starts_with(c.operation == "new" ? "mask.add " : "mask.addComponent ")) << p.sent[0];
    }
    std::filesystem::remove_all(*p.app.session.segmenter.model_dir);
  }
}

TEST(MaskingMenus, ComponentLabelsAndOverlayTip) {
  using L = i18n::Locale;
  const struct {
    L locale;
    std::string duplicate, remove, remove_last;
  } cases[] = {
      {L::En, R"(Duplicate "Sky")", R"(Delete "Sky")", R"(Delete "Sky" (and the mask))"},
      {L::ZhHans, R"(复制 "Sky")", R"(删除 "Sky")", R"(删除 "Sky"（及蒙版）)"},
      {L::ZhHant, "複製「Sky」", "刪除「Sky」", "刪除「Sky」及遮色片"},
      {L::Ja, "「Sky」を複製", "「Sky」を削除", "「Sky」とマスクを削除"},
      {L::PtBr, R"(Duplicar "Sky")", R"(Excluir "Sky")", R"(Excluir "Sky" (e a máscara))"},
      {L::Es, R"(Duplicar "Sky")", R"(Eliminar "Sky")", R"(Eliminar "Sky" (y la máscara))"},
      {L::De, "„Sky“ duplizieren", "„Sky“ löschen", "„Sky“ löschen (und die Maske)"},
      {L::Ru, "Дублировать «Sky»", "Удалить «Sky»", "Удалить «Sky» (и маску)"},
      {L::Fr, "Dupliquer « Sky »", "Supprimer « Sky »", "Supprimer « Sky » (et le masque)"},
      {L::Uk, "Дублювати «Sky»", "Видалити «Sky»", "Видалити «Sky» (і маску)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duplicate_label("Sky", c.locale), c.duplicate);
    EXPECT_EQ(delete_label("Sky", false, c.locale), c.remove);
    EXPECT_EQ(delete_label("Sky", true, c.locale), c.remove_last);
  }
  std::map<std::string, std::string> keymap;
  EXPECT_EQ(all_overlays_tip(keymap), "Show all overlays (Ctrl+Shift+O)");
  keymap["view.maskOverlayAll"] = "Alt+O";
  EXPECT_EQ(all_overlays_tip(keymap), "Show all overlays (Alt+O)");
  keymap["view.maskOverlayAll"] = "";
  EXPECT_EQ(all_overlays_tip(keymap), "Show all overlays");
}

}  // namespace
}  // namespace ui::panels::masking
