// A Lightroom Classic catalog read into the import model: every image with
// the path of its file, its row, develop text, XMP, keyword paths, history
// and snapshots, and the collection rows, with the warnings of the read.
// The catalog is read a page at a time as its tables need its pages (its
// log whole), and never written; a catalog that changes while it is read
// is refused.
//
//   std::atomic<bool> cancel{false};
//   std::atomic<std::uint64_t> total{0}, done{0};
//   auto model = engine::lightroom_catalog::read_with_progress(path, cancel, total, done);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lightroom/catalog.hpp"
#include "json/value.hpp"

namespace engine::lightroom_catalog {

struct CatalogPhoto {
  std::string uuid;
  std::string path;
  std::string settings;
  std::string xmp;
  std::vector<std::string> keywords;
  std::vector<json::Value> history;
  std::vector<json::Value> snapshots;
  std::int64_t source_id = 0;
  json::Value image;
  // no_file: the catalog's texts for the image's file name no file it may
  // read (a NUL in them, a name that is not one name in its folder): the
  // photo is missing, at `path`, which names a file in its folder.
  bool no_file = false;
  // file: the spelling of its file the import uses, when it is not `path`:
  // the one spelling of a file several rows name in different ways (a root
  // through a link, "..", "." or a repeated slash), set as an import is
  // prepared.
  std::string file;
  const std::string& where() const { return file.empty() ? path : file; }
};

struct CatalogImport {
  std::string source;
  std::vector<CatalogPhoto> photos;
  std::vector<json::Value> collections;
  std::vector<json::Value> members;
  std::vector<json::Value> collection_content;
  std::vector<std::string> warnings;
};

// kMaxKeywordsPerImage: the most keyword paths an image brings into the
// library (no real catalog comes near it); the rest are left out with a
// warning naming the image.
inline constexpr std::size_t kMaxKeywordsPerImage = 4096;
// kQuoted: the most characters of a catalog's own text a warning quotes.
inline constexpr std::size_t kQuoted = 64;

// capture_time: a catalog's capture time as the library holds it: a date
// or date-time as it stands (blanks around it trimmed), a year and month or
// a year alone as the first day they name; none for a text that names no
// date ("0000-00-00T00:00:00", "2019-13-45", "garbage").
//
//   capture_time("2019-06");  // "2019-06-01"
std::optional<std::string> capture_time(std::string_view text);

// read_with_progress: the catalog at `path`; sets `total` to 14 and counts
// `done` up by one per table read (13 in all). With XmpText::CheckOnly the
// photos' XMP packets are checked (their warnings are the same) and their
// texts left empty.
std::expected<CatalogImport, std::string> read_with_progress(const std::string& path, const std::atomic<bool>& cancel,
                                                            std::atomic<std::uint64_t>& total,
                                                            std::atomic<std::uint64_t>& done,
                                                            XmpText xmp = XmpText::Keep);
// read_validated: read_with_progress, then validate: the catalog as an
// import would take it, or why an import would refuse it.
std::expected<CatalogImport, std::string> read_validated(const std::string& path, const std::atomic<bool>& cancel,
                                                        std::atomic<std::uint64_t>& total,
                                                        std::atomic<std::uint64_t>& done,
                                                        XmpText xmp = XmpText::Keep);
// ensure_read_active: "Lightroom import cancelled" once the flag is set.
std::expected<void, std::string> ensure_read_active(const std::atomic<bool>& cancel);
// number_for_job: a row key's number as a signed 64-bit integer (0 when
// missing, not a number or not finite; truncated, clamped).
std::int64_t number_for_job(const json::Value& row, std::string_view key);
// relocated_root: where a root folder that is gone lies relative to the
// catalog, when it exists there.
std::optional<std::filesystem::path> relocated_root(const std::string& absolute, const std::string& relative,
                                                    const std::string& catalog);

// validate: whether a read catalog can be imported: distinct photo ids,
// virtual copies of photos that are not copies themselves, a collection
// tree without cycles and at most 64 deep.
std::expected<void, std::string> validate(const CatalogImport& model);

// Inspection: what the inspection command reports of a read catalog.
std::size_t user_collections(const CatalogImport& model);
std::vector<std::string> missing_files(const CatalogImport& model);

}  // namespace engine::lightroom_catalog
