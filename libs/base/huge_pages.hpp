// Huge pages for large fresh memory, asked for only where they pay.
//
// A large fresh mapping filled in 2 MiB pages takes a 512th of the page
// faults of one in 4 KiB pages. But where the kernel has to make such pages
// first (memory it initialises, or takes back from the host, only when a
// large page is asked for), one 2 MiB page can cost more than the 512 small
// ones it stands for. Whether they pay is measured once per process, at the
// first large request: two fresh huge pages filled against the same bytes
// in small pages.
#pragma once

#include <cstddef>
#include <optional>

namespace base::huge_pages {

inline constexpr std::size_t kHuge = std::size_t{2} << 20;

// advise: asks for the whole 2 MiB pages inside [data, data + size) to be
// huge pages, when they pay here and the span is at least `at_least` bytes
// (a hint: nothing happens where the system refuses it).
void advise(void* data, std::size_t size, std::size_t at_least = 4 * kHuge);

// pay: whether advise asks for huge pages in this process (measured at the
// first call when transparent huge pages are left to madvise; false when
// the system gives them always or never, where asking changes nothing).
bool pay();

// force: pay() answers `on` from now on (nullopt: as measured); gives the
// setting before. For benchmarks that compare both ways in one process.
std::optional<bool> force(std::optional<bool> on);

}  // namespace base::huge_pages
