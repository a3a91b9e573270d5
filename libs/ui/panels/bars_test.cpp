#include <gtest/gtest.h>

#include "ui/panels/bottombar.hpp"
#include "ui/panels/toast.hpp"
#include "ui/panels/topbar.hpp"

namespace ui::panels {
namespace {
TEST(Bars, Placeholder) {}
}  // namespace
}  // namespace ui::panels
