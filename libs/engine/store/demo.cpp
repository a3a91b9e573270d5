/*
 * Turns the demo scenes into catalog photos and albums and fills a session with them. A photo's
 * rating, flag and edits follow from its scene number alone, so each seeding gives the same ones.
 * The adding operations are queued first and applied in that order: photos before the albums that
 * list them, and the parent folder before its children. The selection is made last, from what
 * seeding made visible.
 */
#include "engine/store/demo.hpp"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/session/session.hpp"
#include "meta/metadata.hpp"
#include "scenes/scene.hpp"

namespace engine::demo {
namespace {

using catalog::model::AlbumId;
using catalog::model::Flag;
using catalog::model::Photo;
using catalog::model::PhotoId;
namespace ops = catalog::ops;

// Indexed by scene number modulo 8: scene 9 takes entry 1 and is rated 3. The length and the 8 in
// photo_of must change together.
constexpr std::uint8_t kRatings[8] = {0, 3, 4, 5, 2, 0, 4, 3};

// Numbers other than 3, 4 and 9 give default settings. photo_of tests for the same three, so an
// edit for another scene needs a case here and its number there.
develop::settings::DevelopSettings settings_for(std::uint32_t n) {
  develop::settings::DevelopSettings s;
  switch (n) {
    case 3:
      s.light.highlights = -60;
      s.light.shadows = 35;
      s.color.vibrance = 25;
      s.vignette.amount = -20;
      break;
    case 4:
      s.light.exposure = 0.35;
      s.effects.clarity = 20;
      s.effects.dehaze = 15;
      break;
    case 9:
      s.treatment = develop::settings::Treatment::Bw;
      s.light.contrast = 35;
      break;
    default: break;
  }
  return s;
}

Photo photo_of(const scenes::Scene& scene, PhotoId id) {
  const std::uint32_t n = scene.number;
  Photo p = Photo::create(id, catalog::model::DemoSource{n}, file_name(n), "JPEG", scene.width, scene.height, kImported);
  p.kind = catalog::model::MediaKind::Image;
  // Widening the width first makes the whole product 64-bit. The size is invented from the pixel
  // count: 6000 × 4000 gives 8,000,000.
  p.file_size = static_cast<std::uint64_t>(scene.width) * scene.height / 3;
  p.captured = scene.captured;
  p.rating = kRatings[n % 8];
  // Scenes 1, 7 and 13 leave remainder 1 and are picks; 4, 10 and 16 leave 4 and are rejects.
  p.flag = n % 6 == 1 ? Flag::Pick : n % 6 == 4 ? Flag::Reject : Flag::None;
  if (n == 3 || n == 4 || n == 9) p.develop = catalog::model::make_settings(settings_for(n));
  auto& m = p.meta;
  // The scene names its camera as maker and model ("Synthetic S1"): the
  // first word is the make.
  const std::string_view camera = scene.camera;
  // "Synthetic S1" splits at index 9. Without a space, npos makes substr take the whole name as
  // the make, and the model isn't set.
  const auto space = camera.find(' ');
  m.make = std::string(camera.substr(0, space));
  if (space != std::string_view::npos) m.model = std::string(camera.substr(space + 1));
  m.camera = meta::camera_name(m.make, m.model);
  m.lens = std::string(scene.lens);
  m.shutter = std::string(scene.shutter);
  m.location = std::string(scene.location);
  m.title = scene.title;
  m.focal_mm = scene.focal_mm;
  m.aperture = scene.aperture;
  m.iso = scene.iso;
  m.creator = std::string(kCreator);
  for (auto k : scene.keywords) m.keywords.emplace_back(k);
  return p;
}

catalog::model::Album album(AlbumId id, std::string name, std::optional<AlbumId> parent, bool folder,
                            std::vector<PhotoId> photos) {
  catalog::model::Album a;
  a.id = id;
  a.name = std::move(name);
  a.parent = parent;
  a.folder = folder;
  // Taken before the list is moved from on the next line.
  if (!photos.empty()) a.cover = photos.front();
  a.photos = std::move(photos);
  a.order = 0;
  return a;
}

}  // namespace

std::string file_name(std::uint32_t scene) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "ZV%05u.JPG", scene * 7 + 1200);
  return buf;
}

void seed_catalog(catalog::Catalog& catalog) {
  const auto scenes = scenes::demo_library();
  std::vector<PhotoId> ids;
  std::vector<catalog::Op> pending;
  for (const auto& scene : scenes) {
    const PhotoId id = catalog.alloc_photo_id();
    // Keeps ids[i] the photo of scenes[i], which the keyword lookup below relies on.
    ids.push_back(id);
    pending.emplace_back(ops::AddPhoto{photo_of(scene, id)});
  }
  const AlbumId travel = catalog.alloc_album_id();
  pending.emplace_back(ops::AddAlbum{album(travel, "Travel 2026", std::nullopt, true, {})});

  auto with = [&](std::string_view keyword) {
    std::vector<PhotoId> out;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
      if (scenes[i].has_keyword(keyword)) out.push_back(ids[i]);
    }
    return out;
  };
  std::vector<PhotoId> coast = with("ocean");
  for (auto id : with("beach")) coast.push_back(id);
  std::vector<PhotoId> portfolio;
  for (std::size_t i = 0; i < ids.size(); i += 3) portfolio.push_back(ids[i]);

  // The bool puts an album inside the travel folder; false leaves it at the top level.
  const std::pair<std::string, std::pair<std::vector<PhotoId>, bool>> albums[] = {
      {"Mountains", {with("mountains"), true}}, {"Coastlines", {coast, true}},
      {"Deserts", {with("desert"), true}},      {"Night Sky", {with("night"), false}},
      {"Garden", {with("flower"), false}},      {"Portfolio", {portfolio, false}},
  };
  for (const auto& [name, list] : albums) {
    const AlbumId id = catalog.alloc_album_id();
    pending.emplace_back(ops::AddAlbum{
        album(id, name, list.second ? std::optional<AlbumId>(travel) : std::nullopt, false, list.first)});
  }
  for (auto& op : pending) (void)catalog.apply(std::move(op));
}

void load(Session& session) {
  seed_catalog(session.catalog);
  const auto& visible = session.visible();
  if (!visible.empty()) session.selection = view::Selection::single(visible.front());
}

}  // namespace engine::demo

namespace engine {

Session Session::with_demo() {
  Session s;
  demo::load(s);
  return s;
}

}  // namespace engine
