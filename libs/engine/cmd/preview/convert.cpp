#include "engine/cmd/preview/convert.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <set>
#include <system_error>

#include "base/ledger.hpp"
#include "catalog/path_text.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/files/regular.hpp"
#include "engine/importing/move.hpp"
#include "engine/importing/sources.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"
#include "engine/sidecars/write.hpp"
#include "raw/probe.hpp"

namespace engine::cmd::convert {

namespace fs = std::filesystem;

std::optional<catalog::Op> content_op(catalog::model::PhotoId id, const catalog::model::Photo& photo,
                                      const media::ProbeInfo& probe) {
  if (photo.width == probe.width && photo.height == probe.height && photo.file_size == probe.file_size &&
      photo.content_hash == probe.content_hash && photo.preview_only == probe.preview_only_reason &&
      photo.raw_warning == probe.raw_warning) {
    return std::nullopt;
  }
  return catalog::Op(catalog::ops::SetContent{id, probe.width, probe.height, probe.file_size, probe.content_hash,
                                              probe.preview_only_reason, probe.raw_warning});
}

std::vector<catalog::Op> lens_ops(catalog::model::PhotoId id, const catalog::model::Photo& photo,
                                  const media::ProbeInfo& probe) {
  std::vector<catalog::Op> out;
  const auto& file = probe.embedded_lens;
  const auto& recorded = photo.embedded_lens;
  if (file == recorded) return out;
  out.emplace_back(catalog::ops::SetEmbeddedLens{id, file});
  // A photo that gains lens data and was never touched gets its lens
  // correction turned on, as import does; an edited one keeps its settings.
  const bool untouched = !photo.import_look && !photo.is_edited() && photo.develop && !photo.develop->optics.lens_profile;
  if (file && !recorded && untouched) {
    auto settings = *photo.develop;
    settings.optics.lens_profile = true;
    out.emplace_back(
        catalog::ops::SetDevelop{id, catalog::model::make_settings(std::move(settings)), "Lens Corrections", photo.edited});
  }
  return out;
}

// ---- DNG conversion

namespace {

std::mutex g_steps_mutex;
std::optional<DngSteps> g_steps;

DngSteps current_steps() {
  std::lock_guard lock(g_steps_mutex);
  return g_steps ? *g_steps : default_steps();
}

// close: two numbers read back from a DNG agree within the precision its
// rational numbers keep (six decimals).
bool close(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(a)); }

bool same_matrix(const std::optional<raw::Mat3>& a, const std::optional<raw::Mat3>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!close((*a)[r][c], (*b)[r][c])) return false;
  return true;
}

// same_values: lists equal element by element, a one-value list standing
// for that value repeated.
bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty()) return a.size() == b.size();
  if (a.size() != b.size() && a.size() != 1 && b.size() != 1) return false;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!close(a[a.size() == 1 ? 0 : i], b[b.size() == 1 ? 0 : i])) return false;
  return true;
}

// white_of: the white level of sample s (65535 when none is recorded).
double white_of(const raw::RawImage& img, std::size_t s) {
  if (img.white_level.empty()) return 65535.0;
  return img.white_level[s < img.white_level.size() ? s : 0];
}

bool same_levels(const raw::RawImage& a, const raw::RawImage& b) {
  const auto& ba = a.black_level;
  const auto& bb = b.black_level;
  if (ba.repeat_width != bb.repeat_width || ba.repeat_height != bb.repeat_height) return false;
  if (!same_values(ba.pattern, bb.pattern) || !same_values(ba.column_deltas, bb.column_deltas) ||
      !same_values(ba.row_deltas, bb.row_deltas))
    return false;
  // A DNG keeps white levels as whole numbers (float data: at least 1).
  const bool is_float = std::holds_alternative<raw::Samples<float>>(a.data);
  for (std::size_t s = 0; s < a.samples_per_pixel; ++s) {
    double wa = std::round(white_of(a, s));
    if (is_float && !(wa >= 1)) wa = 1;
    if (!close(wa, std::round(white_of(b, s)))) return false;
  }
  return true;
}

