/*
 * Turns manifests between JSON text and ModelManifest and decides whether their values are
 * acceptable. The json_describe overloads tell the JSON library how each type is spelled, and both
 * reading and writing go through them. Control in parse runs from the size limit to read and then
 * to validate, which stops at the first broken rule and hands back its field and message. The
 * small checks return a Check that is empty on success, so validate can pass a failure straight
 * on. The last functions word a model's name and speed for people.
 */
#include "faces/manifest/manifest.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdio>


namespace faces::manifest {

// The tag argument carries no data and merely selects the overload. The function-local static is
// built on the first call and then shared, so the returned reference stays good for the rest of
// the run. The strings are the stored spelling: changing one makes existing files unreadable.
const json::Enum<Role>& json_describe(json::tag<Role>) {
  static const auto e = json::Enum<Role>("Role").value(Role::detector, "detector").value(Role::embedder, "embedder");
  return e;
}

const json::Enum<Commercial>& json_describe(json::tag<Commercial>) {
  static const auto e = json::Enum<Commercial>("Commercial")
                            .value(Commercial::yes, "yes")
                            .value(Commercial::no, "no")
                            .value(Commercial::unknown, "unknown");
  return e;
}

const json::Enum<Colour>& json_describe(json::tag<Colour>) {
  static const auto e = json::Enum<Colour>("Colour").value(Colour::rgb, "rgb").value(Colour::bgr, "bgr");
  return e;
}

const json::Enum<Resize>& json_describe(json::tag<Resize>) {
  static const auto e =
      json::Enum<Resize>("Resize").value(Resize::stretch, "stretch").value(Resize::letterbox, "letterbox");
  return e;
}

// With defaults() an object may leave fields out, and these keep the member initialisers of the
// struct: {"width": 128} for an InputSpec gives height 112.
const json::Record<Licence>& json_describe(json::tag<Licence>) {
  static const auto r = json::Record<Licence>("Licence")
                            .defaults()
                            .field("name", &Licence::name)
                            .field("commercial", &Licence::commercial)
                            .field("url", &Licence::url)
                            .field("notice", &Licence::notice);
  return r;
}

const json::Record<InputSpec>& json_describe(json::tag<InputSpec>) {
  static const auto r = json::Record<InputSpec>("InputSpec")
                            .defaults()
                            .field("width", &InputSpec::width)
                            .field("height", &InputSpec::height)
                            .field("colour", &InputSpec::colour)
                            .field("mean", &InputSpec::mean)
                            .field("std", &InputSpec::std)
                            .field("resize", &InputSpec::resize);
  return r;
}

const json::Record<Embedding>& json_describe(json::tag<Embedding>) {
  static const auto r = json::Record<Embedding>("Embedding").field("dim", &Embedding::dim);
  return r;
}

const json::Record<Detector>& json_describe(json::tag<Detector>) {
  static const auto r = json::Record<Detector>("Detector").field("decoder", &Detector::decoder);
  return r;
}

// The value of "kind" picks the variant's alternative. Its words differ from those of Role: the
// role is "embedder" but the kind is "embedding", and "kind": "embedder" is refused as an unknown
// variant.
const json::Tagged<OutputSpec, OutputSpec::Variant>& json_describe(json::tag<OutputSpec>) {
  static const auto t = json::Tagged<OutputSpec, OutputSpec::Variant>("OutputSpec", "kind", &OutputSpec::v)
                            .alternative<Embedding>("embedding", "Embedding")
                            .alternative<Detector>("detector", "Detector")
                            .objects_only();
  return t;
}

// A threshold may be missing or null even without defaults(), because the members are optional;
// both leave it empty.
const json::Record<Thresholds>& json_describe(json::tag<Thresholds>) {
  static const auto r = json::Record<Thresholds>("Thresholds")
                            .field("matchCosine", &Thresholds::match_cosine)
                            .field("score", &Thresholds::score)
                            .field("nmsIou", &Thresholds::nms_iou);
  return r;
}

const json::Record<ModelManifest>& json_describe(json::tag<ModelManifest>) {
  // manifest_fields needs a record it can change, so the lambda fills a local one before it
  // becomes the const static. The order of the fields there is the order in the written text.
  static const auto r = [] {
    json::Record<ModelManifest> m("ModelManifest");
    manifest_fields(m);
    return m;
  }();
  return r;
}

std::string ManifestError::display() const {
  switch (kind) {
    case Kind::Invalid: return "`" + field + "` is not valid: " + message;
    case Kind::NotManifest: return "not a face-model manifest: " + message;
    // TooLarge leaves the switch for the return below, so a new Kind without its own case would
    // also be reported as a size error.
    case Kind::TooLarge: break;
  }
  return "a manifest may be at most " + std::to_string(kMaxManifestBytes) + " bytes";
}

std::expected<ModelManifest, json::Error> read(std::string_view text) {
  return json::from_text<ModelManifest>(text);
}

std::expected<ModelManifest, ManifestError> parse(std::string_view text) {
  // Measured in bytes and before any JSON work, so an oversized text costs nothing to refuse.
  // Exactly kMaxManifestBytes is still accepted.
  if (text.size() > kMaxManifestBytes) return std::unexpected(ManifestError{ManifestError::Kind::TooLarge, {}, {}});
  auto m = read(text);
  if (!m) return std::unexpected(ManifestError{ManifestError::Kind::NotManifest, {}, m.error().message()});
  if (auto ok = validate(*m); !ok)
    return std::unexpected(ManifestError{ManifestError::Kind::Invalid, ok.error().field, ok.error().message});
  // m has a different error type from the result, so the manifest has to be moved out explicitly
  // to avoid a copy.
  return std::move(*m);
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // The AI object-mask model keeps its folder beside the face models.
  if (id == "sam3") return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Punctuation is refused in first place, which rules out "." and ".." as ids; slashes and
    // bytes of non-ASCII letters are refused everywhere. "a1._-z" passes, "-a" does not.
    if (!plain && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

namespace {

std::unexpected<FieldError> fail(std::string_view field, std::string message) {
  return std::unexpected(FieldError{std::string(field), std::move(message)});
}

// Covers U+0000 to U+001F and U+007F to U+009F. A negative value, which stands for ill-formed
// text, is below 0x20 and so counts as a control character too.
bool control(UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// for_each_code_point calls f with every code point; an ill-formed
// sequence arrives as a negative value.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // U8_NEXT works with 32-bit signed offsets, so the text must be shorter than 2 GiB.
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    // Moves i past the whole sequence, by at least one byte even when it is ill-formed, which is
    // what ends the loop.
    U8_NEXT(p, i, n, c);
    f(c);
  }
}

// Shortest text of a bound, without a trailing ".0".
std::string bound_text(float v) {
  std::string t = json::f32_text(v);
  if (t.ends_with(".0")) t.resize(t.size() - 2);
  return t;
}

}  // namespace

Check text(std::string_view field, std::string_view value, std::size_t min, std::size_t max) {
  std::size_t count = 0;
  bool has_control = false;
  // Counts code points, not bytes: 120 Chinese characters take 360 bytes and still fit a limit of
  // 120. An ill-formed sequence counts as one and marks the text as bad.
  for_each_code_point(value, [&](UChar32 c) {
    ++count;
    if (c < 0 || (c != '\n' && control(c))) has_control = true;
  });
  // Length is judged first, so a text that breaks both rules gets the length message.
  if (count < min || count > max)
    return fail(field, "must be " + std::to_string(min) + " to " + std::to_string(max) + " characters");
  if (has_control) return fail(field, "must not contain control characters");
  return {};
}

bool https_address(std::string_view value) {
  if (value.size() < 8 || value.size() > 500 || !value.starts_with("https://")) return false;
  bool ok = true;
  for_each_code_point(value, [&](UChar32 c) {
    // u_isUWhiteSpace also catches spaces outside ASCII, such as the no-break space U+00A0.
    if (c < 0 || control(c) || u_isUWhiteSpace(c)) ok = false;
  });
  return ok;
}

Check url(std::string_view field, const std::optional<std::string>& value) {
  if (value && !https_address(*value)) return fail(field, "must be an https:// address of at most 500 characters");
  return {};
}

Check ratio(std::string_view field, std::optional<float> value, float lo, float hi) {
  // An absent value passes, and both bounds belong to the range. NaN and the infinities are
  // refused.
  if (value && !(std::isfinite(*value) && *value >= lo && *value <= hi))
    return fail(field, "must be a number from " + bound_text(lo) + " to " + bound_text(hi));
  return {};
}

// The order of the checks decides which error is reported when several rules are broken: an empty
// id hides an empty name. Field names are the dotted JSON keys, not the C++ member names.
Check validate(const ModelManifest& m) {
  if (!valid_id(m.id))
    return fail("id", "must be 1 to 64 characters: lowercase letters and digits, then also '.', '_' or '-'");
  if (auto c = text("name", m.name, 1, 120); !c) return c;
  if (auto c = text("version", m.version, 1, 40); !c) return c;
  if (auto c = text("licence.name", m.licence.name, 0, 80); !c) return c;
  if (auto c = text("licence.notice", m.licence.notice, 0, 800); !c) return c;
  if (auto c = text("provenance", m.provenance, 0, 800); !c) return c;
  if (auto c = url("licence.url", m.licence.url); !c) return c;
  if (auto c = url("source", m.source); !c) return c;
  if (m.sha256) {
    bool ok = m.sha256->size() == 64;
    for (const char ch : *m.sha256) ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    if (!ok) return fail("sha256", "must be 64 lowercase hexadecimal digits");
  }
  if (m.size_bytes && (*m.size_bytes < 1 || *m.size_bytes > kMaxModelBytes))
    return fail("sizeBytes", "must be 1 to " + std::to_string(kMaxModelBytes));
  const auto side = [](std::uint32_t v) { return v >= 16 && v <= 4096; };
  if (!side(m.input.width) || !side(m.input.height)) return fail("input.width/height", "must be 16 to 4096");
  for (const float v : m.input.mean)
    if (!std::isfinite(v) || std::fabs(v) > 1000.0f) return fail("input.mean", "must be finite numbers within ±1000");
  // The limits apply to the absolute value, so negative numbers pass, while 0.0005 is refused like
  // zero.
  for (const float v : m.input.std)
    if (!std::isfinite(v) || std::fabs(v) > 1000.0f || std::fabs(v) < 0.001f)
      return fail("input.std", "must be finite, not zero, within ±1000");
  // The role and the kind of output are separate keys in the JSON, so their agreement has to be
  // checked here. A default OutputSpec holds Embedding with dim 0, which the range below refuses.
  if (const auto* e = std::get_if<Embedding>(&m.output.v)) {
    if (m.role != Role::embedder) return fail("output", "an embedding output needs the embedder role");
    if (e->dim < 1 || e->dim > 4096) return fail("output.dim", "must be 1 to 4096");
  } else {
    // Detector is the one other alternative, so std::get finds it; with a third alternative in the
    // variant it would throw.
    const auto& d = std::get<Detector>(m.output.v);
    if (m.role != Role::detector) return fail("output", "a detector output needs the detector role");
    if (d.decoder != "yunet-v2") {
      // The first 40 characters of the decoder's name.
      std::size_t cut = 0, count = 0;
      const auto* p = reinterpret_cast<const std::uint8_t*>(d.decoder.data());
      const auto n = static_cast<std::int32_t>(d.decoder.size());
      std::int32_t i = 0;
      // Cutting after whole code points keeps the message valid UTF-8. For 39 letters, "é" and
      // "xyz", i is 41 after the fortieth code point, so both bytes of "é" stay and "xyz" goes.
      while (i < n && count < 40) {
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        ++count;
        cut = static_cast<std::size_t>(i);
      }
      return fail("output.decoder", "unknown decoder `" + d.decoder.substr(0, cut) + "`");
    }
  }
  if (auto c = ratio("thresholds.matchCosine", m.thresholds.match_cosine, -1.0f, 1.0f); !c) return c;
  if (auto c = ratio("thresholds.score", m.thresholds.score, 0.0f, 1.0f); !c) return c;
  if (auto c = ratio("thresholds.nmsIou", m.thresholds.nms_iou, 0.0f, 1.0f); !c) return c;
  if (auto c = ratio("speed", m.speed, 0.01f, 1000.0f); !c) return c;
  return {};
}

std::string to_text(const ModelManifest& m) { return json::to_pretty(m); }

json::Value licence_value(const Licence& l) { return json::to_value(l); }

namespace {

// One decimal of the exact value, without a final ".0".
std::string one_decimal(float v) {
  // The largest float has 39 digits before the point, so with ".0" it takes 41 characters and
  // fits.
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
  std::string t(buf, static_cast<std::size_t>(n > 0 ? n : 0));
  if (t.ends_with(".0")) t.resize(t.size() - 2);
  return t;
}

}  // namespace

SpeedPhrase speed_phrase(float s) {
  using K = SpeedPhrase::Kind;
  if (!std::isfinite(s) || !(s > 0.0f)) return {};
  // The two limits are nearly reciprocal (1 / 0.87 is about 1.149), so "same" reaches about
  // equally far both ways. Below it the figure is inverted: 0.25 becomes "4" times slower.
  if (s >= 1.15f) return {K::faster, one_decimal(s)};
  if (s > 0.87f) return {K::same, {}};
  return {K::slower, one_decimal(1.0f / s)};
}

std::string short_name(const ModelManifest& m) {
  std::string_view name = m.name;
  // Cuts at the first " (" and only if the name ends with ")", so "A (b) (c)" becomes "A" and "A
  // (b) c" stays whole. With open > 0 a cut cannot leave an empty name.
  if (const auto open = name.find(" ("); open != std::string_view::npos && open > 0 && name.ends_with(')'))
    name = name.substr(0, open);
  // An unvalidated manifest may have an empty name, and then the id stands in. The view points
  // into m, so it is copied before returning.
  return std::string(name.empty() ? std::string_view(m.id) : name);
}

std::string changed_text(const ModelManifest& m) {
  return "the installed " + short_name(m) + " file has changed since it was installed: install it again";
}

std::string describe_speed(float s) {
  const SpeedPhrase p = speed_phrase(s);
  switch (p.kind) {
    case SpeedPhrase::Kind::faster: return p.figure + "× faster than a ResNet-100 model";
    case SpeedPhrase::Kind::same: return "Same speed as a ResNet-100 model";
    case SpeedPhrase::Kind::slower: return p.figure + "× slower than a ResNet-100 model";
    case SpeedPhrase::Kind::none: break;
  }
  return {};
}

}  // namespace faces::manifest
