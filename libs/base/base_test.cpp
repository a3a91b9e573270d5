/*
 * Checks panic hooks, parallel loops and the UTF-8 helpers against results known beforehand. The
 * loop tests count visits in atomics, since pieces may run on several threads at once, and compare
 * the totals after the loop has returned. The UTF-8 tests run through tables of byte strings and
 * print the input that failed. Hooks, thread limits and cancel scopes reach beyond the statement
 * that sets them, so each test clears its own or confines it to a block.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ledger.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/utf8.hpp"

namespace {

// The context must be the vector handed to add_panic_hook, still alive when a panic occurs; the
// cast cannot check either.
void record(const std::string& message, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(message);
}

TEST(Panic, HooksSeeTheMessageBeforeTheThrow) {
  std::vector<std::string> seen;
  base::add_panic_hook(record, &seen);
  EXPECT_THROW(base::panic("zip_map: size mismatch"), base::Panic);
  // The hook holds a pointer to the local vector, so it has to go before the test ends. The second
  // panic below then shows that it is gone: the count stays at one.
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
    // 10007 is prime, so it never divides evenly into pieces of 3 or among 2 or 8 threads. A
    // remainder left out would show as 0 hits, an overlap as 2.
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
  // The indices 0 to 15 add up to 120 and 0 to 99 to 4950, so the products total 594,000. Outer
  // pieces that blocked the inner loops would hang the test here, not fail it.
  EXPECT_EQ(total.load(), 120L * 4950L);
  // The panic may be raised on a pool thread and must be carried back, since an exception leaving
  // a thread's function ends the program.
  EXPECT_THROW(base::parallel_for_each(1000,
                                       [](std::size_t i) {
                                         if (i == 500) base::panic("piece failed");
                                       }),
               base::Panic);
  base::parallel_for(0, 1, [](std::size_t, std::size_t) { FAIL(); });
}

// Every piece of a loop runs under the cancel of the caller's work (a
// decode or a wait for room on the pool stops with it), nested loops too,
// and the pool's threads are left outside it after.
TEST(Parallel, PiecesRunUnderTheCallersCancel) {
  // The flag is set from the start, yet all 512 inner pieces are expected to run: cancelling is
  // something a piece asks about, not a reason for the loop to skip it.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> seen{0};
  {
    const base::ledger::CancelScope scope(flag);
    base::parallel_for_each(64, [&](std::size_t) {
      base::parallel_for_each(8, [&](std::size_t) {
        if (base::ledger::cancelled()) ++seen;
      });
    });
  }
  EXPECT_EQ(seen.load(), 64 * 8);
  seen = 0;
  // Asks for the flag itself, so a scope left behind on any thread that runs a piece is counted.
  base::parallel_for_each(64, [&](std::size_t) {
    if (base::ledger::cancel_flag()) ++seen;
  });
  EXPECT_EQ(seen.load(), 0);
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  using namespace std::string_view_literals;
  // up_to: where the first ill-formed sequence starts (npos: valid).
  constexpr std::size_t ok = std::string_view::npos;
  // The sv suffix keeps the length of each literal; built from a plain pointer, "a\0b" would end
  // at its NUL.
  const struct {
    std::string_view bytes;
    std::size_t up_to;
  } cases[] = {
      {""sv, ok},
      {"a\0b"sv, ok},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"sv, ok},  // é € 𝄞
      {"\xED\x9F\xBF\xEE\x80\x80"sv, ok},               // U+D7FF, U+E000
      {"\xEF\xBF\xBE\xF4\x8F\xBF\xBF"sv, ok},           // U+FFFE, U+10FFFF
      {"\xC0\x80"sv, 0},                                  // overlong NUL
      {"\xC1\xBF"sv, 0},
      {"\xE0\x9F\xBF"sv, 0},
      {"\xF0\x8F\xBF\xBF"sv, 0},
      {"\xED\xA0\x80"sv, 0},  // surrogates
      {"\xED\xBF\xBF"sv, 0},
      {"\xF4\x90\x80\x80"sv, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80"sv, 0},
      {"\xFF"sv, 0},
      {"\x80"sv, 0},  // lone continuation byte
      {"a\xC3"sv, 1},  // cut sequences
      {"\xE2\x82"sv, 0},
      {"\xF0\x9D\x84"sv, 0},
      {"\xE2\x28\xA1"sv, 0},
      {"\xC3\xA9\xC3\xA9x\xFF\xC3\xA9"sv, 5},  // after well-formed multi-byte text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::valid_utf8(c.bytes), c.up_to == ok) << testing::PrintToString(c.bytes);
    // For valid text the function returns the whole length, so npos is translated first. In the
    // last case two characters of two bytes and the x come before the bad byte: 2 + 2 + 1 = 5.
    EXPECT_EQ(base::utf8_valid_up_to(c.bytes), c.up_to == ok ? c.bytes.size() : c.up_to) << testing::PrintToString(c.bytes);
  }
  // Every scalar value, encoded, is accepted.
  std::string all;
  for (char32_t v = 0; v <= 0x10FFFF; ++v) {
    // Surrogates have no well-formed encoding, and a single one would make the whole string
    // invalid.
    if (v >= 0xD800 && v <= 0xDFFF) continue;
    if (v < 0x80) {
      all += static_cast<char>(v);
    } else if (v < 0x800) {
      all += {static_cast<char>(0xC0 | (v >> 6)), static_cast<char>(0x80 | (v & 0x3F))};
    } else if (v < 0x10000) {
      // For example U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
      all += {static_cast<char>(0xE0 | (v >> 12)), static_cast<char>(0x80 | ((v >> 6) & 0x3F)),
              static_cast<char>(0x80 | (v & 0x3F))};
    } else {
      all += {static_cast<char>(0xF0 | (v >> 18)), static_cast<char>(0x80 | ((v >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((v >> 6) & 0x3F)), static_cast<char>(0x80 | (v & 0x3F))};
    }
  }
  EXPECT_TRUE(base::valid_utf8(all));
}

TEST(Utf8, InvalidBytesShowAsReplacementCharacters) {
  using namespace std::string_view_literals;
  // A cut but so far valid sequence becomes one replacement character; a byte that cannot continue
  // what precedes it starts a new one. Literals are split after some escapes because \x takes
  // every hex digit that follows: "\xFFb" would be one escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"photo.onnx"sv, "photo.onnx"sv},
      {"caf\xC3\xA9"sv, "caf\xC3\xA9"sv},
      {"a\xFF" "b"sv, "a\xEF\xBF\xBD" "b"sv},
      {"\xE2\x82"sv, "\xEF\xBF\xBD"sv},  // a cut sequence is one character
      {"\xE2\x82" "A\xC3\xA9"sv, "\xEF\xBF\xBD" "A\xC3\xA9"sv},
      {"\xE0\x80\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},  // overlong: E0 leads no 80
      {"\xED\xA0\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},  // a surrogate
      {"\xF4\x90\x80\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},  // past U+10FFFF
      {"\xF0\x9F\x98" "x\xC0\xAF"sv, "\xEF\xBF\xBD" "x\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {""sv, ""sv},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::utf8_replacing_invalid(in), want) << testing::PrintToString(in);
}

TEST(Utf8, ExcerptsKeepWholeCharactersUpToTheirLength) {
  // max counts characters, not bytes: "café" at 4 keeps five bytes. The ellipsis comes on top of
  // max and only when something was cut, and an invalid byte counts as one character.
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"2019-13-45", 10, "2019-13-45"},
      {"2019-13-45T", 10, "2019-13-45…"},
      {std::string(100000, 'x'), 4, "xxxx…"},
      {"caf\xC3\xA9 au lait", 4, "caf\xC3\xA9…"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2, "\xE6\x97\xA5\xE6\x9C\xAC…"},
      {"a\xFF" "bc", 2, "a\xEF\xBF\xBD…"},
      {"", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::utf8_excerpt(c.in, c.max), c.want) << testing::PrintToString(c.in);
}

}  // namespace
