// Photo file renames by template (tags, preview, rename as one undo step)
// and capture-time edits (shift, time-zone hours, an exact time for the
// anchor photo or for every photo).

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>

#include "base/utf8.hpp"
#include "catalog/dates.hpp"
#include "catalog/stacks.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/cmd/organize/manage.hpp"
#include "engine/files/move_fs.hpp"
#include "engine/files/rename.hpp"
#include "engine/files/rename_template.hpp"
#include "engine/files/regular.hpp"
#include "engine/session/session.hpp"
#include "meta/datetime.hpp"
#include "meta/gpx.hpp"

namespace engine::cmd::manage {

// Preview and rename both read their parameters here, so the same request leads to the same plan
// in either. The template is the one parameter that must be given.
std::expected<RenameArgs, EngineError> rename_args(const Session& s, const json::Value& params, std::string_view id) {
  const auto* t = params.find("template");
  if (t == nullptr || !t->if_string()) return std::unexpected(bad(id, "missing `template`"));
  RenameArgs out;
  out.tmpl = *t->if_string();
  // A start that isn't an unsigned integer is passed over and the default in RenameArgs stays.
  if (const auto* v = params.find("start"); v && v->if_u64()) out.start = *v->if_u64();
  out.targets = s.targets(params);
  return out;
}

}  // namespace engine::cmd::manage

namespace engine::cmd::internal {
namespace {

using catalog::Op;
using catalog::model::PhotoId;
namespace ops = catalog::ops;
using R = std::expected<json::Value, EngineError>;

json::Value plan_json(const std::vector<rename::RenamePlan>& plans) {
  json::Array out;
  out.reserve(plans.size());
  for (const auto& p : plans) out.push_back(p.to_json());
  return json::Value(std::move(out));
}

R rename_tokens(Session&, const json::Value&) { return rename::token_help_json(); }

R rename_preview(Session& s, const json::Value& params) {
  auto args = manage::rename_args(s, params, "photo.renamePreview");
  if (!args) return std::unexpected(std::move(args.error()));
  // Stops at the plan: nothing is handed to a file system here.
  return plan_json(s.plan_rename(args->targets, args->tmpl, args->start));
}

R rename_photos(Session& s, const json::Value& params) {
  auto args = manage::rename_args(s, params, "photo.rename");
  if (!args) return std::unexpected(std::move(args.error()));
  // The plan is made afresh instead of being taken from an earlier preview, so it follows the
  // catalog as it is now. It is kept in a variable because the answer reports it after the files
  // were renamed.
  const auto plans = s.plan_rename(args->targets, args->tmpl, args->start);
  rename::RealFs fs;
  auto renamed = s.apply_rename_with(fs, plans);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  json::Object o;
  o.insert_or_assign("plan", plan_json(plans));
  // This count comes from carrying out the plan, not from the plan's length.
  o.insert_or_assign("renamed", static_cast<std::uint64_t>(*renamed));
  return json::Value(std::move(o));
}

// A missing key and a value that isn't a number both count as 0, so set_capture_time can add its
// two shift parameters without checking which was given.
double number_or_zero(const json::Value& params, std::string_view key) {
  const auto* v = params.find(key);
  if (v == nullptr) return 0.0;
  return v->number().value_or(0.0);
}

// The largest move: 10,000 years of 365.25 days.
constexpr double kMaxShift = 315'576'000'000.0;

// Works out one move in seconds for the whole request, builds the new times, and commits last. Any
// refusal on the way therefore leaves the catalog as it was.
R set_capture_time(Session& s, const json::Value& params) {
  constexpr std::string_view id = "photo.setCaptureTime";
  std::vector<const catalog::model::Photo*> photos;
  for (const PhotoId p : s.targets(params)) {
    // Ids without a photo are dropped. The pointers lead into the catalog, so nothing may change
    // it until the operations are built.
    if (const auto* photo = s.catalog.photo(p)) photos.push_back(photo);
  }
  if (photos.empty()) return std::unexpected(bad(id, "no photos"));

  // The two parameters add up: a shift of 30 with hours of -1 gives -3570 seconds.
  const double seconds = number_or_zero(params, "shift") + number_or_zero(params, "hours") * 3600.0;
  // Has to come before the cast below, since converting NaN or a value too large for the integer
  // type is undefined. NaN needs its own test because it compares false with the limit.
  if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxShift) {
    return std::unexpected(bad(id, "the shift is more than 10,000 years"));
  }
  // Halves away from zero; within ±kMaxShift, so the count fits.
  std::int64_t move = static_cast<std::int64_t>(std::round(seconds));

