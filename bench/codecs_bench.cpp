// Decoding ordinary images at camera size: a 24-megapixel JPEG into the
// working space at full size and at 1/2, 1/4 and 1/8 (DCT scaling), set
// against libjpeg-turbo decoding the same file to 8-bit RGB in process (the
// work djpeg does) and against the djpeg program itself; 16-bit PNG and
// TIFF files of the same size.
#include <benchmark/benchmark.h>

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "codecs/codecs.hpp"
#include "codecs/testing.hpp"

namespace {

constexpr unsigned kW = 6000, kH = 4000;

std::vector<std::uint8_t> rgb8() {
  std::vector<std::uint8_t> s(std::size_t{kW} * kH * 3);
  std::uint32_t noise = 12345;
  for (std::size_t y = 0; y < kH; ++y)
    for (std::size_t x = 0; x < kW; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = s.data() + (y * kW + x) * 3;
      p[0] = static_cast<std::uint8_t>((x / 24 + (noise >> 29)) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y / 16 + x / 40) & 0xFF);
      p[2] = static_cast<std::uint8_t>((x * y / 9000 + (noise >> 28)) & 0xFF);
    }
  return s;
}

const std::vector<std::uint8_t>& jpeg_file() {
  static const std::vector<std::uint8_t> file = [] {
    codecs::testing::JpegOptions o;
    o.quality = 90;
    o.subsample = true;
    return codecs::testing::jpeg(rgb8(), kW, kH, 3, o);
  }();
  return file;
}

const std::filesystem::path& jpeg_path() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "ombrevalis-bench-24mp.jpg";
    const auto& f = jpeg_file();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    return p;
  }();
  return path;
}

std::vector<std::uint16_t> rgb16() {
  const auto s8 = rgb8();
  std::vector<std::uint16_t> s(s8.size());
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(s8[i] * 257 + (i & 0xFF));
  return s;
}

const std::vector<std::uint8_t>& png_file() {
  static const std::vector<std::uint8_t> file = [] {
    const auto s = rgb16();
    std::vector<std::vector<std::uint8_t>> rows(kH);
    for (std::size_t y = 0; y < kH; ++y) {
      rows[y].resize(std::size_t{kW} * 6);
      for (std::size_t i = 0; i < std::size_t{kW} * 3; ++i) {
        const std::uint16_t v = s[y * kW * 3 + i];
        rows[y][2 * i] = static_cast<std::uint8_t>(v >> 8);
        rows[y][2 * i + 1] = static_cast<std::uint8_t>(v);
      }
    }
    return codecs::testing::concat({codecs::testing::png_signature(), codecs::testing::png_ihdr(kW, kH, 16, 2),
                                    codecs::testing::png_idat(rows), codecs::testing::png_chunk("IEND", {})});
  }();
  return file;
}

const std::vector<std::uint8_t>& tiff_file() {
  static const std::vector<std::uint8_t> file = [] {
    const auto s = rgb16();
    tiff::writer::IfdBuilder ifd;
    ifd.set(256, tiff::Value::longs({kW}));
    ifd.set(257, tiff::Value::longs({kH}));
    ifd.set(258, tiff::Value::shorts({16, 16, 16}));
    ifd.set(262, tiff::Value::shorts({2}));
    ifd.set(277, tiff::Value::shorts({3}));
    tiff::writer::StripData strips{64, {}};
    const std::size_t row = std::size_t{kW} * 6;
    for (std::size_t y = 0; y < kH; y += 64) {
      const std::size_t rows = std::min<std::size_t>(64, kH - y);
      std::vector<std::uint8_t> strip(rows * row);
      std::memcpy(strip.data(), reinterpret_cast<const std::uint8_t*>(s.data()) + y * row, strip.size());
      strips.strips.push_back(std::move(strip));
    }
    ifd.set_image(strips);
    return codecs::testing::tiff_file({ifd}, true);
  }();
  return file;
}

codecs::DecodeOptions box(int divisor) {
  codecs::DecodeOptions o;
  if (divisor > 1) o.max_size = std::pair<std::uint32_t, std::uint32_t>{kW / divisor, kH / divisor};
  return o;
}

void BM_JpegToWorking(benchmark::State& state) {
  const auto& file = jpeg_file();
  const auto options = box(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto d = codecs::decode(file, options);
    if (!d) state.SkipWithError(d.error().message().c_str());
    auto w = d->to_working();
    benchmark::DoNotOptimize(w.pixels.data());
  }
  state.SetLabel("1/" + std::to_string(state.range(0)));
}
BENCHMARK(BM_JpegToWorking)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// libjpeg-turbo alone, decoding to 8-bit RGB at the same scale.
void BM_LibjpegRgb(benchmark::State& state) {
  const auto& file = jpeg_file();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    jpeg_decompress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_RGB;
    c.scale_num = static_cast<unsigned>(8 / state.range(0));
    c.scale_denom = 8;
    jpeg_start_decompress(&c);
    out.resize(std::size_t{c.output_width} * c.output_height * 3);
    while (c.output_scanline < c.output_height) {
      JSAMPROW row = out.data() + std::size_t{c.output_scanline} * c.output_width * 3;
      jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("1/" + std::to_string(state.range(0)));
}
BENCHMARK(BM_LibjpegRgb)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The djpeg program on the same file (process start and PPM output to
// /dev/null included).
void BM_DjpegProgram(benchmark::State& state) {
  const std::string cmd = "djpeg -scale 1/" + std::to_string(state.range(0)) + " -outfile /dev/null '" +
                          jpeg_path().string() + "'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("djpeg failed");
  state.SetLabel("1/" + std::to_string(state.range(0)));
}
BENCHMARK(BM_DjpegProgram)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Png16ToWorking(benchmark::State& state) {
  const auto& file = png_file();
  for (auto _ : state) {
    auto d = codecs::decode(file, {});
    if (!d) state.SkipWithError(d.error().message().c_str());
    auto w = d->to_working();
    benchmark::DoNotOptimize(w.pixels.data());
  }
}
BENCHMARK(BM_Png16ToWorking)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tiff16ToWorking(benchmark::State& state) {
  const auto& file = tiff_file();
  for (auto _ : state) {
    auto d = codecs::decode(file, {});
    if (!d) state.SkipWithError(d.error().message().c_str());
    auto w = d->to_working();
    benchmark::DoNotOptimize(w.pixels.data());
  }
}
BENCHMARK(BM_Tiff16ToWorking)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
