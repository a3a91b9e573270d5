// The face-model download registry: records of faces::known (and of the
// catalogue), fetched from their whole address; a failed transfer deletes
// its partial file.
#pragma once

#include "engine/downloads/registry.hpp"
#include "faces/known.hpp"

namespace engine::face_download {

using downloads::Cancelled;
using downloads::Done;
using downloads::Failed;
using downloads::Installed;
using downloads::Running;
using State = std::variant<Running, Done, Installed, Failed, Cancelled>;

struct Traits {
  using Record = faces::known::Download;
  using State = face_download::State;
  static constexpr std::string_view kThreadName = "face-model-download";
  static constexpr bool kKeepPartial = false;
  static downloads::Transfer transfer(const Record& record);
  static bool stays_on_discard(const State&) { return false; }
};

class Downloads : public downloads::Registry<Traits> {
 public:
  // staged_file_used: forgets every Done entry of that file (the commands
  // installed it and deleted it from ".downloads").
  void staged_file_used(const std::filesystem::path& path);
};

}  // namespace engine::face_download
