// Preparing, running and placing exports: the batch from photo ids to
// files on disk.
#include "engine/exporting/run.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "base/budget.hpp"
#include "base/buffers.hpp"
#include "base/ledger.hpp"
#include "base/pool.hpp"
#include "catalog/catalog.hpp"
#include "engine/files/regular.hpp"
#include "engine/session/config.hpp"
#include "engine/exporting/watermark.hpp"
#include "engine/exporting/write.hpp"
#include "engine/media/files.hpp"
#include "engine/session/guard.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/session.hpp"
#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/sidecars/write.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"

namespace engine::exports {
namespace {

using pipeline::output::OutputSpace;
using Bytes = std::vector<std::uint8_t>;
// The ceiling that the size sums below stick to. A size too large to count comes out as this
// value, so a limit check still sees it as huge.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Multiplies without wrapping. With whole-number division, b > kMax / a holds exactly when a * b
// would pass 64 bits: for a = 2^33 and b = 2^32, kMax / a is 2^31 - 1, so the result is kMax. A
// wrapped product would be 2^65 mod 2^64 = 0 and pass for a tiny need. The test for zero keeps the
// division defined.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

// render_plan: the output space and precision of the main render.
std::pair<OutputSpace, RenderPrecision> render_plan(const ExportOptions& o) {
  using F = ExportFormat;
  using P = RenderPrecision;
  // The depth is optional, and an empty optional equals no number. With no depth asked, a PNG
  // falls to 8 bits while a TIFF falls past both of its tests to 16 bits.
  const auto d = o.bit_depth;
  switch (o.format) {
    case F::Jpeg:
    case F::Webp: return {o.color_space, P::Bits8};
    case F::Png:
      // HDR output here goes out in Rec2020 whatever colour space the options name; AVIF and JPEG
      // XL do the same below. Only the SDR branch uses the chosen space.
      if (o.hdr) return {OutputSpace::Rec2020, P::HdrFloat};
      return {o.color_space, (d == 16 || d == 32) ? P::Bits16 : P::Bits8};
    case F::Tiff:
      // TIFF takes the HDR path only at 32 bits. An HDR request at 8 or 16 bits renders like an
      // SDR one at that depth.
      if (o.hdr && d == 32) return {o.color_space, P::HdrFloat};
      return {o.color_space, d == 8 ? P::Bits8 : d == 32 ? P::Float : P::Bits16};
    case F::Psd: return {o.color_space, d == 8 ? P::Bits8 : P::Bits16};
    case F::Avif:
      if (o.hdr) return {OutputSpace::Rec2020, P::HdrFloat};
      // An AVIF without HDR is rendered in sRGB, and the options' colour space is not looked at.
      return {OutputSpace::Srgb, (d == 10 || d == 16 || d == 32) ? P::Bits16 : P::Bits8};
    case F::Jxl:
      if (o.hdr) return {OutputSpace::Rec2020, P::HdrFloat};
      return {effective_space(o), (d == 10 || d == 16 || d == 32) ? P::Bits16 : P::Bits8};
    case F::RenderedDng: return {o.color_space, o.hdr ? P::HdrFloat : P::Float};
    // These two are copied or rewritten from the source file: prepare_guarded returns before it
    // asks for a render plan, so the value after the switch is just a fallback.
    case F::Original:
    case F::Dng: break;
  }
  return {o.color_space, P::Bits8};
}

// encode_bytes: what encoding a w x h render holds at once beside it, per
// pixel: the deeper picture it is given, the file it makes and the
// encoder's own pictures (the output sharpening's and the watermark's
// planes where asked), as measured on the heap with a tenth to spare
// (libwebp's, libaom's and libjxl's frames among them: an encoder that
// takes the picture whole).
std::uint64_t encode_bytes(const ExportOptions& o, std::uint64_t w, std::uint64_t h) {
  using F = ExportFormat;
  const std::uint64_t d = o.bit_depth.value_or(8);
  const bool deep = d != 8 || o.hdr;
  std::uint64_t per = 4;
  switch (o.format) {
    case F::Jpeg: per = o.hdr ? 28 : 3; break;
    case F::Png: per = deep ? 40 : 5; break;
    case F::Tiff:
    case F::Psd: per = d == 8 ? 5 : d == 32 || o.hdr ? 52 : 8; break;
    case F::Webp: per = 42; break;
    case F::Avif: per = deep ? 72 : 42; break;
    case F::Jxl: per = o.jxl_lossless ? 100 : 80; break;
    case F::RenderedDng: per = 52; break;
    case F::Original:
    case F::Dng: break;
  }
  // The surcharge is added once, even when sharpening, a watermark and a size limit are all asked
  // for.
  if (o.sharpen != SharpenFor::None || o.watermark || o.limit_kb) per += 16;
  // The fixed 16 MiB come on top of the per-pixel part. A plain 8-bit JPEG of 6000 × 4000 counts
  // 24,000,000 × 3 + 16,777,216 = 88,777,216 bytes.
  return sat_add(sat_mul(sat_mul(w, h), per), std::uint64_t{16} << 20);
}

// Whole GB (2^30 bytes) for messages. A need is rounded up and the memory present is rounded down,
// so 5.5 GB reads as 6 needed or as 5 available, and a refusal never shows a need that looks
// smaller than what is there.
std::string gb(std::uint64_t bytes, bool up) {
  const std::uint64_t g = 1ull << 30;
  return std::to_string(up ? bytes / g + (bytes % g != 0 ? 1 : 0) : bytes / g);
}

// Tells whether target lies in folder or is the folder itself. Both paths are resolved first,
// through links and "..", for as much of them as exists. A path that can't be resolved counts as
// outside.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& target) {
  std::error_code ec;
  const auto f = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  const auto t = std::filesystem::weakly_canonical(target, ec);
  if (ec) return false;
  auto fi = f.begin(), ti = t.begin();
  // Compares level by level rather than as text, so /a/lib does not contain /a/library/x. A folder
  // written with a trailing slash ends in an empty level, which matches anything.
  for (; fi != f.end(); ++fi, ++ti) {
    if (fi->empty()) continue;
    if (ti == t.end() || *fi != *ti) return false;
  }
  return true;
}

// Linux takes thread names of at most 15 characters plus the ending zero and refuses longer ones,
// so the name is cut first.
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

// ---- files

std::string join_path(std::string_view folder, std::string_view name) {
  // An empty folder leaves the name relative; adding the slash would move it to the root. The root
  // itself still works: "/" is stripped to nothing and gets its slash back, giving "/name".
  if (folder.empty()) return std::string(name);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder) + "/" + std::string(name);
}

