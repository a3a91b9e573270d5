// The session's side of a photo merge: planning a job from library photos,
// running one in a single call, and filing a finished merge beside its
// first source as a new photo (stack, automatic tone and crop as their
// own undo steps).
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "catalog/path_text.hpp"
#include "catalog/photo.hpp"
#include "catalog/safe_file.hpp"
#include "engine/importing/import.hpp"
#include "engine/merge/merge.hpp"
#include "engine/session/session.hpp"

namespace engine::merge {

std::expected<MergeJob, EngineError> plan_merge(const Session& s, const MergeOptions& options,
                                                const std::vector<catalog::model::PhotoId>& ids, bool preview) {
  MergeJob job;
  for (const auto id : ids) {
    const auto* photo = s.catalog.photo(id);
    if (!photo) return std::unexpected(EngineError(catalog::CatalogError::no_such_photo(id)));
    const std::string* path = catalog::model::file_path(photo->source);
    if (!path) {
      return std::unexpected(
          EngineError::message_text(photo->file_name + " is a demo photo; Photo Merge needs photo files"));
    }
    std::uint64_t w = photo->width, h = photo->height;
    if (preview && std::max(w, h) > 1024) {
      const double f = 1024.0 / static_cast<double>(std::max(w, h));
      w = static_cast<std::uint64_t>(std::ceil(static_cast<double>(w) * f));
      h = static_cast<std::uint64_t>(std::ceil(static_cast<double>(h) * f));
    }
    job.sources.push_back({id, *path, w * h * 12});
  }
  const std::size_t least = std::holds_alternative<HdrPanorama>(options.kind) ? 4 : 2;
  if (job.sources.size() < least) {
    return std::unexpected(EngineError::message_text("select at least " + std::to_string(least) + " photos to merge"));
  }
  job.preview = preview;
  job.preview_size = 1024;
  job.options = options;
  job.read_file = plain_read();
  job.auto_settings = options.auto_settings;
  job.stack = options.stack;
  job.show_overlay = options.show_overlay;
  return job;
}

std::expected<json::Value, EngineError> merge_now(Session& s, const MergeOptions& options,
                                                  const std::vector<catalog::model::PhotoId>& ids) {
  auto job = plan_merge(s, options, ids, false);
  if (!job) return std::unexpected(std::move(job.error()));
  auto out = MergeJob::run(*job, [](float, std::string_view) { return true; });
  if (!out) return std::unexpected(EngineError::message_text(out.error()));
  return finish_merge(s, *job, std::move(*out));
}

namespace {

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// photo_of_repeat: the library photo an import that added nothing found
// the merged file to be: one it restored from Recently Deleted, or the
// one it duplicates.
std::optional<catalog::model::PhotoId> photo_of_repeat(const Session& s, const import::ImportReport& report) {
  if (!report.restored.empty()) return report.restored.front();
  for (const auto& d : report.duplicates) {
    if (!d.existing) continue;
    const auto* photo = s.catalog.photo(*d.existing);
    if (photo && !photo->deleted) return d.existing;
  }
  return std::nullopt;
}

// import_failure: why an import added nothing, as a bracketed list of
// (path, reason) pairs.
std::string import_failure(const import::ImportReport& report) {
  std::vector<std::pair<std::string, std::string>> why = report.failed;
  for (const auto& k : report.kept) why.emplace_back(k.path, k.reason);
  for (const auto& d : report.duplicates) {
    why.emplace_back(d.path, d.existing ? "the same as photo " + std::to_string(d.existing->value) +
                                              (d.existing_deleted ? " in Recently Deleted" : "")
                                        : "a duplicate");
  }
  if (why.empty()) why.emplace_back("", "the import added no photo");
  std::string failed = "[";
  for (std::size_t i = 0; i < why.size(); ++i) {
    if (i) failed += ", ";
    failed += "(" + quote_text(why[i].first) + ", " + quote_text(why[i].second) + ")";
  }
  return failed + "]";
}

// file_follow_ups: the filing options of a merge applied to the photo it
// made (or found): the stack, automatic tone and the crop, each its own
// undo step.
std::expected<void, EngineError> file_follow_ups(Session& s, const MergeJob& job, const MergeOutput& output,
                                                 catalog::model::PhotoId made, json::Value& info) {
  if (job.stack) {
    std::vector<catalog::model::PhotoId> sources;
    for (const auto& source : job.sources) sources.push_back(source.id);
    if (auto op = s.catalog.stack_with_ops(made, sources)) {
      if (auto r = s.commit("Stack with Sources", std::move(*op)); !r) return std::unexpected(std::move(r.error()));
    } else {
      const std::string why = "the catalog does not stack these photos";
      base::log::warn("engine::merge", "merge: stacking refused: " + why);
      info.as_object().insert_or_assign("stackError", why);
    }
  }
  s.selection = view::Selection::single(made);
  if (job.auto_settings) {
    if (auto r = s.execute("develop.auto", json::Value(json::Object())); !r) return std::unexpected(std::move(r.error()));
  }
  if (output.crop) {
    if (const auto* photo = s.catalog.photo(made)) {
      auto copy = *photo->develop;
      const auto& c = *output.crop;
      copy.crop.geometry.rect = geom::Rect{c[0], c[1], c[0] + c[2], c[1] + c[3]};
      if (auto r = s.set_develop(made, catalog::model::make_settings(std::move(copy)), "Auto Crop"); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  return {};
}

}  // namespace

std::expected<json::Value, EngineError> finish_merge(Session& s, const MergeJob& job, MergeOutput output) {
  if (job.sources.empty()) return std::unexpected(EngineError::message_text("nothing merged"));
  const std::string& first = job.sources.front().path;
  auto names = output_names(first, suffix(job.options.kind));
  const std::string_view bytes(reinterpret_cast<const char*>(output.dng.data()), output.dng.size());
  auto written = catalog::safe_file::write_new_unique(
      [&names]() -> std::optional<std::filesystem::path> { return names.next(); }, bytes);
  if (!written) {
    return std::unexpected(EngineError::message_text("could not write the merged DNG next to " + first + ": " +
                                                     written.error().message()));
  }
  const std::uint64_t size = output.dng.size();
  output.dng = {};
  output.preview.reset();
  const std::string path = catalog::path_text(written->native());

  import::ImportOptions options;
  options.mode = import::ImportMode::Add;
  auto report = import::import_with(s, {path}, options);
  if (!report) return std::unexpected(std::move(report.error()));
  catalog::model::PhotoId made{};
  std::string made_path = path;
  const bool existing = report->imported.empty();
  if (existing) {
    // The same pixels merged before: the library's photo is the result,
    // and the file just written is a copy of its file.
    auto found = photo_of_repeat(s, *report);
    if (!found) {
      return std::unexpected(
          EngineError::message_text("the merged file " + path + " could not be imported: " + import_failure(*report)));
    }
    made = *found;
    const std::string* kept = catalog::model::file_path(s.catalog.photo(made)->source);
    if (!kept || *kept != path) {
      std::error_code ec;
      std::filesystem::remove(*written, ec);
      if (ec) base::log::warn("engine::merge", "merge: could not remove the repeated " + path + ": " + ec.message());
      if (kept) made_path = *kept;
    }
  } else {
    made = report->imported.front();
  }

  json::Value info = std::move(output.info);
  if (!info.is_object()) info = json::Value(json::Object());
  const std::uint64_t commits_before = s.commit_count;
  auto filed = file_follow_ups(s, job, output, made, info);
  // A repeat changes a photo the user already has: its filing is one step.
  if (existing) {
    s.merge_undo(std::min<std::uint64_t>(s.commit_count - commits_before, s.undo.size()), "Photo Merge");
  }
  if (!filed) return std::unexpected(std::move(filed.error()));
  auto& o = info.as_object();
  if (existing) o.insert_or_assign("existing", true);
  o.insert_or_assign("id", made.value);
  o.insert_or_assign("path", made_path);
  o.insert_or_assign("bytes", size);
  return info;
}

}  // namespace engine::merge
