// Randomised robustness runs of the JSON reader (label "slow"): random
// bytes and mutated documents must never crash the reader, and whatever it
// accepts must write and read back to the same value. libFuzzer runs of the
// reader's target: scripts/fuzz.sh json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "base/mutate.hpp"
#include "json/fuzz/target.hpp"
#include "json/json.hpp"

namespace {

// The variable is tested for null before it becomes a std::string. The value "long" raises the
// count tenfold, from 200000 to 2000000.
int rounds() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  if (budget && std::string(budget) == "long") return 2000000;
  return 200000;
}

struct Dot {
  double x = 0;
  bool operator==(const Dot&) const = default;
};
struct None {
  bool operator==(const None&) const = default;
};
using Mark = std::variant<Dot, None>;

// The fields cover a list, an optional, a map with a 32-bit range and tagged alternatives. One
// seed below holds 4294967295, the largest value counts can take, so a single inserted digit
// already crosses the limit.
struct Probe {
  std::vector<double> numbers;
  std::optional<std::string> label;
  std::map<std::string, std::uint32_t> counts;
  std::vector<Mark> marks;
  bool operator==(const Probe&) const = default;
};

const json::Record<Dot>& json_describe(json::tag<Dot>) {
  static const auto r = json::Record<Dot>("Dot").field("x", &Dot::x);
  return r;
}
const json::Tagged<Mark>& json_describe(json::tag<Mark>) {
  static const auto t = json::Tagged<Mark>("Mark", "kind").alternative<Dot>("dot", "Dot").alternative<None>("none", "None");
  return t;
}
// With defaults() a missing key is no error, so even {} reads as a Probe and many damaged
// documents still reach the typed round trip in check().
const json::Record<Probe>& json_describe(json::tag<Probe>) {
  static const auto r = json::Record<Probe>("Probe")
                            .defaults()
                            .field("numbers", &Probe::numbers)
                            .field("label", &Probe::label)
                            .field("counts", &Probe::counts)
                            .field("marks", &Probe::marks);
  return r;
}

// A failing ASSERT leaves this function but not the test that called it, so the loops go on with
// the next text after a failure.
void check(std::string_view text) {
  auto v = json::parse(text);
  if (v) {
    std::string compact = json::to_text(*v);
    auto back = json::parse(compact);
    ASSERT_TRUE(back) << compact;
    ASSERT_EQ(*back, *v) << compact;
    ASSERT_EQ(json::hash64(*v), json::fnv1a64(compact));
    auto probe = json::from_value<Probe>(*v);
    if (probe) {
      // value() throws when the written text does not read back, so that case fails the test as
      // well as an unequal Probe does.
      ASSERT_EQ(json::from_text<Probe>(json::to_text(*probe)).value(), *probe);
    }
  } else {
    ASSERT_TRUE(v.error().has_position());
  }
  auto content = json::parse_content(text);
  ASSERT_EQ(content.has_value(), v.has_value());
  (void)json::from_text<Probe>(text);
}

TEST(JsonFuzz, RandomBytes) {
  std::mt19937_64 rng(12345);
  // The letters can spell true but not false or null, which lack l and s here. The bytes c3 a9
  // form one valid UTF-8 character when adjacent and in order; ff is valid nowhere.
  const std::string alphabet = "{}[]:,\"\\ntfrue0123456789-+.eE \t\nabu\x01\xc3\xa9\xff";
  for (int k = 0; k < rounds(); ++k) {
    std::size_t len = rng() % 40;
    std::string s;
    for (std::size_t j = 0; j < len; ++j) s += alphabet[rng() % alphabet.size()];
    check(s);
  }
}

TEST(JsonFuzz, MutatedDocuments) {
  const std::string seeds[] = {
      R"({"numbers":[1,2.5,-3e-7,1e300],"label":"x\u00e9\ud83d\ude00","counts":{"a":1,"b":4294967295}})",
      R"([[[{"a":[null,true,false]}]],{"":""},-0,18446744073709551616])",
      R"({"numbers":[],"label":null,"counts":{},"other":{"deep":[[[[[[1]]]]]]}})",
      R"({"marks":[{"kind":"dot","x":1},{"x":2,"kind":"dot"},["dot",3],{"kind":"none"}],"numbers":[0.5]})",
  };
  std::mt19937_64 rng(777);
  for (int k = 0; k < rounds(); ++k) {
    std::string s = seeds[rng() % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the string, and rng() % s.size() would then divide by zero, so the loop
    // stops there.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s.erase(at, 1 + rng() % 3); break;
        case 1: s.insert(at, 1, static_cast<char>(rng() % 256)); break;
        case 2: s[at] = static_cast<char>(rng() % 256); break;
        // substr returns a separate string, so inserting it into s does not read from the buffer
        // being changed.
        case 3: s.insert(at, s.substr(rng() % s.size(), rng() % 8)); break;
      }
    }
    check(s);
  }
}

// The fuzz target's seeds, mutated: both repeated-key modes agree and every
// value read writes and reads back with the same hash.
TEST(JsonFuzz, MutatedRequestsInBothRepeatedKeyModes) {
  base::testing::run_mutations(json::fuzz::seeds(), json::fuzz::run, 1905);
}

}  // namespace
