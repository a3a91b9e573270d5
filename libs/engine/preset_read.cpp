/*
 * Turns the bytes of a preset file, an edited photo or a zip archive into Imported presets.
 * read_presets picks a reader from the path's extension; XMP, template and photo input is parsed
 * to crs properties and goes through build, while other formats have parsers of their own. A zip
 * goes to read_archive, which unpacks it in memory with read_zip and calls read_presets again for
 * each entry of a listed kind. Nothing is kept between calls, and failures come back as text.
 */
#include "engine/preset_read.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <filesystem>

#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "engine/lr_settings.hpp"
#include "engine/luminar.hpp"
#include "engine/presets.hpp"

namespace engine::preset_import {

namespace {

// Compared as exact strings, so an entry must be lower-case and hold only letters and digits:
// has_meaningful_word lower-cases ASCII and splits at everything else before asking.
constexpr std::array<std::string_view, 40> kGenericWords{
    "lightroom", "lr",       "lrc",     "classic",  "cc",        "camera",   "raw",     "acr",
    "photoshop", "desktop",  "mobile",  "xmp",      "lrtemplate", "lrtemplates", "dng", "dngs",
    "preset",    "presets",  "settings", "zvpreset", "ombrevalis", "user",    "develop", "files",
    "for",       "and",      "version", "versions", "format",    "formats",  "new",     "old",
    "adobe",     "luminar",  "skylum",  "looks",    "lmp",       "mplumpack", "contents", "resources"};

// ASCII digits alone do not count, so "2023" fails while "v2" passes. An empty word fails too,
// because all_of is true for an empty range.
bool meaningful(std::string_view word) {
  if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::find(kGenericWords.begin(), kGenericWords.end(), word) == kGenericWords.end();
}

// has_meaningful_word: the part, ASCII-lower-cased, holds a run of letters
// and digits (Unicode) that is meaningful.
bool has_meaningful_word(std::string_view part) {
  const std::string lower = catalog::text::ascii_lower(part);
  const auto* s = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto n = static_cast<std::int32_t>(lower.size());
  std::string word;
  auto ends_meaningful = [&] {
    const bool m = !word.empty() && meaningful(word);
    word.clear();
    return m;
  };
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // Moves i past one whole code point and gives a negative c for ill-formed UTF-8, which then
    // acts as a separator. The bytes from at up to i are copied together, so non-ASCII letters
    // stay whole.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isalnum(c)) {
      word.append(lower, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
    } else if (ends_meaningful()) {
      return true;
    }
  }
  // A word that runs to the end has no separator to close it. In "Lightroom_2023_Film" the loop
  // rejects "lightroom" and "2023", and "film" is judged here.
  return ends_meaningful();
}

// text_of: the bytes as UTF-8 without leading byte-order marks.
std::string text_of(std::string_view bytes) {
  std::string text = presets::utf8_lossy(bytes);
  // Moves by 3 only after 3 bytes have matched, so it cannot pass the end of text, where compare
  // would throw.
  std::size_t bom = 0;
  while (text.compare(bom, 3, "\xEF\xBB\xBF") == 0) bom += 3;
  text.erase(0, bom);
  return text;
}

// Looks at the first value only. A missing property, an empty list and a blank value all give
// nullopt, so callers can chain value_or.
std::optional<std::string> first_trimmed(const crs::Props& props, std::string_view name) {
  auto it = props.find(name);
  if (it == props.end() || it->second.empty()) return std::nullopt;
  const std::string_view t = catalog::text::trim(it->second.front());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<Imported> build(const crs::Props& props, const crs::Structures& structures, const std::string& name,
                              const std::optional<std::string>& group, bool from_photo) {
  auto [partial, report] = crs::to_partial_report(props, &structures, crs::Target::preset(), 1.5);
  // Has to come before the emptiness test below: a photo whose only edit is a crop then yields no
  // preset.
  if (from_photo && partial.is_object()) {
    auto& o = partial.as_object();
    o.erase("crop");
    o.erase("geometry");
    if (const json::Value* wb = o.find("wb")) {
      const json::Value* mode = wb->find("mode");
      // White balance stays only with a mode string other than these two; a missing or non-string
      // mode drops it. This is worked out before the erase because mode points into the object
      // being erased.
      const bool keep = mode && mode->is_string() && mode->as_string() != "custom" && mode->as_string() != "asShot";
      if (!keep) o.erase("wb");
    }
  }
  if (!partial.is_object() || partial.as_object().empty()) return std::nullopt;
  Imported out;
  out.preset.name = name;
  // The preset's own group wins, then the caller's, then the default. It must be set before the
  // id, which may be built from it.
  out.preset.group = first_trimmed(props, "crs:Group").value_or(group.value_or(std::string(presets::kImportedGroup)));
  if (auto uuid = props.find("crs:UUID"); uuid != props.end() && !uuid->second.empty()) {
    out.preset.id = "user.xmp." + catalog::text::ascii_lower(uuid->second.front());
  } else {
    out.preset.id = "user.xmp." + presets::slug(out.preset.group + "-" + name);
  }
  out.preset.settings = std::move(partial);
  out.unmapped = std::move(report);
  return out;
}

// Walks from the innermost folder outwards and returns the first part with a meaningful word, in
// its original spelling. "Packs/Moody Film/XMP" gives "Moody Film", because "xmp" is generic.
std::optional<std::string> group_from_dir(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // The extra round at i == path.size() closes the last part, and testing for it first keeps
    // path[i] in range. Empty parts, as from a doubled slash, are dropped.
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const std::string lower = catalog::text::ascii_lower(*it);
    if (lower.ends_with(".lmp")) continue;
    if (has_meaningful_word(*it)) return std::string(*it);
  }
  return std::nullopt;
}

namespace {

// Little-endian, as zip stores its numbers: bytes 34 12 give 0x1234. The casts stop bytes from
// 0x80 up from sign-extending. Callers must have checked that at + 1 lies inside d.
std::uint32_t u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8;
}

std::uint32_t u32(std::string_view d, std::size_t at) { return u16(d, at) | u16(d, at + 2) << 16; }

// Testing at against the size first keeps the unsigned subtraction from wrapping when an offset
// lies past the end. After a true result read_zip_within can subtract the same offset itself.
bool has_signature(std::string_view d, std::size_t at, std::string_view sig) {
  return at <= d.size() && d.size() - at >= 4 && d.compare(at, 4, sig) == 0;
}

// skipped_name: a folder, a hidden part (".", "..", resource forks) or a
// part of a "__MACOSX" folder.
bool skipped_name(std::string_view name) {
  if (name.ends_with('/')) return true;
  std::size_t start = 0;
  // Tests each part between forward slashes, so "Pack/.cache/a.xmp" is skipped for its middle
  // part.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && (part.front() == '.' || part == "__MACOSX")) return true;
    start = end + 1;
  }
  return false;
}

