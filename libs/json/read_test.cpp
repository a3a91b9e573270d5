/*
 * Checks JSON reading from text and value trees: number kinds and rounding, string decoding, the
 * nesting limit, repeated keys, and the exact wording and position of errors. Most cases go
 * through json::parse or json::from_text and compare the resulting value or the whole message, so
 * a changed error text or column fails here. The later tests drive TextReader and ValueReader
 * directly, in the order the interface asks for: begin, next_key, enter_value, then a read or a
 * skip. Expected columns are byte positions in the literal beside them, so editing an input means
 * counting its column again.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "json/json.hpp"

namespace {

using json::Kind;
using json::Value;

// Turns both outcomes into one string, "ok" or the full message with its position, so a table can
// hold inputs that pass and inputs that fail alike.
std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "ok";
  return v.error().message();
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // The rows sit on both sides of each 64-bit limit: 18446744073709551615 is 2^64 - 1 and stays
  // unsigned, one more becomes a float; -9223372036854775808 is -2^63 and stays signed, one less
  // becomes a float. A fraction or exponent makes a float even when the value is whole, as in 1e2.
  const Case cases[] = {
      {"0", Kind::unsigned_integer},
      {"18446744073709551615", Kind::unsigned_integer},
      {"18446744073709551616", Kind::floating},
      {"-1", Kind::signed_integer},
      {"-9223372036854775808", Kind::signed_integer},
      {"-9223372036854775809", Kind::floating},
      {"-0", Kind::floating},
      {"1.0", Kind::floating},
      {"1e2", Kind::floating},
      {"1E-2", Kind::floating},
  };
  for (const Case& c : cases) EXPECT_EQ(json::parse(c.text).value().kind(), c.kind) << c.text;
  EXPECT_EQ(*json::parse("18446744073709551615").value().if_u64(), 18446744073709551615ull);
  EXPECT_EQ(*json::parse("-9223372036854775808").value().if_i64(), INT64_MIN);
  // The sign bit is tested because -0.0 == 0.0 holds, so an equality check would pass even if the
  // minus were lost.
  EXPECT_TRUE(std::signbit(*json::parse("-0").value().if_f64()));
  EXPECT_EQ(*json::parse("0.1").value().if_f64(), 0.1);
  EXPECT_EQ(*json::parse("2.2250738585072011e-308").value().if_f64(), 2.2250738585072011e-308);
  // This is 2^53 + 1, the first whole number a double cannot hold; a detour through floating point
  // would give 9007199254740992.
  EXPECT_EQ(*json::parse("9007199254740993").value().if_u64(), 9007199254740993ull);  // exact
}

// A number that is not a whole number never reads as one: where the
// nearest double would be a whole number (0 too), the one next to it on the
// number's side; a whole number written with a fraction or an exponent
// reads exactly.
TEST(JsonParse, ANumberThatIsNotWholeNeverReadsAsOne) {
  // The smallest positive double. 1e-400 lies below it and would round to 0, a whole number, so
  // the neighbour on the number's side is expected instead.
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* text;
    double value;
  };
  // For example, 0.99999999999999999999e1 is just under 10 and its nearest double is 10, so the
  // double below 10 is expected. 500e-2 is exactly 5 despite its exponent, so it stays 5.0.
  // 4503599627370496.5 is 2^52 + 0.5, where doubles are 1 apart, so no neighbour with a fraction
  // exists and the nearest one stands.
  const Case cases[] = {
      {"1e-400", tiny},
      {"-1e-400", -tiny},
      {"4.9999999999999999999", std::nextafter(5.0, 0.0)},
      {"5.0000000000000000001", std::nextafter(5.0, 6.0)},
      {"-2.00000000000000000001", std::nextafter(-2.0, -3.0)},
      {"0.99999999999999999999e1", std::nextafter(10.0, 0.0)},
      {"5.0", 5.0},
      {"5.000000000000000000000", 5.0},
      {"0.5e1", 5.0},
      {"500e-2", 5.0},
      {"1e2", 100.0},
      {"0.0e-400", 0.0},
      {"1e-300", 1e-300},
      {"4.99", 4.99},
      // Beyond 2^52 every double is whole: the nearest.
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"4503599627370496.5", 4503599627370496.0},
  };
  // Equality is exact on purpose: the expected values differ from the plain rounding by a single
  // step, which a tolerance would hide.
  for (const Case& c : cases) EXPECT_EQ(*json::parse(c.text).value().if_f64(), c.value) << c.text;
  EXPECT_FALSE(std::signbit(*json::parse("0.0e-400").value().if_f64()));
  EXPECT_TRUE(std::signbit(*json::parse("-0.0").value().if_f64()));
}

TEST(JsonParse, StringsAndEscapes) {
  EXPECT_EQ(json::parse(R"("a\"\\\/\b\f\n\r\t")").value().as_string(), "a\"\\/\b\f\n\r\t");
  // The last two escapes are a surrogate pair that must join into one code point: 0x10000 + (0x3D
  // << 10) + 0x200 = 0x1F600, four bytes in UTF-8 rather than two sequences of three.
  EXPECT_EQ(json::parse(R"("\u00e9\u20ac\ud83d\ude00")").value().as_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(json::parse("\"\xc3\xa9\xf0\x9f\x98\x80\"").value().as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  // The expected string is built by length, since a "\0" literal taken as a C string would end at
  // its first byte and compare as empty.
  EXPECT_EQ(json::parse(R"("\u0000")").value().as_string(), std::string(1, '\0'));
}

TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The column usually counts bytes up to and including the offending one: in [1,] the bracket is
  // byte 4. At the end of input it is the length of the last line, hence column 0 for empty text.
  // Bad UTF-8 is reported at the closing quote, so a three-byte encoded surrogate gives 1 + 3 + 1
  // = 5. A raw control character is reported at the byte before it, column 2 for a quote, an a and
  // then the control byte.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nax", "expected ident at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "unpaired surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unpaired surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "unpaired surrogate in hex escape at line 1 column 13"},
      {"\"a\\ud800b\"", "unpaired surrogate in hex escape at line 1 column 9"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(JsonParse, DepthLimit) {
  // 128 open arrays are the deepest nesting accepted; the 129th bracket is refused at its own
  // column.
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(ok), "ok");
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  // Each level is five bytes, so the 129th brace is byte 128 * 5 + 1 = 641. The objects are never
  // closed, which doesn't matter because the limit is hit before the text runs out.
  std::string objects;
  for (int k = 0; k < 129; ++k) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
  // A huge nesting fails at the limit without exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, RepeatedKeys) {
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})").value(), json::parse(R"({"a":2})").value());
  auto refused = json::parse(R"({"a":1,"b":0,"a":2})", json::TextReader::RepeatedKeys::refuse);
  ASSERT_FALSE(refused);
  // Column 19 is the closing brace, while the second "a" is at bytes 14 to 16: the repeat is
  // reported when the object ends, not when the key is read.
  EXPECT_EQ(refused.error().message(), "duplicate field `a` at line 1 column 19");
  // Keys are compared within one object only, so the same name in a nested or a sibling object is
  // no repeat.
  EXPECT_TRUE(json::parse(R"({"a":{"a":1},"b":{"a":2}})", json::TextReader::RepeatedKeys::refuse));
  // Buffered content keeps both.
  EXPECT_EQ(json::parse_content(R"({"a":1,"a":2})").value().if_entries()->size(), 2u);
}

TEST(JsonParse, RoundTrip) {
  const char* docs[] = {
      R"({"a":[1,-2,3.5,1e-7,-0.0,18446744073709551615,-9223372036854775808],"b":{"c":"\u0001\"\\"},"d":true,"e":null})",
      R"([[],{},[[]],"é€😀"])",
      R"(0.1)",
  };
  // Trees are compared rather than texts, which leaves spacing and key order free here; the last
  // check of this test pins both for the compact form.
  for (const char* d : docs) {
    Value v = json::parse(d).value();
    EXPECT_EQ(json::parse(json::to_text(v)).value(), v) << d;
    EXPECT_EQ(json::parse(json::to_pretty(v)).value(), v) << d;
  }
  EXPECT_EQ(json::to_text(json::parse(" { \"b\" : 1 , \"a\" : [ 2 ] } ").value()), R"({"a":[2],"b":1})");
}

TEST(JsonReaders, TreeErrorsCarryNoPosition) {
  Value v = json::parse(R"({"a":"x"})").value();
  // The reader walks `v` through pointers, so the tree has to outlive it.
  json::ValueReader in(v);
  auto form = in.begin("struct T", true, true);
  ASSERT_TRUE(form);
  std::string_view key;
  ASSERT_TRUE(in.next_key(key).value());
  double d = 0;
  // No enter_value comes between next_key and this read: on a tree it does nothing, whereas a text
  // reader has to be moved on to the value first.
  auto st = json::read_f64(in, d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid type: string \"x\", expected f64");
  EXPECT_FALSE(st.error().has_position());
}

TEST(JsonReaders, IntegerRanges) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The number's kind decides which error appears. -1 is an integer outside u32, an invalid value;
  // 1.0 and -0 are floats, an invalid type, even though 1.0 is whole. Floats are printed from
  // their value, not their spelling, so 1e2 shows as 100.0. An array is turned down before its
  // bracket is consumed, hence column 0 for [7].
  const Case cases[] = {
      {"4294967295", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 3"},
      {"[7]", "invalid type: sequence, expected u32 at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto r = json::from_text<std::uint32_t>(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.message) << c.text;
  }
  EXPECT_EQ(json::from_text<std::int8_t>("-129").error().message(),
            "invalid value: integer `-129`, expected i8 at line 1 column 4");
  // This is 2^63, one past the largest i64. It is read as an unsigned integer, so the failure is
  // about range and not about type.
  EXPECT_EQ(json::from_text<std::int64_t>("9223372036854775808").error().message(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(json::from_text<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  // Floats take any number; 32-bit ones round to the nearest.
  EXPECT_EQ(json::from_text<double>("18446744073709551615").value(), 18446744073709551616.0);
  EXPECT_EQ(json::from_text<float>("0.1").value(), 0.1f);
  // A number too large for 32 bits but not for 64 becomes infinity without an error; only text
  // beyond the 64-bit range, such as 1e400, is refused.
  EXPECT_TRUE(std::isinf(json::from_text<float>("1e39").value()));
  EXPECT_EQ(json::from_text<float>("3.4028235e38").value(), std::numeric_limits<float>::max());
}

}  // namespace

namespace read_stacks {

// Nested containers are read through the reader's shared stacks: each must
// end up with exactly its own members and elements, keys sorted and the
// last of a repeated key kept, also when an inner container fails to read.
TEST(JsonParse, NestedContainersKeepTheirOwnMembers) {
  // The inputs put containers before, between and after plain members, so an element taken by the
  // wrong level would show up in the compact text.
  const struct {
    const char* text;
    const char* compact;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"a":2,"b":{"a":3,"a":[4,{"z":5,"y":6}]}})", R"({"a":2,"b":{"a":[4,{"y":6,"z":5}]}})"},
      {R"([[],[[]],{},[{"k":[1,[2,[3]]]}],7])", R"([[],[[]],{},[{"k":[1,[2,[3]]]}],7])"},
      {R"({"x":[{"b":1,"a":0},{"d":[{}],"c":"s"}],"w":{"v":{"u":{}}}})",
       R"({"w":{"v":{"u":{}}},"x":[{"a":0,"b":1},{"c":"s","d":[{}]}]})"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json::to_text(*v), c.compact) << c.text;
  }
  // A failure deep inside leaves nothing behind for the next value read.
  json::TextReader in(R"([{"a":[1,{"b":2,"c":]}], {"d":1,"e":[2]}])");
  // Reading stops at the bracket that stands where the value of "c" should be, with four
  // containers still open.
  json::Value first;
  EXPECT_FALSE(in.read_value(first));
  json::TextReader again(R"({"d":1,"e":[2]})");
  json::Value second;
  ASSERT_TRUE(again.read_value(second));
  EXPECT_EQ(json::to_text(second), R"({"d":1,"e":[2]})");
}

// skip_read_before steps over a value it is shown in place, and skips the
// usual way (with its errors) when shown text from elsewhere.
// A text reader told its errors need no place gives the same reasons,
// without a line and column, for a syntax error and a record's own error.
TEST(JsonReaders, UnplacedTextErrorsCarryNoPosition) {
  const std::string text = "{\n\"a\": [1,\n}";
  for (const bool placed : {true, false}) {
    json::TextReader in(text);
    if (!placed) in.unplaced();
    auto st = in.skip();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().reason(), "expected value");
    EXPECT_EQ(st.error().has_position(), placed);
    if (placed) {
      EXPECT_EQ(st.error().message(), "expected value at line 3 column 1");
    }
    // The same reader places errors made outside it, so unplaced has to hold for locate as well as
    // for its own syntax errors.
    EXPECT_EQ(in.locate(json::Error("missing field `source`")).has_position(), placed);
  }
}

TEST(JsonParse, SkipOverTextReadBefore) {
  const std::string text = R"({"a": {"deep":[1,2]} ,"b":3})";
  const std::string_view view(text);
  // The view covers the 14 bytes of {"deep":[1,2]} inside `text` itself; its address matters as
  // well as its content.
  const std::string_view a = view.substr(text.find("{\"deep\""), 14);
  for (bool in_place : {true, false}) {
    json::TextReader in(text);
    ASSERT_TRUE(in.begin("a map", true, false));
    std::string_view key;
    ASSERT_TRUE(*in.next_key(key));
    ASSERT_TRUE(in.enter_value());
    const std::string copy(a);
    // The copy has the same bytes at another address, so it takes the usual skip. Both ways must
    // leave the reader just after the value, or the next key would not be "b".
    ASSERT_TRUE(in.skip_read_before(in_place ? a : std::string_view(copy)));
    ASSERT_TRUE(*in.next_key(key));
    EXPECT_EQ(key, "b");
  }
  const std::string bad = R"({"a":[1,}})";
  json::TextReader in(bad);
  ASSERT_TRUE(in.begin("a map", true, false));
  std::string_view key;
  ASSERT_TRUE(*in.next_key(key));
  ASSERT_TRUE(in.enter_value());
  // The text shown is a literal outside the input, so the value is really skipped, and the brace
  // after the comma makes that fail.
  EXPECT_FALSE(in.skip_read_before("[1,]"));
}

// A reader of values inside a larger text: its depth limit counts the
// containers around them; it reads one value after another from where it is
// told, and shows the text ahead of it.
TEST(JsonParse, ValuesReadInPlace) {
  const std::string text = R"({"1":{"a":[1]}, "2": [2,3]})";
  json::TextReader in(text, json::TextReader::RepeatedKeys::last_wins, 2);
  // The two surrounding containers count from the start, although this reader has entered none
  // itself.
  EXPECT_EQ(in.depth(), 2u);
  in.seek(text.find(':') + 1);
  EXPECT_EQ(in.text_ahead().substr(0, 5), R"({"a":)");
  json::Value first;
  ASSERT_TRUE(in.read_value(first));
  EXPECT_EQ(json::to_text(first), R"({"a":[1]})");
  // The reader stops right behind the value and does not consume the comma, so the caller decides
  // where to seek next.
  EXPECT_EQ(in.offset(), text.find(','));
  in.seek(text.rfind(':') + 1);
  json::Value second;
  ASSERT_TRUE(in.read_value(second));
  EXPECT_EQ(json::to_text(second), "[2,3]");
  // 126 levels inside two fit; one more does not.
  const std::string fits = std::string(126, '[') + std::string(126, ']');
  const std::string deep = "[" + fits + "]";
  json::Value v;
  EXPECT_TRUE(json::TextReader(fits, json::TextReader::RepeatedKeys::last_wins, 2).read_value(v));
  auto refused = json::TextReader(deep, json::TextReader::RepeatedKeys::last_wins, 2).read_value(v);
  ASSERT_FALSE(refused);
  // The 127th bracket is level 2 + 127 = 129, one over the limit. The column counts from the start
  // of the text given, not from the larger text around it.
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1 column 127");
  // Other readers show no text.
  json::ValueReader tree(first);
  EXPECT_TRUE(tree.text_ahead().empty());
}

}  // namespace read_stacks
