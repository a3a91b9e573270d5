/*
 * Drives the XML reader over short in-memory documents and compares what it yields with literal
 * expectations. Many cases go through trace, which flattens a whole run into strings ending in
 * either eof or a single error entry, so a test can compare the full list or look only at back().
 * The others step a Reader or an Attributes by hand, where exact offsets, repeated errors or
 * errors inside one tag matter, or call the name helpers directly.
 */
#include "meta/xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using meta::xml::Kind;

// trace renders the events of a text, one per entry, or the error.
std::vector<std::string> trace(std::string_view text, meta::xml::Options opt = {}) {
  std::vector<std::string> out;
  meta::xml::Reader r(text, opt);
  for (;;) {
    auto ev = r.next();
    // The entries gathered so far stay in front of the error, so back() is the error whenever the
    // run fails.
    if (!ev) {
      out.push_back("error: " + ev.error().message());
      return out;
    }
    std::string s;
    switch (ev->kind) {
      case Kind::Start: s = "start " + std::string(ev->name); break;
      case Kind::Empty: s = "empty " + std::string(ev->name); break;
      case Kind::End: s = "end " + std::string(ev->name); break;
      case Kind::Text: s = "text [" + std::string(ev->content) + "]"; break;
      case Kind::CData: s = "cdata [" + std::string(ev->content) + "]"; break;
      case Kind::Reference: s = "ref " + std::string(ev->name); break;
      case Kind::Comment: s = "comment [" + std::string(ev->content) + "]"; break;
      case Kind::Declaration: s = "decl"; break;
      case Kind::Instruction: s = "pi " + std::string(ev->name); break;
      case Kind::DocType: s = "doctype"; break;
      case Kind::Eof: s = "eof"; break;
    }
    // Offsets cover the token exactly.
    EXPECT_LE(ev->start, ev->end);
    EXPECT_LE(ev->end, text.size());
    if (ev->kind == Kind::Start || ev->kind == Kind::Empty || ev->kind == Kind::End) {
      // The range is half-open: start is the `<` itself and end is one past the `>`, hence the - 1
      // below.
      EXPECT_EQ(text[ev->start], '<');
      EXPECT_EQ(text[ev->end - 1], '>');
    }
    out.push_back(s);
    if (ev->kind == Kind::Eof) return out;
  }
}

TEST(XmlReader, EventsWithOffsets) {
  const std::string text =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"a>b\">]><?xpacket begin=\"\"?>"
      "<a x=\"1\"> t &amp; &#x41;<b/><!-- -- ok --><![CDATA[<raw>&]]></a >";
  // Text is split around references, so ` t &amp; &#x41;` gives the text ` t `, a reference, the
  // text of one space and another reference, whose names carry neither `&` nor `;`. The `>` inside
  // the quoted entity value must not end the DOCTYPE.
  EXPECT_EQ(trace(text), (std::vector<std::string>{
                             "decl", "doctype", "pi xpacket", "start a", "text [ t ]", "ref amp", "text [ ]",
                             "ref #x41", "empty b", "comment [ -- ok ]", "cdata [<raw>&]", "end a", "eof"}));
  meta::xml::Reader r("ab<c d='1'/>");
  auto t = r.next();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->start, 0u);
  EXPECT_EQ(t->end, 2u);
  auto e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->start, 2u);
  // The tag `<c d='1'/>` is 10 bytes long and starts at 2, so it ends at 12.
  EXPECT_EQ(e->end, 12u);
}

TEST(XmlReader, EndTagChecks) {
  // `<a>` and `<b>` fill bytes 0 to 5, so the offending end tag starts at byte 6.
  EXPECT_EQ(trace("<a><b></a></b>").back(), "error: mismatched end tag: expected `b`, found `a` at byte 6");
  meta::xml::Options loose;
  // This turns off the comparison of names, not the count of open elements: a surplus end tag
  // still fails, as the `<a></a></a>` case shows.
  loose.check_end_names = false;
  EXPECT_EQ(trace("<a><b></a></b>", loose),
            (std::vector<std::string>{"start a", "start b", "end a", "end b", "eof"}));
  EXPECT_EQ(trace("</a>").back(), "error: unexpected end tag `a` at byte 0");
  EXPECT_EQ(trace("<a></a></a>", loose).back(), "error: unexpected end tag `a` at byte 7");
  // Unclosed elements at the end are the caller's business.
  EXPECT_EQ(trace("<a><b>"), (std::vector<std::string>{"start a", "start b", "eof"}));
}

