// Probing a photo file: what the catalog records about it, learned from its
// bytes without decoding its pixels.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include "base/log.hpp"
#include "catalog/limits.hpp"
#include "catalog/path_text.hpp"
#include "catalog/keyword_list.hpp"
#include "codecs/codecs.hpp"
#include "codecs/jpeg.hpp"
#include "codecs/jxl.hpp"
#include "codecs/sniff.hpp"
#include "color/cct.hpp"
#include "engine/files/regular.hpp"
#include "engine/media/files.hpp"
#include "engine/presets/lens_profiles.hpp"
#include "engine/session/memory.hpp"
#include "meta/container.hpp"
#include "meta/extract.hpp"
#include "preview/hash.hpp"
#include "raw/color.hpp"
#include "raw/dng.hpp"
#include "raw/preview.hpp"
#include "raw/probe.hpp"

namespace engine::files {
namespace {

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string whole_number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

catalog::model::Meta meta_of(const meta::Metadata& m, std::vector<std::string_view>& cut) {
  catalog::model::Meta out;
  out.make = trim(m.make.value_or(""));
  out.model = trim(m.model.value_or(""));
  out.camera = meta::camera_name(out.make, out.model);
  out.lens = m.lens_model.value_or("");
  out.shutter = shutter_text(m.exposure_time);
  if (m.focal_mm) out.focal_mm = static_cast<float>(*m.focal_mm);
  if (m.f_number) out.aperture = static_cast<float>(*m.f_number);
  out.iso = m.iso;
  if (m.gps) out.gps = std::make_pair(m.gps->lat, m.gps->lon);
  out.location = m.location.value_or("");
  out.city = m.city.value_or("");
  out.state = m.state.value_or("");
  out.country = m.country.value_or("");
  out.title = m.title.value_or("");
  out.caption = m.caption.value_or("");
  out.alt_text = m.alt_text.value_or("");
  out.extended_description = m.extended_description.value_or("");
  out.copyright = m.copyright.value_or("");
  out.usage_terms = m.usage_terms.value_or("");
  out.copyright_url = m.copyright_url.value_or("");
  out.creator = m.creator.value_or("");
  if (m.copyright_marked)
    out.copyright_status = *m.copyright_marked ? catalog::model::CopyrightStatus::Copyrighted
                                               : catalog::model::CopyrightStatus::PublicDomain;
  out.keywords = catalog::keywords::from_file(m.keywords, m.hierarchical_keywords);
  out.regions = m.regions;
  // A file's texts beyond the library's limits are cut to fit.
  catalog::limits::cut_meta(out, &cut);
  return out;
}

// xmp_of: a raw's own XMP packet (a TIFF-based raw read in place, never copied).
std::optional<std::string> xmp_of(std::span<const std::uint8_t> bytes) {
  return meta::container::embedded_in_place(bytes).blocks.xmp;
}

}  // namespace

std::string shutter_text(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return {};
  if (*seconds >= 1) return whole_number(*seconds);
  return "1/" + whole_number(1.0 / *seconds);
}

std::string ext_upper(const std::string& path) {
  const std::filesystem::path p(path);
  std::string ext = p.filename().extension().string();
  if (ext.size() <= 1) return {};
  return upper(ext.substr(1));
}

namespace {

// probe_known: the probe of a file whose size and content hash are known;
// `bytes` is the file or, for a JPEG, at least its header segments.
media::ProbeResult probe_known(const std::string& path, std::span<const std::uint8_t> bytes, std::uint64_t file_size,
                               std::string hash) {
  media::ProbeInfo info;
  info.file_size = file_size;
  info.content_hash = std::move(hash);
  const meta::Metadata m = meta::extract(bytes);
  std::vector<std::string_view> cut;
  info.meta = meta_of(m, cut);
  if (!cut.empty()) base::log::warn("engine::import", catalog::path_text(path) + ": " + catalog::limits::cut_note(cut));
  if (m.captured) info.captured = m.captured->to_iso();
  info.rating = m.rating;
  if (m.label && !trim(*m.label).empty()) info.label = trim(*m.label);
  const std::string ext = ext_upper(path);

  const auto kind = raw::probe(bytes);
  if (!kind) {
    using F = codecs::sniff::Format;
    const auto format = codecs::sniff::sniff(bytes);
    if (!format) return std::unexpected(std::string("unrecognized file format"));
    if (*format == F::RawTiffLike || *format == F::RawOther)
      return std::unexpected(std::string(codecs::sniff::name(*format)) +
                             " files can't be opened: camera raw: decode with ombrevalis-raw");
    auto header = codecs::read_header(bytes);
    if (!header) return std::unexpected(header.error().message());
    // A JPEG is probed from its segments before the scan: the file's size
    // tells whether its scan can hold the frame. A JPEG XL file is decoded
    // through its first frame, its rows let go: one cut short anywhere in
    // it (a half-downloaded file) cannot be told from its header.
    if (*format == F::Jpeg)
      if (const auto markers = codecs::jpeg::parse_markers(bytes))
        if (auto ok = codecs::jpeg::scan_holds(*markers, file_size); !ok) return std::unexpected(ok.error().message());
    if (*format == F::Jxl)
      if (auto ok = codecs::jxl::frame_complete(bytes); !ok) return std::unexpected(ok.error().message());
    const bool turned = header->orientation >= 5 && header->orientation <= 8;
    info.width = turned ? header->height : header->width;
    info.height = turned ? header->width : header->height;
    if (ext == "JPG" || ext == "JPEG") info.format = "JPEG";
    else if (!ext.empty()) info.format = ext;
    else info.format = upper(std::string(codecs::sniff::name(*format)));
    info.kind = catalog::model::MediaKind::Image;
    return info;
  }

  info.is_raw = true;
  info.kind = catalog::model::MediaKind::Raw;
  info.format = ext;
  info.xmp = xmp_of(bytes);
  auto facts = raw::probe_info(bytes);
  // A DNG's samples are checked against its layout before the raw counts
  // as developable: a coding not decoded here, or compressed data cut
  // short, leaves only the preview; uncompressed data cut short develops
  // with a warning.
  std::optional<std::string> undecodable;
  if (facts) {
    auto check = data_check(bytes, facts->format);
    undecodable = std::move(check.refusal);
    info.raw_warning = std::move(check.cut_short);
  }
  // Other raws whose decoder knows how many bytes their uncompressed data
  // takes say when the file ends inside it; one that holds too little of
  // it to be a picture is not developed (as a DNG is not).
  if (facts && facts->cut_short && !info.raw_warning && !undecodable) {
    std::string text = "raw data cut short: " + std::to_string(facts->cut_short->held) + " of " +
                       std::to_string(facts->cut_short->needed) + " bytes";
    (facts->cut_short->too_little() ? undecodable : info.raw_warning) = std::move(text);
  }
  if (facts && !undecodable) {
    const WbScaleOf wb =
        WbScaleOf::make(facts->format, facts->color, facts->as_shot_multipliers, facts->metadata.make, facts->metadata.model);
    if (wb.no_estimate) {
      info.as_shot_wb = std::make_pair(6500.0, 0.0);
    } else {
      const auto tt = color::cct::xy_to_temp_tint(wb.as_shot_xy.value_or(raw::color::as_shot_white_xy_of(*facts)));
      info.as_shot_wb = std::make_pair(std::round(tt.temp), std::round(tt.tint));
    }
    info.embedded_lens = lens_profiles::for_raw(*facts, [&] { return m; });
    std::uint64_t w = std::max<std::size_t>(facts->default_crop.width, 1);
    std::uint64_t h = std::max<std::size_t>(facts->default_crop.height, 1);
    if (w < 2 || h < 2) w = facts->width, h = facts->height;
    if (facts->orientation >= 4) std::swap(w, h);
    info.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, 4294967295u));
    info.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(h, 4294967295u));
    return info;
  }

  const PreviewReason why = facts ? PreviewReason{undecodable, std::nullopt} : preview_reason(bytes, facts.error());
  if (why.refusal) return std::unexpected(*why.refusal);
  std::optional<std::vector<std::uint8_t>> picture = raw::preview::embedded_preview(bytes);
  std::span<const std::uint8_t> data;
  if (picture) {
    data = *picture;
  } else {
    using K = raw::RawFormat;
    if ((*kind == K::Orf || *kind == K::Crw || *kind == K::Mrw || *kind == K::X3f || *kind == K::OtherTiff) &&
        codecs::sniff::sniff(bytes) == codecs::sniff::Format::Tiff)
      data = bytes;
  }
  std::optional<std::array<std::uint32_t, 3>> size;  // width, height, orientation
  if (!data.empty()) {
    if (auto h = codecs::read_header(data)) {
      size = std::array<std::uint32_t, 3>{h->width, h->height, h->orientation};
    } else {
      codecs::DecodeOptions o;
      o.max_size = std::make_pair(64u, 64u);
      if (auto d = codecs::decode(data, o)) size = std::array<std::uint32_t, 3>{d->source_width, d->source_height, d->orientation};
    }
  }
  if (!size) return std::unexpected("unsupported raw (" + *why.reason + ") without an embedded preview");
  std::uint8_t index = 0;
  if ((*size)[2] <= 1) index = m.orientation.value_or(0);
  else if ((*size)[2] <= 8) index = static_cast<std::uint8_t>((*size)[2] - 1);
  info.width = index >= 4 ? (*size)[1] : (*size)[0];
  info.height = index >= 4 ? (*size)[0] : (*size)[1];
  info.preview_only_reason = why.reason;
  return info;
}