std::string too_much(std::string_view name, std::uint64_t limit) {
  return std::string(name) + ": unpacks to more than " + std::to_string(limit >> 20) + " MB, too much for a preset";
}

// inflate_raw: a raw deflate stream, at most `cap` bytes of output.
std::expected<std::string, std::string> inflate_raw(std::string_view name, std::string_view in, std::uint64_t cap,
                                                    std::uint64_t limit) {
  z_stream z{};
  // Negative window bits tell zlib to expect bare deflate data without a zlib header, as zip
  // stores it. From here on the loop leaves only through break, so that inflateEnd runs on success
  // and failure alike.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(std::string(name) + ": cannot start inflating");
  std::string out;
  std::array<char, 64 * 1024> buf{};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::size_t left = in.size();
  int rc = Z_OK;
  std::string failure;
  while (true) {
    // avail_in can be narrower than size_t, so input is handed over in pieces of at most 1 GiB.
    // next_in needs no reset, as inflate advances it and the pieces are adjacent.
    if (z.avail_in == 0 && left > 0) {
      const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      z.avail_in = chunk;
      left -= chunk;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = buf.size() - z.avail_out;
    // Checked before the append, so out never grows beyond cap.
    if (out.size() + got > cap) {
      failure = too_much(name, limit);
      break;
    }
    out.append(buf.data(), got);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR means that no progress was possible, not that the data is bad. With input left
    // the next round brings a fresh buffer or more input; with none left the stream stopped before
    // its end mark.
    if (rc == Z_BUF_ERROR && (z.avail_in > 0 || left > 0)) continue;
    if (rc == Z_BUF_ERROR) {
      failure = std::string(name) + ": unexpected end of compressed data";
    } else {
      failure = std::string(name) + ": " + (z.msg ? z.msg : "invalid compressed data");
    }
    break;
  }
  inflateEnd(&z);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return out;
}

}  // namespace

std::expected<std::vector<ZipEntry>, std::string> read_zip(std::string_view d) {
  return read_zip_within(d, kZipEntryLimit, kZipTotalLimit);
}

