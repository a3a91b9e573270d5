// The denoise-model download registry: records of denoise_core::known,
// fetched from their whole address; a failed transfer keeps its partial
// file, which a later download of the same model resumes.
#pragma once

#include "denoise_core/known.hpp"
#include "engine/downloads/registry.hpp"

namespace engine::model_download {

using downloads::Cancelled;
using downloads::Done;
using downloads::Failed;
using downloads::Installed;
using downloads::Installing;
using downloads::Running;
using State = std::variant<Running, Done, Installing, Installed, Failed, Cancelled>;

struct Traits {
  using Record = denoise_core::known::Download;
  using State = model_download::State;
  static constexpr std::string_view kThreadName = "denoise-model-download";
  static constexpr bool kKeepPartial = true;
  static downloads::Transfer transfer(const Record& record);
  // stays_on_discard: an installing model keeps its entry.
  static bool stays_on_discard(const State& s) { return std::holds_alternative<Installing>(s); }
};

// Downloads: `running` does not count an installing model.
class Downloads : public downloads::Registry<Traits> {};

}  // namespace engine::model_download