// kHeadBytes: the head of a file read to learn its type; kBlockBytes: the
// block a file is hashed by.
constexpr std::uint64_t kHeadBytes = 64 * 1024;
constexpr std::uint64_t kBlockBytes = 256 * 1024;
// kMaxJpegHeaderBytes: the most a JPEG's segments before its scan may take
// (a thousand full segments) before the whole file is read instead.
constexpr std::uint64_t kMaxJpegHeaderBytes = std::uint64_t{1000} * 65538;

// EndOfImageScan: whether a JPEG holds an end-of-image marker, fed the
// file from offset 2 in blocks; the same walk as the JPEG reader's check
// (segments skipped by their lengths, markers found in the coded data).
class EndOfImageScan {
 public:
  void feed(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !found_) {
      switch (state_) {
        case State::Scan: {
          const void* ff = std::memchr(p + i, 0xFF, n - i);
          if (ff == nullptr) return;
          i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - p) + 1;
          state_ = State::AfterFf;
          break;
        }
        case State::AfterFf: {
          const std::uint8_t m = p[i++];
          if (m == 0xD9) found_ = true;
          else if (m == 0xFF) state_ = State::AfterFf;
          else if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) state_ = State::Scan;
          else state_ = State::Length1;
          break;
        }
        case State::Length1:
          high_ = p[i++];
          state_ = State::Length2;
          break;
        case State::Length2: {
          const std::uint64_t length = (std::uint64_t{high_} << 8) | p[i++];
          if (length < 2) {
            bad_ = true;
            return;
          }
          skip_ = length - 2;
          state_ = skip_ > 0 ? State::Skip : State::Scan;
          break;
        }
        case State::Skip: {
          const std::uint64_t step = std::min<std::uint64_t>(skip_, n - i);
          i += static_cast<std::size_t>(step);
          skip_ -= step;
          if (skip_ == 0) state_ = State::Scan;
          break;
        }
      }
    }
  }
  bool found() const { return found_ && !bad_; }
  bool done() const { return found_ || bad_; }

 private:
  enum class State { Scan, AfterFf, Length1, Length2, Skip };
  State state_ = State::Scan;
  std::uint64_t skip_ = 0;
  std::uint8_t high_ = 0;
  bool found_ = false;
  bool bad_ = false;
};