// same_cfa: every pixel of the active area has the same filter colour in
// both (each pattern read from its own active area's corner, where
// development starts).
bool same_cfa(const raw::RawImage& ia, const raw::RawImage& ib) {
  const auto& a = ia.cfa;
  const auto& b = ib.cfa;
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->width == 0 || a->height == 0 || b->width == 0 || b->height == 0) return *a == *b;
  const std::size_t w = std::lcm(a->width, b->width), h = std::lcm(a->height, b->height);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      if (a->color_at(ia.active_area.x + x, ia.active_area.y + y) !=
          b->color_at(ib.active_area.x + x, ib.active_area.y + y))
        return false;
  return true;
}

bool same_samples(const raw::RawData& a, const raw::RawData& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& va) {
        using V = std::decay_t<decltype(va)>;
        const auto& vb = std::get<V>(b);
        return va.size() == vb.size() &&
               (va.empty() || std::memcmp(va.data(), vb.data(), va.size() * sizeof(typename V::value_type)) == 0);
      },
      a);
}

}  // namespace

bool same_raw(const raw::RawImage& source, const raw::RawImage& dng) {
  const raw::RawImage& a = source;
  const raw::RawImage& b = dng;
  if (a.width != b.width || a.height != b.height || a.samples_per_pixel != b.samples_per_pixel) return false;
  if (!same_samples(a.data, b.data)) return false;
  if (!same_cfa(a, b) || !same_levels(a, b)) return false;
  // The source's colour matrices, or those the writer chose for a raw whose
  // file has none: what the DNG must carry.
  const raw::ColorData ca = raw::dngwrite::dng_color(source);
  const auto& cb = dng.color;
  return same_matrix(ca.color_matrix1, cb.color_matrix1) && same_matrix(ca.color_matrix2, cb.color_matrix2) &&
         same_matrix(ca.forward_matrix1, cb.forward_matrix1) && same_matrix(ca.forward_matrix2, cb.forward_matrix2) &&
         same_matrix(ca.camera_calibration1, cb.camera_calibration1) &&
         same_matrix(ca.camera_calibration2, cb.camera_calibration2);
}

fs::path DngNames::next() {
  const std::uint64_t n = n_++;
  return folder_ / (n == 1 ? stem_ + ".dng" : stem_ + "-" + std::to_string(n) + ".dng");
}

catalog::safe_file::NameGenerator DngNames::generator() {
  return [names = *this]() mutable -> std::optional<fs::path> { return names.next(); };
}

DngNames dng_names(const fs::path& folder, std::string_view stem) { return DngNames(folder, std::string(stem)); }

DngSteps default_steps() {
  DngSteps steps;
  steps.encode = [](const raw::RawImage& image,
                    const raw::dngwrite::DngOptions& options) -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto bytes = raw::dngwrite::write_dng(image, options);
    if (!bytes) return std::unexpected(bytes.error().message());
    return std::move(*bytes);
  };
  steps.publish = [](const catalog::safe_file::NameGenerator& names, std::string_view bytes,
                     mode_t mode) -> std::expected<fs::path, std::string> {
    // Beside the raw or in a destination the user named: never through
    // another user's link in a shared folder.
    auto written = catalog::safe_file::write_new_unique_named(names, bytes, mode);
    if (!written) return std::unexpected(written.error().message());
    return std::move(*written);
  };
  return steps;
}

void set_steps(std::optional<DngSteps> steps) {
  std::lock_guard lock(g_steps_mutex);
  g_steps = std::move(steps);
}

std::expected<std::string, std::string> write_dng_with(const SharedFileReader& reader, const std::string& source,
                                                       std::string_view xmp, const MayAdopt& may_adopt) {
  return write_dng_using(current_steps(), reader, source, xmp, may_adopt);
}

