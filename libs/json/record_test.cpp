// Record descriptors: a worked example to copy, then the reading rules and
// their exact error texts for each input kind.
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.hpp"

// ---------------------------------------------------------------------------
// Worked example. In real code the structs and the json_describe
// declarations sit in the type's header, the definitions in its .cpp.
namespace demo {

// The text form of each value comes from the names given to json::Enum further down, not from the
// enumerators, so renaming an enumerator leaves stored data readable, while changing a string does
// not.
enum class Treatment : std::uint8_t { Color, Bw };
enum class Tone : std::uint8_t { Warm, Cool, Neutral };

// Equality compares doubles, so 0.0 equals -0.0 and a NaN differs from itself. A round-trip check
// with == therefore cannot notice a lost minus sign, and a Look holding a NaN cannot be compared
// this way.
struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};

// The alternatives of a tagged shape ("kind" names the alternative).
struct Brush {
  std::vector<Point> strokes;
  bool operator==(const Brush&) const = default;
};
struct Radial {
  Point center;
  double radius = 0.0;
  bool invert = false;
  bool operator==(const Radial&) const = default;
};
// Two Sky values compare equal because there is no member to differ; within Shape the chosen
// alternative carries the whole information.
struct Sky {
  bool operator==(const Sky&) const = default;
};
using Shape = std::variant<Brush, Radial, Sky>;

// A default Layer holds an empty Brush, the first alternative of the variant. That value is never
// taken for a missing "shape" key, since the record marks the field as required.
struct Layer {
  std::uint32_t id = 0;
  std::string name = "Layer";
  Shape shape;
  std::optional<double> edge;      // left out when none
  std::vector<std::string> tags;   // left out when empty
  bool operator==(const Layer&) const = default;
};

// These initializers double as the values for missing keys, because the record uses defaults().
// Changing one changes how text without that key reads; "process" is the exception, with a missing
// value of its own.
struct Look {
  std::uint32_t version = 1;
  std::uint32_t process = 2;  // read leniently; a missing key reads as 1
  Treatment treatment = Treatment::Color;
  Tone tone = Tone::Warm;
  double amount = 100.0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> aspect;  // written as null when none
  bool flag = false;                                               // left out when false
  std::vector<Layer> layers;
  bool operator==(const Look&) const = default;
};

// Declarations (header).
const json::Enum<Treatment>& json_describe(json::tag<Treatment>);
// The tag argument is unnamed and unused in the bodies. It exists to tell the overloads apart,
// since C++ functions cannot be overloaded on return type alone.
const json::Enum<Tone>& json_describe(json::tag<Tone>);
const json::Record<Point>& json_describe(json::tag<Point>);
const json::Record<Brush>& json_describe(json::tag<Brush>);
const json::Record<Radial>& json_describe(json::tag<Radial>);
const json::Tagged<Shape>& json_describe(json::tag<Shape>);
const json::Record<Layer>& json_describe(json::tag<Layer>);
const json::Record<Look>& json_describe(json::tag<Look>);

// Definitions (.cpp).
const json::Enum<Treatment>& json_describe(json::tag<Treatment>) {
  // The descriptor is a function-local static: it is built once, on the first call, and lives
  // until the program ends, so the returned reference stays valid. A plain local here would leave
  // callers with a dangling reference.
  static const auto e = json::Enum<Treatment>("Treatment").value(Treatment::Color, "color").value(Treatment::Bw, "bw");
  return e;
}

const json::Enum<Tone>& json_describe(json::tag<Tone>) {
  // Names match exactly, case included: "warm" reads as Tone::Warm, while "Warm" is refused with a
  // list of the known names in the order given here.
  static const auto e =
      json::Enum<Tone>("Tone").value(Tone::Warm, "warm").value(Tone::Cool, "cool").value(Tone::Neutral, "neutral");
  return e;
}

// Both keys required; [x, y] reads by position.
const json::Record<Point>& json_describe(json::tag<Point>) {
  // The order of the field calls is part of the format. It sets the order of written keys and the
  // positions of the array form, so [1, 2] gives x = 1 and y = 2; swapping the calls would
  // silently swap the coordinates of such input.
  static const auto r = json::Record<Point>("Point").field("x", &Point::x).field("y", &Point::y);
  return r;
}

const json::Record<Brush>& json_describe(json::tag<Brush>) {
  static const auto r = json::Record<Brush>("Brush").field("strokes", &Brush::strokes);
  return r;
}

const json::Record<Radial>& json_describe(json::tag<Radial>) {
  // Without defaults() the member initializers do not fill gaps:
  // {"kind":"radial","center":[0,0],"radius":1} fails with a missing `invert`, even though
  // Radial{} has invert = false. In the array form the three values follow the tag in this order.
  static const auto r = json::Record<Radial>("Radial")
                            .field("center", &Radial::center)
                            .field("radius", &Radial::radius)
                            .field("invert", &Radial::invert);
  return r;
}

