// Contact sheets: options, page layout, thumbnails and the PDF writer.
#include "engine/exporting/contact_sheet.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "engine/exporting/run.hpp"
#include "engine/session/session.hpp"
#include "engine/exporting/watermark.hpp"
#include "json/read.hpp"

namespace engine::contact_sheet {
namespace {

// Turns a selection of photos into a PDF whose pages are grids of pictures, each page stored as
// one JPEG at 150 pixels per inch. prepare checks the request and queues one deferred render per
// photo; Prepared::run then consumes that queue, drawing into a single reused page buffer and
// appending each finished page to the PDF. Both take their cell sizes from layout, so the size
// asked of a render matches the cell it is drawn into. Failures travel back as strings, and a
// failed or cancelled run yields no partial sheet.
constexpr std::uint64_t kMargin = 60;
constexpr std::size_t kMaxPhotos = 1000;
constexpr std::uint64_t kMaxPages = 100;
constexpr std::size_t kMaxPdf = 268435456;

// Fixed notation with two decimals, so 612 becomes "612.00"; PDF numbers can't be written with an
// exponent.
std::string fmt2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string found(const json::Value& v) { return json::found_text(v); }

// An integer that doesn't fit, such as 4294967296, is reported as an invalid value and a
// non-integer as an invalid type. The grid's own limits are left to layout.
std::expected<std::uint32_t, std::string> read_count(const json::Value& v) {
  if (const auto* u = v.if_u64()) {
    if (*u > 0xFFFFFFFFull) return std::unexpected(json::invalid_value(found(v), "u32").reason());
    return static_cast<std::uint32_t>(*u);
  }
  if (v.if_i64()) return std::unexpected(json::invalid_value(found(v), "u32").reason());
  return std::unexpected(json::invalid_type(found(v), "u32").reason());
}

bool is_photo_id(const json::Value& v) { return v.if_u64() != nullptr; }

}  // namespace

// Keys absent from the request keep the defaults of Options. An unknown key is refused rather than
// ignored, so a misspelt option can't pass unnoticed.
std::expected<Options, std::string> Options::parse(const json::Value& params) {
  const json::Object* o = params.if_object();
  if (!o) return std::unexpected(std::string("params must be an object"));
  Options out;
  for (const auto& [k, v] : *o) {
    // Let through so they don't count as unknown fields; prepare checks the form of ids and id
    // itself.
    if (k == "path" || k == "ids" || k == "id") continue;
    if (k == "paper") {
      if (!v.is_string()) return std::unexpected(json::invalid_type(found(v), "a string").reason());
      out.paper = v.as_string();
    } else if (k == "landscape" || k == "captions") {
      if (!v.is_bool()) return std::unexpected(json::invalid_type(found(v), "a boolean").reason());
      (k == "landscape" ? out.landscape : out.captions) = v.as_bool();
    } else if (k == "columns" || k == "rows") {
      auto n = read_count(v);
      if (!n) return std::unexpected(n.error());
      (k == "columns" ? out.columns : out.rows) = *n;
    } else {
      return std::unexpected("unknown field `" + k +
                             "`, expected one of `paper`, `landscape`, `columns`, `rows`, `captions`");
    }
  }
  // Called for its checks alone, once all keys are in; the result is dropped. A successful parse
  // therefore guarantees that layout accepts these options.
  if (auto l = layout(out); !l) return std::unexpected(l.error());
  return out;
}

// Page sizes are in points (1/72 inch), pixel and cell sizes in pixels. Upright A4 with 4 columns
// and 5 rows gives 1240 x 1754 pixels and, less 60 pixels of margin on each side, cells of 280 x
// 326. The 4 pixel rows lost to integer division stay blank above the bottom margin.
std::expected<Layout, std::string> layout(const Options& options) {
  // These bounds rule out division by zero below and keep cells larger than the fixed insets taken
  // from them. The smallest possible cell side is 140 across and 112 down, so subtracting 16 or 48
  // can't wrap the unsigned values. The message is split into several literals because a hex
  // escape would otherwise swallow the digit after it.
  if (options.columns < 1 || options.columns > 8 || options.rows < 1 || options.rows > 10)
    return std::unexpected(std::string("columns must be 1\xE2\x80\x93" "8 and rows 1\xE2\x80\x93" "10"));
  Layout l;
  if (options.paper == "a4") {
    l.page_width = 595.28, l.page_height = 841.89;
  } else if (options.paper == "letter") {
    l.page_width = 612, l.page_height = 792;
  } else {
    return std::unexpected(std::string("paper must be a4 or letter"));
  }
  // Has to precede the pixel sizes, which are derived from the swapped sides.
  if (options.landscape) std::swap(l.page_width, l.page_height);
  l.pixel_width = static_cast<std::uint64_t>(std::round(l.page_width * 150.0 / 72.0));
  l.pixel_height = static_cast<std::uint64_t>(std::round(l.page_height * 150.0 / 72.0));
  l.cell_width = (l.pixel_width - 2 * kMargin) / options.columns;
  l.cell_height = (l.pixel_height - 2 * kMargin) / options.rows;
  return l;
}

// Replaces control characters with spaces so that a file name stays on one line. The range U+0080
// to U+009F takes two bytes in UTF-8 (C2 80 to C2 9F) and yields a single space, while C2 A0, the
// no-break space, is kept.
std::string caption_text(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

// Shortens a long name in the middle, keeping its start and its extension end. It counts grapheme
// clusters, not bytes, so accented letters and emoji aren't cut apart. A 280 pixel cell allows
// (264 / 2) / 7 = 18 clusters: 9 from the start, the ellipsis and 8 from the end.
std::string caption_label(std::string_view name, std::uint64_t cell_width) {
  const std::string clean = caption_text(name);
  const auto clusters = exports::grapheme_clusters(clean);
  std::uint64_t most = ((cell_width > 16 ? cell_width - 16 : 0) / 2) / 7;
  // With at least 3, head and tail are 1 each; a limit of 0 would make the unsigned tail wrap.
  if (most < 4) most = 3;
  if (clusters.size() <= most) return clean;
  const std::uint64_t head = most / 2, tail = most - head - 1;
  std::string out;
  for (std::uint64_t i = 0; i < head; ++i) out += clusters[i];
  out += "\xE2\x80\xA6";
  for (std::size_t i = clusters.size() - tail; i < clusters.size(); ++i) out += clusters[i];
  return out;
}

// The strip is 16 pixels narrower than its cell, leaving 8 on each side when run places it, and is
// clamped to zero width for a tiny cell.
raster::Image<raster::Rgba8> caption_strip(std::string_view name, std::uint64_t cell_width) {
  auto strip = raster::Image<raster::Rgba8>::filled(cell_width > 16 ? cell_width - 16 : 0, 28,
                                                    raster::Rgba8{255, 255, 255, 255});
  exports::Watermark w;
  w.text = caption_label(name, cell_width);
  w.size = 0.5f;
  w.opacity = 1.0f;
  w.anchor = exports::Anchor::Center;
  w.inset_x = w.inset_y = 0.0f;
  w.rotation = 0;
  w.color = {32, 32, 32};
  w.shadow = false;
  w.vertical = false;
  w.image.clear();
  w.image_width = 0.2f;
  // A caption is a text mark, which has no file to fail on.
  (void)exports::blend_watermark(strip, w, 1.0f);
  return strip;
}

// The offset is recorded before anything is appended, as the cross-reference table must point at
// the object's number. The number isn't checked against its slot in offsets, so callers have to
// write objects in ascending order without gaps.
void Pdf::object(std::uint64_t number, std::span<const std::uint8_t> body) {
  offsets.push_back(bytes.size());
  append(std::to_string(number) + " 0 obj\n");
  bytes.insert(bytes.end(), body.begin(), body.end());
  append("\nendobj\n");
}

// Length covers the data alone; the newline before endstream isn't part of it.
void Pdf::stream(std::uint64_t number, std::string_view dictionary, std::span<const std::uint8_t> data) {
  const std::string head =
      "<< " + std::string(dictionary) + " /Length " + std::to_string(data.size()) + " >>\nstream\n";
  std::vector<std::uint8_t> body(head.begin(), head.end());
  body.insert(body.end(), data.begin(), data.end());
  const std::string_view tail = "\nendstream";
  body.insert(body.end(), tail.begin(), tail.end());
  object(number, body);
}

std::expected<void, std::string> blit(raster::Image<raster::Rgba8>& page, const raster::Image<raster::Rgba8>& picture,
                                      std::uint64_t x, std::uint64_t y) {
  // Compares against the space left instead of adding, so a huge x or y can't overflow past the
  // check.
  if (x > page.width || picture.width > page.width - x || y > page.height || picture.height > page.height - y)
    return std::unexpected(std::string("contact sheet image outside page"));
  if (picture.pixels.size() < picture.width * picture.height) return std::unexpected(std::string("invalid render buffer"));
  if (page.pixels.size() < (y + picture.height) * page.width) return std::unexpected(std::string("invalid page buffer"));
  for (std::uint64_t r = 0; r < picture.height; ++r) {
    for (std::uint64_t c = 0; c < picture.width; ++c) {
      const auto& s = picture.pixels[r * picture.width + c];
      auto& d = page.pixels[(y + r) * page.width + x + c];
      const unsigned a = s[3];
      // Blends over the page, with 127 added to round to nearest: black at alpha 128 on white
      // gives (0 + 255 * 127 + 127) / 255 = 127.
      for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>((s[k] * a + d[k] * (255 - a) + 127) / 255);
      d[3] = 255;
    }
  }
  return {};
}

// Works once per Prepared, since each queued render gives up its job when called. Pictures are
// rendered one at a time, just before they are drawn.
std::expected<Sheet, std::string> Prepared::run(const std::function<bool(std::size_t, const std::string&)>& progress) && {
  auto lay = layout(options);
  if (!lay) return std::unexpected(lay.error());
  const Layout& l = *lay;
  const std::size_t per_page = static_cast<std::size_t>(options.rows) * options.columns;
  const std::size_t n = photos.size();
  // Rounds up: 25 photos at 20 per page make 2 pages. The count is written into the page tree
  // early, so it must equal the number of pages flushed in the loop.
  const std::uint64_t pages = (n + per_page - 1) / per_page;
  Pdf pdf;
  // The comment line of bytes above 127 marks the file as binary for tools that would otherwise
  // treat it as text.
  const std::array<std::uint8_t, 15> header = {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', '%', 0xE2, 0xE3, 0xCF, 0xD3, '\n'};
  pdf.bytes.assign(header.begin(), header.end());
  auto text_object = [&](std::uint64_t number, const std::string& body) {
    pdf.object(number, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  };
  text_object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page k owns objects 3k+3 (page), 3k+4 (content) and 3k+5 (image), so two pages give "3 0 R 6 0
  // R". These references precede the pages themselves and must follow the same numbering as the
  // writes below.
  for (std::uint64_t k = 0; k < pages; ++k) kids += (k ? " " : "") + std::to_string(3 * k + 3) + " 0 R";
  text_object(2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
  auto page = raster::Image<raster::Rgba8>::filled(l.pixel_width, l.pixel_height, raster::Rgba8{255, 255, 255, 255});
  exports::ExportOptions jpeg;
  jpeg.quality = 92;
  const std::string size = fmt2(l.page_width) + " " + fmt2(l.page_height);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = i % per_page;
    const std::uint64_t column = s % options.columns, row = s / options.columns, k = i / per_page;
    if (!progress(i, photos[i].first)) return std::unexpected(std::string("Contact sheet cancelled"));
    auto picture = photos[i].second();
    if (!picture) return std::unexpected(picture.error());
    // Also protects the centring below, whose unsigned subtractions would wrap for a larger
    // picture.
    if (picture->width > l.cell_width - 16 || picture->height > l.cell_height - 48)
      return std::unexpected(std::string("render exceeded contact sheet cell"));
    const std::uint64_t x = column * l.cell_width + kMargin + (l.cell_width - picture->width) / 2;
    // The bottom 40 pixels are kept for the caption even when captions are off. In a 326 pixel
    // cell, a picture of the full 278 spans 4 to 282 and the caption strip 290 to 318.
    const std::uint64_t y = row * l.cell_height + kMargin + (l.cell_height - 40 - picture->height) / 2;
    if (auto b = blit(page, *picture, x, y); !b) return std::unexpected(b.error());
    if (options.captions) {
      const auto strip = caption_strip(photos[i].first, l.cell_width);
      if (auto b = blit(page, strip, column * l.cell_width + kMargin + 8, row * l.cell_height + kMargin + l.cell_height - 36);
          !b)
        return std::unexpected(b.error());
    }
    // Flushes a full page or the last, partly filled one; 25 photos at 20 per page flush at i = 19
    // and i = 24.
    if (s + 1 == per_page || i + 1 == n) {
      auto bytes = exports::encode_with_metadata(page, jpeg, std::nullopt);
      if (!bytes) return std::unexpected(bytes.error());
      if (pdf.bytes.size() + bytes->size() > kMaxPdf)
        return std::unexpected(std::string("contact sheet exceeds 256 MiB; select fewer photos"));
      text_object(3 * k + 3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size + "] /Resources << /XObject << /Im " +
                                 std::to_string(3 * k + 5) + " 0 R >> >> /Contents " + std::to_string(3 * k + 4) +
                                 " 0 R >>");
      // An image fills a unit square in PDF, so the matrix scales it to the whole page.
      const std::string content = "q " + fmt2(l.page_width) + " 0 0 " + fmt2(l.page_height) + " 0 0 cm /Im Do Q";
      pdf.stream(3 * k + 4, "",
                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      pdf.stream(3 * k + 5,
                 "/Type /XObject /Subtype /Image /Width " + std::to_string(l.pixel_width) + " /Height " +
                     std::to_string(l.pixel_height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                 *bytes);
      // The buffer is shared by the pages; without this, a shorter last page would still show
      // pictures from the one before.
      std::fill(page.pixels.begin(), page.pixels.end(), raster::Rgba8{255, 255, 255, 255});
    }
  }
  // A last chance to cancel, reported with an index equal to the photo count.
  if (!progress(n, "PDF")) return std::unexpected(std::string("Contact sheet cancelled"));
  const std::uint64_t xref = pdf.bytes.size();
  const std::size_t entries = pdf.offsets.size();
  pdf.append("xref\n0 " + std::to_string(entries) + "\n0000000000 65535 f \n");
  // Slot 0 stands for the free entry written above, so offsets[i] belongs to object i. Each entry
  // must be exactly 20 bytes, hence the padding and the space before the newline.
  for (std::size_t i = 1; i < entries; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(pdf.offsets[i]));
    pdf.append(line);
  }
  pdf.append("trailer\n<< /Size " + std::to_string(entries) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
             "\n%%EOF\n");
  return Sheet{std::move(pdf.bytes), pages, n};
}

// Refuses bad requests before any rendering starts. Building the jobs here lets run work without
// the session's catalog.
std::expected<Prepared, std::string> prepare(Session& session, const json::Value& params) {
  auto options = Options::parse(params);
  if (!options) return std::unexpected(options.error());
  if (const json::Value* ids = params.find("ids")) {
    if (!ids->is_array()) return std::unexpected(std::string("ids must be an array of photo ids"));
    for (const auto& e : ids->as_array()) {
      if (!is_photo_id(e)) return std::unexpected(std::string("ids must contain only photo ids"));
    }
  }
  if (const json::Value* id = params.find("id"); id && !is_photo_id(*id))
    return std::unexpected(std::string("id must be a photo id"));
  const auto targets = session.targets(params);
  if (targets.empty() || targets.size() > kMaxPhotos)
    return std::unexpected(std::string("select between 1 and 1000 photos"));
  // Dereferenced below without a check, because Options::parse has already accepted these options.
  const auto lay = layout(*options);
  const std::uint64_t per_page = static_cast<std::uint64_t>(options->rows) * options->columns;
  // Applies on top of the photo limit: a 1 x 4 grid takes 400 photos, and one more would need page
  // 101.
  if ((targets.size() + per_page - 1) / per_page > kMaxPages)
    return std::unexpected(std::string("contact sheets are limited to 100 pages; increase the grid size or select fewer photos"));
  Prepared out;
  out.options = *options;
  for (const auto id : targets) {
    const auto* photo = session.catalog.photo(id);
    if (!photo) return std::unexpected(std::string("no such photo"));
    // The same 16 and 48 pixel insets that run checks each picture against; change them together.
    auto job = session.export_job(id, lay->cell_width - 16, lay->cell_height - 48, 0, 0);
    if (!job) return std::unexpected(job.error());
    out.photos.emplace_back(photo->file_name, [job = std::move(*job)]() mutable
                                                  -> std::expected<raster::Image<raster::Rgba8>, std::string> {
      auto r = media::RenderJob::run(std::move(job));
      if (!r.rendered) return std::unexpected(r.rendered.error());
      return std::move(r.rendered->image);
    });
  }
  return out;
}

}  // namespace engine::contact_sheet
