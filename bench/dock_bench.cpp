// The docking library on one core: validating and applying an action on a
// layout at its limits, one surface frame of a four-panel workspace, and
// resolving a drop over 4,096 targets.
#include <benchmark/benchmark.h>

#include <string>

#include "quolm_ui/docking/surface.hpp"
#include "quolm_ui/docking/targets.hpp"

namespace {

using P = std::uint32_t;
using quolm_ui::docking::model::Layout;
using quolm_ui::docking::model::Node;
using quolm_ui::docking::model::Permissions;
using quolm_ui::docking::model::SplitAxis;
using quolm_ui::docking::model::SplitSize;
using Action = quolm_ui::docking::model::Action<P>;

// A balanced tree of `leaves` one-panel tab groups (2 × leaves − 1 nodes).
Node<P> balanced(P first, std::size_t leaves) {
  // The leaves get the consecutive ids first to first + leaves − 1. For 5 leaves from 0, the left
  // half takes 0 and 1 and the right half 2, 3 and 4. `leaves` must be at least 1: 0 halves to 0
  // and the recursion would not end.
  if (leaves == 1) return Node<P>::tabs({first});
  std::size_t half = leaves / 2;
  return Node<P>::split(SplitAxis::Horizontal, SplitSize::ratio(0.5f), balanced(first, half),
                        balanced(first + static_cast<P>(half), leaves - half));
}

Permissions all(const P&) { return {}; }

void BM_ValidateAndApplyAtLimits(benchmark::State& state) {
  Layout<P> layout;
  layout.root = balanced(0, 4096);  // 8,191 nodes, 4,096 panels
  for (auto _ : state) {
    benchmark::DoNotOptimize(layout.validate());
    // Panel 4000 is one of the ids 0 to 4095 and sits far to the right, with 4,000 leaves before
    // it in left-to-right order.
    auto r = layout.apply_with_permissions(Action::Activate{4000}, all);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateAndApplyAtLimits)->Unit(benchmark::kMicrosecond);

void BM_SurfaceFrame(benchmark::State& state) {
  using namespace quolm_ui::docking::surface;
  Layout<P> layout;
  // library | (canvas above tools and presets as a stack)
  layout.root = Node<P>::split(
      SplitAxis::Horizontal, SplitSize::fixed_first(270), Node<P>::tabs({1}),
      Node<P>::split(SplitAxis::Horizontal, SplitSize::fixed_second(270), Node<P>::tabs({0}),
                     Node<P>::stack({{2, true, std::nullopt}, {3, true, std::nullopt}})));
  // The context, style and layout outlive the single frame, so later frames run on the state that
  // earlier ones left.
  gui::Context ctx;
  DockStyle style;
  LabelFn<P> label = [](const P& p) { return std::string(p == 0 ? "Canvas" : p == 1 ? "Library" : p == 2 ? "Tools" : "Presets"); };
  // The canvas has all four flags off, while the other three panels keep the defaults.
  PermissionsFn<P> perms = [](const P& p) { return p == 0 ? Permissions{false, false, false, false} : Permissions{}; };
  LimitsFn<P> limits = [](const P&) { return SizeLimits{}; };
  auto frame = [&] {
    // Only the screen size is given, with no pointer or key events, so what is timed is a frame
    // without a drag.
    gui::RawInput raw;
    raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1600, 1000));
    ctx.run(raw, [&](gui::Context& c) {
      gui::Ui ui = gui::Ui::root(c);
      auto out = DockArea<P>{{}, gui::Id("ombrevalis-docking"), {}}.show_with_limits(
          ui, layout, style, label, perms, limits, [](gui::Ui&, const P&) {});
      benchmark::DoNotOptimize(out);
    });
  };
  // One frame runs before the timing, so first-use work in the context is not counted.
  frame();
  for (auto _ : state) frame();
}
BENCHMARK(BM_SurfaceFrame)->Unit(benchmark::kMicrosecond);

void BM_ResolveDropOver4096Targets(benchmark::State& state) {
  using quolm_ui::docking::targets::DropTarget;
  std::vector<DropTarget<P>> targets;
  for (P i = 0; i < 4096; ++i) {
    // A grid of 64 × 64 touching cells, 20 units a side: target 65 lies at (20, 20), and no two
    // cells overlap.
    float x = static_cast<float>(i % 64) * 20, y = static_cast<float>(i / 64) * 20;
    targets.push_back({{{i, gui::Rect(gui::pos2(x, y), gui::pos2(x + 20, y + 5))}},
                       gui::Rect(gui::pos2(x, y), gui::pos2(x + 20, y + 20)),
                       gui::Rect(gui::pos2(x, y), gui::pos2(x + 20, y + 5)),
                       true,
                       true,
                       i});
  }
  for (auto _ : state) {
    // The first target registered is the last one searched.
    auto r = quolm_ui::docking::targets::resolve_drop(targets, P(9999), gui::pos2(18, 12));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveDropOver4096Targets)->Unit(benchmark::kMicrosecond);

}  // namespace