// Sky is empty and needs no record of its own.
const json::Tagged<Shape>& json_describe(json::tag<Shape>) {
  // "Shape" appears in error texts and "kind" is the key looked up. For each alternative the first
  // string is the tag value in the JSON and the second the name shown in errors, as in
  // `Shape::Radial`. The order of the alternatives matters too: buffered content accepts a number
  // as the tag and takes it as an index, so 1 means radial.
  static const auto t = json::Tagged<Shape>("Shape", "kind")
                            .alternative<Brush>("brush", "Brush")
                            .alternative<Radial>("radial", "Radial")
                            .alternative<Sky>("sky", "Sky");
  return t;
}

// Missing keys take Layer{}'s values, except "shape", which is required.
const json::Record<Layer>& json_describe(json::tag<Layer>) {
  // Leaving out an empty "edge" or "tags" loses nothing, because a missing key reads back as the
  // same none or empty list from Layer{}. The required "shape" also limits the array form: for [1]
  // the id is read, the name falls back to its default, and the read fails at position 2, hence
  // the reported "invalid length 2".
  static const auto r = json::Record<Layer>("Layer")
                            .defaults()
                            .field("id", &Layer::id)
                            .field("name", &Layer::name)
                            .field("shape", &Layer::shape, json::required)
                            .field("edge", &Layer::edge, json::skip_if_none)
                            .field("tags", &Layer::tags, json::skip_if_empty);
  return r;
}

// A codec of its own: any JSON value; a whole number 0..4294967295 gives
// itself, anything else 1.
struct LenientProcess {
  // The value is first read whole, whatever its kind, so the reader stands after it even when the
  // content is of no use. An error from that step, such as broken JSON, is passed on; a
  // well-formed value of the wrong kind never is an error.
  static json::Status read(json::Reader& in, std::uint32_t& out) {
    json::Value v;
    if (auto st = in.read_value(v); !st) return st;
    // Set before the checks, so each path that finds no usable number ends with 1 without further
    // code.
    out = 1;
    // An integer that is too large stops in this branch: 4294967296 fails the inner test, the else
    // branch is not tried, and the result stays 1.
    if (auto u = v.if_u64()) {
      if (*u <= 0xffffffffu) out = static_cast<std::uint32_t>(*u);
    } else if (auto n = v.number()) {
      // The range test has to come before the cast, since converting a double outside the target
      // range is undefined behaviour. 2.0 passes and gives 2, 2.5 fails the floor comparison, -1
      // fails the lower bound, and a NaN would fail the first comparison.
      if (*n >= 0.0 && *n <= 4294967295.0 && std::floor(*n) == *n) out = static_cast<std::uint32_t>(*n);
    }
    return {};
  }
  // Writes whatever it is given, 1 included; leaving out a 1 is the work of the skip_if on the
  // field that uses this codec.
  static void write(json::Writer& w, std::uint32_t v) { w.u64(v); }
};

const json::Record<Look>& json_describe(json::tag<Look>) {
  // The two settings on "process" belong together: a 1 is not written, and a missing key reads as
  // 1, so the value survives a round trip. If the missing key took Look{}'s value instead, a Look
  // with process 1 would come back with 2. "aspect" and "layers" have no skip rule and are written
  // as null and [] when empty.
  static const auto r =
      json::Record<Look>("Look")
          .defaults()             // missing keys read as Look{}'s
          .null_reads_default()   // null in a float field reads as its default
          .field("version", &Look::version)
          .field<LenientProcess>("process", &Look::process, json::when_missing(1u),
                                 json::skip_if([](std::uint32_t p) { return p == 1; }))
          .field("treatment", &Look::treatment)
          .field("tone", &Look::tone)
          .field("amount", &Look::amount)
          .field("aspect", &Look::aspect)
          .field("flag", &Look::flag, json::skip_if_false)
          .field("layers", &Look::layers);
  return r;
}

}  // namespace demo
// ---------------------------------------------------------------------------

