// The session's side of a photo merge: planning a job from library photos,
// running one in a single call, and filing a finished merge beside its
// first source as a new photo (stack, automatic tone and crop as their
// own undo steps).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "catalog/path_text.hpp"
#include "catalog/photo.hpp"
#include "catalog/safe_file.hpp"
#include "preview/hash.hpp"
#include "engine/files/regular.hpp"
#include "engine/importing/import.hpp"
#include "engine/merge/filing.hpp"
#include "engine/merge/merge.hpp"
#include "engine/session/session.hpp"
#include "pipeline/automatic.hpp"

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
    job.sources.push_back({id, *path, w * h * 12, w, h});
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
// undo step. The photo is filed by then: a step that fails (automatic tone
// that cannot read the merged photo within the memory budget, a stack or
// a crop the catalog does not take) leaves the photo without it, and the
// merge's information names the step and why ("stackError",
// "autoSettingsError", "cropError").
void file_follow_ups(Session& s, const MergeJob& job, const MergeOutput& output, catalog::model::PhotoId made,
                     json::Value& info) {
  auto not_done = [&](std::string_view key, std::string_view step, const std::string& why) {
    base::log::warn("engine::merge", "merge: " + std::string(step) + " not applied: " + why);
    info.as_object().insert_or_assign(std::string(key), why);
  };
  if (job.stack) {
    std::vector<catalog::model::PhotoId> sources;
    for (const auto& source : job.sources) sources.push_back(source.id);
    if (auto op = s.catalog.stack_with_ops(made, sources)) {
      if (auto r = s.commit("Stack with Sources", std::move(*op)); !r) not_done("stackError", "stack", r.error().message());
    } else {
      not_done("stackError", "stack", "the catalog does not stack these photos");
    }
  }
  s.selection = view::Selection::single(made);
  if (job.auto_settings) {
    if (auto r = s.execute("develop.auto", json::Value(json::Object())); !r)
      not_done("autoSettingsError", "automatic settings", r.error().message());
  }
  if (output.crop) {
    if (const auto* photo = s.catalog.photo(made)) {
      auto copy = *photo->develop;
      const auto& c = *output.crop;
      copy.crop.geometry.rect = geom::Rect{c[0], c[1], c[0] + c[2], c[1] + c[3]};
      if (auto r = s.set_develop(made, catalog::model::make_settings(std::move(copy)), "Auto Crop"); !r)
        not_done("cropError", "automatic crop", r.error().message());
    }
  }
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// same_bytes: the regular file at `path` holds exactly `bytes`.
bool same_bytes(const fs::path& path, std::string_view bytes) {
  auto file = regular::open_file(path.string());
  if (!file || file->size() != bytes.size()) return false;
  auto held = file->read_all();
  return held && held->size() == bytes.size() && std::memcmp(held->data(), bytes.data(), bytes.size()) == 0;
}

// The names tried beside the first source, as the writer tries them.
constexpr std::uint64_t kNames = 100'000;

// first_used: the path of the first source the merge used, the first not
// named in its info's "leftOut" (the first source when it names them all):
// the result is named after, and written beside, a photo it holds.
const std::string& first_used(const MergeJob& job, const json::Value& info) {
  const json::Value* out = info.is_object() ? info.find("leftOut") : nullptr;
  auto left_out = [&](catalog::model::PhotoId id) {
    if (!out || !out->is_array()) return false;
    return std::any_of(out->as_array().begin(), out->as_array().end(),
                       [&](const json::Value& v) { return v.unsigned_integer() == id.value; });
  };
  for (const auto& source : job.sources)
    if (!left_out(source.id)) return source.path;
  return job.sources.front().path;
}

}  // namespace

void PlacedMerge::take_back() {
  prepared.rollback();
  if (written) import_move::remove_if_unchanged(fs::path(catalog::native_path(path)), *written);
  written.reset();
}

