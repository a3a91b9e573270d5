// The mask, segmentation, spot and red-eye commands: the rows of the command
// table that edit the local adjustments, retouch spots and red-eye
// corrections of the active photo, and the helpers they share.
//
// Every command acts on the active photo only. A mask is named by its id
// (`id`, else the session's selected mask), a spot or an eye by its index.
// Each change works on a copy of the photo's settings and is committed as
// its last step with one undo label, so an error leaves everything as it
// was.
//
//   s.execute("mask.add", json::Object{{"kind", "radial"}});   // {"activeMask": 1}
//   s.execute("mask.adjust", json::Object{{"values", json::Object{{"exposure", 1.0}}}});
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "develop/masks.hpp"
#include "develop/settings.hpp"
#include "engine/cmd/command.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::masks {

using ::develop::settings::DevelopSettings;
using ::develop::settings::Mask;
using ::develop::settings::MaskShape;
using R = std::expected<json::Value, EngineError>;

// specs: the 32 rows of this family, in table order.
std::vector<const CommandSpec*> specs();
// ids: the 32 ids, in table order.
const std::vector<std::string_view>& ids();

// ---- shared readers (table.cpp)

// mask_id: `id` when it is a non-negative JSON integer, else the selected
// mask, else "no mask selected (give `id`)".
std::expected<std::uint64_t, EngineError> mask_id(const json::Value& params, std::optional<std::uint32_t> active,
                                                  std::string_view id);
// index_param: a non-negative JSON integer at `key`, else none.
std::optional<std::uint64_t> index_param(const json::Value& params, std::string_view key);
// number_param: a JSON number at `key`, else none.
std::optional<double> number_param(const json::Value& params, std::string_view key);
// pair_param: an array whose first two elements are numbers, else none.
std::optional<::develop::settings::Point> pair_param(const json::Value& params, std::string_view key);
// flag: JSON true or false at `key`, else `fallback`.
bool flag(const json::Value& params, std::string_view key, bool fallback);
// points_param: the usable [x, y] elements of an array (none when `key` is
// not an array).
std::optional<std::vector<::develop::settings::Point>> points_param(const json::Value& params, std::string_view key);
// find_mask: the first mask with this id.
Mask* find_mask(DevelopSettings& settings, std::uint64_t id);
// current: a copy of the active photo's settings (the defaults without any).
DevelopSettings current(const Session& s, catalog::model::PhotoId photo);
// commit: the settings stored for the active photo under `label`.
std::expected<void, EngineError> commit(Session& s, catalog::model::PhotoId photo, DevelopSettings settings,
                                        std::string_view label);
// active_json: {"activeMask": the selected mask or null}.
json::Value active_json(const Session& s);
// new_mask_id: next_mask_id of the settings, or "too many masks" when the
// largest id is already the last one.
std::expected<std::uint32_t, EngineError> new_mask_id(const DevelopSettings& settings, std::string_view id);

// masks_edit: one mask of the active photo changed by `change` and stored
// as one undo step; {"activeMask"}.
using MaskChange = std::function<std::expected<void, EngineError>(Mask&)>;
R masks_edit(Session& s, std::string_view id, std::uint64_t mask, std::string_view label, const MaskChange& change);

// spot_index: `index` (non-negative integer) or the selected spot, checked
// against the active photo's spots.
std::expected<std::size_t, EngineError> spot_index(Session& s, const json::Value& params, std::string_view id);

// ---- shapes (shapes.cpp)

// shape_from: the shape of a kind from loose parameters, every missing or
// unusable one taking its default; only an unknown kind fails.
std::expected<MaskShape, EngineError> shape_from(std::string_view kind, const json::Value& params, std::string_view id);
// seg_param: a stored segmentation given as `seg`, when it reads as one.
std::optional<::develop::segmask::SegMask> seg_param(const json::Value& params);

// ---- AI masks (ai.cpp)

// Later: what is left to do for an AI shape once the mask is stored.
struct Later {
  enum class Kind : std::uint8_t { Nothing, Clicks, Text };
  Kind kind = Kind::Nothing;
  std::vector<::develop::settings::Point> include;
  std::vector<::develop::settings::Point> exclude;
  std::string text;
};
// resolve_ai: decides how a new object or prompt shape gets its
// segmentation (a stored `seg` needs nothing).
std::expected<Later, EngineError> resolve_ai(Session& s, MaskShape& shape, std::string_view id);
// queue_later: queues click prompts for the new component; the result with
// `pending` when it did.
R queue_later(Session& s, const Later& later, std::uint32_t mask, std::size_t component, json::Value result);
// queue_text: queues a text prompt for the active photo (into `mask`, or a
// new mask) and answers with `pending`.
R queue_text(Session& s, std::optional<std::uint32_t> mask, const std::string& op, std::optional<std::string> name,
             const std::string& text);
// require_model: the AI model service's answer for the session.
std::expected<std::string, EngineError> require_model(Session& s);
// clicks_mask: the AI mask grid of clicks on a photo, computed now by the
// local model (the model folder required first).
std::expected<::develop::segmask::SegMask, EngineError> clicks_mask(Session& s, catalog::model::PhotoId photo,
                                                                    const std::vector<::develop::settings::Point>& include,
                                                                    const std::vector<::develop::settings::Point>& exclude);

// ---- handlers, registered by id
void add_create(std::vector<std::pair<std::string_view, Handler>>& out);   // create.cpp
void add_list(std::vector<std::pair<std::string_view, Handler>>& out);     // list.cpp
void add_ai(std::vector<std::pair<std::string_view, Handler>>& out);       // ai.cpp
void add_spots(std::vector<std::pair<std::string_view, Handler>>& out);    // spots.cpp
void add_redeye(std::vector<std::pair<std::string_view, Handler>>& out);   // redeye.cpp

// family: the ids of the family's commands, which act on the active photo
// only and also take `ids` naming it.
const std::vector<std::string_view>& family();

// pending add/addComponent steps shared with ai.cpp
R mask_add(Session& s, const json::Value& params);
R mask_add_component(Session& s, const json::Value& params);

}  // namespace engine::cmd::masks

