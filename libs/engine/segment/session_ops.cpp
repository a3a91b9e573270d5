/*
 * Turns a photo and a prompt into a worker job, and the worker's answer into a mask edit. Every
 * job is built by segment_job; segment_wait gives it a private reply and blocks, while
 * segment_queue directs the answer to the shared outcomes that segment_poll drains into
 * apply_outcome. A queued job carries a Tag with what is needed to judge later whether the answer
 * still fits: clicks are held against pending_clicks, text against the active photo, and detail
 * against the component's stripped shape. Accepted answers are stored through set_develop or the
 * mask commands.
 */
#include "engine/segment/session_ops.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/log.hpp"
#include "develop/settings_json.hpp"
#include "engine/session/session.hpp"
#include "json/record.hpp"

namespace engine::segment {

namespace {

namespace sh = ::develop::settings::shape;
using ::develop::segmask::SegMask;
using ::develop::settings::DevelopSettings;
using ::develop::settings::MaskShape;
using catalog::model::PhotoId;

constexpr std::string_view kTooLong = "the AI model took too long; try again";
constexpr std::string_view kLog = "engine::segment";

// source_identity: the photo's content hash, else "demo:{scene}", else
// "file:{path}:{size}".
std::string source_identity(const catalog::model::Photo& p) {
  // The hash comes first because it stays the same when the file is moved, which the path form
  // does not.
  if (p.content_hash) return *p.content_hash;
  if (const auto* demo = std::get_if<catalog::model::DemoSource>(&p.source)) return "demo:" + std::to_string(demo->scene);
  // A source without a path still gets an identity: with 1234 bytes it is "file::1234".
  const std::string* path = catalog::model::file_path(p.source);
  return "file:" + (path ? *path : std::string()) + ":" + std::to_string(p.file_size);
}

// Gives a copy, with defaults for a photo that has no settings, so callers may alter it without
// touching the catalog.
DevelopSettings settings_of(const Session& s, PhotoId photo) {
  auto d = s.develop_of(photo);
  return d ? *d : DevelopSettings{};
}

using Region = std::optional<std::array<double, 4>>;

// Builds the job without submitting it, and reports a missing model before a missing photo.
// `reply` decides where the answer goes. With a region the render is a window of the photo instead
// of the whole.
std::expected<worker::Job, std::string> segment_job(Session& s, PhotoId photo, worker::Kind kind, Tag tag,
                                                    std::shared_ptr<worker::Outcomes> reply, const Region& region = {}) {
  auto dir = s.segmenter.model_path();
  if (!dir) return std::unexpected(dir.error());
  const catalog::model::Photo* p = s.catalog.photo(photo);
  if (!p) return std::unexpected(std::string("no such photo"));
  DevelopSettings settings = settings_of(s, photo);
  // Cleared before both the hash and the render: editing a mask then leaves the key unchanged, and
  // the model sees the picture without mask adjustments.
  settings.masks.clear();
  worker::Job job;
  // Taken before a region alters the crop below, so a detail job has the same key as the
  // whole-photo job.
  job.key = picture_key(settings.hash64(), photo.value, source_identity(*p));
  // A missing file does not stop the job here; its path is handed on with it. With the error code
  // the check does not throw, and a failed lookup counts as missing.
  if (const std::string* path = catalog::model::file_path(p->source)) {
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) job.missing_file = *path;
  }
  const std::size_t side = s.segmenter.sizes.image_side;
  if (!region) {
    job.render = s.preview_job(photo, side, side, false, settings);
  } else {
    const auto& [x0, y0, x1, y1] = *region;
    // The region takes the place of the user's crop. Angle, flips and the crop constraint are
    // switched off as well, since each could make the render differ from the window that the
    // answer is stored for.
    settings.crop.geometry.rect = {x0, y0, x1, y1};
    settings.crop.geometry.angle = 0;
    settings.crop.flip_h = settings.crop.flip_v = false;
    settings.geometry.constrain_crop = false;
    job.render = s.preview_job(photo, side, side, true, settings);
    if (job.render) {
      // The source level that brings the region to about the model's
      // 1008 pixels.
      const double n = std::trunc(1008.0 / std::max({x1 - x0, y1 - y0, 0.01}));
      // `n` estimates how long the source's longer side must be. A window half the picture wide
      // gives 2016 and uses Preview; one of 0.15 gives about 6720 and uses Full. The 0.01 in the
      // divisor keeps a tiny or empty window from dividing by zero.
      const auto level = n < 521 ? media::SourceLevel::Thumb
                                 : n < 2561 ? media::SourceLevel::Preview : media::SourceLevel::Full;
      job.render->source_ref = s.media.source_ref_with(*p, level, true);
    }
  }
  if (!job.render) return std::unexpected(std::string("no such photo"));
  job.reply = std::move(reply);
  job.kind = std::move(kind);
  job.tag = std::move(tag);
  job.model_dir = std::move(*dir);
  return job;
}

// The sizes are copied before each submit, so a change to segmenter.sizes reaches the worker with
// the next job.
std::expected<void, std::string> submit(Session& s, worker::Job job) {
  s.segmenter.worker.options.sizes = s.segmenter.sizes;
  return s.segmenter.worker.submit(std::move(job));
}

// Success means that the job was accepted; the answer, or its failure, arrives through
// segment_poll.
std::expected<void, std::string> segment_queue(Session& s, PhotoId photo, worker::Kind kind, Tag tag,
                                               const Region& region = {}) {
  auto job = segment_job(s, photo, std::move(kind), std::move(tag), s.segmenter.outcomes, region);
  if (!job) return std::unexpected(job.error());
  return submit(s, std::move(*job));
}

// Blocks the calling thread for up to wait_limit. The reply is private to this call, so a poll
// cannot take the answer and queued answers do not mix in. After a timeout the job is not
// cancelled here, and shared ownership keeps the reply alive for as long as the job holds it.
worker::Result segment_wait(Session& s, PhotoId photo, worker::Kind kind, const Region& region = {}) {
  auto reply = std::make_shared<worker::Outcomes>();
  auto job = segment_job(s, photo, std::move(kind), Tag{}, reply, region);
  if (!job) return std::unexpected(job.error());
  if (auto r = submit(s, std::move(*job)); !r) return std::unexpected(r.error());
  const auto deadline = std::chrono::steady_clock::now() + s.segmenter.wait_limit;
  if (reply->wait_until(deadline) != worker::Outcomes::Wait::Value) return std::unexpected(std::string(kTooLong));
  auto outcomes = reply->drain();
  reply->close();
  // Guards front(), which must not be called on an empty list.
  if (outcomes.empty()) return std::unexpected(std::string(kTooLong));
  return std::move(outcomes.front().result);
}

std::vector<::segment::tracker::Click> model_clicks(const std::vector<Click>& clicks) {
  std::vector<::segment::tracker::Click> out;
  for (const Click& c : clicks)
    out.push_back({static_cast<float>(c.x), static_cast<float>(c.y), static_cast<std::uint8_t>(c.positive ? 1 : 0)});
  return out;
}

// An empty list gives false too, so no clicks at all are refused like exclude clicks alone.
bool any_positive(const std::vector<Click>& clicks) {
  for (const Click& c : clicks)
    if (c.positive) return true;
  return false;
}

// Exact comparison of the coordinates is right here, because both sides are copies of the same
// clicks. Order counts as well.
bool same_points(const std::vector<Point>& a, const std::vector<Point>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
  return true;
}

// edit_tagged_shape: hands the shape of the job's mask component, in a copy
// of the photo's settings, to `edit`; when it changes the shape (returns
// true) the copy is stored as one step under `label`. Nothing when the photo,
// the mask or the component is gone or `edit` declined; else the store's
// answer.
template <class Edit>
std::optional<std::expected<void, EngineError>> edit_tagged_shape(Session& s, const Tag& tag, const char* label,
                                                                  Edit&& edit) {
  const PhotoId photo{tag.photo};
  auto current = s.develop_of(photo);
  if (!current) return std::nullopt;
  // The edit is made on a copy; if `edit` declines, the copy is dropped and the stored settings
  // stay as they were.
  DevelopSettings settings = *current;
  for (auto& m : settings.masks) {
    if (static_cast<std::int64_t>(m.id) != tag.mask) continue;
    // Components may have been removed since the job was queued, so the index is checked against
    // the present list.
    if (tag.component >= m.components.size()) return std::nullopt;
    if (!edit(m.components[tag.component].shape)) return std::nullopt;
    // The move takes away the masks that the loop is walking over, so the function must return
    // right here.
    return s.set_develop(photo, std::make_shared<const DevelopSettings>(std::move(settings)), label);
  }
  return std::nullopt;
}

void apply_clicks(Session& s, worker::Outcome& outcome, Polled& polled) {
  const Tag& tag = outcome.tag;
  const auto& pending = s.segmenter.pending_clicks;
  // An answer to earlier clicks fails this test and leaves the pending record alone, so the answer
  // to the newer clicks can still match it.
  if (!pending || pending->photo != tag.photo || pending->component != tag.component || pending->mask != tag.mask ||
      !same_points(pending->points, tag.points) || !same_points(pending->exclude, tag.exclude))
    return;
  // Cleared before the result is looked at, so that a failure or an empty answer also ends the
  // wait.
  s.segmenter.pending_clicks.reset();
  if (!outcome.result) {
    polled.messages.push_back(std::move(outcome.result.error()));
    return;
  }
  // No selection was found: the old mask stays, without a message.
  if (!*outcome.result) return;
  const auto stored = edit_tagged_shape(s, tag, "Object Mask", [&](MaskShape& shape) {
    const auto* old = shape.get_if<sh::Object>();
    if (!old) return false;
    // Built afresh from the clicks that were asked about. The edge carries over, but the detail
    // patches do not, since they refine the previous selection.
    sh::Object o;
    o.hint = tag.points;
    o.exclude = tag.exclude;
    o.seg = std::move(**outcome.result);
    o.edge = old->edge;
    shape = MaskShape(std::move(o));
    return true;
  });
  // The photo, mask or component is gone, or is no longer an Object. That is dropped silently,
  // whereas a refusal by the store is reported below.
  if (!stored) return;
  if (!*stored) {
    polled.messages.push_back(stored->error().message());
    return;
  }
  polled.changed = true;
  polled.select = static_cast<std::uint32_t>(tag.mask);
}

std::string trim(const std::string& text) {
  // Text of nothing but whitespace comes back empty. Past that check a last non-space character
  // must exist, so the second search cannot fail.
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// apply_text: the found selection becomes a new mask or a component of its
// mask, through the mask commands, while its photo is still the active one.
void apply_text(Session& s, worker::Outcome& outcome, Polled& polled) {
  const Tag& tag = outcome.tag;
  if (!outcome.result) {
    polled.messages.push_back(std::move(outcome.result.error()));
    return;
  }
  // Finding nothing is reported here, unlike for clicks, because no mask has appeared that would
  // show the prompt was answered.
  if (!*outcome.result) {
    polled.messages.push_back("Nothing matching “" + tag.prompt + "” was found in this photo.");
    return;
  }
  const PhotoId photo{tag.photo};
  // The parameters below name no photo, so without this check the mask could be added to whichever
  // photo is active now.
  if (s.active() != photo) {
    polled.messages.push_back("The photo changed before “" + tag.prompt + "” was found; try again.");
    return;
  }
  json::Object params{{"kind", std::string("prompt")},
                      {"text", tag.prompt},
                      {"seg", json::to_value(**outcome.result)}};
  if (tag.name) params.insert_or_assign("name", *tag.name);
  std::string_view command = "mask.add";
  if (tag.target) {
    auto current = s.develop_of(photo);
    // Stays false when the photo has no settings any more, which is then reported as a removed
    // mask.
    bool present = false;
    if (current)
      for (const auto& m : current->masks) present = present || m.id == *tag.target;
    if (!present) {
      polled.messages.push_back("The mask was removed before the selection was found.");
      return;
    }
    // The parameters name no mask either, so the target has to be the selected one before the
    // command runs.
    s.selected_mask = *tag.target;
    params.insert_or_assign("op", tag.op);
    command = "mask.addComponent";
  }
  auto done = s.execute(command, json::Value(std::move(params)));
  if (!done) {
    polled.messages.push_back(done.error().message());
    return;
  }
  polled.changed = true;
  polled.select = s.selected_mask;
}

// The pointer leads into `shape` and is valid only as long as it. Null marks a shape that cannot
// hold detail.
const std::vector<SegMask>* detail_of(const ::develop::settings::MaskShape& shape) {
  if (const auto* o = shape.get_if<sh::Object>()) return &o->detail;
  if (const auto* p = shape.get_if<sh::Prompt>()) return &p->detail;
  return nullptr;
}

// Errors go to the log instead of the poll's messages: the mask is still there, just without the
// finer patch.
void apply_detail(Session& s, worker::Outcome& outcome, Polled& polled) {
  const Tag& tag = outcome.tag;
  if (!outcome.result) {
    base::log::warn(kLog, "SAM 3 detail pass: " + outcome.result.error());
    return;
  }
  if (!*outcome.result || !tag.shape) return;
  const auto stored = edit_tagged_shape(s, tag, "AI Mask Detail", [&](MaskShape& shape) {
    // Both sides are compared without detail and edge. Moving the edge from 25 to -10 while the
    // pass runs keeps the answer welcome; a moved click or a new selection grid makes it stale.
    if (!detail_of(shape) || !(strip_detail(shape) == *tag.shape)) return false;
    // A single new patch replaces whatever patches there were, so repeated passes do not pile up.
    std::vector<SegMask> patches{std::move(**outcome.result)};
    // A shape holds one kind at a time, so just one of these two moves takes place.
    if (auto* o = shape.get_if<sh::Object>()) o->detail = std::move(patches);
    if (auto* p = shape.get_if<sh::Prompt>()) p->detail = std::move(patches);
    return true;
  });
  if (!stored) return;
  if (!*stored) {
    base::log::warn(kLog, "AI mask detail: " + stored->error().message());
    return;
  }
  polled.changed = true;
}

void apply_outcome(Session& s, worker::Outcome outcome, Polled& polled) {
  // A superseded answer is dropped before its tag is read, so neither its result nor its error
  // reaches the user.
  if (outcome.superseded) return;
  switch (outcome.tag.kind) {
    case Tag::Kind::Reply: return;
    case Tag::Kind::Prepare:
      // A prepare job changes no mask, so a failure is all there is to report.
      if (!outcome.result) polled.messages.push_back(std::move(outcome.result.error()));
      return;
    case Tag::Kind::Clicks: apply_clicks(s, outcome, polled); return;
    case Tag::Kind::Text: apply_text(s, outcome, polled); return;
    case Tag::Kind::Detail: apply_detail(s, outcome, polled); return;
  }
}

}  // namespace

std::vector<Click> clicks_of(const std::vector<Point>& points, const std::vector<Point>& exclude) {
  std::vector<Click> out;
  for (const auto& p : points) out.push_back({p.x, p.y, true});
  for (const auto& p : exclude) out.push_back({p.x, p.y, false});
  return out;
}

std::expected<void, std::string> segment_prepare(Session& s, PhotoId photo) {
  // Checked before the mode is chosen, so a missing model is reported at once in both modes.
  if (auto dir = s.segmenter.model_path(); !dir) return std::unexpected(dir.error());
  if (s.segmenter.in_background) {
    Tag tag;
    tag.kind = Tag::Kind::Prepare;
    return segment_queue(s, photo, worker::Prepare{}, std::move(tag));
  }
  auto r = segment_wait(s, photo, worker::Prepare{});
  if (!r) return std::unexpected(r.error());
  return {};
}

// An empty answer becomes an error here, while segment_text passes it on as an empty optional.
std::expected<SegMask, std::string> segment_clicks(Session& s, PhotoId photo, const std::vector<Click>& clicks) {
  if (auto dir = s.segmenter.model_path(); !dir) return std::unexpected(dir.error());
  if (!any_positive(clicks)) return std::unexpected(std::string("click the object to include it first"));
  auto r = segment_wait(s, photo, worker::Clicks{model_clicks(clicks)});
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(std::string("nothing was selected"));
  return std::move(**r);
}

std::expected<void, std::string> segment_clicks_later(Session& s, PhotoId photo, std::uint32_t mask,
                                                      std::uint64_t component, const std::vector<Point>& points,
                                                      const std::vector<Point>& exclude) {
  if (auto dir = s.segmenter.model_path(); !dir) return std::unexpected(dir.error());
  // `points` are the positive clicks, so this is the same rule as any_positive; exclude clicks
  // alone select nothing.
  if (points.empty()) return std::unexpected(std::string("click the object to include it first"));
  Tag tag;
  tag.kind = Tag::Kind::Clicks;
  tag.points = points;
  tag.exclude = exclude;
  tag.photo = photo.value;
  tag.component = component;
  tag.mask = mask;
  if (auto r = segment_queue(s, photo, worker::Clicks{model_clicks(clicks_of(points, exclude))}, std::move(tag)); !r)
    return r;
  // Recorded only after the job was accepted, so a refused job leaves the earlier record standing.
  // The values must equal those in the tag, because apply_clicks compares the two.
  s.segmenter.pending_clicks = PendingClicks{points, exclude, photo.value, component, mask};
  return {};
}

std::expected<std::optional<SegMask>, std::string> segment_text(Session& s, PhotoId photo, const std::string& text) {
  if (auto dir = s.segmenter.model_path(); !dir) return std::unexpected(dir.error());
  const std::string prompt = trim(text);
  if (prompt.empty()) return std::unexpected(std::string("describe what to select"));
  // The empty optional for no match passes through unchanged, so the caller decides what to say
  // about it.
  return segment_wait(s, photo, worker::Text{prompt});
}

std::expected<void, std::string> segment_text_later(Session& s, PhotoId photo, std::optional<std::uint32_t> mask,
                                                    const std::string& op, std::optional<std::string> name,
                                                    const std::string& text) {
  if (auto dir = s.segmenter.model_path(); !dir) return std::unexpected(dir.error());
  const std::string prompt = trim(text);
  if (prompt.empty()) return std::unexpected(std::string("describe what to select"));
  // The trimmed prompt goes into the tag as well as the job, since apply_text needs it for its
  // messages and for the mask it creates.
  Tag tag;
  tag.kind = Tag::Kind::Text;
  tag.op = op;
  tag.prompt = prompt;
  tag.name = std::move(name);
  tag.target = mask;
  tag.photo = photo.value;
  return segment_queue(s, photo, worker::Text{prompt}, std::move(tag));
}

::develop::settings::MaskShape strip_detail(const ::develop::settings::MaskShape& shape) {
  ::develop::settings::MaskShape out = shape;
  // Detail and edge have no part in what the model was asked. Two shapes that are equal after
  // stripping therefore put the same question, which is how apply_detail recognises its component.
  if (auto* o = out.get_if<sh::Object>()) {
    o->detail.clear();
    o->edge = 0;
  } else if (auto* p = out.get_if<sh::Prompt>()) {
    p->detail.clear();
    p->edge = 0;
  }
  return out;
}

// Finds the box around the positive cells, pads it and fits it into the picture. For cells 9 to 10
// of a 20 by 20 grid at aspect 1, the box is 0.45 to 0.55, the padding 0.05 and the side 0.15, so
// the window runs from 0.425 to 0.575 both ways.
std::optional<std::array<double, 4>> detail_region(const SegMask& seg, double aspect) {
  auto logits = seg.logits();
  auto bounds = seg.bounds();
  if (!logits || !bounds || seg.side == 0) return std::nullopt;
  const std::size_t side = seg.side;
  // The bounds start inside out, so the first positive cell sets all four of them.
  std::size_t c0 = side, c1 = 0, r0 = side, r1 = 0;
  bool any = false;
  for (std::size_t r = 0; r < side; ++r)
    for (std::size_t c = 0; c < side; ++c)
      if ((*logits)[r * side + c] > 0) {
        any = true;
        c0 = std::min(c0, c);
        c1 = std::max(c1, c);
        r0 = std::min(r0, r);
        r1 = std::max(r1, r);
      }
  if (!any) return std::nullopt;
  const auto [x0, y0, x1, y1] = *bounds;
  const double n = static_cast<double>(side);
  // The last cell is inclusive, hence the + 1: cells 9 to 10 of 20 end at 0.55, where without it
  // they would end at 0.5. The grid's own bounds then place the box within the picture.
  const double bx0 = x0 + c0 / n * (x1 - x0), bx1 = x0 + (c1 + 1) / n * (x1 - x0);
  const double by0 = y0 + r0 / n * (y1 - y0), by1 = y0 + (r1 + 1) / n * (y1 - y0);
  const double w = bx1 - bx0, h = by1 - by0;
  // This is the area of the box, not the count of selected cells: 14 by 14 cells of 20 make 0.49
  // and are refused.
  if (w * h > 0.4) return std::nullopt;
  // NaN would pass through the clamp unchanged, so it is replaced by 1 first. The lower limit also
  // keeps the division by `a` below valid.
  const double a = std::isfinite(aspect) ? std::clamp(aspect, 0.1, 10.0) : 1.0;
  // From here widths are in units of the picture's height, so the picture measures `a` by 1 and
  // both sides can be compared.
  const double W = w * a;
  const double pad = std::max(W, h) / 2;
  // The smallest window side is 12 % of the picture's longer side: 0.12 for a square picture, 0.24
  // at aspect 2. Without it a speck would give a window with hardly any surroundings.
  const double floor = std::max(a, 1.0) * 0.12;
  double sw = std::max(W + pad, floor), sh = std::max(h + pad, floor);
  // Neither side may be less than half the other, as far as the picture has room. The cap comes
  // last, so the window never exceeds the picture.
  sw = std::min(std::max(sw, sh / 2), a);
  sh = std::min(std::max(sh, sw / 2), 1.0);
  // The window is centred on the object, then shifted inward at the borders rather than cut: a
  // centre of 0.05 with side 0.15 would start at -0.025 and starts at 0 instead.
  double left = std::max(a * (bx0 + bx1) / 2 - sw / 2, 0.0), top = std::max((by0 + by1) / 2 - sh / 2, 0.0);
  left = std::min(left, std::max(a - sw, 0.0));
  top = std::min(top, std::max(1 - sh, 0.0));
  const std::array<double, 4> region{left / a, top, (left + sw) / a, top + sh};
  // Padding can make a permitted object too large for a pass. 13 by 12 cells of 20 cover 0.39, yet
  // the window is 0.975 by 0.925, about 0.9 of the picture.
  if ((region[2] - region[0]) * (region[3] - region[1]) >= 0.8) return std::nullopt;
  return region;
}

// Three kinds of answer: an error when something is missing or fails, false when there is nothing
// to refine or a pass is under way, true when a pass was queued or has run.
std::expected<bool, std::string> segment_detail(Session& s, PhotoId photo, std::uint32_t mask, std::uint64_t component) {
  if (auto dir = s.segmenter.model_path(); !dir) return std::unexpected(dir.error());
  const catalog::model::Photo* p = s.catalog.photo(photo);
  if (!p) return std::unexpected(std::string("no such photo"));
  const DevelopSettings settings = settings_of(s, photo);
  // This pointer and `seg` lead into the local `settings`, which must stay alive and unchanged
  // until the tag has been filled.
  const ::develop::settings::MaskShape* shape = nullptr;
  for (const auto& m : settings.masks)
    if (m.id == mask && component < m.components.size()) shape = &m.components[component].shape;
  if (!shape) return std::unexpected(std::string("no such mask"));
  worker::Detail detail;
  const SegMask* seg = nullptr;
  if (const auto* o = shape->get_if<sh::Object>()) {
    // A pass repeats the original clicks, so it needs a positive one, and at most 64 in all.
    if (!o->seg || o->hint.empty() || o->hint.size() + o->exclude.size() > 64) return false;
    seg = &*o->seg;
    std::vector<Click> clicks;
    for (const auto& c : clicks_of(o->hint, o->exclude)) clicks.push_back(c);
    detail.prompt = std::move(clicks);
  } else if (const auto* t = shape->get_if<sh::Prompt>()) {
    // The text has no selection yet, so there is no object to frame.
    if (!t->seg) return false;
    seg = &*t->seg;
    detail.prompt = t->text;
  } else {
    return false;
  }
  // At least 1, so an unrecorded size of 0 cannot cause a division by zero.
  const double w = std::max<double>(p->width, 1), h = std::max<double>(p->height, 1);
  using geom::Orientation;
  const auto o = settings.orientation;
  // These four orientations swap the sides: a 6000 by 4000 photo is shown with an aspect of 0.67,
  // not 1.5.
  const bool turned = o == Orientation::Transpose || o == Orientation::Rotate90 || o == Orientation::Transverse ||
                      o == Orientation::Rotate270;
  auto region = detail_region(*seg, turned ? h / w : w / h);
  if (!region) return false;
  detail.region = *region;
  Tag tag;
  tag.kind = Tag::Kind::Detail;
  // Remembers the component as it is asked about now; apply_detail accepts the answer only if the
  // component still equals this.
  tag.shape = strip_detail(*shape);
  tag.photo = photo.value;
  tag.component = component;
  tag.mask = mask;
  if (!s.segmenter.in_background) {
    auto r = segment_wait(s, photo, std::move(detail), region);
    if (!r) return std::unexpected(r.error());
    // A waited answer takes the same path as a queued one, but its report is dropped, since this
    // call returns its own result.
    Polled discarded;
    apply_outcome(s, worker::Outcome{std::move(r), std::move(tag), false}, discarded);
    return true;
  }
  // Matters only for queued passes; a waited one has ended before the caller can ask again.
  if (s.segmenter.detail_busy()) return false;
  if (auto r = segment_queue(s, photo, std::move(detail), std::move(tag), region); !r) return std::unexpected(r.error());
  return true;
}

Polled segment_poll(Session& s) {
  Polled polled;
  polled.messages = std::move(s.segmenter.job_errors);
  // A moved-from vector has unspecified contents, so it is emptied explicitly to keep old errors
  // from showing twice.
  s.segmenter.job_errors.clear();
  // Must be read before the drain. Read afterwards, a job ending in between would look idle, its
  // pending clicks would be cleared, and its answer would be dropped at the next poll.
  const bool busy = s.segmenter.busy();
  for (auto& outcome : s.segmenter.outcomes->drain()) apply_outcome(s, std::move(outcome), polled);
  // With no job left nothing can match the record any more, for instance when its answer was
  // superseded.
  if (!busy) s.segmenter.pending_clicks.reset();
  return polled;
}

}  // namespace engine::segment