std::expected<MergeFiling, EngineError> start_filing(Session& s, const MergeJob& job) {
  if (job.sources.empty()) return std::unexpected(EngineError::message_text("nothing merged"));
  import::ImportOptions options;
  options.mode = import::ImportMode::Add;
  auto import = import::ImportJob::create(s, options);
  if (!import) return std::unexpected(std::move(import.error()));
  // One new file: the probes the session keeps are of no use to it.
  for (auto& [path, probe] : import->probe_cache) s.probe_cache.insert_or_assign(path, std::move(probe));
  import->probe_cache.clear();
  MergeFiling filing(job, std::move(*import));
  if (job.auto_settings) filing.preview_ = s.media.origin_ref(catalog::model::FileSource{""}, media::kPreviewEdge);
  return filing;
}

std::expected<PlacedMerge, EngineError> MergeFiling::place(MergeOutput output) {
  const std::string& first = first_used(job_, output.info);
  // The library's photo files as the filing's copy of the catalog has them.
  if (import_.catalog) {
    for (const auto& [id, photo] : import_.catalog->photos()) {
      const std::string* path = catalog::model::file_path(photo->source);
      if (!path || photo->copy_of) continue;
      Known k{id, std::nullopt};
      if (photo->content_hash) k.content = import::content_key(*photo->content_hash, photo->file_size);
      known_.insert_or_assign(*path, std::move(k));
    }
  }
  const std::string_view bytes(reinterpret_cast<const char*>(output.dng.data()), output.dng.size());
  const std::string content = import::content_key(preview::hash::hash_bytes(bytes).to_string(), bytes.size());
  // What a name beside the source is to this merge: passed, its file taken
  // as this merge's (the same bytes), or free to write.
  enum class Fit : std::uint8_t { pass, found, free };
  auto fit = [&](const fs::path& name) {
    auto known = known_.find(catalog::path_text(name.native()));
    // A library photo's name only for the bytes its record was made from.
    if (known != known_.end() && known->second.content != content) return Fit::pass;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(name, ec))) return Fit::free;
    return same_bytes(name, bytes) ? Fit::found : Fit::pass;
  };
  auto names = output_names(first, suffix(job_.options.kind));
  const fs::path first_name = output_names(first, suffix(job_.options.kind)).next();
  std::uint64_t tried = 0;
  std::optional<fs::path> chosen;
  Fit how = Fit::pass;
  while (!chosen && tried++ < kNames) {
    fs::path name = names.next();
    how = fit(name);
    if (how != Fit::pass) chosen = std::move(name);
  }
  auto refused = [&](const std::string& why) {
    return std::unexpected(EngineError::message_text("could not write the merged DNG next to " + first + ": " + why));
  };
  if (!chosen) return refused(first_name.string() + ": no free file name");
  PlacedMerge out;
  // The folder the merge writes into loses the temporaries of writers that
  // were killed there, and a kill while this one writes leaves its own to
  // the next start's sweep.
  const fs::path folder = chosen->has_parent_path() ? chosen->parent_path() : fs::path(".");
  (void)catalog::safe_file::clean_stray_temps(folder);
  const auto writing = catalog::safe_file::mark_unfinished(folder);
  if (how == Fit::free) {
    // Written and read back; a name taken meanwhile gives way to the next
    // free one.
    bool handed = false;
    auto next_free = [&]() -> std::optional<fs::path> {
      if (!std::exchange(handed, true)) return chosen;
      while (tried++ < kNames) {
        fs::path name = names.next();
        if (fit(name) == Fit::free) return name;
      }
      return std::nullopt;
    };
    // Beside the first photo: never through another user's link in a
    // shared folder, and never readable by more people than the most
    // private photo it holds.
    mode_t mode = 0666;
    for (const auto& source : job_.sources) mode &= catalog::safe_file::derived_mode(catalog::native_path(source.path));
    auto written = catalog::safe_file::write_new_unique_named(next_free, bytes, mode);
    if (!written) return refused(written.error().message());
    chosen = *written;
    out.written = import_move::written_of(*chosen);
  }
  out.path = catalog::path_text(chosen->native());
  out.content = content;
  out.bytes = output.dng.size();
  out.job = job_;
  out.info = std::move(output.info);
  out.crop = output.crop;
  output.preview.reset();
  const std::vector<std::uint8_t> dng = std::move(output.dng);

  // The import's reading of the file (its probe and hash) happens here too.
  const std::atomic<bool> go_on{false};
  out.prepared = import_.prepare_files({out.path}, go_on);
  out.probes = std::move(import_.probe_cache);
  out.options = import_.options;
  out.import_time = import_.import_time;
  for (const auto& item : out.prepared.items) {
    const auto* d = std::get_if<import::PreparedItem::Duplicate>(&item.v);
    if (!d || !d->existing || d->reason != "content") continue;
    for (const auto& [path, k] : known_) {
      if (k.id == *d->existing && path != out.path &&
          same_bytes(catalog::native_path(path), std::string_view(reinterpret_cast<const char*>(dng.data()), dng.size())))
        out.twin = k.id;
    }
  }
  if (preview_) {
    if (auto* file = std::get_if<media::ref::File>(&preview_->form)) {
      file->path = out.path;
      if (auto decoded = preview_->load_source()) {
        out.preview = std::move(*decoded);
        // Automatic tone's measure of the picture, here on the merge's
        // thread: the filing's commit only reads it.
        if (out.preview->image) {
          out.preview->tone =
              std::make_shared<const pipeline::automatic::ToneCells>(pipeline::automatic::tone_cells(*out.preview->image));
        }
      }
    }
  }
  return out;
}

