/*
 * Turns scene-linear images into a magic line, a JSON header line and a JPEG payload, reads them
 * back, and manages folders of the results. encode picks a scale, divides the pixels by it, maps
 * them to sRGB codes through a lookup table and records the scale in the header; decode multiplies
 * the scale back in. Validity and staleness are judged from the header and the two ends of a file,
 * without decoding pixels. stats and migrate both work on the list that files returns, so its
 * naming rules decide what they touch. The only state kept between calls is the pair of lookup
 * tables, built on first use.
 */
#include "engine/previews/smart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/utf8.hpp"
#include "catalog/safe_file.hpp"
#include "codecs/codecs.hpp"
#include "codecs/encode.hpp"
#include "engine/files/regular.hpp"
#include "engine/media/media.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "preview/hash.hpp"

namespace engine::smart {
namespace fs = std::filesystem;
using pipeline::tone::CameraTone;

namespace {

// The magic contains its own line feed, so searches for the end of the header start at
// kMagic.size(); starting at 0 would find the wrong one.
constexpr std::string_view kMagic = "ZVSP1\n";
// is_valid must find the magic, the header, its line feed and two JPEG bytes in this prefix. The
// longest header it accepts is therefore 4096 - 6 - 1 - 2 = 4087 bytes.
constexpr std::size_t kHeadRead = 4096;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool all_lower_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), lower_hex); }

// canonical_name: 32 lowercase hex digits and ".zvsp".
bool canonical_name(std::string_view name) {
  // 32 digits and 5 characters of extension make 37. The length is tested first, so substr sees a
  // full 32 characters.
  return name.size() == 37 && name.ends_with(".zvsp") && all_lower_hex(name.substr(0, 32));
}

std::string sys_text(const std::error_code& ec) { return ec.message(); }
std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The sRGB transfer curve and the 8-bit code of a linear value in 0…1.
std::uint8_t srgb_code(double v) {
  // For v = 0.5 the curve gives about 0.7354, and 255 times that is 187.52, which rounds to code
  // 188.
  const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::clamp(std::round(255.0 * e), 0.0, 255.0));
}

// Thresholds: threshold[k] is the least float in 0…1 whose code is k or
// more, so that a code is found by search instead of a power per channel.
const std::array<float, 256>& code_thresholds() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> out{};
    out[0] = 0.0f;
    for (int k = 1; k < 256; ++k) {
      // The search bisects bit patterns rather than values, so it ends on two neighbouring floats
      // after about 30 halvings for each k.
      std::uint32_t lo = std::bit_cast<std::uint32_t>(0.0f), hi = std::bit_cast<std::uint32_t>(1.0f);
      // Invariant: code(lo) < k <= code(hi) (positive floats order like
      // their bit patterns).
      while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (srgb_code(std::bit_cast<float>(mid)) >= k) hi = mid;
        else lo = mid;
      }
      // With hi and lo adjacent, the invariant makes hi the very first float whose code reaches k.
      out[static_cast<std::size_t>(k)] = std::bit_cast<float>(hi);
    }
    return out;
  }();
  return t;
}

// Codes by the top bits of a value's float representation: the code of
// the least value of each bucket; a value then steps past the threshold
// above it when it reaches it (a bucket is 1/256 of an octave wide and
// never holds two thresholds, which building the table checks).
constexpr int kBucketShift = 15;
// Lets code_of find a code with one table read and one comparison. It works only for values
// already clamped to 0…1.
struct CodeTable {
  std::array<float, 257> next{};  // the thresholds, then one no value reaches
  std::vector<std::uint8_t> bucket;
};