// Swaps the last extension and keeps the folder: a/IMG.NEF with "xmp" gives a/IMG.xmp. A name
// without an extension gains one, and the dot may be left out of the argument.
std::string sidecar_path(std::string_view path, std::string_view extension) {
  const std::filesystem::path p{std::string(path)};
  std::filesystem::path out = p;
  out.replace_extension(std::string(extension));
  return out.string();
}

// Returns the reason why target must not be written, or nothing when it may be. The check on
// originals comes first and runs whether or not the target exists.
std::optional<std::string> TargetGuard::check(const std::filesystem::path& target) const {
  if (auto r = originals.check(target)) return r;
  std::error_code ec;
  const bool there = std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found && !ec;
  // The folder rule protects files that are already there; a new file inside one of these folders
  // is let through. The status is taken without following links, so a link whose target is gone
  // still counts as a file.
  if (!there) return std::nullopt;
  for (const auto& folder : folders) {
    if (inside(folder, target))
      return target.string() +
             ": this file belongs to the library or the program's settings; Kessimbra Veloro never writes over it "
             "(choose another folder)";
  }
  return std::nullopt;
}

// Gathers what an export must not write over: the catalog's originals, the library's folder if one
// is open, and the settings folder if there is one. prepare_batch builds one guard and shares it
// between all its records.
std::shared_ptr<const TargetGuard> target_guard(const Session& session) {
  auto g = std::make_shared<TargetGuard>();
  g->originals = originals::OriginalGuard::of(session.catalog);
  if (session.library) g->folders.push_back(session.library->folder());
  if (auto c = config::config_dir()) g->folders.push_back(*c);
  return g;
}

Writer file_writer() {
  return std::make_shared<WriteFn>([](const std::string& path, const Content& content) { return write_file(path, content); });
}

// Uses lstat so that a link counts as a taken name even when it points nowhere. With stat a
// dangling link would look like a free name.
Exists file_exists() {
  return std::make_shared<std::function<bool(const std::string&)>>([](const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
  });
}

// ---- preparing

