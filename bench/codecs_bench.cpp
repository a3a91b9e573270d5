// Decoding and encoding ordinary images at camera size.
//
// Decoding: a 24-megapixel JPEG into the working space at full size and at
// 1/2, 1/4 and 1/8 (DCT scaling), set against libjpeg-turbo decoding the
// same file to 8-bit RGB in process (the work djpeg does) and against the
// djpeg program itself; 16-bit PNG and TIFF files of the same size.
//
// Encoding: the program's parallel baseline JPEG encoder at quality 90 on
// 24 megapixels (4:4:4 and 4:2:0) against libjpeg-turbo in process and the
// cjpeg program on the same pixels, and on a camera's photograph (the
// corpus's Canon JPEG scaled up with grain) against libjpeg-turbo,
// alternated on one thread (BM_JpegEncodePhotoPairs); PNG, TIFF and PSD at 24 megapixels,
// lossless WebP, AVIF and JPEG XL at 6 megapixels.
//
// HEIF: a 12-megapixel phone HEIC (a grid of 48 HEVC tiles, from the sample
// files beside the checkout) decoded on one thread and with its tiles in
// parallel, to the front end's 16-bit RGB and on into the working space;
// the heif-convert program writing the same picture as PNG.
//
// Notes. Baseline JPEG encode, 24 megapixels q90, on a 15-core AMD EPYC
// virtual machine shared with two other builds (load average 4-14 during
// the one-core runs, 5-6 during the 13-core ones). Five alternating pairs
// of processes, the code before the vector strip conversion and DCT
// against the code after, each process also timing libjpeg-turbo in
// process (the work of cjpeg without the PPM read) and the cjpeg program;
// medians, and medians of the ratios within a process. Processor time of
// the encoding thread on one core (taskset -c 5), elapsed time on 13:
//                                     4:4:4          4:2:0
//   one core, before                  343 ms         238 ms
//   one core, after                   237 ms         151 ms
//   libjpeg-turbo in process          133-136 ms     79-82 ms
//   cjpeg program (elapsed)           146 ms         88 ms
//   after / libjpeg-turbo             1.66x          1.85x   (before 2.79x, 3.39x)
//   after / cjpeg program             1.56x          1.70x   (before 2.34x, 2.82x)
//   13 cores, before / after          39.7 / 28.6 ms 33.5 / 16.4 ms
//   13 cores, after / libjpeg-turbo   0.22x          0.22x   (before 0.29x, 0.43x)
// The bytes written are the same as before.
//
// Eight lanes (AVX2, chosen at run time; the four-lane code stays where the
// processor lacks it): the transform and quantisation of a block read
// straight from the strip and transposed in registers, the non-zero
// coefficients found in natural order and mapped to zigzag order by table,
// RGB split into channels with byte shuffles and converted eight pixels at
// a time, the 2 x 2 chroma sums taken in integers (exact, so the same
// floats), and the coded bytes written into a buffer grown ahead of each
// MCU; the quantisation without the 16-bit limit, which 8-bit samples
// never reach. Five alternating pairs of processes on one core (taskset -c
// 5), before against after, libjpeg-turbo timed in the same processes;
// medians (ratios: medians of the per-process ratios):
//                                     4:4:4          4:2:0
//   one core, before                  168.2 ms       106.3 ms
//   one core, after                   133.0 ms       79.6 ms
//   libjpeg-turbo in process          102-104 ms     64-65 ms
//   after / libjpeg-turbo             1.25x          1.24x   (before 1.62x, 1.66x)
//   15 cores (loaded), after          73.8 ms        40.8 ms  (before 108.1, 57.6)
//   15 cores, after / libjpeg-turbo   0.72x          0.61x   (before 1.06x, 0.91x)
// (the 15-core figures are of the code before the limit was dropped).
// The bytes are the same as before, with eight lanes and with four (the
// tests pin them).
//
// JPEG decode into the working space on one core (taskset -c 5), the
// program's road (decode, then into_working) on the 24-megapixel 4:2:0
// file, five alternating pairs before/after the eight-lane table lookups
// (8-bit samples to linear light, gathered from the three channels' tables
// joined) and the eight-lane matrix to Rec.2020 (interleaved pixels taken
// apart by blends and lane permutes, the same products and sums in the
// same order, so the same floats), libjpeg-turbo's RGB decode timed in the
// same processes (and the decoder's 8-bit buffer no longer cleared first:
// every row is written, and the rows of a decode that stops early are
// cleared after it):
//                                     before       after
//   buffers kept (as the program)     211.9 ms     135.6 ms
//   libjpeg-turbo RGB                 63-64 ms
//   kept / libjpeg-turbo              3.43x        2.16x
// (With fresh buffers every run the times are those of the system's page
// clearing, 0.26-0.56 s either way.)
// What is left is the two passes over the 288 MB float picture (tables,
// then matrix), each bound by memory; libjpeg-turbo writes 72 MB of bytes.
//
// PNG encode, 8-bit RGB at 24 megapixels: the rows filtered (each row's
// filter chosen by the least sum of signed magnitudes, the candidates on
// vectors) and compressed at level 3 in blocks of about 256 KiB on the
// pool, the blocks joined into one zlib stream (sync-flushed raw deflate,
// Adler-32 combined), against libpng doing all of it on one thread before.
// Five alternating pairs of processes, `vips copy` to PNG (vips 8.14,
// process start and PPM read included) in the same processes; medians:
//                                     one core     15 cores (loaded)
//   before (libpng, one thread)       2030 ms      2113 ms
//   after                             1681 ms      890 ms (544 ms quieter)
//   after / before, paired            0.83x        0.41x
//   vips copy (default, 53.2 MB)      1928 ms      2569 ms
//   vips copy [compression=3], 48.7MB 1551 ms      1728 ms
//   after / vips copy                 0.88x        0.34x   (before 1.06x, 0.78x)
//   after / vips at level 3           1.08x        0.54x
// The file is 27.0 MB (vips writes unfiltered rows, hence its sizes).
//
// JPEG encode, one core (taskset -c 14), five alternating pairs of
// processes before/after the quantisation as trunc(x + copysign(0.5 -
// 2^-25, x)) (checked against the rounding before on every float below
// 65536), the bit writer without re-masking, and the conversion of 32 MCUs
// at a time (their floats coded while still in the first-level cache),
// libjpeg-turbo in the same processes; medians:
//                                     4:4:4          4:2:0
//   one core, before                  133-143 ms     79.6-80.2 ms
//   one core, after                   112-114 ms     67.5-68.0 ms
//   libjpeg-turbo in process          101-104 ms     63.7-67.3 ms
//   after / libjpeg-turbo             1.11x          1.05x   (before 1.30x, 1.23x)
// The bytes are the same as before (the tests pin them).
//
// JPEG decode into the working space (BM_JpegIntoWorking/1, now with
// DecodeOptions::working as the program asks): the tables to linear light
// and the matrix folded into one table per channel (column c of the matrix
// times the channel's value, so (m0 p0 + m1 p1) + m2 p2 are the very
// products and sums of the two passes) and the picture written once,
// streamed past the caches. Three alternating pairs, taskset -c 14,
// min_time 3 s (the first run's page faults amortised):
//   before                            132-144 ms
//   after                             88-100 ms
//   libjpeg-turbo RGB, same processes 58-78 ms
//   after / libjpeg-turbo             1.46x (1.13x-1.47x)   (before 2.2-2.4x)
// What is left is libjpeg-turbo's own decode (two thirds) and the one
// write of the 288 MB float picture.
//
// HEIF front end on one core (BM_Heic12MpFrontEnd/1, the 12-megapixel
// iPhone HEIC: a grid of 8 x 6 tiles with a quarter-turn irot), three
// alternating processes before/after the conversion laying out a lone
// rotation itself (no second 16-bit picture) and the grid decoded a band
// of tiles at a time, each band converted as it comes and let go;
// heif-convert writing the same picture as Y4M (its leanest output: PNG
// takes it 3.4 s) in the same loop, peak resident size by /usr/bin/time:
//                                     time            peak resident
//   before                            739-763 ms      195 MB
//   after                             643-658 ms      93 MB
//   heif-convert to Y4M (elapsed)     780-820 ms      80 MB
//   after / heif-convert              0.80-0.83x      1.17x   (before 0.93-0.98x, 2.45x)
// On all 15 cores (loaded): 365-420 ms against 355-406 ms before, peak
// 124-127 MB against 152-156 MB (more bands at once keep the threads busy).
//
// HEIF peak as a whole process (BM_HeicPeakPairs, a fresh process each
// side, five alternating pairs, load 17-32): the grid's tiles converted one
// by one straight from the decoder's planes (no 16-bit copy of a tile), as
// many in flight as fit in a 16th of the RGB picture (each about 1.5 MiB
// of decoder state for a 512 x 512 tile: two at a time for a 12-megapixel
// photo; the figures that follow are of one at a time, a 32nd, which is
// 3 % smaller and half as fast on 13 cores: two give 86.5 MiB, 1.115x, on
// 13 cores at load 3). The iPhone 13 Pro Max HEIC: 84.4 MiB against heif-convert's
// 78.0 MiB on one core, 1.08x (before 90.9 MiB, 1.16x), and 84.4 against
// 77.6 MiB on 13 cores, 1.09x (before 110.8 MiB, 1.43x). What is left is
// the 16-bit RGB picture (69.8 MiB), the program's libraries (11.4 MiB
// resident before any work, heif-convert's 7.0 MiB), the file (2.1 MiB)
// and one tile. The other phones' photos: 1.37-1.40x (before 1.46-1.48x on
// one core, 1.72-1.79x on 13), where heif-convert holds less than our
// 16-bit RGB picture alone. The price: on 13 cores the 12-megapixel decode
// runs one tile at a time, about its one-core time (see docs/performance.md).
//
// Again on 29 December (BM_HeicPeakPairs, five alternating pairs, load
// 46-62): the iPhone 13 Pro Max HEIC 84.5 MiB against 78.1 MiB on one
// core, 1.08x; 86.4 against 77.6 MiB on 13 cores, 1.11x (1.107-1.115).
// The other phones' photos 1.37-1.39x on one core, 1.40-1.44x on 13: their
// 16-bit RGB pictures alone outweigh heif-convert's whole process. The
// page map as the decode returns: the picture, 10.9 MiB of code and
// libraries, the file and what the allocator keeps of the tiles' decoder
// state; the last tile's state (0.75 MiB) makes the peak. Handing the
// freed state back after each tile (malloc_trim) saves about 1 MiB on 13
// cores (1.10x) but takes 170-210 ms a call in a fragmented heap.
//
// With libavif opened on the first AVIF read or write instead of loaded
// with the program (23 libraries, 1.9 MiB of their pages fewer; five
// pairs, load 12-15): the iPhone 13 Pro Max HEIC 82.6 against 77.8 MiB on
// one core, 1.06x (1.06-1.07), and 84.2 against 77.4 MiB on 13 cores,
// 1.09x (1.08-1.09). The other phones' photos 1.35-1.36x on one core and
// 1.38-1.40x on 13: heif-convert's whole process (59.5 MiB for the other
// 12-megapixel iPhone photo) is smaller than the 16-bit RGB picture alone
// (69.8 MiB), so 1.1x is out of reach there while the front end's picture
// is 16-bit RGB. The decode's time did not change (BM_Heic12MpFrontEnd,
// five runs alternated with the code before: 665 against 668 ms on one
// core, 306 against 310 ms on 13).
#include <benchmark/benchmark.h>

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/buffers.hpp"
#include "base/parallel.hpp"
#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/encode.hpp"
#include "codecs/jpeg_par.hpp"
#include "codecs/jxl_encode.hpp"
#include "codecs/testing.hpp"
#include "heif/heif.hpp"
#include "camera_photo.hpp"
#include "pairs.hpp"
#include "peers.hpp"
#include "processes.hpp"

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

