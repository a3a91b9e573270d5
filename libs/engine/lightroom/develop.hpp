// The develop settings of one Lightroom catalog image: its Lua develop table
// converted through the Camera Raw conversion, the crop carried from
// Lightroom's unoriented frame into the photo's, and merged into the photo.
//
//   engine::lightroom_catalog::develop_image(photo, image, clock, warnings, unmapped);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/photo.hpp"
#include "engine/lightroom/read.hpp"
#include "json/value.hpp"

namespace engine::lightroom_catalog {

// The orientations of Lightroom's two-letter codes ("AB" … "DA").
enum class LrOrientation : std::uint8_t { Normal, FlipH, Rotate180, FlipV, Transpose, Rotate90, Transverse, Rotate270 };
LrOrientation orientation_of(const json::Value& image_row);

// correct_crop: the crop at /crop/geometry of partial settings carried into
// the oriented frame and turned by its angle (aspect: Lightroom's width
// over height); unchanged when there is none or nothing to do.
void correct_crop(json::Value& partial, LrOrientation orientation, double aspect);

// DevelopMemo: what develop_image made of a settings text from a starting
// record, for the other images of a batch with the same text, frame and
// start (most images of a catalog keep the same few develop texts). The
// texts are not copied: the images must outlive the memo. Safe to share
// between threads.
class DevelopMemo {
 public:
  DevelopMemo();
  ~DevelopMemo();
  DevelopMemo(const DevelopMemo&) = delete;
  DevelopMemo& operator=(const DevelopMemo&) = delete;
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// develop_image: converts the image's settings onto the photo (its develop
// settings and `edited` = clock); a text that cannot be read adds the
// warning "image {} settings: {}" and leaves the photo alone. What did not
// carry over goes to `unmapped` under the image id. `tree`, when given, is
// the JSON tree of the photo's settings (their to_json). With a tree, a
// memo gives the photo the very record an earlier image with the same text
// and frame made from the same start; `start` is the photo's settings
// record, or none for default settings made for this photo alone.
void develop_image(catalog::model::Photo& photo, const CatalogPhoto& image, const std::string& clock,
                   std::vector<std::string>& warnings, std::map<std::int64_t, std::vector<std::string>>& unmapped,
                   const json::Value* tree = nullptr, DevelopMemo* memo = nullptr,
                   const catalog::model::Settings& start = nullptr);

// default_tree: the JSON tree of default develop settings, written once.
const json::Value& default_tree();

}  // namespace engine::lightroom_catalog
