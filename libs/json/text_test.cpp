/*
 * Pins down the exact text the JSON writers produce and checks that the parser accepts that text
 * back. Numbers and strings are compared with literal expected output, then sent through
 * json::parse to show that nothing is lost. Hashes are tied to the same text: json::hash64 of a
 * value must equal json::fnv1a64 of its compact form, so a change in spelling also changes hashes.
 * The tests share no state and can run in any order.
 */
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "json/json.hpp"

namespace {

TEST(JsonNumberText, Float64) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each switch of notation: 1e-5 is written out while 1e-6 takes an
  // exponent, and 9007199254740992.0 is written out while 1e16 takes one. Whole numbers keep ".0",
  // a positive exponent has a plus sign, and values JSON cannot express become null.
  const Case cases[] = {
      {6500.0, "6500.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-12.75, "-12.75"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.004, "0.004"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740991.0, "9007199254740991.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {18014398509481984.0, "1.8014398509481984e+16"},
      {-5.0, "-5.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1e-300, "-1e-300"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::f64_text(c.value), c.text) << c.text;
}

TEST(JsonNumberText, Float32FromItsOwnDigits) {
  struct Case {
    float value;
    const char* text;
  };
  // The digits must be the shortest for a float: 0.1f widened to double first would print as
  // 0.10000000149011612. The notation limits differ from the double ones too: 1e-6f is written out
  // here, and 1e13f already takes an exponent.
  const Case cases[] = {
      {0.1f, "0.1"},       {1e-6f, "0.000001"}, {1e-7f, "1e-7"},   {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},    {-2.5f, "-2.5"},     {0.0f, "0.0"},     {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},  {16777215.0f, "16777215.0"},  {3e9f, "3000000000.0"},              {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::f32_text(c.value), c.text) << c.text;
  // Through a writer and a record field the same.
  EXPECT_EQ(json::to_text(std::vector<float>{0.1f, 1e-7f}), "[0.1,1e-7]");
}

TEST(JsonNumberText, ReadsBackExactly) {
  // Every written number reads back as the same double.
  std::uint64_t bits = 0x9e3779b97f4a7c15ull;
  for (int k = 0; k < 20000; ++k) {
    // Unsigned arithmetic wraps, so this steps through a fixed sequence of bit patterns, the same
    // on every run. Used as raw doubles they cover a wide spread of exponents and both signs.
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs are written as null and could not read back as a number.
    if (!std::isfinite(d)) continue;
    json::Value v = json::parse(json::f64_text(d)).value();
    // The value must come back as a float, not an integer, which is why 5.0 may not be written as
    // 5.
    ASSERT_TRUE(v.if_f64()) << json::f64_text(d);
    // Comparing bytes also catches a lost sign of zero, which == would let through.
    ASSERT_EQ(std::memcmp(v.if_f64(), &d, sizeof d), 0) << json::f64_text(d);
  }
}

TEST(JsonStringText, Escapes) {
  std::string s;
  json::append_quoted(s, std::string("\t\n\"\\\x01/\x7f\xc3\xa9\x08\x0c\r\x1f", 13));
  EXPECT_EQ(s, "\"\\t\\n\\\"\\\\\\u0001/\x7f\xc3\xa9\\b\\f\\r\\u001f\"");
  // Keys are escaped the same way, by every writer.
  json::Value v;
  // The length is given because a plain C string would end at the zero byte and leave nothing to
  // escape.
  v["a\"b"] = std::string("\x00", 1);
  EXPECT_EQ(json::to_text(v), "{\"a\\\"b\":\"\\u0000\"}");
  EXPECT_EQ(json::parse(json::to_text(v)).value(), v);
}

TEST(JsonStringText, IllFormedUtf8IsReplacedSoItReadsBack) {
  // A stray byte, a cut-off sequence and an encoded surrogate each become
  // U+FFFD per byte; well-formed sequences around them stay as they are.
  std::string bad = "a\xff\xc3\xa9\xe2\x82\xed\xa0\x80z";
  std::string text = json::to_text(json::Value(bad));
  // Six replacements: one for ff, two for the cut-off e2 82, three for ed a0 80. The valid c3 a9
  // after the first stays.
  EXPECT_EQ(text, "\"a\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\"");
  EXPECT_TRUE(json::parse(text));
  json::Value v;
  v[std::string_view("k\x80")] = 1;
  EXPECT_TRUE(json::parse(json::to_text(v)));
  // The hash covers the replaced text, not the raw bytes held in the value.
  EXPECT_EQ(json::hash64(json::Value(bad)), json::fnv1a64(text));
}

// Strings are read sixteen plain bytes at a time: an escape, a two-byte
// character, a control character and a stray byte at every position of
// strings around that width read as they would one byte at a time.
TEST(JsonStringText, EveryPositionOfALongRun) {
  struct Case {
    std::string_view text;  // as written
    std::string_view read;  // what it reads as; empty: refused
  } cases[] = {{"\\n", "\n"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x01", ""}, {"\xff", ""}};
  for (const auto& c : cases)
    for (std::size_t before = 0; before <= 33; ++before)
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}}) {
        // Heads of 0 to 33 bytes put the special bytes before, on and after the 16 and 32 byte
        // marks; the tails vary how much plain text follows.
        const std::string head(before, 'a'), tail(after, 'b');
        const std::string text = "\"" + head + std::string(c.text) + tail + "\"";
        const auto v = json::parse(text);
        if (c.read.empty()) {
          EXPECT_FALSE(v) << before << " " << after;
          continue;
        }
        ASSERT_TRUE(v) << before << " " << after;
        EXPECT_EQ(v->as_string(), head + std::string(c.read) + tail) << before << " " << after;
      }
}

TEST(JsonText, CompactAndPretty) {
  json::Value v = json::parse(R"({"b":[1,{},[],{"c":null}],"a":"x","e":{}})").value();
  EXPECT_EQ(json::to_text(v), R"({"a":"x","b":[1,{},[],{"c":null}],"e":{}})");
  EXPECT_EQ(json::to_pretty(v),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {}\n"
            "}");
  EXPECT_EQ(json::to_pretty(json::Value::array()), "[]");
  EXPECT_EQ(json::to_pretty(json::Value(3)), "3");
}

TEST(JsonText, LongStringsPassTheBuffer) {
  std::string big(5000, 'x');
  big[2500] = '"';
  std::string text = json::to_text(json::Value(big));
  // 4999 plain characters, two for the escaped quote and two enclosing quotes make 5003.
  EXPECT_EQ(text.size(), 5003u);
  EXPECT_EQ(json::parse(text).value(), json::Value(big));
}

TEST(JsonHash, FnvVectors) {
  EXPECT_EQ(json::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(json::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(json::fnv1a64("abc"), 0xe71fa2190541574bull);
  EXPECT_EQ(json::fnv1a64("foobar"), 0x85944171f73967e8ull);
  // Folding in pieces is the same as folding at once.
  json::Fnv64 h;
  h.write("foo");
  h.write("");
  h.write("bar");
  EXPECT_EQ(h.value(), json::fnv1a64("foobar"));
}

TEST(JsonHash, StreamedEqualsHashOfCompactText) {
  const char* docs[] = {
      "null", "{}", "[]", R"({"x":1.0,"y":2.0})",
      R"({"k":[1,-2,3.5,"s\t\u0001",true,false,null,{"z":[[]]}],"big":1e300,"tiny":5e-324})",
  };
  for (const char* d : docs) {
    json::Value v = json::parse(d).value();
    // The reference is the rewritten text, not d: the last document lists "k" before "big", but
    // the writer sorts keys, so hashing d itself would give another result.
    EXPECT_EQ(json::hash64(v), json::fnv1a64(json::to_text(v))) << d;
  }
  EXPECT_EQ(json::hash64(json::parse(R"({"x":1,"y":2})").value()), json::fnv1a64(R"({"x":1,"y":2})"));
}

TEST(JsonText, StreamSink) {
  std::ostringstream os;
  ASSERT_TRUE(json::write_stream(os, json::parse(R"({"a":[1,2]})").value()));
  EXPECT_EQ(os.str(), R"({"a":[1,2]})");
  std::ostringstream bad;
  // The stream has failed before the first byte, so the error has to come back as the returned
  // status.
  bad.setstate(std::ios::badbit);
  auto st = json::write_stream(bad, json::Value(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "input/output error");
}

}  // namespace
