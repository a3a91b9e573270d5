/*
 * Runs the pool on heap memory and checks its best-fit window, trimming, device limit and render
 * scopes, then the reading of the limit caps. The byte counters compared here are process-wide and
 * expected to be exact, so a test relies on earlier ones having freed their buffers, which the
 * trim(0) in a pool's destructor does. Buffers go back when they leave a block, so the inner
 * braces decide when a step happens.
 */
#include "gpu/pool.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"

namespace {

using gpu::ctx::Buf;
using gpu::ctx::Pool;
using gpu::ctx::RenderScope;

// Buffers are plain allocations; the allocator counts what it made.
class FakeAllocator : public gpu::ctx::Allocator {
 public:
  int made = 0;
  int placeholders = 0;
  int polls = 0;
  std::shared_ptr<void> create(std::uint64_t bytes, bool placeholder) override {
    ++made;
    if (placeholder) ++placeholders;
    // shared_ptr<void> does not know that an array of char was made, so the deleter has to cast
    // back and use delete[].
    return std::shared_ptr<void>(new char[bytes ? bytes : 1], [](void* p) { delete[] static_cast<char*>(p); });
  }
  void poll() override { ++polls; }
};

constexpr std::uint64_t kMiB = 1ull << 20;

TEST(GpuPool, BestFitWithinAQuarter) {
  auto alloc = std::make_shared<FakeAllocator>();
  Pool pool(alloc, 256 * kMiB);
  const Buf zero = pool.buffer(0);
  EXPECT_EQ(zero.bytes(), 4u);
  EXPECT_EQ(zero.len(), 0u);
  // Pooled 1,000, 1,200 and 1,248 bytes: 250 values take the 1,000 one.
  auto fill = [&](std::initializer_list<std::uint64_t> values) {
    std::vector<Buf> bufs;
    for (auto v : values) bufs.push_back(pool.buffer(v));
    // Dropped outside a render: pooled.
  };
  fill({250, 300, 312});
  EXPECT_EQ(pool.pooled_count(), 3u);
  // 1,000 + 1,200 + 1,248; the 4 bytes behind zero are still in use and don't count.
  EXPECT_EQ(gpu::ctx::pooled_bytes(), 3448u);
  const int made = alloc->made;
  {
    const Buf b = pool.buffer(250);
    EXPECT_EQ(b.bytes(), 1000u);
    EXPECT_EQ(alloc->made, made);
  }
  // Empties the pool, so the next case has a single candidate.
  pool.trim(0);
  EXPECT_EQ(gpu::ctx::pooled_bytes(), 0u);
  fill({312});
  {
    const Buf b = pool.buffer(250);  // 1,248 ≤ 1,250
    EXPECT_EQ(b.bytes(), 1248u);
  }
  pool.trim(0);
  fill({313});
  {
    const Buf b = pool.buffer(250);  // 1,252 is too big: a new one
    EXPECT_EQ(b.bytes(), 1000u);
    // The one left is the 1,252-byte buffer that was passed over.
    EXPECT_EQ(pool.pooled_count(), 1u);
  }
  // Uploads never come from the pool.
  const int before = alloc->made;
  const Buf up = pool.upload(250);
  EXPECT_EQ(alloc->made, before + 1);
}

TEST(GpuPool, LimitsAndTrimming) {
  auto alloc = std::make_shared<FakeAllocator>();
  Pool pool(alloc, 256 * kMiB);
  {
    std::vector<Buf> bufs;
    for (int i = 1; i <= 4; ++i) bufs.push_back(pool.buffer(1000 * i));
  }
  EXPECT_EQ(gpu::ctx::pooled_bytes(), 40000u);
  pool.set_limit(30000);  // the oldest (4,000 and 8,000 bytes) go
  // 40,000 less 4,000 is 36,000, still over 30,000; less another 8,000 it is 28,000 and trimming
  // stops.
  EXPECT_EQ(gpu::ctx::pooled_bytes(), 28000u);
  EXPECT_GT(alloc->polls, 0);
  pool.set_limit(0);
  EXPECT_EQ(gpu::ctx::pooled_bytes(), 0u);
  // Nothing is in use and nothing is pooled, so the deleters have taken the full amount off the
  // count.
  EXPECT_EQ(gpu::ctx::allocated_bytes(), 0u);
  {
    const Buf b = pool.buffer(10);
  }
  EXPECT_EQ(pool.pooled_count(), 0u);  // a limit of 0 keeps nothing
}

TEST(GpuPool, OverTheDeviceLimit) {
  auto alloc = std::make_shared<FakeAllocator>();
  Pool pool(alloc, 256 * kMiB);
  EXPECT_FALSE(gpu::ctx::failed());
  const Buf ok = pool.buffer(64 * kMiB);  // exactly 256 MiB
  EXPECT_FALSE(gpu::ctx::failed());
  // One value more is 4 bytes over 256 MiB, which the message rounds up to 257.
  const Buf over = pool.buffer(64 * kMiB + 1);
  EXPECT_EQ(over.bytes(), 16u);
  EXPECT_EQ(over.len(), 64 * kMiB + 1);
  EXPECT_EQ(alloc->placeholders, 1);
  // This request needs 400 MiB; the 257 in the message below shows that the earlier failure was
  // kept.
  const Buf up = pool.upload(100 * kMiB);  // the first failure stays
  const auto f = gpu::ctx::take_failure();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 0);
  EXPECT_EQ(f->message, "a 257 MiB buffer exceeds the device's 256 MiB storage-buffer limit");
  EXPECT_FALSE(gpu::ctx::failed());
}