namespace {

// holds_bytes: the regular file at `path` holds exactly `bytes` (read as
// a file beside a photo: never through a link at its name, nor through
// another user's on the way).
bool holds_bytes(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  auto file = regular::open_beside(catalog::path_text(path.native()));
  if (!file || file->size() != bytes.size()) return false;
  auto have = file->read_all();
  return have && have->size() == bytes.size() && std::equal(have->begin(), have->end(), bytes.begin(),
                                                            [](auto a, char b) { return static_cast<char>(a) == b; });
}

}  // namespace

std::expected<std::string, std::string> write_dng_using(const DngSteps& steps, const SharedFileReader& reader,
                                                        const std::string& source, std::string_view xmp,
                                                        const MayAdopt& may_adopt) {
  // The raw's bytes, reserved beside its decode while they are held.
  auto read = reader ? std::expected<regular::PhotoBytes, std::string>((*reader)(source))
                     : regular::read_photo_reserved(source);
  if (!read) return std::unexpected(read.error());
  std::vector<std::uint8_t>* bytes = &read->bytes;

  std::vector<std::uint8_t> dng;
  {
    auto image = raw::decode(raw::Bytes(bytes->data(), bytes->size()));
    if (!image) return std::unexpected(source + ": " + image.error().message());
    // The DNG written (its tiles at most the samples' size) is held beside
    // the raw, and the raw read back from it beside both: their room is
    // taken before they are made (the read back reserves its own).
    const std::uint64_t samples =
        std::visit([](const auto& v) -> std::uint64_t { return v.size() * sizeof(v[0]); }, image->data);
    const std::uint64_t dng_bytes = base::ledger::sat_add(samples + samples / 8, std::uint64_t{1} << 20);
    if (auto ok = base::ledger::reserve_or_grow(image->hold, image->width, image->height,
                                                base::ledger::sat_add(image->hold ? image->hold->bytes() : 0, dng_bytes));
        !ok)
      return std::unexpected(source + ": " + ok.error().message());
    raw::dngwrite::DngOptions options;
    if (!xmp.empty()) options.xmp = std::string(xmp);
    options.compression = raw::dngwrite::Compression::LosslessJpeg;
    options.tile_size = 256;
    options.half_float = false;
    auto encoded = steps.encode(*image, options);
    if (!encoded) return std::unexpected(encoded.error());
    dng = std::move(*encoded);
    auto again = raw::decode(raw::Bytes(dng.data(), dng.size()));
    if (!again)
      return std::unexpected(source + ": the DNG written for it doesn't decode (" + again.error().message() +
                             "); the raw is kept");
    if (!same_raw(*image, *again))
      return std::unexpected(source + ": the DNG written for it doesn't hold the same raw data; the raw is kept");
  }  // both decoded raws are released before the write
  bytes->clear();
  bytes->shrink_to_fit();
  read->hold.reset();

  const fs::path path(catalog::native_path(source));
  std::string stem = path.has_stem() ? catalog::path_text(path.stem().native()) : std::string();
  if (stem.empty()) stem = "photo";
  auto names = dng_names(path.parent_path(), stem);
  if (may_adopt) {
    // The names in use up to the first free one: one of them may already
    // be this very DNG.
    const std::string_view want(reinterpret_cast<const char*>(dng.data()), dng.size());
    DngNames taken = names;
    for (int n = 0; n < 64; ++n) {
      const fs::path candidate = taken.next();
      std::error_code ec;
      if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) break;
      if (may_adopt(candidate) && holds_bytes(candidate, want)) return catalog::path_text(candidate.native());
    }
  }
  // The DNG is no more readable than its raw.
  struct stat st{};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0666;
  auto written = steps.publish(names.generator(),
                               std::string_view(reinterpret_cast<const char*>(dng.data()), dng.size()), mode);
  if (!written) return std::unexpected(source + ": could not write its DNG (" + written.error() + "); the raw is kept");
  return catalog::path_text(written->native());
}

