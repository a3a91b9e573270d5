/*
 * Decides which local photos a library can drop and turns that decision into catalog operations.
 * It all rests on one test, whether a photo is still as it was added, answered by a hash
 * comparison or, without a stored baseline, by looking at single fields. The forget plan first
 * gathers the ids that other catalog entries hold, then tests the photos of old folders in
 * parallel, and last sorts each local photo into one outcome. Planning changes nothing; the caller
 * applies the operations in the order given.
 */
#include "catalog/local.hpp"

#include <algorithm>
#include <map>

#include "base/parallel.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/paths.hpp"
#include "catalog/stacks.hpp"

namespace catalog::local {

namespace {

constexpr std::size_t kParallelFrom = 256;
constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kForgetBatch = 2000;
constexpr std::int64_t kDay = 86400;

// A photo whose test throws counts as touched, as a null pointer does, so a failure keeps the
// photo and no exception leaves a worker thread.
bool is_untouched(const model::Photo* p) {
  try {
    return p != nullptr && untouched_local(*p);
  } catch (...) {
    return false;
  }
}

}  // namespace

std::uint64_t fingerprint(const model::Photo& photo) {
  if (!photo.local_baseline) return json::hash64(photo);
  model::Photo copy = photo;
  // Left in the copy, the baseline would change the hash it is compared with, and a photo would
  // look touched as soon as it was added.
  copy.local_baseline.reset();
  return json::hash64(copy);
}

void set_local_baseline(model::Photo& photo) {
  photo.local_baseline.reset();
  photo.local_baseline = fingerprint(photo);
}

std::optional<std::string> folder_of(const model::Photo& photo) {
  const std::string* path = model::file_path(photo.source);
  if (path == nullptr) return std::nullopt;
  const std::string key = query::folder_key(*path);
  const std::size_t slash = key.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return key.substr(0, slash);
}

bool untouched_local(const model::Photo& p) {
  if (!p.local || p.deleted || p.copy_of || p.copy_name) return false;
  if (!folder_of(p)) return false;
  // With a baseline the hash alone decides: a change to any field of the JSON form counts, and one
  // undone exactly does not. The checks below serve photos without a baseline.
  if (p.local_baseline) return fingerprint(p) == *p.local_baseline;
  if (p.rating != 0 || p.flag != model::Flag::None || p.label || p.edited || !p.history.empty() ||
      !p.versions.empty() || p.analysis)
    return false;
  if (!p.develop || !(*p.develop == p.import_defaults())) return false;
  const model::Meta& m = p.meta;
  const std::string* texts[] = {&m.title,           &m.caption.str(),         &m.alt_text.str(),
                                &m.extended_description.str(), &m.creator, &m.copyright,
                                &m.usage_terms.str(), &m.copyright_url,     &m.location,
                                &m.city,            &m.state,                 &m.country};
  for (const std::string* t : texts)
    if (!t->empty()) return false;
  return m.keywords.empty() && m.copyright_status == model::CopyrightStatus::Unknown && !m.gps;
}

WorkSplit split_work(std::size_t photos, std::optional<std::size_t> processors) {
  if (!processors || *processors < 2 || photos < kParallelFrom) return {1, photos};
  const std::size_t threads = std::min(*processors, kMaxThreads);
  // Rounded up so that the lists cover every photo: 1,000 photos on 3 threads give (1000 + 2) / 3
  // = 334, so lists of 334, 334 and 332.
  return {threads, (photos + threads - 1) / threads};
}

std::set<model::PhotoId> untouched_of(std::span<const model::Photo* const> photos) {
  std::set<model::PhotoId> out;
  const std::size_t cpus = base::thread_count();
  const WorkSplit split = split_work(photos.size(), cpus > 0 ? std::optional<std::size_t>(cpus) : std::nullopt);
  if (split.threads <= 1) {
    for (const model::Photo* p : photos)
      if (is_untouched(p)) out.insert(p->id);
    return out;
  }
  // One answer per photo, filled chunk by chunk and merged in list order,
  // so the result never depends on which thread ran which chunk.
  std::vector<char> answer(photos.size(), 0);
  const std::size_t chunks = (photos.size() + split.chunk - 1) / split.chunk;
  base::parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      const std::size_t begin = c * split.chunk;
      const std::size_t end = std::min(photos.size(), begin + split.chunk);
      // Each answer is a whole char because the packed bits of a vector<bool> would let two
      // threads write to the same byte.
      for (std::size_t i = begin; i < end; ++i) answer[i] = is_untouched(photos[i]) ? 1 : 0;
    }
  });
  for (std::size_t i = 0; i < photos.size(); ++i)
    if (answer[i] != 0) out.insert(photos[i]->id);
  return out;
}

