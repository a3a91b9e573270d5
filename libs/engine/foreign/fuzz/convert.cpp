/*
 * Feeds arbitrary bytes to the Camera Raw conversion and to the preset zip reader, and aborts the
 * process when a result breaks a promise. Both entry points treat refused input as an ordinary
 * outcome and return 0, so a crash means that accepted input led to a bad result. The seed
 * functions supply starting inputs, built in memory by the packet and zip helpers, that get past
 * the first parsing step and reach the deeper code. Nothing is kept between runs.
 */
#include "engine/foreign/fuzz/convert.hpp"

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "develop/presets.hpp"
#include "engine/foreign/crs.hpp"
#include "engine/presets/read.hpp"
#include "meta/xmp.hpp"

namespace engine::fuzz {

namespace {

// Aborts directly instead of using assert, so the checks stay active in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string packet(std::string_view attrs, std::string_view body) {
  return std::string(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                     R"(<rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/" )") +
         std::string(attrs) + ">" + std::string(body) + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// A stored (uncompressed) zip archive of the given files.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  // Appends the low n bytes of v, lowest first, as zip requires: le(out, 20, 2) adds 0x14 and then
  // 0x00.
  auto le = [](std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string out, cd;
  for (const auto& [name, data] : files) {
    // Taken before the local header is written, because the central directory entry has to point
    // at the start of that header.
    const auto local = out.size();
    out += "PK\x03\x04";
    le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 4), le(out, 0, 4);
    // Both sizes are the same since method 0 stores the data as it is.
    le(out, data.size(), 4), le(out, data.size(), 4), le(out, name.size(), 2), le(out, 0, 2);
    out += name + data;
    // The directory is collected in its own string, as it has to follow the last file's data in
    // the archive.
    cd += "PK\x01\x02";
    le(cd, 20, 2), le(cd, 20, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 4), le(cd, 0, 4);
    le(cd, data.size(), 4), le(cd, data.size(), 4), le(cd, name.size(), 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2);
    le(cd, 0, 2), le(cd, 0, 4), le(cd, local, 4);
    cd += name;
  }
  // Must be read before cd is appended: the end record gives the offset at which the directory
  // starts.
  const auto at = out.size();
  out += cd;
  out += "PK\x05\x06";
  // The file count appears twice, for this disk and for the whole archive. With no files the
  // archive is this 22-byte record alone.
  le(out, 0, 4), le(out, files.size(), 2), le(out, files.size(), 2), le(out, cd.size(), 4), le(out, at, 4), le(out, 0, 2);
  return out;
}

}  // namespace

int run_crs_convert(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto x = meta::xmp::parse_xmp(text);
  if (!x) return 0;
  for (auto target : {crs::Target::preset(), crs::Target::rendered(), crs::Target::raw(false), crs::Target::raw(true)}) {
    auto [partial, report] = crs::to_partial_report(x->props, &x->tree, target, 1.5);
    // However odd the property values, the partial has to be an object that applies to default
    // settings without an error.
    check(partial.is_object());
    auto applied = develop::presets::apply_partial(develop::settings::DevelopSettings{}, partial, 1.0);
    check(!applied.error);
    std::set<std::string_view> named;
    for (const auto& entry : report) {
      // Notes are free text rather than property names, so they are exempt from both the
      // uniqueness and the lookup check.
      if (entry.starts_with("Mask: ") || entry.starts_with("Spot: ") || entry.starts_with("Temperature, Tint (")) continue;
      // Each name once, and each a property of the packet or a path below
      // one ("name/..."; "name-x" or "name\0" may sort between the two).
      check(named.insert(entry).second);
      const std::string name = "crs:" + entry;
      const std::string below = name + "/";
      // Searching from "crs:Look/" instead of "crs:Look" steps over a key such as "crs:Look-x" and
      // lands directly on "crs:Look/crs:Name" if it is there.
      auto at = x->props.lower_bound(below);
      check(x->props.contains(name) || (at != x->props.end() && at->first.starts_with(below)));
    }
  }
  return 0;
}

int run_preset_zip(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  // Small budgets, so that the bounds are met within the fuzzer's limits.
  constexpr std::uint64_t kEntry = 1 << 20, kTotal = 4 << 20;
  auto entries = preset_import::read_zip_within(archive, kEntry, kTotal);
  if (!entries) {
    // A refused archive still has to say why.
    check(!entries.error().empty());
    return 0;
  }
  std::uint64_t total = 0;
  for (const auto& e : *entries) {
    check(e.bytes.size() <= kEntry);
    // Entry names must come back without backslashes, even when the archive was written with them.
    check(e.name.find('\\') == std::string::npos);
    total += e.bytes.size();
  }
  // Four entries of the full 1 MiB just fit the total of 4 MiB; the bound holds for the sum, not
  // merely for each entry.
  check(total <= kTotal);
  return 0;
}