std::expected<PreparedExport, std::string> prepare_guarded(Session& session, catalog::model::PhotoId id,
                                                           const ExportOptions& options, std::uint64_t seq,
                                                           const std::shared_ptr<const TargetGuard>& guard) {
  // Looks the photo up and fills a record that run can carry out later without the session.
  // Nothing is rendered or copied here; what can be refused from the catalog's numbers alone is
  // refused now.
  const catalog::model::Photo* photo = session.catalog.photo(id);
  if (!photo) return std::unexpected(std::string("no such photo"));
  PreparedExport out;
  out.file_name = options.file_name_for(*photo, seq);
  // The options as they apply to this photo. Everything after the file name is decided from eff,
  // while the name itself is made from the options as they were asked for.
  ExportOptions eff = options;
  const auto& settings = photo->develop ? *photo->develop : *catalog::model::default_settings();
  // HDR is kept only for a photo whose own settings turn it on. In a mixed batch the others are
  // sized, planned and encoded as ordinary SDR pictures.
  if (eff.hdr && !settings.hdr.enabled) eff.hdr = false;
  out.guard = guard;
  out.photo = id;
  if (eff.format == ExportFormat::Original || eff.format == ExportFormat::Dng) {
    const std::string* path = catalog::model::file_path(photo->source);
    if (!path)
      return std::unexpected(photo->file_name + " is a generated demo photo: it has no original file to export");
    // An original copied as it is holds a block of it at a time.
    if (eff.format == ExportFormat::Dng)
      out.estimate_bytes = sat_add(photo->file_size, sat_mul(sat_mul(photo->width, photo->height), 6));
    OriginalCopy copy;
    copy.path = *path;
    copy.xmp = export_packet(*photo, session.catalog, eff);
    // The existing sidecar goes along only with a plain copy, only under the two policies that
    // keep most metadata, and not for a photo that is itself a copy of another. The packet made
    // above is carried in each case.
    if (eff.format == ExportFormat::Original &&
        (eff.metadata == MetadataPolicy::All || eff.metadata == MetadataPolicy::AllExceptCamera) && !photo->copy_of) {
      // The owners are worked out with this photo's id given, and their answer decides both which
      // sidecar name to look for and, below, whether the one found belongs to a neighbour of the
      // same stem.
      const auto owners = sidecar::StemOwners::among(session.catalog, {id});
      const std::filesystem::path file(catalog::native_path(*path));
      copy.sidecar = sidecar::find_sidecar(file, owners.naming(*photo, session.xmp_prefs().naming));
      // The stem's sidecar of the raw beside a JPEG is the raw's: what
      // other programs keep there does not go with the JPEG.
      if (copy.sidecar &&
          sidecar::stem_taken(file, *copy.sidecar,
                              owners.naming(*photo, sidecar::SidecarNaming::Stem) == sidecar::SidecarNaming::Full))
        copy.sidecar.reset();
    }
    copy.file_name = photo->file_name;
    copy.width = photo->width;
    copy.height = photo->height;
    copy.file_size = photo->file_size;
    copy.remove_location = eff.remove_location;
    // The covered room is set for a DNG only. A plain copy goes through a block at a time, and run
    // reserves room only when cover_bytes is above zero.
    if (eff.format == ExportFormat::Dng) {
      copy.dng = eff.dng_compression;
      // The file, the raw's samples and their development's hold, and the
      // DNG written from them (under ZIP from a copy of the samples as
      // floats).
      const std::uint64_t px = sat_mul(photo->width, photo->height);
      // For 24,000,000 pixels, Deflate counts 288,000,000 bytes and the other compressions
      // 192,000,000, each with the file's size and 32 MiB added.
      const std::uint64_t per_pixel = eff.dng_compression == DngCompression::Deflate ? 12 : 8;
      out.cover_bytes = sat_add(photo->file_size, sat_add(sat_mul(px, per_pixel), std::uint64_t{32} << 20));
    }
    out.plan = std::move(copy);
    return out;
  }
  // A catalog width or height of zero is raised to 1 so that the size calculation has something to
  // work on. The negated comparison below also refuses a NaN size.
  const auto [nw, nh] = pipeline::native_output_size(std::max<std::uint32_t>(photo->width, 1),
                                                     std::max<std::uint32_t>(photo->height, 1), settings);
  // A crop under one pixel leaves nothing: no file is better than a 1 × 1 one.
  if (!(nw >= 1.0 && nh >= 1.0))
    return std::unexpected(photo->file_name + ": the crop leaves no picture to export (less than one pixel wide or high)");
  const auto [w, h] = output_size(*photo, eff);
  // The pixel count of the picture without enlargement, used only by the memory refusal below.
  const std::uint64_t native = sat_mul(to_u64(std::max(std::round(nw), 1.0)), to_u64(std::max(std::round(nh), 1.0)));
  auto work = std::make_shared<RenderWork>();
  work->photo_name = photo->file_name;
  work->metadata = export_metadata(*photo, session.catalog, eff);
  const auto [space, precision] = render_plan(eff);
  auto job = session.export_job(id, w, h, static_cast<std::uint8_t>(space), static_cast<std::uint8_t>(precision));
  if (!job) return std::unexpected(job.error());
  // The longest side the source can have at its level. Zero stands for no cap, and the scale is
  // then 1.
  const double cap = job->source_level == media::SourceLevel::Thumb     ? 512.0
                     : job->source_level == media::SourceLevel::Preview ? 2560.0
                                                                        : 0.0;
  const double lng = std::max<double>(std::max(photo->width, photo->height), 1.0);
  const double scale = cap > 0 ? std::min(lng, cap) / lng : 1.0;
  // Pixels of the source as it will really be decoded. A 6000 × 4000 photo read from its preview
  // is scaled by 2560 / 6000, about 4.37 million pixels instead of 24 million. The limit of 2^58
  // keeps the product with 12 below 2^64.
  const double src = std::min(static_cast<double>(photo->width) * photo->height * scale * scale, std::ldexp(1.0, 58));
  // Twelve bytes for each source pixel and 36 for each output pixel. A full 6000 × 4000 source
  // exported at 3000 × 2000 gives 288,000,000 + 216,000,000 = 504,000,000 bytes.
  out.estimate_bytes = sat_add(sat_mul(to_u64(src), 12), sat_mul(sat_mul(w, h), 36));
  // Only an enlargement is refused here, because that is where choosing a smaller size helps. An
  // export at or below the native size goes on whatever the estimate says, and so does any export
  // when the amount of memory can't be read.
  if (auto ram = base::budget::total_ram(); ram && out.estimate_bytes > *ram && sat_mul(w, h) > native) {
    return std::unexpected(photo->file_name + ": exporting at " + std::to_string(w) + "×" + std::to_string(h) +
                           " needs about " + gb(out.estimate_bytes, true) +
                           " GB of memory, more than this computer has (" + gb(*ram, false) +
                           " GB); choose a smaller size");
  }
  job->take_source = true;  // the export keeps nothing of its source
  // Marks an export light enough for the wider worker count; batch_workers uses that count only if
  // every record of the batch has this mark.
  out.small = photo->kind == catalog::model::MediaKind::Image && !eff.hdr && sat_mul(w, h) <= kSmallExportPixels;
  work->main_job = std::move(*job);
  // An HDR JPEG needs two renders of the same size: the 8-bit one already planned and this float
  // one in the chosen colour space. run joins them into one JPEG with a gain map.
  if (eff.format == ExportFormat::Jpeg && eff.hdr) {
    auto hdr = session.export_job(id, w, h, static_cast<std::uint8_t>(eff.color_space),
                                  static_cast<std::uint8_t>(RenderPrecision::HdrFloat));
    if (!hdr) return std::unexpected(hdr.error());
    work->hdr_job = std::move(*hdr);
  }
  // A plain JPEG is encoded from the render's rows as they are finished
  // (run gives the render its sink; here it only tells the room).
  const bool streamed = streams_jpeg(eff) && !work->hdr_job && work->main_job.deep_output == 0;
  // The sink is attached just while the room is worked out, so that cover_bytes sees the job as it
  // will run, and is taken off again below. The three conditions must stay the same as those in
  // PreparedExport::run, or the reserved room would belong to another way of encoding.
  if (streamed) work->main_job.rows = std::make_shared<JpegRows>(eff.quality);
  // The room of the whole export: the main render (its decode, its
  // source and its render), the HDR render beside its picture, and the
  // encoding beside the render's output.
  work->main_job.cover_bytes = 0;
  std::uint64_t cover = Session::cover_bytes(*photo, work->main_job);
  if (work->hdr_job) {
    work->hdr_job->cover_bytes = 0;
    // The second render runs while the first picture is still held, so the two jobs' rooms are
    // added together with 4 bytes a pixel for that picture.
    cover = sat_add(cover, sat_add(Session::cover_bytes(*photo, *work->hdr_job), sat_mul(sat_mul(w, h), 4)));
  }
  work->main_job.rows.reset();
  // Rendering and encoding come one after the other, so the larger of the two is taken, not their
  // sum. A plain 24,000,000-pixel JPEG needs 96,000,000 bytes for its picture and 88,777,216 for
  // encoding; 184,777,216 is kept unless the render needs more.
  out.cover_bytes = std::max(cover, sat_add(sat_mul(sat_mul(w, h), work->hdr_job ? 16 : 4), encode_bytes(eff, w, h)));
  work->options = std::move(eff);
  out.plan = std::move(work);
  return out;
}

namespace {

// copy_stem: a file name without its extension.
std::string_view copy_stem(std::string_view name) {
  // Only the last dot counts, so a.tar.gz gives a.tar. A dot at the very start belongs to the
  // name: .hidden stays whole instead of becoming empty.
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// pair_copies: the plain copies of originals of one shot (photos of one
// stem in their folder, named with one stem) made pairs, each sidecar
// named as the stem owners among them say.
void pair_copies(const catalog::Catalog& catalog, std::vector<PreparedExport>& records) {
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto* copy = std::get_if<OriginalCopy>(&records[i].plan);
    const auto* photo = catalog.photo(records[i].photo);
    if (!copy || copy->dng || !photo || !sidecar::eligible(*photo)) continue;
    // Files are grouped by where they come from and by what they will be called. The zero byte
    // can't occur in a path, so the two parts never run into each other, and lower case lets
    // IMG_1.NEF and img_1.jpg meet.
    groups[sidecar::stem_key(copy->path) + '\0' + catalog::text::lower(copy_stem(records[i].file_name))].push_back(i);
  }
  for (const auto& [key, members] : groups) {
    // A file alone keeps the sidecar naming it has and gets no pair key, so the Placer treats it
    // like any other file.
    if (members.size() < 2) continue;
    std::vector<sidecar::StemMember> stems;
    for (std::size_t i : members) {
      const auto* photo = catalog.photo(records[i].photo);
      stems.push_back({std::get<OriginalCopy>(records[i].plan).path, photo->kind == catalog::model::MediaKind::Raw,
                       photo->id});
    }
    const auto owners = sidecar::StemOwners::of(stems);
    for (std::size_t i : members) {
      auto& copy = std::get<OriginalCopy>(records[i].plan);
      // The owners are made from the files of this group only, since the copies will stand beside
      // each other in the target folder. A file told Full gets its sidecar under its whole name,
      // which keeps two sidecars of one stem from landing on the same path.
      copy.full_sidecar = owners.naming_of(copy.path, sidecar::SidecarNaming::Stem) == sidecar::SidecarNaming::Full;
      records[i].pair = key;
    }
  }
}

}  // namespace