// Walks the central directory and unpacks the wanted entries in its order. One bad entry among
// them fails the whole archive. Both limits count unpacked bytes, for one entry and for their sum.
std::expected<std::vector<ZipEntry>, std::string> read_zip_within(std::string_view d, std::uint64_t entry_limit,
                                                                  std::uint64_t total_limit) {
  if (d.size() <= 21) return std::unexpected(std::string("not a zip file"));
  std::optional<std::size_t> eocd;
  // The end record is 22 bytes plus a comment of up to 65,535, so it starts at most 65,557 bytes
  // before the end. For 100,000 bytes the search runs from 99,978 down to 34,443. The exit test
  // sits in the body because an unsigned at cannot drop below a lowest of 0.
  const std::size_t lowest = d.size() > 65'557 ? d.size() - 65'557 : 0;
  for (std::size_t at = d.size() - 22;; --at) {
    if (d.compare(at, 4, "PK\x05\x06") == 0) {
      eocd = at;
      break;
    }
    if (at == lowest) break;
  }
  if (!eocd) return std::unexpected(std::string("not a zip file"));
  const std::uint32_t count = u16(d, *eocd + 10);
  std::size_t pos = u32(d, *eocd + 16);
  std::vector<ZipEntry> out;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!has_signature(d, pos, "PK\x01\x02")) return std::unexpected(std::string("bad zip central directory"));
    // The fixed part of a directory entry is 46 bytes. With those present, the field reads below
    // stay in range and the name check can subtract 46 without wrapping.
    if (d.size() - pos < 46) return std::unexpected(std::string("bad zip"));
    const std::uint32_t method = u16(d, pos + 10);
    const std::uint64_t packed = u32(d, pos + 20);
    const std::uint64_t unpacked = u32(d, pos + 24);
    const std::size_t name_len = u16(d, pos + 28);
    const std::size_t extra_len = u16(d, pos + 30);
    const std::size_t comment_len = u16(d, pos + 32);
    const std::size_t local = u32(d, pos + 42);
    if (d.size() - pos - 46 < name_len) return std::unexpected(std::string("bad zip"));
    std::string name = presets::utf8_lossy(d.substr(pos + 46, name_len));
    // Must come before skipped_name and before read_archive looks for the folder, as both split at
    // forward slashes only.
    std::replace(name.begin(), name.end(), '\\', '/');
    // Advances before any continue, so a skipped entry does not stall the walk. The sum may land
    // past the end; the next round's signature test catches that.
    pos += 46 + name_len + extra_len + comment_len;
    if (skipped_name(name)) continue;

    if (!has_signature(d, local, "PK\x03\x04")) return std::unexpected(name + ": bad local header");
    if (d.size() - local < 30) return std::unexpected(std::string("bad zip"));
    // The local header has name and extra lengths of its own, which may differ from the
    // directory's. With a header at 100, an 8-byte name and no extra field, the data starts at
    // 138.
    const std::uint64_t start = static_cast<std::uint64_t>(local) + 30 + u16(d, local + 26) + u16(d, local + 28);
    if (start > d.size() || d.size() - start < packed) return std::unexpected(name + ": truncated");
    const std::string_view data = d.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(packed));
    // What this entry may still use: with limits of 100 and 250 and 200 already unpacked, that is
    // 50. The test against the total keeps the subtraction from wrapping.
    const std::uint64_t limit = std::min(entry_limit, total >= total_limit ? 0 : total_limit - total);
    std::string bytes;
    if (method == 0) {
      if (packed > limit) return std::unexpected(too_much(name, limit));
      bytes.assign(data);
    } else if (method == 8) {
      // Allows for a wrong declared size, up to a point: 1,000 declared bytes permit 3,024, and 0
      // permits 1,026, if the limit is not lower.
      const std::uint64_t cap = std::min(limit, 2 * std::max<std::uint64_t>(unpacked, 1) + 1024);
      auto inflated = inflate_raw(name, data, cap, limit);
      if (!inflated) return std::unexpected(std::move(inflated.error()));
      bytes = std::move(*inflated);
    } else {
      return std::unexpected(name + ": unsupported compression method " + std::to_string(method));
    }
    total = std::min<std::uint64_t>(total + bytes.size(), UINT64_MAX);
    out.push_back(ZipEntry{std::move(name), std::move(bytes)});
  }
  return out;
}

// Searches the raw bytes for the first packet instead of parsing the photo's container, so one
// routine serves DNG, JPEG and TIFF. The 12 is the length of the closing tag, which stays in the
// result.
std::optional<std::string> embedded_xmp(std::string_view data) {
  const auto open = data.find("<x:xmpmeta");
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = data.find("</x:xmpmeta>", open);
  if (close == std::string_view::npos) return std::nullopt;
  return presets::utf8_lossy(data.substr(open, close + 12 - open));
}