  // A photo without a capture time is edited from its import time, and so gains a capture time.
  // The view points into the photo's own strings.
  auto time_text = [](const catalog::model::Photo& p) -> std::string_view {
    return p.captured ? std::string_view(*p.captured) : std::string_view(p.imported);
  };
  std::optional<std::string> each_time;
  if (const auto* t = params.find("time"); t && t->if_string()) {
    const auto normal = catalog::dates::normalize_iso(*t->if_string());
    if (!normal) {
      return std::unexpected(bad(id, "`" + *t->if_string() + "` is not a date (YYYY-MM-DDTHH:MM:SS)"));
    }
    const auto* e = params.find("each");
    if (e && e->if_bool() && *e->if_bool()) {
      // Every photo now starts from this one time, and the shift still applies: 12:00:00 with
      // hours of 1 gives 13:00:00 for all of them.
      each_time = *normal;
    } else {
      // The anchor is the photo that ends up at the given time. The active photo is taken if it is
      // among the targets, otherwise the first target.
      const catalog::model::Photo* anchor = photos.front();
      if (const auto active = s.selection.active) {
        for (const auto* p : photos) {
          if (p->id == *active) anchor = p;
        }
      }
      const auto text = catalog::text::trim(time_text(*anchor));
      const auto anchor_secs = catalog::stacks::iso_seconds(text);
      const auto target_secs = catalog::stacks::iso_seconds(*normal);
      // The length test comes first so that the first ten characters are a full date, which is
      // then checked by itself. Without a readable anchor there is no distance to move the others
      // by.
      if (text.size() < 10 || !catalog::dates::normalize_iso(text.substr(0, 10)) || !anchor_secs || !target_secs) {
        return std::unexpected(bad(id, "the photo's date doesn't parse"));
      }
      // Both lie within the years 0000–9999, so the difference fits easily.
      if (__builtin_add_overflow(move, *target_secs - *anchor_secs, &move)) {
        move = move < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
      }
    }
  }