const CodeTable& code_table() {
  static const CodeTable table = [] {
    const auto& t = code_thresholds();
    CodeTable out;
    std::copy(t.begin(), t.end(), out.next.begin());
    // Code 255 also looks at next[code + 1], which is this entry; infinity keeps the comparison
    // false, so the code cannot pass 255.
    out.next[256] = std::numeric_limits<float>::infinity();
    // 0x3F800000 >> 15 is 32512, so there are 32513 buckets, and the last one is reached only by
    // the clamped value 1.0.
    const std::uint32_t top = std::bit_cast<std::uint32_t>(1.0f) >> kBucketShift;
    out.bucket.resize(top + 1);
    for (std::uint32_t b = 0; b <= top; ++b) {
      const float least = std::bit_cast<float>(b << kBucketShift);
      // upper_bound finds the first threshold above `least`, and the entry before it is the code.
      // A value equal to threshold k thus gets code k. For least = 0 the search stops at index 1
      // and the code is 0.
      const auto code = static_cast<std::size_t>(std::upper_bound(t.begin() + 1, t.end(), least) - t.begin() - 1);
      out.bucket[b] = static_cast<std::uint8_t>(code);
      // The last bucket ends at 1.0 itself, since no larger value is looked up; the others end one
      // bit pattern before the next bucket begins.
      const std::uint32_t last = b == top ? std::bit_cast<std::uint32_t>(1.0f) : ((b + 1) << kBucketShift) - 1;
      // Threshold code + 1 may lie inside the bucket, because code_of compares against it. If code
      // + 2 did too, that single comparison would leave some values one code short.
      if (code + 2 <= 255 && t[code + 2] <= std::bit_cast<float>(last))
        base::panic("smart previews: an sRGB code bucket holds two thresholds");
    }
    return out;
  }();
  return table;
}

// code_of: the 8-bit sRGB code of c / scale (NaN and negatives give 0,
// values past the scale 255), without branches on the value.
inline std::uint8_t code_of(float c, float inv_scale, const CodeTable& table) {
  float v = c * inv_scale;
  // The order of the operands matters: a comparison with NaN is false, so NaN takes the 0.0f
  // branch. Without this step a negative value's sign bit would push the index past the table.
  v = v > 0.0f ? v : 0.0f;  // NaN, negatives and -0 become +0
  v = v < 1.0f ? v : 1.0f;
  const unsigned code = table.bucket[std::bit_cast<std::uint32_t>(v) >> kBucketShift];
  // The comparison adds 0 or 1. For v = 0.5 the bucket is 0x7E00, whose least value is 0.5 itself
  // with code 188; next[189] is larger, so 188 stands.
  return static_cast<std::uint8_t>(code + (v >= table.next[code + 1]));
}

// The float is widened first, so the text is that of the double: 0.1f is written as
// 0.10000000149011612, which narrows back to the same float.
std::string number_text(float v) { return json::f64_text(static_cast<double>(v)); }

// Header facts read back: the parsed JSON of a file's first line.
struct Head {
  json::Value header;
  // Counted from the start of the file, magic included, so the payload begins at line_end + 1.
  std::size_t line_end = 0;  // offset of the line feed
};

// read_head: the header of the first bytes of a file, or none.
std::optional<Head> parse_head(std::string_view bytes) {
  if (bytes.size() <= 5 || !bytes.starts_with(kMagic)) return std::nullopt;
  const std::size_t lf = bytes.find('\n', kMagic.size());
  // A header whose line feed lies beyond the bytes passed in ends here too, just like a header
  // with no line feed.
  if (lf == std::string_view::npos) return std::nullopt;
  auto v = json::parse(bytes.substr(kMagic.size(), lf - kMagic.size()));
  if (!v) return std::nullopt;
  return Head{std::move(*v), lf};
}

// read_prefix: up to `n` bytes from the start of the file.
std::optional<std::string> read_prefix(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  // Reading a file shorter than n sets the end and fail flags but not bad, so a short file is no
  // error; gcount then gives its real length.
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Strict about the type: a missing key, a negative number and a fraction such as 12.0 all give
// none, so callers cannot tell them apart.
std::optional<std::uint64_t> unsigned_key(const json::Value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const json::Value* k = o->find(key);
  if (!k) return std::nullopt;
  if (const auto* u = k->if_u64()) return *u;
  return std::nullopt;
}

// Looser than unsigned_key, because a scale or a knot may be written as 2 or as 2.0. Integers
// above 2^24 may lose precision in the float.
std::optional<float> number_of(const json::Value& v) {
  if (const auto* u = v.if_u64()) return static_cast<float>(*u);
  if (const auto* i = v.if_i64()) return static_cast<float>(*i);
  if (const auto* d = v.if_f64()) return static_cast<float>(*d);
  return std::nullopt;
}

// A malformed tone gives none instead of an error, so decode still delivers the pixels. Bad chroma
// drops the knots with it, while absent or null chroma keeps the curve as CameraTone::make built
// it.
std::optional<CameraTone> tone_of(const json::Value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const json::Value* knots = o->find("knots");
  if (!knots || !knots->if_array() || knots->if_array()->size() != 32) return std::nullopt;
  CameraTone::Knots k{};
  for (std::size_t i = 0; i < 32; ++i) {
    const auto* pair = (*knots->if_array())[i].if_array();
    if (!pair || pair->size() != 2) return std::nullopt;
    auto x = number_of((*pair)[0]), y = number_of((*pair)[1]);
    if (!x || !y) return std::nullopt;
    k[i] = {*x, *y};
  }
  auto tone = CameraTone::make(k);
  if (!tone) return std::nullopt;
  const json::Value* chroma = o->find("chroma");
  if (!chroma || chroma->is_null()) return tone;
  const auto* arr = chroma->if_array();
  if (!arr || arr->size() != pipeline::tone::CHROMA_N) return std::nullopt;
  std::array<float, pipeline::tone::CHROMA_N> c{};
  for (std::size_t i = 0; i < c.size(); ++i) {
    auto n = number_of((*arr)[i]);
    if (!n) return std::nullopt;
    c[i] = *n;
  }
  return tone->with_chroma(c);
}

// create_one_level: creates the folder when its parent exists.
std::error_code create_one_level(const fs::path& folder) {
  std::error_code ec;
  // An existing folder counts as success. If this test fails, ec is set anew by create_directory,
  // so the returned code belongs to the creation.
  if (fs::is_directory(folder, ec)) return {};
  // create_directory makes the last component only; a missing parent is reported as an error
  // rather than created.
  fs::create_directory(folder, ec);
  return ec;
}

}  // namespace

