// lensdb: the public lens-correction database.
//
// The database is a folder of XML files (one `lensdatabase` element each)
// with `camera` entries (maker, model, mount, crop factor) and `lens`
// entries whose `calibration` elements give distortion, lateral chromatic
// aberration and vignetting, tabulated by focal length (and for vignetting
// by aperture and focus distance). LensDb::load_dir reads a folder once;
// the result is immutable and shared freely between threads.
//
// Matching is by tokens of the names, so the ways metadata writes a name
// ("NIKON CORPORATION" against "Nikon") still match. Profile::correction
// evaluates a profile for a shot and fits it to the program's own lens
// correction (develop::settings::EmbeddedLens): an even radial polynomial
// per colour plane and a radial gain polynomial.
#pragma once

#include <cstdint>
#include <expected>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "develop/settings.hpp"
#include "lensdb/error.hpp"
#include "lensdb/xml.hpp"

namespace lensdb {

inline constexpr std::uint64_t MAX_FILE_BYTES = 16'777'216;
inline constexpr std::size_t MAX_FILES = 2'000;

namespace model {

struct Poly3 {
  double k1 = 0.0;
  bool operator==(const Poly3&) const = default;
};
struct Poly5 {
  double k1 = 0.0, k2 = 0.0;
  bool operator==(const Poly5&) const = default;
};
struct PtLens {
  double a = 0.0, b = 0.0, c = 0.0;
  bool operator==(const PtLens&) const = default;
};
using Distortion = std::variant<Poly3, Poly5, PtLens>;

struct TcaLinear {
  double kr = 1.0, kb = 1.0;
  bool operator==(const TcaLinear&) const = default;
};
struct TcaPoly3 {
  double vr = 1.0, vb = 1.0, cr = 0.0, cb = 0.0, br = 0.0, bb = 0.0;
  bool operator==(const TcaPoly3&) const = default;
};
using Tca = std::variant<TcaLinear, TcaPoly3>;

// ratio of distorted to undistorted radius at database radius x.
double distortion_ratio(const Distortion& d, double x);
// ratio for channel 0 (red), 1 (green: 1) or 2 (blue).
double tca_ratio(const Tca& t, int channel, double x);

// Fit: coefficients and the largest error over the samples.
template <std::size_t N>
struct Fit {
  std::array<double, N> k{};
  double error = 0.0;
};

// fit_even4: k0 … k3 with r·(k0 + k1 r² + k2 r⁴ + k3 r⁶) ≈ r·ρ(r) on 65
// samples of [0, 1]; none when singular, not finite or folding back.
std::optional<Fit<4>> fit_even4(const std::function<double(double)>& rho);
// fit_gain5: k0 … k4 with 1 + k0 r² + … + k4 r¹⁰ ≈ 1 / attenuation(r).
std::optional<Fit<5>> fit_gain5(const std::function<std::optional<double>(double)>& attenuation);

}  // namespace model

struct Camera {
  std::string maker;
  std::string model;
  std::string mount;
  double crop_factor = 1.0;
  bool operator==(const Camera&) const = default;
};

struct VignettingPoint {
  double focal = 0.0;
  double aperture = 0.0;
  double distance = 1000.0;
  double k1 = 0.0, k2 = 0.0, k3 = 0.0;
  bool operator==(const VignettingPoint&) const = default;
};

// Shot: what the caller knows of a photo.
struct Shot {
  std::optional<double> aperture;
  std::optional<double> distance;
  std::optional<double> crop_factor;
  double focal = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// Profile: one calibration set of one lens entry.
struct Profile {
  std::string maker;
  std::vector<std::string> models;
  std::vector<std::string> mounts;
  std::vector<std::pair<double, model::Distortion>> distortion;  // by focal length
  std::vector<std::pair<double, model::Tca>> tca;                // by focal length
  std::vector<VignettingPoint> vignetting;                       // document order
  double crop_factor = 1.0;
  double aspect_ratio = 1.5;
  bool rectilinear = true;
  bool operator==(const Profile&) const = default;

  double distortion_ratio(double focal, double x) const;
  double tca_ratio(int channel, double focal, double x) const;
  std::optional<double> vignetting_attenuation(double focal, std::optional<double> aperture,
                                               std::optional<double> distance, double x) const;
  // correction: the profile for a shot as the program's lens correction (in
  // the shot image's orientation), or none.
  std::optional<develop::settings::EmbeddedLens> correction(const Shot& shot) const;
};

// camera: the entry of a `camera` element, or none without maker or model.
std::optional<Camera> camera(const xml::Node& node);
// lens: one profile per usable `calibration` of a `lens` element.
std::vector<Profile> lens(const xml::Node& node);
// aspect_of: "3:2", "2:3" or "1.5" → 1.5; none outside 1 … 10.
std::optional<double> aspect_of(std::optional<std::string_view> text);

// tokens: lower-cased words and numbers of a name ("70mm" → "70", "mm";
// "f/2.80" → "f", "2.8").
std::vector<std::string> tokens(std::string_view text);
// name_score: how well a model name matches a query, 0 … 1.
double name_score(const std::vector<std::string>& query, const std::vector<std::string>& name,
                  const std::vector<std::string>& maker);

// A per-file failure of loading: the file's path as displayed, and why.
using Failure = std::pair<std::string, Error>;

struct LensDb {
  std::vector<Camera> cameras;
  std::vector<Profile> profiles;

  // parse: the entries of one file's text.
  [[nodiscard]] static std::expected<LensDb, Error> parse(std::string_view text);
  // load_dir: every *.xml file of a folder (not recursive, sorted, at most
  // 2,000, each a regular file of at most 16 MiB) and the failures of the
  // files that could not be used. Fails only when the folder cannot be
  // listed.
  [[nodiscard]] static std::expected<std::pair<LensDb, std::vector<Failure>>, Error> load_dir(
      const std::filesystem::path& folder);

  const Camera* find_camera(std::string_view maker, std::string_view model) const;
  // find_lens: the best profile scoring at least 0.6, with its score.
  std::optional<std::pair<const Profile*, double>> find_lens(std::optional<std::string_view> maker,
                                                             std::string_view model, const Camera* camera) const;
};

// default_folder: $OMBREVALIS_LENSFUN_DIR when set and not empty, else the
// system's copy of the database (/usr/share/lensfun/version_1) when it
// exists, else none.
std::optional<std::filesystem::path> default_folder();

}  // namespace lensdb
