/*
 * Turns settings.json into a Settings record and back, and lists the models whose folders hold a
 * usable manifest and network file. Reading settings reports no error: a missing, oversized or
 * malformed file gives a record with no keys set, and defaults are applied only when a choice is
 * asked for. Writing does report errors, and first runs the same strict check on the old file to
 * decide whether it must be kept. Nothing is held between calls, so each read goes back to the
 * disk.
 */
#include "engine/denoise/settings.hpp"

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "engine/files/regular.hpp"
#include "denoise_core/licence.hpp"
#include "json/json.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace engine::denoise {

namespace fs = std::filesystem;

// `gpu` counts only when `runOn` is absent or holds some other text, so "auto" with `gpu` false
// still gives Auto. An absent `gpu` does not compare equal to false and so gives Auto too.
RunOn Settings::run_on_choice() const {
  if (run_on == "auto") return RunOn::Auto;
  if (run_on == "gpu") return RunOn::Gpu;
  if (run_on == "cpu") return RunOn::Cpu;
  return gpu == false ? RunOn::Cpu : RunOn::Auto;
}

// A stored 0 gives 1 and 50000 gives 10000; the stored value itself stays as it was.
std::uint32_t Settings::cache_limit_gb() const { return std::clamp<std::uint32_t>(cache_gb.value_or(20), 1, 10000); }

std::string_view run_on_text(RunOn r) {
  switch (r) {
    case RunOn::Gpu: return "gpu";
    case RunOn::Cpu: return "cpu";
    case RunOn::Auto: break;
  }
  return "auto";
}

std::optional<std::string> read_capped(const fs::path& path, std::uint64_t cap) {
  auto text = regular::read_named(catalog::path_text(path.native()), regular::NamedKind{cap, nullptr});
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
  if (auto r = catalog::safe_file::write_atomic(path, bytes); !r) {
    return std::unexpected("could not write " + path.string() + ": " + r.error().message());
  }
  return {};
}

namespace {

// Null counts as absent and leaves `ok` alone; a wrong type or a number past 32 bits, such as
// 4294967296, clears it. Nothing here sets `ok` back to true, so one bad key marks the whole
// record. text_of and bool_of keep the same rule.
std::optional<std::uint32_t> u32_of(const json::Value& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  const auto* u = v.if_u64();
  if (!u || *u > 0xffffffffULL) {
    ok = false;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*u);
}

std::optional<std::string> text_of(const json::Value& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    ok = false;
    return std::nullopt;
  }
  return v.as_string();
}

std::optional<bool> bool_of(const json::Value& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_bool()) {
    ok = false;
    return std::nullopt;
  }
  return v.as_bool();
}

// An absent value becomes a bare null, which text_of reads back as absent. `last` drops the comma,
// which JSON does not allow after the final key.
void put(std::string& out, std::string_view key, const std::optional<std::string>& v, bool last = false) {
  out += "  ";
  json::append_quoted(out, key);
  out += ": ";
  if (v) {
    json::append_quoted(out, *v);
  } else {
    out += "null";
  }
  out += last ? "\n" : ",\n";
}

std::optional<std::string> num(const std::optional<std::uint32_t>& v) {
  return v ? std::optional(std::to_string(*v)) : std::nullopt;
}
std::optional<std::string> flag(const std::optional<bool>& v) {
  return v ? std::optional(std::string(*v ? "true" : "false")) : std::nullopt;
}

// The value goes out unquoted, so it must already be valid JSON; num and flag supply it. A
// cache_gb of 40 is written as 40, where put would make it a string.
void put_raw(std::string& out, std::string_view key, const std::optional<std::string>& v, bool last = false) {
  out += "  ";
  json::append_quoted(out, key);
  out += ": ";
  out += v ? *v : "null";
  out += last ? "\n" : ",\n";
}

}  // namespace

