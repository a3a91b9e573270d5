#include "catalog/limits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "catalog/catalog.hpp"
#include "catalog/op.hpp"
#include "catalog/testing.hpp"

namespace {

namespace limits = catalog::limits;
using catalog::model::PhotoId;
namespace ops = catalog::ops;

std::string times(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(TextLimits, CountsCharactersOrBytes) {
  EXPECT_EQ(limits::limit_text(limits::kName), "1,000 characters");
  EXPECT_EQ(limits::limit_text(limits::kLongText), "64 KiB");
  EXPECT_EQ(limits::limit_text(limits::kPerson), "200 characters");
  struct Case {
    std::string text;
    limits::Limit limit;
    bool fits;
  };
  const Case cases[] = {
      {times("a", 1000), limits::kName, true},
      {times("a", 1001), limits::kName, false},
      {times("\u00e9", 1000), limits::kName, true},  // 2,000 bytes, 1,000 characters
      {times("\u00e9", 1001), limits::kName, false},
      {times("\U0001F600", 1000), limits::kName, true},
      {times("a", 65536), limits::kLongText, true},
      {times("a", 65537), limits::kLongText, false},
      {times("\u00e9", 32768), limits::kLongText, true},  // bytes count
      {times("\u00e9", 32769), limits::kLongText, false},
      {times("\xff", 1000), limits::kName, true},  // a byte of a broken sequence is one
      {times("\xff", 1001), limits::kName, false},
  };
  for (const auto& c : cases) EXPECT_EQ(limits::fits(c.text, c.limit), c.fits) << c.text.size();
  EXPECT_EQ(limits::too_long("title", times("a", 1001)), "`title` is longer than 1,000 characters");
  EXPECT_EQ(limits::too_long("caption", times("a", 65537)), "`caption` is longer than 64 KiB");
  EXPECT_EQ(limits::too_long("caption", times("a", 65536)), std::nullopt);
  // Cut to fit on a whole character.
  EXPECT_EQ(limits::cut(times("\u00e9", 1001), limits::kName), times("\u00e9", 1000));
  EXPECT_EQ(limits::cut("a" + times("\u00e9", 32768), limits::kLongText), "a" + times("\u00e9", 32767));
  EXPECT_EQ(limits::cut("short", limits::kName), "short");
}

TEST(TextLimits, OneTableForEveryField) {
  for (const auto& f : limits::fields()) {
    EXPECT_EQ(limits::field(f.key), &f) << f.key;
    EXPECT_FALSE(f.what.empty()) << f.key;
  }
  EXPECT_EQ(limits::field("person")->limit, limits::kPerson);
  EXPECT_EQ(limits::field("caption")->limit, limits::kLongText);
  EXPECT_EQ(limits::field("city")->limit, limits::kName);
  EXPECT_EQ(limits::field("nothing"), nullptr);
}

// The texts of the operations the catalog stores: each past its limit is
// named; a metadata text the photo already holds is not looked at again.
TEST(TextLimits, OperationsNameTheTextPastItsLimit) {
  catalog::Catalog c;
  catalog::testing::must(c, ops::AddPhoto{catalog::testing::photo(1)});
  auto meta = c.photo(PhotoId{1})->meta;
  meta.caption = times("a", 65537);
  EXPECT_EQ(limits::op_too_long(catalog::Op(ops::SetMeta{PhotoId{1}, meta}), &c), "`caption` is longer than 64 KiB");
  meta.caption = times("a", 65536);
  EXPECT_EQ(limits::op_too_long(catalog::Op(ops::SetMeta{PhotoId{1}, meta}), &c), std::nullopt);
  meta.keywords = {"ok", times("k", 1001)};
  EXPECT_EQ(limits::op_too_long(catalog::Op(ops::Batch{{catalog::Op(ops::SetMeta{PhotoId{1}, meta})}}), &c),
            "`keywords` is longer than 1,000 characters");
  catalog::model::Album album;
  album.name = times("n", 1001);
  EXPECT_EQ(limits::op_too_long(catalog::Op(ops::AddAlbum{album})), "`name` is longer than 1,000 characters");
  EXPECT_EQ(limits::op_too_long(catalog::Op(ops::SetKeyword{times("k", 1001), std::nullopt})),
            "`keyword` is longer than 1,000 characters");
  // A caption stored before (read whole from an older library) stands in
  // the way of no other change.
  auto old = c.photo(PhotoId{1})->meta;
  old.caption = times("a", 70000);
  catalog::testing::must(c, ops::SetMeta{PhotoId{1}, old});
  old.title = "New title";
  EXPECT_EQ(limits::op_too_long(catalog::Op(ops::SetMeta{PhotoId{1}, old}), &c), std::nullopt);
  // Read from a file, every text is cut to fit.
  old.title = times("t", 1200);
  EXPECT_TRUE(limits::cut_meta(old));
  EXPECT_EQ(old.title.size(), 1000u);
  EXPECT_EQ(old.caption.size(), 65536u);
  EXPECT_EQ(limits::meta_too_long(old), std::nullopt);
  EXPECT_FALSE(limits::cut_meta(old));

  // A list holds at most 20,000 entries: more keywords are refused, and
  // from a file the first 20,000 are kept; the camera's names from a file
  // are cut like any name, and what was cut is named.
  catalog::testing::must(c, ops::AddPhoto{catalog::testing::photo(2)});
  auto many = c.photo(PhotoId{2})->meta;
  for (int k = 0; k < 20001; ++k) many.keywords.push_back("k" + std::to_string(k));
  EXPECT_EQ(limits::meta_too_long(many), "`keywords` holds more than 20,000 entries");
  EXPECT_EQ(limits::op_too_long(catalog::Op(ops::SetMeta{PhotoId{2}, many}), &c), "`keywords` holds more than 20,000 entries");
  many.make = times("m", 60000);
  many.lens = times("l", 1001);
  std::vector<std::string_view> cut;
  EXPECT_TRUE(limits::cut_meta(many, &cut));
  EXPECT_EQ(cut, (std::vector<std::string_view>{"make", "lens", "keywords"}));
  EXPECT_EQ(many.keywords.size(), 20000u);
  EXPECT_EQ(many.keywords.back(), "k19999");
  EXPECT_EQ(many.make.size(), 1000u);
  EXPECT_EQ(many.lens.size(), 1000u);
  EXPECT_EQ(limits::meta_too_long(many), std::nullopt);
  EXPECT_EQ(limits::cut_note(cut), "some texts were longer than the library keeps and were cut: make, lens, keywords");
  EXPECT_EQ(limits::list_too_long("synonyms", 20000), std::nullopt);
  EXPECT_EQ(limits::list_too_long("synonyms", 100000), "`synonyms` holds more than 20,000 entries");
}

}  // namespace