// The program's own road at full size: the decoded picture moved into the
// working space (into_working), with large buffers kept for reuse as the
// program keeps them (Arg 1) and without (Arg 0).
void BM_JpegIntoWorking(benchmark::State& state) {
  const auto& file = jpeg_file();
  base::buffers::set_limit(state.range(0) != 0 ? std::uint64_t{1} << 30 : 0);
  codecs::DecodeOptions options;
  options.working = true;  // as the program asks
  for (auto _ : state) {
    auto d = codecs::decode(file, options);
    if (!d) state.SkipWithError(d.error().message().c_str());
    auto w = std::move(*d).into_working();
    benchmark::DoNotOptimize(w.pixels.data());
  }
  base::buffers::set_limit(0);
  state.SetLabel(state.range(0) != 0 ? "buffers kept" : "fresh buffers");
}
BENCHMARK(BM_JpegIntoWorking)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// ---- encoding

const std::vector<std::uint8_t>& pixels24() {
  static const std::vector<std::uint8_t> p = rgb8();
  return p;
}

void BM_JpegEncodeParallel(benchmark::State& state) {
  const auto& px = pixels24();
  const auto chroma = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto f = codecs::jpeg_par::encode(px, kW, kH, 3, 90, chroma, {});
    benchmark::DoNotOptimize(f.data());
  }
  state.SetLabel(chroma ? "q90 4:2:0" : "q90 4:4:4");
}
BENCHMARK(BM_JpegEncodeParallel)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// libjpeg_encode: libjpeg-turbo's baseline JPEG of 8-bit RGB pixels at
// quality 90 (4:2:0 with `sub`, else 4:4:4), the work of cjpeg without
// reading its input; the file's size.
std::size_t libjpeg_encode(const std::vector<std::uint8_t>& px, unsigned width, unsigned height, bool sub) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = sub ? 2 : 1;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(px.data()) + std::size_t{c.next_scanline} * width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(out);
  return size;
}

