/*
 * Feeds one byte string to the readers of this program and aborts when a result breaks a rule they
 * promise. `run` starts with the readers that work in memory, then puts the bytes into a scratch
 * file for the readers that take a path, and compares what both kinds say of the same input. The
 * scratch paths are fixed for the life of the process, so runs within one process must follow one
 * another; the process id in the names keeps parallel processes apart. `seeds` builds well-formed
 * inputs from which mutation can start.
 */
#include "denoise_core/fuzz/target.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/fuzz_seeds.hpp"
#include "denoise/onnx.hpp"
#include "denoise/remote.hpp"
#include "denoise_core/archive.hpp"
#include "denoise_core/manifest.hpp"
#include "denoise_core/product.hpp"
#include "denoise_core/testing.hpp"
#include "faces/testing/onnx_writer.hpp"

namespace denoise_core::fuzz {

namespace {

namespace fs = std::filesystem;

// Aborts in every build, where `assert` would vanish under NDEBUG; a plain return would hide the
// broken rule from the fuzzer.
void check(bool ok) {
  if (!ok) std::abort();
}

// The readers take paths: each input goes through one file of this
// process in the temporary folder.
const fs::path& scratch() {
  static const fs::path p = fs::temp_directory_path() / ("ov-zvdn-fuzz-" + std::to_string(::getpid()) + ".zvdn");
  return p;
}

void put(const fs::path& p, const std::uint8_t* data, std::size_t size) {
  // `trunc` drops what a longer earlier input left behind. The stream's destructor flushes and
  // closes the file, so the bytes are there when `put` returns.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

class Memory final : public product::ByteReader {
 public:
  Memory(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<void, product::ProductError> read_exact(std::span<std::uint8_t> out) override {
    // `at_` never passes `size_`, so the subtraction cannot wrap, while `at_ + out.size()` could
    // for a huge request. A refused read leaves `at_` where it was.
    if (size_ - at_ < out.size()) return std::unexpected(product::ProductError::io("the file ends early"));
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), data_ + at_, out.size());
    at_ += out.size();
    return {};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A read either fails with a text or gives the size asked for, with
// finite values only.
void check_picture(const std::expected<product::Picture, product::ProductError>& r, std::uint64_t w,
                   std::uint64_t h) {
  if (!r) {
    check(!r.error().message().empty());
    return;
  }
  check(r->width == w && r->height == h && r->pixels.size() == w * h);
  for (const auto& px : r->pixels)
    for (float v : px) check(std::isfinite(v) && std::abs(v) <= 65504.0f);
}

// Goes through the real writer and reads the file back, so the seeds follow the format whenever
// the writer changes. The file has a name of its own, apart from the one `run` uses.
std::vector<std::uint8_t> written(std::uint64_t w, std::uint64_t h) {
  const auto picture = product::Picture::from_fn(w, h, [](std::uint64_t x, std::uint64_t y) {
    // The 1 in the divisor keeps pixel (0, 0) finite: it gives (0, 0, 1), and pixel (2, 1) gives
    // (1, 0.25, 0.25).
    return raster::Rgb{static_cast<float>(x) * 0.5f, static_cast<float>(y) * 0.25f, 1.0f / static_cast<float>(x + y + 1)};
  });
  const fs::path p = scratch().parent_path() / ("ov-zvdn-seed-" + std::to_string(::getpid()) + ".zvdn");
  if (!product::write(p, picture, "k")) std::abort();
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove(p, ec);
  return bytes;
}

const fs::path& extracted() {
  static const fs::path p = fs::temp_directory_path() / ("ov-zvdn-fuzz-" + std::to_string(::getpid()) + ".onnx");
  return p;
}

// Gone: the input's files are taken away when the run ends, however it ends.
struct Gone {
  // The overloads taking an error code do not throw on a failed removal, which matters in a
  // destructor. A file that was never made is no error either.
  ~Gone() {
    std::error_code ec;
    fs::remove(scratch(), ec);
    fs::remove(extracted(), ec);
    fs::remove(fs::path(extracted()).replace_extension("part"), ec);
  }
};

// The model readers on the same bytes: the ONNX reader, the manifest
// reader and the remote answer's payload, each ending in a value or a
// reason.
void model_readers(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto net = denoise::onnx::read_bytes(bytes);
  if (!net) check(!net.error().detail().empty());
  auto m = manifest::parse(bytes);
  // A manifest that `parse` returns must pass `validate` once more, and its tile range is stated
  // here separately so that a loosened rule there shows up.
  if (m) check(manifest::validate(*m).has_value() && m->tile >= 64 && m->tile <= 2048);
  else check(!m.error().text().empty());
  auto samples = denoise::remote::unpack(bytes, 64);
  if (samples) {
    check(samples->size() == 64);
    for (const float v : *samples) check(std::isfinite(v));
  }
}

// stored_zip: an archive of one stored member.
std::vector<std::uint8_t> stored_zip(const std::string& name, const std::string& body) {
  const std::string z = denoise_core::testing::stored_zip(name, body);
  return {z.begin(), z.end()};
}

// A 1x1 convolution takes 4 channels to 12, hence 12 * 4 = 48 weights; DepthToSpace with block
// size 2 then folds the 12 channels into 12 / (2 * 2) = 3, the count declared for `y`.
std::vector<std::uint8_t> tiny_model() {
  using namespace faces::testing;
  Proto g;
  g.msg(11, value_info("x", 1, {1, 4, "H", "W"}));
  g.msg(12, value_info("y", 1, {1, 3, "H", "W"}));
  g.msg(5, weight_f32("w", {12, 4, 1, 1}, std::vector<float>(48, 0.25f)));
  g.msg(1, node("Conv", {"x", "w"}, {"c"}));
  g.msg(1, node("DepthToSpace", {"c"}, {"y"}, {attr_int("blocksize", 2), attr_string("mode", "CRD")}));
  const std::string bytes = model(g);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

int run(const std::uint8_t* data, std::size_t size) {
  model_readers(data, size);
  Memory in(data, size);
  auto start = product::read_start(in);
  if (start) {
    const auto& h = start->header;
    check(h.width >= 1 && h.width <= product::kMaxSide && h.height >= 1 && h.height <= product::kMaxSide);
    check(h.width * h.height <= product::kMaxPixels && h.strip == product::kStripRows);
    // One strip for every 128 rows begun: 300 rows give (300 + 127) / 128 = 3 strips, and 1 row
    // gives 1.
    check(start->strips.size() == (h.height + 127) / 128);
  }
  put(scratch(), data, size);
  // Declared right after the file is written, so the early return below also removes it.
  const Gone gone;
  // The same file as a model archive: a member of at most 4 KiB.
  auto member = archive::extract(scratch(), "model.onnx", extracted(), 4096);
  // The size reported must be the size on disk. After a failure no half-written `.part` file may
  // stay behind.
  if (member) check(*member <= 4096 && fs::file_size(extracted()) == *member);
  else check(!fs::exists(fs::path(extracted()).replace_extension("part")));
  const bool current = product::is_current(scratch(), "k");
  auto header = product::read_header_at(scratch());
  // The reader of paths and the reader of memory must accept and refuse the same inputs.
  check(header.has_value() == start.has_value());
  // This holds in one direction only: a current file must have a valid start and exactly the
  // length it declares, but a file that is not current may still have a valid header.
  if (current) check(start && start->total == size);
  if (!header) return 0;
  // Reduced by 64 the output stays small whatever size the header claims.
  const std::uint64_t w = header->width, h = header->height;
  // The reduced size rounds up, so no side becomes 0: 70 by 5 pixels give 2 by 1.
  check_picture(product::read(scratch(), "k", 64), (w + 63) / 64, (h + 63) / 64);
  if (w >= 3 && h >= 3) {
    // Sides of at least 3 leave a window of at least 2 by 2, so halving gives at least one pixel.
    // For 9 by 300 the window is 8 by 200 and the result 4 by 100; its 200 rows run past the first
    // strip of 128.
    const product::Window window{1, 1, std::min<std::uint64_t>(w - 1, 40), std::min<std::uint64_t>(h - 1, 200)};
    check_picture(product::read_window(scratch(), "k", window, 2), window.width / 2, window.height / 2);
  }
  return 0;
}

std::vector<Seed> seeds() {
  const std::string manifest_text =
      R"({"id":"m1","name":"M","version":"1","domain":"bayerToRgb","tile":256,"overlap":32,)"
      R"("gain":{"kind":"matchMean","nominal":1.0,"max_deviation":0.1}})";
  const auto model = tiny_model();
  return {{"one.zvdn", written(1, 1)},
          {"strips.zvdn", written(9, 300)},
          {"wide.zvdn", written(70, 5)},
          {"model.onnx", model},
          {"denoise-model.json", {manifest_text.begin(), manifest_text.end()}},
          {"model.zip", stored_zip("models/model.onnx", std::string(model.begin(), model.end()))}};
}

int write_seeds_from_env() {
  return base::fuzz::write_seeds_from_env(seeds());
}

}  // namespace denoise_core::fuzz
