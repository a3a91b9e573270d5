/*
 * Exercises the recency store through its public calls: eviction by total cost, replacement of a
 * key, budget changes and tick order between two stores. Each test builds its own stores, but they
 * draw on one process-wide tick counter, so ticks are compared only with each other and not with
 * fixed numbers.
 */
#include "preview/lru.hpp"

#include <gtest/gtest.h>

#include <string>

namespace preview::lru {
namespace {

TEST(Lru, EvictsLeastRecentlyUsedByCost) {
  Lru<int, std::string> l(100);
  l.insert(1, "a", 40);
  l.insert(2, "b", 40);
  ASSERT_NE(l.get(1), nullptr);  // 1 is now newer than 2
  l.insert(3, "c", 40);          // 120 > 100: the oldest (2) goes
  EXPECT_FALSE(l.contains(2));
  EXPECT_TRUE(l.contains(1));
  EXPECT_TRUE(l.contains(3));
  EXPECT_EQ(l.used(), 80u);
  EXPECT_EQ(l.get(2), nullptr);
}

TEST(Lru, TheEntryJustInsertedAlwaysStays) {
  Lru<int, int> l(100);
  l.insert(1, 1, 10);
  l.insert(2, 2, 10);
  // Trimming stops at one entry, so the store stays at 500 against a budget of 100.
  l.insert(3, 3, 500);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_TRUE(l.contains(3));
  EXPECT_EQ(l.used(), 500u);
}

TEST(Lru, SameKeyKeepsOneEntryCountedOnce) {
  Lru<int, int> l(1000);
  l.insert(7, 1, 100);
  l.insert(7, 2, 30);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_EQ(l.used(), 30u);
  EXPECT_EQ(*l.get(7), 2);
}

TEST(Lru, BudgetChangesAndEviction) {
  Lru<int, int> l(1000);
  for (int i = 0; i < 5; ++i) l.insert(i, i, 10);
  ASSERT_NE(l.get(0), nullptr);
  // The hit gave 0 a newer tick than 4, so the order is 1, 2, 3, 4, 0.
  EXPECT_EQ(l.oldest()->second, 1);
  EXPECT_EQ(l.evict_oldest(), 10u);
  EXPECT_EQ(l.oldest()->second, 2);
  l.set_budget(0);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_TRUE(l.contains(0));  // the most recently used
  EXPECT_EQ(l.remove(0), 10u);
  EXPECT_FALSE(l.evict_oldest());
  EXPECT_FALSE(l.oldest_tick());
  EXPECT_EQ(l.used(), 0u);
}

TEST(Lru, TicksAreSharedAcrossStores) {
  Lru<int, int> a(100), b(100);
  a.insert(1, 1, 1);
  b.insert(1, 1, 1);
  a.insert(2, 2, 1);
  ASSERT_TRUE(a.oldest_tick() && b.oldest_tick());
  EXPECT_LT(*a.oldest_tick(), *b.oldest_tick());
  EXPECT_LT(*b.oldest_tick(), a.peek(2)->tick);
}

}  // namespace
}  // namespace preview::lru
