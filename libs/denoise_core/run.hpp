// The Bayer tile denoising run: a normalised mosaic cut into overlapping
// square tiles of 2 × 2 cells, each packed into four colour planes, denoised
// by a tile runner, brought back to its input's brightness, protected at
// clipped highlights and blended into one RGB picture. Also the interface
// every denoise network runner implements (on the CPU, on the GPU, through
// a remote server) and the error of a denoise run.
//
//   auto picture = denoise_core::run::denoise_bayer(mosaic, w, h, rx, ry, runner, options, control);
//
// A tile is the packed Bayer tile of one square side: 4 planes of side ×
// side floats, plane after plane, row-major; the result is 3 planes (red,
// green, blue) of (2·side) × (2·side), plane after plane, row-major.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "denoise_core/manifest.hpp"
#include "raster/image.hpp"

namespace denoise_core::run {

// Error: what stopped a denoise run; text() is what the user reads.
class Error {
 public:
  enum class Kind : std::uint8_t { Plain, ModelOutput, CouldNotRun, CouldNotBeLoaded, Cancelled };
  static Error plain(std::string text) { return Error(Kind::Plain, std::move(text)); }
  static Error model_output(std::string text) { return Error(Kind::ModelOutput, std::move(text)); }
  static Error could_not_run(std::string text) { return Error(Kind::CouldNotRun, std::move(text)); }
  static Error could_not_be_loaded(std::string text) { return Error(Kind::CouldNotBeLoaded, std::move(text)); }
  static Error cancelled() { return Error(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  // detail: the text the error carries (empty for cancellation).
  const std::string& detail() const { return detail_; }
  std::string text() const;
  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// TileRunner: runs a denoise network on one tile; callable from several
// threads at once.
class TileRunner {
 public:
  virtual ~TileRunner() = default;
  virtual std::expected<std::vector<float>, Error> run(std::span<const float> tile) const = 0;
};

// RunOptions: what one run is told (tile, overlap and gain from the
// model's manifest).
struct RunOptions {
  std::optional<float> clip;  // highlight clip in the mosaic's scale; none: no protection
  std::uint32_t tile = 0;     // cells
  std::uint32_t overlap = 0;  // cells
  unsigned at_once = 1;       // tiles run together: 0 counts as 1, above 4 as 4
  manifest::Gain gain;
};

// Timings: where a finished run spent its time, in milliseconds: the tile
// phase (its blending included) and the blending alone. Each tile's thread
// blends the pixels under that tile alone as soon as it is finished (that
// time counts divided by the tiles run at once, as they blend side by
// side); the pixels tiles share are blended beside the tiles of the next
// group. Each pixel is divided by its whole weight as its last tile is
// blended, so no pass over the picture follows.
struct Timings {
  double tiles_ms = 0;
  double blend_ms = 0;
};

// Control: the optional hooks of a run, borrowed for its length.
// rows_ready(n) says that the picture's rows [0, n) are final, as each row
// of tiles is blended (n grows from call to call and ends at the picture's
// height); it is called on a thread of the run, so it should only hand the
// rows on.
struct Control {
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  std::function<void(std::uint64_t rows)> rows_ready;
  const std::atomic<bool>* cancel = nullptr;
  Timings* timings = nullptr;  // filled when the run succeeds
};

// Tile: one tile's first cell and the sides on which it has a neighbour.
struct Tile {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  bool left = false;
  bool right = false;
  bool top = false;
  bool bottom = false;
};

using Picture = raster::Image<raster::Rgb>;

std::expected<Picture, Error> denoise_bayer(std::span<const float> mosaic, std::uint64_t width, std::uint64_t height,
                                            std::uint32_t red_x, std::uint32_t red_y, const TileRunner& runner,
                                            const RunOptions& options, const Control& control = {});

// denoise_bayer_into: the same run into a picture the caller holds (width ×
// height; every pixel is written), so that rows handed on by
// control.rows_ready stay readable after the run returns, whatever it returns.
std::expected<void, Error> denoise_bayer_into(Picture& picture, std::span<const float> mosaic, std::uint64_t width,
                                              std::uint64_t height, std::uint32_t red_x, std::uint32_t red_y,
                                              const TileRunner& runner, const RunOptions& options,
                                              const Control& control = {});

// allocate: `count` copies of `fill`, or "not enough memory for denoise".
template <class T>
std::expected<std::vector<T>, Error> allocate(std::uint64_t count, const T& fill) {
  try {
    return std::vector<T>(count, fill);
  } catch (...) {
    return std::unexpected(Error::plain("not enough memory for denoise"));
  }
}

// finish_tile: the gain rule, then highlight protection, on one tile's
// output (12·T² values) given its packed input (4·T² values).
void finish_tile(std::span<const float> packed, std::span<float> output, const RunOptions& options, bool left,
                 bool right, bool top, bool bottom);
void protect_clipped(std::span<const float> packed, std::span<float> output, std::uint64_t tile, float clip);
// ramp: the blend weights of one tile axis, fading where it has a
// neighbour before or after.
std::vector<float> ramp(std::uint64_t tile, std::uint64_t overlap, bool before, bool after);
// Grid: the tiles of a run (their first cells across and down, in tile
// order row by row) over a grid of pw × ph cells, and the ramps of the four
// kinds of tile edge.
struct Grid {
  std::uint64_t tile = 0, pw = 0, ph = 0;
  std::vector<std::uint64_t> cols, rows;
  std::array<std::vector<float>, 4> ramps;
  static Grid make(std::uint64_t pw, std::uint64_t ph, const RunOptions& options);
  const std::vector<float>& ramp(bool before, bool after) const;
};
// blend_tiles blends the finished outputs of consecutive tiles (in tile
// order, the first being tile `first`; tile k is row k / columns, column
// k % columns) into the picture, bands of rows side by side, tiles being
// blended in tile order: a pixel takes each tile's value times the cell's
// ramp weight (added to what earlier tiles left), and the last tile over a
// pixel divides it by the sum of its tiles' weights. False when a pixel so
// finished is not finite. With `alone_done`, the pixels under one tile
// alone are left out (blend_alone wrote them).
bool blend_tiles(std::span<const std::span<const float>> outputs, std::span<raster::Rgb> picture,
                 std::uint64_t width, std::uint64_t height, std::uint32_t red_x, std::uint32_t red_y,
                 const Grid& grid, std::size_t first, bool alone_done = false);
// blend_alone writes the pixels that tile `tile` alone covers, as
// blend_tiles would (no other tile touches them, so this can happen as soon
// as the tile is finished, beside the blending of other tiles). False when
// one of them is not finite.
bool blend_alone(std::span<const float> output, std::span<raster::Rgb> picture, std::uint64_t width,
                 std::uint64_t height, std::uint32_t red_x, std::uint32_t red_y, const Grid& grid,
                 std::size_t tile);

}  // namespace denoise_core::run