TEST(XmlReader, Errors) {
  struct Case {
    // A string_view and not a C string, because some rows hold a NUL byte and must pass their
    // length; the expected messages show that byte as \x00.
    std::string_view text;
    const char* error;
  } cases[] = {
      {"<a", "unclosed tag at byte 0"},
      {"<a b=\">\"", "unclosed tag at byte 0"},
      {"x<!-- y", "unclosed comment at byte 1"},
      {"<![CDATA[x", "unclosed CDATA section at byte 0"},
      {"<?pi", "unclosed processing instruction at byte 0"},
      {"<!DOCTYPE [ > ", "unclosed document type declaration at byte 0"},
      {"<!ELEMENT x>", "unknown markup declaration at byte 0"},
      {"a & b", "unterminated reference at byte 2"},
      {"<>", "empty tag name at byte 0"},
      {"<a></a x>", "malformed end tag `a` at byte 3"},
      // Names follow XML's name rules; the error is at the offending name.
      {"<a crs:G/=\"\"/>", "malformed attribute name `crs:G/` at byte 3"},
      {std::string_view("<a crs:G\0=''/>", 14), "malformed attribute name `crs:G\\x00` at byte 3"},
      {"<a x='1'\n  2y=\"\">", "malformed attribute name `2y` at byte 11"},
      {"<a b:c='/' -d=''>", "malformed attribute name `-d` at byte 11"},
      {"<a/ >", "malformed tag name `a/` at byte 0"},
      {"<1a/>", "malformed tag name `1a` at byte 0"},
      {std::string_view("<a\0/>", 5), "malformed tag name `a\\x00` at byte 0"},
      {std::string_view("<a></a\0>", 8), "malformed end tag `a\\x00` at byte 3"},
  };
  // Just the last entry is compared, since good tokens may come before the bad one, as `<a>` does
  // in `<a></a x>`.
  for (const auto& c : cases) EXPECT_EQ(trace(c.text).back(), std::string("error: ") + c.error) << c.text;
  // An error repeats.
  meta::xml::Reader r("</x>");
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.next());
  // Depth limit.
  meta::xml::Options opt;
  // With a limit of 2, a and b may be open together; c would be the third and is refused at its
  // own offset, 6.
  opt.max_depth = 2;
  EXPECT_EQ(trace("<a><b><c>", opt).back(), "error: elements nested too deeply at byte 6");
}

TEST(XmlReader, AttributesAsWritten) {
  meta::xml::Reader r("<r:x a=\"1 &amp; 2\"  b = 'q\"' bad c=\"3\" d=x e=\"5\"/>");
  auto ev = r.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Kind::Empty);
  EXPECT_EQ(ev->name, "r:x");
  std::vector<std::string> got;
  meta::xml::Attributes attrs(*ev);
  // Two layers are tested here: the outer optional ends the walk, while the inner result tells a
  // good attribute from a broken one. A broken attribute costs only itself, so c and e still
  // arrive after `bad` and `d=x`.
  while (auto a = attrs.next()) {
    if (*a) {
      // The value is as written, without its quotes and with references unresolved, so `&amp;`
      // stays five characters.
      got.push_back(std::string((*a)->name) + "=" + std::string((*a)->value));
    } else {
      got.push_back("! " + a->error().text);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a=1 &amp; 2", "b=q\"", "! attribute `bad` has no value", "c=3",
                                           "! value of attribute `d` is not quoted", "e=5"}));
  // A name that is not an XML name is an error of its own; the walk goes on.
  got.clear();
  // Attributes can also walk a bare attribute string, with no event from a Reader.
  meta::xml::Attributes loose("x/y='1' z='2'");
  while (auto a = loose.next()) got.push_back(*a ? std::string((*a)->name) : "! " + a->error().text);
  EXPECT_EQ(got, (std::vector<std::string>{"! malformed attribute name `x/y`", "z"}));
  EXPECT_EQ(meta::xml::local_name("gpx:trkpt"), "trkpt");
  EXPECT_EQ(meta::xml::local_name("trkpt"), "trkpt");
}

TEST(XmlReader, NamesFollowXmlNameRules) {
  // The same two bytes \xC2\xB7 are accepted after a letter and refused as the first character, so
  // the table covers both the start rule and the looser rule for what follows.
  struct Case {
    std::string_view name;
    bool ok;
  } cases[] = {
      {"a", true},          {"_x", true},         {":a", true},           {"crs:Name2", true},
      {"a-b.c", true},      {"\xC3\xA9t\xC3\xA9", true}, {"a\xC2\xB7" "b", true}, {"x\xCC\x81", true},
      {"\xFF", true},  // not UTF-8: the decoder's business
      {"", false},          {"1a", false},        {"-a", false},          {".a", false},
      {"\xC2\xB7" "a", false}, {"a/", false},        {"a b", false},         {"a=b", false},
      {std::string_view("a\0", 2), false},       {"a\x7F", false},       {"a&b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(meta::xml::is_name(c.name), c.ok) << c.name;
}

}  // namespace
