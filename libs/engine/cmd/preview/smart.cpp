// Smart previews: building, repairing, refreshing and discarding them
// (library.smartPreviews), their folder (library.smartPreviewsLocation),
// a photo's status (photo.smartPreview), and the look refresh a library
// starts when it opens.

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/preview/previews.hpp"
#include "engine/session/guard.hpp"
#include "engine/session/session.hpp"
#include "engine/previews/smart.hpp"
#include "engine/store/store.hpp"
#include "preview/thread_name.hpp"

namespace engine::cmd::previews {

namespace fs = std::filesystem;

// Taken once per photo inside the loop of smart_run, so two runs can interleave between photos but
// not within one. It is not recursive: render_file runs with it held and must not lock it again.
std::mutex SMART_WRITE;

namespace {

constexpr std::string_view kTarget = "engine::previews";
constexpr const char* kSmart = "library.smartPreviews";
constexpr const char* kLocation = "library.smartPreviewsLocation";
constexpr const char* kStatus = "photo.smartPreview";
constexpr const char* kNeedsLibrary = "smart previews need a library on disk";

using R = std::expected<json::Value, EngineError>;

std::string path_string(const fs::path& p) { return catalog::path_text(p.native()); }

// An error while looking (a missing path, no permission) reads as not a folder instead of
// throwing.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// original_source: the part of a source that holds the photo's original
// pixels (the file itself, or a decoded copy of it kept in memory); none
// when the only pixels at hand are the smart preview, a reduced copy or a
// plain image. A stale file is re-rendered only from such a source.
std::optional<media::SourceRef> original_source(const media::SourceRef& source) {
  // The copy loses its smart file because load_source could otherwise hand back the stale preview,
  // which would then be encoded again and counted as refreshed.
  if (const auto* f = std::get_if<media::ref::File>(&source.form)) {
    media::ref::File own = *f;
    own.smart.reset();  // never the stale file standing in for itself
    return media::SourceRef{std::move(own)};
  }
  // A cached image counts only when it carries source info. Any other form ends in none, and
  // smart_run then keeps the stale file as it is.
  if (const auto* c = std::get_if<media::ref::Cached>(&source.form); c && c->source.info) return source;
  return std::nullopt;
}

// pipeline_tone: the source's camera tone curve in the form the file keeps.
std::optional<pipeline::tone::CameraTone> pipeline_tone(const std::optional<media::CameraTone>& tone) {
  // None is not an error here: render_file passes it on and the file is encoded without a camera
  // tone.
  if (!tone) return std::nullopt;
  pipeline::tone::CameraTone::Knots knots{};
  // The knots array has a fixed size, so a curve of another length is turned away before the copy,
  // which would otherwise write past the end or leave knots at zero.
  if (tone->knots.size() != knots.size()) return std::nullopt;
  std::copy(tone->knots.begin(), tone->knots.end(), knots.begin());
  auto curve = pipeline::tone::CameraTone::make(knots);
  if (!curve) return std::nullopt;
  return curve->with_chroma(tone->chroma);
}

// render_file: the source decoded and written as the smart preview at `path`.
std::expected<void, std::string> render_file(const media::SourceRef& source, const fs::path& path,
                                             const fs::path& original) {
  auto decoded = source.load_source();
  if (!decoded) return std::unexpected(decoded.error());
  // A load can succeed and still bring no image, so this is checked apart from the load error.
  if (!decoded->image) return std::unexpected(std::string("nothing to build from"));
  const media::SourceInfo info = decoded->info_or(media::SourceInfo{});
  auto bytes = smart::encode(*decoded->image, pipeline_tone(info.camera_tone));
  if (!bytes) return std::unexpected(bytes.error());
  decoded->image.reset();  // the pixels go before the write

  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(path_string(path) + ": no parent folder");
  if (!is_folder(parent)) {
    // Made from the library's folder down (never through another user's
    // link in a library folder others can write).
    if (auto made = catalog::safe_file::make_folders(parent); !made)
      return std::unexpected(path_string(parent) + ": " + made.error().message());
  }
  // The mode is derived from the original's path, which is why each item carries `original` beside
  // its source.
  auto written = catalog::safe_file::write_atomic(
      path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
      catalog::safe_file::derived_mode(original));
  if (!written) return std::unexpected(path_string(path) + ": " + written.error().message());
  return {};
}

}  // namespace

json::Value SmartCounts::json() const {
  json::Object o;
  o.insert_or_assign("built", built);
  o.insert_or_assign("repaired", repaired);
  o.insert_or_assign("refreshed", refreshed);
  o.insert_or_assign("staleKept", stale_kept);
  o.insert_or_assign("removed", removed);
  json::Array f;
  // Each failure becomes a pair of id and text, so photo 7 with an unreadable file gives [7, "the
  // error text"].
  for (const auto& [id, text] : failed) f.emplace_back(json::Array{json::Value(id.value), json::Value(text)});
  o.insert_or_assign("failed", std::move(f));
  return json::Value(std::move(o));
}

// Each item ends in one outcome. `built` counts every photo that has a usable file afterwards, so
// repaired, refreshed and stale_kept are parts of it and not additions to it: one valid file, one
// damaged file rendered again and one stale file without its original give built 3, repaired 1,
// stale_kept 1. `build` and `guard` may both be null, as in the synchronous call and the look
// refresh.
std::expected<SmartCounts, std::string> smart_run(const fs::path& folder, std::vector<SmartItem> items, bool custom,
                                                  bool discard, PreviewBuild* build, activity::TaskGuard* guard) {
  // Discarding neither checks nor creates the folder, so it has no error text to return; in a
  // missing folder there is simply nothing to remove.
  if (!discard) {
    if (custom) {
      if (auto w = smart::check_writable(folder); !w) return std::unexpected(w.error());
    } else if (auto made = catalog::safe_file::make_folders(folder); !made) {
      return std::unexpected(path_string(folder) + ": " + made.error().message());
    }
  }
  SmartCounts counts;
  for (auto& item : items) {
    // Cancel is looked at only between photos: the one in progress is finished, and the counts so
    // far are returned as a normal result.
    if (build && build->cancel->load()) break;
    {
      std::lock_guard lock(SMART_WRITE);
      // The path is resolved and the file examined under the lock, so the decision below still
      // holds when the file is written.
      const fs::path path = smart::existing_file_path(folder, item.path);
      if (discard) {
        std::error_code ec;
        // remove gives false for a file that was not there, so `removed` counts files that really
        // went and not photos asked for.
        if (fs::remove(path, ec) && !ec) ++counts.removed;
      } else {
        std::error_code ec;
        const bool exists = fs::exists(path, ec);
        bool stale = false;
        bool done = false;
        // A copy, because the stale case below may narrow it to the original's pixels or clear it.
        std::optional<media::SourceRef> source = item.source;
        if (exists) {
          const std::string text = path.string();
          // Staleness is tested first and only for photos with the fitted look. For the others an
          // older look does not matter and a valid file is kept.
          if (item.fitted_look && smart::is_stale(text)) {
            stale = true;
            source = source ? original_source(*source) : std::nullopt;
          } else if (smart::is_valid(text)) {
            // A valid file is left alone and still counts as built, so running the command twice
            // reports the same `built` without rendering again.
            ++counts.built;
            done = true;
          }
        }
        if (!done) {
          // This text stands when there is no source at all, including a stale file whose original
          // is out of reach.
          std::expected<void, std::string> made = std::unexpected(std::string("nothing to build from"));
          if (source) {
            // Two layers of result: the outer error is an exception caught while rendering, the
            // inner one is render_file's own. Both end up in `made`, so one bad photo does not
            // stop the run.
            auto r = guard::catch_panic("building smart previews", [&] { return render_file(*source, path, item.original); });
            if (r) made = std::move(*r);
            else made = std::unexpected(r.error());
          }
          if (made) {
            ++counts.built;
            if (stale) {
              // `stale` is asked before `exists` because a stale file also exists; the other way
              // round each refresh would be counted as a repair.
              ++counts.refreshed;
            } else if (exists) {
              ++counts.repaired;
              if (build) build->repaired.fetch_add(1);
            }
          } else if (stale) {
            // Not a failure: the older file is still in place and usable, so the photo counts as
            // built and kept.
            base::log::info(kTarget, "smart preview " + path.string() + " keeps its older look: " + made.error());
            ++counts.built;
            ++counts.stale_kept;
          } else {
            counts.failed.emplace_back(item.id, made.error());
            if (build) build->failed.fetch_add(1);
          }
        }
      }
    }
    if (build) {
      // Counts every photo handled, whatever its outcome, including failures and discards that
      // found no file. The reported figure is held to the total, so progress does not pass its
      // end.
      const std::uint64_t done = build->done.fetch_add(1) + 1;
      if (guard) guard->progress(build->total == 0 ? done : std::min(done, build->total), build->total);
    }
  }
  return counts;
}

// False for a photo the catalog does not hold and for a session without a smart-preview folder.
// The file itself is checked, so one that exists but is damaged also gives false.
bool has_smart_preview(const Session& s, catalog::model::PhotoId photo) {
  const auto* p = s.catalog.photo(photo);
  const auto& folder = s.media.smart_dir();
  if (p == nullptr || !folder) return false;
  return smart::is_valid(smart::existing_file_path(*folder, smart::sharded_file_path(*folder, *p)).string());
}

namespace {

// None without a library on disk. The result is where the folder would be; it need not exist yet.
std::optional<fs::path> default_folder(const Session& s) {
  if (!s.library) return std::nullopt;
  return s.library->folder() / std::string(engine::library::kSmartPreviewsFolder);
}

// same_folder: two spellings of one folder path (trailing separators and
// dot segments aside).
bool same_folder(const fs::path& a, const fs::path& b) {
  auto norm = [](const fs::path& p) {
    auto n = p.lexically_normal().native();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  return norm(a) == norm(b);
}

}  // namespace

json::Value location_json(const Session& s) {
  const auto& current = s.media.smart_dir();
  const auto def = default_folder(s);
  const bool custom = s.smart_previews_dir.has_value();
  json::Object o;
  o.insert_or_assign("path", current ? json::Value(path_string(*current)) : json::Value());
  o.insert_or_assign("default", def ? json::Value(path_string(*def)) : json::Value());
  o.insert_or_assign("custom", custom);
  // The default folder is available even when missing, since smart_run creates it. A custom one
  // has to exist, for example on a drive that is mounted now.
  o.insert_or_assign("available", !custom || (current && is_folder(*current)));
  const smart::Stats st = current ? smart::stats(*current) : smart::Stats{};
  o.insert_or_assign("count", st.count);
  o.insert_or_assign("bytes", st.bytes);
  return json::Value(std::move(o));
}

namespace {

// Only a JSON true counts: a missing key, a null or the text "true" all read as false.
bool flag(const json::Value& p, std::string_view key) {
  const json::Value* v = p.find(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

// Everything that needs the session (catalog lookups, paths, sources) is settled here, so that
// smart_run can work on another thread with the items alone.
std::expected<SmartPlan, EngineError> plan_smart(Session& s, const json::Value& p) {
  const auto& folder_opt = s.media.smart_dir();
  if (!folder_opt) return std::unexpected(bad(kSmart, kNeedsLibrary));
  SmartPlan plan;
  plan.folder = *folder_opt;
  plan.discard = flag(p, "discard");
  // The mere presence of `ids` or `id` makes the targets explicit, as does a selection. Otherwise
  // the run covers the photos in view; an active photo without a selection does not narrow it.
  const bool explicit_targets = p.find("ids") != nullptr || p.find("id") != nullptr || !s.selection.ids.empty();
  const std::vector<PhotoId> targets = explicit_targets ? s.targets(p) : s.visible_cloned();
  for (PhotoId id : targets) {
    const auto* photo = s.catalog.photo(id);
    // Ids the catalog does not hold and photos that do not come from a file are passed over
    // silently, so `total` can be smaller than the number of ids given.
    if (photo == nullptr || !std::holds_alternative<catalog::model::FileSource>(photo->source)) continue;
    SmartItem item{id, smart::sharded_file_path(plan.folder, *photo), std::nullopt, photo->fitted_look(),
                   *catalog::model::file_path(photo->source)};
    // Left out when discarding, which needs only the path.
    if (!plan.discard) item.source = s.media.source_ref_with(*photo, media::SourceLevel::Preview, true);
    plan.items.push_back(std::move(item));
  }
  plan.custom = s.smart_previews_dir.has_value();
  return plan;
}

void SmartCounts::add(SmartCounts other) {
  built += other.built;
  repaired += other.repaired;
  refreshed += other.refreshed;
  stale_kept += other.stale_kept;
  removed += other.removed;
  for (auto& f : other.failed) failed.push_back(std::move(f));
}

namespace {

R smart(Session& s, const json::Value& p) {
  const bool background = flag(p, "background");
  // Only a background run is refused, because it would replace the session's one build record. A
  // synchronous run has no record and just takes turns on SMART_WRITE.
  if (background && s.preview_build && !s.preview_build->finished.load())
    return std::unexpected(bad(kSmart, "a preview build is already running"));
  auto plan = plan_smart(s, p);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const fs::path folder = plan->folder;
  const bool discard = plan->discard;
  const bool custom = plan->custom;
  std::vector<SmartItem> items = std::move(plan->items);

  if (!background) {
    auto counts = smart_run(folder, std::move(items), custom, discard, nullptr, nullptr);
    if (!counts) return std::unexpected(EngineError::message_text(std::move(counts.error())));
    return counts->json();
  }

  auto b = std::make_shared<PreviewBuild>();
  b->what = discard ? "discarding smart previews" : "smart previews";
  // Read before the items are moved into the thread below, after which the list here is empty.
  b->total = items.size();
  s.preview_build = b;
  auto guard = s.activity.start("smartPreviews", discard ? "Discarding smart previews" : "Building smart previews",
                                activity::CancelMode::shared(b->cancel));
  guard.progress(0, b->total);
  try {
    // The thread is detached and captures no reference to the session: it shares the build record
    // and owns the items and the guard, so it can go on after this command has returned.
    std::thread([b, folder, items = std::move(items), custom, discard, guard = std::move(guard)]() mutable {
      preview::set_thread_name("zv-smart-previews");
      std::expected<SmartCounts, std::string> r;
      {
        // The activity entry goes before the build counts as finished, so whoever sees it
        // finished also sees the entry gone.
        auto g = std::move(guard);
        r = smart_run(folder, std::move(items), custom, discard, b.get(), &g);
      }
      if (!r) {
        base::log::warn(kTarget, std::string(kSmart) + ": " + r.error());
        b->set_error(r.error());
      }
      // Stored last, after any error text, so a reader who sees the build finished finds its error
      // already set.
      b->finished.store(true);
    }).detach();
  } catch (const std::system_error& e) {
    // Marked finished so that a later build is not refused as running.
    const std::string text = std::string("could not start: ") + e.what();
    b->set_error(text);
    b->finished.store(true);
    return std::unexpected(bad(kSmart, text));
  }
  return b->json();
}

// With neither `reset` nor `path` this only reports the location. Otherwise it works in a fixed
// order: check the new folder, settle what happens to the old files, save the preferences,
// migrate, then switch the session over. Each refusal comes before the first file moves.
R smart_location(Session& s, const json::Value& p) {
  if (!s.media.smart_dir()) return std::unexpected(bad(kLocation, kNeedsLibrary));
  const bool reset = flag(p, "reset");
  std::optional<std::string> path;
  if (const json::Value* v = p.find("path"); v && v->is_string()) {
    std::string t = v->as_string();
    const auto first = t.find_first_not_of(" \t\r\n\f\v");
    // Trims both ends: for "  /x/y " the first kept index is 2 and the last is 5, so substr takes
    // 4 characters, "/x/y". Text of blanks only becomes empty and counts as no path.
    t = first == std::string::npos ? std::string() : t.substr(first, t.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (!t.empty()) path = std::move(t);
  }
  if (!reset && !path) return location_json(s);
  const auto def = default_folder(s);
  if (!def) return std::unexpected(bad(kLocation, kNeedsLibrary));

  fs::path next;
  std::optional<std::string> custom;
  // `reset` wins when a path is given as well.
  if (reset) {
    next = *def;
  } else {
    const fs::path given(catalog::native_path(*path));
    if (!given.is_absolute()) return std::unexpected(bad(kLocation, "path must be an absolute folder path"));
    next = given;
    // Naming the default folder leaves `custom` empty, which stores the same setting as a reset.
    if (!same_folder(given, *def)) custom = *path;
  }
  const fs::path current = *s.media.smart_dir();
  // The folder already in use needs no move, so neither the check, the `existing` choice nor the
  // preferences come into play.
  if (same_folder(next, current)) return location_json(s);

  if (auto w = smart::check_writable(next); !w) return std::unexpected(bad(kLocation, w.error()));
  const smart::Stats old = smart::stats(current);
  smart::Existing policy = smart::Existing::Leave;
  if (const json::Value* e = p.find("existing"); e && e->is_string()) {
    auto parsed = smart::parse_existing(e->as_string());
    if (!parsed) return std::unexpected(bad(kLocation, "existing must be move, leave or discard"));
    // Without a usable `existing`, Leave stands only if the old folder holds no smart previews.
    // With 12 of them the command is refused and asks for a choice, so files are not left behind
    // unnoticed.
    policy = *parsed;
  } else if (old.count > 0) {
    return std::unexpected(bad(kLocation, std::to_string(old.count) + " smart preview(s) are in " +
                                              path_string(current) + ": pass existing = move, leave or discard"));
  }

  // The preferences are saved before any file moves: when they cannot be
  // saved, the old folder stays in use with every file in it, instead of
  // prefs.json naming a folder the files have left.
  const std::optional<std::string> before = s.smart_previews_dir;
  // Set before saving because save_prefs takes no argument and works from the session; the old
  // value is put back if the save fails.
  s.smart_previews_dir = custom;
  if (auto saved = s.save_prefs(); !saved) {
    s.smart_previews_dir = before;
    return std::unexpected(std::move(saved.error()));
  }
  const smart::Migration moved = smart::migrate(current, next, policy);
  // Switched even when some files could not be handled: those errors are returned under `failed`
  // and do not fail the command. It has to come before location_json, which reports the folder in
  // use.
  s.media.set_smart_dir(next);

  json::Value out = location_json(s);
  out.as_object().insert_or_assign("handled", moved.handled);
  json::Array failed;
  for (const auto& e : moved.errors) failed.emplace_back(e);
  out.as_object().insert_or_assign("failed", std::move(failed));
  return out;
}

// Answers for the first target only, however many are given.
R status(Session& s, const json::Value& p) {
  const auto targets = s.targets(p);
  if (targets.empty()) return std::unexpected(bad(kStatus, "no photo"));
  const PhotoId id = targets.front();
  // Stays true for a photo that does not come from a file, where there is nothing to look up. For
  // a file, any error in reaching it counts as offline.
  bool online = true;
  if (const auto* photo = s.catalog.photo(id)) {
    if (const auto* f = std::get_if<catalog::model::FileSource>(&photo->source)) {
      std::error_code ec;
      (void)fs::status(catalog::native_path(f->path), ec);
      online = !ec;
    }
  }
  json::Object o;
  o.insert_or_assign("smartPreview", has_smart_preview(s, id));
  o.insert_or_assign("originalOnline", online);
  return json::Value(std::move(o));
}

}  // namespace

void refresh_stale(const fs::path& folder, std::vector<SmartItem> items) {
  // Narrows the list first, so that a folder without stale files costs no run. smart_run tests
  // each file again under the lock, and one renewed in the meantime is just counted as built.
  std::erase_if(items, [&](SmartItem& item) {
    item.path = smart::existing_file_path(folder, item.path);
    return !smart::is_stale(item.path.string());
  });
  if (!items.empty()) {
    // Passing custom as true makes smart_run check the folder and not create it: a folder that has
    // gone away should end the refresh.
    auto r = smart_run(folder, std::move(items), /*custom=*/true, /*discard=*/false, nullptr, nullptr);
    if (!r) {
      base::log::warn(kTarget, "smart previews: " + r.error());
      // Leaves before the marker is written, so the folder still counts as unchecked and a later
      // opening tries again.
      return;
    }
    base::log::info(kTarget, "smart previews: " + std::to_string(r->refreshed) +
                                 " refreshed to the current camera look, " + std::to_string(r->stale_kept) +
                                 " kept (original offline)");
  }
  // Reached also with no stale files at all, which spares the next opening the scan over the
  // catalog.
  if (auto m = smart::mark_look_checked(folder); !m)
    base::log::warn(kTarget, "smart previews: look refresh: " + m.error());
}

// The caller owns the returned thread and must join or detach it, since destroying a joinable
// std::thread ends the program. The items are gathered here, so the thread itself does not use the
// session.
std::optional<std::thread> refresh_stale_smart_previews(Session& s) {
  const auto& folder_opt = s.media.smart_dir();
  if (!folder_opt || !is_folder(*folder_opt) || smart::look_checked(*folder_opt)) return std::nullopt;
  // A session that reads no photo files could only keep every stale file
  // and mark the folder checked; the refresh waits for one that can.
  if (!s.media.file_loader) return std::nullopt;
  const fs::path folder = *folder_opt;
  std::vector<SmartItem> items;
  for (const auto& [id, photo] : s.catalog.photos()) {
    // Only photos with the fitted look can have a stale file, so the rest are left out before any
    // file is looked at.
    if (!std::holds_alternative<catalog::model::FileSource>(photo->source) || !photo->fitted_look()) continue;
    items.push_back(SmartItem{id, smart::sharded_file_path(folder, *photo),
                              s.media.origin_ref(photo->source, media::kPreviewEdge), true,
                              *catalog::model::file_path(photo->source)});
  }
  try {
    return std::thread([folder, items = std::move(items)]() mutable {
      preview::set_thread_name("zv-smart-look");
      refresh_stale(folder, std::move(items));
    });
  } catch (const std::system_error& e) {
    base::log::warn(kTarget, std::string("smart previews: could not start the look refresh: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace engine::cmd::previews

namespace engine::cmd::internal {

// The first two handlers and photo.smartPreview quote their names in refusals through kSmart,
// kLocation and kStatus, so a name changed here has to change there too.
void add_smart_preview_handlers(HandlerMap& map) {
  map.emplace("library.smartPreviews", previews::smart);
  map.emplace("library.smartPreviewsLocation", previews::smart_location);
  map.emplace("photo.smartPreview", previews::status);
}

}  // namespace engine::cmd::internal
