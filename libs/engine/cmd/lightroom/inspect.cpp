// library.inspectLightroom: what a Lightroom Classic catalog holds, read
// without changing it, or why an import would refuse it; library.importLightroom: the catalog's photos,
// settings and collections brought into the library in one call.
#include <atomic>

#include "engine/cmd/handlers.hpp"
#include "engine/lightroom/job.hpp"
#include "engine/lightroom/read.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::internal {

namespace {

constexpr std::string_view kInspect = "library.inspectLightroom";
constexpr std::string_view kImport = "library.importLightroom";

std::expected<json::Value, EngineError> inspect(Session&, const json::Value& params) {
  const json::Value* path = params.is_object() ? params.find("path") : nullptr;
  if (!path || !path->is_string()) return std::unexpected(EngineError::invalid_params(std::string(kInspect), "missing path"));
  if (auto why = lightroom_job::catalog_refusal(path->as_string()))
    return std::unexpected(EngineError::invalid_params(std::string(kInspect), std::move(*why)));
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> total{0}, done{0};
  // The photos' XMP is checked, as an import would read it, and not kept.
  auto model =
      lightroom_catalog::read_validated(path->as_string(), cancel, total, done, lightroom_catalog::XmpText::CheckOnly);
  // A catalog that cannot be read is refused for what it is, not taken
  // for a parameter of the command.
  if (!model) return std::unexpected(lightroom_catalog::error(model.error()));
  json::Array missing, warnings;
  for (auto& m : lightroom_catalog::missing_files(*model)) missing.emplace_back(std::move(m));
  for (auto& w : model->warnings) warnings.emplace_back(std::move(w));
  return json::Value(json::Object{{"collections", lightroom_catalog::user_collections(*model)},
                                  {"missing", json::Value(std::move(missing))},
                                  {"photos", model->photos.size()},
                                  {"warnings", json::Value(std::move(warnings))}});
}

std::expected<json::Value, EngineError> import(Session& session, const json::Value& params) {
  const json::Value* path = params.is_object() ? params.find("path") : nullptr;
  if (!path || !path->is_string()) return std::unexpected(EngineError::invalid_params(std::string(kImport), "missing path"));
  const json::Value* update = params.find("updateExisting");
  return lightroom_catalog::import(session, path->as_string(), update && *update == json::Value(true));
}

}  // namespace

void add_lightroom_handlers(HandlerMap& map) {
  map.emplace(kInspect, inspect);
  map.emplace(kImport, import);
}

}  // namespace engine::cmd::internal
