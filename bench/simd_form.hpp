// The vector form the numeric kernels run (base/simd.hpp), named in the
// benchmark's context lines ("simd: avx2") and, through form_label, in the
// labels of the rows that depend on it. OMBREVALIS_SIMD=scalar|avx2|avx512
// runs another form the processor offers.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "base/simd.hpp"

namespace bench {

// form_name: the form the kernels run now.
inline std::string form_name() { return std::string(base::simd::name(base::simd::form())); }

// form_label: `text` after the form's name.
inline std::string form_label(const std::string& text) { return form_name() + ": " + text; }

inline const bool kFormInContext = [] {
  benchmark::AddCustomContext("simd", form_name());
  return true;
}();

}  // namespace bench
