/*
 * Supplies a colour profile for a camera model, from a JSON file in the user's profile folder or
 * else from the texts built in here. get turns the model into a file name, loads and checks that
 * file, falls back to a built-in and remembers the answer for the life of the process. Both
 * sources pass through the same parse. cache_key sums up the folder and the built-in texts in one
 * number, unless set_cache_key has put another in its place.
 */
#include "engine/presets/camera_profiles.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "catalog/path_text.hpp"
#include "engine/files/regular.hpp"
#include "engine/session/config.hpp"
#include "engine/media/render_job.hpp"
#include "json/json.hpp"
#include "preview/hash.hpp"

namespace engine::camera_profiles {
namespace {

// The built-in profiles: the fitted matrices of four cameras. Their
// hue/saturation tables are not carried (the matrix alone is a usable
// profile); the texts enter the render cache key byte for byte.
constexpr std::string_view kIlce7cr =
    R"({"version":1,"model":"ILCE-7CR","files":125,"samples":448230,"matrix":[[1.1094755401970307,-0.1814643173262276,0.07642328704815071],[-0.0353042898479492,1.1462523170955077,-0.11812642489032932],[-0.08133079077168937,-0.8682697273084319,2.0120289809143364]],"hue_sat":null})";
constexpr std::string_view kIlce7m4 =
    R"({"version":1,"model":"ILCE-7M4","files":597,"samples":2182876,"matrix":[[1.06975,-0.0709886,-0.000770444],[-0.0169822,1.08012,-0.0651276],[-0.114835,-0.601525,1.74804]],"hue_sat":null})";
constexpr std::string_view kXh2s =
    R"({"version":1,"model":"X-H2S","files":201,"samples":722133,"matrix":[[1.2458876370972227,-0.3237571865289368,0.062138487539840526],[-0.08719440905566955,1.1839386569330799,-0.0901410829920053],[-0.09235873400444561,-0.6687925210227519,1.7553435681239122]],"hue_sat":null})";
constexpr std::string_view kXt4 =
    R"({"version":1,"model":"X-T4","files":545,"samples":1951939,"matrix":[[1.1956707020637634,-0.20567495430470473,-0.001118128888055736],[-0.07689679823427831,1.1536404662027415,-0.07257103371689055],[0.012366539151109635,-0.8454877840052113,1.8346862279899163]],"hue_sat":null})";

// Paired by index, so entry i of one must belong to entry i of the other. key_for hashes them in
// this order, so reordering changes the key as well.
constexpr std::string_view kModels[] = {"ILCE-7CR", "ILCE-7M4", "X-H2S", "X-T4"};
constexpr std::string_view kTexts[] = {kIlce7cr, kIlce7m4, kXh2s, kXt4};

// Largest file that load accepts, 4 MiB.
constexpr std::uint64_t kMaxFile = 4'194'304;

// Returns a view into its argument, so the text behind s must outlive the result.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string json_quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// The table as written: entries of three numbers, checked for usability
// after reading (unlike a DNG table, negative scales are refused, not
// raised to 0).
struct Table {
  std::uint32_t hue_divisions = 0, sat_divisions = 0, val_divisions = 0;
  std::vector<std::array<double, 3>> data;
  bool srgb_value = false;
};

// The JSON as read, before its values are judged. parse checks this form first and only then
// converts it to a CameraProfile.
struct Stored {
  std::uint32_t version = 0;
  std::string model;
  std::uint64_t files = 0, samples = 0;
  std::array<std::array<double, 3>, 3> matrix{};
  std::optional<Table> hue_sat;
};

// Built on the first call and shared after that; C++ runs the initialisation of a local static
// once even when several threads arrive together.
const json::Record<Table>& table_record() {
  static const auto r = json::Record<Table>("HsvTable")
                            .field("hue_divisions", &Table::hue_divisions)
                            .field("sat_divisions", &Table::sat_divisions)
                            .field("val_divisions", &Table::val_divisions)
                            .field("data", &Table::data)
                            .field("srgb_value", &Table::srgb_value);
  return r;
}

// Lets hue_sat be null, as it is in the built-in texts. For anything else a Table must be put into
// the optional first, so that the record has an object to fill.
struct TableCodec {
  static json::Status read(json::Reader& in, std::optional<Table>& t) {
    auto null = in.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      t.reset();
      return {};
    }
    t.emplace();
    return table_record().read(in, *t);
  }
  static void write(json::Writer&, const std::optional<Table>&) {}
};

const json::Record<Stored>& record() {
  static const auto r = json::Record<Stored>("CameraProfile")
                            .field("version", &Stored::version)
                            .field("model", &Stored::model)
                            .field("files", &Stored::files)
                            .field("samples", &Stored::samples)
                            .field("matrix", &Stored::matrix)
                            .field<TableCodec>("hue_sat", &Stored::hue_sat);
  return r;
}

// Judges the values once the JSON has been read. parse relies on it before converting: the table
// then has the size its divisions promise, and its numbers fit a float.
bool usable(const Stored& p) {
  if (p.version != 1 || p.model.empty()) return false;
  color::Mat3 m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const double v = p.matrix[r][c];
      if (!std::isfinite(v) || !(std::abs(v) < 8)) return false;
      m[r][c] = v;
    }
  // Refuses a matrix that has no inverse, such as one with two equal rows. The negated comparison
  // would turn down a NaN as well.
  if (!(std::abs(m.det()) >= 1e-300)) return false;
  if (!p.hue_sat) return true;
  const Table& t = *p.hue_sat;
  const auto in = [](std::uint32_t v, std::uint32_t lo) { return v >= lo && v <= 4096; };
  if (!in(t.hue_divisions, 1) || !in(t.sat_divisions, 2) || !in(t.val_divisions, 1)) return false;
  // Widened before multiplying, since 4,096 divisions on each axis make 2^36 cells, too many for
  // 32 bits. A table of 90 by 30 by 1 needs exactly 2,700 entries.
  const std::uint64_t cells = std::uint64_t{t.hue_divisions} * t.sat_divisions * t.val_divisions;
  if (cells != t.data.size()) return false;
  // The first number may be negative, the other two may not. Floats are tested separately because
  // parse narrows the values: 1e300 is finite as a double but not as a float.
  return std::all_of(t.data.begin(), t.data.end(), [](const std::array<double, 3>& e) {
    return std::isfinite(e[0]) && std::isfinite(e[1]) && std::isfinite(e[2]) && e[1] >= 0 && e[2] >= 0 &&
           std::isfinite(static_cast<float>(e[0])) && std::isfinite(static_cast<float>(e[1])) &&
           std::isfinite(static_cast<float>(e[2]));
  });
}

