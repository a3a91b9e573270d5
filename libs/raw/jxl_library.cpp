#include "raw/jxl_library.hpp"

#include <dlfcn.h>

#include <memory>

#include "base/opened_library.hpp"
#include "base/panic.hpp"

namespace raw {

namespace {

// The library the build compiled against, by its versioned name (the
// headers' structures are that version's); OV_JXL_SONAME comes from the
// build.
#ifndef OV_JXL_SONAME
#define OV_JXL_SONAME "libjxl.so"
#endif

}  // namespace

std::expected<const JxlLibrary*, std::string> load_jxl_library(const char* soname) {
  // Never closed: the functions stay valid for the life of the process.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(kJxlMissing) + ": " + (why ? why : soname));
  }
  auto lib = std::make_unique<JxlLibrary>();
  const char* missing = nullptr;
#define OV_JXL_BIND(name) \
  if (!missing && !base::bind_function(handle, #name, lib->name)) missing = #name;
  OV_JXL_FUNCTIONS(OV_JXL_BIND)
#undef OV_JXL_BIND
  if (missing) return std::unexpected(std::string(kJxlMissing) + ": " + soname + " has no " + missing);
  return lib.release();  // kept for the life of the process, as the library is
}

const char* jxl_soname() { return OV_JXL_SONAME; }

const JxlLibrary* jxl_library() {
  static const JxlLibrary* const lib = [] {
    auto loaded = load_jxl_library(OV_JXL_SONAME);
    return loaded ? *loaded : nullptr;
  }();
  return lib;
}

const JxlLibrary& jxl_functions() {
  const JxlLibrary* lib = jxl_library();
  if (!lib) base::panic("libjxl called without being loaded");
  return *lib;
}

}  // namespace raw
