// base::bind_function: a function of a library the program opens on first
// use (dlopen) rather than links, found by name into a pointer of its own
// type.
#pragma once

#include <dlfcn.h>

namespace base {

// bind_function: `f` set to the function `name` of the opened library
// `handle`; false when it has none.
template <typename F>
bool bind_function(void* handle, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(handle, name));
  return f != nullptr;
}

}  // namespace base