std::optional<std::string> last_browsed(const Catalog& catalog, std::string_view folder_path) {
  const auto& browsed = catalog.browsed();
  const auto it = browsed.find(query::folder_key(folder_path));
  if (it == browsed.end()) return std::nullopt;
  return it->second;
}

ForgetPlan forget_local_plan(const Catalog& catalog, std::string_view now, std::uint32_t days, const InUse& in_use) {
  ForgetPlan plan;
  plan.plan_time = std::string(now);
  const std::optional<std::int64_t> now_s = stacks::iso_seconds(now);
  const std::int64_t window = static_cast<std::int64_t>(days) * kDay;
  const auto& browsed = catalog.browsed();

  std::set<model::PhotoId> protected_ids;
  for (const auto& [id, album] : catalog.albums()) {
    protected_ids.insert(album.photos.begin(), album.photos.end());
    if (album.cover) protected_ids.insert(*album.cover);
  }
  for (const auto& [id, stack] : catalog.stacks()) protected_ids.insert(stack.photos.begin(), stack.photos.end());
  for (const auto& [id, photo] : catalog.photos())
    if (photo->copy_of) protected_ids.insert(*photo->copy_of);

  // old: the folder's stored time converts and lies a whole window back.
  auto old = [&](const std::string& folder) {
    const auto it = browsed.find(folder);
    // Zero days, an unreadable `now` or an unreadable stored time all mean not old, which keeps
    // the photo. A folder browsed exactly `days` days ago is old.
    if (it == browsed.end() || days == 0 || !now_s) return false;
    const std::optional<std::int64_t> at = stacks::iso_seconds(it->second);
    return at && *now_s - *at >= window;
  };

  std::vector<const model::Photo*> candidates;
  for (const auto& [id, photo] : catalog.photos()) {
    if (!photo->local || protected_ids.contains(id)) continue;
    const auto folder = folder_of(*photo);
    if (folder && old(*folder)) candidates.push_back(photo.get());
  }
  const std::set<model::PhotoId> untouched = untouched_of(candidates);

  std::set<std::string> stamp;
  std::set<std::string> kept_folders;
  for (const auto& [id, photo] : catalog.photos()) {
    if (!photo->local) continue;
    ++plan.local_count;
    const auto folder = folder_of(*photo);
    if (!folder) {
      ++plan.kept_in_use;
      continue;
    }
    // The order of these tests decides which count a photo lands in: a protected photo in a recent
    // folder counts as recent, and the caller is asked only about old, unprotected photos. Each
    // local photo ends in exactly one count or in forget_ids, so these add up to local_count.
    if (!browsed.contains(*folder)) {
      // The folder gets the plan's time as its browsed time, so its waiting period starts now.
      stamp.insert(*folder);
      ++plan.kept_recent;
    } else if (!old(*folder)) {
      ++plan.kept_recent;
    } else if (protected_ids.contains(id) || (in_use && in_use(*photo))) {
      ++plan.kept_in_use;
    } else if (untouched.contains(id)) {
      plan.forget_ids.push_back(id);
      // Skips the insert below, so a folder whose local photos all go loses its stored time.
      continue;
    } else {
      ++plan.kept_touched;
    }
    kept_folders.insert(*folder);
  }
  plan.stamp_folders.assign(stamp.begin(), stamp.end());
  for (const auto& [folder, at] : browsed)
    if (!kept_folders.contains(folder)) plan.unstamp_folders.push_back(folder);
  return plan;
}

std::vector<Op> ForgetPlan::ops() const {
  std::vector<Op> out;
  for (const auto& folder : stamp_folders) out.push_back(ops::SetBrowsed{folder, plan_time});
  for (std::size_t i = 0; i < forget_ids.size(); i += kForgetBatch) {
    ops::Batch batch;
    const std::size_t end = std::min(forget_ids.size(), i + kForgetBatch);
    for (std::size_t k = i; k < end; ++k) batch.ops.push_back(ops::RemovePhoto{forget_ids[k]});
    out.push_back(std::move(batch));
  }
  // Stored times are cleared only after the removals. Cleared first, with the rest not applied,
  // the folders would look never browsed, and the next plan would keep their photos as recent.
  for (const auto& folder : unstamp_folders) out.push_back(ops::SetBrowsed{folder, std::nullopt});
  return out;
}

}  // namespace catalog::local
