// Device error scopes: what the device reports while a render runs on this
// thread (out of memory, a validation error, an internal error) is caught
// by the render's scopes and turned into that render's failure, so that
// only this render falls back to the CPU. An error no scope catches, and a
// lost device, take the GPU out of use for the rest of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/service.hpp"

namespace gpu::ctx {

enum class DeviceError : std::uint8_t { OutOfMemory, Validation, Internal };

// report: a device error on this thread. The innermost open scope of its
// kind keeps the first one; without an open scope it is logged and the
// GPU is marked broken ("device error: {message}").
void report(DeviceError kind, std::string message);

// device_lost: the device is gone: logged, and the GPU marked broken with
// "device lost ({reason}): {message}".
void device_lost(std::string_view reason, std::string_view message);

// caught: an open scope on this thread holds an error (the render's
// remaining device work is pointless).
bool caught();

// ErrorScopes: the three scopes of one render, pushed in the order out of
// memory, validation, internal. pop gives the render's failure: out of
// memory first ("out of device memory: {}", kind 1), else the internal
// error, else the validation error ("device error: {}", kind 3). Dropped
// without pop, the scopes are popped and their errors dropped.
class ErrorScopes {
 public:
  static ErrorScopes push();
  std::optional<Failure> pop();
  ~ErrorScopes();
  ErrorScopes(ErrorScopes&& o) noexcept : open_(o.open_) { o.open_ = false; }
  ErrorScopes(const ErrorScopes&) = delete;
  ErrorScopes& operator=(const ErrorScopes&) = delete;
  ErrorScopes& operator=(ErrorScopes&&) = delete;

 private:
  ErrorScopes() = default;
  bool open_ = false;
};

}  // namespace gpu::ctx