// stream_hash: the file's content hash, read a block at a time; a JPEG's
// bytes from offset 2 also go through `eoi`.
std::expected<std::string, std::string> stream_hash(const regular::File& file, EndOfImageScan* eoi) {
  preview::hash::Hasher128 h;
  // Each scanning thread keeps its block: a fresh one per file cost more in
  // clearing and first-touch faults than the hash itself. The block is small
  // enough to stay in the second-level cache between the read and the hash.
  thread_local const std::unique_ptr<char[]> kept(new char[kBlockBytes]);
  const std::span<char> block(kept.get(), static_cast<std::size_t>(kBlockBytes));
  std::uint64_t at = 0;
  while (at < file.size()) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), file.size() - at));
    const ssize_t got = ::pread(file.fd(), block.data(), want, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file.path() + ": " + std::error_code(errno, std::generic_category()).message());
    }
    if (got == 0) break;  // the file became shorter: what it held is hashed
    const auto n = static_cast<std::size_t>(got);
    h.update(std::string_view(block.data(), n));
    if (eoi && !eoi->done() && at + n > 2) {
      const std::size_t from = at >= 2 ? 0 : static_cast<std::size_t>(2 - at);
      eoi->feed(reinterpret_cast<const std::uint8_t*>(block.data()) + from, n - from);
    }
    at += n;
  }
  return h.finish().to_string();
}

