/*
 * Stores a denoised RGB picture in a compressed file and reads it, or a window of it, back at full
 * or reduced size. Rows are cut into strips of kStripRows; a strip becomes six byte planes of half
 * floats, is deflated on its own and gets a checksum, so a reader can seek to the strips it needs.
 * StripWriter::start writes the header and a zeroed strip table to a temporary file, rows_ready
 * releases strips to the threads, and finish compresses the rest, fills in the table and renames
 * the file into place. Reading goes through read_start, which checks header and table before
 * read_window decodes strips and averages blocks.
 */
#include "denoise_core/product.hpp"

#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/parallel.hpp"
#include "json/read.hpp"
#include "json/record.hpp"

namespace denoise_core::product {

// read_start parses the header through this record, so the quoted names are part of the file
// format: renaming one changes which files can be read.
const json::Record<Header>& json_describe(json::tag<Header>) {
  static const auto r = json::Record<Header>("Header")
                            .field("width", &Header::width)
                            .field("height", &Header::height)
                            .field("strip", &Header::strip)
                            .field("key", &Header::key);
  return r;
}

std::string ProductError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "the denoised picture could not be read or written: " + detail_;
    case Kind::Unusable:
      return "not a usable denoised picture: " + detail_;
    case Kind::OutOfDate:
      break;
  }
  // Reached for OutOfDate, which has no detail to add; standing after the switch, it also gives
  // every path a return value.
  return "the denoised picture is out of date";
}

namespace internal {
ProductError out_of_memory() { return ProductError::unusable("not enough memory for the denoised picture"); }
}  // namespace internal

namespace {

using internal::out_of_memory;

constexpr std::uint8_t kMagic[4] = {'Z', 'V', 'D', 'N'};
constexpr std::size_t kBufferBytes = 8192;
// The deflate level trades writing time for size only; inflate reads streams of any level, so
// changing it leaves existing files readable.
constexpr int kLevel = 3;

ProductError errno_error(int err) { return ProductError::io(std::error_code(err, std::generic_category()).message()); }

// sizes_usable: the format's limits on a picture's width and height.
bool sizes_usable(std::uint64_t width, std::uint64_t height) {
  std::uint64_t n = 0;
  // Both sides are bounded before they are multiplied, and the product is checked for overflow.
  // Later code leans on the lower limit: a height of at least 1 means at least one strip, and a
  // last row that can be computed by subtracting 1.
  return width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide &&
         !__builtin_mul_overflow(width, height, &n) && n <= kMaxPixels;
}

// Rounds up, so a short last strip counts: a height of 2 * kStripRows + 1 gives 3 strips, the
// third holding one row.
std::uint64_t strip_count(std::uint64_t height) { return (height + kStripRows - 1) / kStripRows; }
// Needs s below strip_count(height); beyond that the unsigned subtraction would wrap and a full
// strip would be reported.
std::uint64_t strip_rows(std::uint64_t height, std::uint64_t s) {
  return std::min(kStripRows, height - kStripRows * s);
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01, and
// get_u32 reverses it.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t crc_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Bytes: a byte buffer whose contents start unspecified (large ones come
// from the reusable pixel buffers); every use writes it whole before
// reading it.
using Bytes = raster::Pixels<std::uint8_t>;

// Turns the two exceptions an allocation can raise into an error value, so that code running on
// the writer's threads or in pool tasks reports a shortage instead of letting an exception leave
// the thread.
std::expected<Bytes, ProductError> allocate_bytes(std::size_t n) {
  try {
    return Bytes(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory());
  }
}

// allocate_picture: an output picture whose pixels the caller writes, every
// one exactly once (so they are not cleared first).
std::expected<Picture, ProductError> allocate_picture(std::uint64_t width, std::uint64_t height) {
  try {
    return Picture::uninitialized(width, height);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory());
  }
}

// File: a stdio handle with an 8 KiB buffer, closed when it goes.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::expected<File, ProductError> open_file(const std::filesystem::path& path, const char* mode) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) return std::unexpected(errno_error(errno));
  // The buffer has to be set after opening and before the first read or write on the stream. With
  // a null pointer, stdio allocates the buffer itself.
  std::setvbuf(f.get(), nullptr, _IOFBF, kBufferBytes);
  return f;
}

// FileReader: read_start's reader over an open file.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(std::FILE* f) : f_(f) {}
  std::expected<void, ProductError> read_exact(std::span<std::uint8_t> out) override {
    if (out.empty()) return {};
    // errno is cleared first because a short read sets it only on a real failure; a file that
    // simply stops leaves it 0 and gets the "ends early" message instead of a stale system error.
    errno = 0;
    if (std::fread(out.data(), 1, out.size(), f_) == out.size()) return {};
    if (std::ferror(f_) && errno != 0) return std::unexpected(errno_error(errno));
    return std::unexpected(ProductError::io("the file ends early"));
  }
  // Moves forward without reading. Seeking past the end of a regular file succeeds, so a file that
  // is too short shows up at the next read_exact, not here.
  std::expected<void, ProductError> skip(std::uint64_t n) {
    if (n == 0) return {};
    if (n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::fseeko(f_, static_cast<off_t>(n), SEEK_CUR) != 0)
      return std::unexpected(errno_error(errno != 0 ? errno : EINVAL));
    return {};
  }

 private:
  std::FILE* f_;
};

