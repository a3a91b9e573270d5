// SmallDisk: a file system of its own for tests of a full disk.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/testing.hpp"

namespace base::testing {

// SmallDisk: a file system of its own of `bytes` (a tmpfs, mounted while
// it lives) that a test fills up; none when this process may not mount
// one (the test then skips).
// fill_leaving: the file system of `dir` filled by a file "filler" in it
// to all but `room` bytes (whole pages: the file takes all the room, then
// gives back the last of it).
inline void fill_leaving(const std::filesystem::path& dir, std::size_t room) {
  const std::filesystem::path filler = dir / "filler";
  {
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    while (out) {
      out.write(block.data(), block.size());
      out.flush();
    }
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(filler, ec);
  if (!ec) std::filesystem::resize_file(filler, size > room ? size - room : 0, ec);
}

struct SmallDisk {
  TempDir dir{"ov-small-disk"};
  bool mounted = false;
  explicit SmallDisk(std::size_t bytes) {
    mounted = ::geteuid() == 0 &&
              ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // fill: a file that takes all the room left, to the last page (a file
  // of a few bytes has none).
  void fill() { fill_leaving(dir.path(), 0); }
  void make_room() {
    std::error_code ec;
    std::filesystem::remove(dir / "filler", ec);
  }
};

}  // namespace base::testing
