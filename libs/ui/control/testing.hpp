// Test helpers: the toolkit's headless Harness with the widget registry, so
// tests find and drive widgets by their ids ("button:ok", "slider:wb.temp")
// the way UI automation does.
#pragma once

#include <optional>
#include <string>

#include "base/testing.hpp"
#include "gui/harness.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::testing {

class Harness {
 public:
  Harness(gui::testing::HarnessOptions options, gui::testing::Harness::App app);

  gui::testing::Harness& gui() { return h_; }
  gui::Context& ctx() { return h_.ctx(); }
  // registry: the widgets registered in the last pass.
  const widgets::Registry& registry() const { return last_; }
  // rect: the last registered rectangle of an id; panics when absent.
  gui::Rect rect(const std::string& id) const;
  bool has(const std::string& id) const;

  // Queued input aimed at a registered widget's centre.
  void click(const std::string& id, gui::PointerButton button = gui::PointerButton::Primary, gui::Modifiers mods = {});
  void double_click(const std::string& id);
  void hover(const std::string& id);
  void drag(const std::string& id, gui::Pos2 to, std::size_t steps = 10, gui::Modifiers mods = {});

  void step() { h_.step(); }
  std::size_t run(std::size_t max_steps = 64) { return h_.run(max_steps); }

 private:
  widgets::Registry last_;
  gui::testing::Harness h_;
};

// golden_dir: libs/ui/testdata/golden in the checkout (inline: the test
// programs know where the checkout is).
inline std::filesystem::path golden_dir() { return base::testing::source_dir() / "libs/ui/testdata/golden"; }

}  // namespace ui::testing
