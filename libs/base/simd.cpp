/*
 * One process-wide value says which vector form the code should run. It is set on first use from
 * the processor's features and the OMBREVALIS_SIMD variable; form() reads it, and a Use object
 * replaces it for a scope. The comparisons here rely on Form's values rising from Scalar through
 * Avx2 to Avx512.
 */
#include "base/simd.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace base::simd {

namespace {

Form detect() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return Form::Avx512;
  // Both features are required: a processor with AVX2 but no FMA counts as Scalar.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Form::Avx2;
#endif
  return Form::Scalar;
}

std::atomic<Form>& current() {
  // The initialiser runs once, even when threads race to it, so the variable is read and a warning
  // logged at most once; later changes to the environment have no effect.
  static std::atomic<Form> f = [] {
    const char* setting = std::getenv("OMBREVALIS_SIMD");
    std::string note;
    const Form chosen = choose(setting ? setting : "", widest(), &note);
    if (!note.empty()) log::warn("base::simd", note);
    return chosen;
  }();
  return f;
}

}  // namespace

Form widest() {
  static const Form f = detect();
  return f;
}

std::vector<Form> offered() {
  std::vector<Form> out;
  for (const Form f : {Form::Scalar, Form::Avx2, Form::Avx512})
    if (f <= widest()) out.push_back(f);
  return out;
}

Form form() { return current().load(std::memory_order_relaxed); }

std::string_view name(Form f) {
  switch (f) {
    case Form::Avx2:
      return "avx2";
    case Form::Avx512:
      return "avx512";
    case Form::Scalar:
      break;
  }
  return "scalar";
}

// A setting can lower the form but not raise it: "avx2" with most at Avx512 gives Avx2, while
// "avx512" with most at Avx2 gives Avx2 and a note. An unknown word gives most and a note. note
// may be null.
Form choose(std::string_view setting, Form most, std::string* note) {
  if (setting.empty()) return most;
  for (const Form f : {Form::Scalar, Form::Avx2, Form::Avx512}) {
    if (setting != name(f)) continue;
    if (f <= most) return f;
    if (note)
      *note = "OMBREVALIS_SIMD=" + std::string(setting) + ": this processor offers " + std::string(name(most)) +
              " at most; " + std::string(name(most)) + " runs";
    return most;
  }
  if (note)
    *note = "OMBREVALIS_SIMD=" + std::string(setting) + " is not scalar, avx2 or avx512; " + std::string(name(most)) +
            " runs";
  return most;
}

Use::Use(Form f) : previous_(form()) {
  // When this panics nothing has been stored, so the current form stays as it was.
  if (f > widest()) panic("simd: the processor does not offer " + std::string(name(f)));
  current().store(f, std::memory_order_relaxed);
}

// Nested Use objects must end in reverse order, or an older form is put back over a newer one.
Use::~Use() { current().store(previous_, std::memory_order_relaxed); }

}  // namespace base::simd