void warn(const std::string& message) { std::fprintf(stderr, "ombrevalis: ignoring camera profile %s\n", message.c_str()); }

}  // namespace

// Hashes the name, size and time of the .json files, not their contents, and then the built-in
// models and texts. With no folder, or one that cannot be opened, the key still covers the
// built-ins.
std::uint64_t key_for(const std::optional<std::filesystem::path>& folder) {
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> entries;
  if (folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      if (path.extension().string() != ".json") continue;
      std::error_code e2;
      const auto size = std::filesystem::file_size(path, e2);
      // A file whose size or time cannot be read, perhaps because it has just been removed, is
      // left out and the scan goes on.
      if (e2) continue;
      const auto time = std::filesystem::last_write_time(path, e2);
      if (e2) continue;
      // The epoch of file_clock depends on the platform, so the time is moved to the system clock
      // first. Times before 1970 are left out, as a negative count would become a huge unsigned
      // number.
      const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
      if (since.count() < 0) continue;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      entries.emplace_back(path.filename().string(), static_cast<std::uint64_t>(size),
                           static_cast<std::uint64_t>(seconds));
    }
  }
  // Directory order is unspecified; without sorting, the same folder could give different keys.
  std::sort(entries.begin(), entries.end());
  preview::hash::Hasher128 h;
  for (const auto& [name, size, time] : entries) h.str(name).u64(size).u64(time);
  for (std::size_t i = 0; i < std::size(kModels); ++i) h.str(kModels[i]).str(kTexts[i]);
  return h.finish().lo;
}

namespace {
std::atomic<bool> overridden{false};
std::atomic<std::uint64_t> override_key{0};

}  // namespace

// The environment variable beats the config folder. The folder need not exist, and nullopt leaves
// only the built-ins.
std::optional<std::filesystem::path> dir() {
  if (const char* env = std::getenv("OMBREVALIS_CAMERA_PROFILES")) return std::filesystem::path(env);
  if (auto config = config::config_dir()) return *config / "camera-profiles";
  return std::nullopt;
}

