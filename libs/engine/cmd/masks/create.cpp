// The commands that create masks and give their components a shape:
// mask.add, mask.addComponent, mask.brushStroke, mask.update and
// mask.sampleColor.

#include <string>

#include "develop/settings_json.hpp"
#include "engine/cmd/masks/masks.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"
#include "pipeline/render.hpp"

namespace engine::cmd::masks {
namespace create_impl {

namespace sh = ::develop::settings::shape;
using ::develop::settings::MaskComponent;
using ::develop::settings::MaskOp;

// A missing `kind`, or one that is not a string, falls back without an error. mask_add falls back
// to "radial", mask_add_component to "brush".
std::string kind_of(const json::Value& params, std::string_view fallback) {
  const json::Value* k = params.find("kind");
  return k && k->is_string() ? k->as_string() : std::string(fallback);
}

// A missing `op` is read as "add". One that is given but cannot be read is an error, not a silent
// default.
std::expected<MaskOp, EngineError> op_of(const json::Value& params, std::string_view id) {
  const json::Value* v = params.find("op");
  auto op = json::from_value<MaskOp>(v ? *v : json::Value("add"));
  if (!op) return std::unexpected(bad(id, op.error().reason()));
  return *op;
}

// Adds a stroke to the target mask and creates the mask or its Brush component where there is
// none. All of it happens in a copy that is committed once, so a new mask and its first stroke
// form a single edit.
R brush_stroke(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.brushStroke";
  auto points = points_param(p, "points");
  if (!points) return std::unexpected(bad(kId, "missing points"));
  ::develop::settings::BrushStroke stroke;
  stroke.points = std::move(*points);
  stroke.size = number_param(p, "size").value_or(0.03);
  stroke.feather = number_param(p, "feather").value_or(50.0);
  stroke.flow = number_param(p, "flow").value_or(100.0);
  stroke.density = number_param(p, "density").value_or(100.0);
  stroke.erase = flag(p, "erase", false);
  stroke.auto_mask = flag(p, "autoMask", false);
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  DevelopSettings copy = current(s, *a);
  std::optional<std::uint64_t> target = index_param(p, "id");
  // A given `id` goes before the selected mask. An id that matches no mask is no error here,
  // unlike in mask.addComponent: the search gives null and a new mask is made, under a fresh id
  // and not the one asked for.
  if (!target && s.selected_mask) target = *s.selected_mask;
  Mask* m = target ? find_mask(copy, *target) : nullptr;
  std::optional<std::uint32_t> created;
  if (!m) {
    auto fresh = new_mask_id(copy, kId);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    Mask mask;
    mask.id = *fresh;
    mask.name = "Mask " + std::to_string(*fresh);
    copy.masks.push_back(std::move(mask));
    // The pointer is taken after push_back, which may move the list's elements. It stays valid to
    // the commit because no further mask is added to the copy.
    m = &copy.masks.back();
    created = *fresh;
  }
  sh::Brush* brush = nullptr;
  // Walks back from the last component and stops at the first Brush it meets, so the stroke joins
  // the newest one even if another shape was added after it. With brush, radial, brush the third
  // is used; with brush, radial the first.
  for (auto it = m->components.rbegin(); it != m->components.rend() && !brush; ++it) brush = it->shape.get_if<sh::Brush>();
  if (brush) {
    brush->strokes.push_back(std::move(stroke));
  } else {
    MaskComponent c;
    c.shape = MaskShape(sh::Brush{{std::move(stroke)}});
    m->components.push_back(std::move(c));
  }
  if (auto r = commit(s, *a, std::move(copy), "Brush"); !r) return std::unexpected(std::move(r.error()));
  // The selection changes only after a successful commit, and only for a new mask; a stroke on a
  // mask given by id leaves the selection alone.
  if (created) s.selected_mask = *created;
  return active_json(s);
}

// Replaces the component's shape as a whole, without merging it with the old one; the component's
// op, invert and name stay. The shape is stored as given, and no segmentation is started from
// here. `component` defaults to 0.
R update(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.update";
  const json::Value* given = p.find("shape");
  auto shape = json::from_value<MaskShape>(given ? *given : json::Value());
  if (!shape) return std::unexpected(bad(kId, shape.error().reason()));
  const std::uint64_t index = index_param(p, "component").value_or(0);
  auto mask = mask_id(p, s.selected_mask, kId);
  if (!mask) return std::unexpected(std::move(mask.error()));
  return masks_edit(s, kId, *mask, "Edit Mask", [&](Mask& m) -> std::expected<void, EngineError> {
    // The index is unsigned, so this one bound is enough; it also refuses index 0 on a mask
    // without components.
    if (index >= m.components.size()) return std::unexpected(bad(kId, "no such component"));
    m.components[index].shape = std::move(*shape);
    return {};
  });
}

// Picks a colour at a point of the photo and stores it in a Color Range component. The sample is
// made before the mask is edited, so a failed load or a point outside the photo changes nothing.
R sample_color(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.sampleColor";
  auto x = f64_req(p, "x", kId);
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = f64_req(p, "y", kId);
  if (!y) return std::unexpected(std::move(y.error()));
  const bool add = flag(p, "add", false);
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  // The sampling render fits 384 × 384: the thumbnail level is enough.
  auto image = s.source_now(*a, media::SourceLevel::Thumb);
  if (!image) return std::unexpected(EngineError::message_text(std::move(image.error())));
  const auto facts = media::pipeline_info(s.source_info(*a));
  const DevelopSettings settings = current(s, *a);
  pipeline::RenderRequest request;
  request.width = 384;
  request.height = 384;
  // The coordinates are not checked beforehand: an empty sample is what tells that the point
  // missed the photo.
  auto sample = pipeline::color_range_sample(**image, facts, settings, request, *x, *y);
  if (!sample) return std::unexpected(bad(kId, "the point is outside the photo"));
  auto mask = mask_id(p, s.selected_mask, kId);
  if (!mask) return std::unexpected(std::move(mask.error()));
  const auto index = index_param(p, "component");
  // Carries the resulting samples out of the edit callback for the reply; it is read only once the
  // edit has succeeded.
  std::vector<std::array<double, 3>> after;
  auto r = masks_edit(s, kId, *mask, "Color Range", [&](Mask& m) -> std::expected<void, EngineError> {
    sh::ColorRange* range = nullptr;
    // A component named by the caller must itself be a Color Range, and no other is tried in its
    // place. Without a name the first one from the front is taken, while object_point searches
    // from the back.
    if (index) {
      if (*index < m.components.size()) range = m.components[*index].shape.get_if<sh::ColorRange>();
      if (!range) return std::unexpected(bad(kId, "not a colour range component"));
    } else {
      // The assignment inside the condition resets `range` for each component, so a null after the
      // loop means that none matched.
      for (auto& c : m.components)
        if ((range = c.shape.get_if<sh::ColorRange>())) break;
      if (!range) return std::unexpected(bad(kId, "the mask has no colour range"));
    }
    // Without `add` the new sample replaces the whole list. With it the list grows to five at
    // most; a sixth sample is left out without an error, and the reply shows the five that are
    // kept.
    if (!add) range->samples = {*sample};
    else if (range->samples.size() < 5) range->samples.push_back(*sample);
    after = range->samples;
    return {};
  });
  if (!r) return r;
  json::Array list;
  for (const auto& c : after) list.push_back(json::Array{json::Value(c[0]), json::Value(c[1]), json::Value(c[2])});
  return json::Value(json::Object{{"samples", json::Value(std::move(list))}});
}

}  // namespace create_impl

// Creates a mask with one component and selects it. The order matters: resolve_ai can refuse or
// fill the shape before anything is stored, while clicks for the worker are queued only after the
// commit, when the mask has its id.
R mask_add(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.add";
  auto shape = shape_from(create_impl::kind_of(p, "radial"), p, kId);
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto later = resolve_ai(s, *shape, kId);
  if (!later) return std::unexpected(std::move(later.error()));
  std::optional<std::string> name;
  if (const json::Value* n = p.find("name"); n && n->is_string()) name = n->as_string();
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  // A text prompt ends here without storing a mask or moving the selection; only the photo's JSON
  // with `pending` goes back.
  if (later->kind == Later::Kind::Text) {
    auto m = require_model(s);
    if (!m) return std::unexpected(std::move(m.error()));
    return queue_text(s, std::nullopt, "add", name, later->text);
  }
  // A refused AI mask leaves nothing behind: the model is asked for before
  // the mask is stored.
  if (later->kind == Later::Kind::Clicks) {
    if (auto m = require_model(s); !m) return std::unexpected(std::move(m.error()));
  }
  DevelopSettings copy = current(s, *a);
  // The id is chosen from the same copy that will receive the mask. It also makes the default
  // name: id 3 gives "Mask 3".
  auto fresh = new_mask_id(copy, kId);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  Mask mask;
  mask.id = *fresh;
  mask.name = name ? *name : "Mask " + std::to_string(*fresh);
  ::develop::settings::MaskComponent c;
  c.shape = std::move(*shape);
  mask.components.push_back(std::move(c));
  copy.masks.push_back(std::move(mask));
  if (auto r = commit(s, *a, std::move(copy), "Add Mask"); !r) return std::unexpected(std::move(r.error()));
  s.selected_mask = *fresh;
  // The selection is already set, so active_json describes the new state. The component index is 0
  // because the mask was built with exactly one.
  return queue_later(s, *later, *fresh, 0, active_json(s));
}

// Adds a component to an existing mask. Parameters, mask and model are checked before the edit; a
// text prompt leaves by way of queue_text, and everything else is stored by masks_edit, whose
// reply goes through queue_later.
R mask_add_component(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.addComponent";
  const std::string kind = create_impl::kind_of(p, "brush");
  auto op = create_impl::op_of(p, kId);
  if (!op) return std::unexpected(std::move(op.error()));
  auto mask = mask_id(p, s.selected_mask, kId);
  if (!mask) return std::unexpected(std::move(mask.error()));
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  {
    // Looks the mask up before resolve_ai, so a wrong id is refused before the model runs or the
    // photo is prepared. The block lets go of the settings copy at once.
    DevelopSettings now = current(s, *a);
    if (!find_mask(now, *mask)) return std::unexpected(bad(kId, "no mask " + std::to_string(*mask)));
  }
  auto shape = shape_from(kind, p, kId);
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto later = resolve_ai(s, *shape, kId);
  if (!later) return std::unexpected(std::move(later.error()));
  if (later->kind == Later::Kind::Text || later->kind == Later::Kind::Clicks) {
    if (auto m = require_model(s); !m) return std::unexpected(std::move(m.error()));
    if (later->kind == Later::Kind::Text) {
      // op_of has already accepted this value, so its plain text can be passed on for the later
      // command; a missing op becomes "add" here as well.
      const json::Value* o = p.find("op");
      return queue_text(s, static_cast<std::uint32_t>(*mask), o && o->is_string() ? o->as_string() : "add",
                        std::nullopt, later->text);
    }
  }
  const bool invert = flag(p, "invert", false);
  std::size_t index = 0;
  auto r = masks_edit(s, kId, *mask, "Edit Mask", [&](Mask& m) -> std::expected<void, EngineError> {
    ::develop::settings::MaskComponent c;
    // The shape is moved out of the enclosing function, so this callback must not run twice.
    c.shape = std::move(*shape);
    c.op = *op;
    c.invert = invert;
    m.components.push_back(std::move(c));
    // The index is known only inside the edit, where the list is final: two components before make
    // three after, and the new one is number 2. queue_later needs it to address the worker's
    // answer.
    index = m.components.size() - 1;
    return {};
  });
  if (!r) return r;
  return queue_later(s, *later, static_cast<std::uint32_t>(*mask), index, std::move(*r));
}

// mask_add and mask_add_component are also the commands through which the answer to a queued text
// prompt is applied.
void add_create(std::vector<std::pair<std::string_view, Handler>>& out) {
  out.emplace_back("mask.add", &mask_add);
  out.emplace_back("mask.addComponent", &mask_add_component);
  out.emplace_back("mask.brushStroke", &create_impl::brush_stroke);
  out.emplace_back("mask.update", &create_impl::update);
  out.emplace_back("mask.sampleColor", &create_impl::sample_color);
}

}  // namespace engine::cmd::masks
