// The zip reader of preset archives, group names from folder paths, and
// reading presets of every kind from their bytes.
#include "engine/presets/read.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/presets/presets.hpp"
#include "json/json.hpp"

namespace engine::preset_import {
namespace preset_read_test {

// Zip: a small archive writer for the cases (stored or deflated entries;
// sizes in the central directory may be stated falsely).
struct Zip {
  struct Entry {
    // The last argument can be left out, in which case the central directory states the true size;
    // {"big.xmp", 2,000 bytes, 8, 100u} states 100 instead.
    Entry(std::string n, std::string b, std::uint16_t m, std::optional<std::uint32_t> a = std::nullopt)
        : name(std::move(n)), bytes(std::move(b)), method(m), announced(a) {}
    std::string name;
    std::string bytes;
    // Only 8 makes bytes() compress the content. Any other number is written into the headers over
    // the plain bytes, so a case can name a method such as 12 without producing such data.
    std::uint16_t method = 8;
    // This goes into the central directory alone; the local header keeps the true size.
    std::optional<std::uint32_t> announced;  // uncompressed size written
  };
  std::vector<Entry> entries;
  std::string comment;
  std::optional<std::uint16_t> count;       // entry count written
  std::optional<std::uint32_t> cd_offset;   // central directory offset written

  // Zip numbers are little-endian, so the lowest byte goes out first: 0x0201 in 2 bytes becomes 01
  // 02. Higher bytes that do not fit the width are dropped.
  static void le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  // Compresses in one call. The negative window bits give a bare deflate stream without the zlib
  // header and checksum, which is the form zip entries hold.
  static std::string deflate_raw(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so the single Z_FINISH call has room to end the
    // stream, even for empty input.
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The buffer was sized for the worst case. It is cut to the bytes really written, or the entry
    // would carry trailing zeros and a wrong compressed size.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  // Builds the archive in one pass: each entry's local header, name and data go to `out` while its
  // directory record gathers in `cd`, which follows after the last entry together with the end
  // record. Times, dates and checksums are left at 0.
  std::string bytes() const {
    std::string out, cd;
    for (const auto& e : entries) {
      const std::string data = e.method == 8 ? deflate_raw(e.bytes) : e.bytes;
      // Taken before the header is appended, because the directory record must point at the first
      // byte of the local signature.
      const auto local = out.size();
      out += "PK\x03\x04";
      le(out, 20, 2), le(out, 0, 2), le(out, e.method, 2), le(out, 0, 4), le(out, 0, 4);
      le(out, data.size(), 4), le(out, e.bytes.size(), 4), le(out, e.name.size(), 2), le(out, 0, 2);
      out += e.name + data;
      cd += "PK\x01\x02";
      le(cd, 20, 2), le(cd, 20, 2), le(cd, 0, 2), le(cd, e.method, 2), le(cd, 0, 4), le(cd, 0, 4);
      le(cd, data.size(), 4), le(cd, e.announced.value_or(static_cast<std::uint32_t>(e.bytes.size())), 4);
      le(cd, e.name.size(), 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 4);
      le(cd, local, 4);
      cd += e.name;
    }
    // The directory starts where the last entry's data ends, so its offset has to be noted before
    // `cd` is appended.
    const auto cd_at = out.size();
    out += cd;
    out += "PK\x05\x06";
    // The end record holds the entry count twice, for this disk and for the whole archive. Both
    // get the same value, so an overridden count stays consistent with itself.
    le(out, 0, 2), le(out, 0, 2), le(out, count.value_or(entries.size()), 2), le(out, count.value_or(entries.size()), 2);
    le(out, cd.size(), 4), le(out, cd_offset.value_or(static_cast<std::uint32_t>(cd_at)), 4);
    le(out, comment.size(), 2);
    return out + comment;
  }
};

std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(ReadZip, EntriesNamesAndSkippedParts) {
  Zip z;
  // Three names test the edges of the skipping rule. "x\.hidden\c.xmp" shows its hidden folder
  // only once backslashes count as separators, "x/../d.xmp" goes because ".." begins with a dot,
  // and "//lead//e.zvpreset" stays because empty parts are not hidden.
  z.entries = {{"a.txt", "hello hello hello", 8},
               {"Folder\\Sub\\b.xmp", "stored", 0},
               {"dir/", "", 0},
               {"__MACOSX/._a.txt", "fork", 0},
               {"x\\.hidden\\c.xmp", "h", 0},
               {"x/../d.xmp", "h", 0},
               {"//lead//e.zvpreset", "{}", 8}};
  auto r = read_zip(z.bytes());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names(*r), (std::vector<std::string>{"a.txt", "Folder/Sub/b.xmp", "//lead//e.zvpreset"}));
  EXPECT_EQ((*r)[0].bytes, "hello hello hello");
  EXPECT_EQ((*r)[1].bytes, "stored");