std::optional<Existing> parse_existing(std::string_view text) {
  if (text == "move") return Existing::Move;
  if (text == "leave") return Existing::Leave;
  if (text == "discard") return Existing::Discard;
  return std::nullopt;
}

std::string key_text(const catalog::model::Photo& photo) {
  if (photo.content_hash) return *photo.content_hash;
  if (const auto* demo = std::get_if<catalog::model::DemoSource>(&photo.source))
    return "demo:" + std::to_string(demo->scene);
  // Reached only when the source is no demo scene; std::get throws if it is not a FileSource
  // either. The size is part of the key, so a file replaced by one of another size gets a new
  // name.
  return "file:" + std::get<catalog::model::FileSource>(photo.source).path + ":" + std::to_string(photo.file_size);
}

// The name depends on the key text alone, so a preview is found again without an index. Changing
// the key text or the hash would strand existing files under names that are no longer computed.
std::string file_name(const catalog::model::Photo& photo) {
  preview::hash::Hasher128 h;
  h.str(key_text(photo));
  return h.finish().to_string() + ".zvsp";
}

// The shard repeats the first two digits of the name, a relation that files checks when listing.
fs::path sharded_file_path(const fs::path& folder, const catalog::model::Photo& photo) {
  const std::string name = file_name(photo);
  return folder / name.substr(0, 2) / name;
}

fs::path existing_file_path(const fs::path& folder, const fs::path& sharded) {
  std::error_code ec;
  // An error while looking, such as a denied permission, counts as absent. The path finally
  // returned may therefore not exist, and callers must cope with that.
  if (fs::exists(sharded, ec)) return sharded;
  const fs::path flat = folder / sharded.filename();
  if (fs::exists(flat, ec)) return flat;
  return sharded;
}

namespace {

// Per-pixel maxima above 1 are counted by the top 16 bits of their float
// representation (positive floats order like their bit patterns), so the
// percentile is found in one bucket instead of by sorting every pixel.
constexpr std::uint32_t kOneBits = 0x3F800000u;  // 1.0f
constexpr std::uint32_t kScaleBucketShift = 16;
// 0x7F80 - 0x3F80 gives 16384 buckets, 128 for each octave from 1 up to the largest finite float.
// Infinity and NaN would index past the end.
constexpr std::size_t kScaleBuckets = (0x7F800000u >> kScaleBucketShift) - (kOneBits >> kScaleBucketShift);

// pixel_max: the largest channel, NaN channels ignored (std::fmax, inline).
inline float pixel_max(const raster::Rgb& p) {
  // `a != a` is true only for NaN, in which case b is taken; a NaN in b fails `b > a`, so a is
  // kept. Three NaN channels leave NaN.
  auto mx = [](float a, float b) { return (b > a || a != a) ? b : a; };
  return mx(mx(p[0], p[1]), p[2]);
}

// Needs a finite m of at least 1; a smaller one would wrap the subtraction. For 3.0f the bits are
// 0x40400000, and 0x4040 - 0x3F80 is bucket 192: 128 for the octave 1 to 2, then half of the next.
inline std::size_t scale_bucket(float m) {
  return (std::bit_cast<std::uint32_t>(m) >> kScaleBucketShift) - (kOneBits >> kScaleBucketShift);
}

// Each parallel piece fills its own counts, so no locking is needed; they are added up after the
// loop has joined.
struct ScaleCounts {
  std::uint64_t finite = 0;
  std::uint64_t above = 0;  // finite and above 1
  std::vector<std::uint32_t> buckets;
};

}  // namespace

