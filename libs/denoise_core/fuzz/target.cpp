#include "denoise_core/fuzz/target.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "denoise_core/product.hpp"

namespace denoise_core::fuzz {

namespace {

namespace fs = std::filesystem;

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
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

class Memory final : public product::ByteReader {
 public:
  Memory(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<void, product::ProductError> read_exact(std::span<std::uint8_t> out) override {
    if (size_ - at_ < out.size()) return std::unexpected(product::ProductError::io("the file ends early"));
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

std::vector<std::uint8_t> written(std::uint64_t w, std::uint64_t h) {
  const auto picture = product::Picture::from_fn(w, h, [](std::uint64_t x, std::uint64_t y) {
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

// Gone: the input's file is taken away when the run ends, however it ends.
struct Gone {
  ~Gone() {
    std::error_code ec;
    fs::remove(scratch(), ec);
  }
};

}  // namespace

int run(const std::uint8_t* data, std::size_t size) {
  Memory in(data, size);
  auto start = product::read_start(in);
  if (start) {
    const auto& h = start->header;
    check(h.width >= 1 && h.width <= product::kMaxSide && h.height >= 1 && h.height <= product::kMaxSide);
    check(h.width * h.height <= product::kMaxPixels && h.strip == product::kStripRows);
    check(start->strips.size() == (h.height + 127) / 128);
  }
  put(scratch(), data, size);
  const Gone gone;
  const bool current = product::is_current(scratch(), "k");
  auto header = product::read_header_at(scratch());
  check(header.has_value() == start.has_value());
  if (current) check(start && start->total == size);
  if (!header) return 0;
  // Reduced by 64 the output stays small whatever size the header claims.
  const std::uint64_t w = header->width, h = header->height;
  check_picture(product::read(scratch(), "k", 64), (w + 63) / 64, (h + 63) / 64);
  if (w >= 3 && h >= 3) {
    const product::Window window{1, 1, std::min<std::uint64_t>(w - 1, 40), std::min<std::uint64_t>(h - 1, 200)};
    check_picture(product::read_window(scratch(), "k", window, 2), window.width / 2, window.height / 2);
  }
  return 0;
}

std::vector<Seed> seeds() {
  return {{"one.zvdn", written(1, 1)}, {"strips.zvdn", written(9, 300)}, {"wide.zvdn", written(70, 5)}};
}

int write_seeds_from_env() {
  const char* dir = std::getenv("OV_FUZZ_WRITE_SEEDS");
  if (!dir || !*dir) return 0;
  fs::create_directories(dir);
  for (const auto& [name, data] : seeds()) {
    std::ofstream out(fs::path(dir) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::exit(0);
}

}  // namespace denoise_core::fuzz
