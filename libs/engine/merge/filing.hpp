// Filing a finished merge in two halves, so that a window never waits for
// the file work: the DNG is placed beside the first source (written and
// read back, or found there already with the same bytes), probed for the
// import and, when automatic tone follows, decoded at the preview level, on
// any thread; the session's thread then only commits the prepared import
// and the filing's own steps (stack, automatic tone, crop).
//
//   auto filing = engine::merge::start_filing(session, job);      // session thread
//   auto placed = filing->place(std::move(output));                // any thread
//   auto filed = engine::merge::commit_filing(session, std::move(*placed));  // session thread
//
// A name beside the source is taken only when the file there (if any) is
// this merge's: a file with the same bytes that the library does not hold
// (left by an undone merge) becomes the new photo instead of a second copy;
// a library photo's name is the answer ("existing") only when its file,
// and the record made from it, have these bytes; any other name is passed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/importing/import.hpp"
#include "engine/importing/move.hpp"
#include "engine/media/media.hpp"
#include "engine/merge/merge.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine::merge {

// PlacedMerge: a merge's DNG where it lies, with its prepared import.
struct PlacedMerge {
  MergeJob job;
  std::string path;
  std::string content;  // the content key of its bytes
  std::uint64_t bytes = 0;
  // written: the file this filing wrote (none: it was found in place).
  std::optional<import_move::Written> written;
  import::ImportOptions options;
  std::string import_time;
  import::Prepared prepared;
  import::ProbeCache probes;
  // twin: a library photo at another path whose file was found to hold the
  // same bytes (the import finds it as a duplicate by content).
  std::optional<catalog::model::PhotoId> twin;
  std::optional<media::DecodedSource> preview;
  json::Value info;
  std::optional<std::array<double, 4>> crop;

  // take_back: the prepared import undone and a file this filing wrote
  // removed (while unchanged), for a filing that will not be committed.
  void take_back();
};

// Known: what the library held at a path when the filing started (from
// the filing's copy of the catalog, read when the output is placed).
struct Known {
  catalog::model::PhotoId id;
  std::optional<std::string> content;  // content key of the file it was made from
};

class MergeFiling {
 public:
  // place: the output's DNG placed and prepared; its bytes and preview are
  // let go. Errors are the filing's ("could not write the merged DNG next
  // to {}: {}").
  [[nodiscard]] std::expected<PlacedMerge, EngineError> place(MergeOutput output);

 private:
  friend std::expected<MergeFiling, EngineError> start_filing(Session& session, const MergeJob& job);
  MergeFiling(MergeJob job, import::ImportJob import) : job_(std::move(job)), import_(std::move(import)) {}
  MergeJob job_;
  import::ImportJob import_;
  std::unordered_map<std::string, Known> known_;
  std::optional<media::SourceRef> preview_;  // the preview level of a file, its path set when placed
};

// kLibrarySwitched: why a placed merge is not filed into a library opened
// while it ran (it is taken back).
inline constexpr std::string_view kLibrarySwitched = "the library was switched during the merge";

// start_filing: the filing of `job`'s output into the session's library
// (session thread); "nothing merged" for a job without sources.
[[nodiscard]] std::expected<MergeFiling, EngineError> start_filing(Session& session, const MergeJob& job);
// commit_filing: the placed merge imported (one undo step) and its filing
// options applied; the result is the merge's info with "id", "path" and
// "bytes" ("existing": true when it is a photo the library had).
[[nodiscard]] std::expected<json::Value, EngineError> commit_filing(Session& session, PlacedMerge placed);

}  // namespace engine::merge