// The first pass counts maxima into buckets, the second collects only the bucket that holds the
// percentile, and nth_element picks the value. For maxima 1 to 10000, k is 9995 and one value is
// not above 1, so rank is 9994 among 2 to 10000, which is 9996.
float scale_for(const raster::Image<raster::Rgb>& image) {
  const auto& pixels = image.pixels;
  const std::size_t n = pixels.size();
  constexpr std::size_t kPiecePixels = 1 << 16;
  // At least one piece, even for an empty image, keeps piece_range from dividing by zero. Below
  // 131072 pixels there is just one.
  const std::size_t pieces = std::clamp<std::size_t>(n / kPiecePixels, 1, 16);
  // Multiplying before dividing makes the end of each piece the start of the next, so no pixel is
  // skipped or counted twice.
  auto piece_range = [&](std::size_t i) { return std::pair{n * i / pieces, n * (i + 1) / pieces}; };
  std::vector<ScaleCounts> counts(pieces);
  base::parallel_for_each(pieces, [&](std::size_t i) {
    ScaleCounts& c = counts[i];
    c.buckets.assign(kScaleBuckets, 0);
    const auto [begin, end] = piece_range(i);
    for (std::size_t k = begin; k < end; ++k) {
      const float m = pixel_max(pixels[k]);
      // One infinite channel takes the whole pixel out of the percentile, whatever its other
      // channels hold.
      if (!std::isfinite(m)) continue;
      ++c.finite;
      if (m > 1.0f) {
        ++c.above;
        ++c.buckets[scale_bucket(m)];
      }
    }
  });
  std::uint64_t finite = 0, above = 0;
  for (const auto& c : counts) finite += c.finite, above += c.above;
  // Must come before the next line, where finite - 1 would wrap at zero.
  if (finite == 0) return 1.0f;
  // k is a zero-based rank. With 1999 finite values it is 1998, the largest value; from 2000 on,
  // values start to lie above it.
  const auto k = std::min(static_cast<std::uint64_t>(static_cast<double>(finite) * 0.9995), finite - 1);
  // The k-th smallest maximum is at most 1 unless the values above 1 reach it.
  if (k < finite - above) return 1.0f;
  // Ranks from here on count only the values above 1, the ones held in buckets.
  std::uint64_t rank = k - (finite - above);
  std::size_t bucket = 0;
  // The loop needs no bound: rank is less than `above`, which is the sum of all buckets, so some
  // bucket must contain it. Afterwards rank is relative to that bucket.
  for (;; ++bucket) {
    std::uint64_t in_bucket = 0;
    for (const auto& c : counts) in_bucket += c.buckets[bucket];
    if (rank < in_bucket) break;
    rank -= in_bucket;
  }
  std::vector<std::vector<float>> found(pieces);
  base::parallel_for_each(pieces, [&](std::size_t i) {
    found[i].reserve(counts[i].buckets[bucket]);
    const auto [begin, end] = piece_range(i);
    for (std::size_t k2 = begin; k2 < end; ++k2) {
      const float m = pixel_max(pixels[k2]);
      // Must select exactly what the first pass counted, or rank would not fit `values`. A maximum
      // of exactly 1.0 also maps to bucket 0 but was not counted, hence the repeated test above 1.
      if (std::isfinite(m) && m > 1.0f && scale_bucket(m) == bucket) found[i].push_back(m);
    }
  });
  std::vector<float> values;
  for (const auto& f : found) values.insert(values.end(), f.begin(), f.end());
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}