// start_of: the start of the file at `path`, with the open file positioned
// at its strip data.
std::expected<std::pair<File, Start>, ProductError> start_of(const std::filesystem::path& path) {
  auto f = open_file(path, "rb");
  if (!f) return std::unexpected(std::move(f.error()));
  FileReader in(f->get());
  auto start = read_start(in);
  if (!start) return std::unexpected(std::move(start.error()));
  // The File moves out together with the Start because its position matters: read_start has
  // consumed exactly the head, header and table, so the next byte is the first strip's.
  return std::make_pair(std::move(*f), std::move(*start));
}

std::expected<std::uint64_t, ProductError> size_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ProductError::io(ec.message()));
  return static_cast<std::uint64_t>(n);
}

// Settled once when the program loads. The vector and the scalar route must give identical codes,
// since encode_strip uses both within one strip.
const bool kHasF16c = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");

// halves_f16c: to_f16 of eight floats: the processor's conversion (round
// to nearest even) with NaNs made 0 and infinities (of the input, or
// where a value rounds up past the largest half) held at ±65504.
__attribute__((target("avx2,f16c"))) inline __m128i halves_f16c(__m256 v) {
  const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m128i exponent = _mm_set1_epi16(0x7C00), mantissa = _mm_set1_epi16(0x03FF);
  // An exponent of all ones marks infinity or NaN, and a nonzero mantissa on top of that marks NaN
  // alone. Lanes in top take the sign with 0x7BFF, then NaN lanes are cleared to 0, the same
  // results to_f16 gives.
  const __m128i top = _mm_cmpeq_epi16(_mm_and_si128(h, exponent), exponent);
  const __m128i nan = _mm_andnot_si128(_mm_cmpeq_epi16(_mm_and_si128(h, mantissa), _mm_setzero_si128()), top);
  const __m128i held = _mm_or_si128(_mm_and_si128(h, _mm_set1_epi16(static_cast<short>(0x8000))), _mm_set1_epi16(0x7BFF));
  return _mm_andnot_si128(nan, _mm_blendv_epi8(h, held, top));
}

// planes_f16c: the six byte planes (plane bytes apart) of the first pixels
// of `n` RGB triples, eight at a time; returns how many it did.
__attribute__((target("avx2,f16c"))) std::uint64_t planes_f16c(const float* rgb, std::uint64_t n, std::uint8_t* b) {
  const std::uint64_t plane = n;
  // Each channel's lanes in the three vectors of eight triples, gathered
  // by two blends, then put in pixel order.
  const __m256i order_r = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
  const __m256i order_g = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
  const __m256i order_b = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
  // Low bytes to the first eight, high bytes to the last eight.
  const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const float* p = rgb + 3 * i;
    const __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8), v2 = _mm256_loadu_ps(p + 16);
    // Red as an example: lanes 0, 3, 6 of v0 hold pixels 0, 1, 2; mask 0x92 takes lanes 1, 4, 7 of
    // v1 for pixels 3, 4, 5; mask 0x24 takes lanes 2, 5 of v2 for pixels 6, 7. The blend therefore
    // holds pixels 0 3 6 1 4 7 2 5, and order_r sorts them into 0 to 7.
    const __m256 ch[3] = {
        _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x92), v2, 0x24), order_r),
        _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x24), v2, 0x49), order_g),
        _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x49), v2, 0x92), order_b)};
    for (std::uint64_t c = 0; c < 3; ++c) {
      const __m128i bytes = _mm_shuffle_epi8(halves_f16c(ch[c]), split);
      // Channel c owns planes 2c (low bytes) and 2c + 1 (high bytes), so the planes run red low,
      // red high, green low and so on. The scalar loop in encode_strip and the reader in
      // read_window depend on the same order.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(b + (2 * c) * plane + i), bytes);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(b + (2 * c + 1) * plane + i), _mm_srli_si128(bytes, 8));
    }
  }
  // A multiple of eight; the up to seven pixels left over are for the caller.
  return i;
}