// Bytes outside the kept set become underscores, so "A/B 7" gives "A_B_7.json" and a model cannot
// bring in a path separator. Different models can end up with one file name, so get also compares
// the model inside the file.
std::string file_name(std::string_view model) {
  std::string out;
  for (char c : trim(model)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
  }
  return out + ".json";
}

// label only prefixes error texts; it is a path or the name of a built-in. finish runs only after
// a good read, so the first error is the one reported.
std::expected<CameraProfile, std::string> parse(std::span<const std::uint8_t> bytes, std::string_view label) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  json::TextReader reader(text, json::TextReader::RepeatedKeys::refuse);
  Stored stored;
  auto st = record().read(reader, stored);
  if (st) st = reader.finish();
  if (!st) return std::unexpected(std::string(label) + ": " + st.error().message());
  if (!usable(stored))
    return std::unexpected(std::string(label) + ": not a usable camera profile (version " +
                           std::to_string(stored.version) + ", model " + json_quoted(stored.model) + ")");
  CameraProfile out;
  out.version = stored.version;
  out.model = std::move(stored.model);
  out.files = stored.files;
  out.samples = stored.samples;
  out.matrix = stored.matrix;
  if (stored.hue_sat) {
    raw::profile::HsvTable t;
    t.hue_divisions = stored.hue_sat->hue_divisions;
    t.sat_divisions = stored.hue_sat->sat_divisions;
    t.val_divisions = stored.hue_sat->val_divisions;
    t.srgb_value = stored.hue_sat->srgb_value;
    // Entries are flattened to three floats in a row, in stored order: 2,700 entries become 8,100
    // floats.
    t.data.reserve(stored.hue_sat->data.size() * 3);
    for (const auto& e : stored.hue_sat->data)
      for (double v : e) t.data.push_back(static_cast<float>(v));
    out.hue_sat = std::move(t);
  }
  return out;
}

std::string profile_too_large(std::uint64_t size) { return std::to_string(size) + " bytes is too large for a camera profile"; }

std::expected<CameraProfile, std::string> load(const std::filesystem::path& path) {
  const std::string name = path.string();
  auto bytes = regular::read_named_bytes(catalog::path_text(path.native()), regular::NamedKind{kMaxFile, profile_too_large});
  if (!bytes) return std::unexpected(name + ": " + bytes.error().reason);
  return parse(*bytes, name);
}

// Null means there is no profile, as for a blank or unknown model. The lock is held while loading,
// so threads that ask for the same model at once wait, and its file is read only once.
std::shared_ptr<const CameraProfile> get(std::string_view model) {
  const std::string key(trim(model));
  if (key.empty()) return nullptr;
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const CameraProfile>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  std::shared_ptr<const CameraProfile> found;
  if (const auto folder = dir()) {
    const auto path = *folder / file_name(key);
    std::error_code ec;
    // Whatever is at the name is judged when it is read (a pipe or another
    // user's link is named in the warning, never read).
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      // symlink_status does not follow links, so a dangling link also gets here and is reported
      // instead of passing for absent. Failures only warn: found stays null and the built-ins get
      // their turn.
      auto loaded = load(path);
      if (!loaded) {
        warn(loaded.error());
      } else if (trim(loaded->model) != key) {
        warn(path.string() + ": it is for " + json_quoted(trim(loaded->model)) + ", not " + json_quoted(key));
      } else {
        found = std::make_shared<const CameraProfile>(std::move(*loaded));
      }
    }
  }
  if (!found) {
    for (std::size_t i = 0; i < std::size(kModels); ++i) {
      if (key != kModels[i]) continue;
      const auto text = kTexts[i];
      auto parsed = parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          "built-in profile " + key);
      if (parsed) found = std::make_shared<const CameraProfile>(std::move(*parsed));
      else warn(parsed.error());
    }
  }
  // Null is stored too, so an unknown model is not looked up on disk again. A file added or
  // changed after the first request goes unnoticed until the process restarts.
  cache.emplace(key, found);
  return found;
}

std::span<const std::string_view> builtin_models() { return kModels; }

// Without an override the folder is scanned once, on the first such call; later changes in it do
// not alter the key.
std::uint64_t cache_key() {
  if (overridden.load()) return override_key.load();
  static const std::uint64_t key = key_for(dir());
  return key;
}

void set_cache_key(std::uint64_t key) {
  // The key goes in before the flag. In the other order a thread could see the flag set and still
  // read the initial 0.
  override_key.store(key);
  overridden.store(true);
}

}  // namespace engine::camera_profiles
