/*
 * Turns photos into face boxes and stores them as regions, with one detector shared by the whole
 * process. plan() reads the parameters and obtains the detector, photo_job() and search() render
 * and search each photo, and detect() hands the boxes over for storing before it builds the
 * answer. detector() keeps the last load's result and at most one current load in function statics
 * behind a mutex, while the loading itself runs on a separate thread. A photo that fails carries
 * its error in its own entry and does not stop the others; a failure in planning or storing ends
 * the command.
 */
#include "engine/cmd/face_detect/face_detect.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/sha256.hpp"
#include "develop/settings.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::face_detect {

namespace fs = std::filesystem;

// The tests run from most to least specific: a text wins over `loading`, and a NoDetector with
// neither, as NoDetector{} gives, falls through to kMissing. Only the text equal to kNoFolder is
// reported through bad() with the command's id.
EngineError NoDetector::into_error(std::string_view id) const {
  // Not a parameter's fault either: the detector's file cannot be used.
  if (unusable && *unusable != face_models::kNoFolder) return EngineError::message_text(*unusable);
  if (unusable) return bad(id, *unusable);
  if (loading) return bad(id, std::string(kStillLoading));
  // Not a parameter's fault: the model is missing.
  return EngineError::with_kind(0, std::string(kMissing));
}

