// The records of a sidecar move that followed a photo file: the content
// version of an XMP packet, the packets a move retained, and a sidecar move
// still to be finished. The session keeps unfinished ones with its undo
// steps and finishes them before it moves or writes files again
// (engine/files/rename.hpp holds the operations).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "preview/hash.hpp"

namespace engine::rename {

// PacketVersion: a sidecar file's content: its Hash128 and its length.
struct PacketVersion {
  preview::hash::Hash128 hash;
  std::uint64_t size = 0;
  bool operator==(const PacketVersion&) const = default;
};

// RetainedPacket: how a sidecar's packet looked when a move began (none:
// it could not be read then); it follows the packet when the file moves.
struct RetainedPacket {
  std::filesystem::path path;
  std::optional<PacketVersion> version;
  bool operator==(const RetainedPacket&) const = default;
};

// SidecarMove: a sidecar move that follows a photo file. `companions` are
// the packets of the whole photo move, which must be unchanged before the
// move may be finished; `copy`: the sidecar is shared with another photo of
// the same stem and is copied, not moved.
struct SidecarMove {
  std::filesystem::path from;
  std::filesystem::path to;
  std::vector<RetainedPacket> companions;
  bool copy = false;
  bool operator==(const SidecarMove&) const = default;
};

}  // namespace engine::rename
