// engine::cmd::face_recognize: the face-recognition commands. Names of
// faces live only in the catalog, in the face regions of each photo's
// metadata; naming a face never touches the face index.
//
//   auto name = face_recognize::name_param(params, "faces.setName");  // or a refusal
//   face_recognize::apply_name(region, *name);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <utility>
#include <vector>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>

#include "engine/faces_index/faces_index.hpp"
#include "engine/faces_worker/faces_worker.hpp"
#include "engine/session/error.hpp"
#include "faces/manifest/manifest.hpp"
#include "geom/geom.hpp"
#include "json/value.hpp"
#include "meta/region.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::face_recognize {

inline constexpr std::size_t kMaxNameChars = 200;
inline constexpr std::size_t kMaxNamedAtOnce = 5000;

// name_param: the `name` parameter trimmed; none clears the name.
std::expected<std::optional<std::string>, EngineError> name_param(const json::Value& params, std::string_view id);
// apply_name: names (or clears) the region; a name drops a "Detected by "
// description.
void apply_name(meta::Region& region, const std::optional<std::string>& name);
// rect_json: {x0, y0, x1, y1}, null for a value that is not finite.
json::Value rect_json(const geom::Rect& r);

namespace imp {
using PhotoId = catalog::model::PhotoId;
using Model = std::shared_ptr<const faces::runtime::Embedder>;
// current_with: the chosen recognition model, loaded once and shared; the
// index and the searched set pointed at its files in the open library.
// Without `wait`, a model still to be loaded is loaded on a thread of its
// own and the answer is kStillLoading until it is ready.
std::expected<Model, EngineError> current_with(Session& s, std::string_view id, bool force, bool wait = true);
inline constexpr std::string_view kStillLoading = "the recognition model is still loading";
// model_key: "{id}@{sha256}", "{id}@unknown" without a digest.
std::string model_key(const faces::manifest::ModelManifest& m);
// library_faces: the library's face regions and their entries, brought up
// to date with the catalog and the index.
const faces_index::LibraryFaces& library_faces(Session& s);
// pending: the photos with faces to embed (and with `search`, the photos
// not yet searched), those in `first` first.
std::vector<PhotoId> pending(Session& s, const std::vector<PhotoId>& first, bool search);
std::optional<faces_worker::Prepared> prepare(Session& s, PhotoId photo, bool search);
// follow_library: the searched list and the list of unreadable photos
// pointed at the open library's files, the searched list at that of the
// detector in use: another detector than before begins a list of its own
// and searches every photo again.
void follow_library(Session& s);
// searched_now: the photo's faces are the detector in use's: it searched
// the photo, and no unnamed face another detector found is on it (a photo
// whose faces another detector's search replaced has left its list).
bool searched_now(const Session& s, PhotoId photo);
// held_back: the photo's search is done and waits to be stored until the
// other detectors' lists are written (FacesState::held_back).
bool held_back(const faces_index::FacesState& st, PhotoId photo);
// Search: one photo searched by a detector, offered to the library: the
// id of the detector that searched it and the boxes of the faces it found.
struct Search {
  PhotoId photo{0};
  std::string detector;
  std::vector<geom::Rect> found;
};
// Road: how searches reach the library: the background scan stores a
// photo's faces without an undo step and holds a search back until the
// other detectors' lists are next written when it has to wait for them;
// Detect Faces stores its searches as one undo step, writing those lists
// first, at once.
enum class Road : std::uint8_t { scan, detect };
// Taken: what became of a search: stored; stale (searched by a detector
// that is not the one in use, or, the scan's, of a photo the detector in
// use searched meanwhile: nothing changed); held (the scan's, until the
// other detectors' lists are written); refused (nothing changed, `why`
// says why).
struct Taken {
  enum class Kind : std::uint8_t { stored, stale, held, refused };
  Kind kind = Kind::stored;
  std::string why;
};
// take_searches: the one way faces a detector found reach the library
// (the scan, Detect Faces by every road): a search by a detector no
// longer in use is not stored; the photo's unnamed faces an earlier
// detection made give way to the ones found, those named, moved or removed
// by hand stay; a photo that loses another detector's faces and gets none
// leaves that detector's list, on disk, before its faces change; then it
// is on the list of the detector in use (written once the catalog's change
// is). One answer per search, in order; the catalog's refusal of Detect
// Faces' step as the error (nothing stored).
std::expected<std::vector<Taken>, EngineError> take_searches(Session& s, const std::vector<Search>& searches, Road road);
// own: the photo's faces are those of the detector in use: it is on its
// list (and, `changed`, on no other detector's).
void own(Session& s, PhotoId photo, bool changed);
// mark_faced: the photos with faces the detector in use found that its
// searched list lacks (their faces reached the catalog, the list did not:
// the program ended between the two) counted as searched.
void mark_faced(Session& s);
// note_removed: a face box the user removes from the photo (or moves a
// face from), kept so that no detector puts a face back there: written
// before the removal is committed; one the disk refuses refuses the
// removal (nothing changed).
std::expected<void, EngineError> note_removed(Session& s, PhotoId photo, const geom::Rect& box);
// note_copied: the face boxes removed from `photo` (where it has no face
// now) kept for its virtual copy `copy` too.
void note_copied(Session& s, PhotoId photo, PhotoId copy);
// removed_faces: the boxes removed from the photo where it has no face
// now (a face back where one was removed, by an undo or from its sidecar,
// is the user's again).
std::vector<geom::Rect> removed_faces(Session& s, PhotoId photo);
std::pair<std::uint64_t, std::uint64_t> ingest(Session& s, const faces_worker::Done& done);
// EmbeddedNow: what embed_now did: the faces embedded and failed, and the
// photos left (out of time, or in the background scan's hands).
struct EmbeddedNow {
  std::uint64_t embedded = 0, failed = 0;
  std::vector<PhotoId> left;
};
// embed_now: the faces of the listed photos embedded on this thread until
// `budget` from `start` has passed (with `one_at_least`, the first photo
// whatever the time); a photo a background job holds is left to that job,
// which reads its file already.
EmbeddedNow embed_now(Session& s, const std::vector<PhotoId>& list, const Model& model,
                      std::chrono::steady_clock::time_point start, std::chrono::milliseconds budget,
                      bool one_at_least);
// match_regions: the index's entries of faces no longer among their
// photos' face regions (removed, moved, replaced by a new detection, or
// never stored) taken out, so the index files hold only the library's
// faces; cheap while neither the catalog nor the index changed.
void match_regions(Session& s);
std::expected<json::Value, EngineError> index(Session& s, const json::Value& params);
// collect: takes in what the background workers finished; faces embedded.
std::uint64_t collect(Session& s);
// pump: faces.pump: takes in results, saves now and then, hands out work.
std::expected<json::Value, EngineError> pump(Session& s, const json::Value& params);

// recognition_enabled: the settings' switch, read at most once a second.
bool recognition_enabled(Session& s);

struct FaceRef {
  PhotoId photo{0};
  std::uint64_t index = 0;
  geom::Rect rect;
};
struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
  }
};
// UnnamedInput: what faces.unnamed reads from the session, held on its
// own so that arranging the faces (the costly part) can run on any thread:
// the unnamed faces in library order with their vectors (null when not
// embedded) and view boxes, the named faces' vectors with their names, the
// match threshold, and whether recognition is on with a model.
struct UnnamedInput {
  struct Face {
    FaceRef ref;
    faces_index::Vector vector;
    geom::Rect view;
  };
  std::vector<Face> faces;
  std::vector<std::string> names;                                      // the gallery's texts
  std::vector<std::pair<std::size_t, faces_index::Vector>> gallery;  // a name's position, a vector
  std::size_t limit = 600;
  float threshold = 0.45f;
  bool arrange = false;
};
// unnamed_input: faces.unnamed's reading of the session (`limit` from the
// parameters); cheap, on the session's thread.
UnnamedInput unnamed_input(Session& s, const json::Value& params);
// unnamed_answer: faces.unnamed's answer: look-alikes next to each other (a
// greedy chain over the first 1500 embedded faces), then the others; names
// suggested for the first `limit` of the chain. Reads nothing but `in`.
json::Value unnamed_answer(const UnnamedInput& in);

struct Similar {
  json::Array faces;
  std::size_t pending = 0;
  bool ready = false;
};
// similar: the unnamed faces most like the person's (name trimmed and
// lower-cased), best first.
Similar similar(Session& s, const std::string& name, std::size_t limit);
// capture_secs: seconds since 1970 of a capture time "YYYY-MM-DDTHH:MM:SS"
// (fixed positions, no zone); none when it cannot be read.
std::optional<std::int64_t> capture_secs(std::string_view text);
// evaluate: faces.evaluate: leave-one-out over the named faces.
std::expected<json::Value, EngineError> evaluate(Session& s, const json::Value& params);
// suggest: faces.suggest: who the unnamed faces of the target photos may be.
std::expected<json::Value, EngineError> suggest(Session& s, const json::Value& params);
}  // namespace imp

std::expected<json::Value, EngineError> unnamed(Session& s, const json::Value& params);
std::expected<json::Value, EngineError> person(Session& s, const json::Value& params);

std::expected<json::Value, EngineError> set_name(Session& s, const json::Value& params);
std::expected<json::Value, EngineError> name_faces(Session& s, const json::Value& params);

}  // namespace engine::cmd::face_recognize
