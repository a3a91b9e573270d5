// Contact sheets: options, layout, the PDF's structure, and whole sheets
// checked by qpdf and pdfimages.
#include "engine/exporting/contact_sheet.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/testing.hpp"
#include "engine/exporting/run.hpp"
#include "engine/session/testing.hpp"

namespace engine::contact_sheet {
namespace {

using engine::testing::j;

// tool: what a command printed, its errors included.
std::string tool(const std::string& command) { return base::testing::run(command + " 2>&1"); }

// The shell's own lookup decides: exit status 0 means the tool is on the path. Checks that need
// qpdf or pdfimages ask here first, so a machine without them skips those checks and the rest of
// the test still counts.
bool have(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

TEST(ContactSheet, OptionsAndLayout) {
  // A4 is 595.28 × 841.89 points, and points × 150 / 72 gives 1240.17 and 1753.94, so both sides
  // are rounded to the nearest pixel. Three cells of 373 take 1119 of the 1240 pixels; the other
  // 121 lie outside the cells.
  auto a4 = layout(Options{});
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->pixel_width, 1240u);
  EXPECT_EQ(a4->pixel_height, 1754u);
  EXPECT_EQ(a4->cell_width, 373u);
  EXPECT_EQ(a4->cell_height, 408u);
  auto letter = layout(Options{"letter", true, 8, 10, true});
  EXPECT_EQ(letter->pixel_width, 1650u);
  EXPECT_EQ(letter->pixel_height, 1275u);
  EXPECT_EQ(letter->cell_width, 191u);
  EXPECT_EQ(letter->cell_height, 115u);

  struct Case {
    const char* params;
    const char* error;  // empty: accepted
  };
  // The second row has two mistakes and expects the one about the grid, which fixes the order of
  // the checks. The literals are split after \x93 because a hex escape swallows every hex digit
  // that follows, here the 8 or the 10.
  const Case cases[] = {
      {R"({"path":"/x.pdf","ids":[1],"id":2})", ""},
      {R"({"columns":0,"paper":"b5"})", "columns must be 1\xE2\x80\x93" "8 and rows 1\xE2\x80\x93" "10"},
      {R"({"columns":9})", "columns must be 1\xE2\x80\x93" "8 and rows 1\xE2\x80\x93" "10"},
      {R"({"rows":11})", "columns must be 1\xE2\x80\x93" "8 and rows 1\xE2\x80\x93" "10"},
      {R"({"paper":"A4"})", "paper must be a4 or letter"},
      {R"({"rowz":2})", "unknown field `rowz`, expected one of `paper`, `landscape`, `columns`, `rows`, `captions`"},
      {R"({"columns":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"landscape":1})", "invalid type: integer `1`, expected a boolean"},
      {"[]", "params must be an object"},
  };
  for (const auto& c : cases) {
    auto r = Options::parse(j(c.params));
    if (std::string_view(c.error).empty()) EXPECT_TRUE(r) << c.params;
    else EXPECT_EQ(r ? std::string("(ok)") : r.error(), c.error) << c.params;
  }
  // U+0085 is a control character of two bytes in UTF-8, and it becomes one space, not two.
  EXPECT_EQ(caption_text("a\tb\nc\xC2\x85" "d"), "a b c d");
}

// fake_sheet: n photos rendered as grey squares of the given size.
Prepared fake_sheet(std::size_t n, std::uint64_t side, Options options = {}) {
  Prepared p;
  p.options = options;
  for (std::size_t i = 0; i < n; ++i) {
    // The side is captured by value, since the closure is called by run after this function has
    // returned. Rendering this way needs neither a session nor a photo file.
    p.photos.emplace_back("IMG_" + std::to_string(i) + ".jpg", [side]() -> std::expected<raster::Image<raster::Rgba8>, std::string> {
      return raster::Image<raster::Rgba8>::filled(side, side, raster::Rgba8{90, 120, 150, 255});
    });
  }
  return p;
}

TEST(ContactSheet, PdfStructure) {
  auto always = [](std::size_t, const std::string&) { return true; };
  auto one = fake_sheet(1, 100).run(always);
  ASSERT_TRUE(one) << one.error();
  // The PDF holds binary JPEG data, zero bytes included; a string built from both iterators keeps
  // them, so find reaches text behind them.
  const std::string text(one->pdf.begin(), one->pdf.end());
  EXPECT_EQ(one->pages, 1u);
  EXPECT_TRUE(text.starts_with("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
  EXPECT_NE(text.find("<< /Type /Pages /Count 1 /Kids [3 0 R] >>"), std::string::npos);
  // The content stream is 35 bytes long, counted from q to Q. Its matrix stretches the unit square
  // of the image to the page size in points.
  EXPECT_NE(text.find("<<  /Length 35 >>\nstream\nq 595.28 0 0 841.89 0 0 cm /Im Do Q\nendstream"), std::string::npos);
  // Six entries are the free entry 0, the catalog, the page tree and three objects for the single
  // page.
  EXPECT_NE(text.find("xref\n0 6\n0000000000 65535 f \n"), std::string::npos);
  EXPECT_NE(text.find("trailer\n<< /Size 6 /Root 1 0 R >>"), std::string::npos);
  EXPECT_TRUE(text.ends_with("%%EOF\n"));

  // Twelve photos fill a page of 3 × 4, so the thirteenth opens a second one. With three objects a
  // page, the pages are objects 3 and 6, and the second page's image is object 8.
  auto two = fake_sheet(13, 100).run(always);
  ASSERT_TRUE(two);
  const std::string t2(two->pdf.begin(), two->pdf.end());
  EXPECT_EQ(two->pages, 2u);
  EXPECT_NE(t2.find("/Kids [3 0 R 6 0 R]"), std::string::npos);
  EXPECT_NE(t2.find("8 0 obj\n<< /Type /XObject /Subtype /Image /Width 1240 /Height 1754"), std::string::npos);

  auto letter = fake_sheet(1, 100, Options{"letter", false, 3, 4, false}).run(always);
  EXPECT_NE(std::string(letter->pdf.begin(), letter->pdf.end()).find("q 612.00 0 0 792.00 0 0 cm"), std::string::npos);

  // The callback refuses the first photo, and the run ends in an error instead of a shorter sheet.
  EXPECT_EQ(fake_sheet(2, 100).run([](std::size_t i, const std::string&) { return i != 0; }).error(),
            "Contact sheet cancelled");
  // A side of 400 is wider than the 373 pixels of a cell. The render must already fit; it is
  // refused, not scaled down.
  EXPECT_EQ(fake_sheet(1, 400).run(always).error(), "render exceeded contact sheet cell");
  raster::Image<raster::Rgba8> page = raster::Image<raster::Rgba8>::filled(10, 10, raster::Rgba8{255, 255, 255, 255});
  // Columns 6 to 10 would be needed, and the page ends at column 9.
  EXPECT_EQ(blit(page, raster::Image<raster::Rgba8>::filled(5, 5, raster::Rgba8{}), 6, 0).error(),
            "contact sheet image outside page");
  // Black at alpha 128 over white leaves 255 − 128 = 127 in each colour, and the page stays
  // opaque.
  ASSERT_TRUE(blit(page, raster::Image<raster::Rgba8>::filled(2, 2, raster::Rgba8{0, 0, 0, 128}), 0, 0));
  EXPECT_EQ(page.get(0, 0), (raster::Rgba8{127, 127, 127, 255}));
}

TEST(ContactSheet, Captions) {
  // M = ((373 − 16) div 2) div 7 = 25 characters in an A4 cell of 3 columns.
  struct Case {
    std::string name;
    std::uint64_t cell;
    std::string want;
  };
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  // Thirty characters don't fit in 25, so 12 from the front, the ellipsis and 12 from the back
  // remain. At 40 pixels the formula gives ((40 − 16) div 2) div 7 = 1, which is raised to three.
  const Case cases[] = {
      {thirty, 373, "abcdefghijkl\xE2\x80\xA6stuvwxyz0123"},
      {"IMG_0001.jpg", 373, "IMG_0001.jpg"},
      {"a\tb.jpg", 373, "a b.jpg"},
      // Cut by user-perceived characters: an accented letter stays whole.
      {"e\xCC\x81" + thirty, 373, "e\xCC\x81" "abcdefghijk\xE2\x80\xA6stuvwxyz0123"},
      // A narrow cell still shows three characters.
      {"abcdefgh", 40, "a\xE2\x80\xA6h"},
      {"abc", 40, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(caption_label(c.name, c.cell), c.want) << c.name;

  const auto strip = caption_strip("IMG_0001.jpg", 373);
  EXPECT_EQ(strip.width, 357u);
  EXPECT_EQ(strip.height, 28u);
  std::uint8_t darkest = 255;
  std::uint64_t inked = 0;
  for (const auto& p : strip.pixels) {
    // Red alone is enough to find ink, because the caption is grey on white.
    darkest = std::min(darkest, p[0]);
    inked += p[0] != 255;
    EXPECT_EQ(p[3], 255);
  }
  EXPECT_LE(darkest, 40);
  EXPECT_GT(inked, 100u);
  // Centred: the ink keeps away from both ends.
  for (std::uint64_t y = 0; y < 28; ++y) {
    EXPECT_EQ(strip.get(0, y)[0], 255);
    EXPECT_EQ(strip.get(356, y)[0], 255);
  }
}

TEST(ContactSheet, ThroughTheCommand) {
  base::testing::TempDir dir;
  Session s = Session::with_demo();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, photo] : s.catalog.photos()) ids.push_back(id.value);
  // Sorting makes the choice independent of the catalog's iteration order. The cap of 13 is one
  // more than a page holds, so a large enough demo catalog also tests the page break.
  std::sort(ids.begin(), ids.end());
  ids.resize(std::min<std::size_t>(ids.size(), 13));
  std::string list;
  for (auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  const std::string path = (dir.path() / "sheet.pdf").string();
  const std::string bare = (dir.path() / "bare.pdf").string();
  auto plain_run = s.execute("export.contactSheet",
                             j(("{\"path\":\"" + bare + "\",\"captions\":false,\"ids\":[" + list + "]}").c_str()));
  ASSERT_TRUE(plain_run) << plain_run.error().message();
  auto r = s.execute("export.contactSheet", j(("{\"path\":\"" + path + "\",\"ids\":[" + list + "]}").c_str()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(std::filesystem::file_size(path), std::filesystem::file_size(bare));
  EXPECT_EQ(*r->find("path"), json::Value(path));
  EXPECT_EQ(r->find("photos")->unsigned_integer(), ids.size());
  EXPECT_EQ(r->find("bytes")->unsigned_integer(), std::filesystem::file_size(path));
  // This rounds up: 12 photos give 23 / 12 = 1 page and 13 give 24 / 12 = 2.
  const std::uint64_t pages = (ids.size() + 11) / 12;
  EXPECT_EQ(r->find("pages")->unsigned_integer(), pages);
  if (have("qpdf")) {
    const std::string check = tool("qpdf --check '" + path + "'");
    EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
  }
  if (have("pdfimages")) {
    const std::string images = tool("pdfimages -list '" + path + "'");
    EXPECT_NE(images.find("1240  1754  rgb     3   8  jpeg"), std::string::npos) << images;
  }
  auto prepared = prepare(s, j(R"({"captions":false,"ids":[]})"));
  EXPECT_EQ(prepared.error(), "select between 1 and 1000 photos");
  EXPECT_EQ(prepare(s, j(R"({"captions":false,"ids":[-1]})")).error(), "ids must contain only photo ids");
  EXPECT_EQ(prepare(s, j(R"({"captions":false,"ids":"x"})")).error(), "ids must be an array of photo ids");
}

}  // namespace
}  // namespace engine::contact_sheet
