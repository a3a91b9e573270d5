// Missing photos: tracked photos (from files, not in Recently Deleted, not
// Local) whose recorded path cannot be read, the recorded paths in use,
// and relinking a photo to its file's new place.
#pragma once

#include <expected>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::missing {

// tracked_path: the recorded path of a tracked photo, else nullptr.
const std::string* tracked_path(const catalog::model::Photo& photo);
// missing_with: (id, path) of every tracked photo whose path fails
// `exists`, in ascending id order; missing: the test is whether the path's
// metadata can be read, links followed.
std::vector<std::pair<catalog::model::PhotoId, std::string>> missing_with(
    const catalog::Catalog& catalog, const std::function<bool(const std::string&)>& exists);
std::vector<std::pair<catalog::model::PhotoId, std::string>> missing(const catalog::Catalog& catalog);
// candidates: the recorded paths of every tracked photo, in ascending id order.
std::vector<std::string> candidates(const catalog::Catalog& catalog);
// relink_op: the relink of photo `id` to `path` (its last component the
// file name; the whole path when it has none); the format is kept.
catalog::Op relink_op(catalog::model::PhotoId id, const std::string& path);
// absolute_lexical: `path` joined to the current folder when relative,
// empty and "." components dropped, ".." kept, nothing resolved or read.
std::expected<std::string, std::string> absolute_lexical(std::string_view path);
// ---- finding missing photos in a folder

struct FindCandidate {
  std::string path;
  std::optional<std::string> hash;  // the content hash up to its first ':'
  catalog::model::PhotoId id;
  std::uint64_t size = 0;  // 0: a file of any size fits
};
struct FoundFile {
  std::string from, to;
  catalog::model::PhotoId id;
  bool by_content = false;  // else found by name
  bool operator==(const FoundFile&) const = default;
};
struct AmbiguousFile {
  std::string from;
  std::vector<std::string> candidates;
  catalog::model::PhotoId id;
  bool operator==(const AmbiguousFile&) const = default;
};
// FindPlan: what a search found; plain data that may cross threads.
struct FindPlan {
  std::vector<FoundFile> found;
  std::vector<AmbiguousFile> ambiguous;
  std::uint64_t missing = 0;  // missing photos the plan does not relink

  // to_json: {"ambiguous": [{candidates, from, id}], "found": [{by, from,
  // id, to}], "missing"}; from_json drops malformed entries.
  json::Value to_json() const;
  static FindPlan from_json(const json::Value& value);
  bool operator==(const FindPlan&) const = default;
};

// FindWork: what a search read from the disk: the files it could offer
// (those below the folder that no photo records) and the content hashes it
// took (each file is read whole at most once).
struct FindWork {
  std::uint64_t files = 0;
  std::uint64_t hashed = 0;
};

// find_candidates: every tracked photo, in ascending id order (no disk access).
std::vector<FindCandidate> find_candidates(const catalog::Catalog& catalog);
// plan_find_missing: the files below `folder` for the missing candidates
// (by name and size, confirmed by content when the hash is known, else by
// content under another name); reads only the disk, any thread.
// `work`, when given, is told what the search read.
std::expected<FindPlan, std::string> plan_find_missing(const std::vector<FindCandidate>& candidates,
                                                       const std::string& folder, FindWork* work = nullptr);
// commit_find: relinks what the plan found that still fits the catalog, as
// one undo step; the plan as committed.
[[nodiscard]] std::expected<json::Value, EngineError> commit_find(Session& s, const FindPlan& plan);
// find_missing: the handler of library.findMissing.
[[nodiscard]] std::expected<json::Value, EngineError> find_missing(Session& s, const json::Value& params);

}  // namespace engine::cmd::missing