namespace {

using demo::Look;

// Gives the tests one Look with a layer for each alternative of Shape. Some members are left at
// their defaults on purpose of coverage: the sky layer keeps id 0 and the name "Layer", which must
// still be written.
Look sample() {
  Look look;
  look.treatment = demo::Treatment::Bw;
  look.tone = demo::Tone::Neutral;
  // Together with the 1e-6 below, this pins both number styles of the writer: this value appears
  // as 0.00001, the smaller one with an exponent.
  look.amount = 0.00001;
  look.aspect = std::pair<std::uint32_t, std::uint32_t>{3, 2};
  look.flag = true;
  demo::Layer brush;
  brush.id = 7;
  // The sign of -0.0 is checked by the text comparison alone, because == treats both zeros as
  // equal.
  brush.shape = demo::Brush{{{0.25, 0.5}, {1e-6, -0.0}}};
  // The tab must come out as an escape, while the two bytes of the UTF-8 letter é pass through
  // unchanged.
  brush.tags = {"a\tb", "\xc3\xa9"};
  demo::Layer radial;
  radial.id = 8;
  radial.name = "R";
  radial.shape = demo::Radial{{0.5, 0.5}, 0.2, true};
  radial.edge = -100.0;
  demo::Layer sky;
  sky.shape = demo::Sky{};
  look.layers = {brush, radial, sky};
  return look;
}

TEST(JsonRecord, WritesInDeclaredOrderWithOmissions) {
  // A default Look shows which empty values stay visible: "aspect" as null and "layers" as [],
  // while "flag" is gone. The amount is written as 100.0, not 100, so the text still shows a
  // floating point number.
  EXPECT_EQ(json::to_text(Look{}),
            R"({"version":1,"process":2,"treatment":"color","tone":"warm","amount":100.0,"aspect":null,"layers":[]})");
  Look p1;
  p1.process = 1;
  EXPECT_EQ(json::to_text(p1).find("process"), std::string::npos);
  // The tag "kind" comes before the alternative's own keys, and nested records follow their own
  // field order and skip rules: the brush layer has no "edge", the radial one has no "tags", and
  // the sky layer has neither.
  EXPECT_EQ(json::to_text(sample()),
            R"({"version":1,"process":2,"treatment":"bw","tone":"neutral","amount":0.00001,"aspect":[3,2],"flag":true,)"
            R"("layers":[{"id":7,"name":"Layer","shape":{"kind":"brush","strokes":[{"x":0.25,"y":0.5},{"x":1e-6,"y":-0.0}]},)"
            R"("tags":["a\tb","é"]},{"id":8,"name":"R","shape":{"kind":"radial","center":{"x":0.5,"y":0.5},)"
            R"("radius":0.2,"invert":true},"edge":-100.0},{"id":0,"name":"Layer","shape":{"kind":"sky"}}]})");
}

TEST(JsonRecord, ValueTreeSortsKeys) {
  json::Value v = json::to_value(sample());
  std::string text = json::to_text(v);
  // Sixty characters reach just past the first "id" key. That is enough to show "amount",
  // "aspect", "flag" and "layers" ahead of "version", which the record declares first.
  EXPECT_EQ(text.substr(0, 60), R"({"amount":0.00001,"aspect":[3,2],"flag":true,"layers":[{"id")");
  // Sorting applies inside the shape as well, so "kind" lands after "center" and "invert". A
  // reader of a tree therefore cannot count on meeting the tag first.
  EXPECT_NE(text.find(R"("shape":{"center":{"x":0.5,"y":0.5},"invert":true,"kind":"radial","radius":0.2})"),
            std::string::npos);
  // Numbers keep their kind in the tree.
  EXPECT_EQ(*v.find("amount"), json::Value(0.00001));
  // The tree keeps an integer as an integer. This matters when reading back, since a u32 field
  // refuses 1.0.
  EXPECT_EQ(*v.find("version"), json::Value(1));
}

TEST(JsonRecord, RoundTripsThroughEveryForm) {
  // The sample goes through compact text, indented text, a value tree and buffered content, and
  // must come back equal each time. The sample avoids NaN and infinity, which are written as null
  // and would not return as themselves.
  const Look look = sample();
  EXPECT_EQ(json::from_text<Look>(json::to_text(look)).value(), look);
  EXPECT_EQ(json::from_text<Look>(json::to_pretty(look)).value(), look);
  EXPECT_EQ(json::from_value<Look>(json::to_value(look)).value(), look);
  EXPECT_EQ(json::from_content<Look>(json::parse_content(json::to_text(look)).value()).value(), look);
  // Look{} has process 2, which is written out, so it does not fall under the missing-key value of
  // 1.
  EXPECT_EQ(json::from_text<Look>(json::to_text(Look{})).value(), Look{});
}

TEST(JsonRecord, ArrayForm) {
  // Values by position; missing trailing values take their defaults.
  Look a = json::from_text<Look>(R"([3, 2, "bw"])").value();
  // The three elements fill version, process and treatment, in field order; amount lies beyond the
  // end of the array and takes 100.0 from Look{}.
  EXPECT_EQ(a.version, 3u);
  EXPECT_EQ(a.treatment, demo::Treatment::Bw);
  EXPECT_EQ(a.amount, 100.0);
  // An empty array and an empty object agree: both use the when_missing value 1 for process rather
  // than the 2 of Look{}.
  EXPECT_EQ(json::from_text<Look>("[]").value().process, 1u);
  EXPECT_EQ(json::from_text<Look>("{}").value().process, 1u);
  // For a tagged type the first element is the tag and the rest are the alternative's fields by
  // position. The center is itself given in array form, so the two forms can be nested.
  auto radial = json::from_text<demo::Shape>(R"(["radial", [0.5, 0.5], 0.2, false])").value();
  EXPECT_EQ(std::get<demo::Radial>(radial), (demo::Radial{{0.5, 0.5}, 0.2, false}));
  EXPECT_EQ(json::from_text<demo::Point>("[1, 2]").value(), (demo::Point{1, 2}));
}

TEST(JsonRecord, HashStreamsTheCompactText) {
  // The hash must equal FNV-1a over the bytes of to_text, so any change to field order, skip rules
  // or number format also changes the hashes. The NaN case covers a value that has no JSON number
  // and is written as null.
  std::vector<Look> looks = {Look{}, sample()};
  Look nan = sample();
  nan.amount = std::numeric_limits<double>::quiet_NaN();
  looks.push_back(nan);
  for (const Look& look : looks) EXPECT_EQ(json::hash64(look), json::fnv1a64(json::to_text(look)));
  EXPECT_NE(json::hash64(Look{}), json::hash64(sample()));
  // Through a value tree the keys are sorted, so the hash differs.
  EXPECT_NE(json::hash64(json::to_value(sample())), json::hash64(sample()));
}

TEST(JsonRecord, NullInFloatFieldReadsAsDefault) {
  Look look = sample();
  // JSON has no infinity, so the writer emits null and the reader puts the default in its place.
  // The round trip is lossy here: infinity goes out and 100.0 comes back, by way of text as well
  // as of a tree.
  look.amount = std::numeric_limits<double>::infinity();
  std::string text = json::to_text(look);
  EXPECT_NE(text.find(R"("amount":null)"), std::string::npos);
  Look back = json::from_text<Look>(text).value();
  EXPECT_EQ(back.amount, 100.0);
  EXPECT_EQ(json::from_value<Look>(json::to_value(look)).value().amount, 100.0);
  // Fields outside the policy still refuse null.
  EXPECT_EQ(json::from_text<Look>(R"({"flag":null})").error().message(),
            "invalid type: null, expected a boolean at line 1 column 12");
  // Point does not ask for null_reads_default, so the same null is an error for its double. Column
  // 9 is the last character of the null.
  EXPECT_EQ(json::from_text<demo::Point>(R"({"x":null,"y":1})").error().message(),
            "invalid type: null, expected f64 at line 1 column 9");
}

TEST(JsonRecord, LenientCodec) {
  struct Case {
    const char* text;
    std::uint32_t process;
  };
  // The cases sit on both sides of each limit: 4294967295 is kept and 4294967296 becomes 1; 2.0
  // counts as whole and 2.5 does not. A string holding a digit is not converted, and null, arrays
  // and objects give 1 instead of an error.
  const Case cases[] = {{"2", 2},    {"2.0", 2},  {"4294967295", 4294967295u}, {"-1", 1}, {"2.5", 1},
                        {"4294967296", 1}, {"\"2\"", 1}, {"true", 1}, {"null", 1}, {"[]", 1}, {"{}", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(json::from_text<Look>(std::string(R"({"process":)") + c.text + "}").value().process, c.process)
        << c.text;
}

TEST(JsonRecord, UnknownKeysSkippedAndDuplicatesRefused) {
  // Unknown keys appear at three levels: "foo" in the Look, "q" in the layer and "x" inside the
  // sky shape, where the alternative has no fields at all.
  EXPECT_EQ(json::from_text<Look>(R"({"foo":{"bar":[1,2]},"layers":[{"shape":{"kind":"sky","x":1},"q":null}]})")
                .value()
                .layers.size(),
            1u);
  // Column 20 is the closing quote of the second key, so the repeat is refused before its value is
  // read.
  EXPECT_EQ(json::from_text<Look>(R"({"amount":1,"amount":2})").error().message(),
            "duplicate field `amount` at line 1 column 20");
  // Buffered content keeps both entries and so still detects the repeat, but it has no text
  // position to report.
  EXPECT_EQ(json::from_content<Look>(json::parse_content(R"({"amount":1,"amount":2})").value()).error().message(),
            "duplicate field `amount`");
  // A value tree cannot hold a key twice: the parse keeps the last one.
  EXPECT_EQ(json::from_value<Look>(json::parse(R"({"amount":1,"amount":2})").value()).value().amount, 2.0);
}

// Keys are matched in field order first; any other order, left-out fields
// and repeats read as before.
TEST(JsonRecord, KeysInAnyOrder) {
  const char* texts[] = {
      R"({"version":3,"process":4,"treatment":"bw","tone":"cool","amount":5,"aspect":[1,2],"layers":[]})",
      R"({"layers":[],"aspect":[1,2],"amount":5,"tone":"cool","treatment":"bw","process":4,"version":3})",
      R"({"tone":"cool","version":3,"amount":5,"x":0,"process":4,"layers":[],"treatment":"bw","aspect":[1,2]})",
      // Space around the separators, and a key spelled with an escape.
      "{\"version\":3 , \"process\":4,\"treatment\" :\"bw\",\n\"tone\":\"cool\",\"amount\":5,\"aspect\":[1,2]}",
      R"({"version":3,"pro\u0063ess":4,"treatment":"bw","tone":"cool","amount":5,"aspect":[1,2],"layers":[]})"};
  for (const char* t : texts) {
    const Look l = json::from_text<Look>(t).value();
    EXPECT_EQ(l.version, 3u) << t;
    EXPECT_EQ(l.process, 4u) << t;
    EXPECT_EQ(l.tone, demo::Tone::Cool) << t;
    EXPECT_EQ(l.amount, 5.0) << t;
    EXPECT_EQ(l.aspect, std::make_pair(1u, 2u)) << t;
  }
  // Covers a repeat after another key, one directly following, and one where the first match was
  // already ahead of the field order because "version" is absent.
  for (const char* t : {R"({"version":1,"process":2,"version":3})", R"({"version":1,"version":3})",
                        R"({"process":1,"tone":"warm","process":3})"})
    EXPECT_TRUE(json::from_text<Look>(t).error().message().starts_with("duplicate field `")) << t;
  // A key met out of order and again where the field order expects it is
  // refused where its repeat ends.
  const std::string again = R"({"version":1,"tone":"cool","process":2,"treatment":"bw","tone":"warm"})";
  EXPECT_EQ(json::from_text<Look>(again).error().message(),
            "duplicate field `tone` at line 1 column " + std::to_string(again.rfind(R"("tone")") + 6));
}

// A text reader reads the strings, nulls, booleans and numbers of records
// without calls through the reader interface; a copy of a reader reads
// through the interface, with the same values and the same errors.
TEST(JsonRecord, TextShortcutsReadAsTheInterface) {
  // One complete text with empty and escaped strings, then inputs that break where a shortcut
  // could go wrong: literals cut short or misspelled, a text ending after an empty string, one
  // ending right after an opening quote, and repeated keys.
  const char* texts[] = {
      R"({"version":3,"treatment":"bw","aspect":null,"flag":true,"amount":-2.5,)"
      R"("layers":[{"id":7,"name":"","shape":{"kind":"sky"},"edge":null,"tags":["","a\"b",""]}]})",
      R"({"version":3,"aspect":nul})",
      R"({"version":3,"aspect":nulx})",
      R"({"version":3,"aspect":n)",
      R"({"version":3,"flag":tru})",
      R"({"layers":[{"id":1,"name":"")",
      R"({"layers":[{"id":1,"name":"\"","shape":{"kind":"sky"}}]})",
      R"({"layers":[{"id":1,"name":")",
      R"({"layers":[{"id":1,"name":"","name":"","shape":{"kind":"sky"}}]})",
      R"({"version":3,"version":4})",
  };
  for (const char* t : texts) {
    json::TextReader direct(t);
    const json::TextReader fresh(t);
    json::TextReader copy(fresh);
    // These two checks keep the test meaningful. If both readers took the same path, the
    // comparison below would pass without showing anything.
    ASSERT_EQ(direct.text_reader(), &direct);
    ASSERT_EQ(copy.text_reader(), nullptr);
    demo::Look a, b;
    const auto ra = json::read(direct, a);
    const auto rb = json::read(copy, b);
    // Both paths must agree on success first; after that either the values or the messages are
    // compared. What a failed read leaves in a and b is not looked at.
    ASSERT_EQ(ra.has_value(), rb.has_value()) << t;
    if (ra)
      EXPECT_EQ(a, b) << t;
    else
      EXPECT_EQ(ra.error().message(), rb.error().message()) << t;
  }
  // Agreement alone would also hold if both paths were wrong in the same way, so the first text is
  // checked against literal values too.
  demo::Look look;
  json::TextReader in(texts[0]);
  ASSERT_TRUE(json::read(in, look));
  EXPECT_TRUE(look.flag);
  EXPECT_EQ(look.amount, -2.5);
  ASSERT_EQ(look.layers.size(), 1u);
  EXPECT_EQ(look.layers[0].id, 7u);
  EXPECT_EQ(look.layers[0].tags, (std::vector<std::string>{"", "a\"b", ""}));
}