std::string header_text(std::uint64_t width, std::uint64_t height, float scale,
                        const std::optional<CameraTone>& tone) {
  // Keys are written in alphabetical order without spaces, so equal inputs give equal bytes. All
  // values are numbers, so nothing needs escaping.
  std::string out = "{\"enc\":" + std::to_string(kEncoding) + ",\"h\":" + std::to_string(height) +
                    ",\"look_version\":" + std::to_string(kLookVersion) + ",\"scale\":" + number_text(scale);
  if (tone) {
    out += ",\"tone\":{\"chroma\":[";
    for (std::size_t i = 0; i < tone->chroma().size(); ++i) {
      if (i) out += ',';
      out += number_text(tone->chroma()[i]);
    }
    out += "],\"knots\":[";
    for (std::size_t i = 0; i < tone->knots().size(); ++i) {
      if (i) out += ',';
      out += '[' + number_text(tone->knots()[i].first) + ',' + number_text(tone->knots()[i].second) + ']';
    }
    out += "]}";
  }
  out += ",\"w\":" + std::to_string(width) + "}";
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode(const raster::Image<raster::Rgb>& image,
                                                             const std::optional<CameraTone>& tone) {
  const float scale = scale_for(image);
  // scale_for returns a finite value of at least 1, so the inverse is at most 1 and the division
  // is sound.
  const float inv = 1.0f / scale;
  const CodeTable& table = code_table();
  // Every byte is written below: no zeroing first.
  const std::size_t bytes = image.pixels.size() * 3;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  const std::span<std::uint8_t> rgb(buffer.get(), bytes);
  // The row length is kept above zero for an image without width.
  raster::par_rows(rgb, std::max<std::uint64_t>(image.width, 1) * 3,
                   [&](std::uint64_t row, std::span<std::uint8_t> out) {
                     const std::size_t first = static_cast<std::size_t>(row * image.width);
                     for (std::size_t x = 0; x < out.size() / 3; ++x) {
                       const auto& p = image.pixels[first + x];
                       for (int c = 0; c < 3; ++c) out[3 * x + static_cast<std::size_t>(c)] = code_of(p[c], inv, table);
                     }
                   });
  auto jpeg = codecs::encode::encode_jpeg(
      codecs::encode::EncodeImage{std::span<const std::uint8_t>(rgb), static_cast<std::uint32_t>(image.width),
                                  static_cast<std::uint32_t>(image.height), 3},
      kQuality, 2, {});
  if (!jpeg) return std::unexpected(jpeg.error().message());
  const std::string head = header_text(image.width, image.height, scale, tone);
  // The scale in the header must be the one the pixels were divided by, since decode has no other
  // source for it. The JPEG follows the header's line feed directly.
  std::string prefix = std::string(kMagic) + head + "\n";
  std::vector<std::uint8_t> out(prefix.size() + jpeg->size());
  std::memcpy(out.data(), prefix.data(), prefix.size());
  std::memcpy(out.data() + prefix.size(), jpeg->data(), jpeg->size());
  return out;
}

// More tolerant than is_valid: the header's sizes are not looked at, and the image takes its size
// from the JPEG. An unusable scale means 1, an unusable tone means none.
std::expected<Preview, std::string> decode(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.size() < kMagic.size() || !text.starts_with(kMagic)) return std::unexpected(std::string("not a smart preview"));
  const std::size_t lf = text.find('\n', kMagic.size());
  if (lf == std::string_view::npos) return std::unexpected(std::string("bad smart preview"));
  auto header = json::parse(text.substr(kMagic.size(), lf - kMagic.size()));
  if (!header) return std::unexpected(header.error().message());
  float scale = 1.0f;
  std::optional<CameraTone> tone;
  if (const auto* o = header->if_object()) {
    if (const json::Value* s = o->find("scale"))
      if (auto n = number_of(*s)) scale = *n;
    if (const json::Value* t = o->find("tone")) tone = tone_of(*t);
  }
  auto d = codecs::decode(bytes.subspan(lf + 1), {});
  if (!d) return std::unexpected(d.error().message());
  Preview out{std::move(d->pixels), tone};
  // Undoes the division in encode. Values that were above the scale had been clipped to code 255,
  // so they return as about the scale itself.
  for (auto& p : out.image.pixels)
    for (auto& c : p) c *= scale;
  return out;
}

std::expected<media::DecodedSource, std::string> load(const std::string& path) {
  // The file's bytes are reserved beside its decode while they are held.
  auto bytes = regular::read_photo_reserved(path);
  // The read error is passed on as it is, while decode errors below carry no path.
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto p = decode(bytes->bytes);
  if (!p) return std::unexpected(p.error());
  media::DecodedSource s;
  s.image = std::make_shared<const raster::Image<raster::Rgb>>(std::move(p->image));
  if (p->tone) s.camera_tone = media::CameraTone{{p->tone->knots().begin(), p->tone->knots().end()}, p->tone->chroma()};
  return s;
}