namespace {

using R = std::expected<json::Value, EngineError>;
constexpr const char* kConvert = "photo.convertToDng";

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// skip_reason: why a photo is not converted, or none when it qualifies.
std::optional<std::string> skip_reason(const catalog::model::Photo& p) {
  if (!std::holds_alternative<catalog::model::FileSource>(p.source)) return "not a file";
  if (p.kind != catalog::model::MediaKind::Raw) return "not a raw photo";
  if (p.copy_of) return "a virtual copy";
  if (ascii_iequal(p.format, "dng")) return "already a DNG";
  return std::nullopt;
}

}  // namespace

DngPlan plan_dng(Session& s, const json::Value& p) {
  DngPlan plan;
  for (PhotoId id : s.targets(p)) {
    const auto* photo = s.catalog.photo(id);
    if (photo == nullptr) continue;
    if (auto reason = skip_reason(*photo)) {
      plan.skipped.emplace_back(json::Array{json::Value(id.value), json::Value(std::move(*reason))});
      continue;
    }
    plan.items.push_back(DngPlan::Item{id, std::get<catalog::model::FileSource>(photo->source).path,
                                       sidecar::sidecar_packet_with(*photo, s.catalog, false)});
  }
  return plan;
}

std::expected<json::Value, EngineError> commit_dng(Session& s, const DngPlan& plan,
                                                   const std::vector<DngWritten>& written) {
  json::Array converted;
  json::Array skipped = plan.skipped;
  std::vector<catalog::Op> ops;
  for (std::size_t i = 0; i < plan.items.size() && i < written.size(); ++i) {
    const DngPlan::Item& item = plan.items[i];
    const DngWritten& w = written[i];
    if (!w) {
      skipped.emplace_back(json::Array{json::Value(item.id.value), json::Value(w.error())});
      continue;
    }
    // A photo removed while its DNG was being written keeps nothing of it.
    const auto* photo = s.catalog.photo(item.id);
    const std::string* now = photo ? catalog::model::file_path(photo->source) : nullptr;
    if (!now || *now != item.original) {
      skipped.emplace_back(json::Array{json::Value(item.id.value),
                                       json::Value("the photo changed while it was converted; its DNG is " + *w)});
      continue;
    }
    const fs::path dng(catalog::native_path(*w));
    const std::string name = catalog::path_text(dng.filename().native());
    auto relink = [&](PhotoId which) {
      return catalog::Op(catalog::ops::Relink{which, name, catalog::model::FileSource{*w}, std::string("DNG")});
    };
    for (const auto& [other, record] : s.catalog.photos())
      if (record->copy_of == item.id) ops.push_back(relink(other));
    ops.push_back(relink(item.id));
    json::Object entry;
    entry.insert_or_assign("id", item.id.value);
    entry.insert_or_assign("path", *w);
    entry.insert_or_assign("original", item.original);
    converted.emplace_back(std::move(entry));
  }
  if (!ops.empty()) {
    const std::size_t n = converted.size();
    const std::string label = steps::step_name(steps::kConvertToDng, {n});
    if (auto r = s.commit(label, catalog::Op(catalog::ops::Batch{std::move(ops)})); !r)
      return std::unexpected(std::move(r.error()));
  }
  json::Object out;
  out.insert_or_assign("converted", std::move(converted));
  out.insert_or_assign("skipped", std::move(skipped));
  return json::Value(std::move(out));
}