// Each case is read from JSON text, from a value tree and from buffered
// content (a value tree keeps the last of repeated keys).
struct ErrorCase {
  // Each expected string is a full message, or "ok" for a read that succeeds. The three inputs
  // need separate entries because they differ in more than the position: some cases fail in one
  // form and pass in another.
  const char* text;
  const char* from_text;
  const char* from_value;
  const char* from_content;
};

// Runs each case through the three inputs and compares the whole message. The case text must be
// well-formed JSON, since the tree and the content are parsed from all of it before T is read;
// text that does not parse ends the loop at the ASSERT.
template <class T>
void check_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    auto t = json::from_text<T>(c.text);
    EXPECT_EQ(t ? std::string("ok") : t.error().message(), c.from_text) << c.text;
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto fv = json::from_value<T>(*v);
    EXPECT_EQ(fv ? std::string("ok") : fv.error().message(), c.from_value) << c.text;
    auto fc = json::from_content<T>(json::parse_content(c.text).value());
    EXPECT_EQ(fc ? std::string("ok") : fc.error().message(), c.from_content) << c.text;
  }
}

// For a scalar the column is that of its last character: in {"version":1.0} the number ends at 14.
// A container of the wrong kind is reported before it is opened, so {"layers":{}} gives 10, the
// colon. With too many elements, text stops at the first extra one with "trailing characters",
// while the tree and the content report the full length. Only buffered content accepts an empty
// map as the unit value of an enum name.
TEST(JsonRecord, ErrorTexts) {
  check_errors<Look>({
      {"5", "invalid type: integer `5`, expected struct Look at line 1 column 1",
       "invalid type: integer `5`, expected struct Look", "invalid type: integer `5`, expected struct Look"},
      {R"("x")", "invalid type: string \"x\", expected struct Look at line 1 column 3",
       "invalid type: string \"x\", expected struct Look", "invalid type: string \"x\", expected struct Look"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14",
       "invalid type: floating point `1.0`, expected u32", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13",
       "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21",
       "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
      {R"({"treatment":"sepia"})", "unknown variant `sepia`, expected `color` or `bw` at line 1 column 20",
       "unknown variant `sepia`, expected `color` or `bw`", "unknown variant `sepia`, expected `color` or `bw`"},
      {R"({"tone":"Warm"})", "unknown variant `Warm`, expected one of `warm`, `cool`, `neutral` at line 1 column 14",
       "unknown variant `Warm`, expected one of `warm`, `cool`, `neutral`",
       "unknown variant `Warm`, expected one of `warm`, `cool`, `neutral`"},
      {R"({"tone":{"cool":null}})", "ok", "ok", "ok"},
      {R"({"tone":{"cool":{}}})", "invalid type: map, expected unit at line 1 column 16",
       "invalid type: map, expected unit", "ok"},
      {R"({"tone":{"cool":null,"warm":null}})", "expected value at line 1 column 20",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"({"tone":{}})", "expected value at line 1 column 10", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"tone":5})", "expected value at line 1 column 9", "invalid type: integer `5`, expected string or map",
       "invalid type: integer `5`, expected string or map"},
      {R"({"amount":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 13",
       "invalid type: string \"1\", expected f64", "invalid type: string \"1\", expected f64"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9",
       "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean"},
      {R"({"layers":null})", "invalid type: null, expected a sequence at line 1 column 14",
       "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
      {R"({"layers":{}})", "invalid type: map, expected a sequence at line 1 column 10",
       "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
      {R"({"aspect":[1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 13",
       "invalid length 1, expected a tuple of size 2", "invalid length 1, expected a tuple of size 2"},
      {R"({"aspect":[1,2,3]})", "trailing characters at line 1 column 16",
       "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
      {R"([1,2,"color","warm",1,null,false,[],9])", "trailing characters at line 1 column 37",
       "invalid length 9, expected fewer elements in array", "invalid length 9, expected 8 elements in sequence"},
      {R"({"layers":[{"id":1}]})", "missing field `shape` at line 1 column 19", "missing field `shape`",
       "missing field `shape`"},
      {R"({"layers":[[1]]})", "invalid length 2, expected struct Layer with 5 elements at line 1 column 14",
       "invalid length 2, expected struct Layer with 5 elements",
       "invalid length 2, expected struct Layer with 5 elements"},
  });
}

// A missing field is noticed when the object closes, so {"x":1} reports column 7, its closing
// brace. In array form the message gives the number of elements found instead of a field name, 1
// for [1] and 0 for [].
TEST(JsonRecord, RequiredFieldErrors) {
  check_errors<demo::Point>({
      {R"({"x":1})", "missing field `y` at line 1 column 7", "missing field `y`", "missing field `y`"},
      {R"({"y":1})", "missing field `x` at line 1 column 7", "missing field `x`", "missing field `x`"},
      {R"([1])", "invalid length 1, expected struct Point with 2 elements at line 1 column 3",
       "invalid length 1, expected struct Point with 2 elements",
       "invalid length 1, expected struct Point with 2 elements"},
      {R"([])", "invalid length 0, expected struct Point with 2 elements at line 1 column 2",
       "invalid length 0, expected struct Point with 2 elements",
       "invalid length 0, expected struct Point with 2 elements"},
      {R"([1,2,3])", "trailing characters at line 1 column 6", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(null)", "invalid type: null, expected struct Point at line 1 column 4",
       "invalid type: null, expected struct Point", "invalid type: null, expected struct Point"},
      {R"({"x":1,"y":2,"z":[{"deep":true}]})", "ok", "ok", "ok"},
  });
}

// The tag may come last, as in the second case, so the other keys have to be kept until it is
// known. Lengths do not count the tag: ["radial",[0.5,0.5],0.2] has length 2. A number as tag is
// refused from text and from a tree, but from content 1 selects radial and 3 is out of the range 0
// to 2.
TEST(JsonRecord, TaggedErrors) {
  check_errors<demo::Shape>({
      {R"({"kind":"sky","strokes":5})", "ok", "ok", "ok"},
      {R"({"radius":1,"invert":false,"center":[0,1],"kind":"radial"})", "ok", "ok", "ok"},
      {R"({"radius":1})", "missing field `kind` at line 1 column 12", "missing field `kind`", "missing field `kind`"},
      {R"([])", "missing field `kind` at line 1 column 2", "missing field `kind`", "missing field `kind`"},
      {R"({"kind":"oval"})", "unknown variant `oval`, expected one of `brush`, `radial`, `sky` at line 1 column 14",
       "unknown variant `oval`, expected one of `brush`, `radial`, `sky`",
       "unknown variant `oval`, expected one of `brush`, `radial`, `sky`"},
      {R"({"kind":1,"center":[0,0],"radius":1,"invert":true})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9",
       "invalid type: integer `1`, expected variant identifier", "ok"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9",
       "invalid type: integer `3`, expected variant identifier",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"kind":"sky","kind":"sky"})", "duplicate field `kind` at line 1 column 20", "ok", "duplicate field `kind`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 1",
       "invalid type: integer `5`, expected internally tagged enum Shape",
       "invalid type: integer `5`, expected internally tagged enum Shape"},
      // The alternative's own keys are read as buffered content, so these
      // errors have no position even from text at the top level.
      {R"({"kind":"radial","center":[0,0],"radius":1})", "missing field `invert`", "missing field `invert`",
       "missing field `invert`"},
      {R"({"kind":"radial","center":[0,0],"invert":true,"radius":1,"radius":2})", "duplicate field `radius`", "ok",
       "duplicate field `radius`"},
      {R"(["radial",[0.5,0.5],0.2])", "invalid length 2, expected struct variant Shape::Radial with 3 elements",
       "invalid length 2, expected struct variant Shape::Radial with 3 elements",
       "invalid length 2, expected struct variant Shape::Radial with 3 elements"},
      {R"(["radial",[0.5,0.5],0.2,true,1])", "invalid length 4, expected 3 elements in sequence",
       "invalid length 4, expected 3 elements in sequence", "invalid length 4, expected 3 elements in sequence"},
      {R"(["sky",1])", "invalid length 1, expected 0 elements in sequence",
       "invalid length 1, expected 0 elements in sequence", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"brush","strokes":[{"x":1}]})", "missing field `y`", "missing field `y`", "missing field `y`"},
      {R"({"kind":"radial","center":{"x":0,"y":0},"radius":1,"invert":{"bw":null}})",
       "invalid type: map, expected a boolean", "invalid type: map, expected a boolean",
       "invalid type: map, expected a boolean"},
  });
}

