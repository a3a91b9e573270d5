// Sample develop records for tests and benchmarks.
#pragma once

#include "develop/settings.hpp"

namespace develop::testing {

// rich_settings: every group away from its defaults, every list filled, one
// mask of each of the thirteen shape kinds, and no key the writer would
// leave out (so the positional form of its JSON has every field). `seed`
// varies the numbers.
settings::DevelopSettings rich_settings(int seed = 0);

}  // namespace develop::testing
