/*
 * Runs one arbitrary byte string through the metadata readers and aborts when a result breaks a
 * rule, so that a fuzzer or a test sees the broken rule as a crash. Input that a reader rejects is
 * a normal outcome; most checks apply to what was accepted or written. The seed builders make
 * small structured inputs from which mutation can start, and one richly filled record serves both
 * as seed material and as the new side of the merge. That merge packet, built once, is the only
 * state kept between inputs.
 */
#include "meta/fuzz/target.hpp"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/fuzz_seeds.hpp"
#include "meta/container.hpp"
#include "meta/cr3.hpp"
#include "meta/exif.hpp"
#include "meta/extract.hpp"
#include "meta/gpx.hpp"
#include "meta/iptc.hpp"
#include "meta/parts.hpp"
#include "meta/tags.hpp"
#include "meta/testing.hpp"
#include "meta/xml.hpp"
#include "meta/xmp.hpp"
#include "meta/xmp_merge.hpp"

namespace meta::fuzz {

namespace {

using namespace meta::testing;

// Calls abort instead of assert, so the checks also run in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// The title and caption hold markup characters and line breaks, which must survive being written
// as XML. The rating is -1, the lowest value run_exif accepts.
meta::Metadata rich() {
  meta::Metadata m;
  m.make = "Canon";
  m.model = "EOS R5";
  m.title = "Title & <more>";
  m.caption = "line\nline";
  m.keywords = {"a", "b"};
  m.hierarchical_keywords = {"x|y"};
  m.gps = meta::Gps{-33.8688, 151.2093, -5};
  m.flash = meta::Flash{25, true};
  m.lens_spec = std::array<double, 4>{24, 70, 2.8, 4};
  m.captured = meta::datetime::DateTime::parse_iso("2024-03-15T14:30:05.250+01:00");
  m.exposure_time = 0.004;
  m.f_number = 2.8;
  m.iso = 400;
  m.rating = -1;
  m.orientation = 5;
  return m;
}

}  // namespace

int run_xmp(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    xml::Reader r(text);
    // The cap ends the loop even if the reader stopped advancing without reporting an error.
    for (int k = 0; k < 1000000; ++k) {
      auto ev = r.next();
      if (!ev || ev->kind == xml::Kind::Eof) break;
      // Offsets must be ordered and inside the text; an event may end exactly at text.size().
      check(ev->start <= ev->end && ev->end <= text.size());
      if (ev->kind == xml::Kind::Start || ev->kind == xml::Kind::Empty) {
        // Attributes are parsed on demand, so draining them is what runs that parser. A malformed
        // one comes back as an error inside the optional, and the loop goes on to the next.
        xml::Attributes a(*ev);
        while (a.next()) {
        }
      }
    }
  }
  auto parsed = xmp::parse_xmp(text);
  if (parsed) {
    // What was read writes a packet that reads back.
    check(xmp::parse_xmp(xmp::write_xmp(parsed->metadata, parsed->settings)).has_value());
  }
  // Built on the first call and reused for later inputs. Its settings value is the one expected
  // back after the merge below.
  static const std::string fresh = xmp::write_xmp_zv(rich(), {{"settings", "{\"a\":1}"}, {"flag", "pick"}});
  // The merge may refuse the input, but once it succeeds the result must parse and carry the
  // settings of the fresh packet, whatever the input held.
  if (auto merged = xmp_merge::merge_xmp(text, fresh, xmp_merge::sidecar_rules())) {
    auto back = xmp::parse_xmp(*merged);
    check(back.has_value());
    check(back->settings == std::optional<std::string>("{\"a\":1}"));
  }
  (void)xmp_merge::scan(text);
  // Half a second past the first point normally misses an exact match, so locate has to
  // interpolate or pick the nearest point.
  if (auto log = gpx::parse_gpx(text); log && !log->points.empty()) {
    (void)log->locate(log->points.front().time + 0.5, 600);
  }
  return 0;
}

int run_exif(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const meta::Metadata m = exif::read_exif(bytes);
  if (m.captured) check(m.captured->valid().has_value());
  // Written as "within range" tests, so a NaN coordinate fails them too.
  if (m.gps) check(std::abs(m.gps->lat) <= 90 && std::abs(m.gps->lon) <= 180);
  if (m.rating) check(*m.rating >= -1 && *m.rating <= 5);
  // Holds for metadata with no field set as well: the writer must still give a block that the TIFF
  // parser accepts.
  const auto block = exif::write_exif(m);
  check(!block.empty() && tiff::Tiff::parse(block).has_value());
  (void)tags::file_tag_rows(bytes);
  (void)container::embedded(bytes);
  {
    // Read by its parts: never outside the file.
    auto parts = parts::gather(size, [&](std::uint64_t at, std::uint64_t n) -> std::expected<Buf, std::string> {
      // A read may run past the end, but it may not start there. For an empty input any read
      // aborts, so gather must then manage without one.
      check(at < size);
      // Capping n at size first keeps the sum from wrapping. With size 100, at 90 and a huge n,
      // the end is min(100, 90 + 100) = 100, which gives ten bytes.
      return Buf(data + at, data + std::min<std::uint64_t>(size, at + std::min<std::uint64_t>(n, size)));
    });
    // The callback never returns an error, so gather has no failed read to report and must succeed
    // on any bytes.
    check(parts.has_value());
    (void)tags::file_tag_rows(*parts);
    (void)parts->embedded();
  }
  (void)extract(bytes);
  (void)iptc::parse_iptc(bytes);
  if (auto c = cr3::parse_cr3(bytes)) {
    // Each timed record refers to a range of the file, and that range must lie inside it.
    for (const auto& t : c->timed_exif(bytes)) check(t.data.in(bytes).has_value());
    (void)cr3::merged_exif(*c, bytes);
    for (const auto& t : c->tracks) {
      (void)t.compression(bytes);
      (void)t.image_area(bytes);
    }
  }
  return 0;
}

