// The journal's running account of its log appends and snapshots since the
// library was opened, reported by library.info under "persistence".
// Durations are milliseconds.
#pragma once

#include <cstdint>

namespace catalog::journal {

struct SnapshotTiming {
  double serialize_ms = 0.0;
  double write_sync_ms = 0.0;
  double reset_ms = 0.0;
  double total_ms = 0.0;
  double blocking_ms = 0.0;
  bool background = false;
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
  bool operator==(const SnapshotTiming&) const = default;
};

struct PersistStats {
  std::uint64_t appends = 0;
  double last_append_ms = 0.0;
  double max_append_ms = 0.0;
  std::uint64_t snapshots = 0;
  SnapshotTiming last_snapshot;
  double max_snapshot_ms = 0.0;
  double max_blocking_ms = 0.0;
  bool snapshot_running = false;
  std::uint64_t failed_snapshots = 0;
  bool operator==(const PersistStats&) const = default;
};

}  // namespace catalog::journal