TEST(JsonRecord, TaggedErrorInsideTextGetsTheEnclosingPosition) {
  // The shape's own error is placed where the reader stood after the
  // enclosing record closed.
  auto r = json::from_text<Look>(R"({"layers":[{"shape":{"kind":"radial","radius":1} }, {}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `center` at line 1 column 50");
}

TEST(JsonRecord, DepthLimitForEveryInputKind) {
  // The part before the brackets is 7 characters long, so column 135 is the 128th of the 200
  // opening brackets. The nested value belongs to an unknown key, which shows that skipping text
  // counts depth as well.
  std::string deep = R"({"foo":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(json::from_text<Look>(deep).error().message(), "recursion limit exceeded at line 1 column 135");
  // A tree built in memory, deeper than any text could give.
  json::Value v = 1;
  // Each pass wraps the previous value in a one-element array, ending with 200 arrays around the
  // number 1. Building it directly avoids the parser, whose own limit would refuse such a text.
  for (int k = 0; k < 200; ++k) v = json::Value(json::Array{v});
  json::Value holder = json::Value::object();
  holder["foo"] = v;
  // Skipped keys are held to the limit too.
  EXPECT_EQ(json::from_value<Look>(holder).error().message(), "recursion limit exceeded");
  holder = json::Value::object();
  // Sky has no field "x", so this deep value is never wanted, yet it sits inside a tagged shape
  // inside a layer and must still hit the limit there. The same holder is then read as buffered
  // content.
  json::Value shape(json::Object{{"kind", "sky"}, {"x", v}});
  holder["layers"] = json::Value(json::Array{json::Value(json::Object{{"shape", shape}})});
  EXPECT_EQ(json::from_value<Look>(holder).error().message(), "recursion limit exceeded");
  EXPECT_EQ(json::from_content<Look>(json::Content::from_value(holder)).error().message(),
            "recursion limit exceeded");
  // Reading into a plain json::Value is held to the limit too, although no record is involved.
  json::Value shallow = json::Value::object();
  shallow["v"] = v;
  EXPECT_EQ(json::from_value<json::Value>(shallow).error().message(), "recursion limit exceeded");
}

