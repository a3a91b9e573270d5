// Huge pages for large fresh memory, asked for only where they pay.
//
// A large fresh mapping filled in 2 MiB pages takes a 512th of the page
// faults of one in 4 KiB pages. But where the kernel has to make such pages
// first (memory it initialises, or takes back from the host, only when a
// large page is asked for), one 2 MiB page can cost more than the 512 small
// ones it stands for. Whether they pay is measured once per process, at the
// first large request: two fresh huge pages filled against the same bytes
// in small pages. And since the kernel makes a huge page it has no free
// 2 MiB block for by compacting memory in the fault (slower than the small
// pages: minutes after boot, while memory is still being handed to the
// free lists, two huge pages can fill faster than small ones while 128 of
// them fill slower), each span is asked for in huge pages only while the
// free 2 MiB blocks (/proc/buddyinfo) are at least twice the pages it
// needs.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace base::huge_pages {

inline constexpr std::size_t kHuge = std::size_t{2} << 20;
// kTrial: the bytes of the trial.
inline constexpr std::size_t kTrial = 2 * kHuge;

// advise: asks for the whole 2 MiB pages inside [data, data + size) to be
// huge pages, when they pay here for a span of `size` and the span is at
// least `at_least` bytes (a hint: nothing happens where the system refuses
// it).
void advise(void* data, std::size_t size, std::size_t at_least = 4 * kHuge);

// pay: whether advise asks for huge pages for a span of `bytes` in this
// process (measured as the header says when transparent huge pages are left
// to madvise; false when the system gives them always or never, where
// asking changes nothing).
bool pay(std::size_t bytes = kTrial);

// force: pay() answers `on` from now on (nullopt: as measured); gives the
// setting before. For benchmarks that compare both ways in one process.
std::optional<bool> force(std::optional<bool> on);

// free_blocks: the free 2 MiB blocks of the system's memory now (a block
// of 4 MiB counts two), read from /proc/buddyinfo; none when unreadable.
std::optional<std::size_t> free_blocks();

// Decision: the rule pay() follows, over a measure of fresh fills (the
// seconds that filling `bytes` of fresh memory takes in huge pages or in
// small ones, none when the memory could not be had) and the free 2 MiB
// blocks (none: not known, which leaves the trial to decide). The trial is
// run once, at the first question; safe to ask from any thread.
class Decision {
 public:
  using Measure = std::function<std::optional<double>(std::size_t bytes, bool huge)>;
  using Free = std::function<std::optional<std::size_t>()>;
  Decision(Measure measure, Free free) : measure_(std::move(measure)), free_(std::move(free)) {}
  // pay: whether huge pages pay for a span of `bytes` now.
  bool pay(std::size_t bytes);

 private:
  Measure measure_;
  Free free_;
  std::once_flag tried_;
  bool faster_ = false;
};

}  // namespace base::huge_pages
