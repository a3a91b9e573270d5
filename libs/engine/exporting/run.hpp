// The export road after the options: preparing a batch on the session's
// thread, exporting each photo in memory (a copy of the original with its
// XMP sidecar, a DNG of the raw data, or a render that is sharpened and
// encoded with its profile and metadata), and placing the files in batch
// order under the conflict rule, on a few worker threads held inside the
// export memory gate.
//
//   auto results = engine::exports::export_batch(session, ids, options,
//                                               {"/out", std::nullopt}, writer, exists);
//   // results: [{path, width, height, bytes, sidecars}, {skipped}, …]
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codecs/jpeg_par.hpp"
#include "engine/exporting/apple_photos.hpp"
#include "engine/exporting/exports.hpp"
#include "engine/exporting/write.hpp"
#include "engine/store/originals.hpp"
#include "engine/media/render_job.hpp"
#include "meta/metadata.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/render.hpp"

namespace engine {
class Session;
}

namespace engine::exports {

// ---- metadata, sharpening, colour

// export_metadata: what the exported file says about the photo under the
// metadata policy and the location option; none under policy "none".
std::optional<meta::Metadata> export_metadata(const catalog::model::Photo& photo, const catalog::Catalog& catalog,
                                              const ExportOptions& options);

// export_packet: the XMP of a copy of the original (its sidecar) or of a
// DNG of the raw data under the metadata policy and the location option:
// the photo's packet with all of it for all and allExceptCamera (the
// packet holds no camera data), its rights, creator and turn for
// copyright, nothing for none; the develop settings always.
std::string export_packet(const catalog::model::Photo& photo, const catalog::Catalog& catalog,
                          const ExportOptions& options);

using Rgb = std::array<float, 3>;
// unsharp: the output-sharpening mask of the pixels (a new list), or none
// when nothing is sharpened (sharpen none, a side of 2 pixels or less).
std::optional<std::vector<Rgb>> unsharp(std::size_t width, std::size_t height, std::span<const Rgb> pixels,
                                        SharpenFor sharpen, SharpenAmount amount);
void output_sharpen(raster::Image<raster::Rgba8>& image, SharpenFor sharpen, SharpenAmount amount);
void output_sharpen_deep(pipeline::output::DeepImage& image, SharpenFor sharpen, SharpenAmount amount);

// effective_space: the colour space of an export's picture and profile.
pipeline::output::OutputSpace effective_space(const ExportOptions& options);
// srgb8_in: an 8-bit sRGB colour expressed in another output space.
std::array<std::uint8_t, 3> srgb8_in(pipeline::output::OutputSpace space, std::array<std::uint8_t, 3> colour);

// ---- finishing and encoding

// finish_8bit / finish_deep: the picture sharpened and watermarked, or why
// not (logo_refusal: its watermark graphic cannot be drawn).
std::expected<raster::Image<raster::Rgba8>, std::string> finish_8bit(const raster::Image<raster::Rgba8>& picture,
                                                                     const ExportOptions& options);
std::expected<pipeline::output::DeepImage, std::string> finish_deep(const pipeline::output::DeepImage& picture,
                                                                    const ExportOptions& options);
std::expected<std::vector<std::uint8_t>, std::string> encode_with_metadata(const raster::Image<raster::Rgba8>& picture,
                                                                           const ExportOptions& options,
                                                                           const std::optional<meta::Metadata>& meta);
std::expected<std::vector<std::uint8_t>, std::string> encode_deep(const pipeline::output::DeepImage& picture,
                                                                  const ExportOptions& options,
                                                                  const std::optional<meta::Metadata>& meta);
std::expected<std::vector<std::uint8_t>, std::string> encode_rendered(const pipeline::Rendered& rendered,
                                                                      const ExportOptions& options,
                                                                      const std::optional<meta::Metadata>& meta);
std::expected<std::vector<std::uint8_t>, std::string> encode_gain_map_jpeg(const raster::Image<raster::Rgba8>& sdr,
                                                                           const pipeline::output::DeepImage& hdr,
                                                                           const ExportOptions& options,
                                                                           const std::optional<meta::Metadata>& meta);

// JpegRows encodes an export's JPEG from the render's finished rows as
// they come (the render's RowSink), so that the 8-bit picture is never
// held whole; the bytes are those encode_with_metadata gives for the whole
// picture. Only for exports that change nothing of the picture after the
// render (streams_jpeg).
class JpegRows final : public pipeline::finish::RowSink {
 public:
  explicit JpegRows(std::uint8_t quality) : quality_(quality) {}
  std::uint64_t start(std::uint64_t width, std::uint64_t height) override;
  void take(std::span<const raster::Rgba8> rows) override;
  // Bands are coded as they come, each where it was finished.
  bool any_order() const override { return true; }
  void take_at(std::uint64_t first_row, std::span<const raster::Rgba8> rows) override;
  // started: whether the render handed its rows here (a GPU render does not).
  bool started() const { return encoder_.has_value(); }
  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }

