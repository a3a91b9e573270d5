// Building entries from the XML tree and loading a folder of files.
#include "lensdb/lensdb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/folder_walk.hpp"
#include "lensdb/internal/text.hpp"

namespace lensdb {

namespace {

using internal::number;
using internal::trim;

// A missing element and a blank one both give an empty string, so callers need a single emptiness
// test for either.
std::string trimmed_text(const xml::Node* n) { return n ? std::string(trim(n->text)) : std::string(); }

// Both bounds are accepted. Anything else gives none rather than a default, so the caller can
// choose between the lens's value and 1.0.
std::optional<double> crop_factor_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto v = number(*text);
  if (v && std::isfinite(*v) && *v >= 0.05 && *v <= 20.0) return v;
  return std::nullopt;
}

// The view refers to the node's own text, so the node must outlive it.
std::optional<std::string_view> text_of(const xml::Node* n) {
  if (!n) return std::nullopt;
  return std::string_view(n->text);
}

// coef: the attribute's number when finite, else the default.
double coef(const xml::Node& n, std::string_view name, double fallback) {
  const auto a = n.attr(name);
  if (!a) return fallback;
  // The number parser accepts inf and nan, so finiteness is checked here: c="inf" gives the
  // fallback just as b="x" does.
  const auto v = number(*a);
  return v && std::isfinite(*v) ? *v : fallback;
}

// positive_below_million: a finite number with 0 < v < 1,000,000.
std::optional<double> positive(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto v = number(*text);
  if (v && std::isfinite(*v) && *v > 0.0 && *v < 1'000'000.0) return v;
  return std::nullopt;
}

// Stability keeps entries with the same focal length in document order. The plain comparison is a
// valid ordering only because positive() has already kept nan out of the list.
template <class T>
void sort_by_focal(std::vector<std::pair<double, T>>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    // Total order of doubles; focal lengths here are finite and positive.
    return a.first < b.first;
  });
}

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// read_limited reads a regular file of at most `limit` bytes.
std::expected<std::string, Error> read_limited(const std::filesystem::path& path, std::uint64_t limit) {
  // The folder is the user's: a file in it is opened without blocking and
  // never through another user's link in a folder others can write
  // (base/folder_walk.hpp), then judged on its descriptor.
  auto opened = base::folder_walk::open_named_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (opened.refused())
    return std::unexpected(Error::io(base::folder_walk::refusal(opened.link, opened.target, true)));
  if (opened.error != 0) return std::unexpected(Error::io(system_text(opened.error)));
  const struct stat st = opened.status;
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::io(base::folder_walk::not_regular(st.st_mode).value_or("not a regular file")));
  const int fd = opened.file.fd;
  // Non-blocking mode matters for the open, which could otherwise wait on a FIFO. Once the file is
  // known to be regular, the flag is cleared for the reads.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // A file already over the limit is refused before any of it is read or a buffer is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(Error::too_large());
  std::string data;
  // The extra byte leaves room for the read that returns 0, so a file of unchanged size finishes
  // without growing the buffer. It also keeps the buffer from being empty for an empty file.
  data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  // Read at most limit + 1 bytes: a file that grew past the limit since the
  // size was taken is refused too.
  for (;;) {
    if (got == data.size()) {
      // A full buffer larger than the limit holds limit + 1 bytes, which is enough to prove the
      // file too large.
      if (data.size() > limit) break;
      data.resize(std::min<std::uint64_t>(data.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the read is
      // simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(system_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(Error::too_large());
  // Cuts the spare space, and also covers a file that shrank after its size was taken.
  data.resize(got);
  return data;
}

}  // namespace

// Orientation is dropped by inverting ratios below 1: "2:3" gives 0.667, then 1.5.
std::optional<double> aspect_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  double ratio = 0.0;
  const auto colon = t.find(':');
  if (colon != std::string_view::npos) {
    const auto a = number(trim(t.substr(0, colon)));
    const auto b = number(trim(t.substr(colon + 1)));
    if (!a || !b) return std::nullopt;
    ratio = *a / *b;
  } else {
    const auto v = number(t);
    if (!v) return std::nullopt;
    ratio = *v;
  }
  if (ratio < 1.0) ratio = 1.0 / ratio;
  // The range test also catches bad divisions. "0:0" is nan and is not finite, "0:2" becomes 1/0
  // and is infinite, and a negative ratio stays negative after the inversion.
  if (std::isfinite(ratio) && ratio >= 1.0 && ratio <= 10.0) return ratio;
  return std::nullopt;
}

// Only the first maker, model and mount are used, so later variants such as translated names are
// ignored. A missing mount is kept as an empty string, and an unusable crop factor becomes 1.0.
std::optional<Camera> camera(const xml::Node& node) {
  Camera c;
  c.maker = trimmed_text(node.first("maker"));
  if (c.maker.empty()) return std::nullopt;
  c.model = trimmed_text(node.first("model"));
  if (c.model.empty()) return std::nullopt;
  c.mount = trimmed_text(node.first("mount"));
  c.crop_factor = crop_factor_of(text_of(node.first("cropfactor"))).value_or(1.0);
  return c;
}

// The names, mounts and type common to the whole lens are collected in base, and each calibration
// starts from a copy of it. Without a maker or a non-blank model the result is empty, whatever
// calibrations follow.
std::vector<Profile> lens(const xml::Node& node) {
  Profile base;
  base.maker = trimmed_text(node.first("maker"));
  if (base.maker.empty()) return {};
  for (const xml::Node* m : node.kids("model")) {
    std::string t = trimmed_text(m);
    if (!t.empty()) base.models.push_back(std::move(t));
  }
  if (base.models.empty()) return {};
  // These are the lens-wide values; a calibration's own attributes override them below. An
  // unusable override falls back to them, not to 1.0 or 1.5.
  const double crop = crop_factor_of(text_of(node.first("cropfactor"))).value_or(1.0);
  const double aspect = aspect_of(text_of(node.first("aspect-ratio"))).value_or(1.5);
  const xml::Node* type = node.first("type");
  const std::string type_text = trimmed_text(type);
  // A missing or blank type counts as rectilinear; any other word, such as "fisheye", clears the
  // flag.
  base.rectilinear = type_text.empty() || internal::ascii_iequal(type_text, "rectilinear");
  for (const xml::Node* m : node.kids("mount")) {
    std::string t = trimmed_text(m);
    if (!t.empty()) base.mounts.push_back(std::move(t));
  }

  std::vector<Profile> out;
  for (const xml::Node* cal : node.kids("calibration")) {
    Profile p = base;
    p.crop_factor = crop_factor_of(cal->attr("cropfactor")).value_or(crop);
    p.aspect_ratio = aspect_of(cal->attr("aspect-ratio")).value_or(aspect);
    for (const xml::Node& e : cal->children) {
      const auto focal = positive(e.attr("focal"));
      const auto model_attr = e.attr("model");
      // An entry needs a positive focal length and a model name; otherwise it is skipped without
      // an error, so focal="0" drops only that entry.
      if (!focal || !model_attr) continue;
      const std::string_view m = *model_attr;
      // Element and model names are matched with case, so "Poly3" matches no branch and adds
      // nothing.
      if (e.name == "distortion") {
        if (m == "poly3") {
          p.distortion.emplace_back(*focal, model::Poly3{coef(e, "k1", 0)});
        } else if (m == "poly5") {
          p.distortion.emplace_back(*focal, model::Poly5{coef(e, "k1", 0), coef(e, "k2", 0)});
        } else if (m == "ptlens") {
          p.distortion.emplace_back(*focal, model::PtLens{coef(e, "a", 0), coef(e, "b", 0), coef(e, "c", 0)});
        }
      } else if (e.name == "tca") {
        // The defaults here repeat those of the model structs: 1 for kr, kb, vr and vb, and 0 for
        // the rest. An entry without coefficients therefore equals a default-constructed one.
        if (m == "linear") {
          p.tca.emplace_back(*focal, model::TcaLinear{coef(e, "kr", 1), coef(e, "kb", 1)});
        } else if (m == "poly3") {
          p.tca.emplace_back(*focal, model::TcaPoly3{coef(e, "vr", 1), coef(e, "vb", 1), coef(e, "cr", 0),
                                                     coef(e, "cb", 0), coef(e, "br", 0), coef(e, "bb", 0)});
        }
      } else if (e.name == "vignetting") {
        if (m != "pa") continue;
        // The aperture is required, while a missing or unusable distance becomes 1000. So
        // aperture="0" drops the point, but distance="0" keeps it.
        const auto aperture = positive(e.attr("aperture"));
        if (!aperture) continue;
        VignettingPoint v;
        v.focal = *focal;
        v.aperture = *aperture;
        v.distance = positive(e.attr("distance")).value_or(1000.0);
        v.k1 = coef(e, "k1", 0);
        v.k2 = coef(e, "k2", 0);
        v.k3 = coef(e, "k3", 0);
        p.vignetting.push_back(v);
      }
    }
    // Distortion and colour entries are ordered by focal length; vignetting points stay in
    // document order.
    sort_by_focal(p.distortion);
    sort_by_focal(p.tca);
    // A calibration with no usable entry yields no profile, so every profile returned has at least
    // one kind of data.
    if (p.distortion.empty() && p.tca.empty() && p.vignetting.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// An XML error is passed on unchanged, but unusable camera and lens elements are dropped silently.
// Entries keep document order within each of the two lists.
std::expected<LensDb, Error> LensDb::parse(std::string_view text) {
  auto root = xml::parse(text);
  if (!root) return std::unexpected(root.error());
  // The lookup covers direct children only, so a lensdatabase nested inside another element does
  // not count.
  const xml::Node* db = root->first("lensdatabase");
  if (!db) return std::unexpected(Error::invalid_xml("no <lensdatabase> element"));
  LensDb out;
  for (const xml::Node* c : db->kids("camera")) {
    if (auto cam = camera(*c)) out.cameras.push_back(std::move(*cam));
  }
  for (const xml::Node* l : db->kids("lens")) {
    for (Profile& p : lens(*l)) out.profiles.push_back(std::move(p));
  }
  return out;
}

// Collects matching paths first, then reads and parses them one by one. A file that fails is
// recorded and skipped, so it never costs the entries of the others.
std::expected<std::pair<LensDb, std::vector<Failure>>, Error> LensDb::load_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(Error::io(folder.string() + ": " + ec.message()));
  std::vector<std::filesystem::path> paths;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& p = it->path();
    std::string ext = p.extension().string();
    // extension() includes the dot, so ".XML" becomes "XML" and passes the case-insensitive test.
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (internal::ascii_iequal(ext, "xml")) paths.push_back(p);
  }
  // Directory order is unspecified. Sorting before the cut makes the same files survive it each
  // time, and fixes the order of entries and failures.
  std::sort(paths.begin(), paths.end());
  if (paths.size() > MAX_FILES) paths.resize(MAX_FILES);

  LensDb db;
  std::vector<Failure> failures;
  for (const auto& p : paths) {
    const std::string label = p.string();
    auto bytes = read_limited(p, MAX_FILE_BYTES);
    if (!bytes) {
      failures.emplace_back(label, bytes.error());
      continue;
    }
    // Invalid bytes are replaced before parsing, so a badly encoded name does not cost the whole
    // file. The repaired text is a temporary, but the entries own their strings and outlive it.
    auto parsed = parse(internal::utf8_lossy(*bytes));
    if (!parsed) {
      failures.emplace_back(label, parsed.error());
      continue;
    }
    for (auto& c : parsed->cameras) db.cameras.push_back(std::move(c));
    for (auto& pr : parsed->profiles) db.profiles.push_back(std::move(pr));
  }
  return std::pair{std::move(db), std::move(failures)};
}

// The variable's folder is returned without checking that it exists; a wrong path shows up later
// as an error from load_dir.
std::optional<std::filesystem::path> default_folder() {
  if (const char* env = std::getenv("OMBREVALIS_LENSFUN_DIR"); env && *env) return std::filesystem::path(env);
  const std::filesystem::path system = "/usr/share/lensfun/version_1";
  std::error_code ec;
  // The error_code overload does not throw, so a folder that cannot be examined counts as absent.
  if (std::filesystem::is_directory(system, ec)) return system;
  return std::nullopt;
}

}  // namespace lensdb