TEST(GpuPool, BuffersReleasedInARenderWaitForTheSubmission) {
  auto alloc = std::make_shared<FakeAllocator>();
  Pool pool(alloc, 256 * kMiB);
  {
    RenderScope scope(pool);
    { const Buf b = pool.buffer(500); }
    EXPECT_EQ(pool.pooled_count(), 0u);
    EXPECT_EQ(gpu::ctx::retired_bytes(), 2000u);
    // Another thread's render cannot get it yet.
    std::thread([&] {
      // The new thread has no open scope, so dropping this buffer pools it at once. It is one of
      // the two counted at the end.
      const Buf other = pool.buffer(500);
      EXPECT_EQ(pool.pooled_count(), 0u);
    }).join();
    // Taken after the other thread's allocation, so an unchanged count below proves that the later
    // request was served from the pool.
    const int made = alloc->made;
    pool.submitted();
    EXPECT_EQ(gpu::ctx::retired_bytes(), 0u);
    EXPECT_GE(pool.pooled_count(), 1u);
    { const Buf again = pool.buffer(500); }  // retired again
    EXPECT_EQ(alloc->made, made);
  }
  // The end of the render returns what is still retired.
  EXPECT_EQ(gpu::ctx::retired_bytes(), 0u);
  EXPECT_EQ(pool.pooled_count(), 2u);
}

TEST(GpuLimits, EnvironmentCaps) {
  using gpu::ctx::parse_limit_caps;
  const struct {
    const char* text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> caps;
  } cases[] = {
      {"512mb", std::pair{512 * kMiB, 1024 * kMiB}}, {"512 MiB", std::pair{512 * kMiB, 1024 * kMiB}},
      {"  512  ", std::pair{512 * kMiB, 1024 * kMiB}}, {"+64", std::pair{64 * kMiB, 128 * kMiB}},
      {"0", std::pair{kMiB, 2 * kMiB}},                {"WebGPU", std::pair{128 * kMiB, 256 * kMiB}},
      {"downlevel", std::pair{128 * kMiB, 256 * kMiB}}, {"-5", std::nullopt},
      {"1.5", std::nullopt},                           {"lots", std::nullopt},
      {"", std::nullopt},
  };
  // c.text is printed on a mismatch, which tells the failing row of the table.
  for (const auto& c : cases) EXPECT_EQ(parse_limit_caps(c.text), c.caps) << c.text;

  base::log::Capture capture;
  const gpu::ctx::Limits adapter{1024 * kMiB, 4096 * kMiB};
  const auto capped = gpu::ctx::capped_limits(adapter, "512");
  EXPECT_EQ(capped.storage_binding, 512 * kMiB);
  EXPECT_EQ(capped.buffer, 1024 * kMiB);
  EXPECT_EQ(capped.max_buffer(), 512 * kMiB);
  // An unreadable value changes no limit and logs nothing, hence the single line expected below.
  const auto same = gpu::ctx::capped_limits(adapter, "many");
  EXPECT_EQ(same.storage_binding, adapter.storage_binding);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "gpu: OMBREVALIS_GPU_LIMITS: storage bindings \u2264 512 MiB, buffers \u2264 1024 MiB");
}

}  // namespace
