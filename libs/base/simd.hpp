// Which vector form the numeric kernels run (the packed matrix product and
// the face scoring loops): the widest the processor offers, chosen once
// from cpuid, or the one OMBREVALIS_SIMD names ("scalar", "avx2" or
// "avx512") when the processor offers it. Every form gives the results its
// kernel promises (the same bits where the kernel says so), so the setting
// only changes the speed; benchmarks and tests use it to run one form on a
// processor that offers a wider one.
//
//   if (base::simd::form() == base::simd::Form::Avx2) ...
//   base::simd::Use scalar(base::simd::Form::Scalar);  // for a test's scope
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace base::simd {

// Avx2 means AVX2 with FMA; Avx512 means AVX-512F (which has both).
enum class Form : std::uint8_t { Scalar, Avx2, Avx512 };

// widest: the widest form this processor offers.
Form widest();
// offered: the forms this processor offers, narrowest first (Scalar always).
std::vector<Form> offered();
// form: the form the kernels run now.
Form form();
// name: "scalar", "avx2" or "avx512".
std::string_view name(Form f);

// choose: the form a setting's text asks for, or the widest when the text is
// empty, unknown or asks for more than the processor offers (then `note`
// says so, for a warning).
Form choose(std::string_view setting, Form widest, std::string* note = nullptr);

// Use: the kernels run `f` while it lives (a programming error when the
// processor does not offer it); for tests, which run each form in turn.
class Use {
 public:
  explicit Use(Form f);
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  Form previous_;
};

}  // namespace base::simd