// jpeg_header_end: where a JPEG's first scan header ends (its segments
// walked by their lengths); none when it cannot be told within the limit.
std::optional<std::uint64_t> jpeg_header_end(const regular::File& file) {
  std::uint64_t at = 2;
  while (at + 4 <= file.size() && at <= kMaxJpegHeaderBytes) {
    auto seg = file.read_at(at, 4);
    if (!seg || seg->size() < 4 || (*seg)[0] != 0xFF) return std::nullopt;
    const std::uint8_t marker = (*seg)[1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9) return std::nullopt;
    const std::uint64_t length = (std::uint64_t{(*seg)[2]} << 8) | (*seg)[3];
    if (length < 2) return std::nullopt;
    at += 2 + length;
    if (marker == 0xDA) return at <= file.size() ? std::optional(at) : std::nullopt;
  }
  return std::nullopt;
}

// probe_file: the probe of an open photo file. A file larger than the
// whole memory budget is refused by its size, unread (it could never be
// decoded); its head tells its type (a file no reader knows is refused
// without reading further), its bytes are hashed as a stream, and only
// what the probe reads is held: a JPEG's segments before its scan, any
// other photo whole.
media::ProbeResult probe_file(const std::string& path, const regular::File& file) {
  if (auto beyond = regular::beyond_budget(file)) return std::unexpected(std::move(*beyond));
  auto head = file.read_at(0, kHeadBytes);
  if (!head) return std::unexpected(std::move(head.error()));
  const auto format = codecs::sniff::sniff(*head);
  if (!format && !raw::probe(*head)) return std::unexpected(std::string("unrecognized file format"));
  const bool jpeg = format == codecs::sniff::Format::Jpeg;
  EndOfImageScan eoi;
  auto hash = stream_hash(file, jpeg ? &eoi : nullptr);
  if (!hash) return std::unexpected(std::move(hash.error()));
  // A JPEG is probed from its segments before the scan, closed by an
  // end-of-image marker when the file holds one.
  if (const auto needed = jpeg ? jpeg_header_end(file) : std::nullopt) {
    std::vector<std::uint8_t> header;
    if (*needed <= head->size()) {
      header.assign(head->begin(), head->begin() + static_cast<std::ptrdiff_t>(*needed));
    } else {
      auto permit = memory::work_gate().acquire(*needed);
      auto bytes = file.read_at(0, *needed);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      header = std::move(*bytes);
    }
    if (eoi.found()) header.insert(header.end(), {0xFF, 0xD9});
    return probe_known(path, header, file.size(), std::move(*hash));
  }
  auto permit = memory::work_gate().acquire(file.size());
  auto bytes = regular::read_reserved(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return probe_known(path, bytes->bytes, file.size(), std::move(*hash));
}

}  // namespace

media::ProbeResult probe_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto hash =
      preview::hash::hash_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).to_string();
  return probe_known(path, bytes, bytes.size(), std::move(hash));
}

media::SharedProber fs_prober() {
  return std::make_shared<const media::Prober>([](const std::string& path) -> media::ProbeResult {
    auto file = regular::open_photo(path);
    if (!file) return std::unexpected(std::move(file.error()));
    std::error_code ec;
    auto probe = probe_file(path, *file);
    if (!probe) return probe;
    probe->file_time.reset();
    const auto when = std::filesystem::last_write_time(catalog::native_path(path), ec);
    if (!ec) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::file_clock::to_sys(when).time_since_epoch())
                            .count();
      if (secs >= 0) {
        const std::int64_t days = secs / 86400, rem = secs % 86400;
        const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<long long>(rem / 3600), static_cast<long long>(rem % 3600 / 60),
                      static_cast<long long>(rem % 60));
        probe->file_time = buf;
      }
    }
    return probe;
  });
}

}  // namespace engine::files