  json::Array captured;
  std::vector<Op> list;
  std::uint64_t out_of_range = 0;
  for (const auto* p : photos) {
    const std::string_view base = each_time ? std::string_view(*each_time) : time_text(*p);
    if (auto next = catalog::dates::shift_iso(base, move)) {
      // An unchanged time needs no operation but is still listed in `captured`. The operation
      // copies the text before the next statement moves it away.
      if (p->captured != *next) list.emplace_back(ops::SetCaptured{p->id, *next});
      captured.emplace_back(std::move(*next));
    } else if (catalog::stacks::iso_seconds(base)) {
      // The base time reads well on its own, so the shift must have left the allowed years. A
      // photo whose date can't be read is skipped without being counted.
      ++out_of_range;
    }
  }
  // Checked after all photos and before the commit, so one photo out of range stops the edit for
  // all of them and the message can give the full count.
  if (out_of_range > 0) {
    return std::unexpected(bad(id, "the shift would take " + std::to_string(out_of_range) +
                                       " photo(s) outside the years 0000–9999; nothing was changed"));
  }
  // Taken before the list is moved into the batch.
  const auto changed = static_cast<std::uint64_t>(list.size());
  if (!list.empty()) {
    if (auto r = s.commit("Edit Capture Time", Op(ops::Batch{std::move(list)})); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  json::Object o;
  o.insert_or_assign("captured", json::Value(std::move(captured)));
  o.insert_or_assign("changed", changed);
  return json::Value(std::move(o));
}

// ---- tagging from a GPS track log

// The largest track log read from a file.
constexpr std::uint64_t kMaxGpxBytes = 64ull << 20;

// The text is fixed and ignores the size it is given, so it has to be changed together with
// kMaxGpxBytes.
std::string gpx_too_large(std::uint64_t) { return "larger than 64 MB"; }
constexpr regular::NamedKind kTrackLog{kMaxGpxBytes, gpx_too_large};

// read_gpx_file: a regular file of at most 64 MiB, as UTF-8 text.
std::expected<std::string, std::string> read_gpx_file(const std::string& path) {
  auto text = regular::read_named(path, kTrackLog);
  if (!text) return std::unexpected("can't read " + text.error().message());
  // The later steps treat the log as text, so a file in another encoding is refused here with its
  // path.
  if (!base::valid_utf8(*text)) return std::unexpected("can't read " + path + ": stream did not contain valid UTF-8");
  return std::move(*text);
}

// Seven decimals of a degree are about a centimetre on the ground: 48.12345678 becomes 48.1234568.
// Stored positions are compared with the rounded value, so tagging again from the same log finds
// them equal.
double round7(double x) { return std::round(x * 1e7) / 1e7; }

// Rounds down to the whole second, also before 1970: -0.5 becomes -1, where a plain cast would
// give 0.
std::string utc_text(double t) { return catalog::dates::civil(static_cast<std::int64_t>(std::floor(t))) + "Z"; }

// TrackOptions: how a track log's positions go to the photos, from the
// parameters.
struct TrackOptions {
  // Left empty when none was given, which tag_from_track needs in order to count the photos it had
  // to take as UTC.
  std::optional<std::int64_t> offset;  // minutes east of UTC
  // In seconds, so ten minutes unless the request says otherwise.
  double max_gap = 600.0;
  bool replace = false;
  bool dry_run = false;
};

// track_options: the parameters' offset, gap and switches, or why not.
std::expected<TrackOptions, EngineError> track_options(const json::Value& params) {
  constexpr std::string_view id = "photo.autoTagTracklog";
  TrackOptions out;
  // An absent offset, null and blank text all mean the same: no offset was given.
  if (const auto* o = params.find("offset"); o && !o->is_null()) {
    if (const auto h = o->number()) {
      // Written as a negated comparison so that NaN is refused as well.
      if (!(std::fabs(*h) <= 18.0)) return std::unexpected(bad(id, "offset is at most ±18 hours"));
      // Hours become whole minutes: 5.5 gives 330 and -3.75 gives -225.
      out.offset = static_cast<std::int64_t>(std::round(*h * 60.0));
    } else if (const auto* t = o->if_string()) {
      if (!catalog::text::trim(*t).empty()) {
        const auto m = meta::datetime::DateTime::parse_offset(catalog::text::trim(*t));
        if (!m) return std::unexpected(bad(id, "can't read offset `" + *t + "` (e.g. +02:00 or -5)"));
        out.offset = *m;
      }
    } else {
      return std::unexpected(bad(id, "offset is `+HH:MM` or a number of hours"));
    }
  }
  // A gap that isn't a number is passed over and the default stays; a negative one is an error.
  if (const auto* g = params.find("maxGap"); g && g->number()) {
    if (*g->number() < 0) return std::unexpected(bad(id, "maxGap must be ≥ 0 seconds"));
    out.max_gap = *g->number();
  }
  // A switch is on for the JSON value true alone; 1 or the text "true" leaves it off.
  auto flag = [&](std::string_view key) {
    const auto* v = params.find(key);
    return v && v->if_bool() && *v->if_bool();
  };
  out.replace = flag("replace");
  out.dry_run = flag("dryRun");
  return out;
}

// read_track: the track log of the text, checked, with the options, or why
// not.
std::expected<std::pair<meta::gpx::Tracklog, TrackOptions>, EngineError> read_track(std::string_view text,
                                                                                    const json::Value& params) {
  constexpr std::string_view id = "photo.autoTagTracklog";
  auto track = meta::gpx::parse_gpx(text);
  if (!track) return std::unexpected(bad(id, track.error().message()));
  // tag_from_track reads the first and last point for its answer, so a log without points must not
  // get past here.
  if (track->points.empty()) return std::unexpected(bad(id, "the track log has no timed track points"));
  // Read after the log, so when both are at fault the caller hears about the log.
  auto options = track_options(params);
  if (!options) return std::unexpected(std::move(options.error()));
  return std::pair{std::move(*track), *options};
}

// tag_from_track: the photos' positions set from the track by their
// capture times, as one undo step.
R tag_from_track(Session& s, const meta::gpx::Tracklog& track, const TrackOptions& options,
                 const std::vector<PhotoId>& targets) {
  // A photo that exists ends in one place: hasGps, noTime, outside or tagged. assumed_utc cuts
  // across these, because it is raised before the track is searched and may include photos that
  // turn out to be outside.
  std::uint64_t assumed_utc = 0, interpolated = 0, no_time = 0, outside = 0, has_gps = 0;
  json::Array photos;
  std::vector<Op> list;
  for (const PhotoId target : targets) {
    const auto* photo = s.catalog.photo(target);
    if (photo == nullptr) continue;
    // Tested before the time, so a photo with a position and no capture time counts under hasGps.
    if (photo->meta.gps && !options.replace) {
      ++has_gps;
      continue;
    }
    // There is no fallback to the import time as in set_capture_time, since that doesn't tell when
    // the photo was on the track.
    const auto when = photo->captured ? meta::datetime::DateTime::parse_iso(*photo->captured) : std::nullopt;
    if (!when) {
      ++no_time;
      continue;
    }
    double t = static_cast<double>(when->unix_seconds());
    // An offset in the photo's own time takes precedence over the option. Without one, 14:00 with
    // an option of +120 minutes is looked up as 12:00 UTC.
    if (!when->offset_minutes) {
      if (options.offset) {
        t -= static_cast<double>(*options.offset) * 60.0;
      } else {
        ++assumed_utc;
      }
    }
    // Keeps the fraction of a second, so the position between two points is worked out for the
    // exact moment.
    t += when->millis / 1000.0;
    const auto fix = track.locate(t, options.max_gap);
    if (!fix) {
      ++outside;
      continue;
    }
    const std::pair<double, double> gps{round7(fix->lat), round7(fix->lon)};
    if (!fix->nearest) ++interpolated;
    json::Object entry;
    entry.insert_or_assign("gps", json::Value(json::Array{json::Value(gps.first), json::Value(gps.second)}));
    entry.insert_or_assign("id", target.value);
    entry.insert_or_assign("match", fix->nearest ? "nearest" : "interpolated");
    photos.emplace_back(std::move(entry));
    // A photo already at this position is listed and counted as tagged but needs no operation, so
    // `tagged` can be larger than the number of photos changed.
    if (photo->meta.gps != gps) {
      // The operation carries the whole metadata, so the position is set in a copy that keeps the
      // other fields.
      auto meta = photo->meta;
      meta.gps = gps;
      list.emplace_back(ops::SetMeta{target, std::move(meta)});
    }
  }
  // A dry run differs in this step alone and gives the same answer as the real one, which makes it
  // usable as a preview.
  if (!options.dry_run && !list.empty()) {
    if (auto r = s.commit("Auto-Tag from Tracklog", Op(ops::Batch{std::move(list)})); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // Must be read before `photos` is moved into the answer below.
  const auto tagged = static_cast<std::uint64_t>(photos.size());
  json::Object skipped;
  skipped.insert_or_assign("hasGps", has_gps);
  skipped.insert_or_assign("noTime", no_time);
  skipped.insert_or_assign("outside", outside);
  json::Object o;
  o.insert_or_assign("assumedUtc", assumed_utc);
  o.insert_or_assign("end", utc_text(track.points.back().time));
  o.insert_or_assign("interpolated", interpolated);
  o.insert_or_assign("nearest", tagged - interpolated);
  o.insert_or_assign("photos", json::Value(std::move(photos)));
  o.insert_or_assign("points", static_cast<std::uint64_t>(track.points.size()));
  o.insert_or_assign("skipped", json::Value(std::move(skipped)));
  o.insert_or_assign("start", utc_text(track.points.front().time));
  o.insert_or_assign("tagged", tagged);
  return json::Value(std::move(o));
}

}  // namespace

void add_manage_handlers(HandlerMap& map) {
  map.emplace("photo.renameTokens", rename_tokens);
  map.emplace("photo.renamePreview", rename_preview);
  map.emplace("photo.rename", rename_photos);
  map.emplace("photo.setCaptureTime", set_capture_time);
  // Goes through reads::handler, unlike the commands above, because its work is split into the
  // stages that plan_tracklog sets up.
  map.emplace("photo.autoTagTracklog", reads::handler(reads::plan_tracklog));
}

}  // namespace engine::cmd::internal

namespace engine::cmd::reads {

// Works in three stages. The parameters and targets are settled here, the returned job reads and
// parses the log without touching the session, and the callable it hands back receives the session
// again to tag the photos.
Planned plan_tracklog(Session& s, const json::Value& params) {
  namespace in = internal;
  constexpr std::string_view id = "photo.autoTagTracklog";
  // The track's text: given in the parameters, or read from the file; the
  // photos are those the command was given when it was asked for.
  std::string text, path;
  // When both are given, the text is used and the file is not read.
  if (const auto* g = params.find("gpx"); g && g->if_string()) {
    text = *g->if_string();
  } else if (const auto* p = params.find("path"); p && p->if_string()) {
    path = *p->if_string();
  } else {
    return std::unexpected(bad(id, "missing `path` (a .gpx file) or `gpx` (its text)"));
  }
  // What the options need of the parameters, without the track's text.
  json::Value options = params.is_object() ? params : json::Value::object();
  // A log can be many megabytes, and the job already carries its text, so the copy of the
  // parameters drops it.
  options.as_object().erase("gpx");
  // Fixed now, so a selection changed while the log is being read doesn't alter which photos are
  // tagged. Both later stages share this one list.
  auto targets = std::make_shared<const std::vector<catalog::model::PhotoId>>(s.targets(params));
  return Read{1, [text = std::move(text), path, options = std::move(options), targets](Progress& progress) mutable -> Take {
                // An empty path means the text came with the parameters and there is no file to
                // read.
                if (!path.empty()) {
                  // Shows the file's name without its folders.
                  progress.at(0, std::filesystem::path(path).filename().string());
                  // A file that cannot be read (gone, no permission, too
                  // large, not UTF-8) is the file's failure, not the
                  // parameters'.
                  auto read = in::read_gpx_file(path);
                  if (!read) return answered(std::unexpected(EngineError::message_text(std::move(read.error()))));
                  text = std::move(*read);
                }
                auto track = in::read_track(text, options);
                if (!track) return answered(std::unexpected(std::move(track.error())));
                // Shared ownership lets the returned callable be copied without copying the
                // track's points.
                auto read = std::make_shared<const std::pair<meta::gpx::Tracklog, in::TrackOptions>>(std::move(*track));
                // Photos are looked up when this runs, so one that has left the catalog in the
                // meantime is passed over by tag_from_track.
                return [read, targets](Session& s) { return in::tag_from_track(s, read->first, read->second, *targets); };
              }};
}

}  // namespace engine::cmd::reads
