// The develop-state queries through Session::execute.
#include <gtest/gtest.h>

#include "develop/controls.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace query_develop_test {

using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;

TEST(DevelopQueries, SettingsAlwaysNameTheirProcess) {
  auto s = engine::testing::session_with(2);
  auto first = *s.catalog.photo(P(2))->develop;
  // Only photo 2 is moved to process 1; photo 1 keeps what session_with gave it, so the answers
  // below, 1 and 2, show that the number is read from each photo.
  first.process.value = 1;
  catalog::testing::must(s.catalog, ops::SetDevelop{P(2), catalog::model::make_settings(first), "Process", {}});
  EXPECT_EQ(s.execute("develop.get", j(R"({"id":2})"))->find("process")->unsigned_integer(), 1u);
  EXPECT_EQ(s.execute("develop.get", j(R"({"id":1})"))->find("process")->unsigned_integer(), 2u);
  EXPECT_EQ(s.execute("develop.get", j("{}")).error().message(), "invalid parameters for `develop.get`: no photo");
}

TEST(DevelopQueries, ControlsWithSectionsAndPerItemRows) {
  auto s = engine::testing::session_with(1);
  const std::size_t all = develop::controls::CONTROLS.size();
  std::size_t detail = 0;
  for (const auto& c : develop::controls::CONTROLS) detail += c.section == develop::controls::Section::Detail;
  struct Case {
    const char* params;
    std::size_t rows;
  };
  // A section may be written as text or as an object with one key. The match is case-sensitive,
  // and a section that does not read ("Detail", 5) lists all controls instead of failing.
  const Case cases[] = {{"{}", all}, {R"({"section":"detail"})", detail}, {R"({"section":{"detail":null}})", detail},
                        {R"({"section":"Detail"})", all}, {R"({"section":5})", all}};
  for (const auto& c : cases) EXPECT_EQ(s.execute("develop.controls", j(c.params))->as_array().size(), c.rows) << c.params;
  // Without an active photo the values are the defaults.
  const json::Value listed = *s.execute("develop.controls", j("{}"));
  const auto& exposure = listed.as_array()[0];
  EXPECT_EQ(exposure.find("value")->number(), exposure.find("default")->number());

  auto settings = *s.catalog.photo(P(1))->develop;
  // Two point colors give the section one group of rows per item, so the ids run from pointColor.0
  // to pointColor.1.
  settings.point_colors.resize(2);
  catalog::testing::must(s.catalog, ops::SetDevelop{P(1), catalog::model::make_settings(settings), "Point Color", {}});
  s.selection.active = P(1);
  // const auto copies the rows, because the result they belong to is a temporary that ends with
  // this statement.
  const auto rows = s.execute("develop.controls", j(R"({"section":"pointColor"})"))->as_array();
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows.front().find("id")->as_string().starts_with("pointColor.0.")) << rows.front().find("id")->as_string();
  EXPECT_TRUE(rows.back().find("id")->as_string().starts_with("pointColor.1.")) << rows.back().find("id")->as_string();
  for (const auto& r : rows) EXPECT_TRUE(r.find("value")->is_number()) << r.find("id")->as_string();
}

TEST(DevelopQueries, PresetsProfilesAndHistory) {
  auto s = engine::testing::session_with(2);
  // The id "nothing" matches no profile: it must neither add a row nor count as a favorite, hence
  // the single favorite below.
  s.profile_favorites = {"zv.vivid", "nothing"};
  s.lut_profiles.push_back({"lut:teal", "Teal", "Imported", "/luts/teal.cube"});
  const auto profiles = s.execute("profiles.list", j("{}"))->as_array();
  ASSERT_EQ(profiles.size(), 23u);
  EXPECT_EQ(json::to_text(profiles[2]), R"({"favorite":true,"group":"Basic","id":"zv.vivid","name":"Vivid"})");
  EXPECT_EQ(json::to_text(profiles[22]), R"({"favorite":false,"group":"Imported","id":"lut:teal","imported":true,"name":"Teal"})");
  std::size_t favorites = 0;
  for (const auto& p : profiles) favorites += p.find("favorite")->as_bool();
  EXPECT_EQ(favorites, 1u);

  // Naming an existing photo is not enough: the command is unavailable until some photo is active,
  // and then id may still point at another one.
  EXPECT_EQ(s.execute("history.list", j(R"({"id":1})")).error().message(),
            "command `history.list` is not available right now: no photo selected");
  s.selection.active = P(1);
  // The record is copied, edited and put back by removing and adding it, so the copy has to be
  // made before RemovePhoto.
  auto photo = *s.catalog.photo(P(2));
  photo.history = {{"Import", photo.develop}, {"Exposure", photo.develop}};
  photo.history_cursor = 0;
  photo.versions = {{"Warm", "2024-03-01T10:00:00", photo.develop, false}};
  catalog::testing::must(s.catalog, ops::RemovePhoto{P(2)});
  catalog::testing::must(s.catalog, ops::AddPhoto{photo});
  EXPECT_EQ(json::to_text(*s.execute("history.list", j(R"({"id":2})"))),
            R"({"cursor":0,"history":["Import","Exposure"],"versions":[{"created":"2024-03-01T10:00:00","name":"Warm"}]})");
  // Without an id the active photo 1 answers. Its missing cursor is null, unlike photo 2's cursor
  // 0, which is a real position.
  EXPECT_EQ(json::to_text(*s.execute("history.list", j("{}"))), R"({"cursor":null,"history":[],"versions":[]})");
}

}  // namespace query_develop_test
}  // namespace engine
