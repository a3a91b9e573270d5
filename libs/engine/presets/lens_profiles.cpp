/*
 * Finds a lens correction for a raw, preferring the one the raw carries and otherwise fitting one
 * from the lens database. for_raw chooses the source and the frame size, database supplies the
 * process-wide data, and lookup matches camera and lens before fitting and turning the result. A
 * step that finds nothing ends the search with an empty result, not an error.
 */
#include "engine/presets/lens_profiles.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "engine/media/files.hpp"
#include "pipeline/optics.hpp"
#include "raw/raw.hpp"

namespace engine::lens_profiles {

std::shared_ptr<const lensdb::LensDb> load(const std::filesystem::path& folder) {
  auto loaded = lensdb::LensDb::load_dir(folder);
  if (!loaded) {
    base::log::warn("engine::lens_profiles", loaded.error().message());
    return nullptr;
  }
  for (const auto& [file, error] : loaded->second)
    base::log::warn("engine::lens_profiles", "lens database: skipped " + file + ": " + error.message());
  if (loaded->first.profiles.empty()) return nullptr;
  return std::make_shared<const lensdb::LensDb>(std::move(loaded->first));
}

std::shared_ptr<const lensdb::LensDb> database() {
  // The static is initialised once, even with several threads calling. An empty result is kept
  // too, so setting the variable later has no effect.
  static const std::shared_ptr<const lensdb::LensDb> db = []() -> std::shared_ptr<const lensdb::LensDb> {
    const char* dir = std::getenv("OMBREVALIS_LENSFUN_DIR");
    if (!dir) return nullptr;
    return load(std::filesystem::path(dir));
  }();
  return db;
}

std::optional<double> crop_factor(const lensdb::Camera* camera, const meta::Metadata& m) {
  std::optional<double> e;
  if (m.focal_35mm && m.focal_mm) {
    const double r = *m.focal_35mm / *m.focal_mm;
    if (std::isfinite(r) && r >= 0.1 && r <= 20.0) e = r;
  }
  // The ratio wins only when it is more than 10% above the camera's entry. With an entry of 1.5
  // the limit is 1.65: 36 / 24 = 1.5 keeps the entry, while 48 / 24 = 2.0 replaces it.
  if (camera) return e && *e > 1.1 * camera->crop_factor ? *e : camera->crop_factor;
  return e;
}

std::optional<develop::settings::EmbeddedLens> lookup(const lensdb::LensDb& db, const meta::Metadata& m,
                                                       geom::Orientation orientation, double width, double height) {
  // Written as !(x > 0), the test covers zero and negative lengths.
  if (!m.focal_mm || !std::isfinite(*m.focal_mm) || !(*m.focal_mm > 0)) return std::nullopt;
  const lensdb::Camera* camera = db.find_camera(m.make.value_or(""), m.model.value_or(""));
  if (!m.lens_model) return std::nullopt;
  std::optional<std::string_view> maker;
  if (m.lens_make) maker = *m.lens_make;
  auto lens = db.find_lens(maker, *m.lens_model, camera);
  if (!lens) return std::nullopt;
  lensdb::Shot shot;
  shot.aperture = m.f_number;
  shot.crop_factor = crop_factor(camera, m);
  shot.focal = *m.focal_mm;
  shot.width = width;
  shot.height = height;
  auto fitted = lens->first->correction(shot);
  if (!fitted) return std::nullopt;
  return pipeline::optics::reorient_lens(*fitted, orientation, width, height);
}

std::optional<develop::settings::EmbeddedLens> for_raw(const raw::RawInfo& raw,
                                                        const std::function<meta::Metadata()>& metadata) {
  if (auto own = files::embedded_lens(raw)) return own;
  auto db = database();
  if (!db) return std::nullopt;
  const auto crop = raw.default_crop.clipped(raw.width, raw.height);
  double w = static_cast<double>(raw.width), h = static_cast<double>(raw.height);
  // The default crop sets the frame size when something of it remains after clipping; otherwise
  // the full raw size stands.
  if (crop.width > 0 && crop.height > 0) w = static_cast<double>(crop.width), h = static_cast<double>(crop.height);
  const auto orientation = geom::orientation_from_code(raw.orientation).value_or(geom::Orientation::Normal);
  return lookup(*db, metadata(), orientation, w, h);
}

}  // namespace engine::lens_profiles
