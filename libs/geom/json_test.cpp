/*
 * Fixes the JSON text of the geometry types in both directions: the exact output, the looser forms
 * accepted on input, and the start of the error messages. Everything goes through json::to_text
 * and json::from_text, so the descriptors are tested together with the JSON layer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "geom/json.hpp"

namespace {

using geom::Orientation;
using geom::Point;

// Gives the message of a failed read, or "ok" when the read succeeds, which then fails the prefix
// test below.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

TEST(GeomJson, WrittenForms) {
  EXPECT_EQ(json::to_text(Point{1, 2}), R"({"x":1.0,"y":2.0})");
  EXPECT_EQ(json::to_text(geom::Rect{0, 0.5, 1e-6, 1e16}), R"({"x0":0.0,"y0":0.5,"x1":1e-6,"y1":1e+16})");
  EXPECT_EQ(json::to_text(geom::crop::CropGeometry{}), R"({"rect":{"x0":0.0,"y0":0.0,"x1":1.0,"y1":1.0},"angle":0.0})");
  EXPECT_EQ(json::to_text(Orientation::Rotate90), R"("Rotate90")");
  EXPECT_EQ(json::to_text(geom::homography::Homography::identity()), "[1.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0]");
  const std::vector<std::array<Point, 2>> segments{{Point{0, 0}, Point{1, 1}}};
  EXPECT_EQ(json::to_text(segments), R"([[{"x":0.0,"y":0.0},{"x":1.0,"y":1.0}]])");
  const std::optional<Point> none;
  EXPECT_EQ(json::to_text(none), "null");
  // JSON has no NaN number, so null is written; reading null into a double is an error, so such a
  // point does not survive a round trip.
  EXPECT_EQ(json::to_text(Point{NAN, 1}), R"({"x":null,"y":1.0})");
}

TEST(GeomJson, ReadingAcceptsObjectsArraysAndNames) {
  EXPECT_EQ(json::from_text<Point>(R"({"y":2,"x":1})").value(), (Point{1, 2}));
  EXPECT_EQ(json::from_text<Point>("[1, 2]").value(), (Point{1, 2}));
  // Unknown keys are ignored, while missing and repeated ones are errors in the test below.
  EXPECT_EQ(json::from_text<Point>(R"({"x":1,"y":2,"z":3})").value(), (Point{1, 2}));
  EXPECT_EQ(json::from_text<Orientation>(R"("Rotate90")").value(), Orientation::Rotate90);
  EXPECT_EQ(json::from_text<Orientation>(R"({"Transpose":null})").value(), Orientation::Transpose);
  // The array form nests: the rectangle is given by its four values and the angle follows.
  EXPECT_EQ(json::from_text<geom::crop::CropGeometry>(R"([[0,0,1,1],5])").value().angle, 5.0);
  EXPECT_TRUE(json::from_text<geom::homography::Homography>("[1,0,0,0,1,0,0,0,1]"));
}

TEST(GeomJson, ReadingErrorsNameWhatIsWrong) {
  const struct {
    std::string got;
    std::string want_start;
  } cases[] = {
      {read_error<Point>(R"({"x":1})"), "missing field `y`"},
      {read_error<Point>(R"({"x":1,"x":2,"y":1})"), "duplicate field `x`"},
      {read_error<Point>("[1]"), "invalid length 1, expected struct Point with 2 elements"},
      {read_error<Point>(R"({"x":null,"y":1})"), "invalid type: null, expected f64"},
      {read_error<Point>(R"("p")"), "invalid type: string \"p\", expected struct Point"},
      {read_error<Orientation>(R"("rotate90")"), "unknown variant `rotate90`, expected one of `Normal`, `FlipH`"},
      {read_error<geom::homography::Homography>("[1,0,0,0,1,0,0,0]"), "invalid length 8"},
      {read_error<geom::homography::Homography>("[1,0,0,0,1,0,0,0,null]"), "invalid type: null"},
  };
  for (const auto& c : cases) {
    // rfind with position 0 can match only at the start, so the message must begin with want_start
    // and may go on with more.
    EXPECT_EQ(c.got.rfind(c.want_start, 0), 0u) << c.got;
  }
}

}  // namespace