// encode_strip: the plane block of rows [row0, row0 + rows) compressed.
std::expected<std::vector<std::uint8_t>, ProductError> encode_strip(const Picture& picture, std::uint64_t row0,
                                                                   std::uint64_t rows) {
  const std::uint64_t width = picture.width;
  const std::uint64_t plane = rows * width;
  auto block = allocate_bytes(6 * plane);
  if (!block) return std::unexpected(std::move(block.error()));
  std::uint8_t* b = block->data();
  // Treats the strip as one flat run of floats, which relies on pixels being three floats each
  // with no gap between them or between rows.
  const float* rgb = picture.pixels[row0 * width].data();
  std::uint64_t i = kHasF16c ? planes_f16c(rgb, plane, b) : 0;
  // Continues where the vector code stopped, or does the whole strip when that code was not used.
  // With plane = 20 the vector part does 16 pixels and this loop 4.
  for (; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint16_t h = to_f16(rgb[3 * i + c]);
      b[(2 * c) * plane + i] = static_cast<std::uint8_t>(h & 0xFF);
      b[(2 * c + 1) * plane + i] = static_cast<std::uint8_t>(h >> 8);
    }
  }
  z_stream z{};
  // Negative window bits select a raw deflate stream without zlib header or checksum. decode_strip
  // must pass the same value, and the strip table's CRC takes the place of the missing checksum.
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(out_of_memory());
  // deflateBound is the largest size this stream can reach, so one deflate call with Z_FINISH is
  // enough and no output loop is needed.
  auto out = allocate_bytes(deflateBound(&z, static_cast<uLong>(block->size())));
  if (!out) {
    deflateEnd(&z);
    return std::unexpected(std::move(out.error()));
  }
  z.next_in = block->data();
  z.avail_in = static_cast<uInt>(block->size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int ret = deflate(&z, Z_FINISH);
  const std::size_t produced = z.total_out;
  deflateEnd(&z);
  if (ret != Z_STREAM_END) return std::unexpected(out_of_memory());
  try {
    // Copies only the bytes produced, so a strip waiting for its turn in the file does not hold on
    // to the worst-case buffer.
    return std::vector<std::uint8_t>(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(produced));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

// decode_strip: strip `s` of `rows` rows inflated into its plane block.
std::expected<Bytes, ProductError> decode_strip(std::uint64_t s, std::span<const std::uint8_t> bytes,
                                                                   std::uint32_t crc, std::uint64_t rows,
                                                                   std::uint64_t width) {
  const std::string name = "strip " + std::to_string(s);
  // The checksum covers the compressed bytes, so damage is caught before inflate sees them.
  if (crc_of(bytes) != crc) return std::unexpected(ProductError::unusable(name + " is damaged"));
  // Six bytes a pixel, two for each of three channels: 2 rows of 3 pixels need 36 bytes, and the
  // buffer below gets 37.
  const std::uint64_t cap = 6 * rows * width;
  // One byte beyond the cap tells a stream that would exceed it.
  auto out = allocate_bytes(cap + 1);
  if (!out) return std::unexpected(std::move(out.error()));
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(out_of_memory());
  // The cast only satisfies zlib's field type; inflate does not write to its input.
  z.next_in = const_cast<std::uint8_t*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int ret = inflate(&z, Z_FINISH);
  const std::uint64_t produced = z.total_out;
  const std::string why = z.msg ? z.msg : "";
  inflateEnd(&z);
  // The order of the checks picks the message: lack of memory first, then too much data, then
  // invalid data, then a stream without its end marker. Only a complete stream reaches the last
  // test, which refuses one that is too short.
  if (ret == Z_MEM_ERROR) return std::unexpected(out_of_memory());
  if (produced > cap || (ret == Z_BUF_ERROR && z.avail_out == 0))
    return std::unexpected(ProductError::unusable(name + ": the data is larger than the strip"));
  if (ret == Z_DATA_ERROR)
    return std::unexpected(ProductError::unusable(name + ": " + (why.empty() ? "invalid compressed data" : why)));
  if (ret != Z_STREAM_END) return std::unexpected(ProductError::unusable(name + ": the compressed data ends early"));
  if (produced != cap) return std::unexpected(ProductError::unusable(name + " has the wrong size"));
  // Drops the spare byte, so the block is exactly the six planes.
  out->resize(cap);
  return std::move(*out);
}

std::expected<void, ProductError> write_all(std::FILE* f, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return std::unexpected(errno_error(errno ? errno : EIO));
  return {};
}

}  // namespace

// Converts to half precision, rounding to nearest with ties to even. There is no code for infinity
// or NaN in the result: NaN becomes 0, and anything too large is held at ±65504, code 0x7BFF.
std::uint16_t to_f16(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t e = (bits >> 23) & 0xFFu;
  const std::uint32_t m = bits & 0x7FFFFFu;
  if (e == 0xFF) return m != 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(sign | 0x7BFFu);
  // A biased exponent of 143 means 2^16 or more, beyond the largest half.
  if (e >= 143) return static_cast<std::uint16_t>(sign | 0x7BFFu);
  if (e >= 113) {
    // Rebiases the exponent from 127 to 15 and keeps the top ten mantissa bits. For 1.0, e is 127
    // and m is 0, giving 15 << 10 = 0x3C00.
    std::uint32_t h = ((e - 112) << 10) | (m >> 13);
    const std::uint32_t rest = m & 0x1FFFu;
    // A carry out of the mantissa raises the exponent, which is the right next code. At the top it
    // needs the clamp below: 65520 gives 0x7BFF with a tie, rounds to 0x7C00, the code for
    // infinity, and is brought back to 0x7BFF.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u) != 0)) ++h;
    return static_cast<std::uint16_t>(sign | std::min<std::uint32_t>(h, 0x7BFFu));
  }
  if (e >= 102) {
    // value = (2^23 + m) · 2^(e − 150); in units of the smallest
    // subnormal 2^−24 that is (2^23 + m) / 2^(126 − e).
    const std::uint32_t full = 0x800000u | m;
    const std::uint32_t shift = 126 - e;  // 14 to 24
    std::uint32_t h = full >> shift;
    const std::uint32_t rest = full & ((1u << shift) - 1u);
    const std::uint32_t half = 1u << (shift - 1);
    // Rounding 1023 up gives 1024, or 0x400, which is already the code of the smallest normal
    // half. At the other end, 2^−25 is a tie between 0 and 1 and goes to the even 0.
    if (rest > half || (rest == half && (h & 1u) != 0)) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  // Below 2^−25 the value rounds to zero, and the sign is kept.
  return sign;
}

float from_f16(std::uint16_t code) {
  const float s = (code & 0x8000u) != 0 ? -1.0f : 1.0f;
  const int e = (code >> 10) & 0x1F;
  const int m = code & 0x3FF;
  if (e == 0) return s * std::ldexp(static_cast<float>(m), -24);
  // to_f16 never produces these codes; if a file holds one, it still reads as a finite value,
  // whatever its mantissa.
  if (e == 31) return s * 65504.0f;
  return s * std::ldexp(1.0f + static_cast<float>(m) / 1024.0f, e - 15);
}

std::span<const float, 65536> f16_table() {
  // Built on the first call, and the language makes later or simultaneous callers wait for that
  // one build. At 256 KiB the table lives on the heap rather than on a stack.
  static const std::unique_ptr<const std::array<float, 65536>> table = [] {
    auto t = std::make_unique<std::array<float, 65536>>();
    for (std::uint32_t c = 0; c < 65536; ++c) (*t)[c] = from_f16(static_cast<std::uint16_t>(c));
    return std::unique_ptr<const std::array<float, 65536>>(std::move(t));
  }();
  return std::span<const float, 65536>(*table);
}

// Everything the writer's threads share. The mutex guards the counters, done, have, table, error
// and stopping while threads run; path, picture, strips and table_at are set before the first
// thread starts and then only read. The picture is held by pointer, so it must outlive the writer,
// and rows already reported ready must not change.
struct StripWriter::State {
  std::filesystem::path path, tmp;
  int folder = -1;  // the open folder of `path`, when the caller gave one
  const Picture* picture = nullptr;
  std::uint64_t strips = 0;
  std::uint64_t table_at = 0;  // where the strip table goes
  File file;
  std::mutex mutex;
  std::condition_variable work, progress;
  std::uint64_t ready = 0;    // strips whose rows are final
  std::uint64_t next = 0;     // the next strip to compress
  std::uint64_t written = 0;  // strips in the file, in order
  std::vector<std::vector<std::uint8_t>> done;
  std::vector<bool> have;
  std::vector<StripEntry> table;
  std::optional<ProductError> error;
  bool stopping = false;
  std::vector<std::thread> threads;

  // run compresses strips as they become ready and writes those that are
  // next in the file; a helping thread (one finishing) returns once no
  // strip is left to take (or after one strip, with `once`), the writer's
  // own threads when told to stop.
  void run(bool helping, bool once = false) {
    std::unique_lock lock(mutex);
    for (bool more = true; more; more = !once) {
      if (helping) {
        if (next >= ready || error) return;
      } else {
        // An error keeps the writer's own threads waiting here rather than ending them;
        // stop_threads wakes them to be joined.
        work.wait(lock, [&] { return stopping || (next < ready && !error); });
        if (stopping) return;
      }
      // Taking the number under the lock gives each strip to exactly one thread. The lock is then
      // released for the compression, which is what lets strips be done side by side.
      const std::uint64_t s = next++;
      lock.unlock();
      auto e = encode_strip(*picture, kStripRows * s, strip_rows(picture->height, s));
      const std::uint32_t crc = e ? crc_of(*e) : 0;
      lock.lock();
      if (!e) {
        if (!error) error = std::move(e.error());
        progress.notify_all();
        continue;
      }
      done[s] = std::move(*e);
      have[s] = true;
      table[s].crc = crc;
      // Strips finish in any order but must lie in the file in order. If 2 and 3 finish before 1,
      // they wait in done, and the thread that brings 1 writes all three. Writing happens under
      // the lock, so only one thread uses the file at a time.
      while (!error && written < strips && have[written]) {
        auto& bytes = done[written];
        if (auto w = write_all(file.get(), bytes); !w) {
          error = std::move(w.error());
          break;
        }
        table[written].length = static_cast<std::uint32_t>(bytes.size());
        // Assigning a new vector frees the memory; clear() would keep the capacity until the
        // writer ends.
        bytes = std::vector<std::uint8_t>();
        ++written;
      }
      progress.notify_all();
    }
  }

  // stopping is set under the lock so that a thread between its test and its wait cannot miss the
  // wake-up. A second call is harmless, as no threads are left to join.
  void stop_threads() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  // abandon: the temporary file closed and removed.
  void abandon() {
    // Closed before removal. The reset also empties the handle, which tells the destructor there
    // is nothing left to clean up.
    file.reset();
    if (folder >= 0) {
      (void)::unlinkat(folder, tmp.filename().c_str(), 0);
      return;
    }
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  }
};

StripWriter::StripWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

// A file still open here means finish was not called, so the temporary file is discarded and
// whatever stands at the final path stays as it was. The threads are joined first because they
// write to that file.
StripWriter::~StripWriter() {
  if (!state_) return;
  state_->stop_threads();
  if (state_->file) state_->abandon();
}

std::expected<std::unique_ptr<StripWriter>, ProductError> StripWriter::start(const std::filesystem::path& path,
                                                                             const Picture& picture,
                                                                             std::string_view key, unsigned threads,
                                                                             int folder) {
  const std::uint64_t width = picture.width, height = picture.height;
  // The product of the sides is formed only once sizes_usable has shown that it cannot overflow.
  if (!sizes_usable(width, height) || width * height != picture.pixels.size())
    return std::unexpected(ProductError::unusable("the picture has no usable size"));
  auto s = std::make_unique<State>();
  s->path = path;
  s->tmp = path;
  // The temporary file sits in the same folder as the final one, so finish can put it in place
  // with a plain rename.
  s->tmp.replace_extension("tmp");
  s->picture = &picture;
  s->strips = strip_count(height);
  try {
    s->done.resize(s->strips);
    s->have.resize(s->strips);
    s->table.resize(s->strips);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
  s->folder = folder;
  std::error_code ec;
  if (folder < 0 && path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ProductError::io(ec.message()));
  }
  if (folder >= 0) {
    // Made anew in the folder given, never through a link at the name.
    const std::string name = s->tmp.filename().string();
    (void)::unlinkat(folder, name.c_str(), 0);
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_error(errno));
    File f(::fdopen(fd, "wb"));
    if (!f) {
      // Kept aside because close and unlinkat may overwrite errno. The descriptor is closed by
      // hand since no stream took it over.
      const int e = errno;
      ::close(fd);
      (void)::unlinkat(folder, name.c_str(), 0);
      return std::unexpected(errno_error(e));
    }
    std::setvbuf(f.get(), nullptr, _IOFBF, kBufferBytes);
    s->file = std::move(f);
  } else {
    auto f = open_file(s->tmp, "wb");
    if (!f) return std::unexpected(std::move(f.error()));
    s->file = std::move(*f);
  }
  // The start of the file, with room for the strip table.
  const std::string header = json::to_text(Header{width, height, kStripRows, std::string(key)});
  std::uint8_t head[12];
  std::memcpy(head, kMagic, 4);
  put_u32(head + 4, 1);
  put_u32(head + 8, static_cast<std::uint32_t>(header.size()));
  s->table_at = 12 + header.size();
  // Eight zero bytes a strip keep the table's place, since lengths and checksums are unknown until
  // the strips are compressed. With a 100-byte header and 3 strips, the table starts at 112 and
  // strip data at 136.
  const std::vector<std::uint8_t> room(8 * s->strips, 0);
  std::expected<void, ProductError> begun = write_all(s->file.get(), head);
  if (begun) begun = write_all(s->file.get(), std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
  if (begun) begun = write_all(s->file.get(), room);
  if (!begun) {
    // No StripWriter exists yet whose destructor would remove the file, and no thread has started,
    // so cleaning up directly is enough.
    s->abandon();
    return std::unexpected(std::move(begun.error()));
  }
  // Threads hold the plain pointer: moving the unique_ptr into the writer below does not move the
  // State itself.
  State* state = s.get();
  for (unsigned k = 0; k < threads; ++k) {
    try {
      s->threads.emplace_back([state] { state->run(false); });
    } catch (...) {
      break;  // the finishing thread does the rest
    }
  }
  return std::unique_ptr<StripWriter>(new StripWriter(std::move(s)));
}

// rows counts final rows from the top of the picture. Only whole strips are released, except that
// reaching the full height also releases a short last one. A count that adds no strip is ignored,
// so ready never goes back.
void StripWriter::rows_ready(std::uint64_t rows) {
  State& s = *state_;
  const std::uint64_t height = s.picture->height;
  const std::uint64_t strips = rows >= height ? s.strips : rows / kStripRows;
  {
    std::lock_guard lock(s.mutex);
    if (strips <= s.ready) return;
    s.ready = strips;
  }
  s.work.notify_all();
}

// To be called once, when all rows are final. It helps with the compression itself, so it also
// completes a writer that has no threads of its own.
std::expected<void, ProductError> StripWriter::finish() {
  State& s = *state_;
  rows_ready(s.picture->height);
  // What is left is compressed on the shared pool as well, a strip a piece.
  std::uint64_t left = 0;
  {
    std::lock_guard lock(s.mutex);
    // An upper estimate: the writer's own threads may take some of these strips meanwhile, and a
    // pool task that finds none returns at once.
    left = s.strips - s.next;
  }
  base::parallel_for_each(left, [&](std::size_t) { s.run(true, true); });
  s.run(true);
  {
    std::unique_lock lock(s.mutex);
    // Having no strip left to take does not mean all are written, as the writer's threads may
    // still be compressing the last ones.
    s.progress.wait(lock, [&] { return s.written == s.strips || s.error; });
  }
  // After the join no other thread touches the state, so the rest runs without the lock.
  s.stop_threads();
  std::expected<void, ProductError> out;
  if (s.error) out = std::unexpected(std::move(*s.error));
  if (out) {
    std::vector<std::uint8_t> table(8 * s.strips);
    for (std::uint64_t k = 0; k < s.strips; ++k) {
      put_u32(table.data() + 8 * k, s.table[k].length);
      put_u32(table.data() + 8 * k + 4, s.table[k].crc);
    }
    errno = 0;
    // Goes back over the zeros that start wrote, now that each length and checksum is known.
    if (::fseeko(s.file.get(), static_cast<off_t>(s.table_at), SEEK_SET) != 0)
      out = std::unexpected(errno_error(errno ? errno : EIO));
    if (out) out = write_all(s.file.get(), table);
    if (out && std::fflush(s.file.get()) != 0) out = std::unexpected(errno_error(errno ? errno : EIO));
    if (out) {
      // Released before closing because the stream is gone even when fclose fails, and the
      // unique_ptr must not close it again. The result counts: buffered data may fail to reach the
      // file only at this point.
      std::FILE* raw = s.file.release();
      if (std::fclose(raw) != 0) out = std::unexpected(errno_error(errno ? errno : EIO));
    }
  }
  if (out && s.folder >= 0) {
    // The rename comes only after everything was written and closed, so the final name never
    // refers to a half-written file.
    if (::renameat(s.folder, s.tmp.filename().c_str(), s.folder, s.path.filename().c_str()) == 0) return {};
    out = std::unexpected(errno_error(errno));
  } else if (out) {
    std::error_code ec;
    std::filesystem::rename(s.tmp, s.path, ec);
    if (!ec) return {};
    out = std::unexpected(ProductError::io(ec.message()));
  }
  s.abandon();
  return out;
}

// Starts no threads of its own; finish does the compression on the calling thread and the shared
// pool.
std::expected<void, ProductError> write(const std::filesystem::path& path, const Picture& picture,
                                        std::string_view key) {
  auto writer = StripWriter::start(path, picture, key, 0);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return (*writer)->finish();
}

// Leaves the reader at the first byte of strip data, which start_of and read_window rely on.
std::expected<Start, ProductError> read_start(ByteReader& in) {
  std::array<std::uint8_t, 12> head{};
  if (auto r = in.read_exact(head); !r) return std::unexpected(std::move(r.error()));
  if (std::memcmp(head.data(), kMagic, 4) != 0 || head[4] != 1)
    return std::unexpected(ProductError::unusable("not a denoised picture of this version"));
  const std::uint32_t length = get_u32(head.data() + 8);
  // Checked before allocating, so a damaged length field cannot ask for up to 4 GiB.
  if (length > kMaxHeaderBytes) return std::unexpected(ProductError::unusable("the header is too large"));
  auto text = allocate<std::uint8_t>(length, 0);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto r = in.read_exact(*text); !r) return std::unexpected(std::move(r.error()));

  Start out;
  json::TextReader reader(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  const auto& record = json_describe(json::tag<Header>{});
  auto parsed = record.read_erased(reader, &out.header, record.expecting(), {}, false);
  if (parsed) parsed = reader.finish();
  if (!parsed) return std::unexpected(ProductError::unusable(parsed.error().message()));
  const Header& h = out.header;
  // The strip height in the file must equal the constant, because decoding computes with
  // kStripRows and not with the header's value. The size limits also bound the number of table
  // entries reserved next.
  if (!sizes_usable(h.width, h.height) || h.strip != kStripRows)
    return std::unexpected(ProductError::unusable("the size is not usable"));

  const std::uint64_t n = strip_count(h.height);
  const std::uint64_t largest = h.width * 1536 + 4096;
  out.strips.reserve(n);
  // The length the whole file must have: head, header, table and, added in the loop, the strips.
  // It is compared with the size on disk in is_current and read_window.
  out.total = 12 + std::uint64_t{length} + 8 * n;
  for (std::uint64_t s = 0; s < n; ++s) {
    std::array<std::uint8_t, 8> entry{};
    if (auto r = in.read_exact(entry); !r) return std::unexpected(std::move(r.error()));
    const StripEntry e{get_u32(entry.data()), get_u32(entry.data() + 4)};
    // Refused here because read_window sizes a buffer from this length. A width of 1000 allows
    // 1,540,096 bytes.
    if (e.length > largest) return std::unexpected(ProductError::unusable("a strip is larger than it can be"));
    out.strips.push_back(e);
    out.total += e.length;
  }
  return out;
}

std::expected<Header, ProductError> read_header_at(const std::filesystem::path& path) {
  auto start = start_of(path);
  if (!start) return std::unexpected(std::move(start.error()));
  return std::move(start->second.header);
}

// Any failure to open or parse counts as not current. Strip data is neither read nor checksummed,
// so read_window can still report a damaged strip after this returned true.
bool is_current(const std::filesystem::path& path, std::string_view key) {
  auto start = start_of(path);
  if (!start || start->second.header.key != key) return false;
  auto size = size_on_disk(path);
  return size && *size == start->second.total;
}

std::expected<Picture, ProductError> read_window(const std::filesystem::path& path, std::string_view key,
                                                 const std::optional<Window>& window, std::uint32_t factor) {
  // A factor of 0 is taken as 1, and larger ones stop at kMaxFactor.
  const std::uint64_t f = std::clamp<std::uint32_t>(factor, 1, kMaxFactor);
  auto opened = start_of(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  FileReader in(opened->first.get());
  const Start& start = opened->second;
  const Header& h = start.header;
  // Tested before the file's length, so a file for another key is reported as out of date even if
  // it is also cut short.
  if (h.key != key) return std::unexpected(ProductError::out_of_date());
  auto size = size_on_disk(path);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size != start.total) return std::unexpected(ProductError::unusable("the file is not the length its header says"));

  const Window w = window.value_or(Window{0, 0, h.width, h.height});
  std::uint64_t right = 0, bottom = 0;
  if (w.width == 0 || w.height == 0 || __builtin_add_overflow(w.x, w.width, &right) ||
      __builtin_add_overflow(w.y, w.height, &bottom) || right > h.width || bottom > h.height)
    return std::unexpected(ProductError::unusable("the window does not lie inside the picture"));
  std::uint64_t out_w = 0, out_h = 0, x_end = 0, y_end = 0;
  if (window) {
    if (f > w.width || f > w.height)
      return std::unexpected(ProductError::unusable("the window is smaller than one block"));
    // A window keeps whole blocks only, while the full picture below also keeps partial ones at
    // its right and bottom edges. With a factor of 4 and a width of 10, a window gives 2 columns
    // and ignores the last 2 picture columns; the full picture gives 3, the third averaging 2
    // picture columns.
    out_w = w.width / f, out_h = w.height / f;
    x_end = w.x + f * out_w, y_end = w.y + f * out_h;
  } else {
    out_w = (w.width + f - 1) / f, out_h = (w.height + f - 1) / f;
    x_end = right, y_end = bottom;
  }
  auto out = allocate_picture(out_w, out_h);
  if (!out) return std::unexpected(std::move(out.error()));
  auto sums = allocate<raster::Rgb>(out_w, raster::Rgb{0.0f, 0.0f, 0.0f});
  if (!sums) return std::unexpected(std::move(sums.error()));
  const std::span<const float, 65536> table = f16_table();

  const std::uint64_t first = w.y / kStripRows, last = (y_end - 1) / kStripRows;
  std::uint64_t skip = 0;
  for (std::uint64_t s = 0; s < first; ++s) skip += start.strips[s].length;
  // Strips above the window are passed over by their table lengths, neither read nor decoded.
  if (auto r = in.skip(skip); !r) return std::unexpected(std::move(r.error()));

  // The output row being summed and how many picture rows it holds so far.
  std::uint64_t out_row = 0, counted = 0;
  constexpr std::uint64_t kBatch = 8;
  // Working in batches bounds memory to the planes of eight strips, however tall the window is.
  for (std::uint64_t b = first; b <= last; b += kBatch) {
    const std::uint64_t end = std::min(b + kBatch, last + 1);
    std::vector<Bytes> compressed;
    for (std::uint64_t s = b; s < end; ++s) {
      auto bytes = allocate_bytes(start.strips[s].length);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (auto r = in.read_exact(*bytes); !r) return std::unexpected(std::move(r.error()));
      compressed.push_back(std::move(*bytes));
    }
    std::vector<std::expected<Bytes, ProductError>> decoded(end - b);
    base::parallel_for_each(end - b, [&](std::size_t k) {
      const std::uint64_t s = b + k;
      decoded[k] = decode_strip(s, compressed[k], start.strips[s].crc, strip_rows(h.height, s), h.width);
    });
    compressed.clear();
    // Looked at in order after all tasks have ended, so with several damaged strips the topmost in
    // the batch is the one reported.
    for (auto& d : decoded)
      if (!d) return std::unexpected(std::move(d.error()));

    const std::uint64_t row0 = std::max(w.y, kStripRows * b);
    const std::uint64_t row1 = std::min(y_end, kStripRows * end);
    // Output columns in parallel: each column sums its rows top to bottom
    // and its pixels left to right whichever thread runs it, and every
    // task steps through the same sequence of emitted rows.
    const std::uint64_t grain = std::max<std::uint64_t>(1, 256 / f);
    base::parallel_for(out_w, grain, [&](std::size_t j0, std::size_t j1) {
      // Each task works on its own copies and leaves the shared counters alone; the other tasks
      // must start from the same values.
      std::uint64_t r = out_row, c = counted;
      for (std::uint64_t row = row0; row < row1; ++row) {
        const std::uint64_t s = row / kStripRows;
        const std::uint64_t rows = strip_rows(h.height, s);
        const std::uint64_t plane = rows * h.width;
        // The row's place within the first plane. The other planes hold the same pixel at
        // multiples of plane, which is smaller for a short last strip.
        const std::uint8_t* src = decoded[s - b]->data() + (row - kStripRows * s) * h.width;
        for (std::size_t j = j0; j < j1; ++j) {
          raster::Rgb& sum = (*sums)[j];
          const std::uint64_t xs = w.x + j * f, xe = std::min(x_end, xs + f);
          for (std::uint64_t x = xs; x < xe; ++x) {
            for (std::size_t ch = 0; ch < 3; ++ch) {
              const std::uint32_t code = static_cast<std::uint32_t>(src[(2 * ch) * plane + x]) |
                                         static_cast<std::uint32_t>(src[(2 * ch + 1) * plane + x]) << 8;
              sum[ch] += table[code];
            }
          }
        }
        ++c;
        // An output row is complete after f picture rows, or earlier at the bottom edge. Otherwise
        // the sums stay as they are, so a block may run across strips and batches.
        if (c == f || row == y_end - 1) {
          for (std::size_t j = j0; j < j1; ++j) {
            const std::uint64_t cols = std::min(f, x_end - (w.x + j * f));
            // Divides by the pixels really summed. With a factor of 4, a corner block of 2 rows
            // and 2 columns is divided by 4, not 16, so edges do not darken.
            const float inv = 1.0f / static_cast<float>(std::max<std::uint64_t>(1, c * cols));
            raster::Rgb& sum = (*sums)[j];
            raster::Rgb& px = out->pixels[r * out_w + j];
            for (std::size_t ch = 0; ch < 3; ++ch) px[ch] = sum[ch] * inv;
            sum = raster::Rgb{0.0f, 0.0f, 0.0f};
          }
          ++r;
          c = 0;
        }
      }
    });
    // Replays the tasks' counting for the next batch. The condition must stay the same as the one
    // inside the tasks, or later rows would land in the wrong place.
    for (std::uint64_t row = row0; row < row1; ++row) {
      ++counted;
      if (counted == f || row == y_end - 1) ++out_row, counted = 0;
    }
  }
  return std::move(*out);
}

std::expected<Picture, ProductError> read(const std::filesystem::path& path, std::string_view key,
                                          std::uint32_t factor) {
  return read_window(path, key, std::nullopt, factor);
}

// Moves developed towards denoised in place and returns false, changing nothing, when the sizes
// differ. An amount of 0.25 takes a value of 2.0 with a denoised value of 4.0 to 2.5.
bool blend(Picture& developed, const Picture& denoised, float amount) {
  if (developed.width != denoised.width || developed.height != denoised.height ||
      developed.pixels.size() != denoised.pixels.size())
    return false;
  // The test for finite comes first because clamp would let a NaN through to every pixel. Any
  // amount that is not finite, infinity included, counts as 0.
  const float a = std::isfinite(amount) ? std::clamp(amount, 0.0f, 1.0f) : 0.0f;
  // A width of 0 is raised to 1 so that the row length handed over is never zero; the offset into
  // denoised uses the same value to stay in step.
  raster::par_rows(developed.pixels, std::max<std::uint64_t>(developed.width, 1),
                   [&](std::uint64_t y, std::span<raster::Rgb> row) {
                     const raster::Rgb* from = denoised.pixels.data() + y * std::max<std::uint64_t>(developed.width, 1);
                     for (std::size_t x = 0; x < row.size(); ++x)
                       for (std::size_t c = 0; c < 3; ++c) row[x][c] = row[x][c] + (from[x][c] - row[x][c]) * a;
                   });
  return true;
}

}  // namespace denoise_core::product