// libjpeg-turbo alone on the same pixels, quality 90, the same sampling.
void BM_JpegEncodeLibjpeg(benchmark::State& state) {
  const auto& px = pixels24();
  const bool sub = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(libjpeg_encode(px, kW, kH, sub));
  state.SetLabel(sub ? "q90 4:2:0" : "q90 4:4:4");
}
BENCHMARK(BM_JpegEncodeLibjpeg)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A camera's photograph (bench/camera_photo.hpp: the corpus's Canon JPEG
// scaled up to 24 megapixels with grain) coded at quality 90 (4:2:0 with
// argument 2, 4:4:4 with 0) by our encoder on one thread and by
// libjpeg-turbo in the same process, alternately (ours first in even
// iterations); processor time of the calling thread. Counters: the medians
// (ms), the median of the per-iteration ratios with its range, and the two
// file sizes. Run it under `taskset -c N` for the one-core row. Our file
// is read back by djpeg once (when installed) and must decode.
void BM_JpegEncodePhotoPairs(benchmark::State& state) {
  const auto& photo = bench::camera_photo();
  if (photo.rgb.empty()) return state.SkipWithError("the corpus camera photo is not available");
  const unsigned w = bench::CameraPhoto::kWidth, h = bench::CameraPhoto::kHeight;
  const bool sub = state.range(0) != 0;
  std::vector<double> ours, peer, ratio;
  std::size_t ours_size = 0, peer_size = 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    base::ThreadLimit one(1);
    double a = 0, b = 0;
    const auto run_ours = [&] {
      const double t0 = bench::thread_cpu_s();
      auto f = codecs::jpeg_par::encode(photo.rgb, w, h, 3, 90, sub ? 2 : 0, {});
      a = bench::thread_cpu_s() - t0;
      ours_size = f.size();
    };
    const auto run_peer = [&] {
      const double t0 = bench::thread_cpu_s();
      peer_size = libjpeg_encode(photo.rgb, w, h, sub);
      b = bench::thread_cpu_s() - t0;
    };
    bench::alternately(i++, run_ours, run_peer);
    ours.push_back(a), peer.push_back(b), ratio.push_back(a / b);
    state.SetIterationTime(a);
  }
  if (bench::has_program("djpeg")) {
    const auto f = codecs::jpeg_par::encode(photo.rgb, w, h, 3, 90, sub ? 2 : 0, {});
    const auto path = std::filesystem::temp_directory_path() / "ombrevalis-bench-photo.jpg";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    const bool read = std::system(("djpeg '" + path.string() + "' > /dev/null").c_str()) == 0;
    std::filesystem::remove(path);
    if (!read) return state.SkipWithError("djpeg did not read our file");
  }
  state.counters["ours_ms"] = bench::median(ours) * 1e3;
  state.counters["libjpeg_ms"] = bench::median(peer) * 1e3;
  state.counters["ratio"] = bench::median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["ours_MB"] = static_cast<double>(ours_size) / 1e6;
  state.counters["libjpeg_MB"] = static_cast<double>(peer_size) / 1e6;
  state.SetLabel(sub ? "camera photo q90 4:2:0" : "camera photo q90 4:4:4");
}
BENCHMARK(BM_JpegEncodePhotoPairs)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(11);

