// Contact sheets: a PDF of photos as a grid of thumbnails, page after page.
// Every page is one picture at 150 pixels per inch, encoded as a JPEG and
// embedded as an image that fills the page; the PDF is written here, object
// by object.
//
//   auto sheet = engine::contact_sheet::prepare(session, params);
//   if (!sheet) return fail(sheet.error());
//   auto pdf = sheet->run([](std::size_t, const std::string&) { return true; });
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/media/render_job.hpp"
#include "json/value.hpp"
#include "raster/image.hpp"

namespace engine {
class Session;
}

namespace engine::contact_sheet {

struct Options {
  std::string paper = "a4";
  bool landscape = false;
  std::uint32_t columns = 3;
  std::uint32_t rows = 4;
  bool captions = true;
  bool operator==(const Options&) const = default;

  // parse reads the sheet options of a request ("path", "ids" and "id"
  // belong to the request and are passed over).
  static std::expected<Options, std::string> parse(const json::Value& params);
};

struct Layout {
  double page_width = 0;  // points
  double page_height = 0;
  std::uint64_t pixel_width = 0;  // the page raster at 150 ppi
  std::uint64_t pixel_height = 0;
  std::uint64_t cell_width = 0;
  std::uint64_t cell_height = 0;
};

std::expected<Layout, std::string> layout(const Options& options);

// caption_text: control characters become spaces.
std::string caption_text(std::string_view name);
// caption_label: the caption of a file name in a cell `cell_width` pixels
// wide: cleaned, and cut in the middle with "…" when it has more
// characters (grapheme clusters) than the strip holds.
std::string caption_label(std::string_view name, std::uint64_t cell_width);
// caption_strip: the caption drawn dark grey, centred on a white strip of
// (cell width − 16) × 28 pixels.
raster::Image<raster::Rgba8> caption_strip(std::string_view name, std::uint64_t cell_width);

// Pdf: a PDF written object by object, with the offsets of its objects.
struct Pdf {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> offsets{0};
  void append(std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }
  void object(std::uint64_t number, std::span<const std::uint8_t> body);
  void stream(std::uint64_t number, std::string_view dictionary, std::span<const std::uint8_t> data);
};

// blit composites an RGBA picture onto the page raster at (x, y).
std::expected<void, std::string> blit(raster::Image<raster::Rgba8>& page, const raster::Image<raster::Rgba8>& picture,
                                      std::uint64_t x, std::uint64_t y);

struct Sheet {
  std::vector<std::uint8_t> pdf;
  std::uint64_t pages = 0;
  std::uint64_t photos = 0;
};

// Render: how a photo's thumbnail is made (a render job by default).
using Render = std::function<std::expected<raster::Image<raster::Rgba8>, std::string>()>;

struct Prepared {
  Options options;
  std::vector<std::pair<std::string, Render>> photos;

  // run composes and writes the PDF; progress gets (index, file name) per
  // photo and (photos, "PDF") at the end; false cancels.
  std::expected<Sheet, std::string> run(const std::function<bool(std::size_t, const std::string&)>& progress) &&;
};

std::expected<Prepared, std::string> prepare(Session& session, const json::Value& params);

}  // namespace engine::contact_sheet
