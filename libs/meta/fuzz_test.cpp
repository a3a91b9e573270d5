// Randomised robustness runs of the metadata readers (label "slow"): mutated
// packets, EXIF blocks, containers, IIM blocks and GPX files must never
// crash a reader, and what the XMP reader accepts must survive the writer
// and the merge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/testing.hpp"
#include "meta/container.hpp"
#include "meta/cr3.hpp"
#include "meta/exif.hpp"
#include "meta/extract.hpp"
#include "meta/gpx.hpp"
#include "meta/iptc.hpp"
#include "meta/tags.hpp"
#include "meta/testing.hpp"
#include "meta/xmp.hpp"
#include "meta/xmp_merge.hpp"

namespace {

using namespace meta::testing;

int rounds() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  if (budget && std::string(budget) == "long") return 200000;
  return 20000;
}

// mutate changes a few bytes, inserts or deletes a run, or cuts the input.
Buf mutate(const Buf& seed, std::mt19937_64& rng) {
  Buf b = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t n = b.size();
    switch (rng() % 6) {
      case 0:
        if (n) b[rng() % n] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        if (n) b[rng() % n] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2: {
        const std::size_t at = n ? rng() % (n + 1) : 0;
        const std::size_t len = 1 + rng() % 16;
        Buf ins(len);
        for (auto& c : ins) c = static_cast<std::uint8_t>("<>&;/=\"'\0\xFF:rdf"[rng() % 16]);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
        break;
      }
      case 3:
        if (n > 1) {
          const std::size_t at = rng() % n;
          const std::size_t len = std::min<std::size_t>(1 + rng() % 32, n - at);
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        break;
      case 4:
        if (n) b.resize(rng() % n);
        break;
      default:
        if (n >= 4) {  // a lying 16- or 32-bit number
          const std::size_t at = rng() % (n - 3);
          for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(k == 0 ? 0xFF : rng());
        }
        break;
    }
  }
  return b;
}

std::vector<Buf> corpus_seeds(const std::vector<std::string>& subs, std::size_t max_size) {
  std::vector<Buf> out;
  for (const auto& sub : subs) {
    const auto dir = base::testing::corpus_dir() / sub;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.file_size() <= max_size) out.push_back(read_file(e.path()));
      if (out.size() >= 40) return out;
    }
  }
  return out;
}

std::vector<Buf> xmp_seeds() {
  meta::Metadata m;
  m.make = "Canon";
  m.title = "T";
  m.keywords = {"a", "b"};
  m.gps = meta::Gps{1, 2, 3};
  m.flash = meta::Flash{25, true};
  m.lens_spec = std::array<double, 4>{24, 70, 2.8, 4};
  std::vector<Buf> seeds = {bytes(meta::xmp::write_xmp(m, std::string("{\"a\":1}"))),
                            bytes("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/"
                                  "22-rdf-syntax-ns#'><rdf:Description xmlns:mwg-rs='http://www.metadataworkinggroup.com/"
                                  "schemas/regions/' xmlns:stArea='http://ns.adobe.com/xmp/sType/Area#'><mwg-rs:Regions "
                                  "rdf:parseType='Resource'><mwg-rs:RegionList><rdf:Bag><rdf:li rdf:parseType='Resource'>"
                                  "<mwg-rs:Area stArea:x='0.5' stArea:y='0.5' stArea:w='0.1' stArea:h='0.1'/></rdf:li>"
                                  "</rdf:Bag></mwg-rs:RegionList></mwg-rs:Regions></rdf:Description></rdf:RDF></x:xmpmeta>")};
  for (Buf& b : corpus_seeds({"xmp"}, 64 * 1024)) {
    if (b.size() > 2 && b[0] != 0xFF) seeds.push_back(std::move(b));
  }
  return seeds;
}