// Prepares the batch as a whole: the first photo that can't be prepared refuses all of them before
// anything is written. The records keep the order of the ids, and the sequence numbers start at 1.
// Pairs are made last, since they need every file name.
std::expected<std::vector<PreparedExport>, std::string> prepare_batch(Session& session,
                                                                      const std::vector<catalog::model::PhotoId>& ids,
                                                                      const ExportOptions& options) {
  // A watermark graphic that is gone, is no file to read or is too large
  // refuses the batch before anything is rendered (whether it decodes is
  // known once a worker has read it).
  const bool renders = options.format != ExportFormat::Original && options.format != ExportFormat::Dng;
  if (renders && options.watermark)
    if (auto file = check_watermark_file(*options.watermark); !file) return std::unexpected(std::move(file.error()));
  const auto guard = target_guard(session);
  std::vector<PreparedExport> out;
  out.reserve(ids.size());
  std::uint64_t seq = 0;
  for (const auto id : ids) {
    auto p = prepare_guarded(session, id, options, ++seq, guard);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  pair_copies(session.catalog, out);
  return out;
}

// ---- running one photo

std::expected<Exported, std::string> PreparedExport::run() && {
  // The record is used up: its plan moves into a local, so the sources and jobs in it are freed
  // when this call returns and not when the batch ends.
  PreparedExport self = std::move(*this);
  // A hook stands in for the whole export and gets just the file name; no room is reserved for it.
  if (auto* hook = std::get_if<RunHook>(&self.plan)) return (*hook)(self.file_name);
  // The export's room, reserved before it reads or renders anything.
  std::unique_ptr<base::ledger::Cover> cover;
  if (self.cover_bytes > 0) {
    std::uint64_t w = 0, h = 0;
    // The photo's file, read whole inside the room: one that alone passes
    // the budget is refused for itself (its picture may be small).
    std::optional<std::string> beyond;
    if (auto* copy = std::get_if<OriginalCopy>(&self.plan)) {
      w = copy->width;
      h = copy->height;
      beyond = regular::beyond_budget(copy->path, copy->file_size);
    } else if (auto* work = std::get_if<std::shared_ptr<RenderWork>>(&self.plan)) {
      const media::RenderJob& job = (*work)->main_job;
      w = job.max_width;
      h = job.max_height;
      if (job.path) beyond = regular::beyond_budget(*job.path, job.file_size);
    }
    if (beyond) return std::unexpected(std::move(*beyond));
    // The cover is held in a local until this function returns, so one reservation spans reading,
    // rendering and encoding. If it can't be made, the photo fails here with nothing read.
    auto made = base::ledger::Cover::make(w, h, self.cover_bytes);
    if (!made) return std::unexpected(self.file_name + ": " + made.error().message());
    cover = std::move(*made);
  }
  if (auto* copy = std::get_if<OriginalCopy>(&self.plan)) {
    if (!copy->dng) {
      // A copy of the original decodes nothing: it is copied from the open
      // file as it is, a block at a time, whatever its size; its metadata
      // read by its parts where the location must not go with it.
      auto file = regular::open_photo(copy->path);
      if (!file) return std::unexpected(file.error());
      // The copy is the file as it is: a place it names itself stays in it.
      if (copy->remove_location) {
        // Runs before anything is handed on: a copy keeps its embedded metadata, so a location in
        // it can't be taken out, only refused.
        auto read = regular::read_metadata(*file);
        if (!read) return std::unexpected(read.error());
        const auto place = sidecar::embedded_place(read->parts.embedded());
        if (place == sidecar::EmbeddedPlace::Position) {
          return std::unexpected(copy->file_name +
                                 ": can't remove the location from an original file that embeds GPS; export as JPEG, "
                                 "TIFF or DNG instead");
        }
        if (place == sidecar::EmbeddedPlace::Words) {
          return std::unexpected(copy->file_name +
                                 ": can't remove the location from an original file that names its place (city, "
                                 "state, country or location); export as JPEG, TIFF or DNG instead");
        }
      }
      Exported e;
      e.file_name = self.file_name;
      // Hands on the open file instead of its bytes. Placer::place passes it to the writer, so a
      // large original never has to sit in memory.
      e.original = std::make_shared<const regular::File>(std::move(*file));
      // A sidecar found during preparation is read now and joined with the new packet; without one
      // the packet goes alone. Either way a plain copy has exactly one sidecar.
      const std::string xmp = copy->sidecar ? sidecar::carried_packet(*copy->sidecar, copy->xmp, copy->remove_location)
                                            : copy->xmp;
      e.sidecars.emplace_back("xmp", Bytes(xmp.begin(), xmp.end()));
      e.sidecars_appended = copy->full_sidecar;
      e.width = copy->width;
      e.height = copy->height;
      return e;
    }
    auto read = regular::read_photo_reserved(copy->path);
    if (!read) return std::unexpected(read.error());
    std::vector<std::uint8_t>* bytes = &read->bytes;
    Exported e;
    e.file_name = self.file_name;
    // Files that are not raw are turned away before the decode, with a message that says which
    // formats work.
    if (!raw::probe(*bytes))
      return std::unexpected(copy->file_name + ": DNG export needs a raw photo (the formats: " + format_list() + ")");
    auto image = raw::decode(*bytes);
    if (!image) return std::unexpected(copy->file_name + ": " + image.error().message());
    raw::dngwrite::DngOptions opts;
    opts.xmp = copy->xmp;
    opts.compression = *copy->dng == DngCompression::Lossless  ? raw::dngwrite::Compression::LosslessJpeg
                       : *copy->dng == DngCompression::Deflate ? raw::dngwrite::Compression::Deflate
                                                               : raw::dngwrite::Compression::Uncompressed;
    // Under ZIP the samples go as floats: the other raw developers read
    // Deflate raw data only in that form.
    opts.deflate_as_float = true;
    auto dng = raw::dngwrite::write_dng(*image, opts);
    if (!dng) return std::unexpected(dng.error().message());
    e.bytes = std::move(*dng);
    // The size comes from the decoded image, which is what the DNG holds; the catalog's figures
    // served only to reserve room.
    e.width = image->width;
    e.height = image->height;
    return e;
  }
  auto work = std::get<std::shared_ptr<RenderWork>>(std::move(self.plan));
  // The watermark's graphic read before the render, so that one that
  // cannot be drawn costs no render; and the photo's refusal says which.
  const auto named = [&](std::string why) -> std::expected<Exported, std::string> {
    // Compares with the fixed text in front of the placeholder. Only a refusal of the watermark's
    // graphic gets the photo's name put before it; other errors pass as they are.
    const std::string_view refused = kLogoRefused.substr(0, kLogoRefused.find("{}"));
    if (work->photo_name.empty() || !why.starts_with(refused)) return std::unexpected(std::move(why));
    return std::unexpected(work->photo_name + ": " + why);
  };
  if (work->options.watermark)
    if (auto ready = ready_watermark(*work->options.watermark); !ready) return named(std::move(ready.error()));
  // A plain JPEG is encoded from the render's rows as they are finished.
  std::shared_ptr<JpegRows> rows;
  if (streams_jpeg(work->options) && !work->hdr_job && work->main_job.deep_output == 0) {
    rows = std::make_shared<JpegRows>(work->options.quality);
    // The job and this function share the sink: the render fills it through the job's pointer, and
    // the finished rows are still reachable here after the job has been moved away.
    work->main_job.rows = rows;
  }
  auto main = media::RenderJob::run(std::move(work->main_job));
  if (!main.rendered) return std::unexpected(main.rendered.error());
  Exported e;
  e.file_name = self.file_name;
  e.gpu_fallback = main.gpu_note;
  // A render that never fed the sink falls through to the code below and is encoded from its
  // finished image.
  if (rows && rows->started()) {
    // The size is read before the sink is moved into the encoder.
    e.width = rows->width();
    e.height = rows->height();
    auto bytes = encode_jpeg_rows(std::move(*rows), work->options, work->metadata);
    if (!bytes) return std::unexpected(bytes.error());
    e.bytes = std::move(*bytes);
    return e;
  }
  e.width = main.rendered->image.width;
  e.height = main.rendered->image.height;
  if (work->hdr_job) {
    auto hdr = media::RenderJob::run(std::move(*work->hdr_job));
    if (!hdr.rendered) return std::unexpected(hdr.rendered.error());
    // The gain map is worked out from float samples, so a deep picture of another kind, or none at
    // all, ends the export here.
    if (!hdr.rendered->deep || !std::holds_alternative<std::vector<float>>(hdr.rendered->deep->pixels))
      return std::unexpected(std::string("the HDR render has no float samples"));
    auto bytes = encode_gain_map_jpeg(main.rendered->image, *hdr.rendered->deep, work->options, work->metadata);
    if (!bytes) return named(std::move(bytes.error()));
    e.bytes = std::move(*bytes);
    return e;
  }
  auto bytes = encode_rendered(*main.rendered, work->options, work->metadata);
  if (!bytes) return named(std::move(bytes.error()));
  e.bytes = std::move(*bytes);
  return e;
}

// ---- placing

namespace {

// subfolder_for: the subfolder's levels as the volume of `folder` takes
// them.
std::string subfolder_for(const std::string& folder, const std::string& subfolder) {
  const VolumeNames rule = volume_names(folder);
  // On a POSIX volume the subfolder is used as written. On others each level is renamed by itself,
  // because the slash between levels must survive.
  if (rule == VolumeNames::Posix) return subfolder;
  std::string out;
  std::size_t start = 0;
  // The test includes the end position so that the last level is handled: for "a/b" the passes
  // start at 0 and 2, and the next start, 4, ends the loop.
  while (start <= subfolder.size()) {
    const std::size_t slash = std::min(subfolder.find('/', start), subfolder.size());
    if (!out.empty() || start > 0) out += '/';
    out += name_for_volume(std::string_view(subfolder).substr(start, slash - start), rule);
    start = slash + 1;
  }
  return out;
}

}  // namespace

// The naming rule and the length limit are read from folder_, since the parameter has been moved
// from by then. Members are initialised in the order the class declares them, so folder_ has to
// stay declared before names_ and name_limit_.
Placer::Placer(std::string folder, const ExportOptions& options, Destination destination, Writer writer,
               Exists exists, bool single, bool abort_on_error)
    : folder_(std::move(folder)),
      names_(volume_names(folder_)),
      options_(options),
      destination_(std::move(destination)),
      writer_(std::move(writer)),
      exists_(std::move(exists)),
      single_(single),
      abort_on_error_(abort_on_error),
      name_limit_(name_limit(folder_)) {}

namespace {

// placed_sidecar_path: where a sidecar of the file at `path` goes.
std::string placed_sidecar_path(const std::string& path, const std::string& ext, bool appended) {
  // For a/IMG.JPG the sidecar is a/IMG.JPG.xmp when appended and a/IMG.xmp otherwise.
  return appended ? path + "." + ext : sidecar_path(path, ext);
}

// sidecar_room: how much longer than the file's name its sidecars' names
// are (".xmp" after the whole name, or in place of a shorter extension).
std::size_t sidecar_room(std::string_view name, const std::vector<std::string>& exts, bool appended) {
  std::size_t room = 0;
  const std::size_t ext = name.size() - copy_stem(name).size();
  for (const auto& e : exts) {
    const std::size_t side = e.size() + 1;
    // An appended ".xmp" always takes 4 more characters. In place of ".jpg" it takes none, and in
    // place of ".rw" it takes 1. Without this room a name cut to the volume's limit could leave
    // its sidecar's name too long.
    room = std::max(room, appended ? side : side > ext ? side - ext : 0);
  }
  return room;
}

// suffix_of: "" for the first name, "-n" after it.
std::string suffix_of(std::uint32_t n) { return n == 1 ? std::string() : "-" + std::to_string(n); }

}  // namespace

// Looks at the batch's own paths as well as at what exists_ reports, so two photos of one batch
// never count the same name as free.
bool Placer::taken_by(const std::string& path) const { return used_paths_.contains(path) || (*exists_)(path); }

// A name is free only if the sidecars' names beside it are free too; otherwise a new picture could
// be placed next to another file's sidecar and overwrite it.
bool Placer::taken(const std::string& candidate, const Exported& e) const {
  if (taken_by(candidate)) return true;
  for (const auto& [ext, bytes] : e.sidecars) {
    if (taken_by(placed_sidecar_path(candidate, ext, e.sidecars_appended))) return true;
  }
  return false;
}

// Chooses the paths for one photo's files, checks them all, writes them and adds one entry to the
// results. The calls come one after another from the batch's own thread, so the used names and
// pair stems need no lock.
std::expected<void, std::string> Placer::place(catalog::model::PhotoId photo, const std::string& file_name,
                                               const std::shared_ptr<const TargetGuard>& guard,
                                               std::expected<Exported, std::string> result,
                                               const std::optional<std::string>& pair) {
  auto failed = [&](const std::string& file, const std::string& message) -> std::expected<void, std::string> {
    // With abort_on_error_ the message ends the batch. Without it the failure becomes an entry in
    // the results and the call reports success, so the next photo goes on.
    if (abort_on_error_) return std::unexpected(message);
    json::Object o;
    o.insert_or_assign("photo", photo.value);
    o.insert_or_assign("file", file);
    o.insert_or_assign("error", message);
    results_.emplace_back(std::move(o));
    return {};
  };
  if (!result) return failed(file_name, result.error());
  const Exported& e = *result;
  // A name the target volume takes, cut to its length (an exact path
  // asked for is the caller's).
  std::vector<std::string> side_exts;
  for (const auto& [ext, bytes] : e.sidecars) side_exts.push_back(ext);
  const std::string own_name = name_for_volume(e.file_name, names_);
  const std::size_t room = sidecar_room(own_name, side_exts, e.sidecars_appended);
  auto fitted = [&](std::string_view name, std::uint32_t n, std::size_t with_room) {
    return join_path(folder_, fit_name(name, suffix_of(n), name_limit_, with_room));
  };
  // An exact path counts only for a batch of one photo, and it is taken as given, neither renamed
  // nor shortened.
  const std::string candidate = single_ && destination_.path ? *destination_.path : fitted(own_name, 1, room);
  std::string target = candidate;
  // A file this batch wrote is never replaced, whatever the rule says.
  const bool ours = used_paths_.contains(candidate);
  // The files of one shot keep one stem: the first placed takes the first
  // name free for all of them, the others follow it while it is free.
  const auto members = pair ? pairs_.find(*pair) : pairs_.end();
  std::optional<std::string> paired;
  // A shared stem is looked for only where names may be changed. Under Skip and Overwrite, or for
  // a single file, the plain rules below apply to each file alone.
  if (members != pairs_.end() && options_.conflict == Conflict::Unique && !single_) {
    const std::string ext(own_name.substr(copy_stem(own_name).size()));
    // One stem for all, short enough for the longest of their names.
    std::size_t longest = 0;
    for (const PairMember& m : members->second) {
      const std::string name = name_for_volume(m.file_name, names_);
      const std::size_t m_ext = name.size() - copy_stem(name).size();
      longest = std::max(longest, m_ext + sidecar_room(name, {"xmp"}, m.appended));
    }
    // Room for the longest of the shot's names beyond this file's extension. If this is IMG.NEF
    // and its partner IMG.JPG has an appended sidecar, the partner needs 4 + 4 = 8 characters
    // after the stem against 4 here, so 4 are kept free.
    const std::size_t pair_room = longest > ext.size() ? longest - ext.size() : 0;
    if (const auto stem = pair_stems_.find(*pair); stem != pair_stems_.end()) {
      // If the stem chosen earlier is no longer free for this file, paired stays empty and the
      // file gets a name of its own further down.
      if (!taken(stem->second + ext, e)) paired = stem->second + ext;
    } else {
      for (std::uint32_t n = 1; n <= 999999 && !paired; ++n) {
        const std::string path = fitted(own_name, n, pair_room);
        // Relies on the fitted path still ending in the extension; what stands before it is the
        // stem, suffix included, that the other files reuse.
        const std::string stem = path.substr(0, path.size() - ext.size());
        const bool all_free = std::all_of(members->second.begin(), members->second.end(), [&](const PairMember& m) {
          const std::string name = name_for_volume(m.file_name, names_);
          const std::string mine = stem + name.substr(copy_stem(name).size());
          return !taken_by(mine) && !taken_by(placed_sidecar_path(mine, "xmp", m.appended));
        });
        if (!all_free) continue;
        // Remembered when the first file is placed, so later files of the shot take this stem
        // instead of searching again.
        pair_stems_[*pair] = stem;
        paired = path;
      }
    }
  }
  if (paired) {
    target = *paired;
  } else if (taken(candidate, e)) {
    // A skipped photo is no error: nothing is written and the entry holds just the path that was
    // taken.
    if (options_.conflict == Conflict::Skip) {
      json::Object o;
      o.insert_or_assign("skipped", candidate);
      results_.emplace_back(std::move(o));
      return {};
    }
    if (options_.conflict == Conflict::Overwrite && !ours) {
      // replace the existing file
    } else {
      // The search works on the candidate's own folder and name, because an exact path may lie
      // outside folder_.
      const auto slash = candidate.rfind('/');
      const std::string dir = slash == std::string::npos ? std::string() : candidate.substr(0, slash);
      const std::string name = slash == std::string::npos ? candidate : candidate.substr(slash + 1);
      std::optional<std::string> free;
      // Starts at 2 because the candidate was the name without a suffix. It is reached under
      // Unique, and also under Overwrite when the name belongs to a file of this batch.
      for (std::uint32_t n = 2; n <= 999999; ++n) {
        const std::string next = fit_name(name, suffix_of(n), name_limit_, room);
        // An empty folder part has two meanings: "a.jpg" has no slash and stays relative, while
        // "/a.jpg" lies in the root and must get its slash back.
        const std::string path = dir.empty() && slash == std::string::npos ? next : dir + "/" + next;
        if (!taken(path, e)) {
          free = path;
          break;
        }
      }
      if (!free) return failed(file_name, candidate + ": no free file name");
      target = *free;
    }
  }
  // The picture comes first and its sidecars after it; the write loop counts on this order when it
  // takes sidecar i - 1 for path i.
  std::vector<std::string> paths{target};
  for (const auto& [ext, bytes] : e.sidecars) paths.push_back(placed_sidecar_path(target, ext, e.sidecars_appended));
  // Every path is checked before the first write, so a refused sidecar leaves no picture behind.
  for (const auto& p : paths) {
    if (auto refusal = guard ? guard->check(p) : std::nullopt) return failed(target, *refusal);
  }
  // Where each file really went (its folder's links resolved).
  std::vector<std::string> went;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Content content = i > 0        ? Content(std::span<const std::uint8_t>(e.sidecars[i - 1].second))
                            : e.original ? Content(e.original)
                                         : Content(std::span<const std::uint8_t>(e.bytes));
    auto w = (*writer_)(paths[i], content);
    if (!w) {
      // The photo's files go together: what it wrote is removed again.
      std::error_code ec;
      // Errors of the removal are dropped, since the write's own error is the one to report.
      for (const auto& p : went) std::filesystem::remove(p, ec);
      return failed(target, w.error());
    }
    // The writer may give back the path it really wrote to; an empty answer means the path asked
    // for.
    went.push_back(w->empty() ? paths[i] : std::move(*w));
  }
  // Keeps the paths as they were asked for, not the resolved ones, because taken_by looks names up
  // in that form. Only a photo written in full gets here, so a failed one doesn't block its name.
  used_paths_.insert(paths.begin(), paths.end());
  json::Object o;
  o.insert_or_assign("path", went[0]);
  o.insert_or_assign("width", e.width);
  o.insert_or_assign("height", e.height);
  o.insert_or_assign("bytes", static_cast<std::uint64_t>(e.original ? e.original->size() : e.bytes.size()));
  json::Value side = json::Value::array();
  for (std::size_t i = 1; i < went.size(); ++i) side.push_back(went[i]);
  o.insert_or_assign("sidecars", std::move(side));
  if (e.gpu_fallback) o.insert_or_assign("gpuFallback", *e.gpu_fallback);
  results_.emplace_back(std::move(o));
  return {};
}

