// Local photos: the photos of browsed folders that were never imported.
//
// Each local photo keeps the fingerprint it had when it entered the catalog
// (its local baseline: the FNV-1a 64 hash of its JSON form without the
// baseline itself). One that nobody has changed since is "untouched", and
// the forget plan drops untouched local photos of folders not browsed for a
// number of days; the files on disk stay, and browsing the folder brings the
// photos back.
//
//   catalog::local::set_local_baseline(photo);           // when it is added
//   auto plan = catalog::local::forget_local_plan(cat, now, 30, in_use);
//   for (auto& op : plan.ops()) commit(op);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/op.hpp"
#include "catalog/photo.hpp"
#include "json/write.hpp"

namespace catalog::local {

// Fnv: the FNV-1a 64 hasher that takes JSON output as a sink.
using Fnv = json::Fnv64;

// fingerprint: the hash of the photo's JSON form, "local_baseline" left out.
std::uint64_t fingerprint(const model::Photo& photo);
// set_local_baseline: stores the photo's fingerprint as its baseline.
void set_local_baseline(model::Photo& photo);
// untouched_local: a local photo, not deleted, not a virtual copy, in a
// folder, and unchanged since its baseline (without one: carrying nothing
// a user sets).
bool untouched_local(const model::Photo& photo);
// folder_of: the folder key of the folder holding the photo's file.
std::optional<std::string> folder_of(const model::Photo& photo);

// WorkSplit: how many photo lists are tested side by side, and how long
// each is (threads 1: all on the calling thread).
struct WorkSplit {
  std::size_t threads = 1;
  std::size_t chunk = 0;
  bool operator==(const WorkSplit&) const = default;
};
// split_work: one list below 256 photos or with fewer than 2 processors;
// otherwise up to 8 lists of equal length (the last may be shorter).
WorkSplit split_work(std::size_t photos, std::optional<std::size_t> processors);
// untouched_of: the ids of the untouched photos among `photos`, tested in
// parallel from 256 photos on. A photo whose test fails counts as touched.
std::set<model::PhotoId> untouched_of(std::span<const model::Photo* const> photos);

// last_browsed: the stored last-browsed time of the folder at `folder_path`.
std::optional<std::string> last_browsed(const Catalog& catalog, std::string_view folder_path);

struct ForgetPlan {
  std::vector<model::PhotoId> forget_ids;    // ascending
  std::vector<std::string> stamp_folders;    // local photos, no browsed time
  std::vector<std::string> unstamp_folders;  // browsed, no local photo kept
  std::string plan_time;
  std::uint64_t local_count = 0;
  std::uint64_t kept_recent = 0;
  std::uint64_t kept_touched = 0;
  std::uint64_t kept_in_use = 0;

  // ops: stamp the folders, forget the photos (batches of at most 2000),
  // clear the stamps of folders left without local photos.
  std::vector<Op> ops() const;
  bool operator==(const ForgetPlan&) const = default;
};

// InUse: the caller's test of whether it is using a photo.
using InUse = std::function<bool(const model::Photo&)>;

// forget_local_plan: which local photos to forget at `now` (a date-time
// text) when their folder was last browsed at least `days` days earlier.
// Reads the catalog only.
ForgetPlan forget_local_plan(const Catalog& catalog, std::string_view now, std::uint32_t days, const InUse& in_use);

}  // namespace catalog::local