TEST(MetaFuzz, XmpReaderAndMerge) {
  std::mt19937_64 rng(20240315);
  const auto seeds = xmp_seeds();
  const std::string fresh = meta::xmp::write_xmp_zv(meta::Metadata{}, {{"settings", "{}"}});
  for (int k = 0; k < rounds(); ++k) {
    const Buf b = mutate(seeds[static_cast<std::size_t>(k) % seeds.size()], rng);
    const std::string text(b.begin(), b.end());
    auto parsed = meta::xmp::parse_xmp(text);
    if (parsed) {
      // What was read writes a packet that reads back.
      auto again = meta::xmp::parse_xmp(meta::xmp::write_xmp(parsed->metadata, parsed->settings));
      ASSERT_TRUE(again) << again.error().message();
    }
    auto merged = meta::xmp_merge::merge_xmp(text, fresh, meta::xmp_merge::sidecar_rules());
    if (merged) {
      ASSERT_TRUE(meta::xmp::parse_xmp(*merged));
    }
  }
}

TEST(MetaFuzz, ExifReader) {
  std::mt19937_64 rng(1710513005);
  tiff::writer::IfdBuilder ifd0;
  ifd0.set(271, tiff::Value::ascii("Canon"));
  ifd0.set(274, tiff::Value::shorts({6}));
  ifd0.set(33723, tiff::Value::undefined(cat({dataset(2, 5, "T"), dataset(2, 25, "k")})));
  tiff::writer::IfdBuilder exif;
  exif.set(33434, tiff::Value::rationals({{1, 250}}));
  exif.set(36867, tiff::Value::ascii("2024:03:15 14:30:05"));
  exif.set(42034, tiff::Value::rationals({{24, 1}, {70, 1}, {28, 10}, {4, 1}}));
  ifd0.set_child(34665, exif);
  tiff::writer::IfdBuilder gps;
  gps.set(2, tiff::Value::rationals({{51, 1}, {30, 1}, {0, 1}}));
  gps.set(4, tiff::Value::rationals({{1, 1}, {0, 1}, {0, 1}}));
  ifd0.set_child(34853, gps);
  std::vector<Buf> seeds = {tiff_block(ifd0), tiff_block(ifd0, tiff::ByteOrder::Big)};
  meta::Metadata w;
  w.make = "X";
  w.gps = meta::Gps{1, 2, -3};
  w.captured = meta::datetime::DateTime::parse_iso("2024-01-01T00:00:00");
  seeds.push_back(meta::exif::write_exif(w));
  for (int k = 0; k < rounds(); ++k) {
    const Buf b = mutate(seeds[static_cast<std::size_t>(k) % seeds.size()], rng);
    const meta::Metadata m = meta::exif::read_exif(b);
    if (m.captured) {
      ASSERT_TRUE(m.captured->valid());
    }
    if (m.gps) {
      ASSERT_LE(std::abs(m.gps->lat), 90.0);
    }
    (void)meta::tags::file_tag_rows(b);
  }
}

TEST(MetaFuzz, ContainersIptcCr3AndGpx) {
  std::mt19937_64 rng(42);
  std::vector<Buf> seeds = corpus_seeds({"jpeg", "png", "webp", "gpx"}, 48 * 1024);
  seeds.push_back(jpeg({exif_app1(meta::exif::write_exif(meta::Metadata{})), xmp_app1("<a/>"),
                        iptc_app13(resource(0x0404, dataset(2, 5, "T")))}));
  seeds.push_back(png({png_chunk("eXIf", meta::exif::write_exif(meta::Metadata{})), png_xmp("<a/>")}));
  seeds.push_back(webp({riff_chunk("EXIF", meta::exif::write_exif(meta::Metadata{})), riff_chunk("XMP ", bytes("<a/>"))}));
  seeds.push_back(cat({box("ftyp", bytes("crx \0\0\0\1crx ")),
                       box("moov", box("trak", box("mdia", box("minf", box("stbl", box("stsz", Buf(12, 0))))))),
                       box("uuid", Buf(16, 0))}));
  seeds.push_back(cat({dataset(1, 90, "\x1B%G"), dataset(2, 55, "20240315"), dataset(2, 60, "143005+0100")}));
  for (int k = 0; k < rounds(); ++k) {
    const Buf b = mutate(seeds[static_cast<std::size_t>(k) % seeds.size()], rng);
    (void)meta::extract(b);
    (void)meta::iptc::parse_iptc(b);
    if (auto c = meta::cr3::parse_cr3(b)) {
      (void)c->timed_exif(b);
      (void)meta::cr3::merged_exif(*c, b);
    }
    auto log = meta::gpx::parse_gpx(b);
    if (log && !log->points.empty()) (void)log->locate(log->points.front().time + 1, 600);
  }
}

}  // namespace