namespace {

// kind_of: a path's last extension, ASCII lower-cased; empty when none.
std::string kind_of(const std::filesystem::path& p) {
  // "Dusk.V2.XMP" gives "xmp". Without this test, substr(1) would throw on an empty extension.
  if (!p.has_extension()) return {};
  return catalog::text::ascii_lower(presets::utf8_lossy(p.extension().native().substr(1)));
}

// Reads what it can: a failing entry leaves a note and the rest go on. The notes are returned only
// when no preset came out at all.
std::expected<std::vector<Imported>, std::string> read_archive(const std::filesystem::path& archive,
                                                               std::string_view bytes,
                                                               const std::optional<std::string>& group) {
  auto entries = read_zip(bytes);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<Imported> out;
  std::vector<std::string> notes;
  const std::optional<std::string> archive_group =
      archive.has_filename() ? group_from_dir(presets::utf8_lossy(archive.stem().native())) : std::nullopt;
  for (const auto& e : *entries) {
    const std::string kind = kind_of(std::filesystem::path(e.name));
    // "zip" is not listed, so an archive inside an archive is passed over and the read_presets
    // call below cannot lead back here.
    if (kind != "xmp" && kind != "dng" && kind != "lmp" && kind != "mplumpack" && kind != "lrtemplate" &&
        kind != "zvpreset") {
      continue;
    }
    const auto slash = e.name.rfind('/');
    std::optional<std::string> entry_group =
        slash == std::string::npos ? std::nullopt : group_from_dir(std::string_view(e.name).substr(0, slash));
    // The nearest name wins: the entry's folder, then the archive's own name, then the caller's
    // group.
    if (!entry_group) entry_group = archive_group ? archive_group : group;
    auto read = read_presets(e.name, e.bytes, entry_group);
    if (!read) {
      notes.push_back(e.name + ": " + read.error());
      continue;
    }
    for (auto& one : *read) out.push_back(std::move(one));
  }
  if (!out.empty()) return out;
  if (notes.empty()) return std::unexpected(std::string("no presets in this archive"));
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  return std::unexpected(std::move(joined));
}

}  // namespace

// A kind without a branch of its own, the empty one included, falls through to parse_preset_file
// at the end. group is only a suggestion: build prefers the preset's own, and read_mplumpack is
// not given it.
std::expected<std::vector<Imported>, std::string> read_presets(const std::string& path, std::string_view bytes,
                                                               const std::optional<std::string>& group) {
  const std::filesystem::path native(catalog::native_path(path));
  const std::string kind = kind_of(native);
  if (kind == "zip") return read_archive(native, bytes, group);
  if (kind == "lmp") {
    auto one = preset_luminar::read_lmp(path, bytes, group);
    if (!one) return std::unexpected(std::move(one.error()));
    return std::vector<Imported>{std::move(*one)};
  }
  if (kind == "mplumpack") return preset_luminar::read_mplumpack(path, bytes);
  // The fallback where a format can carry its own name, and the only name a photo's preset gets.
  const std::string file_name = native.has_stem() ? presets::utf8_lossy(native.stem().native()) : std::string("Preset");
  if (kind == "xmp") {
    auto packet = meta::xmp::parse_xmp(text_of(bytes));
    if (!packet) return std::unexpected(packet.error().message());
    const std::string name = first_trimmed(packet->props, "crs:Name").value_or(file_name);
    auto one = build(packet->props, packet->tree, name, group, false);
    if (!one) return std::unexpected(std::string("no develop settings in this XMP file"));
    return std::vector<Imported>{std::move(*one)};
  }
  if (kind == "lrtemplate") {
    auto t = lrtemplate_props(text_of(bytes));
    if (!t) return std::unexpected(std::move(t.error()));
    auto one = build(t->props, t->structures, t->name.value_or(file_name), group, false);
    if (!one) return std::unexpected(std::string("no develop settings we can use in this template"));
    return std::vector<Imported>{std::move(*one)};
  }
  if (kind == "dng" || kind == "jpg" || kind == "jpeg" || kind == "tif" || kind == "tiff") {
    auto xmp = embedded_xmp(bytes);
    if (!xmp) return std::unexpected(std::string("this photo carries no edits (no XMP)"));
    auto packet = meta::xmp::parse_xmp(*xmp);
    if (!packet) return std::unexpected(packet.error().message());
    auto one = build(packet->props, packet->tree, file_name, group, true);
    if (!one) return std::unexpected(std::string("this photo carries no edits we can use"));
    return std::vector<Imported>{std::move(*one)};
  }
  auto presets = presets::parse_preset_file(native, bytes);
  if (!presets) return std::unexpected(std::move(presets.error()));
  std::vector<Imported> out;
  out.reserve(presets->size());
  for (auto& p : *presets) {
    // Only presets left in the default group take the caller's; one with a group of its own keeps
    // it.
    if (group && p.group == presets::kImportedGroup) p.group = *group;
    out.push_back(Imported{std::move(p), {}});
  }
  return out;
}

}  // namespace engine::preset_import
