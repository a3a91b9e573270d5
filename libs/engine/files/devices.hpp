// Removable devices: camera cards and cameras mounted as volumes, offered
// as import sources. A volume counts when it holds a DCIM folder (the
// standard camera folder, in any letter case).
//
// Volumes are looked for in the folders where the desktop mounts removable
// media, /media/$USER and /run/media/$USER; OMBREVALIS_DEVICE_ROOTS (folders
// joined by ":") replaces them. One process-wide DeviceWatch keeps the last
// list, refreshes it on a short-lived background thread at most every 2
// seconds while somebody keeps asking, and calls one registered function
// when the list changes. A refresh that runs longer than 10 seconds is
// given up, so that a hung mount cannot freeze the list.
//
//   for (const auto& d : engine::devices::devices()) offer(d.name, d.path);
//   engine::devices::on_change([] { request_redraw(); });
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace engine::devices {

struct Device {
  // name: the volume's folder name (its whole path when it has none).
  std::string name;
  // path: the volume's DCIM folder.
  std::string path;
  // root: the volume's folder (its mount point).
  std::string root;
  bool operator==(const Device&) const = default;

  // to_json: {name, path, root}.
  json::Value to_json() const;
};

// to_json: a JSON array of devices.
json::Value to_json(const std::vector<Device>& devices);

// dcim_in: the volume's DCIM folder ("DCIM", then "dcim", then the first
// folder whose 4-byte name is "dcim" ignoring ASCII case), or none.
std::optional<std::filesystem::path> dcim_in(const std::filesystem::path& volume);

// devices_in: the volumes in the root folders (sorted per root, symbolic
// links skipped), then the extra volume folders, that hold a DCIM folder,
// each root listed once.
std::vector<Device> devices_in(const std::vector<std::filesystem::path>& roots,
                               const std::vector<std::filesystem::path>& extra);

// default_roots: OMBREVALIS_DEVICE_ROOTS split at ":" (empty pieces left
// out; an empty value gives none) when set, else /media/$USER and
// /run/media/$USER (nothing without USER).
std::vector<std::filesystem::path> default_roots();

// scan: devices_in over the default roots.
std::vector<Device> scan();

using ScanFn = std::function<std::vector<Device>()>;

// DeviceWatch: the last device list and its background refresh.
class DeviceWatch : public std::enable_shared_from_this<DeviceWatch> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{2};
  static constexpr std::chrono::seconds kGiveUp{10};

  // create: a watcher with its refresh interval and scan function.
  static std::shared_ptr<DeviceWatch> create(Clock::duration interval, ScanFn scan,
                                             Clock::duration give_up = kGiveUp);

  // get: the stored list at once; starts a refresh on the thread
  // "ombrevalis-devices" when none runs and the list is older than the
  // interval (or was never stored). A refresh running longer than the
  // give-up time no longer holds back the next one.
  std::vector<Device> get();
  // store replaces the list; the change hook runs (outside every lock)
  // when it differs from the stored one.
  void store(std::vector<Device> list);
  // on_change installs the change hook, replacing an earlier one.
  void on_change(std::function<void()> hook);
  // refreshing: a refresh thread is running (and not given up).
  bool refreshing();

 private:
  DeviceWatch(Clock::duration interval, ScanFn scan, Clock::duration give_up);
  void finish(std::uint64_t refresh, std::vector<Device> list);
  void store_locked(std::unique_lock<std::mutex>& lock, std::vector<Device> list);

  const Clock::duration interval_;
  const Clock::duration give_up_;
  const ScanFn scan_;
  std::mutex mutex_;
  std::vector<Device> devices_;
  std::optional<Clock::time_point> stamp_;
  std::optional<Clock::time_point> refresh_started_;
  std::uint64_t refresh_ = 0;
  std::mutex hook_mutex_;
  std::shared_ptr<std::function<void()>> hook_;
};

// global: the process-wide watcher (2 s interval, scan), made on first use.
const std::shared_ptr<DeviceWatch>& global();
// devices: global()->get().
std::vector<Device> devices();
// devices_now: a scan on the calling thread, stored in the global watcher.
std::vector<Device> devices_now();
// on_change: global()->on_change(hook).
void on_change(std::function<void()> hook);

}  // namespace engine::devices