namespace {

R convert(Session& s, const json::Value& p) {
  const DngPlan plan = plan_dng(s, p);
  std::vector<DngWritten> written;
  for (const auto& item : plan.items) written.push_back(write_dng_with(nullptr, item.original, item.packet));
  return commit_dng(s, plan, written);
}

// ---- duplicate and reload

constexpr const char* kDuplicate = "photo.duplicate";

// copy_name: "{stem}-copy{ext}" for n = 1, else "{stem}-copy-{n}{ext}".
fs::path copy_name(const fs::path& source, std::uint64_t n) {
  std::string stem = source.has_stem() ? catalog::path_text(source.stem().native()) : std::string();
  if (stem.empty()) stem = "photo";
  const std::string ext = catalog::path_text(source.extension().native());
  const std::string name = n == 1 ? stem + "-copy" + ext : stem + "-copy-" + std::to_string(n) + ext;
  return source.parent_path() / fs::path(catalog::native_path(name));
}

// copy_beside: the file copied under the first free copy name (never over
// anything, with the photo's permission bits), or "{source}: {why}". The
// photo is read as a file beside a photo is: never through another user's
// link in a folder others can write (put in its place since its import).
std::expected<fs::path, std::string> copy_beside(const std::string& source_text) {
  const fs::path source(catalog::native_path(source_text));
  for (std::uint64_t n = 1;; ++n) {
    const fs::path target = copy_name(source, n);
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
    auto copied = import_move::copy_verified(source, target, std::nullopt, false, /*beside=*/true);
    if (copied) return target;
    if (copied.error().exists) continue;  // taken in the meantime
    return std::unexpected(source_text + ": " + copied.error().message);
  }
}

// Duplicated: each photo's copy beside its file, in the order they were
// made; a failure ends the list.
struct Duplicated {
  std::vector<std::pair<PhotoId, fs::path>> made;
  std::optional<std::string> failed;
};

// take_duplicates: the copies made become photos of the library, each in
// the albums of its original; one undo step.
R take_duplicates(Session& s, const Duplicated& copies) {
  std::vector<PhotoId> made;
  for (const auto& [id, target] : copies.made) {
    const auto* photo = s.catalog.photo(id);
    // A photo removed while its file was copied: the copy stays on disk,
    // where it was made, and is no photo of the library.
    if (photo == nullptr) continue;
    catalog::model::Photo copy = *photo;
    copy.id = s.catalog.alloc_photo_id();
    copy.source = catalog::model::FileSource{catalog::path_text(target.native())};
    copy.file_name = target.has_filename() ? catalog::path_text(target.filename().native()) : std::string();
    if (photo->content_hash) copy.content_hash = *photo->content_hash + ":dup" + std::to_string(copy.id.value);
    copy.copy_of.reset();
    copy.copy_name.reset();
    copy.history.clear();
    copy.history_cursor.reset();
    std::erase_if(copy.versions, [](const catalog::model::Version& v) { return v.auto_saved; });

    std::vector<catalog::Op> ops;
    ops.emplace_back(catalog::ops::AddPhoto{copy});
    for (const auto& [album_id, album] : s.catalog.albums()) {
      if (album.is_smart() || album.folder) continue;
      if (std::find(album.photos.begin(), album.photos.end(), id) == album.photos.end()) continue;
      auto photos = album.photos;
      photos.push_back(copy.id);
      ops.emplace_back(catalog::ops::SetAlbumPhotos{album_id, std::move(photos)});
    }
    if (auto r = s.commit("Duplicate", catalog::Op(catalog::ops::Batch{std::move(ops)})); !r)
      return std::unexpected(std::move(r.error()));
    made.push_back(copy.id);
  }
  if (!made.empty()) {
    s.merge_undo(made.size(), "Duplicate");
    s.selection = engine::view::Selection{made.back(), made};
  }
  if (copies.failed) return std::unexpected(EngineError::message_text(*copies.failed));
  json::Array ids;
  for (PhotoId id : made) ids.emplace_back(id.value);
  json::Object out;
  out.insert_or_assign("ids", std::move(ids));
  return json::Value(std::move(out));
}

// reload_with: the records of the photos updated from what their files
// hold now (`probes`, one per path).
R reload_with(Session& s, const std::vector<PhotoId>& ids, const std::vector<media::ProbeResult>& probes);

// filled_meta: the recorded metadata with what it lacks taken from the file.
catalog::model::Meta filled_meta(const catalog::model::Meta& recorded, const catalog::model::Meta& file) {
  catalog::model::Meta m = recorded;
  if (m.camera.empty()) m.camera = file.camera;
  if (m.make.empty() && m.model.empty()) m.make = file.make, m.model = file.model;
  if (m.lens.empty()) m.lens = file.lens;
  if (m.shutter.empty()) m.shutter = file.shutter;
  if (!m.focal_mm) m.focal_mm = file.focal_mm;
  if (!m.aperture) m.aperture = file.aperture;
  if (!m.iso) m.iso = file.iso;
  if (!m.gps) m.gps = file.gps;
  return m;
}

// file_ops: the content, lens and white-balance updates of one record.
void file_ops(const catalog::model::Photo& photo, const media::ProbeInfo& probe, std::vector<catalog::Op>& ops,
              bool with_meta) {
  if (auto c = content_op(photo.id, photo, probe)) ops.push_back(std::move(*c));
  if (with_meta) {
    auto meta = filled_meta(photo.meta, probe.meta);
    if (!(meta == photo.meta)) ops.emplace_back(catalog::ops::SetMeta{photo.id, std::move(meta)});
    if (!photo.captured && probe.captured) ops.emplace_back(catalog::ops::SetCaptured{photo.id, probe.captured});
  }
  for (auto& op : lens_ops(photo.id, photo, probe)) ops.push_back(std::move(op));
  const auto& wb = probe.as_shot_wb;
  if (wb && std::isfinite(wb->first) && std::isfinite(wb->second) &&
      photo.kind == catalog::model::MediaKind::Raw && !photo.preview_only && !photo.relative_wb() &&
      photo.as_shot_wb != wb)
    ops.emplace_back(catalog::ops::SetAsShotWb{photo.id, wb});
}

R reload_with(Session& s, const std::vector<PhotoId>& ids, const std::vector<media::ProbeResult>& probes) {
  std::vector<catalog::Op> ops;
  std::vector<PhotoId> reloaded;
  // A photo named twice, or a virtual copy named beside its master, is
  // looked at once.
  std::set<PhotoId> seen;
  // A file that can no longer be read is decoded again too, so that the
  // display says so instead of showing what the file held before.
  std::vector<PhotoId> unreadable;
  for (std::size_t i = 0; i < ids.size() && i < probes.size(); ++i) {
    if (!probes[i]) unreadable.push_back(ids[i]);
    if (!probes[i] || !seen.insert(ids[i]).second) continue;
    const auto* photo = s.catalog.photo(ids[i]);
    if (photo == nullptr) continue;
    std::vector<catalog::Op> mine;
    file_ops(*photo, *probes[i], mine, /*with_meta=*/true);
    if (!mine.empty()) {
      std::move(mine.begin(), mine.end(), std::back_inserter(ops));
      reloaded.push_back(ids[i]);
    }
    for (const auto& [copy_id, copy] : s.catalog.photos()) {
      if (copy->copy_of != ids[i] || !seen.insert(copy_id).second) continue;
      std::vector<catalog::Op> theirs;
      file_ops(*copy, *probes[i], theirs, /*with_meta=*/false);
      if (!theirs.empty()) {
        std::move(theirs.begin(), theirs.end(), std::back_inserter(ops));
        reloaded.push_back(copy_id);
      }
    }
  }
  // The next display decodes the files again.
  for (PhotoId id : reloaded) s.media.forget(id);
  for (PhotoId id : unreadable) s.media.forget(id);
  if (!ops.empty()) {
    if (auto r = s.commit("Reload Changed Files", catalog::Op(catalog::ops::Batch{std::move(ops)})); !r)
      return std::unexpected(std::move(r.error()));
  }
  json::Array out_ids;
  for (PhotoId id : reloaded) out_ids.emplace_back(id.value);
  // The photos whose file can't be read any more (moved, renamed, removed,
  // too large …), and why each.
  json::Array unread_ids;
  json::Array failed;
  std::set<PhotoId> named;
  for (std::size_t i = 0; i < ids.size() && i < probes.size(); ++i) {
    if (probes[i] || !named.insert(ids[i]).second) continue;
    unread_ids.emplace_back(ids[i].value);
    failed.emplace_back(json::Object{{"id", json::Value(ids[i].value)}, {"error", json::Value(probes[i].error())}});
  }
  json::Object out;
  out.insert_or_assign("reloaded", std::move(out_ids));
  out.insert_or_assign("unreadable", std::move(unread_ids));
  out.insert_or_assign("failed", std::move(failed));
  return json::Value(std::move(out));
}

}  // namespace

}  // namespace engine::cmd::convert

