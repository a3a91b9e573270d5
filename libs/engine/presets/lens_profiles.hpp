// engine::lens_profiles: the lens correction of a raw without one of its
// own, looked up in the lens-correction database (the XML files of the
// folder OMBREVALIS_LENSFUN_DIR, read once per process) by the camera and
// lens its metadata names, and fitted to the shot.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "develop/settings.hpp"
#include "geom/geom.hpp"
#include "lensdb/lensdb.hpp"
#include "meta/metadata.hpp"

namespace raw {
struct RawInfo;
}

namespace engine::lens_profiles {

// database: the database of OMBREVALIS_LENSFUN_DIR, loaded by the first
// caller (others wait), or none (no variable, no folder, no lens in it).
std::shared_ptr<const lensdb::LensDb> database();
// load: the database of one folder (files that fail are logged and
// skipped), or none when the folder can't be listed or holds no lens.
std::shared_ptr<const lensdb::LensDb> load(const std::filesystem::path& folder);
// lookup: the fitted correction of the camera and lens the metadata name,
// turned into the displayed orientation; none without focal length, lens
// model, a matching lens or a usable fit.
std::optional<develop::settings::EmbeddedLens> lookup(const lensdb::LensDb& db, const meta::Metadata& metadata,
                                                       geom::Orientation orientation, double width, double height);
// crop_factor: the crop factor a lookup uses (the camera entry's, or the
// ratio of the 35 mm equivalent to the focal length when that is larger).
std::optional<double> crop_factor(const lensdb::Camera* camera, const meta::Metadata& metadata);
// for_raw: the raw's own correction, else the database's; the metadata is
// read only on the database path.
std::optional<develop::settings::EmbeddedLens> for_raw(const raw::RawInfo& raw,
                                                        const std::function<meta::Metadata()>& metadata);

}  // namespace engine::lens_profiles
