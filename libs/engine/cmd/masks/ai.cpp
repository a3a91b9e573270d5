// The AI mask commands and the helpers that decide how an Object or
// Describe selection gets its segmentation. The AI mask service says why
// the model cannot run (no folder, not installed, downloading). Clicks run
// on the AI-mask worker: waited for in a session without a user interface,
// queued (the answer `pending`) when the service works in the background.
// Text prompts take the same road; their answer is applied by the poll
// through mask.add or mask.addComponent. Detail passes run on the worker too
// and add to the component's detail patches. A selection that already
// carries a stored segmentation needs no model and is kept.

#include <cstdio>

#include "engine/cmd/masks/masks.hpp"
#include "engine/media/render_job.hpp"
#include "engine/segment/session_ops.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"

namespace engine::cmd::masks {

namespace sh = ::develop::settings::shape;

// Passes on the segmenter's own error unchanged, so its reason reaches the user. The callers here
// test only for success; the path comes back as plain text.
std::expected<std::string, EngineError> require_model(Session& s) {
  auto m = s.segmenter.require_model();
  if (!m) return std::unexpected(std::move(m.error()));
  return m->string();
}

// Computes the segmentation within the call and returns it, where segment_clicks_later only queues
// the work. The model is asked for first, so a model that cannot run is reported with the
// segmenter's own error and not as a message text wrapped around a failed computation.
std::expected<::develop::segmask::SegMask, EngineError> clicks_mask(Session& s, catalog::model::PhotoId photo,
                                                                    const std::vector<::develop::settings::Point>& include,
                                                                    const std::vector<::develop::settings::Point>& exclude) {
  auto dir = s.segmenter.require_model();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto seg = segment::segment_clicks(s, photo, segment::clicks_of(include, exclude));
  if (!seg) return std::unexpected(EngineError::message_text(std::move(seg.error())));
  return std::move(*seg);
}

// Settles the shape before it is stored and may change it in place. An empty Later means that
// nothing is left to queue: the shape needed no model, had no clicks yet, or has just received its
// segmentation here. Kind::Clicks means that the caller stores the shape and then calls
// queue_later; Kind::Text means that it stores nothing and calls queue_text.
std::expected<Later, EngineError> resolve_ai(Session& s, MaskShape& shape, std::string_view id) {
  if (!s.active()) return std::unexpected(bad(id, "no active photo"));
  auto* object = shape.get_if<sh::Object>();
  auto* prompt = shape.get_if<sh::Prompt>();
  // This exit comes before the model check, so a brush or radial mask, or a selection that brings
  // its own segmentation, can be added while no model is installed.
  if ((!object && !prompt) || (object && object->seg) || (prompt && prompt->seg)) return Later{};
  if (auto m = require_model(s); !m) return std::unexpected(std::move(m.error()));
  // Without an include click there is nothing to segment, even when exclude clicks are given. The
  // Object is stored without a segmentation and waits for clicks from mask.objectPoint; in the
  // background case the photo is prepared for them now.
  if (object && object->hint.empty()) {
    if (s.segmenter.in_background)
      if (auto r = segment::segment_prepare(s, *s.active()); !r)
        return std::unexpected(EngineError::message_text(std::move(r.error())));
    return Later{};
  }
  if (prompt && s.segmenter.in_background) {
    // Text made only of spaces, tabs and line breaks is refused before anything is queued; an
    // empty text gives npos in the same way.
    if (prompt->text.find_first_not_of(" \t\r\n") == std::string::npos)
      return std::unexpected(EngineError::message_text("describe what to select"));
    // The text is copied into the answer because the callers return after queueing it and drop the
    // shape.
    return Later{Later::Kind::Text, {}, {}, prompt->text};
  }
  if (object && s.segmenter.in_background) {
    // The clicks travel in the Later and the component is stored with none, so until the worker
    // answers the settings show an Object without points. object_point makes up for this by
    // reading pending_clicks.
    Later later{Later::Kind::Clicks, std::move(object->hint), std::move(object->exclude), {}};
    // A moved-from vector has no guaranteed content, so both lists are cleared explicitly before
    // the shape is stored.
    object->hint.clear();
    object->exclude.clear();
    return later;
  }
  // Waiting for the model: the mask is computed here.
  if (prompt) {
    auto found = segment::segment_text(s, *s.active(), prompt->text);
    if (!found) return std::unexpected(EngineError::message_text(std::move(found.error())));
    // The result has two layers: the outer one fails when the run failed, the inner one is empty
    // when the run succeeded but matched nothing. Each gets its own message, and the second quotes
    // the prompt.
    if (!*found)
      return std::unexpected(EngineError::message_text("nothing matching “" + prompt->text + "” was found in this photo"));
    prompt->seg = std::move(**found);
    return Later{};
  }
  // Only an Object with at least one include click gets this far, since every prompt has returned
  // above; that is why the pointer is used without a check.
  auto seg = clicks_mask(s, *s.active(), object->hint, object->exclude);
  if (!seg) return std::unexpected(std::move(seg.error()));
  object->seg = std::move(*seg);
  return Later{};
}

// Queues a text selection and stores nothing itself. An empty `mask` stands for a new mask, as
// mask_add passes it; mask_add_component gives its mask id and the op for joining. The reply is
// the active photo's JSON with `pending` added, so a client reads it like the reply to an ordinary
// edit.
R queue_text(Session& s, std::optional<std::uint32_t> mask, const std::string& op, std::optional<std::string> name,
             const std::string& text) {
  auto a = s.active();
  if (!a) return std::unexpected(EngineError::message_text("no active photo"));
  if (auto r = segment::segment_text_later(s, *a, mask, op, std::move(name), text); !r)
    return std::unexpected(EngineError::message_text(std::move(r.error())));
  json::Object o = active_json(s).as_object();
  o.insert_or_assign("pending", true);
  return json::Value(std::move(o));
}

// Call this after the edit is committed, because the worker's answer is addressed by mask id and
// component index. Kinds other than Clicks hand the result back untouched, so the callers need not
// tell them apart.
R queue_later(Session& s, const Later& later, std::uint32_t mask, std::size_t component, json::Value result) {
  if (later.kind != Later::Kind::Clicks) return result;
  if (!s.active()) return std::unexpected(EngineError::message_text("no active photo"));
  // Both callers have already asked for the model before their commit, so a model that is missing
  // from the start is refused there, with no edit made.
  if (auto m = require_model(s); !m) return std::unexpected(std::move(m.error()));
  if (auto r = segment::segment_clicks_later(s, *s.active(), mask, component, later.include, later.exclude); !r)
    return std::unexpected(EngineError::message_text(std::move(r.error())));
  // Only an object can carry the `pending` key; any other result goes back as it is, with the
  // clicks queued all the same.
  if (result.is_object()) {
    json::Object o = result.as_object();
    o.insert_or_assign("pending", true);
    return json::Value(std::move(o));
  }
  return result;
}

namespace ai_impl {

json::Value counts(std::size_t include, std::size_t exclude) {
  return json::Value(json::Object{{"include", static_cast<std::uint64_t>(include)},
                                  {"exclude", static_cast<std::uint64_t>(exclude)}});
}

// Adds one click to an Object component and segments again from the whole list of clicks, not from
// the new one alone. With a background service the list goes to the worker and the settings stay
// as they are; otherwise the mask is computed here and stored through masks_edit.
R object_point(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.objectPoint";
  auto x = f64_req(p, "x", kId);
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = f64_req(p, "y", kId);
  if (!y) return std::unexpected(std::move(y.error()));
  // The test is written as a negated range so that NaN is refused too: each comparison with NaN is
  // false. The borders 0 and 1 belong to the photo.
  if (!(*x >= 0 && *x <= 1 && *y >= 0 && *y <= 1)) return std::unexpected(bad(kId, "the point is outside the photo"));
  const bool exclude = flag(p, "exclude", false);
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto mask = mask_id(p, s.selected_mask, kId);
  if (!mask) return std::unexpected(std::move(mask.error()));
  DevelopSettings d = current(s, *a);
  Mask* m = find_mask(d, *mask);
  if (!m) return std::unexpected(bad(kId, "no mask " + std::to_string(*mask)));
  std::optional<std::size_t> index;
  // Searches from the end, so the most recently added Object gets the click. The index is tested
  // before it is lowered: three components give 2, 1, 0, and an empty list ends at once without
  // wrapping below zero.
  for (std::size_t i = m->components.size(); i-- > 0;)
    if (m->components[i].shape.get_if<sh::Object>()) {
      index = i;
      break;
    }
  if (!index) return std::unexpected(bad(kId, "the mask has no Object selection (add one first)"));
  const auto& shape = *m->components[*index].shape.get_if<sh::Object>();
  auto include = shape.hint;
  auto excluded = shape.exclude;
  // Clicks still with the worker are not in the settings. When they belong to the same photo, mask
  // and component they replace the stored lists as the starting point; otherwise a second quick
  // click would be sent without the first.
  if (const auto& pending = s.segmenter.pending_clicks;
      pending && pending->photo == a->value && pending->mask == static_cast<std::int64_t>(*mask) &&
      pending->component == *index) {
    include = pending->points;
    excluded = pending->exclude;
  }
  // Include and exclude clicks count together, before the new one is added: 40 and 23 make 63 and
  // let one more in, 40 and 24 are refused.
  if (include.size() + excluded.size() >= 64)
    return std::unexpected(EngineError::message_text("an Object selection takes at most 64 clicks; start a new one"));
  (exclude ? excluded : include).push_back({*x, *y});
  // Stays empty while there are only exclude clicks. The component is then stored without a
  // segmentation, and no model is asked for.
  std::optional<::develop::segmask::SegMask> seg;
  if (!include.empty()) {
    if (s.segmenter.in_background) {
      if (auto r = require_model(s); !r) return std::unexpected(std::move(r.error()));
      if (auto r = segment::segment_clicks_later(s, *a, static_cast<std::uint32_t>(*mask), *index, include, excluded); !r)
        return std::unexpected(EngineError::message_text(std::move(r.error())));
      // The counts already include the click just queued, although the stored component does not
      // have it yet.
      json::Object o = counts(include.size(), excluded.size()).as_object();
      o.insert_or_assign("pending", true);
      return json::Value(std::move(o));
    }
    auto made = clicks_mask(s, *a, include, excluded);
    if (!made) return std::unexpected(std::move(made.error()));
    seg = std::move(*made);
  }
  const std::size_t n_in = include.size(), n_out = excluded.size();
  auto r = masks_edit(s, kId, *mask, "Object Mask", [&](Mask& target) -> std::expected<void, EngineError> {
    auto& c = target.components[*index];
    // The Object is built anew below, so `edge`, which a click must not change, is carried over
    // from the old shape. A field that is not set here falls back to its default.
    const double edge = c.shape.get_if<sh::Object>() ? c.shape.get_if<sh::Object>()->edge : 0.0;
    sh::Object o;
    o.hint = include;
    o.exclude = excluded;
    o.seg = seg;
    o.edge = edge;
    c.shape = MaskShape(std::move(o));
    return {};
  });
  if (!r) return r;
  return counts(n_in, n_out);
}

// Starts a detail pass for one component. The settings are read only to find the mask and the
// component; nothing is committed here.
R refine_detail(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.refineDetail";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto mask = mask_id(p, s.selected_mask, kId);
  if (!mask) return std::unexpected(std::move(mask.error()));
  DevelopSettings d = current(s, *a);
  Mask* m = find_mask(d, *mask);
  if (!m) return std::unexpected(bad(kId, "no mask " + std::to_string(*mask)));
  std::optional<std::uint64_t> index = index_param(p, "component");
  if (!index) {
    // With no `component` given, the last Object or Describe selection is taken, by the same
    // downward search as in object_point.
    for (std::size_t i = m->components.size(); i-- > 0;)
      if (m->components[i].shape.get_if<sh::Object>() || m->components[i].shape.get_if<sh::Prompt>()) {
        index = i;
        break;
      }
    if (!index) return std::unexpected(bad(kId, "the mask has no Object or Describe selection"));
  }
  if (auto r = require_model(s); !r) return std::unexpected(std::move(r.error()));
  auto started = segment::segment_detail(s, *a, static_cast<std::uint32_t>(*mask), *index);
  if (!started) return std::unexpected(EngineError::message_text(std::move(started.error())));
  return json::Value(json::Object{{"started", *started}});
}

R prepare(Session& s, const json::Value&) {
  if (!s.active()) return std::unexpected(bad("segment.prepare", "no active photo"));
  if (auto r = require_model(s); !r) return std::unexpected(std::move(r.error()));
  if (auto r = segment::segment_prepare(s, *s.active()); !r)
    return std::unexpected(EngineError::message_text(std::move(r.error())));
  // `busy` is read after the request was made, so it tells the state that the request led to.
  return json::Value(json::Object{{"busy", s.segmenter.busy()}});
}

// Only reads the segmenter's state: it needs no active photo and has no error path. `dir` and
// `remote` are null when there is no value for them, so a client finds the same keys each time.
R status(Session& s, const json::Value&) {
  auto& g = s.segmenter;
  json::Object o;
  o.insert_or_assign("available", true);
  o.insert_or_assign("installed", g.installed());
  o.insert_or_assign("dir", g.model_dir ? json::Value(g.model_dir->string()) : json::Value());
  auto remote = g.remote_endpoint();
  o.insert_or_assign("remote", remote ? json::Value(*remote) : json::Value());
  o.insert_or_assign("loaded", g.loaded());
  o.insert_or_assign("busy", g.busy());
  o.insert_or_assign("analyzing", g.analyzing());
  o.insert_or_assign("sizeBytes", segment::kModelBytes);
  o.insert_or_assign("license", std::string(segment::kLicense));
  o.insert_or_assign("licenseUrl", std::string(segment::kLicenseUrl));
  o.insert_or_assign("mirrors", static_cast<std::uint64_t>(g.mirrors().size()));
  o.insert_or_assign("download", g.download_status().to_json());
  return json::Value(std::move(o));
}

R download(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "segment.model.download";
  const json::Value* ack = p.find("acknowledged");
  // The user's agreement has to be an explicit true. A missing key, a value that is not a boolean
  // and false are all refused: the first if_bool test looks for a null pointer, the second reads
  // the value.
  if (!ack || !ack->if_bool() || !*ack->if_bool()) {
    char size[16];
    // Decimal gigabytes with one digit after the point: 3,400,000,000 bytes would read "3.4".
    std::snprintf(size, sizeof size, "%.1f", static_cast<double>(segment::kModelBytes) / 1e9);
    return std::unexpected(bad(kId, "the SAM 3 model is a " + std::string(size) + " GB download under Meta's " +
                                        std::string(segment::kLicense) + " (" + std::string(segment::kLicenseUrl) +
                                        "): pass `acknowledged: true` once the user has agreed to download it"));
  }
  auto started = s.segmenter.start_download(s.activity);
  if (!started) return std::unexpected(EngineError::message_text(std::move(started.error())));
  // `installed` and `downloading` are read after the start, so this one reply shows where things
  // stand even when `started` is false.
  return json::Value(json::Object{{"started", *started},
                                  {"installed", s.segmenter.installed()},
                                  {"downloading", s.segmenter.download_status().running}});
}

R cancel(Session& s, const json::Value&) {
  return json::Value(json::Object{{"cancelled", s.segmenter.cancel_download()}});
}

}  // namespace ai_impl

// The list keeps string_views, so the names must outlive it; string literals do.
void add_ai(std::vector<std::pair<std::string_view, Handler>>& out) {
  out.emplace_back("mask.objectPoint", &ai_impl::object_point);
  out.emplace_back("mask.refineDetail", &ai_impl::refine_detail);
  out.emplace_back("segment.prepare", &ai_impl::prepare);
  out.emplace_back("segment.model.status", &ai_impl::status);
  out.emplace_back("segment.model.download", &ai_impl::download);
  out.emplace_back("segment.model.cancel", &ai_impl::cancel);
}

}  // namespace engine::cmd::masks
