#include "json/fuzz/target.hpp"

#include <cstdlib>
#include <string_view>

#include "base/fuzz_seeds.hpp"
#include "json/json.hpp"

namespace json::fuzz {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using Repeated = TextReader::RepeatedKeys;

// A value that was read writes a text that reads back, in either mode, as
// the same value; the hash sink hashes what the compact writer writes.
void round_trip(const Value& v) {
  const std::string compact = to_text(v);
  check(hash64(v) == fnv1a64(compact));
  for (const std::string& text : {compact, to_pretty(v)}) {
    for (auto mode : {Repeated::last_wins, Repeated::refuse}) {
      auto back = parse(text, mode);
      check(back.has_value());
      check(*back == v);
      check(hash64(*back) == hash64(v));
      check(to_text(*back) == compact);
    }
  }
}

}  // namespace

int run(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto last = parse(text, Repeated::last_wins);
  auto strict = parse(text, Repeated::refuse);
  if (!last) {
    // A text that is not JSON is refused in both modes, with where.
    check(!strict);
    check(last.error().has_position() && strict.error().has_position());
    check(!last.error().message().empty());
  } else if (!strict) {
    // The only text the strict mode refuses beyond the other is one with a
    // repeated key.
    check(strict.error().message().starts_with("duplicate field `"));
    check(strict.error().has_position());
  } else {
    // Without repeated keys both read the same value.
    check(*strict == *last);
  }
  if (last) round_trip(*last);
  // Buffered content takes what the value reader takes.
  check(parse_content(text).has_value() == last.has_value());
  return 0;
}

std::vector<Seed> seeds() {
  auto seed = [](std::string name, std::string_view text) {
    return Seed{std::move(name), std::vector<std::uint8_t>(text.begin(), text.end())};
  };
  return {
      seed("request", R"({"token":"0123abcd","method":"photo.setMeta","params":{"ids":[1,2,3],"title":"x"},"id":7})"),
      seed("repeated", R"({"method":"a","params":{"k":1,"k":2},"method":"b"})"),
      seed("escaped-repeat", R"({"title":"a","\u0074itle":"b","t\u00e9":"\ud83d\ude00"})"),
      seed("numbers", R"([0,-0,1.0,-0.0,1e300,-2.5e-308,18446744073709551615,18446744073709551616,-9223372036854775808])"),
      seed("nested", R"([[[{"a":[null,true,false,{}]}]],{"":""},[],"\"\\\/\b\f\n\r\t\u0001"])"),
      seed("pretty", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}\n"),
  };
}

int write_seeds_from_env() { return base::fuzz::write_seeds_from_env(seeds()); }

}  // namespace json::fuzz