std::vector<Seed> crs_convert_seeds() {
  // Covers nested structures that attributes cannot express. Dabs appears both as an attribute and
  // as a list, so both forms are in the seed.
  const std::string masks =
      R"(<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>128, 140</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq></crs:ToneCurvePV2012>)"
      R"(<crs:PaintBasedCorrections><rdf:Seq><rdf:li rdf:parseType="Resource"><crs:LocalExposure2012>0.5</crs:LocalExposure2012>)"
      R"(<crs:CorrectionMasks><rdf:Seq><rdf:li crs:What="Mask/Paint" crs:MaskBlendMode="1" crs:Dabs="d 0.1 0.2"/>)"
      R"(<rdf:li crs:What="Mask/Paint" crs:MaskInverted="true" crs:Radius="0.2" crs:Flow="0.5"><crs:Dabs><rdf:Seq><rdf:li>d 0.3 0.4</rdf:li></rdf:Seq></crs:Dabs></rdf:li>)"
      R"(<rdf:li crs:What="Mask/CircularGradient" crs:Left="0.1" crs:Right="0.9" crs:Top="0.2" crs:Bottom="0.8" crs:Feather="40"/>)"
      R"(</rdf:Seq></crs:CorrectionMasks></rdf:li></rdf:Seq></crs:PaintBasedCorrections>)"
      R"(<crs:RetouchAreas><rdf:Seq><rdf:li crs:SpotType="heal" crs:SourceState="sourceSetExplicitly" crs:Method="gaussian")"
      R"( crs:SourceX="0.4" crs:OffsetY="0.1"><crs:Masks><rdf:Seq><rdf:li crs:What="Mask/Ellipse" crs:X="0.5" crs:Y="0.5" crs:SizeX="0.1" crs:SizeY="0.1"/>)"
      R"(</rdf:Seq></crs:Masks></rdf:li></rdf:Seq></crs:RetouchAreas>)";
  // One seed is mostly well formed, one is full of unusable numbers, and one uses legacy names.
  // The temperatures 1e-300 and 0 are extreme divisors for a reciprocal scale.
  return {
      {"settings.xmp",
       bytes(packet(R"(crs:Exposure2012="+0.50" crs:Contrast2012="3/2" crs:WhiteBalance="Custom" crs:Temperature="5500")"
                    R"( crs:IncrementalTint="10" crs:HasCrop="True" crs:CropLeft="0.1" crs:CropRight="0.9" crs:CropAngle="-3")"
                    R"( crs:ConvertToGrayscale="False" crs:SplitToningShadowHue="30" crs:Sharpness="40" crs:LensProfileEnable="1")"
                    R"( crs:PerspectiveVertical="5" crs:CameraProfile="Adobe Color" crs:PointColors="-1, -1")",
                    masks))},
      {"malformed.xmp", bytes(packet(R"(crs:Exposure2012="nan" crs:Contrast2012="1e999" crs:Highlights2012="++5")"
                                     R"( crs:Shadows2012="3/0" crs:Temperature="1e-300" crs:Tint="abc" crs:Sharpness="12345678901234567890")",
                                     R"(<crs:ToneCurvePV2012><rdf:Seq><rdf:li>255, nan</rdf:li></rdf:Seq></crs:ToneCurvePV2012>)"))},
      {"legacy.xmp", bytes(packet(R"(crs:Exposure="1.25" crs:Shadows="30" crs:Brightness="150" crs:Clarity="120")"
                                  R"( crs:IncrementalTemperature="25" crs:AsShotTemperature="0")",
                                  ""))},
  };
}

std::vector<Seed> preset_zip_seeds() {
  // Beside a plain preset, the archive holds a junk entry and a path with a backslash; the second
  // seed is a valid archive with no entries.
  return {
      {"presets.zip", bytes(stored_zip({{"Look/Warm.xmp", packet(R"(crs:Exposure2012="1")", "")},
                                        {"__MACOSX/._Warm.xmp", "junk"},
                                        {"Look\\Old.lrtemplate", "s = { value = { settings = { Vibrance = 5 } } }"}}))},
      {"empty.zip", bytes(stored_zip({}))},
  };
}

}  // namespace engine::fuzz