// ---- workers

std::size_t worker_count(std::size_t processors, std::size_t photos) {
  // One worker for each four processors, at most 4 and no more than there are photos: 16
  // processors and 10 photos give 4, 8 processors give 2, and below 4 processors there is just
  // one.
  if (processors < 4) return 1;
  return std::min<std::size_t>({processors / 4, std::max<std::size_t>(photos, 1), 4});
}

// When every photo is small, each processor gets a worker, up to 8: 6 processors and 20 small
// photos give 6 workers, where the ordinary rule gives 1. One larger photo in the batch brings the
// ordinary rule back.
std::size_t batch_workers(std::size_t processors, std::span<const PreparedExport> records) {
  const std::size_t n = records.size();
  const bool small = n > 1 && std::all_of(records.begin(), records.end(), [](const PreparedExport& r) { return r.small; });
  if (!small || processors < 4) return worker_count(processors, n);
  return std::min<std::size_t>({processors, n, 8});
}

std::expected<Exported, std::string> run_gated(PreparedExport record) {
  // The permit is held until this function returns, so its share of the gate stays taken for the
  // whole run, encoding included.
  auto permit = memory::export_gate().acquire(record.estimate_bytes);
  // Made before the run, which uses the record up.
  const std::string label = "exporting " + record.file_name;
  auto r = guard::catch_panic(label, [&] { return std::move(record).run(); });
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

// Each record sits in an optional so that it can be taken out and its place emptied. The window is
// how far the work may run ahead of the results already collected.
Queue::Queue(std::vector<PreparedExport> records, std::size_t window) : window_(window) {
  records_.reserve(records.size());
  for (auto& r : records) records_.emplace_back(std::move(r));
}

// The loop of one worker thread. The lock is held while a record is chosen and let go while it is
// exported, so the workers run side by side.
void Queue::work() {
  std::unique_lock lock(mutex_);
  while (!stopped_ && next_ < records_.size()) {
    // With 3 results collected and a window of 4, indexes up to 6 may be started. This bounds how
    // many finished files wait in memory when the writing is slower than the exporting.
    const std::size_t limit = delivered_ > kMax - window_ ? kMax : delivered_ + window_;
    if (next_ < limit) {
      const std::size_t i = next_;
      if (!records_[i]) return;
      PreparedExport record = std::move(*records_[i]);
      records_[i].reset();
      // Moved on under the same lock that took the record, so each index goes to one thread.
      ++next_;
      lock.unlock();
      auto result = run_gated(std::move(record));
      finish(i, std::move(result));
      lock.lock();
    } else {
      // Woken by a finished photo, a collected result or a stop, and the conditions are then
      // looked at afresh.
      cond_.wait(lock);
    }
  }
}

void Queue::finish(std::size_t index, std::expected<Exported, std::string> result) {
  {
    std::lock_guard lock(mutex_);
    // Results arrive in whatever order the photos finish; they are kept by index until result asks
    // for them.
    finished_.insert_or_assign(index, std::move(result));
  }
  cond_.notify_all();
}

// Returns the result of photo i, waiting for it or exporting it on the calling thread. The caller
// goes through the indexes in rising order and asks for each once: the result is taken out of the
// map, and delivered_ becomes i + 1.
std::expected<Exported, std::string> Queue::result(std::size_t i) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto it = finished_.find(i); it != finished_.end()) {
      auto r = std::move(it->second);
      finished_.erase(it);
      delivered_ = i + 1;
      lock.unlock();
      // Moving delivered_ on opens the window, so workers waiting at the limit have to be woken.
      cond_.notify_all();
      return r;
    }
    // Nobody has begun this photo, so the caller exports it itself. That makes the calling thread
    // one of the workers, and the batch goes on even if no other thread takes anything.
    if (i == next_) {
      if (i >= records_.size() || !records_[i]) return std::unexpected(std::string("export: photo missing from the batch"));
      PreparedExport record = std::move(*records_[i]);
      records_[i].reset();
      ++next_;
      lock.unlock();
      auto r = run_gated(std::move(record));
      finish(i, std::move(r));
      lock.lock();
      // Goes round again to collect the result just stored, so delivered_ is moved on in one place
      // only.
      continue;
    }
    if (i > next_ && i >= records_.size()) return std::unexpected(std::string("export: photo missing from the batch"));
    cond_.wait(lock);
  }
}

