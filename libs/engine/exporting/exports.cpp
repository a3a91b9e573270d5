// Export options: the record, its lenient JSON reader and writer, the
// strict parameter check, file names, the built-in presets and the output
// size rule.
#include "engine/exporting/exports.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "catalog/limits.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/param_rules.hpp"
#include "engine/files/rename_template.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "pipeline/render.hpp"

namespace engine::exports {
namespace {

using pipeline::output::OutputSpace;
using codecs::encode::TiffCompression;

// The position of a name is the number of its enumerator: exact casts the index to the enum, and
// json_name indexes with the enum. The order must therefore follow the enum's declaration, and the
// three format tables must change together.
constexpr std::array<std::string_view, 10> kFormatNames = {"jpeg", "png",  "tiff",     "psd", "webp",
                                                           "avif", "jxl",  "original", "dng", "rendereddng"};
constexpr std::array<std::string_view, 10> kFormatInternal = {"Jpeg", "Png",      "Tiff", "Psd",        "Webp",
                                                              "Avif", "Jxl",      "Original", "Dng", "RenderedDng"};
// The empty entry belongs to "original", for which file_name_for keeps the photo's own extension.
constexpr std::array<std::string_view, 10> kExtensions = {"jpg", "png", "tif", "psd", "webp",
                                                          "avif", "jxl", "", "dng", "dng"};
// These are the values of "mode" inside a resize object. Six of them are also flat keys of a
// request; "dimensions" isn't, and comes from giving width and height together.
constexpr std::array<std::string_view, 7> kResizeNames = {"longEdge",   "shortEdge",  "width",  "height",
                                                          "dimensions", "megapixels", "percent"};
constexpr std::array<std::string_view, 3> kConflictNames = {"unique", "overwrite", "skip"};
constexpr std::array<std::string_view, 4> kSharpenNames = {"none", "screen", "matte", "glossy"};
constexpr std::array<std::string_view, 3> kAmountNames = {"low", "standard", "high"};
constexpr std::array<std::string_view, 9> kAnchorNames = {"topLeft",    "top",    "topRight",    "left", "center",
                                                          "right",      "bottomLeft", "bottom", "bottomRight"};
constexpr std::array<std::string_view, 4> kMetadataNames = {"all", "allExceptCamera", "copyright", "none"};
constexpr std::array<std::string_view, 3> kDngNames = {"lossless", "deflate", "uncompressed"};
constexpr std::array<std::string_view, 2> kCurveNames = {"pq", "hlg"};

// validate uses this list just for its suggestions, while known_keys_only filters by it. A new key
// therefore needs an entry here and a branch in validate; without the branch it is refused as
// unknown. Keys such as "ids", "path" and "preset" belong to the request, and from_json doesn't
// read them.
constexpr std::array<std::string_view, 38> kKnownKeys = {
    "format",      "quality",     "resize",          "longEdge",       "shortEdge",      "width",
    "height",      "megapixels",  "percent",         "dontEnlarge",    "ppi",            "limitKb",
    "sharpen",     "sharpenAmount", "naming",        "startNumber",    "subfolder",      "conflict",
    "tiffCompression", "dngCompression", "metadata", "removeLocation", "watermark",      "colorSpace",
    "bitDepth",    "hdr",         "jxlLossless",     "jxlEffort",      "jxlProgressive", "addToPhotos",
    "photosAlbum", "hdrTransfer", "id",              "ids",            "path",           "dir",
    "preset",      "background"};
// "inset" is a shorthand for both margins. It is accepted on input, and watermark_to_json writes
// insetX and insetY instead.
constexpr std::array<std::string_view, 13> kWatermarkKeys = {"text",   "vertical", "size",     "opacity", "anchor",
                                                             "insetX", "insetY",   "inset",    "rotation", "color",
                                                             "shadow", "image",    "imageWidth"};
constexpr std::array<std::string_view, 4> kResizeKeys = {"mode", "value", "height", "dontEnlarge"};

// The comparison is case-sensitive. No match gives nullopt, and the caller decides whether that
// means a fallback (from_json) or an error (the strict readers).
template <class E, std::size_t N>
std::optional<E> exact(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Only ASCII letters change, whatever the locale. Bytes of multi-byte UTF-8 characters pass
// untouched, so the length stays the same, but É and é remain different.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Unicode white space (White_Space property) as code points.
bool unicode_space(std::uint32_t c) {
  // These are code points, not bytes: a no-break space arrives as C2 A0 and matches only after
  // decode_at has turned it into 0xA0.
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// decode_at: the code point starting at byte i and its length (a stray
// byte counts as itself).
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // The index must lie inside the text, so callers check for emptiness or the end first.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >= 0xC0 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : c >= 0xF0 ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, so the loop below doesn't read
  // past the end.
  if (i + n > s.size()) n = 1;
  std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte adds six bits. E2 80 A8 starts as 2, becomes 0x80 and then 0x2028, the
  // line separator.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// trim: Unicode white space removed at both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = decode_at(s, 0);
    if (!unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Going backwards, the start of the last character has to be found first: the search steps
    // over at most three continuation bytes, as a UTF-8 character has four bytes at most.
    std::size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    auto [cp, n] = decode_at(s, i);
    // When the character found there doesn't end exactly at the end of the text, the tail is
    // malformed. The last byte is then judged alone, so a removal can't take more than belongs to
    // it.
    if (i + n != s.size()) {
      i = s.size() - 1;
      std::tie(cp, n) = decode_at(s, i);
    }
    if (!unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool blank(std::string_view s) { return trim(s).empty(); }

// A missing key and a value of another type both give null. from_json relies on this: it tests one
// pointer and otherwise leaves the default in place. The pointer refers into the JSON value and is
// valid only as long as that value.
const std::string* text_of(const json::Value* v) { return v ? v->if_string() : nullptr; }
const bool* bool_of(const json::Value* v) { return v ? v->if_bool() : nullptr; }
const std::uint64_t* uint_of(const json::Value* v) { return v ? v->if_u64() : nullptr; }
std::optional<double> number_of(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->number();
}

std::string join(std::span<const std::string_view> names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// subfolder_levels: the levels of a subfolder text without empty, "." and
// ".." levels.
std::string clean_subfolder(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The comparison includes the size so that the level after the last slash is seen too; start
  // then becomes size + 1 and ends the loop. "/a//../b/" gives "a/b". A ".." is dropped, not
  // resolved, so "a/../b" also gives "a/b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view level = text.substr(start, end - start);
    if (!level.empty() && level != "." && level != "..") {
      if (!out.empty()) out += '/';
      out += level;
    }
    start = end + 1;
  }
  return out;
}

// ---- the resize and watermark readers (strict per field)

std::expected<Resize, std::string> read_resize(const json::Object& o) {
  // Absent fields keep the defaults of Resize, and the first bad one ends the reading. Unknown
  // keys are passed over here; validate looks for them before it calls this.
  Resize r;
  if (const auto* v = o.find("mode")) {
    if (!v->is_string()) return std::unexpected(json::invalid_type(json::found_text(*v), "variant identifier").reason());
    auto m = exact<ResizeMode>(kResizeNames, v->as_string());
    if (!m) {
      json::NameTable t;
      for (auto n : kResizeNames) t.add(std::string(n));
      return std::unexpected(json::unknown_variant(v->as_string(), t).reason());
    }
    r.mode = *m;
  }
  if (const auto* v = o.find("value")) {
    if (!v->is_number()) return std::unexpected(json::invalid_type(json::found_text(*v), "f32").reason());
    r.value = static_cast<float>(*v->number());
  }
  if (const auto* v = o.find("height")) {
    // Two kinds of mistake get different messages: 5000000000 is an integer that doesn't fit 32
    // bits, an invalid value, while "5" in quotes is an invalid type.
    if (!v->if_u64() || *v->if_u64() > 0xFFFFFFFFull) {
      if (v->is_integer())
        return std::unexpected(json::invalid_value(json::found_text(*v), "u32").reason());
      return std::unexpected(json::invalid_type(json::found_text(*v), "u32").reason());
    }
    r.height = static_cast<std::uint32_t>(*v->if_u64());
  }
  if (const auto* v = o.find("dontEnlarge")) {
    if (!v->is_bool()) return std::unexpected(json::invalid_type(json::found_text(*v), "a boolean").reason());
    r.dont_enlarge = *v->if_bool();
  }
  return r;
}

// The spellings match those in read_resize, so a written resize can be read back.
json::Value resize_to_json(const Resize& r) {
  json::Object o;
  o.insert_or_assign("mode", json_name(r.mode));
  o.insert_or_assign("value", r.value);
  o.insert_or_assign("height", r.height);
  o.insert_or_assign("dontEnlarge", r.dont_enlarge);
  return o;
}

}  // namespace

// ---- names

std::optional<ExportFormat> parse_format(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Case is ignored and common aliases are accepted, so "JPG" gives Jpeg. They count on input
  // only: json_name writes the one spelling from kFormatNames.
  const std::string t = lower(text);
  if (t == "jpeg" || t == "jpg") return ExportFormat::Jpeg;
  if (t == "png") return ExportFormat::Png;
  if (t == "tiff" || t == "tif") return ExportFormat::Tiff;
  if (t == "psd") return ExportFormat::Psd;
  if (t == "webp") return ExportFormat::Webp;
  if (t == "avif") return ExportFormat::Avif;
  if (t == "jxl" || t == "jpegxl" || t == "jpeg-xl" || t == "jpeg_xl") return ExportFormat::Jxl;
  if (t == "original") return ExportFormat::Original;
  if (t == "dng") return ExportFormat::Dng;
  if (t == "rendereddng" || t == "renderdng" || t == "render-dng" || t == "lineardng") return ExportFormat::RenderedDng;
  return std::nullopt;
}

// Built from the table, so the error message of validate follows when a format is added. Aliases
// aren't listed.
std::string format_list() {
  std::string out;
  for (std::string_view name : kFormatNames) {
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

std::optional<HdrCurve> parse_hdr_curve(std::string_view text) {
  const std::string t = lower(text);
  if (t == "pq") return HdrCurve::Pq;
  if (t == "hlg") return HdrCurve::Hlg;
  return std::nullopt;
}

// The json_name overloads index without a bounds check, so an enum value must have its entry in
// the table. A new enumerator without one would read past the array.
std::string_view json_name(ExportFormat v) { return kFormatNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(ResizeMode v) { return kResizeNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(Conflict v) { return kConflictNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(SharpenFor v) { return kSharpenNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(SharpenAmount v) { return kAmountNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(Anchor v) { return kAnchorNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(MetadataPolicy v) { return kMetadataNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(DngCompression v) { return kDngNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(HdrCurve v) { return kCurveNames[static_cast<std::size_t>(v)]; }
std::span<const std::uint8_t> written_bit_depths(ExportFormat v) {
  // The arrays are static because the returned spans only point at them; as plain locals they
  // would be gone on return.
  static constexpr std::uint8_t kEight[] = {8}, kSixteen[] = {8, 16}, kFloat[] = {8, 16, 32}, kTen[] = {8, 10};
  switch (v) {
    case ExportFormat::Jpeg:
    case ExportFormat::Webp: return kEight;
    case ExportFormat::Png:
    case ExportFormat::Jxl:
    case ExportFormat::Psd: return kSixteen;
    case ExportFormat::Tiff: return kFloat;
    case ExportFormat::Avif: return kTen;
    // Original, DNG and rendered DNG offer no choice of depth and get an empty span.
    default: return {};
  }
}

std::string_view internal_name(ExportFormat v) { return kFormatInternal[static_cast<std::size_t>(v)]; }
std::string_view extension(ExportFormat v) { return kExtensions[static_cast<std::size_t>(v)]; }

// The spans view constant arrays of this file, so callers may keep them for the life of the
// program.
std::span<const std::string_view> known_keys() { return kKnownKeys; }
std::span<const std::string_view> watermark_keys() { return kWatermarkKeys; }
std::span<const std::string_view> resize_keys() { return kResizeKeys; }

// ---- watermark

std::expected<Watermark, std::string> watermark_from_json(const json::Value& v) {
  const json::Object* src = v.if_object();
  if (!src) return std::unexpected(json::invalid_type(json::found_text(v), "struct Watermark").reason());
  // The fields are read from a copy, because spreading the shorthand below adds and erases keys
  // and the caller's value must stay as it is.
  json::Object o = *src;
  if (const auto* inset = o.find("inset")) {
    // The value is copied before the erase, since inset points into the object and would dangle
    // afterwards. An explicit side wins over the shorthand: {"inset":0.1,"insetX":0.2} gives 0.2
    // across and 0.1 down.
    json::Value value = *inset;
    o.erase("inset");
    if (!o.contains("insetX")) o.insert_or_assign("insetX", value);
    if (!o.contains("insetY")) o.insert_or_assign("insetY", value);
  }
  Watermark w;
  auto bad_type = [](const json::Value& f, std::string_view expected) {
    return std::unexpected(json::invalid_type(json::found_text(f), expected).reason());
  };
  // The first field of the wrong type ends the reading with an error. A key that matches no branch
  // is passed over; naming it as unknown is the job of validate.
  for (const auto& [key, f] : o) {
    if (key == "text" || key == "image") {
      if (!f.is_string()) return bad_type(f, "a string");
      (key == "text" ? w.text : w.image) = f.as_string();
    } else if (key == "vertical" || key == "shadow") {
      if (!f.is_bool()) return bad_type(f, "a boolean");
      (key == "vertical" ? w.vertical : w.shadow) = f.as_bool();
    } else if (key == "size" || key == "opacity" || key == "insetX" || key == "insetY" || key == "imageWidth") {
      if (!f.is_number()) return bad_type(f, "f32");
      const float x = static_cast<float>(*f.number());
      if (key == "size") w.size = x;
      else if (key == "opacity") w.opacity = x;
      else if (key == "insetX") w.inset_x = x;
      else if (key == "insetY") w.inset_y = x;
      else w.image_width = x;
    } else if (key == "anchor") {
      if (!f.is_string()) return bad_type(f, "variant identifier");
      auto a = exact<Anchor>(kAnchorNames, f.as_string());
      if (!a) {
        json::NameTable t;
        for (auto n : kAnchorNames) t.add(std::string(n));
        return std::unexpected(json::unknown_variant(f.as_string(), t).reason());
      }
      w.anchor = *a;
    } else if (key == "rotation") {
      const auto* u = f.if_u64();
      if (!u) return bad_type(f, "u16");
      // This is only the range of the field's type, checked before the cast could wrap. The
      // restriction to quarter turns is in validate.
      if (*u > 65535) return std::unexpected(json::invalid_value(json::found_text(f), "u16").reason());
      w.rotation = static_cast<std::uint16_t>(*u);
    } else if (key == "color") {
      const auto* a = f.if_array();
      if (!a) return bad_type(f, "an array of length 3");
      // Exactly three components are needed, because the loop below indexes 0 to 2 without a
      // further check.
      if (a->size() != 3) return std::unexpected(json::invalid_length(a->size(), "an array of length 3").reason());
      for (std::size_t i = 0; i < 3; ++i) {
        const auto* u = (*a)[i].if_u64();
        if (!u) return bad_type((*a)[i], "u8");
        if (*u > 255) return std::unexpected(json::invalid_value(json::found_text((*a)[i]), "u8").reason());
        w.color[i] = static_cast<std::uint8_t>(*u);
      }
    }
  }
  return w;
}

json::Value watermark_to_json(const Watermark& w) {
  json::Object o;
  o.insert_or_assign("text", w.text);
  o.insert_or_assign("vertical", w.vertical);
  o.insert_or_assign("size", w.size);
  o.insert_or_assign("opacity", w.opacity);
  o.insert_or_assign("anchor", json_name(w.anchor));
  o.insert_or_assign("insetX", w.inset_x);
  o.insert_or_assign("insetY", w.inset_y);
  o.insert_or_assign("rotation", w.rotation);
  // The colour becomes an array of three numbers in the order of w.color, the form
  // watermark_from_json expects.
  json::Value color = json::Value::array();
  for (auto c : w.color) color.push_back(static_cast<std::uint64_t>(c));
  o.insert_or_assign("color", std::move(color));
  o.insert_or_assign("shadow", w.shadow);
  o.insert_or_assign("image", w.image);
  o.insert_or_assign("imageWidth", w.image_width);
  return o;
}

// ---- reading and writing the options

ExportOptions ExportOptions::from_json(const json::Value& params) {
  // Reading can't fail: params that are no object give plain defaults, and a key that is missing
  // or of the wrong type keeps its default. Complaints are left to validate, which from_params
  // runs first.
  ExportOptions o;
  const json::Object* obj = params.if_object();
  if (!obj) return o;
  auto get = [&](std::string_view k) { return obj->find(k); };

  if (auto t = text_of(get("format"))) o.format = parse_format(*t).value_or(ExportFormat::Jpeg);
  // The limit is applied before the cast: 300 becomes 100, whereas a bare cast to eight bits would
  // make it 44. Zero becomes 1, the lowest quality validate accepts.
  if (auto u = uint_of(get("quality"))) o.quality = *u == 0 ? 1 : static_cast<std::uint8_t>(std::min<std::uint64_t>(*u, 100));
  // Zero can't be a resolution and turns into 240; anything above 65535 is held there so that it
  // fits 16 bits.
  if (auto u = uint_of(get("ppi"))) o.ppi = *u == 0 ? 240 : static_cast<std::uint16_t>(std::min<std::uint64_t>(*u, 65535));
  // A zero is stored as a limit of 0, which differs from an absent key: to_json writes the one and
  // leaves out the other.
  if (auto u = uint_of(get("limitKb"))) o.limit_kb = static_cast<std::uint32_t>(std::min<std::uint64_t>(*u, 0xFFFFFFFFull));
  if (auto t = text_of(get("sharpen"))) o.sharpen = exact<SharpenFor>(kSharpenNames, *t).value_or(SharpenFor::None);
  if (auto t = text_of(get("sharpenAmount")))
    o.sharpen_amount = exact<SharpenAmount>(kAmountNames, *t).value_or(SharpenAmount::Standard);
  if (auto t = text_of(get("conflict"))) o.conflict = exact<Conflict>(kConflictNames, *t).value_or(Conflict::Unique);
  if (auto t = text_of(get("dngCompression")))
    o.dng_compression = exact<DngCompression>(kDngNames, *t).value_or(DngCompression::Lossless);
  if (auto t = text_of(get("metadata"))) o.metadata = exact<MetadataPolicy>(kMetadataNames, *t).value_or(MetadataPolicy::All);
  if (auto t = text_of(get("naming"))) o.naming = *t;
  if (auto u = uint_of(get("startNumber"))) o.start_number = static_cast<std::uint32_t>(std::min<std::uint64_t>(*u, 999999));
  if (auto t = text_of(get("subfolder"))) {
    std::string s(trim(*t));
    // These characters are replaced before the split into levels, so a backslash can't act as a
    // separator: a\..\b becomes the single level a_.._b. Slashes stay, because they divide the
    // levels.
    for (char& c : s) {
      if (c == '\0' || c == ':' || c == '\\') c = '_';
    }
    o.subfolder = clean_subfolder(s);
  }
  if (const json::Value* v = get("tiffCompression")) {
    // Any text other than "none" and "lzw" selects Deflate, which is how both "zip" and "deflate"
    // arrive there.
    const std::string t = v->is_string() ? lower(v->as_string()) : std::string();
    o.tiff_compression = t == "none" ? TiffCompression::None : t == "lzw" ? TiffCompression::Lzw : TiffCompression::Deflate;
  }
  if (auto b = bool_of(get("removeLocation"))) o.remove_location = *b;
  if (auto b = bool_of(get("hdr"))) o.hdr = *b;
  if (auto b = bool_of(get("jxlLossless"))) o.jxl_lossless = *b;
  if (auto b = bool_of(get("jxlProgressive"))) o.jxl_progressive = *b;
  if (auto b = bool_of(get("addToPhotos"))) o.add_to_photos = *b;
  if (auto t = text_of(get("colorSpace"))) o.color_space = pipeline::output::parse(*t).value_or(OutputSpace::Srgb);
  if (auto u = uint_of(get("bitDepth"))) {
    // Another depth, such as 12, is ignored and the field keeps its default.
    if (*u == 8 || *u == 10 || *u == 16 || *u == 32) o.bit_depth = static_cast<std::uint8_t>(*u);
  }
  if (auto t = text_of(get("jxlEffort")))
    o.jxl_effort = codecs::jxl_encode::parse_effort(*t).value_or(codecs::jxl_encode::JxlEffort::Normal);
  if (auto t = text_of(get("photosAlbum"))) o.photos_album = std::string(trim(*t));
  if (auto t = text_of(get("hdrTransfer"))) o.hdr_transfer = parse_hdr_curve(*t).value_or(HdrCurve::Pq);

  // The resize: an object decides alone; otherwise the flat keys.
  const bool* top_dont = bool_of(get("dontEnlarge"));
  // Sizes given by flat keys don't enlarge a photo unless "dontEnlarge" is false.
  const bool d = top_dont ? *top_dont : true;
  // Once "resize" is an object, the flat sizes aren't looked at, even when the object can't be
  // read or its value is 0; the resize then keeps its default.
  if (const json::Value* rv = get("resize"); rv && rv->is_object()) {
    if (auto r = read_resize(rv->as_object())) {
      // The flag at the top level overrides the one inside the object.
      if (top_dont) r->dont_enlarge = *top_dont;
      if (r->value > 0.0f) o.resize = *r;
    }
  } else {
    auto num = [&](std::string_view k) -> double {
      auto n = number_of(get(k));
      // A missing key counts as 0, and 0 means "not given" in the choices below. This is how
      // "longEdge": 0 asks for the full size.
      return n ? *n : 0.0;
    };
    const double w = num("width"), h = num("height");
    auto make = [&](ResizeMode m, double v, std::uint32_t height) {
      o.resize = Resize{m, static_cast<float>(std::min(v, 65535.0)), height, d};
    };
    // The order of these branches is the precedence. Width and height together form a box, either
    // one alone sets its own side, and both come before the four keys below.
    if (w > 0 && h > 0) {
      make(ResizeMode::Dimensions, w, static_cast<std::uint32_t>(std::min(h, 65535.0)));
    } else if (w > 0) {
      make(ResizeMode::Width, w, 0);
    } else if (h > 0) {
      make(ResizeMode::Height, h, 0);
    } else {
      const std::array<std::pair<std::string_view, ResizeMode>, 4> flat = {
          {{"longEdge", ResizeMode::LongEdge},
           {"shortEdge", ResizeMode::ShortEdge},
           {"megapixels", ResizeMode::Megapixels},
           {"percent", ResizeMode::Percent}}};
      // The first positive key in the order of the list wins: {"percent":50,"longEdge":2048} gives
      // a long edge of 2048 and the percentage is ignored.
      for (const auto& [k, m] : flat) {
        if (const double v = num(k); v > 0) {
          make(m, v, 0);
          break;
        }
      }
    }
  }

  if (const json::Value* wv = get("watermark")) {
    std::optional<Watermark> w;
    // An object that can't be read leaves no new watermark, while a plain string becomes the text
    // of one with default settings.
    if (wv->is_object()) {
      if (auto r = watermark_from_json(*wv)) w = std::move(*r);
    } else if (wv->is_string()) {
      w = Watermark{};
      w->text = wv->as_string();
    }
    // Without text and without an image there is nothing to draw, so a watermark of blanks is
    // dropped here and the later stages don't have to test for it.
    if (w && (!blank(w->text) || !blank(w->image))) o.watermark = std::move(w);
  }
  return o;
}

json::Value ExportOptions::resize_json(const std::optional<Resize>& resize) {
  json::Object o;
  if (resize) {
    o.insert_or_assign("resize", resize_to_json(*resize));
    // The flag is written a second time at the top level, where from_json lets it override the
    // object. Both copies come from the same field and must agree.
    o.insert_or_assign("dontEnlarge", resize->dont_enlarge);
  }
  return o;
}

json::Value ExportOptions::to_json() const {
  json::Object o;
  o.insert_or_assign("format", json_name(format));
  o.insert_or_assign("quality", quality);
  o.insert_or_assign("ppi", ppi);
  // An unset limit is left out, because writing 0 would turn it into a limit that is set.
  if (limit_kb) o.insert_or_assign("limitKb", *limit_kb);
  o.insert_or_assign("sharpen", json_name(sharpen));
  o.insert_or_assign("sharpenAmount", json_name(sharpen_amount));
  o.insert_or_assign("naming", naming);
  o.insert_or_assign("startNumber", start_number);
  o.insert_or_assign("subfolder", subfolder);
  o.insert_or_assign("conflict", json_name(conflict));
  o.insert_or_assign("tiffCompression", codecs::encode::tiff_compression_name(tiff_compression));
  o.insert_or_assign("dngCompression", json_name(dng_compression));
  o.insert_or_assign("metadata", json_name(metadata));
  o.insert_or_assign("removeLocation", remove_location);
  if (watermark) o.insert_or_assign("watermark", watermark_to_json(*watermark));
  o.insert_or_assign("colorSpace", pipeline::output::name(color_space));
  if (bit_depth) o.insert_or_assign("bitDepth", *bit_depth);
  o.insert_or_assign("hdr", hdr);
  o.insert_or_assign("jxlLossless", jxl_lossless);
  o.insert_or_assign("jxlEffort", jxl_effort == codecs::jxl_encode::JxlEffort::Fast ? "fast" : "normal");
  o.insert_or_assign("jxlProgressive", jxl_progressive);
  o.insert_or_assign("addToPhotos", add_to_photos);
  o.insert_or_assign("photosAlbum", photos_album);
  o.insert_or_assign("hdrTransfer", json_name(hdr_transfer));
  if (resize) {
    // The value gets a name so that it outlives the loop; as_object refers into it, and a
    // temporary could be gone before the first entry is read.
    const json::Value entries = resize_json(resize);
    for (const auto& [k, v] : entries.as_object()) o.insert_or_assign(k, v);
  } else {
    // "No resize" is written explicitly. from_json reads the zero as full size, and has_size_param
    // still finds a size key, so the choice isn't mistaken for a missing one.
    o.insert_or_assign("longEdge", 0u);
  }
  return o;
}

// ---- key suggestions

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // The texts are compared by code points, so a wrong accented letter costs one step and not one
  // for each of its bytes.
  auto chars = [](std::string_view s) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
      auto [cp, n] = decode_at(s, i);
      out.push_back(cp);
      i += n;
    }
    return out;
  };
  const auto x = chars(a), y = chars(b);
  if (x.empty()) return y.size();
  // Two rows are enough for the Levenshtein table: prev belongs to the first i − 1 characters of
  // a, cur to the first i. The starting row says that an empty text needs j insertions to become j
  // characters.
  std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      // The three candidates are a deletion, an insertion and a substitution, the last one free
      // when the characters are equal. Swapped neighbours cost two: "fromat" is 2 away from
      // "format", still near enough for suggest_key.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row moves to prev, which is why the result is read from prev after the loop.
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

std::optional<std::string_view> suggest_key(std::string_view key, std::span<const std::string_view> known) {
  const std::string k = lower(key);
  std::optional<std::string_view> best;
  // Three is one more than the largest distance accepted, so the first candidate within two always
  // replaces it.
  std::size_t best_d = 3;
  for (auto cand : known) {
    const std::size_t d = edit_distance(k, lower(cand));
    if (d > 2) continue;
    // On a tie the alphabetically smaller key wins, so the result doesn't depend on the order of
    // the list. "insetz" is one step from inset, insetX and insetY, and the suggestion is inset.
    if (d < best_d || (d == best_d && best && cand < *best)) {
      best = cand;
      best_d = d;
    }
  }
  return best;
}

std::string unknown_key(std::string_view kind, std::string_view key, std::span<const std::string_view> known) {
  const std::string head = "unknown " + std::string(kind) + " `" + std::string(key) + "` (";
  // A near miss gets one proposal: "qualty" ends in "(did you mean `quality`?)". Anything farther
  // off gets the whole list of keys.
  if (auto s = suggest_key(key, known)) return head + "did you mean `" + std::string(*s) + "`?)";
  return head + "one of " + join(known, ", ") + ")";
}

// ---- the strict check

std::expected<void, EngineError> ExportOptions::validate(std::string_view command, const json::Value& params) {
  auto fail = [&](std::string message) -> std::expected<void, EngineError> {
    return std::unexpected(cmd::bad(command, message));
  };
  const json::Object* obj = params.if_object();
  if (!obj) return fail("params must be an object");
  auto q = [](std::string_view k) { return "`" + std::string(k) + "`"; };
  // Both bounds belong to the range. Texts and other values that if_u64 doesn't yield fail with
  // the same message as numbers outside it.
  auto int_range = [&](std::string_view k, const json::Value& v, std::uint64_t lo,
                       std::uint64_t hi) -> std::expected<void, EngineError> {
    const auto* u = v.if_u64();
    if (!u || *u < lo || *u > hi)
      return fail(q(k) + " must be an integer " + std::to_string(lo) + ".." + std::to_string(hi));
    return {};
  };
  auto choice = [&](std::string_view k, const json::Value& v,
                    std::initializer_list<std::string_view> list) -> std::expected<void, EngineError> {
    if (!v.is_string()) return fail(q(k) + " must be a string");
    const std::string t = lower(v.as_string());
    for (auto c : list) {
      if (t == lower(c)) return {};
    }
    std::string all;
    for (auto c : list) all += (all.empty() ? "" : "|") + std::string(c);
    return fail(q(k) + " must be one of " + all);
  };
  // The texts an export remembers (with its preset, or as the last export
  // in the preferences) are names by their limit.
  for (std::string_view k : {"naming", "subfolder", "photosAlbum", "watermark"}) {
    // Only the length is looked at here. A value that isn't a string passes, and the loop over the
    // keys reports its type.
    const json::Value* v = obj->find(k);
    // For a watermark object the limit applies to its text, and the key is renamed so that the
    // message points at the inner field.
    if (v && k == "watermark" && v->is_object()) {
      v = v->find("text");
      k = "watermark.text";
    }
    if (const std::string* t = v ? v->if_string() : nullptr) {
      if (auto why = catalog::limits::too_long(k, *t, catalog::limits::kName)) return fail(std::move(*why));
    }
  }
  for (const auto& [key, v] : *obj) {
    // Null counts as not given, whatever the key.
    if (v.is_null()) continue;
    const std::string_view k = key;
    std::expected<void, EngineError> r;
    if (k == "id") {
      // The upper bound is the largest signed 64-bit integer, so an id also fits where ids are
      // stored signed.
      r = int_range(k, v, 0, 9223372036854775807ull);
    } else if (k == "ppi") {
      r = int_range(k, v, 1, 65535);
    } else if (k == "quality") {
      r = int_range(k, v, 1, 100);
    } else if (k == "limitKb") {
      r = int_range(k, v, 0, 4294967295ull);
    } else if (k == "startNumber") {
      r = int_range(k, v, 0, 999999);
    } else if (k == "width" || k == "height" || k == "longEdge" || k == "shortEdge" || k == "megapixels" ||
               k == "percent") {
      auto n = number_of(&v);
      // Zero is allowed on purpose: from_json takes it as "no size", the way to ask for the full
      // one. The isfinite test is needed for NaN, which both comparisons would let through.
      if (!n || !std::isfinite(*n) || *n < 0 || *n > 1e9) r = fail(q(k) + " must be a number 0..1000000000");
    } else if (k == "hdr" || k == "dontEnlarge" || k == "jxlLossless" || k == "addToPhotos" || k == "removeLocation" ||
               k == "jxlProgressive" || k == "background") {
      if (!v.is_bool()) r = fail(q(k) + " must be true or false");
    } else if (k == "dir" || k == "path") {
      // A relative folder would land wherever the program was started.
      if (!v.is_string()) r = fail(q(k) + " must be a string");
      else r = cmd::check_written_path(command, k, v);
    } else if (k == "naming" || k == "preset") {
      if (!v.is_string()) r = fail(q(k) + " must be a string");
    } else if (k == "subfolder") {
      if (!v.is_string()) {
        r = fail(q(k) + " must be a string");
      } else {
        // The outer trim is the same one from_json applies, so the check sees the text that will
        // be used. A leading slash is refused as an absolute path.
        std::string_view s = trim(v.as_string());
        bool outside = s.starts_with('/');
        for (std::size_t start = 0; !outside && start <= s.size();) {
          std::size_t end = s.find('/', start);
          if (end == std::string_view::npos) end = s.size();
          // Each level is trimmed before the comparison, so "a/ .. /b" is refused as well.
          // from_json would silently drop plain dot levels; here the caller is told.
          const auto level = trim(s.substr(start, end - start));
          if (level == "." || level == "..") outside = true;
          start = end + 1;
        }
        if (outside) r = fail(q(k) + " must stay inside the export folder");
      }
    } else if (k == "photosAlbum") {
      if (!v.is_string()) r = fail(q(k) + " must be a string");
      else if (v.as_string().find('\0') != std::string::npos) r = fail(q(k) + " can't contain a NUL character");
    } else if (k == "format") {
      if (!v.is_string()) r = fail(q(k) + " must be a string");
      else if (!parse_format(v.as_string())) r = fail(q(k) + " must be one of " + format_list());
    } else if (k == "colorSpace") {
      if (!v.is_string()) r = fail(q(k) + " must be a string");
      else if (!pipeline::output::parse(v.as_string()))
        r = fail(q(k) + " must be one of srgb|displayP3|adobeRgb|proPhoto|rec2020");
    } else if (k == "sharpen") {
      r = choice(k, v, {"none", "screen", "matte", "glossy"});
    } else if (k == "sharpenAmount") {
      r = choice(k, v, {"low", "standard", "high"});
    } else if (k == "conflict") {
      r = choice(k, v, {"unique", "overwrite", "skip"});
    } else if (k == "metadata") {
      r = choice(k, v, {"all", "allExceptCamera", "copyright", "none"});
    } else if (k == "tiffCompression") {
      r = choice(k, v, {"none", "lzw", "zip", "deflate"});
    } else if (k == "jxlEffort") {
      r = choice(k, v, {"fast", "normal"});
    } else if (k == "hdrTransfer") {
      r = choice(k, v, {"pq", "hlg"});
    } else if (k == "dngCompression") {
      if (!v.is_string() || !exact<DngCompression>(kDngNames, v.as_string()))
        r = fail(q(k) + " must be one of lossless|deflate|uncompressed");
    } else if (k == "bitDepth") {
      const auto* u = v.if_u64();
      if (!u || (*u != 8 && *u != 10 && *u != 16 && *u != 32)) r = fail(q(k) + " must be 8, 10, 16 or 32");
    } else if (k == "ids") {
      const auto* a = v.if_array();
      bool ok = a != nullptr;
      if (a) {
        // One element that isn't an unsigned integer spoils the array. An empty array passes this
        // check.
        for (const auto& e : *a) ok = ok && e.if_u64();
      }
      if (!ok) r = fail(q(k) + " must be an array of photo ids");
    } else if (k == "resize") {
      const json::Object* ro = v.if_object();
      if (!ro) {
        r = fail(q(k) + " must be an object {mode, value, height?, dontEnlarge?}");
      } else {
        // The names are checked first because read_resize ignores keys it doesn't know; a misspelt
        // "mode" would otherwise quietly mean the default mode.
        for (const auto& [rk, rv] : *ro) {
          if (std::find(kResizeKeys.begin(), kResizeKeys.end(), rk) == kResizeKeys.end()) {
            r = fail(unknown_key("resize key", rk, kResizeKeys));
            break;
          }
        }
        // The values are read only when the names were fine, so the message about an unknown key
        // isn't replaced by a later one.
        if (r) {
          if (auto rr = read_resize(*ro); !rr) {
            r = fail("`resize`: " + rr.error());
          } else if (const json::Value* value = ro->find("value")) {
            // A size of nothing, below nothing or beyond any picture would
            // quietly export the full size.
            const double most = rr->mode == ResizeMode::Percent ? 1000.0 : rr->mode == ResizeMode::Megapixels ? 512.0 : 65535.0;
            // The limit depends on the mode: 1000 percent, 512 megapixels or 65535 pixels. The
            // last two are also the ceilings output_size_of puts on the result. An absent value
            // isn't tested here.
            const auto n = value->number();
            if (!n || !std::isfinite(*n) || *n <= 0.0 || *n > most)
              r = fail("`resize.value` must be a number greater than 0 and at most " + std::to_string(static_cast<int>(most)) + " (" +
                       std::string(json_name(rr->mode)) + ")");
          }
        }
      }
    } else if (k == "watermark") {
      // Plain text needs no further check, as its length was tested before the loop.
      if (v.is_string()) continue;
      const json::Object* wo = v.if_object();
      if (!wo) {
        r = fail(
            "`watermark` must be text or an object {text, vertical, size, opacity, anchor, insetX, insetY, inset, "
            "rotation, color, shadow, image, imageWidth}");
      } else {
        for (const auto& [wk, wv] : *wo) {
          if (wv.is_null()) continue;
          const std::string_view w = wk;
          const std::string wq = "`watermark." + std::string(w) + "`";
          // The bounds are passed as texts too, because std::to_string would print 0.4 as
          // 0.400000. The comparison is done in double, and a typed 0.4 passes since 0.4f lies
          // slightly above it.
          auto range = [&](float lo, float hi, std::string_view lo_t, std::string_view hi_t, std::string_view note) {
            auto n = number_of(&wv);
            if (!n || !std::isfinite(*n) || *n < static_cast<double>(lo) || *n > static_cast<double>(hi))
              r = fail(wq + " must be a number " + std::string(lo_t) + ".." + std::string(hi_t) + " (" +
                       std::string(note) + ")");
          };
          if (w == "text" || w == "image") {
            if (!wv.is_string()) r = fail(wq + " must be a string");
          } else if (w == "vertical" || w == "shadow") {
            if (!wv.is_bool()) r = fail(wq + " must be true or false");
          } else if (w == "size") {
            range(0.005f, 0.5f, "0.005", "0.5", "fraction of the short edge");
          } else if (w == "inset" || w == "insetX" || w == "insetY") {
            range(0.0f, 0.4f, "0", "0.4", "fraction of the short edge");
          } else if (w == "opacity") {
            range(0.0f, 1.0f, "0", "1", "0 = invisible, 1 = solid");
          } else if (w == "imageWidth") {
            range(0.01f, 1.0f, "0.01", "1", "fraction of the photo's width");
          } else if (w == "rotation") {
            const auto* u = wv.if_u64();
            // watermark_from_json takes any 16-bit number, so this is the place that limits the
            // rotation to quarter turns.
            if (!u || (*u != 0 && *u != 90 && *u != 180 && *u != 270))
              r = fail("`watermark.rotation` must be 0, 90, 180 or 270 (degrees clockwise)");
          } else if (w == "color") {
            const auto* a = wv.if_array();
            bool ok = a && a->size() == 3;
            // The elements are examined only after the length is known to be three; ok also keeps
            // the loop from touching a null array.
            if (ok) {
              for (const auto& e : *a) ok = ok && e.if_u64() && *e.if_u64() <= 255;
            }
            if (!ok) r = fail("`watermark.color` must be [r, g, b] with 0..255 each (sRGB)");
          } else if (w == "anchor") {
            if (!wv.is_string() || !exact<Anchor>(kAnchorNames, wv.as_string()))
              r = fail(
                  "`watermark.anchor` must be one of "
                  "topLeft|top|topRight|left|center|right|bottomLeft|bottom|bottomRight");
          } else {
            r = fail(unknown_key("watermark key", w, kWatermarkKeys));
          }
          // Without this break a later, valid key wouldn't clear the error, but a later invalid
          // one would replace it, and the first mistake is the one to report.
          if (!r) break;
        }
        if (r) {
          // The real reader runs last. Whatever it refuses would make from_json lose the watermark
          // without a word, so its error is passed on here.
          if (auto wr = watermark_from_json(v); !wr) r = fail("`watermark`: " + wr.error());
        }
      }
    } else {
      r = fail(unknown_key("parameter", k, kKnownKeys));
    }
    // The first failing key ends the check, so a request with several mistakes reports one at a
    // time, in the order the object is walked.
    if (!r) return r;
  }
  return {};
}

std::expected<ExportOptions, EngineError> ExportOptions::from_params(const json::Value& params) {
  // The check has to come first, because from_json reports nothing and replaces what it can't use
  // with defaults.
  if (auto r = validate("app.export", params); !r) return std::unexpected(r.error());
  return from_json(params);
}

json::Value ExportOptions::known_keys_only(const json::Value& params) {
  json::Value out = params;
  json::Object* o = out.if_object();
  if (!o) return out;
  // The keys are collected first and erased afterwards, since erasing during the loop would
  // invalidate its iterators. They are copied as strings, because the erase destroys the
  // originals.
  std::vector<std::string> drop;
  for (const auto& [k, v] : *o) {
    if (std::find(kKnownKeys.begin(), kKnownKeys.end(), k) == kKnownKeys.end()) drop.push_back(k);
  }
  for (const auto& k : drop) o->erase(k);
  // A watermark object is filtered by its own list. The inner keys of "resize" are left alone, and
  // no values are checked.
  if (json::Value* w = o->find("watermark"); w && w->is_object()) {
    std::vector<std::string> wdrop;
    for (const auto& [k, v] : w->as_object()) {
      if (std::find(kWatermarkKeys.begin(), kWatermarkKeys.end(), k) == kWatermarkKeys.end()) wdrop.push_back(k);
    }
    for (const auto& k : wdrop) w->as_object().erase(k);
  }
  return out;
}

bool ExportOptions::has_size_param(const json::Value& params) {
  const json::Object* o = params.if_object();
  if (!o) return false;
  for (auto k : {"resize", "longEdge", "shortEdge", "width", "height", "megapixels", "percent"}) {
    // Presence alone counts, even with a value of 0, so a request with "longEdge": 0 has made its
    // choice of size.
    if (o->contains(k)) return true;
  }
  return false;
}

// ---- file names

std::string ExportOptions::file_name_for(const catalog::model::Photo& photo, std::uint64_t index) const {
  const std::string_view tmpl = blank(naming) ? std::string_view("{name}") : std::string_view(naming);
  const std::uint64_t start = start_number == 0 ? 1 : start_number;
  // The index counts from one, so the first photo gets the start number itself: with a start of 5,
  // index 1 gives 5 and index 3 gives 7. A start of 0 is treated as 1.
  const std::uint64_t seq = index + start - 1;
  std::string text = rename::expand_tokens(tmpl, photo, seq, 3);
  // The replacement runs after the tokens are expanded, so it also covers characters that came
  // from the photo's data. A slash left in place would make the name point into another folder.
  for (char& c : text) {
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
  }
  const std::string& file = photo.file_name;
  // The last full stop divides the name: "a.b.NEF" has the stem "a.b" and the extension "NEF".
  // Without one the whole name is the stem and there is no extension.
  const auto dot = file.rfind('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  const std::optional<std::string> ext =
      dot == std::string::npos ? std::nullopt : std::optional<std::string>(file.substr(dot + 1));
  // A template can expand to nothing but white space, for instance when its tokens have no value;
  // the stem then takes its place.
  std::string base = blank(text) ? stem : text;
  if (format != ExportFormat::Original) return base + "." + std::string(extension(format));
  while (!base.empty() && base.back() == '.') base.pop_back();
  // A base of full stops only names nothing: the photo's own stem stands in.
  if (base.empty()) base = stem;
  // An original keeps its extension exactly as it was written, upper case included, and gets none
  // if it had none.
  return ext ? base + "." + *ext : base;
}

// ---- presets

std::vector<ExportPreset> builtin_presets() {
  auto obj = [](std::initializer_list<std::pair<std::string_view, json::Value>> kv) {
    json::Object o;
    for (const auto& [k, v] : kv) o.insert_or_assign(std::string(k), v);
    return json::Value(std::move(o));
  };
  // The params have the form of a request, so they can be read by the same from_json, and keys not
  // listed fall back to its defaults. The zero in the large preset states the full size
  // explicitly.
  return {
      {"JPEG (Small)", obj({{"format", "jpeg"}, {"quality", 85u}, {"longEdge", 2048u}, {"colorSpace", "srgb"}})},
      {"JPEG (Large)", obj({{"format", "jpeg"}, {"quality", 92u}, {"longEdge", 0u}, {"colorSpace", "srgb"}})},
      {"Original + Settings", obj({{"format", "original"}})},
      {"DNG", obj({{"format", "dng"}})},
  };
}

json::Value preset_to_json(const ExportPreset& preset) {
  json::Object o;
  o.insert_or_assign("name", preset.name);
  o.insert_or_assign("params", preset.params);
  return o;
}

std::string_view trim_space(std::string_view text) { return trim(text); }

bool same_preset_name(std::string_view stored, std::string_view name) {
  const std::string_view t = trim(name);
  // Only the name asked for is trimmed; the stored one is compared as it is. " dng " therefore
  // matches "DNG". Comparing the sizes first is sound because lower keeps the length.
  return stored.size() == t.size() && lower(stored) == lower(t);
}

// ---- output size

std::pair<std::uint64_t, std::uint64_t> output_size_of(double native_w, double native_h,
                                                       const std::optional<Resize>& resize) {
  auto round_side = [](double v) {
    const double r = std::round(v);
    // A side of at least one pixel also keeps the divisions below from dividing by zero.
    return std::max(r, 1.0);
  };
  const double w0 = round_side(native_w), h0 = round_side(native_h);
  auto to_u64 = [](double v) -> std::uint64_t {
    // Written as a negation so that NaN ends up here too. Casting NaN or a number beyond 64 bits
    // to an integer is undefined, hence this test and the next.
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
  };
  if (!resize) return {to_u64(w0), to_u64(h0)};
  const double lng = std::max(w0, h0), shrt = std::min(w0, h0);
  // NaN and negative sizes become 0. The scale is then 0 as well, and the floor further down lifts
  // it to the smallest picture instead of an empty one.
  const double v = std::isnan(resize->value) ? 0.0 : std::max(static_cast<double>(resize->value), 0.0);
  double s = 1.0;
  switch (resize->mode) {
    // A long edge of 2048 for 6000 × 4000 gives 2048 / 6000 = 0.3413 and an output of 2048 × 1365.
    case ResizeMode::LongEdge: s = v / lng; break;
    case ResizeMode::ShortEdge: s = v / shrt; break;
    case ResizeMode::Width: s = v / w0; break;
    case ResizeMode::Height: s = v / h0; break;
    case ResizeMode::Dimensions: {
      const double bh = resize->height;
      // The box turns with the photo: its smaller side limits the short edge and its larger side
      // the long one. For 6000 × 4000 in a box of 1000 × 2000 the scale is min(1000 / 4000, 2000 /
      // 6000) = 0.25, so 1500 × 1000 comes out.
      s = std::min(std::min(v, bh) / shrt, std::max(v, bh) / lng);
      break;
    }
    // The root is needed because the scale acts on both sides: going from 24 to 6 megapixels takes
    // sqrt(6 / 24) = 0.5, so 6000 × 4000 becomes 3000 × 2000.
    case ResizeMode::Megapixels: s = std::sqrt(v * 1'000'000.0 / (w0 * h0)); break;
    case ResizeMode::Percent: s = v / 100.0; break;
  }
  if (resize->dont_enlarge) s = std::min(s, 1.0);
  // Enlarging stops at 512 megapixels, a scale of about 4.62 for 6000 × 4000. The inner maximum of
  // 1 keeps a photo that is already larger than that at its own size.
  s = std::min(s, std::max(std::sqrt(512'000'000.0 / (w0 * h0)), 1.0));
  s = std::max(s, 1.0 / shrt);
  // The order matters: the floor of one pixel for the short side comes first, and the limit of
  // 65535 for the long side has the last word.
  s = std::min(s, 65535.0 / lng);
  // After that limit a very thin picture can still round to nothing: 200000 × 1 is scaled by 0.33
  // and its height rounds to 0, so both sides are raised to 1 again.
  return {std::max<std::uint64_t>(to_u64(std::round(w0 * s)), 1), std::max<std::uint64_t>(to_u64(std::round(h0 * s)), 1)};
}

std::pair<std::uint64_t, std::uint64_t> output_size(const catalog::model::Photo& photo, const ExportOptions& options) {
  // A photo without develop settings of its own is measured with the defaults.
  const auto& settings = photo.develop ? *photo.develop : *catalog::model::default_settings();
  // A width or height of 0 in the catalog is raised to 1 before the native size is worked out.
  const auto [w, h] = pipeline::native_output_size(std::max<std::uint32_t>(photo.width, 1),
                                                   std::max<std::uint32_t>(photo.height, 1), settings);
  return output_size_of(w, h, options.resize);
}

}  // namespace engine::exports
