// engine::cmd::convert: the commands that work on the files behind photos.
//
// photo.convertToDng writes each raw as a lossless DNG beside it (settings
// embedded as XMP), proves the DNG holds the same raw data, and relinks the
// photo and its virtual copies to it; the raw stays. write_dng_with is the
// per-file routine, shared with the import pipeline's "copy as DNG", and
// may run on any thread.
//
// photo.duplicate copies a photo's file next to it ("-copy") and adds the
// copy as a real photo; photo.reload brings the recorded facts of changed
// files in line with the disk. content_op (shared with relinking) and
// lens_ops decide the updates of one photo from a fresh probe.
//
// The edit copies made for another program (photo.editExternal) live here
// too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/safe_file.hpp"
#include "engine/session/error.hpp"
#include "engine/exporting/exports.hpp"
#include "engine/exporting/run.hpp"
#include "engine/media/probe.hpp"
#include "json/value.hpp"
#include "raw/dngwrite.hpp"
#include "raw/raw.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::convert {

// content_op: a setContent with the probe's width, height, file size,
// content hash and preview-only reason when any differs from the record;
// none when all are equal.
std::optional<catalog::Op> content_op(catalog::model::PhotoId id, const catalog::model::Photo& photo,
                                      const media::ProbeInfo& probe);

// lens_ops: the embedded-lens update the probe asks for (none, a
// setEmbeddedLens, or that and turning the lens-profile correction on for
// an untouched photo that gains lens data).
std::vector<catalog::Op> lens_ops(catalog::model::PhotoId id, const catalog::model::Photo& photo,
                                  const media::ProbeInfo& probe);

// ---- DNG conversion

// FileReader: reads a whole file (path text → bytes, or the text to show).
using FileReader = std::function<std::expected<std::vector<std::uint8_t>, std::string>(const std::string& path)>;
using SharedFileReader = std::shared_ptr<const FileReader>;

// DngNames: "{stem}.dng", then "{stem}-2.dng", "{stem}-3.dng" … in
// `folder`, without end.
class DngNames {
 public:
  DngNames(std::filesystem::path folder, std::string stem) : folder_(std::move(folder)), stem_(std::move(stem)) {}
  // next: the next candidate.
  std::filesystem::path next();
  // skip: passes over n candidates.
  void skip(std::uint64_t n) { n_ += n; }
  // generator: the sequence as the safe writer's name generator.
  catalog::safe_file::NameGenerator generator();

 private:
  std::filesystem::path folder_;
  std::string stem_;
  std::uint64_t n_ = 1;
};

// dng_names: the candidates beside a raw at `folder` with `stem`.
DngNames dng_names(const std::filesystem::path& folder, std::string_view stem);

// DngSteps: the two steps of a conversion that touch bytes, replaceable to
// stage failing encoders and full folders.
struct DngSteps {
  // encode: the raw as DNG bytes, or the writer's error text.
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(const raw::RawImage&,
                                                                      const raw::dngwrite::DngOptions&)>
      encode;
  // publish: the bytes written under the first free name of the sequence
  // (read back before they get it) with the permission bits given (masked
  // by the umask), or the writer's error text.
  std::function<std::expected<std::filesystem::path, std::string>(const catalog::safe_file::NameGenerator&,
                                                                  std::string_view, mode_t)>
      publish;
};
// default_steps: the raw library's DNG writer and write_new_unique.
DngSteps default_steps();
// set_steps: the steps photo.convertToDng and the import pipeline use
// instead of the defaults (tests); none puts the defaults back.
void set_steps(std::optional<DngSteps> steps);

// same_raw: the DNG read back (`dng`) holds what the conversion of `source`
// keeps: the same samples (bit for bit), colour-filter layout, black and
// white levels, and the colour matrices the source has or, where it has
// none, those the writer chose for it (raw::dngwrite::dng_color), within the
// precision of the DNG's rational numbers.
bool same_raw(const raw::RawImage& source, const raw::RawImage& dng);

