#include "ui/app/links.hpp"

#include <gtest/gtest.h>

namespace ui {
namespace {

using Paths = std::vector<std::string>;

TEST(DroppedFiles, SplitPresets) {
  struct Case {
    Paths in, presets, others;
  };
  const Case cases[] = {
      {{"/p/IMG_1.CR2", "/p/IMG_1.xmp"}, {}, {"/p/IMG_1.CR2"}},
      {{"/p/IMG_1.CR2", "/p/img_1.cr2.XMP"}, {}, {"/p/IMG_1.CR2"}},
      {{"/p/Portrait.xmp"}, {"/p/Portrait.xmp"}, {}},
      {{"/p/IMG_2.CR2", "/p/Portrait.xmp"}, {"/p/Portrait.xmp"}, {"/p/IMG_2.CR2"}},
      {{"/q/IMG_1.CR2", "/p/IMG_1.xmp"}, {"/p/IMG_1.xmp"}, {"/q/IMG_1.CR2"}},
      {{"/p/folder", "/p/a.jpg", "/p/Looks.zip"}, {"/p/Looks.zip"}, {"/p/folder", "/p/a.jpg"}},
      {{"/p/LUT.CUBE", "/p/Style.LRTEMPLATE", "/p/x.zvpreset", "/p/y.mplumpack", "/p/z.lmp"},
       {"/p/LUT.CUBE", "/p/Style.LRTEMPLATE", "/p/x.zvpreset", "/p/y.mplumpack", "/p/z.lmp"},
       {}},
      {{"/p/ÉTÉ.JPG", "/p/été.xmp"}, {}, {"/p/ÉTÉ.JPG"}},
  };
  for (const auto& c : cases) {
    auto [presets, others] = split_presets(c.in);
    EXPECT_EQ(presets, c.presets) << c.in.front();
    EXPECT_EQ(others, c.others) << c.in.front();
  }
  EXPECT_FALSE(is_preset_file("/p/README"));
  EXPECT_FALSE(is_preset_file("/p/.xmp"));
  EXPECT_TRUE(is_preset_file("a.Xmp"));
}

TEST(Links, AddressesAndOpening) {
  for (const char* id : {"app.help", "app.github", "app.feedback", "app.discord", "app.website", "app.kessimbra"}) {
    auto url = links::url_of(id);
    ASSERT_TRUE(url) << id;
    EXPECT_TRUE(url->starts_with("https://")) << *url;
  }
  for (const char* id : {"app.help ", "APP.HELP", "app.helps", ""}) EXPECT_FALSE(links::url_of(id)) << id;

  Services none;
  EXPECT_EQ(links::open(none, "https://x").error(), "can't open links here");
  Services shell;
  std::vector<std::string> opened;
  shell.open_url = [&](const std::string& url) -> Outcome {
    opened.push_back(url);
    if (url == "bad") return std::unexpected("no browser");
    return {};
  };
  EXPECT_EQ(links::open(shell, "https://x").value()["url"], json::Value("https://x"));
  EXPECT_EQ(links::open(shell, "bad").error(), "no browser");
  EXPECT_EQ(opened, (Paths{"https://x", "bad"}));
}

}  // namespace
}  // namespace ui
