// A decode's bound: spent once the thread has taken its allowance of
// processor time (the clock looked at every few steps), stopped at once by
// its work's cancel; the allowance grows with the pixels.
#include "base/decode_bound.hpp"

#include <gtest/gtest.h>

#include "base/ledger.hpp"

namespace {

TEST(DecodeBound, SpentAllowanceAndCancelStopTheDecode) {
  EXPECT_EQ(base::decode_bound::allowance_ns(0), 2'000'000'000u);
  EXPECT_EQ(base::decode_bound::allowance_ns(64'000'000), 5'200'000'000u);
  // Nothing spent: it goes on.
  base::decode_bound::Bound roomy(1);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(roomy.stop());
  // No allowance: stopped within a few looks, as spent, and stays stopped.
  auto spent = base::decode_bound::Bound::with_allowance(0);
  std::optional<base::decode_bound::Stop> stop;
  for (int i = 0; i < 64 && !stop; ++i) {
    volatile double burn = 0;
    for (int k = 0; k < 100000; ++k) burn = burn + k;
    stop = spent.stop();
  }
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->cancelled);
  EXPECT_EQ(stop->reason(), "decoding it took more than 0 s of a processor");
  EXPECT_TRUE(base::decode_bound::Stop::overtime(stop->reason()));
  EXPECT_TRUE(base::decode_bound::Stop::overtime(base::decode_bound::Stop{false, 3'000'000'000}.reason()));
  EXPECT_TRUE(spent.stop());
  // Cancelled: at its first look.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const base::ledger::CancelScope scope(flag);
  base::decode_bound::Bound watched(1);
  EXPECT_FALSE(watched.stop());
  flag->store(true);
  const auto cancelled = watched.stop();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_EQ(cancelled->reason(), "cancelled");
  EXPECT_FALSE(base::decode_bound::Stop::overtime(cancelled->reason()));
  EXPECT_FALSE(base::decode_bound::Stop::overtime("decoding it took more than 2 s"));
}

}  // namespace
