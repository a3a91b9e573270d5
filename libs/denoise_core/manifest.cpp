/*
 * Turns the bytes of a manifest into a checked DenoiserManifest. `parse` applies the size cap,
 * drops a byte-order mark, lets the JSON reader fill the struct by the `json_describe` tables, and
 * hands the result to `validate`. The first failure ends the work, so the order of the steps and
 * of the rules decides which message is reported. `validate` relies on no earlier step and can be
 * called on a manifest built in code.
 */
#include "denoise_core/manifest.hpp"

#include <cmath>

namespace denoise_core::manifest {
namespace {

// code_points: the text's code points (it is valid UTF-8: the JSON reader
// made it).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t k = 0; k < s.size();) {
    const auto b = static_cast<unsigned char>(s[k]);
    // The lead byte gives the length of the sequence. The euro sign E2 82 AC has n = 3: E2 & 0F is
    // 2, adding 82 gives 0x82, and adding AC gives 0x20AC.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    // The second bound keeps a sequence cut off at the end of the text from reading past it.
    for (std::size_t j = 1; j < n && k + j < s.size(); ++j) c = (c << 6) | (static_cast<unsigned char>(s[k + j]) & 0x3F);
    out.push_back(c);
    k += n;
  }
  return out;
}

// Spaces beyond ASCII. The ASCII space and U+0085 are not listed because `url` refuses them
// through its own ranges.
bool unicode_space(char32_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string ManifestError::text() const {
  switch (kind_) {
    case Kind::Field: return "`" + label_ + "` is not valid: " + message_;
    case Kind::Json: return "not a denoise-model manifest: " + message_;
    // This kind carries no label or message; its text is the return after the switch.
    case Kind::TooLarge: break;
  }
  return "a manifest may be at most " + std::to_string(MAX_BYTES) + " bytes";
}

std::expected<void, ManifestError> text(std::string_view label, std::string_view value, std::size_t min,
                                        std::size_t max) {
  // The limits count code points, not bytes: 80 euro signs take 240 bytes and still fit a limit of
  // 80.
  const auto cps = code_points(value);
  if (cps.size() < min || cps.size() > max) {
    return std::unexpected(
        ManifestError::field(label, "must be " + std::to_string(min) + " to " + std::to_string(max) + " characters"));
  }
  for (const char32_t c : cps) {
    // Refuses the codes below 32 except the line feed (10), and 127 to 159. A tab is therefore
    // refused.
    if ((c < 32 && c != 10) || (c >= 127 && c <= 159)) {
      return std::unexpected(ManifestError::field(label, "must not contain control characters"));
    }
  }
  return {};
}

std::expected<void, ManifestError> url(std::string_view label, const std::optional<std::string>& value) {
  if (!value) return {};
  const std::string& v = *value;
  // The length is counted in bytes here, unlike in `text`. The bare prefix has 8 bytes and passes.
  bool ok = v.size() >= 8 && v.size() <= 500 && v.starts_with("https://");
  if (ok) {
    for (const char32_t c : code_points(v)) {
      // Starting at 33 refuses the ASCII space (32) together with the control codes below it.
      if (c < 33 || (c >= 127 && c <= 159) || unicode_space(c)) ok = false;
    }
  }
  if (!ok) return std::unexpected(ManifestError::field(label, "must be an https:// address of at most 500 characters"));
  return {};
}

// Returns at the first broken rule, in the order written. The tile is checked before the overlap,
// whose upper limit depends on it.
std::expected<void, ManifestError> validate(const DenoiserManifest& m) {
  if (!licence::valid_id(m.id)) {
    return std::unexpected(ManifestError::field(
        "id", "1 to 64 lowercase letters, digits, `.`, `_` or `-`, starting with a letter or digit"));
  }
  if (auto r = text("name", m.name, 1, 80); !r) return r;
  if (auto r = text("version", m.version, 1, 40); !r) return r;
  if (auto r = text("provenance", m.provenance, 0, 1000); !r) return r;
  if (auto r = text("licence.name", m.licence.name, 0, 80); !r) return r;
  if (auto r = text("licence.notice", m.licence.notice, 0, 2000); !r) return r;
  if (auto r = url("licence.url", m.licence.url); !r) return r;
  if (auto r = url("source", m.source); !r) return r;
  if (m.sha256) {
    bool ok = m.sha256->size() == 64;
    for (const char c : *m.sha256) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return std::unexpected(ManifestError::field("sha256", "must be 64 lowercase hex digits"));
  }
  if (m.sizeBytes && (*m.sizeBytes < 1 || *m.sizeBytes > 2147483648u)) {
    return std::unexpected(ManifestError::field("sizeBytes", "must be between 1 and 2147483648"));
  }
  if (m.tile < 64 || m.tile > 2048 || m.tile % 16 != 0) {
    return std::unexpected(ManifestError::field("tile", "must be a multiple of 16 from 64 to 2048"));
  }
  // Doubled in 64 bits, since in 32 bits an overlap of 2147483648 would wrap to 0 and pass. With
  // tile 64, overlap 30 gives 60 and passes, while 32 gives 64 and fails.
  if (m.overlap < 16 || m.overlap % 2 != 0 || 2 * std::uint64_t{m.overlap} >= m.tile) {
    return std::unexpected(ManifestError::field("overlap", "must be even, at least 16 and less than half the tile"));
  }
  if (const auto* g = m.gain.match_mean()) {
    // NaN makes both range comparisons false, so without `isfinite` it would pass.
    if (!std::isfinite(g->nominal) || g->nominal < 1e-6f || g->nominal > 1e12f) {
      return std::unexpected(ManifestError::field("gain.nominal", "must be between 0.000001 and 1000000000000"));
    }
    if (!std::isfinite(g->max_deviation) || g->max_deviation < 0.0f || g->max_deviation > 0.5f) {
      return std::unexpected(ManifestError::field("gain.maxDeviation", "must be between 0 and 0.5"));
    }
  }
  return {};
}

std::expected<DenoiserManifest, ManifestError> parse(std::string_view bytes) {
  // Checked before any parsing, so an oversized text costs no work. A byte-order mark counts
  // towards the cap.
  if (bytes.size() > MAX_BYTES) return std::unexpected(ManifestError::too_large());
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto m = json::from_text<DenoiserManifest>(bytes);
  if (!m) return std::unexpected(ManifestError::json(m.error().message()));
  if (auto v = validate(*m); !v) return std::unexpected(v.error());
  return std::move(*m);
}

const json::Enum<Domain>& json_describe(json::tag<Domain>) {
  static const auto e = json::Enum<Domain>("Domain").value(Domain::BayerToRgb, "bayerToRgb");
  return e;
}

const json::Record<Gain::MatchMean>& json_describe(json::tag<Gain::MatchMean>) {
  // The key is `max_deviation`, while the message of `validate` names the field
  // `gain.maxDeviation`.
  static const auto r = json::Record<Gain::MatchMean>("MatchMean")
                            .field("nominal", &Gain::MatchMean::nominal)
                            .field("max_deviation", &Gain::MatchMean::max_deviation);
  return r;
}

const json::Tagged<Gain, Gain::Variant>& json_describe(json::tag<Gain>) {
  // The `kind` key selects the alternative held in `Gain::rule`, so `{"kind":"none"}` is a rule
  // but the bare string "none" is refused.
  static const auto t = json::Tagged<Gain, Gain::Variant>("Gain", "kind", &Gain::rule)
                            .alternative<Gain::None>("none", "None")
                            .alternative<Gain::MatchMean>("matchMean", "MatchMean")
                            .objects_only();
  return t;
}

const json::Record<DenoiserManifest>& json_describe(json::tag<DenoiserManifest>) {
  // The order of the fields is the order in which they are written and, in the array form, read.
  // Fields marked `use_default` may be left out; the other seven are required, and the first one
  // missing in this order is the one reported.
  static const auto r = json::Record<DenoiserManifest>("DenoiserManifest")
                            .field("id", &DenoiserManifest::id)
                            .field("name", &DenoiserManifest::name)
                            .field("version", &DenoiserManifest::version)
                            .field("licence", &DenoiserManifest::licence, json::use_default)
                            .field("source", &DenoiserManifest::source, json::use_default)
                            .field("sha256", &DenoiserManifest::sha256, json::use_default)
                            .field("sizeBytes", &DenoiserManifest::sizeBytes, json::use_default)
                            .field("provenance", &DenoiserManifest::provenance, json::use_default)
                            .field("domain", &DenoiserManifest::domain)
                            .field("tile", &DenoiserManifest::tile)
                            .field("overlap", &DenoiserManifest::overlap)
                            .field("gain", &DenoiserManifest::gain);
  return r;
}

}  // namespace denoise_core::manifest