// Keeps workers from starting another photo. One already being exported runs to its end, since the
// flag is looked at only between photos.
void Queue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cond_.notify_all();
}

std::expected<std::vector<json::Value>, std::string> run_batch_with(std::size_t processors,
                                                                    std::vector<PreparedExport> records,
                                                                    const ExportOptions& options,
                                                                    const Destination& destination, Writer writer,
                                                                    Exists exists, bool abort_on_error,
                                                                    const Progress& progress) {
  const std::string folder = options.subfolder.empty() ? destination.folder
                                                       : join_path(destination.folder, subfolder_for(destination.folder, options.subfolder));
  // Whether this is a single export is settled here, while the records are still in place; they
  // are moved away further down.
  Placer placer(folder, options, destination, std::move(writer), std::move(exists), records.size() == 1, abort_on_error);
  {
    // The placer must know all files of a shot before the first is placed, since it picks a stem
    // that is free for each of them.
    std::map<std::string, std::vector<Placer::PairMember>> pairs;
    for (const auto& r : records) {
      if (!r.pair) continue;
      const auto* copy = std::get_if<OriginalCopy>(&r.plan);
      pairs[*r.pair].push_back({r.file_name, copy && copy->full_sidecar});
    }
    for (auto& [key, members] : pairs) placer.pair(key, std::move(members));
  }
  const std::size_t n = records.size();
  const std::size_t workers = batch_workers(processors, records);
  // The cancel of the work the batch runs for (the export task's), which
  // its decodes and its waits for room look at.
  const auto cancel = base::ledger::cancel_flag();
  if (workers > 1 && n > 1) {
    struct Keep {
      std::string file_name;
      catalog::model::PhotoId photo;
      std::shared_ptr<const TargetGuard> guard;
      std::optional<std::string> pair;
    };
    // What placing needs is copied out first, because the records move into the queue and are used
    // up there.
    std::vector<Keep> keep;
    keep.reserve(n);
    for (const auto& r : records) keep.push_back({r.file_name, r.photo, r.guard, r.pair});
    // The window equals the number of workers, the calling thread included.
    Queue queue(std::move(records), workers);
    std::vector<std::thread> threads;
    std::atomic<bool> panicked{false};
    // Counts from 1 because the calling thread is the remaining worker: with 4 workers, 3 threads
    // are started.
    for (std::size_t t = 1; t < workers; ++t) {
      threads.emplace_back([&queue, &panicked, t, cancel] {
        name_thread("export-" + std::to_string(t));
        // The batch's cancel reaches the decodes and waits of its workers.
        const base::ledger::CancelScope cancelled(cancel);
        try {
          queue.work();
        } catch (...) {
          panicked = true;
        }
      });
    }
    std::optional<std::string> error;
    for (std::size_t i = 0; i < n; ++i) {
      // Progress answers false to stop. The batch then ends without an error and returns the
      // entries of the photos placed so far.
      if (progress && !progress(i, keep[i].file_name)) break;
      auto r = queue.result(i);
      // Stopped while the photo was exported: its file is not written.
      if (progress && !progress(i, keep[i].file_name)) break;
      // Photos are placed in the order of the batch, whichever finished first, so the numbers
      // added to clashing names don't depend on timing.
      if (auto p = placer.place(keep[i].photo, keep[i].file_name, keep[i].guard, std::move(r), keep[i].pair); !p) {
        error = p.error();
        break;
      }
    }
    // Must come before the joins: after an early break, workers may be waiting for a window that
    // no one will open again.
    queue.stop();
    for (auto& t : threads) t.join();
    // Looked at after the joins, when no worker can still set it.
    if (panicked) base::panic("a scoped thread panicked");
    if (error) return std::unexpected(*error);
    return placer.take_results();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (progress && !progress(i, records[i].file_name)) break;
    // Copied before the record is moved into run_gated, since placing needs them afterwards.
    const std::string name = records[i].file_name;
    const auto photo = records[i].photo;
    const auto guard = records[i].guard;
    const auto pair = records[i].pair;
    auto r = run_gated(std::move(records[i]));
    if (progress && !progress(i, name)) break;
    if (auto p = placer.place(photo, name, guard, std::move(r), pair); !p) return std::unexpected(p.error());
  }
  return placer.take_results();
}