// write_dng_with: converts the raw at `source` to a verified lossless DNG
// beside it (`xmp` embedded when not empty) and returns the DNG's path, or
// the text to show; the raw is never touched. Reads through `reader` when
// given, else from disk. With `may_adopt`, a file under one of the DNG's
// names that holds exactly the DNG's bytes (a conversion made but never
// recorded, killed before it was) and that `may_adopt` accepts is the DNG:
// nothing is written then.
using MayAdopt = std::function<bool(const std::filesystem::path&)>;
std::expected<std::string, std::string> write_dng_with(const SharedFileReader& reader, const std::string& source,
                                                       std::string_view xmp, const MayAdopt& may_adopt = {});
// write_dng_using: the same with explicit steps.
std::expected<std::string, std::string> write_dng_using(const DngSteps& steps, const SharedFileReader& reader,
                                                        const std::string& source, std::string_view xmp,
                                                        const MayAdopt& may_adopt = {});

// DngPlan: photo.convertToDng planned on the session's thread: the raws to
// convert (the photo, its file and the XMP packet the DNG embeds) and the
// targets passed over, [id, why].
struct DngPlan {
  struct Item {
    catalog::model::PhotoId id;
    std::string original;
    std::string packet;
  };
  std::vector<Item> items;
  json::Array skipped;
};
// plan_dng: the plan for the command's targets.
DngPlan plan_dng(Session& s, const json::Value& params);
// DngWritten: one item's DNG (its path) or why there is none.
using DngWritten = std::expected<std::string, std::string>;
// commit_dng: the photos whose DNG was written (one result per item, in
// order; fewer when the conversion stopped early) relinked to it with
// their virtual copies in one undo step: {converted: [{id, path,
// original}], skipped: [[id, why]]}.
[[nodiscard]] std::expected<json::Value, EngineError> commit_dng(Session& s, const DngPlan& plan,
                                                                 const std::vector<DngWritten>& written);

// edit_copy_options: the export options of an edit copy: full size, no
// sharpening or watermark, all metadata, Deflate, 240 ppi, "{name}-Edit",
// never replacing a file.
::engine::exports::ExportOptions edit_copy_options(::engine::exports::ExportFormat format, pipeline::output::OutputSpace space,
                                         std::uint8_t bit_depth);
// edit_external: the handler of photo.editExternal: each target (at most
// 50) rendered next to its file (a demo photo into `dir`, an existing
// folder), added to the library, stacked on top of its original; the
// copies become the selection. Its three steps, for a caller that renders
// on another thread: plan_edit_copies (the checks and the prepared
// renders, on the session's thread), render_edit_copy (one copy's files
// written; any thread) and file_edit_copies (the copies rendered so far
// added and stacked, on the session's thread).
[[nodiscard]] std::expected<json::Value, EngineError> edit_external(Session& s, const json::Value& params);

struct EditPlan {
  struct Item {
    catalog::model::PhotoId original;
    std::string name;    // the original's file name
    std::string folder;  // where its copy goes
    std::string source;  // the original's file (none for a demo photo)
    std::vector<::engine::exports::PreparedExport> prepared;
  };
  ::engine::exports::ExportOptions options;
  std::string extension;  // ".tif" or ".psd"
  std::vector<Item> items;
};
struct EditRendered {
  std::vector<std::string> written;  // every file written, sidecars too
  std::optional<std::string> error;
};
[[nodiscard]] std::expected<EditPlan, EngineError> plan_edit_copies(Session& s, const json::Value& params);
EditRendered render_edit_copy(EditPlan::Item& item, const ::engine::exports::ExportOptions& options);
[[nodiscard]] std::expected<json::Value, EngineError> file_edit_copies(Session& s, const EditPlan& plan,
                                                                       const std::vector<EditRendered>& rendered);

}  // namespace engine::cmd::convert
