// pipeline::StageCache: the per-view cache of intermediate render stages,
// shared by the CPU and GPU render paths. Besides its stage entries it has
// one extension slot holding a single shared object of any type (the GPU
// renderer keeps its own per-view stages there), so that what the GPU
// keeps for a view lives exactly as long as the view's cache.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>

namespace pipeline {

class StageCache {
 public:
  StageCache() = default;
  StageCache(const StageCache&) = delete;
  StageCache& operator=(const StageCache&) = delete;

  // peek_extension: the slot's object when it is a T, else none; creates
  // and changes nothing.
  template <class T>
  std::shared_ptr<T> peek_extension() {
    std::lock_guard lock(ext_mutex_);
    if (ext_ && ext_type_ == std::type_index(typeid(T))) return std::static_pointer_cast<T>(ext_);
    return nullptr;
  }

  // extension: the slot's T, made from T's default value first when the
  // slot holds nothing or an object of another type (which is released).
  template <class T>
  std::shared_ptr<T> extension() {
    std::lock_guard lock(ext_mutex_);
    if (ext_ && ext_type_ == std::type_index(typeid(T))) return std::static_pointer_cast<T>(ext_);
    auto made = std::make_shared<T>();
    ext_ = made;
    ext_type_ = std::type_index(typeid(T));
    return made;
  }

  // clear_extension releases the slot's object.
  void clear_extension() {
    std::shared_ptr<void> old;
    {
      std::lock_guard lock(ext_mutex_);
      old = std::move(ext_);
      ext_.reset();
    }
  }

 private:
  std::mutex ext_mutex_;
  std::shared_ptr<void> ext_;
  std::type_index ext_type_{typeid(void)};
};

}  // namespace pipeline
