// IdlePool: a worker pool that runs nothing, for tests and benchmarks that
// drive the renderer without renders: what was asked for, and at which
// priority, stays in the renderer's pending map.
#pragma once

#include "ui/app/render.hpp"

namespace ui::render {

class IdlePool final : public Pool {
 public:
  void submit(const Slot&, std::uint64_t, std::uint32_t, Work) override {}
  bool is_queued(const Slot&) const override { return false; }
  std::vector<Slot> drop_waiting(const std::function<bool(const Slot&, std::uint32_t)>&) override { return {}; }
  std::optional<Finished> try_take() override { return std::nullopt; }
  std::optional<Finished> take_for(std::chrono::nanoseconds) override { return std::nullopt; }
  bool stop(std::chrono::nanoseconds) override { return true; }
};

}  // namespace ui::render