std::expected<std::vector<json::Value>, std::string> run_batch(std::vector<PreparedExport> records,
                                                               const ExportOptions& options,
                                                               const Destination& destination, Writer writer,
                                                               Exists exists, bool abort_on_error,
                                                               const Progress& progress) {
  // The batch's kept pixel buffers go back to the system when it ends, on
  // the pool, rather than one by one at the program's exit.
  struct Release {
    ~Release() { base::buffers::release(); }
  } release;
  // The processors the process may use (its affinity), not the machine's.
  return run_batch_with(std::max<std::size_t>(base::processors(), 1), std::move(records), options, destination,
                        std::move(writer), std::move(exists), abort_on_error, progress);
}

std::expected<std::vector<json::Value>, std::string> export_batch(Session& session,
                                                                  const std::vector<catalog::model::PhotoId>& ids,
                                                                  const ExportOptions& options,
                                                                  const Destination& destination, Writer writer,
                                                                  Exists exists) {
  auto prepared = prepare_batch(session, ids, options);
  if (!prepared) return std::unexpected(prepared.error());
  // A failure ends this batch with its message, and the progress function always says to go on, so
  // it can't be stopped by way of progress.
  return run_batch(std::move(*prepared), options, destination, std::move(writer), std::move(exists), true,
                   [](std::size_t, const std::string&) { return true; });
}