  Zip only_skipped;
  only_skipped.entries = {{"a/", "", 0}, {"__MACOSX/x", "y", 0}, {".DS_Store", "z", 0}};
  // An archive whose entries are all passed over is a success with an empty list, not an error.
  EXPECT_TRUE(read_zip(only_skipped.bytes())->empty());
  // With no entries the archive is just the 22-byte end record, which still counts as a valid zip.
  EXPECT_TRUE(read_zip(Zip{}.bytes())->empty());
}

TEST(ReadZip, EndRecordSearch) {
  Zip z;
  z.entries = {{"a.xmp", "x", 0}};
  // The comment length is a 16-bit field, so this is the longest comment there can be. It puts the
  // end record 22 + 65,535 = 65,557 bytes before the end, the farthest back a search has to look.
  z.comment = std::string(65'535, 'c');
  EXPECT_TRUE(read_zip(z.bytes()));
  // One byte more moves the record to 65,558 bytes from the end, farther than a comment can
  // explain.
  EXPECT_EQ(read_zip(z.bytes() + "g").error(), "not a zip file");
  // 21 bytes is one short of the smallest end record; the 400 bytes below are long enough but hold
  // no signature.
  EXPECT_EQ(read_zip(std::string(21, 'P')).error(), "not a zip file");
  EXPECT_EQ(read_zip(std::string(400, 'P')).error(), "not a zip file");
}

TEST(ReadZip, DamagedArchivesAndBudgets) {
  Zip two;
  two.entries = {{"a.xmp", "x", 0}};
  // One directory record is written but two are announced, so the second read lands on the end
  // record, whose signature is a different one.
  two.count = 2;
  EXPECT_EQ(read_zip(two.bytes()).error(), "bad zip central directory");
  Zip zip64;
  // Both fields at their highest value are how zip64 archives say that the real numbers stand
  // elsewhere. Here the offset simply points far past the data, and the archive is refused.
  zip64.count = 65'535;
  zip64.cd_offset = 0xFFFFFFFFu;
  EXPECT_EQ(read_zip(zip64.bytes()).error(), "bad zip central directory");

  Zip method;
  method.entries = {{"m.xmp", "x", 12}};
  EXPECT_EQ(read_zip(method.bytes()).error(), "m.xmp: unsupported compression method 12");

  // The header understates the size: 100 announced, 2,000 inflated passes
  // the cap of 1,224 bytes; the message names the entry's limit.
  Zip bomb;
  bomb.entries = {{"big.xmp", std::string(2'000, 'a'), 8, 100u}};
  EXPECT_EQ(read_zip(bomb.bytes()).error(), "big.xmp: unpacks to more than 256 MB, too much for a preset");
  Zip fits;
  // Exactly 1,224 bytes still pass, so an entry may be somewhat larger than its header says
  // without failing the archive.
  fits.entries = {{"ok.xmp", std::string(1'224, 'a'), 8, 100u}};
  EXPECT_TRUE(read_zip(fits.bytes()));

  Zip corrupt;
  // The low three bits of 0xFF select block type 3, which deflate reserves, so these bytes are
  // bound to fail once they are treated as compressed.
  corrupt.entries = {{"c.xmp", std::string("\xFF\xFF\xFF\xFF", 4), 0}};
  auto bytes = corrupt.bytes();
  bytes[30 + 5 + 8] = 8;  // the central directory says deflated: not a valid stream
  auto at = bytes.find("PK\x01\x02");
  // The method stands at offset 10 of a directory record. The local header still says stored.
  bytes[at + 10] = 8;
  auto r = read_zip(bytes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("c.xmp: ")) << r.error();

  Zip truncated;
  truncated.entries = {{"t.xmp", std::string(100, 't'), 0}};
  bytes = truncated.bytes();
  at = bytes.find("PK\x01\x02");
  // The compressed size starts at offset 20. Setting its two low bytes to FF turns 100 into
  // 65,535, while the archive holds only a few hundred bytes.
  bytes[at + 20] = static_cast<char>(0xFF);  // compressed size far beyond the data
  bytes[at + 21] = static_cast<char>(0xFF);
  EXPECT_EQ(read_zip(bytes).error(), "t.xmp: truncated");
  bytes = truncated.bytes();
  at = bytes.find("PK\x01\x02");
  // Offset 42 holds the position of the local header. Moving it from 0 to 1 makes the reader see
  // "K", 3, 4, 20 where the signature should be.
  bytes[at + 42] = 1;  // the local header offset points inside the signature
  EXPECT_EQ(read_zip(bytes).error(), "t.xmp: bad local header");
}

TEST(ReadZip, EntryAndTotalBudgets) {
  constexpr std::uint64_t MiB = 1 << 20;
  Zip z;
  z.entries = {{"s.xmp", std::string(2 * MiB, 's'), 0}};
  auto r = read_zip_within(z.bytes(), 2 * MiB, 8 * MiB);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front().bytes.size(), 2 * MiB);  // exactly the entry's limit
  // One byte over 2 MiB is enough to fail, so together with the case above this pins the limit as
  // inclusive.
  z.entries.front().bytes.push_back('s');
  EXPECT_EQ(read_zip_within(z.bytes(), 2 * MiB, 8 * MiB).error(),
            "s.xmp: unpacks to more than 2 MB, too much for a preset");
  // What is left of the total bounds the next entry; the message names that.
  Zip three;
  // After the first entry takes 3 of 4.5 MiB, 1.5 MiB are left, which is tighter than the 4 MiB
  // entry limit. The second entry's 2 MiB fail, and the message gives 1.5 rounded down to 1 MB.
  three.entries = {{"a.xmp", std::string(3 * MiB, 'a'), 8}, {"b.xmp", std::string(2 * MiB, 'b'), 8}};
  EXPECT_EQ(read_zip_within(three.bytes(), 4 * MiB, 4 * MiB + MiB / 2).error(),
            "b.xmp: unpacks to more than 1 MB, too much for a preset");
  // 3 + 2 MiB use up the total exactly, which is allowed.
  EXPECT_TRUE(read_zip_within(three.bytes(), 4 * MiB, 5 * MiB));
  // Here 0.5 MiB is left for the second entry, which the message rounds down to 0 MB.
  EXPECT_EQ(read_zip_within(three.bytes(), 4 * MiB, 3 * MiB + MiB / 2).error(),
            "b.xmp: unpacks to more than 0 MB, too much for a preset");
}

// Overwrites and cuts a good archive at random. Either outcome of a read is accepted; what counts
// is that it returns and that what it unpacks stays within the entry limit.
TEST(ReadZip, DamagedBytesNeverCrash) {
  Zip z;
  z.entries = {{"a/b.zvpreset", std::string(300, 'x'), 8}, {"c.xmp", "stored", 0}, {"d.lmp", "yy", 8}};
  z.comment = "note";
  const std::string good = z.bytes();
  std::uint32_t seed = 12345;
  // A fixed seed and wrapping 32-bit arithmetic repeat the same damage on each run, so a failing
  // round can be reproduced.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    const int flips = 1 + static_cast<int>(next() % 4);
    // The new byte comes from the top 8 bits, since the low bits of such a generator repeat after
    // few steps. The right side of the assignment is evaluated first, so the order of the draws is
    // fixed too.
    for (int f = 0; f < flips; ++f) bytes[next() % bytes.size()] = static_cast<char>(next() >> 24);
    // About one round in five also cuts the archive, possibly to nothing. Starting each round from
    // a fresh copy keeps the modulus above zero.
    if (next() % 5 == 0) bytes.resize(next() % bytes.size());
    auto r = read_zip(bytes);
    if (r) {
      for (const auto& e : *r) EXPECT_LE(e.bytes.size(), kZipEntryLimit);
    }
    (void)read_presets("x.zip", bytes, std::nullopt);
  }
}

TEST(GroupFromDir, Cases) {
  // The second path shows the walk from the end: "Presets" is generic, "2021" is digits only, so
  // "Film Emulation" is taken. In the first, the 2 does no harm because "My Looks" has words of
  // its own.
  for (const auto& [path, group] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"x/Lightroom/Presets/My Looks 2", "My Looks 2"},
           {"Film Emulation/2021/Presets", "Film Emulation"},
           {"Vintage/Warm.lmp/Contents/Resources", "Vintage"},
           {"Adobe/Camera Raw/Settings", std::nullopt},
           {"Lightroom Classic CC", std::nullopt},
           {"C:\\Users\\me\\Moody Tones\\Presets", "Moody Tones"},
           {"", std::nullopt},
           {"2021//2022/", std::nullopt},
       }) {
    EXPECT_EQ(group_from_dir(path), group) << path;
  }
}

TEST(EmbeddedXmp, FirstPacket) {
  // The packet ends at the first closing tag after its opening tag, which may carry attributes. A
  // closing tag that comes before the opening one does not count.
  EXPECT_EQ(embedded_xmp("..<x:xmpmeta a>1</x:xmpmeta>..<x:xmpmeta>2</x:xmpmeta>"),
            "<x:xmpmeta a>1</x:xmpmeta>");
  EXPECT_EQ(embedded_xmp("</x:xmpmeta><x:xmpmeta>"), std::nullopt);
  EXPECT_EQ(embedded_xmp("<x:xmpmet"), std::nullopt);
}

// The text of a native file with one preset that has no id and no settings, enough for cases that
// look at names and groups.
std::string native(std::string_view name, std::string_view group) {
  develop::presets::Preset p{"", std::string(name), std::string(group), json::Value::object(), false, false};
  return presets::to_zvpreset({p});
}

// Joins name and group as "name|group", so one comparison checks the number of presets, their
// order and their groups.
std::vector<std::string> name_groups(const std::vector<Imported>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.preset.name + "|" + i.preset.group);
  return out;
}

TEST(ReadPresets, NativeFilesAndTheirGroupHint) {
  const std::string two = presets::to_zvpreset(
      {{"", "A", "Imported Presets", json::Value::object(), false, false}, {"", "B", "Own", json::Value::object(), false, false}});
  auto r = read_presets("f/x.zvpreset", two, std::string("Hint"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(name_groups(*r), (std::vector<std::string>{"A|Hint", "B|Own"}));
  EXPECT_TRUE(r->front().unmapped.empty());
  // A path without an extension is read as a native file too, and without a hint the default group
  // stays.
  EXPECT_EQ(name_groups(*read_presets("f/x", two, std::nullopt)),
            (std::vector<std::string>{"A|Imported Presets", "B|Own"}));
}

// Wraps settings in the smallest packet: `attrs` become attributes of the description, where the
// crs prefix is declared, and `body` its child elements. A body that uses crs names therefore
// depends on this wrapper.
std::string xmp(std::string_view attrs, std::string_view body = {}) {
  return std::string(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                     R"(<rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/" )") +
         std::string(attrs) + ">" + std::string(body) + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

TEST(ReadPresets, CameraRawPresetsAndPhotos) {
  struct Case {
    std::string path;
    std::string bytes;
    std::optional<std::string> group;
    std::string want;  // "id|name|group|settings|notes" or the error
  };
  // One correction with two masks, of which the gradient converts and the image mask ends up in
  // the notes. The local exposure of 0.25 is expected as 1.0 in the result.
  const std::string gradient =
      R"(<crs:GradientBasedCorrections><rdf:Seq><rdf:li rdf:parseType="Resource"><crs:LocalExposure2012>0.25</crs:LocalExposure2012>)"
      R"(<crs:CorrectionMasks><rdf:Seq><rdf:li crs:What="Mask/Gradient"/><rdf:li crs:What="Mask/Image" crs:MaskSubType="4"/></rdf:Seq></crs:CorrectionMasks>)"
      R"(</rdf:li></rdf:Seq></crs:GradientBasedCorrections>)";
  // Holds just what a photo loses: crop, as-shot white balance and perspective. The IMG.dng case
  // appends a second packet with a usable exposure and still expects an error, which shows that
  // the first packet alone decides.
  const std::string photo = "\xFF\xD8junk" + xmp(R"(crs:HasCrop="True" crs:CropRight="0.5" crs:WhiteBalance="As Shot" crs:PerspectiveVertical="3")") + "tail";
  // Blank names and groups count as missing: " " gives the file's stem "Look" and the hint "Hint".
  // Extensions match in either case, and a byte order mark before the text is accepted.
  const std::vector<Case> cases{
      {"f/Look.XMP", "\xEF\xBB\xBF" + xmp(R"(crs:Exposure2012="1" crs:CameraProfile="P")"), std::nullopt,
       R"(user.xmp.imported-presets-look|Look|Imported Presets|{"light":{"exposure":1.0}}|CameraProfile)"},
      {"f/Look.xmp", xmp(R"(crs:Name=" " crs:Group=" " crs:UUID="AB-C" crs:Vibrance="5")"), "Hint",
       R"(user.xmp.ab-c|Look|Hint|{"color":{"vibrance":5.0}}|)"},
      {"f/Look.xmp", xmp(R"(crs:Name="Warm" crs:Group="Mine" crs:Vibrance="5")"), "Hint",
       R"(user.xmp.mine-warm|Warm|Mine|{"color":{"vibrance":5.0}}|)"},
      {"f/Mask.xmp", xmp("", gradient), std::nullopt,
       R"(user.xmp.imported-presets-mask|Mask|Imported Presets|{"masks":[{"adjust":{"amount":100.0,"exposure":1.0},"components":[{"invert":false,"op":"add","shape":{"end":{"x":0.5,"y":1.0},"kind":"linear","start":{"x":0.5,"y":0.0}}}],"id":1,"invert":false,"name":"Mask 1","visible":true}]}|Mask: AI mask (4))"},
      {"f/Only.xmp", xmp(R"(crs:Name="N" crs:UUID="U")"), std::nullopt, "no develop settings in this XMP file"},
      {"f/Bad.xmp", "<x:xmpmeta><oops", std::nullopt, "~XMP is not well-formed XML"},
      {"f/IMG.dng", photo + xmp(R"(crs:Exposure2012="2")"), std::nullopt, "this photo carries no edits we can use"},
      {"f/IMG.JPG", "\xFF\xD8" + xmp(R"(crs:WhiteBalance="Shade" crs:HasCrop="True" crs:Dehaze="4")"), "Hint",
       R"(user.xmp.hint-img|IMG|Hint|{"effects":{"dehaze":4.0},"wb":{"mode":"shade"}}|)"},
      {"f/IMG.tif", "no packet here", std::nullopt, "this photo carries no edits (no XMP)"},
      {"f/Old.lrtemplate",
       "\xEF\xBB\xBFs = { title = \"$$$/x=Faded\", value = { settings = { Exposure2012 = 0.5, "
       "ToneCurvePV2012 = { 0, 0, 255, 255 }, Foo = 1 } } }",
       "Hint", R"(user.xmp.hint-faded|Faded|Hint|{"curve":{"master":[]},"light":{"exposure":0.5}}|Foo)"},
      {"f/Plain.lrtemplate", "s = { value = { settings = { Vibrance = 5 }, uuid = \"x\" } }", std::nullopt,
       R"(user.xmp.imported-presets-plain|Plain|Imported Presets|{"color":{"vibrance":5.0}}|)"},
      {"f/None.lrtemplate", "s = { title = \"T\", value = { settings = { Foo = 1 } } }", std::nullopt,
       "no develop settings we can use in this template"},
      {"f/Bad.lrtemplate", "s = {", std::nullopt, "unterminated table at byte 5"},
  };
  for (const auto& c : cases) {
    auto r = read_presets(c.path, c.bytes, c.group);
    if (!r) {
      // A leading "~" compares just the start of the message, for errors that go on with the XML
      // parser's own detail.
      if (c.want.starts_with("~")) {
        EXPECT_TRUE(r.error().starts_with(c.want.substr(1))) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.want) << c.path;
      }
      continue;
    }
    ASSERT_EQ(r->size(), 1u) << c.path;
    const auto& one = r->front();
    std::string notes;
    // Notes are joined with commas, so an expected text that ends in "|" means every property was
    // converted.
    for (const auto& n : one.unmapped) notes += (notes.empty() ? "" : ",") + n;
    EXPECT_EQ(one.preset.id + "|" + one.preset.name + "|" + one.preset.group + "|" + json::to_text(one.preset.settings) +
                  "|" + notes,
              c.want);
  }
  // The same crop read from a preset file is kept.
  auto kept = read_presets("c.xmp", xmp(R"(crs:HasCrop="True" crs:CropRight="0.5")"), std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  // A photo would have lost this crop; a preset file's crop is deliberate and stays.
  EXPECT_TRUE(kept->front().preset.settings.find("crop"));
}

// One id rule wherever a Camera Raw packet comes from: the UUID trimmed
// and lower-cased, a blank one giving the slug of group and name.
TEST(ReadPresets, IdsFromUuids) {
  const std::string spaced = xmp(R"(crs:UUID=" ABCD " crs:Exposure2012="1")");
  // The blank UUID falls back to the slug of group "G" and the file's stem "Blank", giving
  // "user.xmp.g-blank".
  const std::string blank = xmp(R"(crs:UUID="  " crs:Group="G" crs:Exposure2012="1")");
  Zip zip;
  zip.entries = {{"p/Look.xmp", spaced, 8}, {"p/Blank.xmp", blank, 0}};
  struct Case {
    std::string path;
    std::string bytes;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"f/Look.xmp", spaced, {"user.xmp.abcd"}},
      {"f/Look.zip", zip.bytes(), {"user.xmp.abcd", "user.xmp.g-blank"}},
      {"f/IMG.dng", "II*\0junk" + spaced + "tail", {"user.xmp.abcd"}},
      {"f/Blank.xmp", blank, {"user.xmp.g-blank"}},
  };
  for (const auto& c : cases) {
    auto r = read_presets(c.path, c.bytes, std::nullopt);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    std::vector<std::string> ids;
    for (const auto& i : *r) ids.push_back(i.preset.id);
    // Sorting takes archive order out of the comparison, so the expected ids have to be listed
    // sorted.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.path;
  }
  // A tiny entry that inflates past its limit names the limit in MiB.
  Zip bomb;
  bomb.entries = {{"b.xmp", std::string(100000, ' '), 8}};
  // Makes sure the case is what it claims to be: 100,000 spaces in an archive of under 400 bytes.
  ASSERT_LT(bomb.bytes().size(), 400u);
  EXPECT_EQ(read_zip_within(bomb.bytes(), 1224, 1 << 20).error(), "b.xmp: unpacks to more than 0 MB, too much for a preset");
  // 3 MiB would fit the 4 MiB total, so it is the entry limit that fails here. 1 MiB and 1,224
  // bytes are named as 1 MB.
  bomb.entries = {{"b.xmp", std::string(3 << 20, ' '), 8}};
  EXPECT_EQ(read_zip_within(bomb.bytes(), 1224 + (1 << 20), 4 << 20).error(),
            "b.xmp: unpacks to more than 1 MB, too much for a preset");
}

// A Luminar look with a single exposure effect. The default parameter converts, while a name such
// as "Glow" has no counterpart and makes the look fail.
std::string lmp(std::string_view name, std::string_view param = "Exposure") {
  return std::string(R"(<plist><dict><key>Name</key><string>)") + std::string(name) +
         R"(</string><key>AdjustmentLayers</key><array><dict><key>Effects</key><array><dict>)"
         R"(<key>Identifier</key><string>MIPLExposureEffect</string><key>Parameters</key><dict><key>)" +
         std::string(param) + R"(</key><real>25</real></dict></dict></array></dict></array></dict></plist>)";
}

TEST(ReadPresets, LuminarLooksAndPacks) {
  const std::string info = "<plist><dict><key>GroupName</key><string>  Golden Hour </string></dict></plist>";
  Zip pack;
  // Of these five entries one preset comes out. The group name is trimmed and wins over the hint,
  // "b.LMP" has nothing to convert, ".lmp" is hidden by its leading dot, and the second info file
  // does not change the group.
  pack.entries = {{"Pack/PresetsInfo.plist", info, 8},
                  {"Pack/Warm.lmp/Contents/Look.lmp", lmp("A"), 8},
                  {"Pack/b.LMP", lmp("B", "Glow"), 8},
                  {"Pack/.lmp", lmp("C"), 0},
                  {"Pack/PresetsInfo.PLIST", "<plist><dict><key>GroupName</key><string>No</string></dict></plist>", 0}};
  auto r = read_presets("d/p.mplumpack", pack.bytes(), std::string("Hint"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(name_groups(*r), (std::vector<std::string>{"A|Golden Hour"}));
  EXPECT_EQ(r->front().preset.id, "user.lmp.golden-hour-a");

  Zip plain;
  // Without an info file the pack's own name gives the group, and "2021", being digits only, falls
  // back to "Luminar Looks". The unusable second look is dropped because the first one reads.
  plain.entries = {{"one.lmp", lmp("One"), 8}, {"two.lmp", "<plist><array/></plist>", 8}};
  EXPECT_EQ(name_groups(*read_presets("d/Moody Tones.mplumpack", plain.bytes(), std::nullopt)),
            (std::vector<std::string>{"One|Moody Tones"}));
  EXPECT_EQ(name_groups(*read_presets("d/2021.mplumpack", plain.bytes(), std::nullopt)),
            (std::vector<std::string>{"One|Luminar Looks"}));
  Zip broken;
  // When no look reads, the error lists each entry with its reason, in archive order.
  broken.entries = {{"a.lmp", "<plist><array/></plist>", 8}, {"b.lmp", lmp("B", "Glow"), 8}};
  EXPECT_EQ(read_presets("x.mplumpack", broken.bytes(), std::nullopt).error(),
            "a.lmp: not a Luminar look (no adjustment layers); "
            "b.lmp: none of this look's settings have a counterpart here (Exposure.Glow)");
  Zip info_only;
  info_only.entries = {{"PresetsInfo.plist", info, 8}};
  EXPECT_EQ(read_presets("x.mplumpack", info_only.bytes(), std::nullopt).error(), "no looks in this collection");
  EXPECT_EQ(read_presets("x.mplumpack", "junk", std::nullopt).error(), "not a zip file");

  // A look read alone takes the proposed group; inside a zip archive too.
  auto one = read_presets("f/Look.lmp", lmp(" Solo "), std::string("Hint"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(name_groups(*one), (std::vector<std::string>{"Solo|Hint"}));
  Zip archive;
  // Both photos carry the same packet, yet one "IMG" comes out: inside an archive JPEG files are
  // passed over, while raw photos are read. The inner pack is opened and takes its group from its
  // own name "p".
  archive.entries = {{"Looks/Film/x.lmp", lmp("X"), 8},
                     {"p.mplumpack", plain.bytes(), 0},
                     {"Shots/IMG.dng", "II*" + xmp(R"(crs:Vibrance="5")"), 8},
                     {"Shots/IMG.jpg", "\xFF\xD8" + xmp(R"(crs:Vibrance="5")"), 8},
                     {"Looks/Film/own.xmp", xmp(R"(crs:Group="Mine" crs:Vibrance="1")"), 8}};
  EXPECT_EQ(name_groups(*read_presets("a.zip", archive.bytes(), std::nullopt)),
            (std::vector<std::string>{"X|Film", "One|p", "IMG|Shots", "own|Mine"}));
}

TEST(ReadPresets, ArchivesGroupsAndNotes) {
  Zip folders;
  // The group is sought in the entry's folders first, then in the archive's name, then in the
  // hint. "T" has no folder, so it gets "Moody Tones" from that archive name, but "Hint" when the
  // archive is called "presets.zip".
  folders.entries = {{"Lightroom/Presets/Film Looks/a.zvpreset", native("A", "Imported Presets"), 8},
                     {"top.zvpreset", native("T", "Imported Presets"), 8},
                     {"own.zvpreset", native("O", "Own Group"), 8},
                     {"readme.txt", "hi", 0},
                     {"inner.zip", "PK", 0},
                     {"photo.jpg", "jpg", 0}};
  auto r = read_presets("d/Moody Tones.zip", folders.bytes(), std::string("Hint"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(name_groups(*r), (std::vector<std::string>{"A|Film Looks", "T|Moody Tones", "O|Own Group"}));
  r = read_presets("d/presets.zip", folders.bytes(), std::string("Hint"));
  EXPECT_EQ(name_groups(*r), (std::vector<std::string>{"A|Film Looks", "T|Hint", "O|Own Group"}));
  r = read_presets("d/presets.zip", folders.bytes(), std::nullopt);
  EXPECT_EQ(name_groups(*r)[1], "T|Imported Presets");

  Zip one_good;
  // One readable file is enough for success; the failure of the other is not reported.
  one_good.entries = {{"bad.zvpreset", "{", 0}, {"good.zvpreset", native("G", "X"), 0}};
  EXPECT_EQ(name_groups(*read_presets("a.zip", one_good.bytes(), std::nullopt)), (std::vector<std::string>{"G|X"}));

  Zip two_bad;
  two_bad.entries = {{"one.zvpreset", R"({"format":"no","version":1,"presets":[]})", 0},
                     {"two.zvpreset", R"([{"id":"","name":"N","group":"","settings":1}])", 0}};
  EXPECT_EQ(read_presets("a.zip", two_bad.bytes(), std::nullopt).error(),
            "one.zvpreset: unknown preset format `no`; two.zvpreset: preset `N` has no settings object");

  Zip nothing;
  // Photos in JPEG form and nested zips are not attempted, so they leave no error of their own and
  // the archive counts as holding no presets.
  nothing.entries = {{"a.jpg", "x", 0}, {"b.zip", "y", 0}};
  EXPECT_EQ(read_presets("a.zip", nothing.bytes(), std::nullopt).error(), "no presets in this archive");
  EXPECT_EQ(read_presets("a.ZIP", "junk", std::nullopt).error(), "not a zip file");
}

}  // namespace
}  // namespace engine::preset_import
