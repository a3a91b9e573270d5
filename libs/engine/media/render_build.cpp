// The session's render-job builders, the acceptance of results and the
// synchronous renders and decodes of the GUI thread.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "base/ledger.hpp"
#include "base/log.hpp"
#include "engine/denoise/service.hpp"
#include "engine/media/files.hpp"
#include "engine/media/reduced.hpp"
#include "engine/media/render_job.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/spots.hpp"
#include "engine/session/session.hpp"
#include "geom/geom.hpp"
#include "pipeline/geometry.hpp"

namespace engine {
namespace {

using media::RenderJob;
using media::SourceLevel;

// An odd factor: multiplying by it modulo 2^64 gives different photo ids different products.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// The number lands in bits 60 and 61 of a job key, so the same photo and box at two levels get
// different keys. The last return serves a value outside the three enumerators.
std::uint64_t level_number(SourceLevel l) {
  switch (l) {
    case SourceLevel::Thumb: return 0;
    case SourceLevel::Preview: return 1;
    case SourceLevel::Full: return 2;
  }
  return 0;
}

// The bounds belong to the lower level: 520 is still Thumb, 521 is Preview, 2560 is still Preview
// and 2561 is Full.
SourceLevel level_for(std::uint64_t n) {
  if (n < 521) return SourceLevel::Thumb;
  if (n < 2561) return SourceLevel::Preview;
  return SourceLevel::Full;
}

// Crop takes bit 0, the height starts at bit 20 and the width at bit 40. A cropped 512 by 512 box
// gives 2^49 + 2^29 + 1. A height of 2^20 or more reaches into the width's bits, where the two are
// XORed.
std::uint64_t box_bits(bool apply_crop, std::uint64_t w, std::uint64_t h) {
  return std::uint64_t{apply_crop} | ((w << 40) ^ (h << 20));
}

// reread_salt: mixed into the keys of a photo's jobs once its sources were
// forgotten, so that what was drawn from them is drawn again.
std::uint64_t reread_salt(std::uint64_t rereads) {
  // No rereads leave the key as it was. Otherwise the low bit is forced on, so the salt is not
  // zero and the key differs from the one before the first reread.
  return rereads == 0 ? 0 : std::rotl(rereads * 0xd6e8feb86659fd93ull, 29) | 1;
}

// job_key_of: a job's key from what it renders: the photo, its source and
// its rereads, settings, the denoise product, the source level and the
// output box.
std::uint64_t job_key_of(PhotoId photo, const preview::hash::Hash128& source_key, std::uint64_t rereads,
                         std::uint64_t settings_hash, std::uint64_t salt, SourceLevel level, bool apply_crop,
                         std::uint64_t max_width, std::uint64_t max_height) {
  // The parts are combined by XOR, so a job and a key computed without it agree only when each
  // part is the same. thumb_job_key relies on this to match what build_job makes.
  return box_bits(apply_crop, max_width, max_height) ^ (photo.value * kGolden) ^ std::rotl(source_key.lo, 17) ^
         reread_salt(rereads) ^ settings_hash ^ salt ^ (level_number(level) << 60);
}

// nan_max: the larger of two values, a NaN one ignored.
double nan_max(double a, double b) {
  // Two NaN values give NaN, so callers still have to test the result with isfinite.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// needed_edge: the source's long edge a render into the box needs.
std::uint64_t needed_edge(const catalog::model::Photo& p, const develop::settings::DevelopSettings& s,
                          std::uint64_t max_w, std::uint64_t max_h, bool apply_crop) {
  // The crop has to fill the box, so the whole source must be larger by the same ratio. For a 6000
  // by 4000 photo with a crop half as wide and half as high, the crop's long edge is 3000; a box
  // of 1000 then needs 6000 * 1000 / 3000 = 2000, which level_for answers with Preview.
  const std::uint64_t box = std::max(max_w, max_h);
  const double W = std::max<std::uint32_t>(p.width, 1), H = std::max<std::uint32_t>(p.height, 1);
  double L = std::max(W, H);
  if (apply_crop) {
    const auto& r = s.crop.geometry.rect;
    L = nan_max((r.x1 - r.x0) * W, (r.y1 - r.y0) * H);
  }
  // An empty, inverted or non-finite crop gives no usable ratio, so the box itself is the answer.
  // This also keeps the division below away from zero.
  if (!std::isfinite(L) || L < 1.0) return box;
  const double n = std::max(W, H) * static_cast<double>(box) / L;
  if (std::isinf(n)) return box;
  // Converting a double beyond the integer's range is undefined, so huge values stop at 2^63,
  // which still selects Full.
  if (!(n < 9223372036854775808.0)) return std::uint64_t{1} << 63;
  return static_cast<std::uint64_t>(n);
}

preview::hash::Hash128 thumb_key(const std::string& identity, std::uint64_t settings_hash, std::uint64_t size,
                                 std::uint64_t salt) {
  preview::hash::Hasher128 h;
  // The salt is hashed only when it is not zero, so a job without one has the key that the other
  // parts alone give. The order of the parts is part of the key: changing it orphans the
  // thumbnails already cached.
  h.str(identity).u64(settings_hash).u64(size).u64(media::kKeyLayout).u64(camera_profiles::cache_key());
  if (salt != 0) h.u64(salt);
  return h.finish();
}

// preview_source: the embedded-preview source a photo offers: an edited-
// nothing raw file with the preview hook installed.
std::optional<std::pair<std::string, media::SharedPreviewLoader>> preview_source(
    const catalog::model::Photo& p, const media::SharedPreviewLoader& hook) {
  const std::string* path = catalog::model::file_path(p.source);
  if (!path || !hook || p.kind != catalog::model::MediaKind::Raw) return std::nullopt;
  // Missing settings count as no match: the photo must carry settings equal to its camera
  // defaults. An embedded preview cannot show later edits, so one changed value is enough to rule
  // it out.
  if (!p.develop || !(*p.develop == p.camera_defaults())) return std::nullopt;
  return std::make_pair(*path, hook);
}

// plain_frame: the settings keep the photo's whole frame as it is (no
// crop, straightening, warp or upright), so a render samples its source
// one to one when the source has the output's size.
bool plain_frame(const catalog::model::Photo& p, const develop::settings::DevelopSettings& s) {
  // The angle and the crop rectangle are compared exactly, so even a tiny straightening or a crop
  // a hair inside the frame makes the answer false. Unknown dimensions of 0 are taken as 1 to give
  // the frame a size.
  if (s.geometry.upright != develop::settings::Upright::Off) return false;
  const auto f = pipeline::geometry::Frame::with_lens(std::max<std::uint32_t>(p.width, 1),
                                                      std::max<std::uint32_t>(p.height, 1), s, true, p.embedded_lens);
  return !f.warp && f.crop.angle == 0.0 && f.crop.rect == geom::Rect{0.0, 0.0, 1.0, 1.0};
}

}  // namespace

std::optional<RenderJob> Session::build_job(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                            bool before, bool apply_crop, bool cached, std::uint64_t thumb_size) {
  return build_job(catalog.shared_photo(photo), max_width, max_height, before, apply_crop, cached, thumb_size);
}

// The common base of the thumbnail, render, loupe, region and export jobs; the other builders
// adjust what it returns. Settings are chosen first because the source level, the settings hash
// and the denoise salt depend on them. A null record gives no job.
std::optional<RenderJob> Session::build_job(const std::shared_ptr<const catalog::model::Photo>& record,
                                            std::uint64_t max_width, std::uint64_t max_height, bool before,
                                            bool apply_crop, bool cached, std::uint64_t thumb_size) {
  if (!record) return std::nullopt;
  const catalog::model::Photo& p = *record;
  const PhotoId photo = p.id;
  RenderJob job;
  job.settings = before ? std::make_shared<const develop::settings::DevelopSettings>(before_settings(photo))
                        : (p.develop ? p.develop : catalog::model::default_settings());
  // A cached thumbnail picks its level from the box alone, even under a tight crop, so that
  // thumb_job_key can work out the same level from the bucket. Other renders take the crop into
  // account and may move up a level.
  const std::uint64_t need =
      cached ? std::max(max_width, max_height) : needed_edge(p, *job.settings, max_width, max_height, apply_crop);
  job.source_level = level_for(need);
  job.source_ref = media.source_ref_with(p, job.source_level, true);
  const std::string identity = media::source_identity(p);
  job.source_key = media::source_key_of(identity);
  // The shared hashes are looked up by photo and record and so describe the current settings; the
  // settings of a "before" render are hashed directly.
  const std::uint64_t settings_hash = before ? job.settings->hash64() : media.settings_hashes().get(photo, record);
  const std::uint64_t salt = media.denoise_salt(photo, *job.settings);
  if (cached) {
    job.thumb_cache = media.preview_cache();
    job.thumb_key = thumb_key(identity, settings_hash, thumb_size, salt);
  }
  job.cache_generation = media.preview_cache()->generation();
  // The count is taken when the job is built. accept() compares it with the count at its own time
  // and drops a source decoded before the photo was last forgotten.
  job.rereads = media.rereads(photo);
  if (const std::string* path = catalog::model::file_path(p.source)) {
    job.path = *path;
    job.file_size = p.file_size;
  }
  job.info = media::source_info(p);
  job.max_width = max_width;
  job.max_height = max_height;
  job.apply_crop = apply_crop;
  job.photo = photo;
  job.job_key = job_key_of(photo, *job.source_key, job.rereads, settings_hash, salt, job.source_level, apply_crop,
                           max_width, max_height);
  return job;
}

std::optional<RenderJob> Session::thumb_job(PhotoId photo, std::uint64_t edge) {
  return thumb_job(catalog.shared_photo(photo), edge);
}

std::optional<RenderJob> Session::thumb_job(const std::shared_ptr<const catalog::model::Photo>& record,
                                            std::uint64_t edge) {
  // The bucket, not the requested edge, sets both the box and the cached size, so all edges that
  // fall into one bucket share one thumbnail and one job key.
  const std::uint64_t b = media::thumb_bucket(edge);
  return build_job(record, b, b, false, true, true, b);
}

// Gives the job key that thumb_job would produce, without building the job. Each argument has to
// mirror build_job as thumb_job calls it: current settings, crop applied, the level from the
// bucket and the bucket as both sides of the box. A part added to the key in one place must be
// added in the other.
std::optional<std::uint64_t> Session::thumb_job_key(const std::shared_ptr<const catalog::model::Photo>& record,
                                                    std::uint64_t edge) {
  if (!record) return std::nullopt;
  const catalog::model::Photo& p = *record;
  const std::uint64_t b = media::thumb_bucket(edge);
  const auto& settings = p.develop ? p.develop : catalog::model::default_settings();
  return job_key_of(p.id, media::source_key(p), media.rereads(p.id), media.settings_hashes().get(p.id, record),
                    media.denoise_salt(p.id, *settings), level_for(b), true, b, b);
}

std::optional<RenderJob> Session::render_job(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                             bool before, bool apply_crop) {
  return build_job(photo, max_width, max_height, before, apply_crop, false, 0);
}

std::optional<RenderJob> Session::loupe_job(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                            bool apply_crop) {
  auto job = build_job(photo, max_width, max_height, false, apply_crop, false, 0);
  if (!job) return job;
  job->view_cache = media.preview_cache();
  // The view key holds no box size, so loupe jobs for the same picture in windows of different
  // sizes share one cached view.
  job->view_key = view_key(*catalog.photo(photo), apply_crop);
  return job;
}

std::optional<RenderJob> Session::preview_job(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                              bool apply_crop, const develop::settings::DevelopSettings& settings) {
  auto job = build_job(photo, max_width, max_height, false, apply_crop, false, 0);
  if (!job) return job;
  job->settings = std::make_shared<const develop::settings::DevelopSettings>(settings);
  // The key from build_job was made from the photo's stored settings. It is replaced by one from
  // the settings given here, so that each change made while previewing gives a new key.
  job->job_key = settings.hash64() ^ box_bits(apply_crop, max_width, max_height) ^ (level_number(job->source_level) << 60);
  return job;
}

// Made from the photo's own settings, or the defaults when it has none. The word "view" keeps
// these keys apart from those of variants and quick views, which hash the same identity and
// settings into similar streams.
preview::hash::Hash128 Session::view_key(const catalog::model::Photo& photo, bool apply_crop) const {
  preview::hash::Hasher128 h;
  const auto& s = photo.develop ? *photo.develop : *catalog::model::default_settings();
  h.str(media::source_identity(photo)).str("view").u64(s.hash64()).u64(apply_crop ? 1 : 0);
  h.u64(media::kKeyLayout).u64(camera_profiles::cache_key());
  return h.finish();
}

// The size is part of this key, so callers pass the side they will really render, after clamping
// or rounding; otherwise equal tiles would be cached under several keys.
preview::hash::Hash128 Session::variant_key(const catalog::model::Photo& photo,
                                            const develop::settings::DevelopSettings& settings,
                                            std::uint64_t size) const {
  preview::hash::Hasher128 h;
  h.str(media::source_identity(photo)).str("variant").u64(settings.hash64()).u64(size);
  h.u64(media::kKeyLayout).u64(camera_profiles::cache_key());
  return h.finish();
}

std::optional<RenderJob> Session::region_job(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                             const pipeline::PixelWindow& window, bool apply_crop) {
  return region_job_of(photo, max_width, max_height, window, apply_crop, false);
}

std::optional<RenderJob> Session::region_job_before(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                                    const pipeline::PixelWindow& window, bool apply_crop) {
  return region_job_of(photo, max_width, max_height, window, apply_crop, true);
}

// Builds the job for the full box first and then narrows it to the window. No job comes back when
// the photo is unknown or when the window cannot be rendered by itself.
std::optional<RenderJob> Session::region_job_of(PhotoId photo, std::uint64_t max_width, std::uint64_t max_height,
                                                const pipeline::PixelWindow& window, bool apply_crop, bool before) {
  auto job = build_job(photo, max_width, max_height, before, apply_crop, false, 0);
  if (!job) return job;
  // Retouching reads pixels from elsewhere in the frame: ask whether the
  // window can still be rendered on its own.
  auto record = catalog.shared_photo(photo);
  if (!record) return std::nullopt;
  const catalog::model::Photo& p = *record;
  // Dimensions of 0 become 1, so the frame computed from them is not empty.
  const std::uint64_t W = std::max<std::uint64_t>(p.width, 1), H = std::max<std::uint64_t>(p.height, 1);
  const auto frame = pipeline::geometry::Frame::with_lens(W, H, *job->settings, apply_crop, p.embedded_lens);
  const pipeline::PixelWindow clamped = window.clamped(max_width, max_height);
  const double crop_w = frame.crop.rect.x1 - frame.crop.rect.x0;
  const double longer = std::isnan(frame.oh) ? frame.ow : std::max(frame.ow, frame.oh);
  // This is the longer edge of the uncropped frame in output pixels. With ow 4000, oh 6000, an
  // uncropped width and max_width 1000 it is 6000 * 1000 / 4000 = 1500; a crop half as wide
  // doubles it to 3000.
  const double scale = longer * static_cast<double>(max_width) / (crop_w * frame.ow);
  if (!pipeline::spots::window_for_reads_checked(*job->settings, frame, max_width, max_height, clamped, scale))
    return std::nullopt;
  job->region = window;
  // The four window values are hashed in order rather than XORed, so windows that merely swap left
  // and top, or width and height, get different keys. The full job's key goes in first and carries
  // the photo, settings and box along.
  preview::hash::Hasher128 h;
  h.u64(job->job_key).str("window").u64(window.left).u64(window.top).u64(window.width).u64(window.height);
  job->job_key = h.finish().lo;
  return job;
}

std::optional<RenderJob> Session::variant_job(PhotoId photo, const develop::settings::DevelopSettings& settings,
                                              std::uint64_t size) {
  auto record = catalog.shared_photo(photo);
  if (!record) return std::nullopt;
  const catalog::model::Photo& p = *record;
  // A size of 0 becomes 16 and 2000 becomes 512. At 512 the side is still below the 521 at which
  // level_for leaves Thumb, which is why the level is fixed here.
  const std::uint64_t side = std::clamp<std::uint64_t>(size, 16, 512);
  RenderJob job;
  job.source_level = SourceLevel::Thumb;
  job.source_ref = media.source_ref_with(p, SourceLevel::Thumb, true);
  const auto key = variant_key(p, settings, side);
  job.thumb_cache = media.preview_cache();
  job.thumb_key = key;
  job.source_key = media::source_key(p);
  job.info = media::source_info(p);
  if (const std::string* path = catalog::model::file_path(p.source)) {
    job.path = *path;
    job.file_size = p.file_size;
  }
  job.cache_generation = media.preview_cache()->generation();
  job.rereads = media.rereads(photo);
  // The job gets its own copy, so the caller may change or drop its settings while the job waits
  // or runs.
  job.settings = std::make_shared<const develop::settings::DevelopSettings>(settings);
  job.max_width = job.max_height = side;
  job.photo = photo;
  // Both halves of the cache key are folded into the job key, so two requests for the same variant
  // share a job key as well as a cache entry.
  job.job_key = key.lo ^ key.hi;
  return job;
}

// Renders a square tile around a face with the photo's own edits. The rectangle comes in fractions
// of the frame; it is turned to the photo's orientation, widened to a square in pixels, kept
// inside the frame and set as the crop of a copy of the settings.
std::optional<RenderJob> Session::face_job(PhotoId photo, const geom::Rect& rect, std::uint64_t size) {
  auto record = catalog.shared_photo(photo);
  if (!record) return std::nullopt;
  const catalog::model::Photo& p = *record;
  const auto& own = p.develop ? *p.develop : *catalog::model::default_settings();
  const geom::Rect r = geom::map_norm_rect(own.orientation, rect);
  const double W = std::max<std::uint32_t>(p.width, 1), H = std::max<std::uint32_t>(p.height, 1);
  // Orientations numbered 4 and above lie on their side, so width and height trade places for the
  // arithmetic below.
  const bool turned = static_cast<std::uint8_t>(own.orientation) >= 4;
  const double OW = turned ? H : W, OH = turned ? W : H;
  const double m = std::min(OW, OH);
  // The square is 1.7 times the longer side of the face. On a 6000 by 4000 frame, a rectangle 0.1
  // wide and 0.2 high measures 600 by 800 pixels and gives a side of 1360. A non-finite result
  // falls back to the frame's shorter edge.
  double side = nan_max((r.x1 - r.x0) * OW, (r.y1 - r.y0) * OH) * 1.7;
  side = std::isfinite(side) ? std::clamp(side, 1.0, m) : m;
  double cx = (r.x0 + r.x1) / 2 * OW, cy = (r.y0 + r.y1) / 2 * OH;
  if (!std::isfinite(cx)) cx = OW / 2;
  if (!std::isfinite(cy)) cy = OH / 2;
  // Near a border the square is shifted, not shrunk: with a width of 6000 and a side of 1360, a
  // centre at 300 moves to 680. The side is at most the shorter edge, so the lower limit cannot
  // pass the upper one, as std::clamp requires.
  cx = std::clamp(cx, side / 2, OW - side / 2);
  cy = std::clamp(cy, side / 2, OH - side / 2);
  develop::settings::DevelopSettings face = own;
  face.crop.geometry.rect = {(cx - side / 2) / OW, (cy - side / 2) / OH, (cx + side / 2) / OW, (cy + side / 2) / OH};
  // The square replaces the photo's own crop entirely, so the angle, aspect and flips that
  // belonged to that crop go with it.
  face.crop.geometry.angle = 0.0;
  face.crop.aspect.reset();
  face.crop.flip_h = face.crop.flip_v = false;
  std::uint64_t tile = std::clamp<std::uint64_t>(size, 16, 512);
  // Rounding up to a multiple of 16 lets nearby sizes share a cached tile: 97 to 112 all become
  // 112.
  tile = std::min<std::uint64_t>((tile + 15) / 16 * 16, 512);
  // The source edge at which the square covers the tile. With the side of 1360 above, a tile of
  // 112 needs 495 and uses Thumb, while one of 256 needs 1130 and uses Preview. The cap at 2560 is
  // applied before the conversion to an integer, and it keeps small tiles from asking for a full
  // decode.
  const double need_d = std::ceil(std::max(W, H) * static_cast<double>(tile) / side);
  const std::uint64_t need = need_d >= 2560.0 ? 2560 : static_cast<std::uint64_t>(need_d);
  RenderJob job;
  job.source_level = need < 521 ? SourceLevel::Thumb : SourceLevel::Preview;
  job.source_ref = media.source_ref_with(p, job.source_level, true);
  const auto key = variant_key(p, face, tile);
  job.thumb_cache = media.preview_cache();
  job.thumb_key = key;
  job.source_key = media::source_key(p);
  job.info = media::source_info(p);
  if (const std::string* path = catalog::model::file_path(p.source)) {
    job.path = *path;
    job.file_size = p.file_size;
  }
  job.cache_generation = media.preview_cache()->generation();
  job.rereads = media.rereads(photo);
  // An unedited, unrotated raw: the tile may be cut from its preview.
  if (auto embedded = preview_source(p, media.preview_loader);
      embedded && own.orientation == geom::Orientation::Normal && p.width != 0 && p.height != 0 &&
      media.availability().exists(embedded->first) != availability::Answer::No) {
    // Any answer but a plain No lets the cut be tried. The orientation is Normal here, so the crop
    // rectangle applies to the preview without being turned.
    face_tiles::PreviewCut cut;
    cut.path = embedded->first;
    cut.loader = embedded->second;
    cut.edge = std::max(need, tile);
    // Three quarters of the wanted edge, rounded up: an edge of 495 gives 372.
    cut.min_edge = static_cast<std::uint64_t>(std::ceil(static_cast<double>(cut.edge) * 0.75));
    cut.rect = {face.crop.geometry.rect.x0, face.crop.geometry.rect.y0, face.crop.geometry.rect.x1,
                face.crop.geometry.rect.y1};
    cut.aspect = W / H;
    cut.tile = tile;
    job.preview_cut = std::move(cut);
  }
  // The settings are moved away here, so the variant key and the cut's rectangle have to be taken
  // from them first.
  job.settings = std::make_shared<const develop::settings::DevelopSettings>(std::move(face));
  job.max_width = job.max_height = tile;
  job.photo = photo;
  job.job_key = key.lo ^ key.hi;
  return job;
}

// Estimates the peak memory a job needs, decode included. Sums and products saturate, so absurd
// dimensions give a huge figure instead of wrapping round to a small one.
std::uint64_t Session::cover_bytes(const catalog::model::Photo& p, const RenderJob& job) {
  using base::ledger::sat_add;
  using base::ledger::sat_mul;
  const std::uint64_t W = std::max<std::uint32_t>(p.width, 1), H = std::max<std::uint32_t>(p.height, 1);
  // The source picture at the job's level, three floats a pixel.
  const std::uint64_t edge = job.source_level == SourceLevel::Thumb     ? media::kThumbEdge
                             : job.source_level == SourceLevel::Preview ? media::kPreviewEdge
                                                                        : std::max(W, H);
  const auto [sw, sh] = files::fit_size(W, H, edge);
  const std::uint64_t picture = sat_mul(sat_mul(sw, sh), 12);
  const auto& settings = job.settings ? *job.settings : *catalog::model::default_settings();
  const std::uint64_t render = pipeline::render_bytes(settings, job.options(), sw, sh, job.take_source);
  // Its decode: the file read whole, the samples and the picture (a raw's
  // mosaic and its development), some twenty bytes a pixel at full size;
  // reduced, the samples beside the smaller picture.
  const std::uint64_t decode =
      job.source_level == SourceLevel::Full
          ? sat_add(p.file_size, sat_mul(sat_mul(W, H), 20))
          : sat_add(p.file_size, sat_add(sat_mul(sat_mul(W, H), 2), picture));
  // The decode and the render are taken as two stages, and the larger one counts; the picture is
  // held through the render and so is added to it. At full level, 6000 by 4000 pixels make a
  // picture of 288,000,000 bytes, and the decode comes to 480,000,000 plus the file.
  return std::max(decode, sat_add(picture, render));
}

std::expected<RenderJob, std::string> Session::export_job(PhotoId photo, std::uint64_t max_width,
                                                          std::uint64_t max_height, std::uint8_t output_space,
                                                          std::uint8_t deep_output) {
  auto job = build_job(photo, max_width, max_height, false, true, false, 0);
  if (!job) return std::unexpected(std::string("no such photo"));
  const catalog::model::Photo* p = catalog.photo(photo);
  if (job->settings->denoise_amount() > 0.0f && p && media.pair_loader && p->kind == catalog::model::MediaKind::Raw &&
      !p->preview_only && !p->deleted) {
    // Denoise on export needs the denoise service's model and product
    // folder; without a model it cannot be honoured.
    if (!denoise.model_dir)
      return std::unexpected(p->file_name +
                             ": Denoise is on for this photo but no denoise model is chosen; choose one in Settings, "
                             "or set Denoise to 0");
    // Export stops with an error here instead of quietly writing a picture without the denoising
    // its settings ask for.
    if (!library) return std::unexpected(p->file_name + ": Denoise needs a library on disk to keep its pictures in");
    if (auto action = denoise::for_export(*this, *p)) {
      // The denoise action can be attached only to a source read from a file; another form of
      // source stays as build_job chose it.
      if (auto* f = std::get_if<media::ref::File>(&job->source_ref.form)) {
        f->denoise = std::make_pair(std::move(*action), media.pair_loader);
      }
    }
  }
  // An ordinary picture exported below full size with its whole frame is
  // decoded straight to the output's size (at a reduced scale where the
  // format allows), never through the shared preview-size source: the
  // render then neither resizes nor resamples it again.
  if (p && p->kind == catalog::model::MediaKind::Image && job->source_level != SourceLevel::Full &&
      plain_frame(*p, *job->settings)) {
    media::SourceRef exact = media.source_ref_with(*p, SourceLevel::Full, false);
    if (auto* f = std::get_if<media::ref::File>(&exact.form)) {
      // The frame is whole here, so a 6000 by 4000 photo exported into a 1500 by 1500 box is
      // decoded at a long edge of 1500. The lower bound of 1 keeps an empty box from asking for
      // size 0.
      f->size = std::max<std::uint64_t>(needed_edge(*p, *job->settings, max_width, max_height, true), 1);
      job->source_ref = std::move(exact);
    }
  }
  job->output_space = output_space;
  job->deep_output = deep_output;
  // Adding 1 lets a value of 0 change the key as well; 255 wraps to 0 and adds nothing. Different
  // factors keep swapped values of the two options from giving the same key.
  job->job_key ^= (static_cast<std::uint64_t>(static_cast<std::uint8_t>(deep_output + 1)) * 0xE7037ED1A0B428DBull) ^
                  (static_cast<std::uint64_t>(static_cast<std::uint8_t>(output_space + 1)) * 0xA0761D6478BD642Full);
  return std::move(*job);
}

bool Session::embedded_thumb_is_final(const catalog::model::Photo& photo) const {
  return preview_source(photo, media.preview_loader).has_value();
}

std::optional<media::QuickJob> Session::quick_view_job(PhotoId photo, std::uint64_t max_edge, bool apply_crop) {
  const catalog::model::Photo* p = catalog.photo(photo);
  if (!p) return std::nullopt;
  // This is a cropped 512 thumbnail whatever apply_crop says, so it is handed on below only for a
  // cropped view; an uncropped view would otherwise briefly show the crop.
  auto fallback = build_job(photo, 512, 512, false, true, true, 512);
  if (!fallback) return std::nullopt;
  media::QuickJob q;
  // The same cache and key that loupe_job puts in its job, so both refer to one stored view of the
  // photo.
  q.caches.emplace_back(media.preview_cache(), view_key(*p, apply_crop));
  const auto& s = p->develop ? *p->develop : *catalog::model::default_settings();
  preview::hash::Hasher128 h;
  h.str(media::source_identity(*p)).str("quick").u64(s.hash64()).u64(apply_crop ? 1 : 0);
  q.job_key = h.finish().lo;
  q.embedded = preview_source(*p, media.preview_loader);
  // An edge of 0 is raised to 1, and anything above 2560 is cut to 2560.
  q.max_edge = max_edge == 0 ? 1 : std::min<std::uint64_t>(max_edge, 2560);
  q.photo = photo;
  if (apply_crop) q.fallback = std::move(*fallback);
  return q;
}

std::optional<media::QuickJob> Session::quick_thumb_job(const RenderJob& job) {
  const catalog::model::Photo* p = catalog.photo(job.photo);
  if (!p) return std::nullopt;
  auto embedded = preview_source(*p, media.preview_loader);
  if (!embedded) return std::nullopt;
  media::QuickJob q;
  // Both the cache and the key must be present; a job built without thumbnail caching adds no
  // cache here.
  if (job.thumb_cache && job.thumb_key) q.caches.emplace_back(job.thumb_cache, *job.thumb_key);
  q.embedded = std::move(embedded);
  q.max_edge = std::max(job.max_width, job.max_height);
  q.job_key = job.job_key;
  q.photo = job.photo;
  q.fallback = job;
  // Only the copy kept as the fallback has its tick cleared; the caller's job is untouched.
  q.fallback->tick = 0;
  return q;
}

// Takes the decoded source out of a finished result and keeps it for later renders if it still
// belongs to the photo. The source leaves the result even when it is then refused, while the
// rendered picture stays for the caller.
void Session::accept(media::RenderResult& result) {
  if (!result.decoded_source) return;
  media::DecodedSource source = std::move(*result.decoded_source);
  result.decoded_source.reset();
  if (result.source_key) {
    const catalog::model::Photo* p = catalog.photo(result.photo);
    // The photo may have been removed or pointed at another file while the job ran; its source
    // would then be filed under the wrong picture.
    if (!p || !(media::source_key(*p) == *result.source_key)) return;
  }
  // Decoded before the photo's sources were last forgotten.
  if (result.rereads != media.rereads(result.photo)) return;
  // The white balance has to be read before the next line moves the source away.
  if (source.info) learn_as_shot_wb(result.photo, source);
  media.insert_source(result.photo, result.source_level, std::move(source));
}

// Records the white balance a raw decode found, but not when either the source or the photo has
// only a relative one. Preview-only photos are skipped too.
void Session::learn_as_shot_wb(PhotoId photo, const media::DecodedSource& source) {
  const catalog::model::Photo* p = catalog.photo(photo);
  if (!p || !source.info || !source.info->raw || source.info->relative_wb) return;
  if (p->kind != catalog::model::MediaKind::Raw || p->preview_only || p->relative_wb()) return;
  const double t = source.info->wb_temperature, tint = source.info->wb_tint;
  if (!std::isfinite(t) || !std::isfinite(tint)) return;
  // Exact equality is intended: decoding the same file again gives the same pair, and without this
  // check each decode would apply another catalogue operation.
  if (p->as_shot_wb && p->as_shot_wb->first == t && p->as_shot_wb->second == tint) return;
  auto applied = apply_system(catalog::Op(catalog::ops::SetAsShotWb{photo, std::make_pair(t, tint)}));
  if (!applied)
    base::log::warn("engine::media", "photo " + std::to_string(photo.value) +
                                         ": as-shot white balance not recorded: " + applied.error().message());
}

// Runs the whole job on the calling thread and returns when it is done. accept() comes before the
// return so that the decoded source is kept for the next render.
std::expected<media::Rendered, std::string> Session::render_now(PhotoId photo, std::uint64_t max_width,
                                                                std::uint64_t max_height) {
  auto job = build_job(photo, max_width, max_height, false, true, false, 0);
  if (!job) return std::unexpected(std::string("no such photo"));
  auto result = RenderJob::run(std::move(*job));
  accept(result);
  return std::move(result.rendered);
}

std::expected<media::SceneImage, std::string> Session::source_now(PhotoId photo, media::SourceLevel level) {
  const catalog::model::Photo* p = catalog.photo(photo);
  if (!p) return std::unexpected(std::string("no such photo"));
  const media::SourceRef from = media.source_ref_with(*p, level, true);
  auto source = from.load_source();
  if (!source) return std::unexpected(source.error());
  // A loader may answer the thumbnail level with more pixels than it asks
  // for; the level is kept at its own size, reduced once here, so that the
  // next call finds it in the cache. A source with a denoised twin keeps
  // the size of its twin.
  if (level == media::SourceLevel::Thumb && !from.is_cached() && !source->twin)
    *source = media::reduced(*source, media::kThumbEdge);
  if (source->info) learn_as_shot_wb(photo, *source);
  // The image is taken before the source is moved into the cache, where it is no longer available
  // to this function.
  media::SceneImage image = source->image;
  media.insert_source(photo, level, std::move(*source));
  return image;
}

// An unknown photo starts from default facts, and those too go through source_facts.
media::SourceInfo Session::source_info(PhotoId photo) const {
  const catalog::model::Photo* p = catalog.photo(photo);
  const media::SourceInfo facts = p ? media::source_info(*p) : media::SourceInfo{};
  return media.source_facts(photo, facts);
}

}  // namespace engine