std::optional<json::Value> AfterExport::run(const std::vector<json::Value>& results, bool cancelled) {
  // Without a reservation nothing was asked for after the export, and there is nothing to report.
  if (!reservation) return std::nullopt;
  return reservation->run(results, cancelled);
}

std::optional<json::Value> AfterExport::finish(const Session& session, const std::vector<json::Value>& results) {
  if (!reservation) return std::nullopt;
  // The desktop app starts the reserved import, while any other session runs it within this call,
  // as a batch that was not cancelled.
  if (session.in_desktop_app) return reservation->start(results);
  return reservation->run(results, false);
}

}  // namespace engine::exports

namespace engine {

std::expected<exports::AfterExport, std::string> Session::after_export(const exports::ExportOptions& options) const {
  exports::AfterExport after;
  // An empty AfterExport is a valid answer: its run and finish then return nothing.
  if (!options.add_to_photos) return after;
  if (!photo_library_runner)
    return std::unexpected(std::string(
        "Apple Photos isn't connected in this session (it is in the desktop app on macOS)"));
  auto r = photos_imports->reserve(photo_library_runner, options.photos_album);
  if (!r) return std::unexpected(r.error());
  // The session's activity is handed over before the reservation is moved into the result.
  r->activity = activity;
  after.reservation = std::move(*r);
  return after;
}

}  // namespace engine