TEST(JsonRecord, MapsLetTheLastKeyWin) {
  using Map = std::map<std::string, double>;
  // Unlike a record, a map accepts a repeated key and keeps the later value, so "a" ends as 3.0.
  // Written keys follow the sorted order of std::map, not the order of insertion.
  EXPECT_EQ(json::from_text<Map>(R"({"a":1,"b":2,"a":3})").value(), (Map{{"a", 3.0}, {"b", 2.0}}));
  EXPECT_EQ(json::to_text(Map{{"b", 1.0}, {"a", 2.0}}), R"({"a":2.0,"b":1.0})");
  // Column 0 means that nothing had been consumed: the bracket was seen but not opened when the
  // type was refused.
  EXPECT_EQ(json::from_text<Map>("[]").error().message(), "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonRecord, FixedArrays) {
  using Nine = std::array<double, 9>;
  EXPECT_EQ(json::from_text<Nine>("[1,0,0,0,1,0,0,0,1]").value()[4], 1.0);
  // Eight digits, seven commas and two brackets make 17 characters, so the error sits on the
  // closing bracket, where the ninth element was found missing.
  EXPECT_EQ(json::from_text<Nine>("[1,0,0,0,1,0,0,0]").error().message(),
            "invalid length 8, expected an array of length 9 at line 1 column 17");
  EXPECT_EQ(json::from_value<Nine>(json::parse("[1,0,0,0,1,0,0,0,1,2]").value()).error().message(),
            "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(json::from_value<Nine>(json::parse("{}").value()).error().message(),
            "invalid type: map, expected an array of length 9");
  using Planes = std::array<std::array<double, 2>, 2>;
  // A NaN becomes null inside nested arrays as well, and whole doubles keep their ".0".
  EXPECT_EQ(json::to_text(Planes{{{1, 2}, {3, std::nan("")}}}), "[[1.0,2.0],[3.0,null]]");
}

// A list codec of its own: keeps the first four elements, skips the rest
// unread, and names itself in errors.
struct FirstFour {
  // The loop follows the reader's protocol: begin, then next_element before each element, then
  // end_array. Each announced element must be either read or skipped before the next is asked for.
  // The phrase passed to begin is what appears after "expected" in a type error.
  static json::Status read(json::Reader& in, std::vector<demo::Point>& out) {
    auto form = in.begin("a list of points", false, true);
    if (!form) return std::unexpected(std::move(form.error()));
    // Clearing comes after begin has succeeded, so a value of the wrong kind leaves the old list
    // in place, while a real list replaces it instead of being appended.
    out.clear();
    // The loop runs in a lambda so that its early returns end the loop and not the whole read. Its
    // result, good or bad, then always reaches end_array.
    json::Status body = [&]() -> json::Status {
      for (;;) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        // From the fifth element on the values are still consumed, so the reader arrives at the
        // end of the array, but they are not checked as points: "not read" or {"x":5} would fail
        // in the first four places.
        if (out.size() == 4) {
          if (auto st = in.skip(); !st) return st;
          continue;
        }
        // The point is added first and read in place, so after a failed read the list ends with an
        // incomplete element.
        out.emplace_back();
        if (auto st = json::read(in, out.back()); !st) return st;
      }
    }();
    return in.end_array(std::move(body));
  }
  // The cap applies to reading alone: a list of five points is written in full and comes back with
  // four.
  static void write(json::Writer& w, const std::vector<demo::Point>& v) { json::write(w, v); }
};

