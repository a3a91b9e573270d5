// photo.editExternal: a full-size, flat TIFF or PSD of each photo with its
// edits, written as "{name}-Edit" next to the original, added to the
// library and stacked on top of its original, for another program to edit.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/preview/convert.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/exporting/run.hpp"
#include "engine/exporting/write.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::convert {

namespace ex = ::engine::exports;

namespace {

constexpr std::string_view kEdit = "photo.editExternal";
// The limit is per call and is checked before any photo is prepared, so a selection of 51 fails at
// once with nothing rendered.
constexpr std::size_t kMostAtOnce = 50;

using pipeline::output::OutputSpace;

// An unknown colour space quietly becomes Adobe RGB, unlike an unknown format or bit depth, which
// is an error.
OutputSpace edit_space(const json::Value& params) {
  auto text = str_param(params, "colorSpace");
  if (!text) return OutputSpace::AdobeRgb;
  if (*text == "srgb") return OutputSpace::Srgb;
  if (*text == "displayP3") return OutputSpace::DisplayP3;
  if (*text == "proPhoto" || *text == "prophoto") return OutputSpace::ProPhoto;
  return OutputSpace::AdobeRgb;
}

// A missing or non-text `format` means TIFF, but text that is not on the list is refused. The
// match is case-sensitive: "psd" is accepted and "PSD" is an error.
std::expected<ex::ExportFormat, EngineError> edit_format(const json::Value& params) {
  const json::Value* v = params.is_object() ? params.find("format") : nullptr;
  if (!v || !v->is_string()) return ex::ExportFormat::Tiff;
  const std::string& text = v->as_string();
  if (text == "tiff" || text == "tif") return ex::ExportFormat::Tiff;
  if (text == "psd") return ex::ExportFormat::Psd;
  return std::unexpected(bad(kEdit, "format " + json::to_text(*v) + ": use tiff or psd"));
}

// A `bitDepth` that is missing or does not read as an unsigned integer gives 16. A number that
// does read must be 8 or 16, so 12 is an error and is not rounded.
std::expected<std::uint8_t, EngineError> edit_depth(const json::Value& params) {
  const json::Value* v = params.is_object() ? params.find("bitDepth") : nullptr;
  auto n = v ? v->unsigned_integer() : std::nullopt;
  if (!n) return 16;
  if (*n != 8 && *n != 16) return std::unexpected(bad(kEdit, "bitDepth " + std::to_string(*n) + ": use 8 or 16"));
  return static_cast<std::uint8_t>(*n);
}

// `stat` follows links, so a link to a folder counts as a folder. A path that does not exist or
// cannot be examined gives false.
bool is_absolute_folder(const std::string& text) {
  if (!text.starts_with('/')) return false;
  struct stat st {};
  return ::stat(catalog::native_path(text).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/a/b.jpg" gives "/a", "/b.jpg" gives "/" and "b.jpg" gives an empty text. The root case is
// separate because cutting at position 0 would leave nothing.
std::string parent_text(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Kept: the photo an edit copy's import left to edit: the new copy, or an
// earlier photo of the same content (`reused`) with its file.
struct Kept {
  std::uint64_t id = 0;
  bool reused = false;
  // Filled only when `reused` is true; for a new copy the caller already knows the path it wrote.
  std::string path;
};

// kept_copy: the photo of the import's result, or why there is none.
std::expected<Kept, std::string> kept_copy(const Session& s, const json::Value& result) {
  // Takes the first entry of a result list, which may be a plain id or an object carrying the id
  // under `existing`. One entry is enough, because each import here passes a single path.
  auto first_id = [&](const char* key) -> std::optional<std::uint64_t> {
    const json::Value* list = result.find(key);
    if (!list || !list->is_array() || list->as_array().empty()) return std::nullopt;
    const json::Value& e = list->as_array()[0];
    if (const json::Value* existing = e.is_object() ? e.find("existing") : nullptr) return existing->unsigned_integer();
    return e.unsigned_integer();
  };
  // A new import wins. Otherwise a restored photo is tried before a duplicate, and either one
  // counts as reused.
  if (auto id = first_id("imported")) return Kept{*id, false, {}};
  std::optional<std::uint64_t> earlier = first_id("restored");
  if (!earlier) earlier = first_id("duplicates");
  const auto* photo = earlier ? s.catalog.photo(catalog::model::PhotoId{*earlier}) : nullptr;
  const std::string* path = photo ? catalog::model::file_path(photo->source) : nullptr;
  // An earlier photo can only stand in for the copy if it is not deleted and has a file to open.
  // Failing that, the search goes on to the import's own reason.
  if (path && !photo->deleted) return Kept{*earlier, true, *path};
  const json::Value* failed = result.find("failed");
  if (failed && failed->is_array() && !failed->as_array().empty()) {
    const json::Value& f = failed->as_array()[0];
    // A `failed` entry is read as a pair whose second part is the message; any other shape falls
    // through to the general text below.
    if (f.is_array() && f.as_array().size() == 2 && f.as_array()[1].is_string()) return std::unexpected(f.as_array()[1].as_string());
  }
  return std::unexpected(std::string("the library did not take it"));
}

// remove_written: the files a render wrote, but the one the library uses.
void remove_written(const std::vector<std::string>& written, const std::optional<std::string>& in_use) {
  // With no `in_use`, every written file goes. Removal errors land in `ec` and are ignored, so the
  // caller still reports its own outcome.
  for (const auto& path : written) {
    if (in_use && path == *in_use) continue;
    std::error_code ec;
    std::filesystem::remove(catalog::native_path(path), ec);
  }
}

}  // namespace

// The options are spelled out one by one, so the copy does not follow whatever defaults
// `ExportOptions` has. No resize, sharpening, watermark or size limit is applied, as the file is
// meant for further editing.
ex::ExportOptions edit_copy_options(ex::ExportFormat format, OutputSpace space, std::uint8_t bit_depth) {
  ex::ExportOptions o;
  o.format = format;
  o.naming = "{name}-Edit";
  o.bit_depth = bit_depth;
  o.color_space = space;
  o.tiff_compression = codecs::encode::TiffCompression::Deflate;
  o.resize.reset();
  o.sharpen = ex::SharpenFor::None;
  o.sharpen_amount = ex::SharpenAmount::Standard;
  o.metadata = ex::MetadataPolicy::All;
  o.remove_location = false;
  o.watermark.reset();
  o.limit_kb.reset();
  o.conflict = ex::Conflict::Unique;
  o.ppi = 240;
  o.quality = 90;
  o.start_number = 1;
  o.subfolder.clear();
  o.photos_album.clear();
  o.hdr = false;
  o.add_to_photos = false;
  o.dng_compression = ex::DngCompression::Lossless;
  o.jxl_lossless = false;
  o.jxl_progressive = false;
  return o;
}

// Does the checks and the session reads for all photos before any render, so a bad parameter or an
// unknown photo ends the call with no file written. The plan then carries what `render_edit_copy`
// needs without the session.
std::expected<EditPlan, EngineError> plan_edit_copies(Session& s, const json::Value& params) {
  std::vector<catalog::model::PhotoId> targets;
  for (auto id : s.targets(params)) {
    if (targets.empty() || targets.back() != id) targets.push_back(id);
  }
  if (targets.empty()) return std::unexpected(bad(kEdit, "no active photo"));
  if (targets.size() > kMostAtOnce) {
    return std::unexpected(bad(kEdit, std::to_string(targets.size()) + " photos selected: edit at most " +
                                          std::to_string(kMostAtOnce) + " at a time"));
  }
  const OutputSpace space = edit_space(params);
  auto format = edit_format(params);
  if (!format) return std::unexpected(std::move(format.error()));
  auto depth = edit_depth(params);
  if (!depth) return std::unexpected(std::move(depth.error()));
  EditPlan plan;
  // `file_edit_copies` finds the copy among the written files by this ending, so it has to match
  // what the chosen format writes.
  plan.extension = *format == ex::ExportFormat::Psd ? ".psd" : ".tif";
  plan.options = edit_copy_options(*format, space, *depth);
  for (const auto original : targets) {
    const auto* photo = s.catalog.photo(original);
    if (!photo) return std::unexpected(bad(kEdit, "no photo " + std::to_string(original.value)));
    EditPlan::Item item;
    item.original = original;
    item.name = photo->file_name;
    // A photo without a file path has no folder of its own, so `dir` becomes required. Its
    // `source` stays empty, which the render later reads as having no file to take permissions
    // from.
    if (const std::string* path = catalog::model::file_path(photo->source)) {
      item.folder = parent_text(*path);
      item.source = *path;
    } else {
      auto dir = str_param(params, "dir");
      if (!dir) return std::unexpected(bad(kEdit, "a generated demo photo has no folder: give `dir`"));
      // Only a folder that is there already: the copy never creates folders
      // wherever a caller points.
      if (!is_absolute_folder(*dir)) return std::unexpected(bad(kEdit, "`dir` must be an existing folder"));
      item.folder = *dir;
    }
    // Each photo is prepared as a batch of one, because photos may go to different folders and
    // each result must be matched to its own original.
    auto prepared = ex::prepare_batch(s, {original}, plan.options);
    if (!prepared) return std::unexpected(bad(kEdit, prepared.error()));
    item.prepared = std::move(*prepared);
    plan.items.push_back(std::move(item));
  }
  return plan;
}

// Moves `prepared` out of the item, so an item can be rendered only once. The item's other fields
// stay valid for `file_edit_copies`.
EditRendered render_edit_copy(EditPlan::Item& item, const ex::ExportOptions& options) {
  // The list and its lock are shared with the writer function, which holds its own references and
  // may be called from more than one thread.
  auto written = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  // The copy shows the photo's pixels: never more readable than its file.
  const mode_t mode = item.source.empty() ? 0666 : catalog::safe_file::derived_mode(item.source);
  ex::Writer writer = std::make_shared<ex::WriteFn>(
      [written, mutex, mode](const std::string& path, const ex::Content& content) -> ex::Written {
        auto r = ex::write_with(catalog::native_path(path), content, true, mode);
        if (!r) return r;
        // The lock covers only the list; the write above runs outside it, so a slow disk does not
        // make other writers wait.
        std::lock_guard lock(*mutex);
        // Record the path the write returned, not the one requested, since import and clean-up
        // must act on the file that is really there.
        written->push_back(catalog::path_text(*r));
        return r;
      });
  auto ran = ex::run_batch(std::move(item.prepared), options, ex::Destination{item.folder, std::nullopt}, writer,
                           ex::file_exists(), true, [](std::size_t, const std::string&) { return true; });
  EditRendered out;
  out.written = std::move(*written);
  if (!ran) out.error = ran.error();
  return out;
}

std::expected<json::Value, EngineError> file_edit_copies(Session& s, const EditPlan& plan,
                                                         const std::vector<EditRendered>& rendered) {
  json::Array copies;
  std::vector<catalog::model::PhotoId> made;
  // Plan and renders are paired by index, and `rendered` may be shorter after a failure. Copies
  // are filed in order: if the third render failed, the first two are already in the library when
  // its error is returned.
  for (std::size_t i = 0; i < plan.items.size() && i < rendered.size(); ++i) {
    const catalog::model::PhotoId original = plan.items[i].original;
    const EditRendered& r = rendered[i];
    // The render's or the disk's failure (a full disk, a folder that takes
    // no files), not the parameters'.
    if (r.error) return std::unexpected(EngineError::message_text(*r.error));
    std::optional<std::string> copy;
    for (const auto& path : r.written) {
      if (path.ends_with(plan.extension)) {
        copy = path;
        break;
      }
    }
    if (!copy) return std::unexpected(EngineError::message_text("the edit copy of " + plan.items[i].name + " was not written"));
    // The copy lies beside the photo, maybe in a folder others can write:
    // another user's link put in its place since it was written is not
    // read into the library.
    if (auto there = catalog::safe_file::open_read(catalog::native_path(*copy));
        !there && catalog::safe_file::refused_link(there.error())) {
      return std::unexpected(EngineError::message_text(there.error().message()));
    }

    json::Object import;
    json::Array paths;
    paths.emplace_back(*copy);
    import.insert_or_assign("paths", json::Value(std::move(paths)));
    auto added = s.execute("library.import", json::Value(std::move(import)));
    if (!added) {
      remove_written(r.written, std::nullopt);
      return std::unexpected(std::move(added.error()));
    }
    // The import command can succeed without taking the file, so its result still has to be
    // examined for a usable photo.
    auto kept = kept_copy(s, *added);
    if (!kept) {
      remove_written(r.written, std::nullopt);
      return std::unexpected(EngineError::failed(std::string(kEdit) + ": the edit copy could not be added (" +
                                                 kept.error() + "); " + *copy + " was removed"));
    }
    const std::optional<std::uint64_t> id = kept->id;
    const bool reused = kept->reused;
    if (reused) {
      // The render equals an earlier copy the library holds: that copy is
      // the one to edit, the new file goes.
      remove_written(r.written, kept->path);
      // From here on the reply names the library's file, as the one just rendered is no longer
      // needed.
      copy = kept->path;
    }

    // The copy goes on top of its original in an open stack. The outcome of grouping is dropped on
    // purpose: the copy is in the library either way, so a failed stack does not fail the edit.
    json::Object group;
    json::Array ids;
    ids.emplace_back(*id);
    ids.emplace_back(original.value);
    group.insert_or_assign("ids", json::Value(std::move(ids)));
    group.insert_or_assign("top", *id);
    group.insert_or_assign("collapsed", false);
    (void)s.execute("stack.group", json::Value(std::move(group)));

    json::Object one;
    one.insert_or_assign("id", *id);
    one.insert_or_assign("original", original.value);
    one.insert_or_assign("path", *copy);
    if (reused) one.insert_or_assign("reused", true);
    copies.emplace_back(std::move(one));
    made.push_back(catalog::model::PhotoId{*id});
  }
  // Also guards the `front()` calls below, which need at least one copy.
  if (made.empty()) return std::unexpected(bad(kEdit, "stopped before a copy was made"));
  // The selection moves to the copies only once all of them are filed; an earlier error return
  // leaves this line unreached.
  s.selection = view::Selection{made.front(), made};

  json::Object out;
  // Must be a copy of the value, not a reference: the next line moves `copies` away.
  const json::Value first = copies.front();
  out.insert_or_assign("copies", json::Value(std::move(copies)));
  // The first copy's fields are repeated at the top level, so a caller that sent one photo need
  // not look into `copies`.
  out.insert_or_assign("id", *first.find("id"));
  out.insert_or_assign("original", *first.find("original"));
  out.insert_or_assign("path", *first.find("path"));
  if (first.find("reused")) out.insert_or_assign("reused", true);
  return json::Value(std::move(out));
}

// Runs plan, render and filing in that order. Only the first and last steps take the session;
// rendering works from the plan alone.
std::expected<json::Value, EngineError> edit_external(Session& s, const json::Value& params) {
  auto plan = plan_edit_copies(s, params);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::vector<EditRendered> rendered;
  for (auto& item : plan->items) {
    rendered.push_back(render_edit_copy(item, plan->options));
    // Stop at the first failure but keep its entry: it is the last in the list, and
    // `file_edit_copies` turns it into the returned error.
    if (rendered.back().error) break;
  }
  return file_edit_copies(s, *plan, rendered);
}

}  // namespace engine::cmd::convert

namespace engine::cmd::internal {

void add_edit_external_handler(HandlerMap& map) { map.emplace("photo.editExternal", convert::edit_external); }

}  // namespace engine::cmd::internal
