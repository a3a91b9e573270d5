#include "engine/files/devices.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "catalog/path_text.hpp"
#include "preview/thread_name.hpp"

namespace engine::devices {
namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool dcim_name(std::string_view name) {
  static constexpr std::string_view kDcim = "dcim";
  if (name.size() != kDcim.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDcim[i]) return false;
  }
  return true;
}

// entries: the names in a folder in listing order ("." and ".." left out).
std::optional<std::vector<std::string>> entries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

json::Value Device::to_json() const {
  json::Object o;
  o.insert_or_assign("name", name);
  o.insert_or_assign("path", path);
  o.insert_or_assign("root", root);
  return json::Value(std::move(o));
}

json::Value to_json(const std::vector<Device>& devices) {
  json::Array a;
  for (const auto& d : devices) a.push_back(d.to_json());
  return json::Value(std::move(a));
}

std::optional<fs::path> dcim_in(const fs::path& volume) {
  for (const char* name : {"DCIM", "dcim"}) {
    if (fs::path p = volume / name; is_folder(p)) return p;
  }
  auto names = entries(volume);
  if (!names) return std::nullopt;
  for (const auto& n : *names) {
    if (!dcim_name(n)) continue;
    if (fs::path p = volume / n; is_folder(p)) return p;
  }
  return std::nullopt;
}

std::vector<Device> devices_in(const std::vector<fs::path>& roots, const std::vector<fs::path>& extra) {
  std::vector<fs::path> candidates;
  for (const auto& root : roots) {
    auto names = entries(root);
    if (!names) continue;
    std::vector<fs::path> here;
    for (const auto& n : *names) here.push_back(root / n);
    std::sort(here.begin(), here.end());
    for (auto& p : here) {
      if (!is_link(p)) candidates.push_back(std::move(p));
    }
  }
  candidates.insert(candidates.end(), extra.begin(), extra.end());
  std::vector<Device> out;
  for (const auto& c : candidates) {
    auto dcim = dcim_in(c);
    if (!dcim) continue;
    std::string root = catalog::path_text(c.native());
    if (std::any_of(out.begin(), out.end(), [&](const Device& d) { return d.root == root; })) continue;
    std::string name = catalog::path_text(c.filename().native());
    out.push_back(Device{name.empty() ? root : std::move(name), catalog::path_text(dcim->native()), root});
  }
  return out;
}

std::vector<fs::path> default_roots() {
  std::vector<fs::path> roots;
  if (const char* env = std::getenv("OMBREVALIS_DEVICE_ROOTS")) {
    std::string_view v(env);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= v.size(); ++i) {
      if (i == v.size() || v[i] == ':') {
        if (i > start) roots.emplace_back(std::string(v.substr(start, i - start)));
        start = i + 1;
      }
    }
    return roots;
  }
  const char* user = std::getenv("USER");
  if (user == nullptr || *user == '\0') return roots;
  roots.push_back(fs::path("/media") / user);
  roots.push_back(fs::path("/run/media") / user);
  return roots;
}

std::vector<Device> scan() { return devices_in(default_roots(), {}); }

DeviceWatch::DeviceWatch(Clock::duration interval, ScanFn scan, Clock::duration give_up)
    : interval_(interval), give_up_(give_up), scan_(std::move(scan)) {}

std::shared_ptr<DeviceWatch> DeviceWatch::create(Clock::duration interval, ScanFn scan, Clock::duration give_up) {
  return std::shared_ptr<DeviceWatch>(new DeviceWatch(interval, std::move(scan), give_up));
}

std::vector<Device> DeviceWatch::get() {
  std::unique_lock lock(mutex_);
  const auto now = Clock::now();
  const bool running = refresh_started_ && now - *refresh_started_ < give_up_;
  if (!running && (!stamp_ || now - *stamp_ >= interval_)) {
    const std::uint64_t id = ++refresh_;
    refresh_started_ = now;
    try {
      std::thread([self = shared_from_this(), id] {
        preview::set_thread_name("ombrevalis-devices");
        self->finish(id, self->scan_());
      }).detach();
    } catch (const std::system_error&) {
      refresh_started_.reset();
    }
  }
  return devices_;
}

bool DeviceWatch::refreshing() {
  std::lock_guard lock(mutex_);
  return refresh_started_ && Clock::now() - *refresh_started_ < give_up_;
}

void DeviceWatch::finish(std::uint64_t refresh, std::vector<Device> list) {
  std::unique_lock lock(mutex_);
  // A refresh that was given up and followed by a newer one leaves the
  // newer one's mark in place.
  if (refresh == refresh_) refresh_started_.reset();
  store_locked(lock, std::move(list));
}

void DeviceWatch::store(std::vector<Device> list) {
  std::unique_lock lock(mutex_);
  refresh_started_.reset();
  store_locked(lock, std::move(list));
}

void DeviceWatch::store_locked(std::unique_lock<std::mutex>& lock, std::vector<Device> list) {
  stamp_ = Clock::now();
  const bool changed = list != devices_;
  devices_ = std::move(list);
  lock.unlock();
  if (!changed) return;
  std::shared_ptr<std::function<void()>> hook;
  {
    std::lock_guard h(hook_mutex_);
    hook = hook_;
  }
  if (hook && *hook) (*hook)();
}

void DeviceWatch::on_change(std::function<void()> hook) {
  auto h = std::make_shared<std::function<void()>>(std::move(hook));
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(h);
}

const std::shared_ptr<DeviceWatch>& global() {
  static const std::shared_ptr<DeviceWatch> watch = DeviceWatch::create(DeviceWatch::kInterval, &scan);
  return watch;
}

std::vector<Device> devices() { return global()->get(); }

std::vector<Device> devices_now() {
  auto list = scan();
  global()->store(list);
  return list;
}

void on_change(std::function<void()> hook) { global()->on_change(std::move(hook)); }

}  // namespace engine::devices
