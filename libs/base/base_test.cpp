#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/utf8.hpp"

namespace {

void record(const std::string& message, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(message);
}

TEST(Panic, HooksSeeTheMessageBeforeTheThrow) {
  std::vector<std::string> seen;
  base::add_panic_hook(record, &seen);
  EXPECT_THROW(base::panic("zip_map: size mismatch"), base::Panic);
  base::clear_panic_hooks();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "zip_map: size mismatch");
  try {
    base::panic("index out of range");
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "index out of range");
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Parallel, CoversEveryIndexOnceWithAnyThreadCount) {
  for (std::size_t threads : {1u, 2u, 8u}) {
    base::ThreadLimit limit(threads);
    std::vector<std::atomic<int>> hits(10007);
    base::parallel_for(hits.size(), 3, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i]++;
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
}

TEST(Parallel, NestedLoopsFinishAndExceptionsReachTheCaller) {
  std::atomic<long> total{0};
  base::parallel_for_each(16, [&](std::size_t i) {
    base::parallel_for_each(100, [&](std::size_t j) { total += static_cast<long>(i * j); });
  });
  EXPECT_EQ(total.load(), 120L * 4950L);
  EXPECT_THROW(base::parallel_for_each(1000,
                                       [](std::size_t i) {
                                         if (i == 500) base::panic("piece failed");
                                       }),
               base::Panic);
  base::parallel_for(0, 1, [](std::size_t, std::size_t) { FAIL(); });
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {""sv, true},
      {"a\0b"sv, true},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"sv, true},  // é € 𝄞
      {"\xED\x9F\xBF\xEE\x80\x80"sv, true},               // U+D7FF, U+E000
      {"\xEF\xBF\xBE\xF4\x8F\xBF\xBF"sv, true},           // U+FFFE, U+10FFFF
      {"\xC0\x80"sv, false},                               // overlong NUL
      {"\xC1\xBF"sv, false},
      {"\xE0\x9F\xBF"sv, false},
      {"\xF0\x8F\xBF\xBF"sv, false},
      {"\xED\xA0\x80"sv, false},  // surrogates
      {"\xED\xBF\xBF"sv, false},
      {"\xF4\x90\x80\x80"sv, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80"sv, false},
      {"\xFF"sv, false},
      {"\x80"sv, false},  // lone continuation byte
      {"a\xC3"sv, false},  // cut sequences
      {"\xE2\x82"sv, false},
      {"\xF0\x9D\x84"sv, false},
      {"\xE2\x28\xA1"sv, false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  // Every scalar value, encoded, is accepted.
  std::string all;
  for (char32_t v = 0; v <= 0x10FFFF; ++v) {
    if (v >= 0xD800 && v <= 0xDFFF) continue;
    if (v < 0x80) {
      all += static_cast<char>(v);
    } else if (v < 0x800) {
      all += {static_cast<char>(0xC0 | (v >> 6)), static_cast<char>(0x80 | (v & 0x3F))};
    } else if (v < 0x10000) {
      all += {static_cast<char>(0xE0 | (v >> 12)), static_cast<char>(0x80 | ((v >> 6) & 0x3F)),
              static_cast<char>(0x80 | (v & 0x3F))};
    } else {
      all += {static_cast<char>(0xF0 | (v >> 18)), static_cast<char>(0x80 | ((v >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((v >> 6) & 0x3F)), static_cast<char>(0x80 | (v & 0x3F))};
    }
  }
  EXPECT_TRUE(base::valid_utf8(all));
}

}  // namespace
