// merge.hdr, merge.panorama and merge.hdrPanorama: a merge run to the end
// inside the command, filed beside the first source, or in preview mode
// rendered small and optionally written as a PNG file.
#include "engine/cmd/merge.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include "catalog/path_text.hpp"
#include "codecs/encode.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/exporting/write.hpp"
#include "engine/merge/merge.hpp"
#include "engine/session/config.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::merge {

namespace {

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// preview_target: a refusal of a preview path, or none: it must be absolute
// and may name no original or sidecar and no file of the library's store
// or of the settings folder.
std::optional<std::string> preview_target(const Session& s, const std::string& text) {
  const std::filesystem::path path = catalog::native_path(text);
  if (!path.is_absolute()) return "previewPath must be an absolute path";
  if (auto refused = s.check_write_target(path)) return refused;
  if (s.library && inside(path, s.library->folder())) return "previewPath may not name a file of the library";
  if (auto config = engine::config::config_dir(); config && inside(path, *config)) {
    return "previewPath may not name a file of the settings folder";
  }
  return std::nullopt;
}

}  // namespace

std::expected<Previewed, EngineError> encode_preview(std::string_view, engine::merge::MergeOutput output, bool png) {
  Previewed out;
  out.info = std::move(output.info);
  if (!out.info.is_object()) out.info = json::Value(json::Object());
  if (!output.preview) return out;
  out.size = std::pair<std::uint64_t, std::uint64_t>{output.preview->width, output.preview->height};
  if (png) {
    auto encoded = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(*output.preview), {});
    if (!encoded) return std::unexpected(EngineError::message_text(encoded.error().message()));
    out.png = std::move(*encoded);
  }
  return out;
}

std::expected<json::Value, EngineError> finish_preview(Session& s, std::string_view id, const json::Value& params,
                                                       Previewed previewed) {
  json::Value result = std::move(previewed.info);
  if (const auto* path = params.find("previewPath"); path && path->is_string() && previewed.png) {
    if (auto refused = preview_target(s, path->as_string())) return std::unexpected(bad(id, *refused));
    // A write that fails on the disk is no fault of the parameters.
    auto written = engine::exports::write_with(path->as_string(), *previewed.png, false);
    if (!written) return std::unexpected(EngineError::message_text(std::move(written.error())));
    result.as_object().insert_or_assign("previewPath", *written);
  }
  if (previewed.size) {
    json::Array size;
    size.emplace_back(previewed.size->first);
    size.emplace_back(previewed.size->second);
    result.as_object().insert_or_assign("previewSize", json::Value(std::move(size)));
  }
  return result;
}

std::expected<json::Value, EngineError> run(Session& s, std::string_view id, const json::Value& params) {
  auto options = engine::merge::parse(id, params);
  if (!options) return std::unexpected(std::move(options.error()));
  const auto targets = s.targets(params);
  const auto* preview = params.find("preview");
  if (!(preview && preview->is_bool() && preview->as_bool())) return engine::merge::merge_now(s, *options, targets);

  auto job = engine::merge::plan_merge(s, *options, targets, true);
  if (!job) return std::unexpected(std::move(job.error()));
  // The job fails on its photos (unreadable, not matching), as a filed merge does.
  auto out = engine::merge::MergeJob::run(*job, [](float, std::string_view) { return true; });
  if (!out) return std::unexpected(EngineError::message_text(std::move(out.error())));
  const auto* path = params.find("previewPath");
  auto previewed = encode_preview(id, std::move(*out), path && path->is_string());
  if (!previewed) return std::unexpected(std::move(previewed.error()));
  return finish_preview(s, id, params, std::move(*previewed));
}

}  // namespace engine::cmd::merge

namespace engine::cmd::internal {

void add_merge_handlers(HandlerMap& map) {
  for (std::string_view id : {"merge.hdr", "merge.panorama", "merge.hdrPanorama"}) {
    map.emplace(id, [id](Session& s, const json::Value& params) { return merge::run(s, id, params); });
  }
}

}  // namespace engine::cmd::internal
