// Removable devices: DCIM folders in any case, volume roots, links, the
// environment variable, and the watcher's refreshes and change hook.

#include "engine/files/devices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "base/testing.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
using engine::devices::Device;
using engine::devices::DeviceWatch;

TEST(Devices, DcimInAnyCaseLinksAndRepeatedVolumes) {
  base::testing::TempDir t;
  fs::create_directories(t / "media/CARD/DCIM/100CANON");
  fs::create_directories(t / "media/cam/dcim");
  fs::create_directories(t / "media/Phone/Dcim");
  fs::create_directories(t / "media/usb/Photos");  // no DCIM folder
  fs::create_directories(t / "other/X/DCIM");
  base::testing::write_file(t / "media/file/DCIM", "not a folder");
  fs::create_directories(t / "media/file");
  fs::create_directory_symlink(t / "other/X", t / "media/link");  // links are not volumes

  auto list = engine::devices::devices_in({t / "media", t / "media", t / "nowhere"}, {t / "other/X"});
  const std::string m = (t / "media").string();
  EXPECT_EQ(list, (std::vector<Device>{{"CARD", m + "/CARD/DCIM", m + "/CARD"},
                                       {"Phone", m + "/Phone/Dcim", m + "/Phone"},
                                       {"cam", m + "/cam/dcim", m + "/cam"},
                                       {"X", (t / "other/X/DCIM").string(), (t / "other/X").string()}}));
  EXPECT_EQ(json::to_text(engine::devices::to_json({list[0]})),
            R"([{"name":"CARD","path":")" + m + R"(/CARD/DCIM","root":")" + m + R"(/CARD"}])");
  EXPECT_EQ(engine::devices::dcim_in(t / "media/usb"), std::nullopt);
}

TEST(Devices, RootsFromTheEnvironment) {
  base::testing::TempDir t;
  fs::create_directories(t / "b/ZZ/DCIM");
  fs::create_directories(t / "a/YY/DCIM");
  {
    base::testing::ScopedEnv roots("OMBREVALIS_DEVICE_ROOTS", ((t / "b").string() + ":" + (t / "a").string()).c_str());
    auto list = engine::devices::scan();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "ZZ");  // the first folder's volumes first
    EXPECT_EQ(list[1].name, "YY");
  }
  {
    base::testing::ScopedEnv roots("OMBREVALIS_DEVICE_ROOTS", "");
    EXPECT_TRUE(engine::devices::default_roots().empty());
    EXPECT_TRUE(engine::devices::scan().empty());
  }
  {
    base::testing::ScopedEnv roots("OMBREVALIS_DEVICE_ROOTS", nullptr);
    base::testing::ScopedEnv user("USER", "ann");
    EXPECT_EQ(engine::devices::default_roots(), (std::vector<fs::path>{"/media/ann", "/run/media/ann"}));
  }
}

// Scans: a scan function the test releases one call at a time.
struct Scans {
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  int allowed = 0;
  std::vector<std::vector<Device>> results;

  std::vector<Device> run() {
    std::unique_lock lock(mutex);
    int n = started++;
    cv.notify_all();
    cv.wait(lock, [&] { return allowed > n; });
    return results.at(static_cast<std::size_t>(n));
  }
  void release() {
    std::lock_guard lock(mutex);
    ++allowed;
    cv.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started >= n; });
  }
};

void wait_idle(DeviceWatch& w) {
  while (w.refreshing()) std::this_thread::yield();
}

// Hooks: counts change-hook calls; the hook runs after a refresh has
// stored its list, so tests wait for it.
struct Hooks {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  void hit() {
    std::lock_guard lock(mutex);
    ++calls;
    cv.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(DeviceWatch, OneRefreshAtATimeAndTheHookOncePerChange) {
  auto scans = std::make_shared<Scans>();
  const Device card{"CARD", "/m/CARD/DCIM", "/m/CARD"};
  scans->results = {{card}, {card}, {}};
  auto w = DeviceWatch::create(std::chrono::seconds(0), [scans] { return scans->run(); });
  auto hooks = std::make_shared<Hooks>();
  w->on_change([hooks] { hooks->hit(); });

  EXPECT_TRUE(w->get().empty());  // starts the first refresh, never waits for it
  scans->wait_started(1);
  EXPECT_TRUE(w->get().empty());  // one refresh runs: no second one
  EXPECT_EQ(scans->started, 1);
  scans->release();
  hooks->wait_for(1);
  wait_idle(*w);

  EXPECT_EQ(w->get(), std::vector<Device>{card});  // the same list again: no hook
  scans->wait_started(2);
  scans->release();
  wait_idle(*w);

  (void)w->get();  // the card goes
  scans->wait_started(3);
  EXPECT_EQ(hooks->count(), 1);
  scans->release();
  hooks->wait_for(2);
  wait_idle(*w);
  EXPECT_EQ(hooks->count(), 2);
}

TEST(DeviceWatch, FreshListIsServedAndAHungRefreshIsGivenUp) {
  auto scans = std::make_shared<Scans>();
  scans->results = {{}, {}};
  auto w = DeviceWatch::create(std::chrono::hours(1), [scans] { return scans->run(); }, std::chrono::seconds(0));
  (void)w->get();
  scans->wait_started(1);
  EXPECT_FALSE(w->refreshing());  // given up at once with a zero give-up time
  (void)w->get();                 // so the next call starts another
  scans->wait_started(2);
  scans->release();
  scans->release();

  auto fresh = DeviceWatch::create(std::chrono::hours(1), [scans] { return scans->run(); });
  fresh->store({});
  (void)fresh->get();  // stored just now: no refresh
  EXPECT_FALSE(fresh->refreshing());
  EXPECT_EQ(scans->started, 2);
}

}  // namespace
