#pragma once
// DefaultInit: std::allocator, except that elements a vector makes without
// a value (resize, the size constructor) are default-initialised: plain
// numbers start unset instead of zeroed. For buffers whose every element is
// written before it is read, where zeroing them first is a pass over the
// whole memory. Elements made with values are built as usual.
#include <memory>
#include <new>
#include <utility>

namespace base {

template <class T>
struct DefaultInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  DefaultInit() = default;
  template <class U>
  DefaultInit(const DefaultInit<U>&) noexcept {}  // NOLINT: converts as std::allocator does
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

}  // namespace base
