// The face commands' handlers: detection, recognition and face models.
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/reads.hpp"

namespace engine::cmd::internal {

// Fills the map with insert_or_assign, so an id that an earlier registration already holds is
// replaced here, where emplace would keep the earlier handler. The map's keys are string views
// that own no text, so each id has to be a literal or something else that outlives the map.
void add_face_handlers(HandlerMap& map) {
  map.insert_or_assign("faces.detect", &face_detect::detect);
  map.insert_or_assign("faces.setName", &face_recognize::set_name);
  map.insert_or_assign("faces.index", &face_recognize::imp::index);
  map.insert_or_assign("faces.unnamed", &face_recognize::unnamed);
  map.insert_or_assign("faces.pump", &face_recognize::imp::pump);
  map.insert_or_assign("faces.evaluate", &face_recognize::imp::evaluate);
  map.insert_or_assign("faces.suggest", &face_recognize::imp::suggest);
  map.insert_or_assign("faces.person", &face_recognize::person);
  map.insert_or_assign("faces.nameFaces", &face_recognize::name_faces);
  map.insert_or_assign("faces.models.list", &face_models::list);
  // Inspect and install differ from their neighbours: reads::handler turns a plan function into
  // the Handler that is stored, while the other entries store the address of the handler function
  // itself. Passing the plan function directly would skip that step.
  map.insert_or_assign("faces.models.inspect", reads::handler(reads::plan_model_inspect));
  map.insert_or_assign("faces.models.install", reads::handler(reads::plan_model_install));
  map.insert_or_assign("faces.models.download", &face_models::download);
  map.insert_or_assign("faces.models.downloads", &face_models::downloads);
  map.insert_or_assign("faces.models.downloadCancel", &face_models::download_cancel);
  map.insert_or_assign("faces.models.test", &face_models::test);
  map.insert_or_assign("faces.models.remove", &face_models::remove);
  map.insert_or_assign("faces.models.select", &face_models::select);
  map.insert_or_assign("faces.enable", &face_models::enable);
}

}  // namespace engine::cmd::internal
