/*
 * Drives the error scopes by calling report and device_lost directly, so no render or device is
 * involved. Caught errors are checked through what pop returns, uncaught ones through the reason
 * the service gives for being unavailable. That service state is shared by the whole process, so
 * each test, and each step that breaks the GPU, starts from fresh_service.
 */
#include "gpu/scopes.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace scopes_test {

using gpu::Failure;
using gpu::ctx::DeviceError;
using gpu::ctx::ErrorScopes;

void fresh_service() {
  gpu::testing::reset([] { return std::expected<std::shared_ptr<gpu::Context>, std::string>(std::unexpected("none")); });
}

TEST(ErrorScopes, PopGivesTheRendersFailure) {
  fresh_service();
  struct Case {
    const char* name;
    std::vector<std::pair<DeviceError, std::string>> errors;
    std::optional<Failure> want;
  };
  // In both precedence cases the losing kind is reported first, so arrival order cannot decide the
  // result: Validation then OutOfMemory still gives kind 1.
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"out of memory wins", {{DeviceError::Validation, "bad"}, {DeviceError::OutOfMemory, "2 GB"}},
       Failure{"out of device memory: 2 GB", 1}},
      {"internal before validation", {{DeviceError::Validation, "bad"}, {DeviceError::Internal, "broken"}},
       Failure{"device error: broken", 3}},
      {"validation", {{DeviceError::Validation, "bad binding"}}, Failure{"device error: bad binding", 3}},
      {"the first of a kind is kept", {{DeviceError::Internal, "first"}, {DeviceError::Internal, "second"}},
       Failure{"device error: first", 3}},
  };
  for (const auto& c : cases) {
    auto scopes = ErrorScopes::push();
    EXPECT_FALSE(gpu::ctx::caught()) << c.name;
    for (const auto& [kind, text] : c.errors) gpu::ctx::report(kind, text);
    // caught only looks: the error stays in its frame for the pop that follows.
    EXPECT_EQ(gpu::ctx::caught(), !c.errors.empty()) << c.name;
    EXPECT_EQ(scopes.pop(), c.want) << c.name;
    EXPECT_FALSE(gpu::ctx::caught()) << c.name;
  }
  // Errors inside scopes never take the GPU out of use.
  EXPECT_TRUE(gpu::enabled());
}

TEST(ErrorScopes, InnerScopesCatchFirst) {
  fresh_service();
  auto outer = ErrorScopes::push();
  {
    auto inner = ErrorScopes::push();
    gpu::ctx::report(DeviceError::Validation, "inner");
    EXPECT_EQ(inner.pop(), (Failure{"device error: inner", 3}));
  }
  // The inner frame took the error and left the stack with it, so nothing reaches the outer one.
  EXPECT_EQ(outer.pop(), std::nullopt);
}

TEST(ErrorScopes, UncaughtErrorsAndLostDevicesBreakTheGpu) {
  // Without an open scope an error is the whole device's.
  fresh_service();
  gpu::ctx::report(DeviceError::OutOfMemory, "no room");
  EXPECT_EQ(gpu::unavailable_reason(), "stopped after a GPU failure: device error: no room");
  // Scopes dropped without a pop catch nothing afterwards.
  fresh_service();
  { auto dropped = ErrorScopes::push(); }
  gpu::ctx::report(DeviceError::Internal, "late");
  EXPECT_EQ(gpu::unavailable_reason(), "stopped after a GPU failure: device error: late");
  // Scopes are per thread: another thread's error is not caught here.
  fresh_service();
  // This frame stays open while the other thread reports. That thread's own stack is empty, so its
  // error marks the GPU broken; the join makes sure this has happened before the checks.
  auto mine = ErrorScopes::push();
  std::thread([] { gpu::ctx::report(DeviceError::Validation, "elsewhere"); }).join();
  EXPECT_EQ(mine.pop(), std::nullopt);
  EXPECT_EQ(gpu::unavailable_reason(), "stopped after a GPU failure: device error: elsewhere");
  // A lost device: the first reason stays.
  fresh_service();
  gpu::ctx::device_lost("Unknown", "gone");
  gpu::ctx::device_lost("Destroyed", "again");
  EXPECT_EQ(gpu::unavailable_reason(), "stopped after a GPU failure: device lost (Unknown): gone");
  EXPECT_FALSE(gpu::enabled());
  // Leaves the service unbroken for tests that run later in the same process.
  fresh_service();
}

}  // namespace scopes_test