bool is_valid(const std::string& path) {
  auto head = read_prefix(path, kHeadRead);
  if (!head) return false;
  auto h = parse_head(*head);
  if (!h) return false;
  auto w = unsigned_key(h->header, "w"), ht = unsigned_key(h->header, "h");
  if (!w || !ht || *w == 0 || *ht == 0) return false;
  // The next test indexes line_end + 1 and line_end + 2, so the prefix must hold at least line_end
  // + 3 bytes.
  if (head->size() < h->line_end + 3) return false;
  if (static_cast<unsigned char>((*head)[h->line_end + 1]) != 0xFF ||
      static_cast<unsigned char>((*head)[h->line_end + 2]) != 0xD8)
    return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The last two bytes must be the JPEG end marker. A file cut short, even by one byte, normally
  // lacks it, which catches an interrupted write without decoding.
  in.seekg(-2, std::ios::end);
  if (!in) return false;
  char tail[2]{};
  in.read(tail, 2);
  if (in.gcount() != 2) return false;
  return static_cast<unsigned char>(tail[0]) == 0xFF && static_cast<unsigned char>(tail[1]) == 0xD9;
}

bool is_stale(const std::string& path) {
  // An invalid file is reported as not stale, so false does not mean that the file is usable.
  if (!is_valid(path)) return false;
  auto head = read_prefix(path, kHeadRead);
  if (!head) return false;
  auto h = parse_head(*head);
  if (!h) return false;
  auto look = unsigned_key(h->header, "look_version"), enc = unsigned_key(h->header, "enc");
  // A missing number counts as old, and a higher one as current: look_version 6 with enc 2 is not
  // stale.
  return !(look && *look >= kLookVersion && enc && *enc >= kEncoding);
}

// A folder that cannot be opened gives an empty list, and an error midway ends the listing with
// what was found so far; neither is reported.
std::vector<fs::path> files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    // symlink_status does not follow links, so a link has a type of its own and matches neither
    // branch below.
    const auto type = it->symlink_status(tec).type();
    if (tec) continue;
    const std::string name = it->path().filename().string();
    if (type == fs::file_type::directory) {
      if (name.size() != 2 || !all_lower_hex(name)) continue;
      std::error_code sec;
      fs::directory_iterator sit(it->path(), sec);
      if (sec) continue;
      for (; sit != end; sit.increment(sec)) {
        if (sec) break;
        std::error_code fec;
        if (sit->symlink_status(fec).type() != fs::file_type::regular || fec) continue;
        const std::string file = sit->path().filename().string();
        // A file whose first two digits differ from its shard is left out, because
        // sharded_file_path would not lead to it.
        if (base::valid_utf8(file) && canonical_name(file) && file.starts_with(name)) out.push_back(sit->path());
      }
    } else if (type == fs::file_type::regular && it->path().extension() == ".zvsp") {
      // Directly in the folder any stem will do, so names of other forms are still counted and
      // migrated.
      out.push_back(it->path());
    }
  }
  return out;
}

Stats stats(const fs::path& folder) {
  Stats s;
  for (const auto& p : files(folder)) {
    ++s.count;
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    // A file whose size cannot be read still counts as a file but adds no bytes. The total stays
    // at the maximum instead of wrapping.
    if (!ec && __builtin_add_overflow(s.bytes, size, &s.bytes)) s.bytes = UINT64_MAX;
  }
  return s;
}

bool look_checked(const fs::path& folder) {
  auto text = read_prefix((folder / kLookMarker).string(), 64);
  if (!text || !base::valid_utf8(*text)) return false;
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // Only the first two tokens are read; in "5 +2 7" the 7 is ignored.
  while (i < text->size() && numbers.size() < 2) {
    while (i < text->size() && space((*text)[i])) ++i;
    std::size_t j = i;
    while (j < text->size() && !space((*text)[j])) ++j;
    if (j == i) break;
    std::string_view token(text->data() + i, j - i);
    if (token.starts_with('+')) token.remove_prefix(1);
    // 20 is the number of digits in the largest 64-bit value. Shorter texts can be multiplied out
    // below, where overflow is still checked.
    if (token.empty() || token.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : token) {
      if (c < '0' || c > '9') return false;
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
        return false;
    }
    numbers.push_back(v);
    i = j;
  }
  return numbers.size() == 2 && numbers[0] >= kLookVersion && numbers[1] >= kEncoding;
}