std::vector<Seed> xmp_seeds() {
  std::vector<Seed> out;
  // Copies the text into the seed, so passing a view of a temporary string is fine.
  auto add = [&](std::string name, std::string_view s) { out.emplace_back(std::move(name), Buf(s.begin(), s.end())); };
  add("full.xmp", xmp::write_xmp_zv(rich(), {{"settings", "{}"}}));
  add("empty.xmp", xmp::write_xmp(meta::Metadata{}, std::nullopt));
  add("forms.xmp",
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:xap='http://ns.adobe.com/xap/1.0/' xap:Rating='3' xmlns:exif='http://ns.adobe.com/exif/1.0/'>"
      "<exif:Flash exif:Fired='True' exif:Mode='2'/><dc:title xmlns:dc='http://purl.org/dc/elements/1.1/'><rdf:Alt>"
      "<rdf:li xml:lang='en'>a&amp;b&#x263A;</rdf:li></rdf:Alt></dc:title><![CDATA[x]]><!-- c --></rdf:Description>"
      "<rdf:Description><mwg-rs:Regions xmlns:mwg-rs='http://www.metadataworkinggroup.com/schemas/regions/' "
      "xmlns:stArea='http://ns.adobe.com/xmp/sType/Area#' rdf:parseType='Resource'><mwg-rs:RegionList><rdf:Bag>"
      "<rdf:li><rdf:Description mwg-rs:Type='Face'><mwg-rs:Area stArea:x='0.5' stArea:y='0.5' stArea:w='0.1' "
      "stArea:h='0.1'/></rdf:Description></rdf:li></rdf:Bag></mwg-rs:RegionList></mwg-rs:Regions></rdf:Description>"
      "</rdf:RDF></x:xmpmeta>");
  // The points are 60 s apart in one segment, so the lookup in run_xmp interpolates with f = 0.5 /
  // 60 and takes the elevation 3 from the one point that has it.
  add("track.gpx",
      "<?xml version='1.0'?><gpx><trk><trkseg><trkpt lat='1' lon='2'><ele>3</ele><time>2024-05-01T10:00:00Z</time>"
      "</trkpt><trkpt lat='1.1' lon='2.1'><time>2024-05-01T10:01:00Z</time></trkpt></trkseg></trk></gpx>");
  return out;
}

std::vector<Seed> exif_seeds() {
  tiff::writer::IfdBuilder ifd0;
  ifd0.set(271, tiff::Value::ascii("Canon"));
  ifd0.set(274, tiff::Value::shorts({6}));
  ifd0.set(33723, tiff::Value::longs({0x1C02050A, 0x00015400}));
  ifd0.set(700, tiff::Value::byte(bytes("<rdf:Description xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/>")));
  tiff::writer::IfdBuilder ex;
  ex.set(33434, tiff::Value::rationals({{1, 250}}));
  ex.set(36867, tiff::Value::ascii("2024:03:15 14:30:05"));
  // The length is explicit because the data holds NUL bytes; a view made from the pointer alone
  // would stop after five letters.
  ex.set(37500, tiff::Value::undefined(bytes(std::string_view("Nikon\0\2\0\0\0MM\0\x2a\0\0\0\x08\0\0", 20))));
  ifd0.set_child(34665, ex);
  tiff::writer::IfdBuilder gps;
  gps.set(2, tiff::Value::rationals({{51, 1}, {30, 1}, {0, 1}}));
  gps.set(4, tiff::Value::rationals({{1, 1}, {0, 1}, {0, 1}}));
  ifd0.set_child(34853, gps);
  // The same directories in both byte orders. The containers below reuse these blocks, so a
  // mutation can hit either the wrapper or the EXIF data inside it.
  const Buf ii = tiff_block(ifd0), mm = tiff_block(ifd0, tiff::ByteOrder::Big);
  const Buf iptc = cat({dataset(1, 90, "\x1B%G"), dataset(2, 5, "T"), dataset(2, 55, "20240315"), dataset(2, 60, "143005+0100")});
  std::vector<Seed> out = {
      {"ii.tif", ii},
      {"mm.tif", mm},
      {"export.exif", exif::write_exif(rich())},
      {"jpeg.jpg", jpeg({exif_app1(ii), xmp_app1("<a/>"), iptc_app13(resource(0x0404, iptc))})},
      {"png.png", png({png_chunk("eXIf", mm), png_xmp("<a/>")})},
      {"webp.webp", webp({riff_chunk("EXIF", ii), riff_chunk("XMP ", bytes("<a/>"))})},
      {"iptc.iim", iptc},
      {"cr3.cr3", cat({box("ftyp", bytes(std::string_view("crx \0\0\0\1crx ", 12))),
                       box("moov", cat({box("uuid", cat({Buf{0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0, 0x81, 0x11,
                                                              0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48},
                                                         box("CMT1", ii), box("CMT4", mm)})),
                                        box("trak", box("mdia", box("minf", box("stbl", cat({box("stsd", Buf{0, 0, 0, 0, 0, 0, 0, 1}),
                                                                                           box("stsz", Buf(12, 0))})))))}))})},
  };
  return out;
}

// Called by the fuzz entry points during initialisation, before any input runs; returning 0 lets
// fuzzing go on.
int write_seeds_from_env(const std::vector<Seed>& seeds) {
  return base::fuzz::write_seeds_from_env(seeds);
}

}  // namespace meta::fuzz