// ppm_path: the 24-megapixel pixels as a PPM file, for the programs.
const std::filesystem::path& ppm_path() {
  static const std::filesystem::path ppm = [] {
    auto p = std::filesystem::temp_directory_path() / "ombrevalis-bench-24mp.ppm";
    std::ofstream out(p, std::ios::binary);
    out << "P6\n" << kW << " " << kH << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels24().data()), static_cast<std::streamsize>(pixels24().size()));
    return p;
  }();
  return ppm;
}

// The cjpeg program on the same pixels (a PPM file; process start included).
void BM_CjpegProgram(benchmark::State& state) {
  const std::filesystem::path& ppm = ppm_path();
  const std::string cmd = "cjpeg -quality 90 -sample " + std::string(state.range(0) ? "2x2" : "1x1") +
                          " -outfile /dev/null '" + ppm.string() + "'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cjpeg failed");
  state.SetLabel(state.range(0) ? "q90 4:2:0" : "q90 4:4:4");
}
BENCHMARK(BM_CjpegProgram)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

codecs::encode::EncodeImage image24() {
  return codecs::encode::EncodeImage{std::span<const std::uint8_t>(pixels24()), kW, kH, 3};
}
codecs::encode::EncodeImage image6() {
  // The top quarter of the rows: 6000 x 1000.
  return codecs::encode::EncodeImage{std::span<const std::uint8_t>(pixels24()).first(std::size_t{kW} * 1000 * 3), kW,
                                     1000, 3};
}

