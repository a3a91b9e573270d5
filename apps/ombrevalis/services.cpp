#include "services.hpp"

#include "base/log.hpp"
#include "codecs/encode.hpp"
#include "engine/exporting/write.hpp"
#include "engine/session/config.hpp"
#include "ui/i18n/i18n.hpp"
#include "startup.hpp"

namespace ombrevalis {
namespace {

ui::Paths chosen(const platform::Dialog& dialog, const platform::Runner& run, const platform::Portal& portal) {
  auto r = platform::run_dialog(dialog, run, portal);
  if (!r) {
    base::log::warn("ombrevalis::services", r.error());
    return {};
  }
  return std::move(*r);
}

std::optional<std::string> first(ui::Paths paths) {
  if (paths.empty()) return std::nullopt;
  return std::move(paths.front());
}

}  // namespace

std::vector<std::uint8_t> encode_png(const raster::Image<raster::Rgba8>& image) {
  auto png = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(image), codecs::encode::EncodeMeta{});
  if (!png) {
    base::log::warn("ombrevalis::services", "PNG encoding failed: " + png.error().message());
    return {};
  }
  return std::move(*png);
}

platform::Dialog dialog_for(const ui::pick::PickRequest& request) {
  platform::Dialog d;
  switch (request.kind) {
    case ui::pick::PickKind::Files: d.kind = platform::DialogKind::open_many; break;
    case ui::pick::PickKind::File: d.kind = platform::DialogKind::open_one; break;
    case ui::pick::PickKind::Folder: d.kind = platform::DialogKind::folder; break;
    case ui::pick::PickKind::Save: d.kind = platform::DialogKind::save; break;
  }
  d.title = request.title;
  if (request.filter_name) {
    d.filter_name = request.filter_name;
    d.extensions = request.extensions;
  }
  d.file_name = request.file_name;
  return d;
}

ui::Services make_services(std::function<void()> repaint, const std::optional<std::filesystem::path>& log_path,
                           platform::Runner run, platform::Portal portal) {
  using platform::Picker;
  ui::Services s;
  s.no_file_dialog = [] { return platform::no_dialog_reason(); };
  s.pick = [repaint, run, portal](const ui::pick::PickRequest& r) {
    return platform::pick_async(dialog_for(r), repaint, run, portal);
  };
  auto paths = [run, portal](Picker p) { return [run, portal, p] { return chosen(platform::picker_dialog(p), run, portal); }; };
  auto save = [run, portal](Picker p) {
    return [run, portal, p](const std::string& suggested) {
      return first(chosen(platform::picker_dialog(p, suggested), run, portal));
    };
  };
  auto single = [run, portal](Picker p) {
    return [run, portal, p] { return first(chosen(platform::picker_dialog(p), run, portal)); };
  };
  s.pick_photos = paths(Picker::photos);
  s.pick_onnx_model = paths(Picker::onnx_model);
  s.pick_face_model = paths(Picker::face_model);
  s.pick_presets = paths(Picker::presets);
  s.pick_tracklog = paths(Picker::tracklog);
  s.pick_monitor_profile = paths(Picker::monitor_profile);
  s.display_profile = [] { return platform::screen_icc(); };
  s.save_presets = save(Picker::save_presets);
  s.pick_keyword_list = paths(Picker::keyword_list);
  s.save_keyword_list = save(Picker::save_keyword_list);
  s.pick_curve_presets = paths(Picker::curve_presets);
  s.save_curve_presets = save(Picker::save_curve_presets);
  s.write_file = [](const std::string& path, std::span<const std::uint8_t> bytes) -> ui::Written {
    return engine::exports::write_file(path, bytes);
  };
  s.write_file_shared = std::make_shared<const ui::WriteFile>(s.write_file);
  s.encode_png = [](const raster::Image<raster::Rgba8>& image) { return encode_png(image); };
  s.reveal = [run](const std::string& path) { return platform::reveal(path, run); };
  if (log_path) s.log_path = log_path->string();
  s.pick_library_folder = single(Picker::library_folder);
  s.pick_lightroom_catalog = single(Picker::lightroom_catalog);
  s.open_url = [run](const std::string& url) { return platform::open_url(url, run); };
  s.user_guide = [run]() -> std::expected<std::string, std::string> {
    const auto program = executable_path();
    const auto guide = program ? platform::find_user_guide(*program) : std::nullopt;
    if (!guide) return std::unexpected(std::string(ui::i18n::tr("the user guide is not beside the program")));
    const auto settings = engine::config::config_dir();
    return (settings ? platform::user_guide_page(*guide, *settings / "help", run) : *guide).string();
  };
  s.open_local_page = [run](const std::string& path) { return platform::open_local_page(path, run); };
  s.open_with = [run](const std::string& file, const std::string& app) { return platform::open_with(file, app, run); };
  s.open_all_with = [run](const std::vector<std::string>& files, const std::string& app) {
    return platform::open_all_with(files, app, run);
  };
  s.check_editor = [](const std::string& app) { return platform::check_editor(app); };
  return s;
}

}  // namespace ombrevalis