std::expected<void, std::string> mark_look_checked(const fs::path& folder) {
  const fs::path marker = folder / kLookMarker;
  // The look version comes first and the encoding second, the order in which look_checked compares
  // them.
  const std::string text = std::to_string(kLookVersion) + " " + std::to_string(kEncoding) + "\n";
  if (auto r = catalog::safe_file::write_atomic(marker, text); !r)
    return std::unexpected(marker.string() + ": " + r.error().message());
  return {};
}

std::expected<void, std::string> check_writable(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    const fs::path parent = folder.parent_path();
    std::error_code pec;
    // Only the last folder level may be missing. A path whose parent is gone, as with an unmounted
    // drive, is refused instead of being rebuilt elsewhere.
    if (parent.empty() || parent == folder || !fs::is_directory(parent, pec))
      return std::unexpected(folder.string() + " is not available \u2014 reconnect the drive or choose another folder");
    if (auto c = create_one_level(folder))
      return std::unexpected("can't create " + folder.string() + ": " + sys_text(c));
  }
  // The process id keeps two running processes from sharing a probe, and without a .zvsp extension
  // the probe does not show up in files.
  const fs::path probe = folder / (".ombrevalis-write-test-" + std::to_string(::getpid()));
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    // errno is saved right after the open, before another call can change it.
    const int open_errno = errno;
    if (!out)
      return std::unexpected(folder.string() + " is not writable (is the drive full or read-only?): " +
                             errno_text(open_errno));
    out.put('x');
    // put only fills the stream's buffer; flushing forces the write, so a full drive shows up
    // here.
    out.flush();
    if (!out) {
      const int e = errno;
      out.close();
      fs::remove(probe, ec);
      return std::unexpected(folder.string() + " is not writable (is the drive full or read-only?): " + errno_text(e));
    }
  }
  // The block above has closed the stream by now. A probe that cannot be deleted does not fail the
  // check.
  fs::remove(probe, ec);
  return {};
}

namespace {

// bits_of: the permission bits of a file, which its copy keeps (0600 when
// they cannot be read).
mode_t bits_of(const fs::path& file) {
  struct stat st{};
  // The mask keeps read, write and execute bits and drops the file type and special bits.
  return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0600;
}

}  // namespace

Migration migrate(const fs::path& old_folder, const fs::path& new_folder, Existing existing) {
  Migration m;
  if (existing == Existing::Leave) return m;
  // The list is complete before the first move, so the loop does not walk folders while it changes
  // them. A failure affects one file and the loop goes on.
  for (const auto& path : files(old_folder)) {
    const std::string name = path.filename().string();
    // Canonical names go into their shard even when they lay flat before; other names stay flat,
    // where files accepts any stem.
    const fs::path target = base::valid_utf8(name) && canonical_name(name) ? new_folder / name.substr(0, 2) / name
                                                                      : new_folder / name;
    std::error_code ec;
    if (existing == Existing::Discard) {
      fs::remove(path, ec);
    } else {
      ec = create_one_level(target.parent_path());
      if (!ec) {
        if (is_valid(target.string())) {
          fs::remove(path, ec);
        } else {
          std::error_code rename_ec;
          // A rename replaces a target that exists but is not valid.
          fs::rename(path, target, rename_ec);
          if (rename_ec) {
            // Across drives: copy, then remove the old file.
            std::ifstream in(path, std::ios::binary);
            if (!in) {
              ec = std::error_code(errno, std::generic_category());
            } else {
              std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
              if (in.bad()) {
                ec = std::error_code(errno, std::generic_category());
              } else if (auto w = catalog::safe_file::write_atomic(target, bytes, bits_of(path)); !w) {
                m.errors.push_back(path.string() + ": " + w.error().message());
                // The error text is already recorded, so the common error path below is skipped
                // and the file is not counted.
                continue;
              } else {
                // The old file goes only after the copy has been written. If this removal fails,
                // both copies exist and the error is reported.
                fs::remove(path, ec);
              }
            }
          }
        }
      }
    }
    if (ec) {
      m.errors.push_back(path.string() + ": " + sys_text(ec));
      continue;
    }
    // Counts moved and discarded files, and also old files dropped because the target already had
    // a valid one.
    ++m.handled;
  }
  return m;
}

}  // namespace engine::smart