TEST(JsonRecord, CustomListCodec) {
  struct Capped {
    std::vector<demo::Point> points;
  };
  // The record is used directly through r.read, with no json_describe for the local type, so a
  // descriptor also works on its own.
  static const auto r = json::Record<Capped>("Capped").defaults().field<FirstFour>("points", &Capped::points);
  for (const char* text : {R"({"points":[[0,0],[1,1],[2,2],[3,3],"not read",{"x":5}]})",
                           R"({"points":[[0,0],[1,1],[2,2],[3,3]]})"}) {
    json::TextReader in(text);
    Capped c;
    ASSERT_TRUE(r.read(in, c)) << text;
    EXPECT_EQ(c.points.size(), 4u);
  }
  // defaults() covers a missing key, not a null one: here the codec is called, and its begin
  // refuses the null under its own name.
  json::TextReader in(R"({"points":null})");
  Capped c;
  auto st = r.read(in, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid type: null, expected a list of points at line 1 column 14");
}

TEST(JsonRecord, CodecAdapters) {
  struct Guides {
    std::vector<std::array<demo::Point, 2>> lines;
    std::optional<std::array<double, 2>> range;
  };
  // ListOf applies the inner codec to each element of the vector and OptionalOf to the value when
  // there is one. AsTuple shows in the error below: a short pair is "a tuple of size 2", where a
  // plain std::array would be called an array of a given length.
  static const auto r = json::Record<Guides>("Guides")
                            .field<json::ListOf<json::AsTuple>>("lines", &Guides::lines)
                            .field<json::OptionalOf<json::AsTuple>>("range", &Guides::range, json::skip_if_none);
  json::TextReader in(R"({"lines":[[[0,0],{"x":1,"y":1}]],"range":[1,2]})");
  Guides g;
  ASSERT_TRUE(r.read(in, g));
  EXPECT_EQ(g.lines.size(), 1u);
  EXPECT_EQ(g.lines[0][1], (demo::Point{1, 1}));
  EXPECT_EQ(g.range, (std::array<double, 2>{1, 2}));
  json::TextReader bad(R"({"lines":[[[0,0]]]})");
  Guides scratch;
  auto st = r.read(bad, scratch);
  ASSERT_FALSE(st);
  // Column 17 is the closing bracket of the inner pair, which holds one point instead of two.
  EXPECT_EQ(st.error().message(), "invalid length 1, expected a tuple of size 2 at line 1 column 17");
  std::string out;
  json::StringSink sink(out);
  {
    // The block ends the writer's life before out is compared, so the check does not depend on
    // when the writer passes its text to the sink. With range reset, skip_if_none drops the key.
    json::TextWriter w(sink);
    g.range.reset();
    r.write(w, g);
  }
  // The first point was read as [0,0] but is written as an object: the form of the input is not
  // remembered.
  EXPECT_EQ(out, R"({"lines":[[{"x":0.0,"y":0.0},{"x":1.0,"y":1.0}]]})");
}

}  // namespace
