/*
 * Checks reference decoding on its own, then whole documents through parse. The documents cover
 * what the tree keeps or drops, how mismatched and missing end tags are handled, and the exact
 * values at which the size limits take effect.
 */
#include <gtest/gtest.h>

#include <string>

#include "lensdb/xml.hpp"

namespace {

using lensdb::xml::entity;
using lensdb::xml::parse;
using lensdb::xml::unescape;

TEST(LensXml, References) {
  const struct {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"lt", "<"},        {"gt", ">"},          {"amp", "&"},        {"quot", "\""},     {"apos", "'"},
      {"#65", "A"},       {"#x41", "A"},        {"#x4a", "J"},       {"#x4A", "J"},      {"#+65", "A"},
      {"#x+41", "A"},     {"#x10FFFF", "\xF4\x8F\xBF\xBF"},          {"#xD800", std::nullopt},
      {"#x110000", std::nullopt},               {"#", std::nullopt}, {"#x", std::nullopt},
      {"#X41", std::nullopt},                   {"#-65", std::nullopt},                  {"nbsp", std::nullopt},
      {"#4294967296", std::nullopt},            {"#6 5", std::nullopt},
  };
  // The name is printed on failure, since the loop would not otherwise show which case broke.
  for (const auto& c : cases) EXPECT_EQ(entity(c.name), c.want) << c.name;
  // The first ampersand's search for a semicolon runs on into "&amp;" and finds no known name, yet
  // "&amp;" itself must still be replaced.
  EXPECT_EQ(unescape("AT&T &amp; &lt;&#x41;&nbsp;&"), "AT&T & <A&nbsp;&");
}

TEST(LensXml, TreeTextAttributesAndReferences) {
  const auto root = parse(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"latin1\"?><!DOCTYPE x [<!ENTITY e \"E\">]>"
      "<a k=\"1&amp;2\" k=\"second\" bad><!-- c --><b>&#x41;&#65;&amp;&nbsp;&#xD800;&e;</b>x<![CDATA[<&>]]>y"
      "<c v=\"&e;\"/></a>");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->name, "#root");
  ASSERT_EQ(root->children.size(), 1u);
  const auto& a = root->children[0];
  EXPECT_EQ(a.name, "a");
  // Both k attributes are kept, while bad has no value and is left out.
  ASSERT_EQ(a.attrs.size(), 2u);
  EXPECT_EQ(a.attr("k"), "1&2");
  EXPECT_EQ(a.attrs[1].second, "second");
  // Text on both sides of the child element and the CDATA section is joined, without the child's
  // own text.
  EXPECT_EQ(a.text, "x<&>y");
  // Unknown references vanish from text, including e, although the document type declares it.
  EXPECT_EQ(a.first("b")->text, "AA&");
  // In an attribute the same unknown reference stays as written.
  EXPECT_EQ(a.first("c")->attr("v"), "&e;");
}

TEST(LensXml, LenientClosingAndLimits) {
  // Any end tag closes the innermost element; unclosed ones close at the end.
  auto root = parse("<lensdatabase><camera><maker>M</maker></lens><lens>");
  ASSERT_TRUE(root);
  // The stray lens end tag closed the camera, so the following lens becomes its sibling and not
  // its child.
  const auto& db = root->children.at(0);
  EXPECT_EQ(db.kids("camera").size(), 1u);
  EXPECT_EQ(db.kids("lens").size(), 1u);

  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    return s;
  };
  EXPECT_TRUE(parse(nested(32)));
  auto deep = parse(nested(33));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "lens database: file too large or too deeply nested");
  // An empty element inside 32 open ones counts as the 33rd level.
  EXPECT_FALSE(parse(nested(32) + "<x/>"));

  std::string many = "<r>";
  // Together with the outer r this makes exactly 500,000 elements, the largest number accepted.
  for (int i = 0; i < 499'999; ++i) many += "<e/>";
  EXPECT_TRUE(parse(many));
  EXPECT_FALSE(parse(many + "<e/>"));

  // Reference errors and stray end tags.
  EXPECT_EQ(parse("<a>R&D;</a>")->children[0].text, "R");
  // An ampersand without its semicolon is an error in text, whereas unescape leaves it alone in an
  // attribute. An end tag with nothing open is also an error.
  for (const char* bad : {"<a>R&D</a>", "<a>R&D<b/></a>", "</a>", "<a>x &amp & y</a>"}) {
    const auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), lensdb::Error::Kind::InvalidXml) << bad;
    EXPECT_EQ(r.error().message().rfind("lens database: invalid XML: ", 0), 0u);
  }
}

}  // namespace
