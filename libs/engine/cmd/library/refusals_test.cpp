// Refused library, photo and album commands change nothing: the catalog,
// the view, the selection and the undo stack are compared around a table
// of bad calls.
#include <gtest/gtest.h>

#include "catalog/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace library_refusals_test {

using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;

// The snapshots are compared once, after the whole table has run, so a mismatch at the end shows
// that some row changed the session but not which one. Only a command that is wrongly accepted is
// reported with its own name.
TEST(LibraryRefusals, ChangeNothing) {
  auto s = engine::testing::session_with(4);
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(1, "Trip", {}, false, {1})});
  // The source command refuses an album that is a folder, and the table's row with album id 2
  // relies on this one.
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(2, "Folder", {}, true)});
  // Two photos are selected and the second is active, so a command that replaced the selection or
  // moved the active photo would show.
  s.selection.ids = {P(1), P(2)};
  s.selection.active = P(2);
  // These are copies, not references, so a later change to the session cannot reach them.
  const auto revision = s.catalog.revision();
  const auto selection = s.selection;
  const auto source = s.source;
  const auto filter = s.filter;
  const auto sort = s.sort;
  const auto steps = s.undo.size();
  // Rows with ids 1 and 99 mix a photo that exists with one that does not: the whole command has
  // to be refused, not carried out for photo 1 alone.
  for (const auto& [id, params] : std::vector<std::pair<std::string, std::string>>{
           {"library.source", R"({"kind":"folder"})"},
           {"library.source", R"({"kind":"album","id":2})"},
           {"library.filter", R"({"rating":"x"})"},
           {"library.sort", R"({"key":"random","seed":-1})"},
           {"library.shuffle", R"({"seed":1.5})"},
           {"library.groups", R"({"by":"week"})"},
           {"library.select", R"({"ids":[1,99]})"},
           {"library.selectBy", R"({"flag":null})"},
           {"library.selectBy", R"({"rating":2,"ratingOp":"lt"})"},
           {"photo.rate", R"({"rating":6})"},
           {"photo.flag", R"({"flag":"maybe"})"},
           {"photo.label", "{}"},
           {"photo.increaseRating", R"({"ids":[1,99]})"},
           {"photo.delete", R"({"ids":[1,99]})"},
           {"photo.setMeta", R"({"gps":[0,181]})"},
           {"photo.setRegion", R"({"index":0,"rect":{"x0":0,"y0":0,"x1":0.001,"y1":1}})"},
           {"album.create", R"({"name":" "})"},
           {"album.setRules", R"({"id":1,"rules":{}})"},
           {"album.reorder", R"({"id":1,"before":2})"},
           {"album.addPhotos", R"({"id":2})"},
           {"album.delete", R"({"id":9})"},
           {"library.removeFolder", R"({"path":"/"})"},
           {"folder.label", R"({"path":"/Photos/2024","label":"mauve"})"},
       }) {
    // EXPECT, not ASSERT, lets the remaining rows run after a failure.
    EXPECT_FALSE(s.execute(id, j(params))) << id << " " << params;
  }
  EXPECT_EQ(s.catalog.revision(), revision);
  EXPECT_EQ(s.selection, selection);
  EXPECT_EQ(s.source, source);
  EXPECT_EQ(s.filter, filter);
  EXPECT_EQ(s.sort, sort);
  EXPECT_EQ(s.undo.size(), steps);
}

}  // namespace
}  // namespace engine
