// The import window's state, parameters, texts and cells.
#include <gtest/gtest.h>

#include "ui/dialogs/import/body.hpp"
#include "ui/dialogs/import/dialog.hpp"
#include "ui/dialogs/import/run.hpp"
#include "ui/dialogs/import/scan.hpp"
#include "ui/dialogs/import/texts.hpp"

namespace import_window_test {
namespace {

TEST(ImportWindow, Placeholder) { EXPECT_EQ(ui::dialogs::import::columns(0), 1u); }

}  // namespace
}  // namespace import_window_test