 private:
  friend std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_rows(
      JpegRows&& rows, const ExportOptions& options, const std::optional<meta::Metadata>& meta);
  std::uint8_t quality_;
  std::uint64_t width_ = 0, height_ = 0;
  std::optional<codecs::jpeg_par::StripEncoder> encoder_;
};
// streams_jpeg: whether an export with these options can be encoded from
// the render's rows (a plain JPEG: no HDR, size limit, sharpening or
// watermark).
bool streams_jpeg(const ExportOptions& options);
// encode_jpeg_rows: the file of a started JpegRows, with the export's
// profile and metadata.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_rows(JpegRows&& rows, const ExportOptions& options,
                                                                       const std::optional<meta::Metadata>& meta);

// ---- files

// join_path: folder + "/" + name (trailing slashes of the folder dropped;
// an empty folder gives the name).
std::string join_path(std::string_view folder, std::string_view name);
// sidecar_path: the path with its last extension replaced (or appended).
std::string sidecar_path(std::string_view path, std::string_view extension);

// TargetGuard: what an export may not write over: the library's originals
// and their sidecars, and the files already inside the open library's
// folder and the settings folder.
struct TargetGuard {
  originals::OriginalGuard originals;
  std::vector<std::filesystem::path> folders;
  // check: nothing, or the refusal text.
  std::optional<std::string> check(const std::filesystem::path& target) const;
};
// target_guard: the guard of the session's catalog, library and settings.
std::shared_ptr<const TargetGuard> target_guard(const Session& session);

// ---- one photo

// RenderPrecision: the precision of an export render.
enum class RenderPrecision : std::uint8_t { Bits8 = 0, Bits16 = 1, Float = 2, HdrFloat = 3 };

struct OriginalCopy {
  std::string path;
  std::string xmp;
  std::string file_name;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool remove_location = false;
  std::optional<DngCompression> dng;  // none: a plain copy of the original
  // sidecar: the photo's own sidecar, into which a plain copy's packet is
  // merged (what other programs keep there travels with the copy).
  std::optional<std::filesystem::path> sidecar;
  // full_sidecar: the copy's sidecar is named after its whole name
  // (IMG_1.JPG.xmp): it goes with a raw of the same shot that owns the
  // stem.
  bool full_sidecar = false;
  // file_size: the original's size, as the catalog records it (a DNG
  // export reads it whole).
  std::uint64_t file_size = 0;
};

struct RenderWork {
  // photo_name: the photo's file name in the catalog, which the export's
  // refusals begin with.
  std::string photo_name;
  media::RenderJob main_job;
  std::optional<media::RenderJob> hdr_job;
  std::optional<meta::Metadata> metadata;
  ExportOptions options;
};

struct Exported {
  std::string file_name;
  std::vector<std::uint8_t> bytes;
  // original: an original exported as it is, copied from the open file a
  // block at a time in place of `bytes` (never held whole).
  std::shared_ptr<const regular::File> original;
  // sidecars: (extension, bytes), each named as the file with that
  // extension (IMG_1.xmp), or, with `sidecars_appended`, after the whole
  // file name (IMG_1.JPG.xmp).
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sidecars;
  bool sidecars_appended = false;
  std::optional<std::string> gpu_fallback;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// run_hook: replaces the work of running a record (tests of the workers).
using RunHook = std::function<std::expected<Exported, std::string>(const std::string& file_name)>;

struct PreparedExport {
  std::string file_name;
  // pair: shared by the copies of one batch that are one shot's files (a
  // raw and its JPEG: one stem in their folder and in their names), which
  // are placed under one stem.
  std::optional<std::string> pair;
  std::variant<OriginalCopy, std::shared_ptr<RenderWork>, RunHook> plan;
  std::shared_ptr<const TargetGuard> guard;
  catalog::model::PhotoId photo;
  std::uint64_t estimate_bytes = 0;
  // cover_bytes: the most the export holds at once (the decode, the render
  // and the encoding), reserved as one in the memory budget before it runs
  // (base::ledger::Cover): exports wait for each other and for other work,
  // and one that cannot fit is refused as too large. 0 reserves nothing.
  std::uint64_t cover_bytes = 0;
  // small: a render of an ordinary picture (its decoder runs on one thread)
  // to at most kSmallExportPixels: a batch of such exports runs more of them
  // at once (batch_workers).
  bool small = false;

