/*
 * Device errors land in a per-thread stack of frames: push adds one, report fills a slot of the
 * innermost, and pop removes it and picks one failure by kind. With an empty stack report logs and
 * calls mark_broken instead, as device_lost does even while scopes are open. Scopes must be popped
 * on the thread that pushed them, innermost first, because pop takes the back frame without
 * checking whose it is.
 */
#include "gpu/scopes.hpp"

#include <array>
#include <vector>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace gpu::ctx {
namespace {

constexpr std::string_view kTarget = "gpu";

// One pushed set of scopes: the first error of each kind.
using Frame = std::array<std::optional<std::string>, 3>;
// A frame is indexed by DeviceError's value, so a fourth kind would need a larger array.
thread_local std::vector<Frame> t_frames;

}  // namespace

void report(DeviceError kind, std::string message) {
  if (t_frames.empty()) {
    base::log::error(kTarget, "gpu: " + message);
    mark_broken("device error: " + message);
    return;
  }
  auto& slot = t_frames.back()[static_cast<std::size_t>(kind)];
  if (!slot) slot = std::move(message);
}

void device_lost(std::string_view reason, std::string_view message) {
  const std::string text = "device lost (" + std::string(reason) + "): " + std::string(message);
  base::log::error(kTarget, "gpu: " + text);
  mark_broken(text);
}

bool caught() {
  for (const Frame& f : t_frames) {
    for (const auto& e : f) {
      if (e) return true;
    }
  }
  return false;
}

ErrorScopes ErrorScopes::push() {
  t_frames.emplace_back();
  ErrorScopes s;
  s.open_ = true;
  return s;
}

std::optional<Failure> ErrorScopes::pop() {
  if (!open_) base::panic("error scopes popped twice");
  open_ = false;
  if (t_frames.empty()) base::panic("error scopes popped without a push");
  // Moved out first, since pop_back destroys the stored frame and the references below must
  // outlive it.
  Frame f = std::move(t_frames.back());
  t_frames.pop_back();
  const auto& oom = f[static_cast<std::size_t>(DeviceError::OutOfMemory)];
  const auto& validation = f[static_cast<std::size_t>(DeviceError::Validation)];
  const auto& internal = f[static_cast<std::size_t>(DeviceError::Internal)];
  if (oom) return Failure{"out of device memory: " + *oom, 1};
  if (internal) return Failure{"device error: " + *internal, 3};
  if (validation) return Failure{"device error: " + *validation, 3};
  return std::nullopt;
}

ErrorScopes::~ErrorScopes() {
  if (open_ && !t_frames.empty()) t_frames.pop_back();
}

}  // namespace gpu::ctx
