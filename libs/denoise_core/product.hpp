// The denoised-picture file: the full-size RGB result of a denoise run over
// one raw photo, kept on disk under the photo's product key and read back
// whole or by window, reduced by an integer factor, then mixed into the
// normally developed image by the photo's AI Denoise amount.
//
// Layout (little-endian): "ZVDN", version 1 (u32; readers look at the first
// byte only), header length L (u32, at most 4096 for readers), L bytes of
// compact JSON {"width","height","strip":128,"key"}, a table of one
// (compressed length, CRC-32) pair of u32 per strip of 128 rows, then the
// strips back to back. A strip is six planes of rows × width bytes (red
// low, red high, green low, green high, blue low, blue high bytes of half
// floats) compressed as one raw DEFLATE stream; the CRC-32 covers the
// compressed bytes. Nothing follows the last strip.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "raster/image.hpp"

namespace json {
template <class T>
struct tag;
template <class T>
class Record;
}  // namespace json

namespace denoise_core::product {

// Picture: the images that cross this interface, three floats per pixel.
using Picture = raster::Image<raster::Rgb>;

// Limits of the format.
inline constexpr std::uint64_t kMaxSide = 131072;
inline constexpr std::uint64_t kMaxPixels = 100'000'000;
inline constexpr std::uint64_t kStripRows = 128;
inline constexpr std::uint32_t kMaxHeaderBytes = 4096;
inline constexpr std::uint32_t kMaxFactor = 4096;

// ProductError: what went wrong with a denoised-picture file; message() is
// the text the user reads.
class ProductError {
 public:
  enum class Kind : std::uint8_t { Io, Unusable, OutOfDate };
  // io: an operating-system failure, with its text.
  static ProductError io(std::string text) { return ProductError(Kind::Io, std::move(text)); }
  // unusable: a file (or picture) that cannot be used, with the reason.
  static ProductError unusable(std::string text) { return ProductError(Kind::Unusable, std::move(text)); }
  // out_of_date: the file carries another product key.
  static ProductError out_of_date() { return ProductError(Kind::OutOfDate, {}); }

  Kind kind() const { return kind_; }
  // detail: the text the error carries (empty for out_of_date).
  const std::string& detail() const { return detail_; }
  std::string message() const;
  bool operator==(const ProductError&) const = default;

 private:
  ProductError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Header: the JSON header of a file.
struct Header {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t strip = kStripRows;
  std::string key;
  bool operator==(const Header&) const = default;
};
// json_describe: the header's JSON form (json/record.hpp).
const json::Record<Header>& json_describe(json::tag<Header>);

// StripEntry: one row of the strip table.
struct StripEntry {
  std::uint32_t length = 0;
  std::uint32_t crc = 0;
  bool operator==(const StripEntry&) const = default;
};

// Start: what reading the start of a file yields: its header, its strip
// table and the length the whole file must have.
struct Start {
  Header header;
  std::vector<StripEntry> strips;
  std::uint64_t total = 0;
};

// Window: a rectangle of the picture in pixels.
struct Window {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// ByteReader: the sequential reader read_start reads from. read_exact
// fills `out` or fails (a short source is an Io error).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual std::expected<void, ProductError> read_exact(std::span<std::uint8_t> out) = 0;
};

// write: stores `picture` at `path` with `key` in its header, through a
// sibling with the extension "tmp" that is renamed onto the path; creates
// missing folders. On failure the path keeps what it held. (A StripWriter
// with every row final.)
[[nodiscard]] std::expected<void, ProductError> write(const std::filesystem::path& path, const Picture& picture,
                                                      std::string_view key);

// StripWriter: writes the file of a picture that is still being made. Each
// strip is converted and compressed as soon as its rows are final
// (rows_ready), on the writer's own threads, and written to the sibling
// "tmp" file in order; finish() compresses what is left (on the shared
// data-parallel pool as well), writes the strip table and renames the file
// onto its path. The
// file is byte for byte the one write() makes. The picture must keep its
// size and place while the writer lives; rows are read only once they are
// said to be final. Dropping a writer before finish() stops its threads and
// removes the temporary file.
class StripWriter {
 public:
  // start: checks the picture's size, makes missing folders, opens the
  // temporary file and starts `threads` threads (at least one; none is
  // also fine when the system refuses them: finish() then does the work).
  // `folder`, when given, is the open folder (a descriptor the caller keeps
  // open until the writer is done) the file is made in, by the name of
  // `path`: no folder is made, and neither the temporary file nor the
  // rename follows a link.
  [[nodiscard]] static std::expected<std::unique_ptr<StripWriter>, ProductError> start(
      const std::filesystem::path& path, const Picture& picture, std::string_view key, unsigned threads,
      int folder = -1);
  ~StripWriter();
  StripWriter(const StripWriter&) = delete;
  StripWriter& operator=(const StripWriter&) = delete;

  // rows_ready: rows [0, rows) of the picture are final (fewer than before is ignored).
  void rows_ready(std::uint64_t rows);
  // finish: every row is final; the file is complete and in place, or the
  // path keeps what it held.
  [[nodiscard]] std::expected<void, ProductError> finish();

  struct State;

 private:
  explicit StripWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// read_header_at: the header of the file at `path`, with every check of
// its start; compares no key and does not check the file's length.
[[nodiscard]] std::expected<Header, ProductError> read_header_at(const std::filesystem::path& path);

// is_current: whether the file at `path` is complete and carries `key`.
bool is_current(const std::filesystem::path& path, std::string_view key);

// read_window: the window (or the whole picture) reduced by `factor`
// (0 counts as 1, above 4096 as 4096): each output pixel is the mean of a
// factor × factor block. With a window, columns and rows left over at its
// right and bottom are dropped; without one, the blocks at the right and
// bottom edges may be partial.
[[nodiscard]] std::expected<Picture, ProductError> read_window(const std::filesystem::path& path,
                                                               std::string_view key,
                                                               const std::optional<Window>& window,
                                                               std::uint32_t factor);

// read: read_window of the whole picture.
[[nodiscard]] std::expected<Picture, ProductError> read(const std::filesystem::path& path, std::string_view key,
                                                        std::uint32_t factor);

// blend: developed = developed + (denoised − developed) · amount for every
// channel, in place, with the amount clamped to 0..1 (a non-finite amount
// counts as 0). False, changing nothing, when the sizes differ.
bool blend(Picture& developed, const Picture& denoised, float amount);

// read_start: reads and checks the start of a file (magic, version,
// header, strip table), leaving `in` at the first byte of strip data.
[[nodiscard]] std::expected<Start, ProductError> read_start(ByteReader& in);

// allocate: `count` copies of `fill`, or "not enough memory for the
// denoised picture" instead of an abort.
template <class T>
[[nodiscard]] std::expected<std::vector<T>, ProductError> allocate(std::size_t count, const T& fill);

// to_f16: the half float stored for a value (NaN as 0, infinities and
// magnitudes from 65504 up as ±65504, round to nearest even).
std::uint16_t to_f16(float value);
// from_f16: the value of a stored half float (infinities and NaNs read as
// ±65504, so reads never give NaN or infinity).
float from_f16(std::uint16_t code);
// f16_table: from_f16 of every code, built once per process.
std::span<const float, 65536> f16_table();

// ---- implementation

namespace internal {
ProductError out_of_memory();
}

template <class T>
std::expected<std::vector<T>, ProductError> allocate(std::size_t count, const T& fill) {
  try {
    return std::vector<T>(count, fill);
  } catch (const std::bad_alloc&) {
    return std::unexpected(internal::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(internal::out_of_memory());
  }
}

}  // namespace denoise_core::product
