// Photo: one entry of the catalog (a picture file, a camera raw, a video or
// a painted demo picture) with everything the user did to it, and the values
// derived from it: camera and import defaults, whether it counts as edited,
// its shown size, history position, keyword count, people and extension.
//
// The catalog holds each photo as a shared record and never changes a record
// that someone else still holds (copy on write). Develop settings are shared,
// immutable values: `develop`, `import_look` and the settings of versions and
// history steps are handles that a change replaces, never edits.
//
// A virtual copy is a Photo of its own whose `copy_of` names its root master.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/ids.hpp"
#include "catalog/labels.hpp"
#include "catalog/meta.hpp"
#include "develop/settings.hpp"

namespace catalog::model {

// Settings: a shared, never-changed develop-settings value.
using Settings = std::shared_ptr<const develop::settings::DevelopSettings>;

// default_settings: one shared record of the default settings.
const Settings& default_settings();
// make_settings: a new shared record holding `s`.
Settings make_settings(develop::settings::DevelopSettings s);
// same_settings: both absent, the same record, or equal values.
bool same_settings(const Settings& a, const Settings& b);

// Where the picture comes from.
struct FileSource {
  std::string path;
  bool operator==(const FileSource&) const = default;
};
struct DemoSource {
  std::uint32_t scene = 0;
  bool operator==(const DemoSource&) const = default;
};
using Source = std::variant<FileSource, DemoSource>;

// file_path: the path of a file source, or nullptr for a demo photo.
const std::string* file_path(const Source& source);

enum class MediaKind : std::uint8_t { Image, Raw, Video };

// display_name: "Image", "Raw", "Video".
std::string_view display_name(MediaKind kind);
// json_name: "image", "raw", "video".
std::string_view json_name(MediaKind kind);

// Analysis: the result of assisted culling.
struct Analysis {
  float sharpness = 0.0f;  // focus score 0..100
  float clipped = 0.0f;    // share of clipped pixels 0..1
  std::optional<std::uint32_t> group;
  bool best = false;
  bool operator==(const Analysis&) const = default;
};

// Version: a named snapshot of the develop settings.
struct Version {
  std::string name;
  std::string created;
  Settings settings = default_settings();
  bool auto_saved = false;  // JSON "auto"
  bool operator==(const Version& o) const {
    return name == o.name && created == o.created && auto_saved == o.auto_saved && same_settings(settings, o.settings);
  }
};

// HistoryStep: one step of the edit history: its label and the settings
// after it.
struct HistoryStep {
  std::string label;
  Settings settings = default_settings();
  bool operator==(const HistoryStep& o) const { return label == o.label && same_settings(settings, o.settings); }
};

// The history keeps at most this many steps.
inline constexpr std::size_t kMaxHistory = 200;

// SharedOptional: an optional value held apart and shared between copies,
// for large values that few photos have (a photo without one costs a
// pointer, and copying a photo copies no value). It reads like
// std::optional; the value can only be replaced whole, so sharing is never
// seen.
template <class T>
class SharedOptional {
 public:
  SharedOptional() = default;
  SharedOptional(std::nullopt_t) {}
  SharedOptional(T value) : p_(std::make_shared<const T>(std::move(value))) {}
  SharedOptional(std::optional<T> value) {
    if (value) p_ = std::make_shared<const T>(std::move(*value));
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const T& operator*() const noexcept { return *p_; }
  const T* operator->() const noexcept { return p_.get(); }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  void reset() noexcept { p_.reset(); }
  // optional: a copy of the value as a std::optional.
  std::optional<T> optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }
  operator std::optional<T>() const { return optional(); }

  friend bool operator==(const SharedOptional& a, const SharedOptional& b) {
    return a.p_ == b.p_ || (a.p_ && b.p_ && *a.p_ == *b.p_);
  }
  friend bool operator==(const SharedOptional& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!b || *a.p_ == *b);
  }

 private:
  std::shared_ptr<const T> p_;
};