  // run exports the photo in memory; nothing is written.
  std::expected<Exported, std::string> run() &&;
};

// prepare_guarded: one photo of a batch (sequence number from 1).
std::expected<PreparedExport, std::string> prepare_guarded(Session& session, catalog::model::PhotoId photo,
                                                           const ExportOptions& options, std::uint64_t seq,
                                                           const std::shared_ptr<const TargetGuard>& guard);
// prepare_batch: every photo of the list, or the first error.
std::expected<std::vector<PreparedExport>, std::string> prepare_batch(Session& session,
                                                                      const std::vector<catalog::model::PhotoId>& ids,
                                                                      const ExportOptions& options);

// ---- placing and the batch

struct Destination {
  std::string folder;
  std::optional<std::string> path;  // an exact file for a one-photo batch
};

// Writer: writes a file's bytes at a path and answers where the file
// really went (write_file's Written; an empty path: where it was asked).
using WriteFn = std::function<Written(const std::string&, const Content&)>;
using Writer = std::shared_ptr<WriteFn>;
using Exists = std::shared_ptr<std::function<bool(const std::string&)>>;
using Progress = std::function<bool(std::size_t index, const std::string& file_name)>;

// file_writer / file_exists: the real file system (write_file, and any
// entry at the path, a dangling link included).
Writer file_writer();
Exists file_exists();

class Placer {
 public:
  Placer(std::string folder, const ExportOptions& options, Destination destination, Writer writer, Exists exists,
         bool single, bool abort_on_error);
  // PairMember: the name (with its extension) of one file of a pair and
  // whether its sidecar is named after the whole name.
  struct PairMember {
    std::string file_name;
    bool appended = false;
  };
  // pair: the files of a pair, told before any is placed: the first placed
  // takes the first name under which all of them are free, the others
  // follow it.
  void pair(const std::string& key, std::vector<PairMember> members) { pairs_[key] = std::move(members); }
  // place writes one photo's files (or records why not); an error ends
  // the batch.
  std::expected<void, std::string> place(catalog::model::PhotoId photo, const std::string& file_name,
                                         const std::shared_ptr<const TargetGuard>& guard,
                                         std::expected<Exported, std::string> result,
                                         const std::optional<std::string>& pair = std::nullopt);
  std::vector<json::Value> take_results() { return std::move(results_); }

 private:
  bool taken(const std::string& candidate, const Exported& e) const;
  bool taken_by(const std::string& path) const;
  std::map<std::string, std::vector<PairMember>> pairs_;
  // pair_stems: the stem (folder and name without extension) each pair was
  // placed under.
  std::map<std::string, std::string> pair_stems_;
  std::string folder_;
  VolumeNames names_;  // the rule of the folder's volume
  const ExportOptions& options_;
  Destination destination_;
  Writer writer_;
  Exists exists_;
  bool single_;
  bool abort_on_error_;
  // name_limit_: the longest name the folder's volume takes.
  std::size_t name_limit_;
  std::vector<json::Value> results_;
  std::set<std::string> used_paths_;
};

// worker_count: the export workers for a batch of `photos` on a machine of
// `processors`.
std::size_t worker_count(std::size_t processors, std::size_t photos);

// kSmallExportPixels: the output size up to which an export of an ordinary
// picture is small (2048 × 2048).
inline constexpr std::uint64_t kSmallExportPixels = std::uint64_t{2048} * 2048;

// batch_workers: worker_count, except that a batch of small exports only
// (whose time goes mostly to decoding their sources, one thread each) gets
// a worker per processor, up to 8, the memory gate still admitting each.
std::size_t batch_workers(std::size_t processors, std::span<const PreparedExport> records);

// run_gated runs a record inside the export memory gate and the panic guard.
std::expected<Exported, std::string> run_gated(PreparedExport record);

class Queue {
 public:
  Queue(std::vector<PreparedExport> records, std::size_t window);
  void work();
  void finish(std::size_t index, std::expected<Exported, std::string> result);
  std::expected<Exported, std::string> result(std::size_t index);
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::optional<PreparedExport>> records_;
  std::map<std::size_t, std::expected<Exported, std::string>> finished_;
  std::size_t next_ = 0;
  std::size_t delivered_ = 0;
  bool stopped_ = false;
  std::size_t window_ = 1;
};

// run_batch exports the records (workers as worker_count says) and places
// them in order; the per-photo results, or the error that ended the batch.
std::expected<std::vector<json::Value>, std::string> run_batch(std::vector<PreparedExport> records,
                                                               const ExportOptions& options,
                                                               const Destination& destination, Writer writer,
                                                               Exists exists, bool abort_on_error,
                                                               const Progress& progress);
// run_batch_with: the same with a given processor count (tests).
std::expected<std::vector<json::Value>, std::string> run_batch_with(std::size_t processors,
                                                                    std::vector<PreparedExport> records,
                                                                    const ExportOptions& options,
                                                                    const Destination& destination, Writer writer,
                                                                    Exists exists, bool abort_on_error,
                                                                    const Progress& progress);
// AfterExport: what a batch does once its files are written: hand them to
// Apple Photos when it reserved a hand-off.
struct AfterExport {
  std::optional<apple_photos::Reservation> reservation;
  // run hands the files over on this thread and answers when Photos is done.
  std::optional<json::Value> run(const std::vector<json::Value>& results, bool cancelled);
  // finish: in the desktop application the hand-off runs in the
  // background; elsewhere as run.
  std::optional<json::Value> finish(const Session& session, const std::vector<json::Value>& results);
};

// export_batch: prepare_batch, then run_batch ending at the first failure.
std::expected<std::vector<json::Value>, std::string> export_batch(Session& session,
                                                                  const std::vector<catalog::model::PhotoId>& ids,
                                                                  const ExportOptions& options,
                                                                  const Destination& destination, Writer writer,
                                                                  Exists exists);

}  // namespace engine::exports