std::expected<json::Value, EngineError> commit_filing(Session& s, PlacedMerge placed) {
  const MergeJob& job = placed.job;
  const std::string path = placed.path;
  for (auto& [file, probe] : placed.probes) s.probe_cache.insert_or_assign(file, std::move(probe));
  placed.prepared.revalidate_add(s);
  auto report = import::commit_prepared(s, placed.options, placed.import_time, std::move(placed.prepared));
  if (!report) return std::unexpected(std::move(report.error()));
  catalog::model::PhotoId made{};
  std::string made_path = path;
  const bool existing = report->imported.empty();
  if (existing) {
    // The same pixels merged before: the library's photo is the result
    // when its file holds them; the file written now, a copy of that file,
    // goes again.
    auto found = photo_of_repeat(s, *report);
    const catalog::model::Photo* photo = found ? s.catalog.photo(*found) : nullptr;
    const std::string* kept = photo ? catalog::model::file_path(photo->source) : nullptr;
    // It is this merge's photo only when its record was made from these
    // bytes and its file holds them (the one here, or its own elsewhere).
    const bool same = photo && photo->content_hash &&
                      import::content_key(*photo->content_hash, photo->file_size) == placed.content;
    if (!same || !kept || (*kept != path && found != placed.twin)) found.reset();
    if (!found) {
      return std::unexpected(
          EngineError::message_text("the merged file " + path + " could not be imported: " + import_failure(*report)));
    }
    made = *found;
    if (kept && *kept != path) {
      if (placed.written) import_move::remove_if_unchanged(fs::path(catalog::native_path(path)), *placed.written);
      made_path = *kept;
    }
  } else {
    made = report->imported.front();
  }
  // Automatic tone reads the preview level of the file decoded beside the
  // filing's other file work.
  if (placed.preview && !s.media.has_source(made, media::SourceLevel::Preview)) {
    s.media.insert_source(made, media::SourceLevel::Preview, std::move(*placed.preview));
  }
  placed.preview.reset();

  json::Value info = std::move(placed.info);
  if (!info.is_object()) info = json::Value(json::Object());
  MergeOutput output;
  output.crop = placed.crop;
  const std::uint64_t commits_before = s.commit_count;
  file_follow_ups(s, job, output, made, info);
  // A repeat changes a photo the user already has: its filing is one step.
  if (existing) {
    s.merge_undo(std::min<std::uint64_t>(s.commit_count - commits_before, s.undo.size()), "Photo Merge");
  }
  auto& o = info.as_object();
  if (existing) o.insert_or_assign("existing", true);
  o.insert_or_assign("id", made.value);
  o.insert_or_assign("path", made_path);
  o.insert_or_assign("bytes", placed.bytes);
  return info;
}

std::expected<json::Value, EngineError> finish_merge(Session& s, const MergeJob& job, MergeOutput output) {
  auto filing = start_filing(s, job);
  if (!filing) return std::unexpected(std::move(filing.error()));
  auto placed = filing->place(std::move(output));
  if (!placed) return std::unexpected(std::move(placed.error()));
  return commit_filing(s, std::move(*placed));
}

}  // namespace engine::merge
