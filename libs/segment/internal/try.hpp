// The segment library's names for the house's early returns.
#pragma once

#include "base/try.hpp"

#define SEG_TRY OV_TRY
#define SEG_CHECK OV_CHECK
