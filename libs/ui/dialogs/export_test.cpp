#include "ui/dialogs/export.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/testing.hpp"

namespace ui::dialogs {
namespace {

namespace ex = engine::exports;

TEST(ExportDialog, BitDepthsAndQualityFollowTheFormat) {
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
  EXPECT_FALSE(has_quality(ex::ExportFormat::Tiff));
}

TEST(ExportDialog, SizeModeSwitchesAndWatermarkDefaults) {
  struct Case {
    ex::ResizeMode from;
    float value;
    ex::ResizeMode to;
    float want;
  };
  const Case cases[] = {
      {ex::ResizeMode::LongEdge, 1024, ex::ResizeMode::Megapixels, 12},
      {ex::ResizeMode::LongEdge, 1024, ex::ResizeMode::Percent, 50},
      {ex::ResizeMode::Percent, 50, ex::ResizeMode::Width, 2048},
      {ex::ResizeMode::LongEdge, 1024, ex::ResizeMode::ShortEdge, 1024},
  };
  for (const auto& c : cases) {
    ex::Resize r;
    r.mode = c.from;
    r.value = c.value;
    switch_mode(r, c.to);
    EXPECT_EQ(r.mode, c.to);
    EXPECT_EQ(r.value, c.want) << static_cast<int>(c.from) << "→" << static_cast<int>(c.to);
  }
  const ex::Watermark w = default_watermark();
  EXPECT_EQ(w.text, "© ");
  EXPECT_EQ(w.size, 0.035f);
  EXPECT_EQ(w.opacity, 0.7f);
  EXPECT_EQ(w.anchor, ex::Anchor::BottomRight);
  EXPECT_TRUE(w.shadow);
}

TEST(ExportDialog, TheFormResetsTheBitDepthOnAFormatChange) {
  OmbrevalisApp app;
  state::dialogs::Export form;
  form.options = json::parse(R"({"format":"tiff","bitDepth":32})").value();
  form.dir = "/out";
  state::Dialog dialog{std::move(form)};
  bool confirm = false;
  const theme::Tokens tokens = theme::Tokens::for_kind(theme::ThemeKind{});
  testing::Harness h({}, [&](gui::Ui& ui) {
    BodyFrame frame{app, tokens, confirm};
    export_body(ui, dialog, frame);
  });
  h.run();
  auto options = [&] { return dialog.get<state::dialogs::Export>()->options; };
  EXPECT_EQ(json::to_text(*options().find("bitDepth")), "32");
  h.click("button:exportFormat-3");  // PSD
  h.run();
  EXPECT_EQ(json::to_text(*options().find("format")), R"("psd")");
  EXPECT_EQ(json::to_text(*options().find("bitDepth")), "16");
  EXPECT_EQ(options().find("quality") != nullptr, true);
  EXPECT_FALSE(h.has("field:exportQuality"));
  h.click("button:exportFormat-0");  // JPEG
  h.run();
  EXPECT_TRUE(h.has("field:exportQuality"));
  EXPECT_EQ(options().find("bitDepth"), nullptr);
}

}  // namespace
}  // namespace ui::dialogs