struct Photo {
  PhotoId id;
  Source source;
  std::string file_name;
  MediaKind kind = MediaKind::Image;
  std::string format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t file_size = 0;
  std::optional<std::string> captured;
  std::string imported;
  Meta meta;
  std::uint8_t rating = 0;
  Flag flag = Flag::None;
  std::optional<ColorLabel> label;
  Settings develop = default_settings();
  std::optional<std::string> edited;
  std::vector<Version> versions;
  std::vector<HistoryStep> history;
  std::optional<std::uint64_t> history_cursor;
  bool deleted = false;
  bool local = false;
  std::optional<double> duration;
  std::optional<std::pair<double, double>> as_shot_wb;  // kelvin, tint
  std::optional<std::string> content_hash;
  SharedOptional<develop::settings::EmbeddedLens> embedded_lens;
  std::optional<PhotoId> copy_of;
  std::optional<std::string> copy_name;
  Settings import_look;  // null = no import look
  std::optional<Analysis> analysis;
  std::optional<std::string> preview_only;
  // raw_warning: what the import found wrong with a raw that still develops
  // ("raw data cut short: {held} of {needed} bytes").
  std::optional<std::string> raw_warning;
  std::optional<std::uint64_t> local_baseline;

  // create: a new record with the fixed initial values (kind image, rating 0,
  // flag none, default metadata and a fresh default settings record).
  static Photo create(PhotoId id, Source source, std::string_view file_name, std::string_view format,
                      std::uint32_t width, std::uint32_t height, std::string_view imported);

  // master: the root master a virtual copy made from this photo names in
  // its copy_of: this photo's own copy_of when it is a copy itself (copies
  // never chain), else its id.
  PhotoId master() const { return copy_of.value_or(id); }

  // relative_wb: a raw without a preview-only reason whose format and camera
  // leave its white balance relative to the as-shot white.
  bool relative_wb() const;
  // fitted_look: a raw without a preview-only reason in a qualifying format.
  bool fitted_look() const;
  // camera_defaults: the settings the photo starts from without an import look.
  develop::settings::DevelopSettings camera_defaults() const;
  // import_defaults: the import look (with the current process version), else
  // the camera defaults.
  develop::settings::DevelopSettings import_defaults() const;
  // is_edited: the settings differ from the import defaults (as-shot white
  // balance differences aside) and are not the unedited defaults.
  bool is_edited() const;
  // shown_size: width and height after quarter turns and the crop.
  std::pair<double, double> shown_size() const;
  // history_index: the current step, or nothing for an empty history.
  std::optional<std::size_t> history_index() const;
  // keyword_count: distinct keywords after trimming and lower-casing.
  std::size_t keyword_count() const;
  // people: the trimmed, non-empty names of named face regions, each once
  // (ignoring case), in the form of their first region.
  std::vector<std::string_view> people() const;
  // extension: the text after the last '.' of the file name; empty when
  // there is none or the name starts with its only '.'.
  std::string_view extension() const;

  bool operator==(const Photo& o) const;
};

// relative_wb_format: one of ARW CR2 CR3 NEF NRW ORF PEF RAF RAW RW2 RWL SRW,
// ignoring ASCII case.
bool relative_wb_format(std::string_view format);
// relative_wb_camera: the format qualifies and neither camera table knows
// the camera.
bool relative_wb_camera(std::string_view format, std::string_view camera);
// parse_shutter_seconds: "1/250", "1/250 s", "0.5", "2\"" → seconds; only a
// finite value above 0.
std::optional<double> parse_shutter_seconds(std::string_view text);

// CameraTables: the two yes-or-no look-ups of raw development's built-in
// camera tables that white-balance defaults depend on. The program installs
// the raw library's tables at start-up; until then no camera is known.
class CameraTables {
 public:
  virtual ~CameraTables() = default;
  // has_spectral_data: the camera has spectral colour data.
  virtual bool has_spectral_data(std::string_view camera) const = 0;
  // has_kelvin_presets: built-in kelvin white-balance presets cover it.
  virtual bool has_kelvin_presets(std::string_view camera) const = 0;
};

// set_camera_tables installs the tables (nullptr: none). The object must
// outlive every later call; install it before threads use the catalog.
void set_camera_tables(const CameraTables* tables);
const CameraTables* camera_tables();

}  // namespace catalog::model
