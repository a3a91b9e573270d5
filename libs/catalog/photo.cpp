/*
 * Builds photo records and derives values from them: starting settings, edited state, shown size,
 * names and counts. The raw checks build on one another: format, then camera, then photo, and
 * their answer shapes camera_defaults, which import_defaults and is_edited use in turn. The one
 * piece of changeable shared state is the camera table pointer, so results for raws can differ
 * before and after it is installed. Settings are shared constant records, so a change is made on a
 * copy.
 */
#include "catalog/photo.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "catalog/text.hpp"

namespace catalog::model {

namespace ds = develop::settings;

const Settings& default_settings() {
  static const Settings s = std::make_shared<const ds::DevelopSettings>();
  return s;
}

Settings make_settings(ds::DevelopSettings s) { return std::make_shared<const ds::DevelopSettings>(std::move(s)); }

// The pointer test settles two null handles and a shared record without reading the settings.
// After the second test both handles are set and can be dereferenced.
bool same_settings(const Settings& a, const Settings& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// The result points into `source` and is valid until that source is changed or destroyed.
const std::string* file_path(const Source& source) {
  if (const auto* f = std::get_if<FileSource>(&source)) return &f->path;
  return nullptr;
}

std::string_view display_name(MediaKind kind) {
  static constexpr std::array<std::string_view, 3> names{"Image", "Raw", "Video"};
  // The table follows the order of MediaKind, so a new kind needs an entry at its own position
  // here and in json_name. A value past the end makes at() throw std::out_of_range.
  return names.at(static_cast<std::size_t>(kind));
}

std::string_view json_name(MediaKind kind) {
  static constexpr std::array<std::string_view, 3> names{"image", "raw", "video"};
  return names.at(static_cast<std::size_t>(kind));
}

// ---- camera tables

namespace {
// Not owned. The release store and acquire load let a thread that sees the pointer also see the
// object as it was built before the store.
std::atomic<const CameraTables*> g_tables{nullptr};
}

void set_camera_tables(const CameraTables* tables) { g_tables.store(tables, std::memory_order_release); }
const CameraTables* camera_tables() { return g_tables.load(std::memory_order_acquire); }

// ---- creation

Photo Photo::create(PhotoId id, Source source, std::string_view file_name, std::string_view format,
                    std::uint32_t width, std::uint32_t height, std::string_view imported) {
  // Fields not assigned here keep their initial values. `kind` in particular stays Image whatever
  // the format says, so a caller creating a raw or video must set it.
  Photo p;
  p.id = id;
  p.source = std::move(source);
  p.file_name = std::string(file_name);
  p.format = std::string(format);
  p.width = width;
  p.height = height;
  p.imported = std::string(imported);
  p.develop = make_settings(ds::DevelopSettings{});
  return p;
}

bool Photo::operator==(const Photo& o) const {
  // Written out by hand because develop and import_look are shared pointers, which a defaulted
  // comparison would compare by address. A new field must be added here, or a difference in it
  // goes unnoticed.
  return id == o.id && source == o.source && file_name == o.file_name && kind == o.kind && format == o.format &&
         width == o.width && height == o.height && file_size == o.file_size && captured == o.captured &&
         imported == o.imported && meta == o.meta && rating == o.rating && flag == o.flag && label == o.label &&
         same_settings(develop, o.develop) && edited == o.edited && versions == o.versions && history == o.history &&
         history_cursor == o.history_cursor && deleted == o.deleted && local == o.local && duration == o.duration &&
         as_shot_wb == o.as_shot_wb && content_hash == o.content_hash && embedded_lens == o.embedded_lens &&
         copy_of == o.copy_of && copy_name == o.copy_name && same_settings(import_look, o.import_look) &&
         analysis == o.analysis && preview_only == o.preview_only && raw_warning == o.raw_warning && local_baseline == o.local_baseline;
}

// ---- white balance and defaults

bool relative_wb_format(std::string_view format) {
  static constexpr std::array<std::string_view, 12> formats{"arw", "cr2", "cr3", "nef", "nrw", "orf",
                                                            "pef", "raf", "raw", "rw2", "rwl", "srw"};
  // The listed formats all have three characters; an entry of another length would need this test
  // changed. ".nef" with its dot is refused.
  if (format.size() != 3) return false;
  for (auto f : formats)
    if (text::ascii_iequal(format, f)) return true;
  return false;
}

bool relative_wb_camera(std::string_view format, std::string_view camera) {
  if (!relative_wb_format(format)) return false;
  const CameraTables* tables = camera_tables();
  if (tables == nullptr) return true;
  if (tables->has_spectral_data(camera)) return false;
  if (tables->has_kelvin_presets(camera)) return false;
  return true;
}

bool Photo::relative_wb() const {
  return kind == MediaKind::Raw && !preview_only && relative_wb_camera(format, meta.camera);
}

// Unlike relative_wb, this does not ask the camera tables: a NEF from a camera with spectral data
// has a fitted look but no relative white balance.
bool Photo::fitted_look() const { return kind == MediaKind::Raw && !preview_only && relative_wb_format(format); }

ds::DevelopSettings Photo::camera_defaults() const {
  const bool relative = relative_wb();
  ds::DevelopSettings s;
  // A relative raw starts from the fixed 6500 and 0 even when as_shot_wb is set, since its scale
  // does not describe real kelvin.
  if (relative)
    s = ds::DevelopSettings::for_raw(6500.0, 0.0);
  else if (as_shot_wb)
    s = ds::DevelopSettings::for_raw(as_shot_wb->first, as_shot_wb->second);
  if (kind == MediaKind::Raw && !preview_only && !relative) s.wb.scale = ds::WbScale::Kelvin;
  if (embedded_lens) s.optics.lens_profile = true;
  // Taking over the current process version keeps that version from counting as an edit when
  // is_edited compares.
  s.process = develop ? develop->process : ds::ProcessVersion{};
  return s;
}

ds::DevelopSettings Photo::import_defaults() const {
  if (import_look) {
    // The look is a shared constant record, so the process version is set on a copy. The look
    // replaces the camera defaults whole: as-shot values and the lens profile switch are not
    // merged in.
    ds::DevelopSettings s = *import_look;
    s.process = develop ? develop->process : ds::ProcessVersion{};
    return s;
  }
  return camera_defaults();
}

bool Photo::is_edited() const {
  const ds::DevelopSettings& current = develop ? *develop : *default_settings();
  ds::DevelopSettings base = import_defaults();
  // With both sides in as-shot mode their white balance numbers may differ without any edit, so
  // they are made equal before the comparison.
  if (base.wb.mode == ds::WbMode::AsShot && current.wb.mode == ds::WbMode::AsShot) base.wb = current.wb;
  // The second test matters with an import look: settings put back to the unedited defaults differ
  // from the look but still do not count as edited.
  return !(current == base) && !current.is_unedited();
}

// ---- derived display values

std::pair<double, double> Photo::shown_size() const {
  double w = static_cast<double>(width);
  double h = static_cast<double>(height);
  const ds::DevelopSettings& s = develop ? *develop : *default_settings();
  // The swap comes before the crop because the crop's fractions apply to the turned picture: 6000
  // x 4000 after Rotate90 is 4000 x 6000, and a crop 0.5 wide gives 2000 x 6000.
  switch (s.orientation) {
    case geom::Orientation::Transpose:
    case geom::Orientation::Rotate90:
    case geom::Orientation::Transverse:
    case geom::Orientation::Rotate270: std::swap(w, h); break;
    default: break;
  }
  const geom::Rect& r = s.crop.geometry.rect;
  const double dx = r.x1 - r.x0;
  const double dy = r.y1 - r.y0;
  // A NaN or infinite extent leaves the side uncropped; a reversed one clamps to 0.
  if (std::isfinite(dx)) w *= std::clamp(dx, 0.0, 1.0);
  if (std::isfinite(dy)) h *= std::clamp(dy, 0.0, 1.0);
  return {w, h};
}

std::optional<std::size_t> Photo::history_index() const {
  if (history.empty()) return std::nullopt;
  const std::size_t last = history.size() - 1;
  // A cursor past the end means the last step: with 3 steps, cursor 7 gives 2. The minimum is
  // taken in 64 bits, before the cast could cut a large cursor short.
  if (history_cursor) return static_cast<std::size_t>(std::min<std::uint64_t>(*history_cursor, last));
  return last;
}

std::size_t Photo::keyword_count() const {
  std::set<std::string> seen;
  for (const auto& k : meta.keywords) {
    std::string l = text::lower(text::trim(k));
    if (!l.empty()) seen.insert(std::move(l));
  }
  return seen.size();
}

// The views point into the names in meta.regions, so they must not outlive the photo or a change
// to its regions.
std::vector<std::string_view> Photo::people() const {
  std::vector<std::string_view> out;
  std::vector<std::string> lowered;
  for (const auto& r : meta.regions) {
    if (!std::holds_alternative<meta::region::Face>(r.kind) || !r.name) continue;
    std::string_view name = text::trim(*r.name);
    if (name.empty()) continue;
    std::string l = text::lower(name);
    if (std::find(lowered.begin(), lowered.end(), l) != lowered.end()) continue;
    lowered.push_back(std::move(l));
    out.push_back(name);
  }
  return out;
}

std::string_view Photo::extension() const {
  const auto dot = file_name.rfind('.');
  // A leading dot alone starts a hidden file's name, so ".profile" has no extension, while
  // "a.tar.gz" gives "gz" and "a." gives an empty one.
  if (dot == std::string::npos || dot == 0) return {};
  return std::string_view(file_name).substr(dot + 1);
}

// ---- shutter speed

namespace {

// read_decimal: an optional sign, digits with an optional fraction (or a
// fraction alone), an optional exponent; nothing else.
std::optional<double> read_decimal(std::string_view s) {
  // The syntax is checked by hand first because from_chars would also accept words such as "inf"
  // and "nan".
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  // At least one digit was found, so front() is valid. from_chars does not take a leading '+', so
  // the sign is removed here and applied at the end.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  // Out of range: too large or too small to be a usable shutter time.
  if (ec != std::errc()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

std::optional<double> parse_shutter_seconds(std::string_view t) {
  t = text::trim(t);
  while (!t.empty() && (t.back() == 's' || t.back() == '"')) t.remove_suffix(1);
  // Trimmed again because removing the unit can uncover a space: "1/250 s" becomes "1/250 " and
  // then "1/250".
  t = text::trim(t);
  std::optional<double> value;
  // The split is at the first slash, so "1/2/3" leaves "2/3" as the divisor, which read_decimal
  // refuses.
  if (const auto slash = t.find('/'); slash != std::string_view::npos) {
    const auto a = read_decimal(text::trim(t.substr(0, slash)));
    const auto b = read_decimal(text::trim(t.substr(slash + 1)));
    if (!a || !b) return std::nullopt;
    value = *a / *b;
  } else {
    value = read_decimal(t);
  }
  // Also catches a zero divisor: "1/0" gives infinity and "0/0" gives NaN.
  if (!value || !std::isfinite(*value) || !(*value > 0.0)) return std::nullopt;
  return value;
}

}  // namespace catalog::model
