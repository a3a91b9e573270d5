/*
 * Checks how a setting's text and the processor's widest form decide which form runs, and that a
 * temporary choice ends with its scope. The first test passes the widest form in by hand, so its
 * table gives the same answers on any processor; the second uses the forms of the machine it runs
 * on.
 */
#include "base/simd.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/panic.hpp"

namespace {

using base::simd::Form;

TEST(Simd, SettingChoosesAnOfferedForm) {
  struct Case {
    const char* setting;
    Form widest, chosen;
    const char* note;
  };
  const Case cases[] = {
      {"", Form::Avx512, Form::Avx512, ""},
      {"scalar", Form::Avx512, Form::Scalar, ""},
      {"avx2", Form::Avx512, Form::Avx2, ""},
      {"avx512", Form::Avx512, Form::Avx512, ""},
      {"avx2", Form::Avx2, Form::Avx2, ""},
      {"avx512", Form::Avx2, Form::Avx2, "OMBREVALIS_SIMD=avx512: this processor offers avx2 at most; avx2 runs"},
      {"avx2", Form::Scalar, Form::Scalar, "OMBREVALIS_SIMD=avx2: this processor offers scalar at most; scalar runs"},
      {"AVX2", Form::Avx2, Form::Avx2, "OMBREVALIS_SIMD=AVX2 is not scalar, avx2 or avx512; avx2 runs"},
      {"sse", Form::Scalar, Form::Scalar, "OMBREVALIS_SIMD=sse is not scalar, avx2 or avx512; scalar runs"},
  };
  for (const Case& c : cases) {
    std::string note;
    EXPECT_EQ(base::simd::choose(c.setting, c.widest, &note), c.chosen) << c.setting;
    EXPECT_EQ(note, c.note) << c.setting;
  }
}

TEST(Simd, UseRunsAnOfferedFormForItsScope) {
  const Form before = base::simd::form();
  const auto forms = base::simd::offered();
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms.front(), Form::Scalar);
  EXPECT_EQ(forms.back(), base::simd::widest());
  for (const Form f : forms) {
    // `use` goes at the end of each turn, so the check after the loop sees the form that ran
    // before the first one.
    const base::simd::Use use(f);
    EXPECT_EQ(base::simd::form(), f) << base::simd::name(f);
  }
  EXPECT_EQ(base::simd::form(), before);
  // Only a processor without AVX-512 can show the refusal.
  if (base::simd::widest() != Form::Avx512) {
    EXPECT_THROW(base::simd::Use{Form::Avx512}, base::Panic);
  }
}

}  // namespace