namespace {

using Made = std::expected<Detector, std::string>;

// Loaded: what a file made: the detector, or why it cannot be used; kept
// per file identity, so a file is read, checked and built once.
struct Loaded {
  fs::path path;
  face_models::FileStamp identity;
  // Failures are kept as well, so a file that was refused is not read again until its path or
  // stamp changes.
  Made detector;
};

// Loading: a file being read, checked and built on a thread of its own.
struct Loading {
  fs::path path;
  face_models::FileStamp identity;
  // Shared, so several callers can wait on one load and each keep a copy after the slot holding it
  // has been emptied.
  std::shared_future<Made> made;
};

// A wait of zero only polls. The loads start with std::launch::async, so anything but ready means
// the thread is still running.
bool ready(const Loading& l) { return l.made.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

NoDetector unusable(std::string text) { return NoDetector{std::move(text)}; }

// Guards loads_so_far, which the loading threads write while loads() may be reading it from
// another.
std::mutex loads_mutex;
Loads loads_so_far;

bool model_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// load_detector: the detector of a model file whose manifest is `m`: the
// bytes read once, checked against the manifest's digest, then built.
std::expected<Detector, std::string> load_detector(const fs::path& model, std::uint64_t size,
                                                   const std::optional<faces::manifest::ModelManifest>& m) {
  {
    // Counted before any check, so a load that ends in a refusal counts too.
    std::lock_guard lock(loads_mutex);
    ++loads_so_far.count;
    loads_so_far.last_on = std::this_thread::get_id();
  }
  // Tested before the buffer is allocated, so an oversized file costs no memory. The limit is 8 <<
  // 20 = 8388608 bytes, and a file of exactly that size passes.
  if (size > kMaxDetectorBytes)
    return std::unexpected(std::string(
        "the detector's file is far bigger than YuNet: remove it in Settings > Faces and download it again"));
  std::string bytes;
  {
    std::ifstream in(model, std::ios::binary);
    if (!in) return std::unexpected("could not read the detector: " + std::error_code(errno, std::generic_category()).message());
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // The size comes from the stamp taken earlier; a file that has shrunk since then gives a short
    // read and is refused here.
    if (static_cast<std::uint64_t>(in.gcount()) != size)
      return std::unexpected(std::string("could not read the detector: the file changed while reading"));
  }
  // The digest is compared only when a manifest was parsed and carries one, and before the bytes
  // reach the model builder.
  if (m && m->sha256 && base::sha256_hex(bytes) != *m->sha256) return std::unexpected(faces::manifest::changed_text(*m));
  auto built = faces::yunet::Detector::create(bytes);
  if (!built) return std::unexpected(built.error().display() + ": remove the detector in Settings > Faces and download it again");
  // Shared and const: a caller still searching keeps its detector alive after another file has
  // taken its place in the cache.
  return std::make_shared<const faces::yunet::Detector>(std::move(*built));
}

}  // namespace

// Answers from the finished result if it fits, else joins the load under way, else starts one. The
// mutex covers the slots but is released during the wait, so the state has to be checked again
// afterwards.
std::expected<Detector, NoDetector> detector(const Session& session, std::string* id, bool wait) {
  static std::mutex mutex;
  static std::optional<Loaded> loaded;  // replaced, never cleared
  static std::optional<Loading> loading;
  // Loads of a file changed meanwhile, let end on their own.
  static std::vector<Loading> dropped;
  if (!session.face_model_dir) return std::unexpected(unusable("this build has nowhere to keep face models (the desktop app does)"));
  const auto chosen = face_models::chosen_detector(*session.face_model_dir);
  if (!chosen) return std::unexpected(NoDetector{});
  // Set before the files are looked at, so the caller learns the chosen id even when the detector
  // then proves missing or unusable.
  if (id) *id = *chosen;
  const fs::path folder = fs::path(*session.face_model_dir) / *chosen;
  const fs::path model = folder / "model.onnx";
  // Both the model and its manifest must be there; with either absent the detector counts as not
  // installed rather than unusable.
  if (!model_file_exists(model) || !model_file_exists(folder / "face-model.json")) return std::unexpected(NoDetector{});
  std::unique_lock lock(mutex);
  const auto identity = face_models::stamp_of(model);
  if (!identity) return std::unexpected(unusable("could not read the detector: " + std::error_code(errno, std::generic_category()).message()));
  const auto made_of = [&](const Made& made) -> std::expected<Detector, NoDetector> {
    if (!made) return std::unexpected(unusable(made.error()));
    return *made;
  };
  // Path and stamp must both match, so a file replaced in place is loaded anew.
  if (loaded && loaded->path == model && loaded->identity == *identity) return made_of(loaded->detector);
  // Only finished loads are erased. Destroying the last future of a running std::async task blocks
  // until it ends, which would hold up every caller here with the mutex locked.
  std::erase_if(dropped, ready);
  // The load under way is for another file or an older state of this one. It is set aside, not
  // destroyed, for the same blocking reason.
  if (loading && (loading->path != model || loading->identity != *identity)) {
    dropped.push_back(std::move(*loading));
    loading.reset();
  }
  if (!loading) {
    // Everything is captured by value, because a call without `wait` returns while the thread
    // still runs.
    const auto load = [folder, model, size = identity->size] {
      std::optional<faces::manifest::ModelManifest> manifest;
      if (const auto text = face_models::read_capped(folder / "face-model.json", face_models::kManifestCap))
        if (auto m = faces::manifest::parse(*text)) manifest = std::move(*m);
      return load_detector(model, size, manifest);
    };
    // The async policy is needed: a deferred task would never report ready, and a caller that does
    // not wait would be told `loading` for good.
    loading = Loading{model, *identity, std::async(std::launch::async, load).share()};
  }
  // Copied while locked, since another caller may move or reset the slot during the wait below.
  const std::shared_future<Made> made = loading->made;
  // Such a caller has still started the load. A later call that finds it ready passes this line,
  // waits for nothing and moves the result into `loaded`.
  if (!wait && !ready(*loading)) return std::unexpected(NoDetector{std::nullopt, true});
  // Waited for without holding the others up.
  lock.unlock();
  made.wait();
  lock.lock();
  // Of several waiters on one load, the first to lock again stores the result and the rest find
  // the slot changed. A load set aside meanwhile fails this test, so an outdated file cannot
  // overwrite `loaded`; its waiters still get their own result below.
  if (loading && loading->path == model && loading->identity == *identity) {
    loaded = Loaded{model, *identity, made.get()};
    loading.reset();
  }
  return made_of(made.get());
}

Loads loads() {
  std::lock_guard lock(loads_mutex);
  return loads_so_far;
}

std::string detector_name(const Session& session) {
  if (!session.face_model_dir) return std::string(kDetectorName);
  const auto chosen = face_models::chosen_detector(*session.face_model_dir);
  // With nothing chosen, the built-in id stands in and gives the built-in name.
  return detector_name(session, chosen.value_or(std::string(kDetectorId)));
}

std::string detector_name(const Session& session, std::string_view id) {
  if (!session.face_model_dir || id == kDetectorId) return std::string(kDetectorName);
  const fs::path dir = fs::path(*session.face_model_dir) / std::string(id);
  const auto text = face_models::read_capped(dir / "face-model.json", face_models::kManifestCap);
  // A manifest that cannot be read or parsed is no error here: the id serves as the name.
  if (!text) return std::string(id);
  const auto m = faces::manifest::parse(*text);
  return m ? m->name : std::string(id);
}

Rgb rgb_of(const raster::Image<raster::Rgba8>& image) {
  Rgb out;
  out.width = static_cast<std::size_t>(image.width);
  out.height = static_cast<std::size_t>(image.height);
  // Three bytes per pixel, so a 2 by 2 image gives 12. The loop below writes for each element of
  // image.pixels, which therefore must not hold more than width * height of them.
  out.pixels.resize(out.width * out.height * 3);
  std::uint8_t* d = out.pixels.data();
  for (const raster::Rgba8& p : image.pixels) {
    d[0] = p[0];
    d[1] = p[1];
    d[2] = p[2];
    d += 3;
  }
  return out;
}

std::expected<Rgb, std::string> render_rgb(media::RenderJob job) {
  media::RenderResult r = media::RenderJob::run(std::move(job));
  if (!r.rendered) return std::unexpected(std::move(r.rendered.error()));
  return rgb_of(r.rendered->image);
}

json::Value face_json(const faces::yunet::Face& face) {
  const auto num = [](float v) { return json::Value(static_cast<double>(v)); };
  json::Array landmarks;
  for (const auto& l : face.landmarks) landmarks.push_back(json::Value(json::Array{num(l.x), num(l.y)}));
  json::Object rect{{"x0", num(face.rect[0])}, {"y0", num(face.rect[1])}, {"x1", num(face.rect[2])},
                    {"y1", num(face.rect[3])}};
  return json::Value(json::Object{{"rect", json::Value(std::move(rect))},
                                  {"score", num(face.score)},
                                  {"landmarks", json::Value(std::move(landmarks))}});
}

// Relies on the prefix that replace_detected writes; changing kDetectedBy would leave regions
// stored earlier unrecognised and so kept.
bool detected(const meta::Region& r) { return !r.name && r.description && r.description->starts_with(kDetectedBy); }

bool overlapping(const geom::Rect& a, const geom::Rect& b) {
  // Clamped at zero because boxes apart on both axes would give two negative lengths, whose
  // product looks like a real overlap.
  const double iw = std::max(0.0, std::min(a.x1, b.x1) - std::max(a.x0, b.x0));
  const double ih = std::max(0.0, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
  const double inter = iw * ih;
  const double uni = (a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - inter;
  // Two 10 by 10 boxes shifted by 5 along one side share 50 of 150, 0.33, and overlap; shifted by
  // 6 they share 40 of 160, 0.25, and do not. The test on `uni` avoids dividing by zero for empty
  // boxes.
  return uni > 0 && inter / uni >= 0.3;
}

bool removed_face(const geom::Rect& removed, const geom::Rect& box) {
  if (overlapping(removed, box)) return true;
  const double iw = std::max(0.0, std::min(removed.x1, box.x1) - std::max(removed.x0, box.x0));
  const double ih = std::max(0.0, std::min(removed.y1, box.y1) - std::max(removed.y0, box.y0));
  // Most of the smaller of the two inside the other: a detector's box
  // within the removed one, or one around it that another detector draws
  // much wider.
  const double smaller = std::min((box.x1 - box.x0) * (box.y1 - box.y0), (removed.x1 - removed.x0) * (removed.y1 - removed.y0));
  // A 10 by 10 removed box inside a 30 by 30 one has an IoU of only 100 / 900, yet all 100 of the
  // smaller area is shared, more than 50, so it counts as the same face.
  return smaller > 0 && iw * ih > 0.5 * smaller;
}

std::vector<meta::Region> replace_detected(const std::vector<meta::Region>& regions,
                                           const std::vector<geom::Rect>& found, std::string_view by,
                                           std::span<const geom::Rect> removed) {
  std::vector<meta::Region> kept;
  for (const auto& r : regions)
    if (!detected(r)) kept.push_back(r);
  // Fixed before anything is added: found faces are compared with the kept regions only, never
  // with each other, so two close faces from one detection both stay.
  const std::size_t n = kept.size();
  for (const geom::Rect& f : found) {
    if (std::any_of(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n),
                    [&](const meta::Region& k) { return overlapping(k.rect, f); }) ||
        std::any_of(removed.begin(), removed.end(), [&](const geom::Rect& r) { return removed_face(r, f); }))
      continue;
    meta::Region add;
    add.rect = f;
    add.kind = meta::region::Face{};
    // The name stays unset and the description gets the prefix, which is what lets detected()
    // replace this region next time.
    add.description = std::string(kDetectedBy) + std::string(by);
    kept.push_back(std::move(add));
  }
  return kept;
}

std::vector<meta::Region> replace_detected(const std::vector<meta::Region>& regions,
                                           const std::vector<faces::yunet::Face>& faces, std::string_view by,
                                           std::span<const geom::Rect> removed) {
  return replace_detected(regions, boxes_of(faces), by, removed);
}

std::expected<Plan, EngineError> plan(const Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.detect";
  Plan out;
  const json::Value* v = p.find("apply");
  // Faces are stored unless `apply` is an explicit false; an absent or non-boolean value counts as
  // true.
  out.apply = v && v->if_bool() ? *v->if_bool() : true;
  out.options.max_faces = 200;
  // Here and below, a value of the wrong type is passed over and the default stays.
  if ((v = p.find("score")) && v->number()) out.options.score = static_cast<float>(*v->number());
  if ((v = p.find("nmsIou")) && v->number()) out.options.nms_iou = static_cast<float>(*v->number());
  if ((v = p.find("maxFaces")) && v->if_u64()) out.options.max_faces = *v->if_u64();
  // Waits for the load by default, so planning can block until the detector is built.
  auto d = detector(s, &out.detector_id);
  if (!d) return std::unexpected(d.error().into_error(kId));
  out.detector = std::move(*d);
  out.by = detector_name(s);
  out.targets = s.targets(p);
  return out;
}

std::optional<media::RenderJob> photo_job(Session& s, PhotoId photo) {
  // Default-constructed develop settings are passed, not any read from the photo.
  return s.preview_job(photo, 1280, 1280, false, ::develop::settings::DevelopSettings{});
}

// Uses only the plan and a job prepared beforehand, not the session, which is what frees it from
// the session's thread.
Searched search(const Plan& plan, std::optional<media::RenderJob> job) {
  if (!job) return std::unexpected(std::string("no such photo"));
  auto rgb = render_rgb(std::move(*job));
  if (!rgb) return std::unexpected(std::move(rgb.error()));
  auto found = plan.detector->detect(rgb->pixels, rgb->width, rgb->height, plan.options);
  if (!found) return std::unexpected(found.error().display());
  return std::move(*found);
}

std::vector<geom::Rect> boxes_of(const std::vector<faces::yunet::Face>& faces) {
  std::vector<geom::Rect> out;
  out.reserve(faces.size());
  for (const auto& f : faces) out.push_back(geom::Rect{f.rect[0], f.rect[1], f.rect[2], f.rect[3]});
  return out;
}

json::Value photo_entry(PhotoId id, const Searched& searched) {
  // An empty face list is a success and gives an empty `faces` array; only a failed search gives
  // `error`.
  if (!searched) return json::Value(json::Object{{"id", id.value}, {"error", json::Value(searched.error())}});
  json::Array list;
  for (const auto& f : *searched) list.push_back(face_json(f));
  return json::Value(json::Object{{"id", id.value}, {"faces", json::Value(std::move(list))}});
}

json::Value answer(const Plan& plan, bool applied, json::Array photos, double ms) {
  return json::Value(json::Object{{"detector", json::Value(plan.by)},
                                  {"applied", applied},
                                  {"photos", json::Value(std::move(photos))},
                                  {"ms", ms}});
}

std::expected<json::Value, EngineError> detect(Session& s, const json::Value& p) {
  namespace recognize = face_recognize::imp;
  auto planned = plan(s, p);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const Plan& run = *planned;
  // Started after planning, so `ms` covers rendering, searching and storing but not the loading of
  // the detector.
  const auto start = std::chrono::steady_clock::now();
  std::vector<Searched> found;
  std::vector<recognize::Search> searches;
  std::vector<std::size_t> searched;  // the entries of the searches
  for (const PhotoId id : run.targets) {
    found.push_back(search(run, photo_job(s, id)));
    // Failed searches, photos not in the catalog and runs without `apply` are left out of storing.
    // With three targets and the second failing, `searched` is {0, 2}, which leads each stored
    // result back to its entry in `found`.
    if (found.back() && run.apply && s.catalog.photo(id)) {
      searches.push_back(recognize::Search{id, run.detector_id, boxes_of(*found.back())});
      searched.push_back(found.size() - 1);
    }
  }
  // Stored as the scan stores its searches, in one undo step.
  auto taken = recognize::take_searches(s, searches, recognize::Road::detect);
  if (!taken) return std::unexpected(std::move(taken.error()));
  bool applied = false;
  for (std::size_t k = 0; k < searched.size(); ++k) {
    // Results are matched by position, so take_searches must return one for each search, in the
    // same order.
    const recognize::Taken& t = (*taken)[k];
    // One stored photo is enough for `applied`. A photo not stored loses its found faces to the
    // reason, so its entry shows an error instead.
    if (t.kind == recognize::Taken::Kind::stored) applied = true;
    else found[searched[k]] = std::unexpected(t.kind == recognize::Taken::Kind::stale ? std::string(kOtherDetector) : t.why);
  }
  json::Array photos;
  // `found` got exactly one element per target in the loop above, so the same index serves both.
  for (std::size_t k = 0; k < run.targets.size(); ++k) photos.push_back(photo_entry(run.targets[k], found[k]));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return answer(run, applied, std::move(photos), std::chrono::duration<double>(elapsed).count() * 1000.0);
}

}  // namespace engine::cmd::face_detect
