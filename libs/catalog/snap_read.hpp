// Reading a snapshot with its photo records parsed on the pool.
//
// A scan finds the "photos" object of the snapshot's catalog and the text
// of every photo record in it; the rest of the snapshot is read as usual
// with an empty "photos" object in place, the photo records are read apart
// on the pool (each at the depth it has in the file), and the catalog takes
// them in the order of the text, as the serial reader would. Develop records
// of the same text are parsed once and shared. Text the scan can't follow,
// and any record that doesn't read, send the whole snapshot through the
// serial reader, so results and errors are always the serial reader's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "catalog/journal.hpp"

namespace catalog::journal {

enum class SnapRead : std::uint8_t { serial, parallel };

// InParts: how the photo records are read in parallel: in parts of about
// `part_bytes`, handed out in the order of the text, and `reached` (when
// set) told the offset each part starts at as it is taken up, so that
// whoever brings the text in from storage can keep a bounded distance
// ahead of the reading.
struct InParts {
  std::size_t part_bytes = std::size_t{4} << 20;
  std::function<void(std::size_t)> reached;
};

// read_snap_file_with: read_snap_file, by the serial reader or in parallel.
[[nodiscard]] std::expected<SnapFile, json::Error> read_snap_file_with(std::string_view text, SnapRead how,
                                                                       const InParts& parts = {});

// Snapshot: a snapshot's header and contents, read together.
struct Snapshot {
  SnapHeader header;
  SnapFile file;
};

// read_snapshot_in_parts: the header and the contents read in parallel, the
// header from the text around the photo records (so the whole text is not
// read twice); none when the text can't be read in parts, any part doesn't
// read, or `accept` refuses the header. The caller then reads the header and
// the file the ordinary way, which gives the same results and the errors.
[[nodiscard]] std::optional<Snapshot> read_snapshot_in_parts(std::string_view text,
                                                             const std::function<bool(const SnapHeader&)>& accept,
                                                             const InParts& parts = {});

}  // namespace catalog::journal