namespace {
// strict: the record, or none when the text is not a settings object.
std::optional<Settings> strict(std::string_view text) {
  // A repeated key fails the parse, so neither of its values is silently preferred. Keys other
  // than the six below are skipped without failing the record.
  auto parsed = json::parse(text, json::TextReader::RepeatedKeys::refuse);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Settings s;
  bool ok = true;
  for (const auto& m : parsed->as_object()) {
    if (m.key == "model") s.model = text_of(m.value, ok);
    else if (m.key == "auto") s.auto_ = bool_of(m.value, ok);
    else if (m.key == "cacheGb") s.cache_gb = u32_of(m.value, ok);
    else if (m.key == "threads") s.threads = u32_of(m.value, ok);
    else if (m.key == "runOn") s.run_on = text_of(m.value, ok);
    else if (m.key == "gpu") s.gpu = bool_of(m.value, ok);
  }
  // All or nothing: a good "model" beside "threads": "4" gives no record, not one holding only the
  // model.
  if (!ok) return std::nullopt;
  return s;
}
}  // namespace

Settings parse_settings(std::string_view text) { return strict(text).value_or(Settings{}); }

std::string settings_text(const Settings& s) {
  std::string out = "{\n";
  put(out, "model", s.model);
  put_raw(out, "auto", flag(s.auto_));
  put_raw(out, "cacheGb", num(s.cache_gb));
  put_raw(out, "threads", num(s.threads));
  put(out, "runOn", s.run_on);
  put_raw(out, "gpu", flag(s.gpu), true);
  out += "}\n";
  return out;
}

Settings read_settings(const std::optional<fs::path>& folder) {
  if (!folder) return {};
  const auto text = read_capped(*folder / "settings.json", kSettingsCap);
  return text ? parse_settings(*text) : Settings{};
}

std::expected<void, std::string> write_settings(const fs::path& folder, const Settings& s) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("could not create the denoise models folder: " + ec.message());
  const fs::path file = folder / "settings.json";
  const fs::path bad = folder / "settings.json.bad";
  // A file that is there but does not read would lose the user's choices
  // unseen: keep it once beside the new one.
  if (fs::is_regular_file(file, ec) && !fs::exists(bad, ec)) {
    // A file over kSettingsCap counts as unreadable too. strict is asked here because
    // parse_settings gives the same empty record for {} and for broken text. The rename must come
    // before write_atomic, which replaces the file.
    const auto text = read_capped(file, kSettingsCap);
    if (!text || !strict(*text)) {
      std::error_code rec;
      fs::rename(file, bad, rec);
      if (!rec) {
        base::log::warn("denoise", "settings.json could not be read; kept it as settings.json.bad and wrote new settings");
      }
    }
  }
  return write_atomic(file, settings_text(s));
}

std::optional<denoise_core::manifest::DenoiserManifest> read_manifest_file(const fs::path& path) {
  const auto text = read_capped(path, kManifestCap);
  if (!text) return std::nullopt;
  auto m = denoise_core::manifest::parse(*text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::vector<Installed> installed_models(const std::optional<fs::path>& folder) {
  std::vector<Installed> out;
  if (!folder) return out;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  // A folder that is missing or cannot be listed looks the same as one without models.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    if (!base::valid_utf8(name) || !denoise_core::licence::valid_id(name)) continue;
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    const fs::path model = it->path() / "model.onnx";
    if (!fs::is_regular_file(model, e2)) continue;
    auto manifest = read_manifest_file(it->path() / "denoise-model.json");
    // The folder's name must be the manifest's id, so a copied folder whose manifest still names
    // the first model is left out.
    if (!manifest || manifest->id != name) continue;
    // installed.json is optional: when it is missing, over its cap or not JSON, the record stays
    // null and the model is still listed.
    json::Value record;
    if (auto text = read_capped(it->path() / "installed.json", kInstalledCap)) {
      if (auto v = json::parse(*text)) record = std::move(*v);
    }
    out.push_back(Installed{std::move(*manifest), model, std::move(record)});
  }
  // Directory iteration has no specified order; sorting keeps the list the same from scan to scan.
  std::stable_sort(out.begin(), out.end(),
                   [](const Installed& a, const Installed& b) { return a.manifest.id < b.manifest.id; });
  return out;
}

}  // namespace engine::denoise
