/*
 * Finds the settings, runtime and model folders by trying sources in order of precedence, giving
 * none when no source applies. config_dir is the root for the rest: the model folder functions try
 * their own variable first and then append to its result. It consults the environment, then the
 * portable decision, then the usual folder. The portable decision is the only state kept between
 * calls.
 */
#include "engine/session/config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/log.hpp"

namespace engine::config {
namespace {

// Keeps unset (none) apart from set but empty, a difference config_dir relies on.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Here an empty variable counts as unset, so callers fall through to their next source.
std::optional<std::filesystem::path> env_dir(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// The error_code overload makes a missing or unreadable path false instead of throwing. A folder
// with a marker's name doesn't count.
bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> portable_dir_in(const std::filesystem::path& folder) {
  std::filesystem::path marker;
  // With both markers present, portable.txt is the one named in an error text.
  if (auto a = folder / "portable.txt"; is_regular(a)) {
    marker = a;
  } else if (auto b = folder / "Kessimbra Veloro.portable"; is_regular(b)) {
    marker = b;
  } else {
    return std::optional<std::filesystem::path>{};
  }
  auto data = folder / "Kessimbra Veloro Data";
  auto refuse = [&](const std::string& why) {
    return std::unexpected("portable mode (" + marker.string() + " found) but " + data.string() +
                           " isn't writable (" + why + "); settings are kept in the usual folder instead");
  };
  std::error_code ec;
  // A folder that already exists is no error, but a plain file in its place is.
  std::filesystem::create_directories(data, ec);
  if (ec) return refuse(ec.message());
  // An existing folder may still be read-only, so creating a file is tried as well. The process id
  // keeps the probes of two running programs apart.
  auto probe = data / (".write-test-" + std::to_string(::getpid()));
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::error_code why(errno, std::generic_category());
      return refuse(why.message());
    }
  }
  // The stream was closed at the end of the block above. The result in ec is not looked at, so a
  // failed removal doesn't change the decision.
  std::filesystem::remove(probe, ec);
  return std::optional<std::filesystem::path>{data};
}

std::optional<std::filesystem::path> portable_dir() {
  static std::once_flag once;
  static std::optional<std::filesystem::path> decided;
  // Threads that arrive together wait for one decision, which also keeps the warning to one line
  // per process. On a refusal decided stays empty and config_dir goes on to the usual folder.
  std::call_once(once, [] {
    auto exe = program_path();
    if (!exe || !exe->has_parent_path()) return;
    auto r = portable_dir_in(exe->parent_path());
    if (r) {
      decided = *r;
    } else {
      base::log::warn("engine::config", r.error());
    }
  });
  return decided;
}

std::optional<std::filesystem::path> usual_dir() {
  if (auto xdg = env_dir("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return *xdg / "Kessimbra Veloro";
  if (auto home = env_dir("HOME")) return *home / ".config" / "Kessimbra Veloro";
  return std::nullopt;
}

std::optional<std::filesystem::path> runtime_dir() {
  if (auto run = env_dir("XDG_RUNTIME_DIR"); run && run->is_absolute()) return run;
  return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() {
  if (auto v = env("OMBREVALIS_CONFIG_DIR")) {
    // Set but empty ends the search here with no folder, while a relative path falls through to
    // the portable and usual folders.
    if (v->empty()) return std::nullopt;
    if (std::filesystem::path(*v).is_absolute()) return std::filesystem::path(*v);
  }
  if (auto p = portable_dir()) return p;
  return usual_dir();
}

std::vector<std::pair<std::string, std::string>> relative_folders_ignored() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"OMBREVALIS_CONFIG_DIR", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    // env_dir has already dropped empty values, so only non-empty relative ones are listed, in the
    // order of the names above.
    if (auto v = env_dir(name); v && !v->is_absolute()) out.emplace_back(name, v->string());
  }
  return out;
}

std::optional<std::filesystem::path> default_face_models_dir() {
  if (auto v = env_dir("OMBREVALIS_FACE_MODELS")) return v;
  if (auto c = config_dir()) return *c / "models";
  return std::nullopt;
}

std::optional<std::filesystem::path> default_sam3_dir() {
  if (auto v = env_dir("OMBREVALIS_SAM3_DIR")) return v;
  if (auto c = config_dir()) return *c / "models" / "sam3";
  return std::nullopt;
}

std::optional<std::filesystem::path> default_denoise_models_dir() {
  if (auto v = env_dir("OMBREVALIS_DENOISE_MODELS")) return v;
  if (auto c = config_dir()) return *c / "denoise-models";
  return std::nullopt;
}

std::optional<std::filesystem::path> sam3_mirrors_file() {
  if (auto c = config_dir()) return *c / "models" / "sam3-mirrors.txt";
  return std::nullopt;
}

}  // namespace engine::config
