// Test helpers of the memory ledger (base/ledger.hpp): a budget for a
// test, waiting for what other threads do, and other work that holds
// reserved bytes on the heap until let go. Tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ledger.hpp"

namespace base::ledger::testing {

// BudgetScope: the ledger's budget for a test, the stand-in put back after.
struct BudgetScope {
  explicit BudgetScope(std::uint64_t bytes) { set_budget(bytes); }
  ~BudgetScope() { set_budget(0); }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;
};

// settles: waits (polling) until `done` holds, for at most a minute, so that
// a fault shows as a failure instead of a test that never ends.
inline bool settles(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// OtherWork: `bytes` reserved and held on the heap by a thread of its own
// until let go.
class OtherWork {
 public:
  explicit OtherWork(std::uint64_t bytes) {
    thread_ = std::thread([this, bytes] {
      auto hold = reserve(0, 0, bytes);
      std::vector<std::uint8_t> held(static_cast<std::size_t>(bytes), 1);
      ready_ = true;
      while (!go_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(settles([this] { return ready_.load(); }));
  }
  void let_go() {
    go_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~OtherWork() { let_go(); }
  OtherWork(const OtherWork&) = delete;
  OtherWork& operator=(const OtherWork&) = delete;

 private:
  std::atomic<bool> ready_{false}, go_{false};
  std::thread thread_;
};

}  // namespace base::ledger::testing