namespace engine::cmd::reads {

// photo.duplicate: the files are copied (and the copies compared with
// them) on the reading half, then the copies become photos.
Planned plan_duplicate(Session& s, const json::Value& p) {
  std::vector<std::pair<PhotoId, std::string>> files;
  for (PhotoId id : s.targets(p)) {
    const auto* photo = s.catalog.photo(id);
    if (photo == nullptr) continue;
    const auto* file = std::get_if<catalog::model::FileSource>(&photo->source);
    if (file == nullptr) return std::unexpected(bad(convert::kDuplicate, "a generated demo photo has no file to duplicate"));
    files.emplace_back(id, file->path);
  }
  return Read{std::max<std::uint64_t>(files.size(), 1), [files](Progress& progress) -> Take {
                auto copies = std::make_shared<convert::Duplicated>();
                for (std::size_t i = 0; i < files.size() && !progress.stopped(); ++i) {
                  progress.at(i, std::filesystem::path(catalog::native_path(files[i].second)).filename().string());
                  auto target = convert::copy_beside(files[i].second);
                  if (!target) {
                    copies->failed = std::move(target.error());
                    break;
                  }
                  copies->made.emplace_back(files[i].first, std::move(*target));
                }
                return [copies](Session& s) { return convert::take_duplicates(s, *copies); };
              }};
}

// photo.reload: the files are probed (each read whole, inside the memory
// budget) on the reading half.
Planned plan_reload(Session& s, const json::Value& p) {
  std::vector<PhotoId> ids;
  std::vector<std::string> paths;
  for (PhotoId id : s.targets(p)) {
    const auto* photo = s.catalog.photo(id);
    if (photo == nullptr) continue;
    const auto* file = std::get_if<catalog::model::FileSource>(&photo->source);
    if (file == nullptr) continue;
    ids.push_back(id);
    paths.push_back(file->path);
  }
  return Read{std::max<std::uint64_t>(paths.size(), 1), [ids, paths, prober = s.prober](Progress& progress) -> Take {
                std::atomic<std::uint64_t> done{0};
                std::atomic<bool> cancel{false};
                if (!paths.empty()) progress.at(0, std::filesystem::path(catalog::native_path(paths.front())).filename().string());
                auto probes = std::make_shared<const std::vector<media::ProbeResult>>(
                    import::probe_all(prober, paths, done, cancel));
                return [ids, probes](Session& s) { return convert::reload_with(s, ids, *probes); };
              }};
}

}  // namespace engine::cmd::reads

namespace engine::cmd::internal {

void add_convert_handlers(HandlerMap& map) {
  map.emplace("photo.convertToDng", convert::convert);
  map.emplace("photo.duplicate", reads::handler(reads::plan_duplicate));
  map.emplace("photo.reload", reads::handler(reads::plan_reload));
}

}  // namespace engine::cmd::internal
