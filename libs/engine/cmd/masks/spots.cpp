// The retouch-spot commands: the dust and blemish finders, adding, choosing,
// editing and deleting spots, and the automatic source of a spot.

#include <algorithm>
#include <cmath>
#include <limits>

#include "develop/settings_json.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/masks/masks.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"
#include "pipeline/dust.hpp"
#include "pipeline/spots.hpp"

namespace engine::cmd::masks {
namespace spots_impl {

using ::develop::settings::Point;
using ::develop::settings::Spot;
using ::develop::settings::SpotMode;

// Handlers for the spot commands, which turn JSON parameters into changes of the active photo's
// spot list. Each edit takes a copy of the settings, changes its spots, hands the copy to `commit`
// with an undo label, and moves the session's selected spot only once the commit has succeeded.
// The finders render the photo, run a detector on the picture and pass the finds to `heal_finds`,
// which asks `pick` for each source. Numbers read from the parameters are limited here: 0.5 kept
// within 0.001 … 0.25 gives 0.25, while NaN and both infinities give the low end.
double keep(double v, double lo, double hi) { return std::isfinite(v) ? std::clamp(v, lo, hi) : lo; }

// pick: the automatic source offset of a spot, none when the photo cannot
// be decoded or nothing fits.
std::optional<Point> pick(Session& s, catalog::model::PhotoId photo, const DevelopSettings& settings, const Spot& spot,
                          const std::optional<Point>& avoid) {
  // Only the thumbnail level is decoded, which is enough to choose an offset. Callers in a loop
  // come through here once per spot.
  auto image = s.source_now(photo, media::SourceLevel::Thumb);
  if (!image) return std::nullopt;
  const auto facts = media::pipeline_info(s.source_info(photo));
  return pipeline::spots::pick_source(**image, facts, settings, spot, avoid);
}

// A value that names no mode becomes an invalid-parameters error of command `id`, carrying the
// reader's own reason.
std::expected<SpotMode, EngineError> mode_of(const json::Value& v, std::string_view id) {
  auto m = json::from_value<SpotMode>(v);
  if (!m) return std::unexpected(bad(id, m.error().reason()));
  return *m;
}

// Renders the photo within the command itself, so the finder has the picture when this returns. A
// photo without a job is reported against `id`; a failed render keeps the renderer's own message.
std::expected<pipeline::Rendered, EngineError> render(Session& s, catalog::model::PhotoId photo, std::string_view id) {
  auto job = s.build_job(photo, 1600, 1600, false, false, false, 0);
  if (!job) return std::unexpected(bad(id, "no photo"));
  auto result = media::RenderJob::run(std::move(*job));
  // The session takes in the result before the picture is moved out below, and does so for a
  // failed render too.
  s.accept(result);
  if (!result.rendered) return std::unexpected(EngineError::message_text(std::move(result.rendered.error())));
  return std::move(*result.rendered);
}

// The source offset is left unset, since choosing it needs the photo and its settings;
// `heal_finds` fills it in. The size is limited as in `add`, so a find of size 0.4 becomes a spot
// of 0.25.
Spot heal_spot(double x, double y, double size) {
  Spot spot;
  spot.mode = SpotMode::Heal;
  spot.points = {{x, y}};
  spot.size = keep(size, 0.001, 0.25);
  spot.feather = 50;
  spot.opacity = 100;
  return spot;
}

// heal_finds: a heal spot with an automatic source on each find (anything
// with x, y and size), committed as one undo step under `label`.
template <class Find>
std::expected<void, EngineError> heal_finds(Session& s, catalog::model::PhotoId photo, const std::vector<Find>& finds,
                                            std::string_view label) {
  DevelopSettings copy = current(s, photo);
  for (const auto& f : finds) {
    Spot spot = heal_spot(f.x, f.y, f.size);
    // The pick is given `copy` with the spots added so far, so the third find is judged against
    // settings that already hold the first two. When nothing fits, the spot is still added,
    // without a source.
    spot.source_offset = pick(s, photo, copy, spot, std::nullopt);
    copy.spots.push_back(std::move(spot));
  }
  return commit(s, photo, std::move(copy), label);
}

// The finds are listed in the answer whether or not they are added. With `add` false the command
// only reports, and with no finds it commits nothing, so neither case leaves an undo step.
R find_dust(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "spot.findDust";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto picture = render(s, *a, kId);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const double sensitivity = number_param(p, "sensitivity").value_or(50.0);
  const auto found = pipeline::dust::detect(picture->image, static_cast<float>(sensitivity));
  json::Array list;
  for (const auto& d : found) list.push_back(json::Object{{"x", d.x}, {"y", d.y}, {"size", d.size}});
  if (!flag(p, "add", true) || found.empty())
    return json::Value(json::Object{{"spots", json::Value(std::move(list))}, {"added", std::uint64_t{0}}});
  // The list was built beforehand, so the answer gives the detector's own sizes, not the limited
  // ones stored in the spots.
  if (auto r = heal_finds(s, *a, found, "Find Dust Spots"); !r) return std::unexpected(std::move(r.error()));
  return json::Value(json::Object{{"spots", json::Value(std::move(list))},
                                  {"added", static_cast<std::uint64_t>(found.size())}});
}

// max_per_face: `maxPerFace` truncated to a whole number (negative and
// not-a-number give 0), then kept within 1 … 20; absent or not a number: 6.
std::size_t max_per_face(const json::Value& p) {
  const double v = number_param(p, "maxPerFace").value_or(6.0);
  // NaN has to be caught before the clamp, which would pass it on to an undefined conversion to an
  // integer. Traced: 3.9 gives 3, -2 gives 0 and then 1, and infinity gives 20.
  const double whole = std::isnan(v) || v < 0 ? 0.0 : std::trunc(v);
  return static_cast<std::size_t>(std::clamp(whole, 1.0, 20.0));
}

// Works in two stages: the face detector finds boxes and landmarks, then the blemish finder
// searches the same render with them. The detector is fetched first, so its failure is reported
// without a render being spent.
R find_blemishes(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "spot.findBlemishes";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto detector = face_detect::detector(s);
  if (!detector) return std::unexpected(detector.error().into_error(kId));
  auto picture = render(s, *a, kId);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const auto rgb = face_detect::rgb_of(picture->image);
  faces::yunet::DetectOptions options;
  options.max_faces = 200;
  options.score = 0.6f;
  options.nms_iou = 0.3f;
  auto faces = (*detector)->detect(rgb.pixels, rgb.width, rgb.height, options);
  if (!faces) return std::unexpected(bad(kId, faces.error().display()));
  std::vector<pipeline::blemish::FaceBox> boxes;
  boxes.reserve(faces->size());
  for (const auto& f : *faces) {
    // One box is added per face in the detector's order, so a blemish's `face` number indexes
    // `boxes`, `per_face` and the detector's list alike.
    pipeline::blemish::FaceBox box;
    for (std::size_t i = 0; i < box.landmarks.size(); ++i)
      box.landmarks[i] = {static_cast<double>(f.landmarks[i].x), static_cast<double>(f.landmarks[i].y)};
    // The rectangle holds two corners, low x and y then high x and y, not a corner with a width
    // and height.
    box.min = {static_cast<double>(f.rect[0]), static_cast<double>(f.rect[1])};
    box.max = {static_cast<double>(f.rect[2]), static_cast<double>(f.rect[3])};
    boxes.push_back(box);
  }
  const double sensitivity = number_param(p, "sensitivity").value_or(50.0);
  const auto found = pipeline::blemish::detect(picture->image, boxes, static_cast<float>(sensitivity));
  // The finder lists each face's blemishes together, strongest first.
  const std::size_t limit = max_per_face(p);
  std::vector<pipeline::blemish::Blemish> kept;
  // Counts the blemishes seen so far on each face. Because they arrive strongest first, cutting at
  // the limit drops the weakest.
  std::vector<std::size_t> per_face(boxes.size(), 0);
  for (const auto& b : found)
    if (b.face < per_face.size() && per_face[b.face]++ < limit) kept.push_back(b);
  json::Array list;
  for (const auto& b : kept)
    list.push_back(json::Object{{"x", b.x}, {"y", b.y}, {"size", b.size}, {"face", std::uint64_t{b.face}}});
  // Counts the faces detected, including those on which no blemish was found.
  const auto face_count = static_cast<std::uint64_t>(faces->size());
  if (!flag(p, "add", true) || kept.empty())
    return json::Value(json::Object{
        {"faces", face_count}, {"spots", json::Value(std::move(list))}, {"added", std::uint64_t{0}}});
  if (auto r = heal_finds(s, *a, kept, "Find Blemishes"); !r) return std::unexpected(std::move(r.error()));
  return json::Value(json::Object{{"faces", face_count},
                                  {"spots", json::Value(std::move(list))},
                                  {"added", static_cast<std::uint64_t>(kept.size())}});
}

// Reads and checks the mode and points before it touches the photo, so bad parameters change
// nothing. A missing `mode` means "remove"; a missing size, feather or opacity takes its default.
R add(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "spot.add";
  const json::Value* m = p.find("mode");
  auto mode = mode_of(m ? *m : json::Value("remove"), kId);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto points = points_param(p, "points");
  // `points_param` drops malformed entries, so a list of nothing but bad points arrives here empty
  // and is refused as well.
  if (!points || points->empty()) return std::unexpected(bad(kId, "missing points"));
  Spot spot;
  spot.mode = *mode;
  spot.points = std::move(*points);
  spot.size = keep(number_param(p, "size").value_or(0.02), 0.001, 0.25);
  spot.feather = keep(number_param(p, "feather").value_or(50), 0, 100);
  spot.opacity = keep(number_param(p, "opacity").value_or(100), 0, 100);
  const auto source = pair_param(p, "source");
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  DevelopSettings copy = current(s, *a);
  // A source given by the caller wins in every mode. Otherwise one is picked, except for a Fill
  // spot, which is stored without.
  if (source) spot.source_offset = *source;
  else if (spot.mode != SpotMode::Fill) spot.source_offset = pick(s, *a, copy, spot, std::nullopt);
  copy.spots.push_back(std::move(spot));
  // The index has to be taken before `copy` is moved into the commit.
  const std::size_t index = copy.spots.size() - 1;
  if (auto r = commit(s, *a, std::move(copy), "Remove"); !r) return std::unexpected(std::move(r.error()));
  s.selected_spot = static_cast<std::uint32_t>(index);
  return json::Value(json::Object{{"index", static_cast<std::uint64_t>(index)}});
}

// Changes only the session's selection and commits nothing, so there is no undo step. An index
// that is absent or unreadable, such as -1, clears the selection; one past the end is an error and
// leaves it alone.
R select(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "spot.select";
  auto a = s.active();
  const auto d = a ? s.develop_of(*a) : nullptr;
  // Without an active photo the count is 0, so every index given is refused.
  const std::size_t count = d ? d->spots.size() : 0;
  if (auto i = index_param(p, "index")) {
    if (*i >= count) return std::unexpected(bad(kId, "no such spot"));
    s.selected_spot = static_cast<std::uint32_t>(*i);
  } else {
    s.selected_spot.reset();
  }
  return json::Value(json::Object{{"activeSpot", s.selected_spot ? json::Value(static_cast<std::uint64_t>(*s.selected_spot))
                                                                 : json::Value()}});
}

// Changes only the fields named in the parameters; no new source is picked, even when the mode
// changes.
R update(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "spot.update";
  auto index = spot_index(s, p, kId);
  if (!index) return std::unexpected(std::move(index.error()));
  std::optional<SpotMode> mode;
  if (const json::Value* m = p.find("mode")) {
    auto read = mode_of(*m, kId);
    if (!read) return std::unexpected(std::move(read.error()));
    mode = *read;
  }
  // `spot_index` has already failed if there is no active photo or the index is out of range, so
  // both are used here without another check.
  auto a = s.active();
  DevelopSettings copy = current(s, *a);
  // This refers into `copy`, so every change through it must come before `copy` is moved into the
  // commit.
  Spot& spot = copy.spots[*index];
  if (auto mv = pair_param(p, "move"))
    for (auto& pt : spot.points) pt = {pt.x + mv->x, pt.y + mv->y};
  if (auto src = pair_param(p, "source")) spot.source_offset = *src;
  // Applied after `source`, so the two add up: source [0.1, 0] with moveSource [0.05, 0] gives
  // [0.15, 0]. A spot without a source starts from [0, 0].
  if (auto by = pair_param(p, "moveSource")) {
    const Point now = spot.source_offset.value_or(Point{0, 0});
    spot.source_offset = Point{now.x + by->x, now.y + by->y};
  }
  if (auto v = number_param(p, "size")) spot.size = keep(*v, 0.001, 0.25);
  if (auto v = number_param(p, "feather")) spot.feather = keep(*v, 0, 100);
  if (auto v = number_param(p, "opacity")) spot.opacity = keep(*v, 0, 100);
  if (mode) spot.mode = *mode;
  if (auto r = commit(s, *a, std::move(copy), "Edit Spot"); !r) return std::unexpected(std::move(r.error()));
  return json::Value(json::Object{{"index", static_cast<std::uint64_t>(*index)}});
}

// Passes the present offset to `pick` as the one to avoid, so that a repeated call can move on to
// another source. If none is found, the spot keeps its source and nothing is committed.
R refresh_source(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "spot.refreshSource";
  auto index = spot_index(s, p, kId);
  if (!index) return std::unexpected(std::move(index.error()));
  auto a = s.active();
  DevelopSettings copy = current(s, *a);
  const Spot spot = copy.spots[*index];
  auto next = pick(s, *a, copy, spot, spot.source_offset);
  if (!next) return std::unexpected(bad(kId, "no other source fits in the photo"));
  copy.spots[*index].source_offset = *next;
  if (auto r = commit(s, *a, std::move(copy), "Refresh Source"); !r) return std::unexpected(std::move(r.error()));
  return json::Value(json::Object{{"index", static_cast<std::uint64_t>(*index)},
                                  {"source", json::Array{json::Value(next->x), json::Value(next->y)}}});
}

// Later spots move down by one place when a spot is erased, so the selection has to follow.
R remove(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "spot.delete";
  auto index = spot_index(s, p, kId);
  if (!index) return std::unexpected(std::move(index.error()));
  auto a = s.active();
  DevelopSettings copy = current(s, *a);
  copy.spots.erase(copy.spots.begin() + static_cast<std::ptrdiff_t>(*index));
  if (auto r = commit(s, *a, std::move(copy), "Delete Spot"); !r) return std::unexpected(std::move(r.error()));
  // After deleting spot 2, a selection of 2 is cleared, 4 becomes 3 and 1 stays. A failed commit
  // returns earlier and leaves the selection as it was.
  if (s.selected_spot) {
    if (*s.selected_spot == *index) s.selected_spot.reset();
    else if (*s.selected_spot > *index) *s.selected_spot -= 1;
  }
  return json::Value();
}

}  // namespace spots_impl

// The names must match the spot entries in `ids()`. The handlers are wrapped later, in
// `add_mask_handlers`, which refuses an `ids` parameter that is not the active photo.
void add_spots(std::vector<std::pair<std::string_view, Handler>>& out) {
  out.emplace_back("spot.findDust", &spots_impl::find_dust);
  out.emplace_back("spot.findBlemishes", &spots_impl::find_blemishes);
  out.emplace_back("spot.add", &spots_impl::add);
  out.emplace_back("spot.select", &spots_impl::select);
  out.emplace_back("spot.update", &spots_impl::update);
  out.emplace_back("spot.refreshSource", &spots_impl::refresh_source);
  out.emplace_back("spot.delete", &spots_impl::remove);
}

}  // namespace engine::cmd::masks
