#include <gtest/gtest.h>

#include <string>

#include "pipeline/stage_cache.hpp"

namespace {

struct GpuStages {
  int frames = 0;
};

TEST(StageCache, ExtensionSlot) {
  pipeline::StageCache cache;
  EXPECT_FALSE(cache.peek_extension<GpuStages>());
  const auto a = cache.extension<GpuStages>();
  a->frames = 3;
  EXPECT_EQ(cache.extension<GpuStages>(), a);
  EXPECT_EQ(cache.peek_extension<GpuStages>(), a);
  // Another type is not handed out as this one; asking for it replaces it.
  EXPECT_FALSE(cache.peek_extension<std::string>());
  EXPECT_EQ(cache.peek_extension<GpuStages>(), a);
  const auto s = cache.extension<std::string>();
  EXPECT_FALSE(cache.peek_extension<GpuStages>());
  EXPECT_EQ(a->frames, 3);  // a holder keeps its object alive
  cache.clear_extension();
  EXPECT_FALSE(cache.peek_extension<std::string>());
}

}  // namespace
