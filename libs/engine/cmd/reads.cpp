/*
 * Keeps one constant table of command ids and planners, from which both the lookup by exact id and
 * the list of ids come. A planner checks the parameters and yields a read or a refusal; whole
 * passes a refusal on, or runs the read and hands its Take the same session.
 */
#include "engine/cmd/reads.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace engine::cmd::reads {
namespace {

struct Row {
  std::string_view id;
  Planner planner;
};

constexpr std::array kRows{
    Row{"curve.importPresets", plan_curve_import},     Row{"keyword.import", plan_keyword_import},
    Row{"photo.autoTagTracklog", plan_tracklog},       Row{"profile.import", plan_profile_import},
    Row{"preset.import", plan_preset_import},          Row{"faces.models.inspect", plan_model_inspect},
    Row{"faces.models.install", plan_model_install},   Row{"photo.allMetadata", plan_all_metadata},
    Row{"photo.reload", plan_reload},                  Row{"photo.duplicate", plan_duplicate},
    Row{"photo.relink", plan_relink},                  Row{"photo.saveMetadataToFile", plan_save_metadata},
    Row{"photo.readMetadataFromFile", plan_read_metadata},
};

// Filled from kRows at compile time, so a new row appears in ids() by itself; the span given out
// there views this static array.
constexpr auto kIds = [] {
  std::array<std::string_view, kRows.size()> out{};
  for (std::size_t i = 0; i < kRows.size(); ++i) out[i] = kRows[i].id;
  return out;
}();

}  // namespace

void Progress::at(std::uint64_t, std::string_view) {}
bool Progress::stopped() const { return false; }

Planner planner(std::string_view id) {
  const auto row = std::find_if(kRows.begin(), kRows.end(), [&](const Row& r) { return r.id == id; });
  return row == kRows.end() ? nullptr : row->planner;
}

std::span<const std::string_view> ids() { return kIds; }

std::optional<Planned> plan(Session& s, std::string_view id, const json::Value& params) {
  const Planner p = planner(id);
  // An empty optional means an unlisted id; refused parameters come back as a filled optional
  // holding the error, so callers test both levels.
  if (!p) return std::nullopt;
  return p(s, params);
}

std::expected<json::Value, EngineError> whole(Session& s, Planned planned) {
  if (!planned) return std::unexpected(std::move(planned.error()));
  // The base Progress never reports a stop, so the read is not cut short here.
  Progress quiet;
  const Take take = planned->read(quiet);
  return take(s);
}

Handler handler(Planner planner) {
  return [planner](Session& s, const json::Value& params) { return whole(s, planner(s, params)); };
}

Take answered(std::expected<json::Value, EngineError> outcome) {
  return [outcome = std::move(outcome)](Session&) { return outcome; };
}

}  // namespace engine::cmd::reads
