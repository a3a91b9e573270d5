#include "services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing.hpp"
#include "codecs/png_codec.hpp"

namespace {

using namespace ombrevalis;
namespace fs = std::filesystem;
using ui::pick::PickRequest;

TEST(Services, RequestsBecomeDialogs) {
  auto folder = dialog_for(PickRequest::folder("Open Library"));
  EXPECT_EQ(folder.kind, platform::DialogKind::folder);
  EXPECT_FALSE(folder.filter_name);
  EXPECT_TRUE(folder.extensions.empty());
  EXPECT_FALSE(folder.file_name);
  // An absent title stays absent, and extensions are kept as given: the upper-case pattern appears
  // only once the arguments are built, as "txt" becomes "*.txt *.TXT" below.
  auto files = dialog_for(PickRequest::files(std::nullopt, "Photos", {"jpg"}));
  EXPECT_EQ(files.kind, platform::DialogKind::open_many);
  EXPECT_FALSE(files.title);
  EXPECT_EQ(files.extensions, std::vector<std::string>{"jpg"});
  auto save = dialog_for(PickRequest::save("Export Keywords", "Keyword Lists", {"txt"}, "k.txt"));
  EXPECT_EQ(platform::dialog_arguments(save),
            (std::vector<std::string>{"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                      "--title=Export Keywords", "--filename=k.txt",
                                      "--file-filter=Keyword Lists | *.txt *.TXT"}));
}

TEST(Services, TheRecordAsThisPlatformFillsIt) {
  std::vector<std::vector<std::string>> started;
  // Exit status 0 with two lines of output: calls for one path must keep the first line, while the
  // photo pick keeps both.
  platform::Runner run = [&](const std::vector<std::string>& argv, platform::Wait) -> std::expected<platform::Ran, std::string> {
    started.push_back(argv);
    return platform::Ran{0, "/home/u/a.txt\n/home/u/b.txt\n"};
  };
  std::atomic<int> repaints{0};
  auto s = make_services([&] { repaints++; }, std::filesystem::path("/cfg/logs/ombrevalis.log"), run, platform::no_portal);
  EXPECT_EQ(s.log_path, "/cfg/logs/ombrevalis.log");
  EXPECT_EQ(s.save_keyword_list("keywords.txt"), "/home/u/a.txt");
  // Index 5 follows the program, three flags and the title, the same order as in the test above.
  EXPECT_EQ(started.back()[5], "--filename=keywords.txt");
  EXPECT_EQ(s.pick_tracklog(), std::vector<std::string>{"/home/u/a.txt"});  // one file at most
  EXPECT_EQ(s.pick_photos().size(), 2u);
  base::testing::TempDir t;
  const std::uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(s.write_file((t / "sheets/a.bin").string(), five));
  EXPECT_EQ(base::testing::read_file(t / "sheets/a.bin"), std::string("\1\2\3\4\5"));
  std::thread writer([&, shared = s.write_file_shared] { EXPECT_TRUE((*shared)((t / "b/c.bin").string(), five)); });
  writer.join();
  EXPECT_EQ(fs::file_size(t / "b/c.bin"), 5u);
  // The write above made "sheets" a folder, so writing a file there must fail. The 2 added to the
  // length covers the ": " after the path.
  EXPECT_EQ(s.write_file((t / "sheets").string(), five).error().substr(0, (t / "sheets").string().size() + 2),
            (t / "sheets").string() + ": ");
  auto png = s.encode_png(raster::Image<raster::Rgba8>::filled(3, 2, {10, 20, 30, 128}));
  auto dims = codecs::png_codec::header(png);
  ASSERT_TRUE(dims);
  EXPECT_EQ(dims->width, 3u);
  EXPECT_EQ(dims->height, 2u);
  EXPECT_TRUE(s.encode_png(raster::Image<raster::Rgba8>{}).empty());  // nothing to encode: no bytes
  EXPECT_EQ(s.open_url("http://x").error(), "only https links are opened");
  EXPECT_FALSE(s.backup_library);
  EXPECT_FALSE(s.restore_library);
  EXPECT_FALSE(s.system_theme);

  auto rx = s.pick(PickRequest::file("Import Lightroom Catalog", "Lightroom Classic Catalog", {"lrcat"}));
  ASSERT_TRUE(rx);
  ui::Paths got;
  ASSERT_EQ(rx->recv_for(std::chrono::seconds(30), got), ui::Recv::value);
  EXPECT_EQ(got, std::vector<std::string>{"/home/u/a.txt"});
  // The dialog's thread asks for a repaint after answering (and must be
  // done with this test's counter before it ends).
  for (int i = 0; i < 30000 && repaints.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Exactly one: the direct calls above asked for no repaint.
  EXPECT_EQ(repaints.load(), 1);

  ui::Services none = make_services({}, std::nullopt, run, platform::no_portal);
  EXPECT_FALSE(none.log_path);
}

}  // namespace