template <class F>
void run_encoder(benchmark::State& state, F&& encode) {
  for (auto _ : state) {
    auto f = encode();
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(f->data());
    state.counters["file_MB"] = static_cast<double>(f->size()) / 1e6;
  }
}

void BM_EncodePng8(benchmark::State& s) { run_encoder(s, [] { return codecs::encode::encode_png(image24(), {}); }); }
BENCHMARK(BM_EncodePng8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The vips program writing the same pixels as PNG (`vips copy`, its
// default compression, and at the program's level 3; process start and the
// PPM read included); skipped without vips.
void BM_VipsCopyPng(benchmark::State& state) {
  if (std::system("command -v vips >/dev/null 2>&1") != 0) {
    state.SkipWithError("vips is not installed");
    return;
  }
  const auto out = std::filesystem::temp_directory_path() / "ombrevalis-bench-vips.png";
  const std::string cmd = "vips copy '" + ppm_path().string() + "' '" + out.string() +
                          (state.range(0) != 0 ? "[compression=3]'" : "'");
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("vips failed");
  std::error_code ec;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(out, ec)) / 1e6;
  std::filesystem::remove(out);
  state.SetLabel(state.range(0) != 0 ? "compression 3" : "default compression");
}
BENCHMARK(BM_VipsCopyPng)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeTiff16Deflate(benchmark::State& s) {
  static const std::vector<std::uint16_t> s16 = rgb16();
  run_encoder(s, [] {
    return codecs::encode::encode_tiff({std::span<const std::uint16_t>(s16), kW, kH, 3},
                                       codecs::encode::TiffCompression::Deflate, {});
  });
}
BENCHMARK(BM_EncodeTiff16Deflate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodePsd8(benchmark::State& s) { run_encoder(s, [] { return codecs::encode::encode_psd(image24(), {}); }); }
BENCHMARK(BM_EncodePsd8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeWebpLossless6MP(benchmark::State& s) {
  run_encoder(s, [] { return codecs::encode::encode_webp_lossless(image6(), {}); });
}
BENCHMARK(BM_EncodeWebpLossless6MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_EncodeAvif6MP(benchmark::State& s) {
  run_encoder(s, [] { return codecs::encode::encode_avif(image6(), 80, 8, {}); });
}
BENCHMARK(BM_EncodeAvif6MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_EncodeJxl6MP(benchmark::State& s) {
  run_encoder(s, [] { return codecs::jxl_encode::encode_jxl(image6(), {}, {}); });
}
BENCHMARK(BM_EncodeJxl6MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- HEIF ----

std::filesystem::path heic_path() { return base::testing::corpus_dir() / "heif/exif-samples-iphone_13_pro_max.HEIC"; }

const std::vector<std::uint8_t>& heic_file() {
  static const std::vector<std::uint8_t> file = [] {
    return std::filesystem::exists(heic_path()) ? codecs::testing::read(heic_path()) : std::vector<std::uint8_t>{};
  }();
  return file;
}

// Argument: threads (0: all).
void BM_Heic12MpFrontEnd(benchmark::State& state) {
  const auto& file = heic_file();
  if (file.empty()) return state.SkipWithError("sample HEIC not found");
  std::optional<base::ThreadLimit> limit;
  if (state.range(0) > 0) limit.emplace(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = heif::decode(file, heif::Options{});
    if (!d) return state.SkipWithError(d.error().message().c_str());
    benchmark::DoNotOptimize(d->pixels.data());
  }
  state.SetLabel(state.range(0) > 0 ? std::to_string(state.range(0)) + " thread(s)" : "all threads");
}
BENCHMARK(BM_Heic12MpFrontEnd)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Heic12MpToWorking(benchmark::State& state) {
  const auto& file = heic_file();
  if (file.empty()) return state.SkipWithError("sample HEIC not found");
  std::optional<base::ThreadLimit> limit;
  if (state.range(0) > 0) limit.emplace(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = codecs::decode(file, {});
    if (!d) return state.SkipWithError(d.error().message().c_str());
    auto w = d->to_working();
    benchmark::DoNotOptimize(w.pixels.data());
  }
  state.SetLabel(state.range(0) > 0 ? std::to_string(state.range(0)) + " thread(s)" : "all threads");
}
BENCHMARK(BM_Heic12MpToWorking)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeifConvertProgram(benchmark::State& state) {
  if (heic_file().empty()) return state.SkipWithError("sample HEIC not found");
  const auto out = std::filesystem::temp_directory_path() / "ombrevalis-bench-heic.png";
  const std::string cmd = "heif-convert '" + heic_path().string() + "' '" + out.string() + "' >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("heif-convert failed");
  std::filesystem::remove(out);
}
BENCHMARK(BM_HeifConvertProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

constexpr const char* kHeicChild = "OMBREVALIS_BENCH_HEIC_PEAK";

// BM_HeicPeakChild: what a fresh process of this program runs for the row
// below (skipped unless started with the HEIC's path): the file read into
// memory, as the loader does, and decoded to the front end's RGB picture.
void BM_HeicPeakChild(benchmark::State& state) {
  const char* path = std::getenv(kHeicChild);
  if (!path) return state.SkipWithError("run by BM_HeicPeakPairs in a process of its own");
  for (auto _ : state) {
    const auto bytes = codecs::testing::read(path);
    auto d = heif::decode(bytes, heif::Options{});
    if (!d) std::_Exit(1);
    benchmark::DoNotOptimize(d->pixels.data());
  }
}
BENCHMARK(BM_HeicPeakChild)->Unit(benchmark::kMillisecond)->Iterations(1);

// The phones' HEICs of the sample files the peak rows decode: the
// 12-megapixel iPhone photo above, another iPhone's, a Nokia's 16-megapixel
// HDR photo and a 20-megapixel one.
const char* const kPhoneHeics[] = {"exif-samples-iphone_13_pro_max.HEIC", "mde-IMG_2927.HEIC",
                                   "exif-samples-HMD_Nokia_8.3_5G_hdr.heif", "nom-exif-exif-one-entry.heic"};

// Peak resident size of decoding a phone's HEIC (argument: which of
// kPhoneHeics) in a fresh process (BM_HeicPeakChild) against heif-convert
// writing it as Y4M (its leanest output, the decoded planes as they are)
// to /dev/shm, in alternating pairs (OMBREVALIS_BENCH_PAIRS, 5). Run it
// under `taskset -c N` for one core; both sides then see the same cores.
void BM_HeicPeakPairs(benchmark::State& state) {
  if (std::getenv(kHeicChild)) return state.SkipWithError("the child runs BM_HeicPeakChild only");
  const std::string name = kPhoneHeics[state.range(0)];
  const auto path = base::testing::corpus_dir() / "heif" / name;
  if (!std::filesystem::exists(path)) return state.SkipWithError("sample HEIC not found");
  const auto dir = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                         : std::filesystem::temp_directory_path();
  const std::string out = (dir / ("ov-heic-peak-" + std::to_string(::getpid()) + ".y4m")).string();
  const bool peer_there = bench::has_program("heif-convert");
  std::string env = kHeicChild;
  env.append("=").append(path.string());
  bench::peak_pairs(
      state, [&] { return bench::run_self("BM_HeicPeakChild", env); },
      [&]() -> std::optional<bench::Usage> {
        if (!peer_there) return std::nullopt;
        return bench::run_quiet({"heif-convert", path.string(), out});
      });
  std::filesystem::remove(out);
  state.SetLabel(name);
}
BENCHMARK(BM_HeicPeakPairs)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
