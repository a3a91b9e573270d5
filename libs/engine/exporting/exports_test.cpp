// Export options: reading, writing, checking, names, presets and sizes.
#include "engine/exporting/exports.hpp"

#include <gtest/gtest.h>

#include "catalog/testing.hpp"
#include "engine/session/testing.hpp"

namespace engine::exports {
namespace {

using engine::testing::j;
using pipeline::output::OutputSpace;

// Feeds JSON text through the lenient reader, which gives options for whatever it is handed, so
// callers can compare the result without testing for failure first. The strict check can refuse
// its input, so its test calls validate and from_params on parsed JSON instead of going through
// here.
ExportOptions read(std::string_view text) { return ExportOptions::from_json(j(text)); }

TEST(ExportOptions, DefaultsAndRoundTrip) {
  // A null, a number or an array holds no keys to read, so each of them gives the same options as
  // an empty object.
  for (const char* text : {"null", "5", "{}", "[]"}) EXPECT_EQ(read(text), ExportOptions{}) << text;
  const json::Value d = ExportOptions{}.to_json();
  // No resize is written as an explicit longEdge of 0, not left out. Reading 0 back gives no
  // resize again, which the round trip below depends on.
  EXPECT_EQ(*d.find("longEdge"), json::Value(0u));
  EXPECT_EQ(*d.find("tiffCompression"), json::Value("Deflate"));
  // Optional values that are unset leave their key out altogether; they are not written as null.
  for (auto k : {"resize", "limitKb", "watermark", "bitDepth"}) EXPECT_FALSE(d.find(k)) << k;
  EXPECT_EQ(ExportOptions::from_json(d), ExportOptions{});

  // Nearly every option here differs from its default. If to_json dropped a key or from_json
  // skipped one, that field would fall back to its default and the comparison with `rich` would
  // fail.
  const auto rich = read(R"({"format":"tiff","quality":70,"width":1200,"dontEnlarge":false,"limitKb":300,
      "sharpen":"matte","sharpenAmount":"high","naming":"{seq}","startNumber":4,"subfolder":"a/b","conflict":"skip",
      "tiffCompression":"lzw","dngCompression":"deflate","metadata":"copyright","removeLocation":true,
      "watermark":{"text":"© me","anchor":"top","color":[1,2,3]},"colorSpace":"proPhoto","bitDepth":16,"hdr":true,
      "jxlLossless":true,"jxlEffort":"fast","jxlProgressive":true,"addToPhotos":true,"photosAlbum":"Trip",
      "hdrTransfer":"hlg"})");
  const json::Value written = rich.to_json();
  EXPECT_EQ(ExportOptions::from_json(written), rich) << json::to_text(written);
  // dontEnlarge has to survive at the top level: when both places carry it, the top-level value
  // overrides the one inside `resize`.
  EXPECT_EQ(*written.find("dontEnlarge"), json::Value(false));
  // The size came in as the flat key `width`, yet it is written as a `resize` object whose mode is
  // "width". Both spellings read to the same rule.
  EXPECT_EQ(written.find("resize")->find("mode")->as_string(), "width");
}

// Integers beyond a limit are clamped: quality 0 becomes 1 and 250 becomes 100, ppi 70000 becomes
// 65535, startNumber 5000000 becomes 999999. A ppi of 0 is the exception and gives the default
// 240. Values of the wrong kind take the default too, and kind is strict: 85.0, -5 and "85" all
// leave quality at 90, and 16.0 sets no bit depth.
TEST(ExportOptions, ReadingFieldByField) {
  struct Case {
    const char* json;
    // A predicate looks only at the field its row is about. The watermark rows show that one field
    // of the wrong kind discards the whole watermark, while an unknown key inside it is ignored.
    // Blank text alone gives no watermark, but an image without text does.
    std::function<bool(const ExportOptions&)> holds;
  };
  // A `resize` object takes precedence over the flat size keys even when it is unusable: mode
  // "Width" beside longEdge 800 yields no resize, not 800. Among flat keys, width and height
  // together give Dimensions, and a zero or negative size is passed over, so longEdge -3 with
  // percent 50 gives Percent. An object without `height` keeps 2048 while the flat edge and
  // percent keys leave 0; equality compares that field in every mode, so the expected values must
  // carry it.
  const Case cases[] = {
      {R"({"quality":0})", [](auto& o) { return o.quality == 1; }},
      {R"({"quality":250})", [](auto& o) { return o.quality == 100; }},
      {R"({"quality":85.0})", [](auto& o) { return o.quality == 90; }},
      {R"({"quality":-5})", [](auto& o) { return o.quality == 90; }},
      {R"({"quality":"85"})", [](auto& o) { return o.quality == 90; }},
      {R"({"ppi":0})", [](auto& o) { return o.ppi == 240; }},
      {R"({"ppi":70000})", [](auto& o) { return o.ppi == 65535; }},
      {R"({"limitKb":0})", [](auto& o) { return o.limit_kb == 0u; }},
      {R"({"startNumber":0})", [](auto& o) { return o.start_number == 0; }},
      {R"({"startNumber":5000000})", [](auto& o) { return o.start_number == 999999; }},
      {R"({"subfolder":"  a/b:c\\d  "})", [](auto& o) { return o.subfolder == "a/b_c_d"; }},
      {R"({"subfolder":"/../x/./y//"})", [](auto& o) { return o.subfolder == "x/y"; }},
      {R"({"tiffCompression":"LZW"})", [](auto& o) { return o.tiff_compression == codecs::encode::TiffCompression::Lzw; }},
      {R"({"tiffCompression":"ZIP"})", [](auto& o) { return o.tiff_compression == codecs::encode::TiffCompression::Deflate; }},
      {R"({"tiffCompression":"PackBits"})", [](auto& o) { return o.tiff_compression == codecs::encode::TiffCompression::Deflate; }},
      {R"({"tiffCompression":3})", [](auto& o) { return o.tiff_compression == codecs::encode::TiffCompression::Deflate; }},
      {R"({"conflict":"Overwrite"})", [](auto& o) { return o.conflict == Conflict::Unique; }},
      {R"({"bitDepth":12})", [](auto& o) { return !o.bit_depth; }},
      {R"({"bitDepth":16})", [](auto& o) { return o.bit_depth == 16; }},
      {R"({"bitDepth":16.0})", [](auto& o) { return !o.bit_depth; }},
      {R"({"format":"JPG"})", [](auto& o) { return o.format == ExportFormat::Jpeg; }},
      {R"({"format":"Jpeg-XL"})", [](auto& o) { return o.format == ExportFormat::Jxl; }},
      {R"({"format":"LinearDNG"})", [](auto& o) { return o.format == ExportFormat::RenderedDng; }},
      {R"({"format":" png"})", [](auto& o) { return o.format == ExportFormat::Jpeg; }},
      {R"({"colorSpace":"Display P3"})", [](auto& o) { return o.color_space == OutputSpace::DisplayP3; }},
      {R"({"photosAlbum":"  Trip "})", [](auto& o) { return o.photos_album == "Trip"; }},
      // The resize rule.
      {R"({"resize":{"mode":"width","value":1200},"longEdge":800})",
       [](auto& o) { return o.resize == Resize{ResizeMode::Width, 1200, 2048, true}; }},
      {R"({"resize":{}})", [](auto& o) { return o.resize == Resize{ResizeMode::LongEdge, 2048, 2048, true}; }},
      {R"({"resize":{"value":0}})", [](auto& o) { return !o.resize; }},
      {R"({"resize":{"mode":"Width"},"longEdge":800})", [](auto& o) { return !o.resize; }},
      {R"({"resize":{"dontEnlarge":false},"dontEnlarge":true})", [](auto& o) { return o.resize->dont_enlarge; }},
      {R"({"width":1600,"height":900})",
       [](auto& o) { return o.resize == Resize{ResizeMode::Dimensions, 1600, 900, true}; }},
      {R"({"width":0,"longEdge":2000})", [](auto& o) { return o.resize == Resize{ResizeMode::LongEdge, 2000, 0, true}; }},
      {R"({"longEdge":100000})", [](auto& o) { return o.resize->value == 65535.0f; }},
      {R"({"longEdge":-3,"percent":50})", [](auto& o) { return o.resize == Resize{ResizeMode::Percent, 50, 0, true}; }},
      {R"({"longEdge":0})", [](auto& o) { return !o.resize; }},
      {R"({"longEdge":"2048"})", [](auto& o) { return !o.resize; }},
      // Watermarks.
      {R"({"watermark":"© Ana"})",
       [](auto& o) { return o.watermark && o.watermark->text == "© Ana" && o.watermark->anchor == Anchor::BottomRight; }},
      {R"({"watermark":"   "})", [](auto& o) { return !o.watermark; }},
      {R"({"watermark":{"image":"/logo.png"}})", [](auto& o) { return o.watermark && o.watermark->text.empty(); }},
      {R"({"watermark":{"text":"a","inset":0.1}})",
       [](auto& o) { return o.watermark->inset_x == 0.1f && o.watermark->inset_y == 0.1f; }},
      {R"({"watermark":{"text":"a","inset":0.1,"insetX":0.2}})",
       [](auto& o) { return o.watermark->inset_x == 0.2f && o.watermark->inset_y == 0.1f; }},
      {R"({"watermark":{"text":"a","size":"big"}})", [](auto& o) { return !o.watermark; }},
      {R"({"watermark":{"text":"a","font":"x"}})", [](auto& o) { return o.watermark.has_value(); }},
  };
  // Predicates only report true or false, so the row's JSON is printed to tell which case failed.
  for (const auto& c : cases) EXPECT_TRUE(c.holds(read(c.json))) << c.json;
}

// Keys are visited in byte order, and this decides which of two problems is reported. "Zzzzzz"
// sorts before "quality" because capitals come first, so the unknown key wins; "zz" sorts after
// it, so the bad quality wins. A null value passes at the top level, even under an unknown key,
// but a null watermark text is refused.
TEST(ExportOptions, StrictCheckMessages) {
  struct Case {
    const char* json;
    const char* message;  // empty: passes
  };
  // Key names are case-sensitive, though suggestions ignore case, so `Quality` is refused and
  // `quality` offered. For `insetZ`, the keys `inset`, `insetX` and `insetY` are all one edit away
  // and the tie goes to `inset`. A flat longEdge of 0 passes because it means full size, whereas a
  // `resize.value` of 0 is refused.
  const Case cases[] = {
      {"{}", ""},
      {"[]", "params must be an object"},
      {R"({"quality":0})", "`quality` must be an integer 1..100"},
      {R"({"quality":90.0})", "`quality` must be an integer 1..100"},
      {R"({"quality":null})", ""},
      {R"({"qualty":1})", "unknown parameter `qualty` (did you mean `quality`?)"},
      {R"({"Quality":1})", "unknown parameter `Quality` (did you mean `quality`?)"},
      {R"({"colourSpace":"srgb"})", "unknown parameter `colourSpace` (did you mean `colorSpace`?)"},
      {R"({"id2":1})", "unknown parameter `id2` (did you mean `id`?)"},
      {R"({"zzzzzz":1})",
       "unknown parameter `zzzzzz` (one of format, quality, resize, longEdge, shortEdge, width, height, megapixels, "
       "percent, dontEnlarge, ppi, limitKb, sharpen, sharpenAmount, naming, startNumber, subfolder, conflict, "
       "tiffCompression, dngCompression, metadata, removeLocation, watermark, colorSpace, bitDepth, hdr, jxlLossless, "
       "jxlEffort, jxlProgressive, addToPhotos, photosAlbum, hdrTransfer, id, ids, path, dir, preset, background)"},
      {R"({"zzzzzz":null})", ""},
      {R"({"quality":0,"zz":1})", "`quality` must be an integer 1..100"},
      {R"({"quality":0,"Zzzzzz":1})", "unknown parameter `Zzzzzz` (one of format, quality, resize, longEdge, shortEdge, width, "
                                   "height, megapixels, percent, dontEnlarge, ppi, limitKb, sharpen, sharpenAmount, "
                                   "naming, startNumber, subfolder, conflict, tiffCompression, dngCompression, "
                                   "metadata, removeLocation, watermark, colorSpace, bitDepth, hdr, jxlLossless, "
                                   "jxlEffort, jxlProgressive, addToPhotos, photosAlbum, hdrTransfer, id, ids, path, "
                                   "dir, preset, background)"},
      {R"({"conflict":"OVERWRITE"})", ""},
      {R"({"dngCompression":"Lossless"})", "`dngCompression` must be one of lossless|deflate|uncompressed"},
      {R"({"sharpen":"soft"})", "`sharpen` must be one of none|screen|matte|glossy"},
      {R"({"sharpen":1})", "`sharpen` must be a string"},
      {R"({"format":"jpegxl"})", ""},
      {R"({"format":"gif"})", "`format` must be one of jpeg|png|tiff|psd|webp|avif|jxl|original|dng|rendereddng"},
      {R"({"colorSpace":"cmyk"})", "`colorSpace` must be one of srgb|displayP3|adobeRgb|proPhoto|rec2020"},
      {R"({"bitDepth":12})", "`bitDepth` must be 8, 10, 16 or 32"},
      {R"({"bitDepth":16})", ""},
      {R"({"bitDepth":16.0})", "`bitDepth` must be 8, 10, 16 or 32"},
      {R"({"ids":[]})", ""},
      {R"({"ids":[1,-2]})", "`ids` must be an array of photo ids"},
      {R"({"longEdge":-1})", "`longEdge` must be a number 0..1000000000"},
      {R"({"longEdge":0})", ""},
      {R"({"hdr":1})", "`hdr` must be true or false"},
      {R"({"naming":5})", "`naming` must be a string"},
      {R"({"subfolder":"../../x"})", "`subfolder` must stay inside the export folder"},
      {R"({"subfolder":"/abs"})", "`subfolder` must stay inside the export folder"},
      {R"({"subfolder":"a/b"})", ""},
      {R"({"resize":{"size":1}})", "unknown resize key `size` (one of mode, value, height, dontEnlarge)"},
      {R"({"resize":{"mode":"long"}})",
       "`resize`: unknown variant `long`, expected one of `longEdge`, `shortEdge`, `width`, `height`, `dimensions`, "
       "`megapixels`, `percent`"},
      {R"({"resize":2048})", "`resize` must be an object {mode, value, height?, dontEnlarge?}"},
      // A size of nothing or beyond any picture was taken for the full size.
      {R"({"resize":{"mode":"longEdge","value":0}})",
       "`resize.value` must be a number greater than 0 and at most 65535 (longEdge)"},
      {R"({"resize":{"mode":"longEdge","value":-5}})",
       "`resize.value` must be a number greater than 0 and at most 65535 (longEdge)"},
      {R"({"resize":{"mode":"width","value":1e308}})",
       "`resize.value` must be a number greater than 0 and at most 65535 (width)"},
      {R"({"resize":{"mode":"percent","value":1001}})",
       "`resize.value` must be a number greater than 0 and at most 1000 (percent)"},
      {R"({"resize":{"mode":"megapixels","value":0.5}})", ""},
      {R"({"resize":{"mode":"longEdge","value":65535}})", ""},
      // Relative folders and files, refused as every writer refuses them.
      {R"({"dir":"exp_rel"})", "`dir` must be an absolute path"},
      {R"({"dir":" ./out "})", "`dir` must be an absolute path"},
      {R"({"path":"out.jpg"})", "`path` must be an absolute path"},
      {R"({"dir":"/tmp/out","path":"/tmp/out/a.jpg"})", ""},
      {R"({"dir":""})", ""},
      {R"({"watermark":{"size":0.6}})", "`watermark.size` must be a number 0.005..0.5 (fraction of the short edge)"},
      {R"({"watermark":{"size":0.005,"inset":0.4}})", ""},
      {R"({"watermark":{"colour":[1,2,3]}})", "unknown watermark key `colour` (did you mean `color`?)"},
      {R"({"watermark":{"insetZ":0.1}})", "unknown watermark key `insetZ` (did you mean `inset`?)"},
      {R"({"watermark":{"rotation":45}})", "`watermark.rotation` must be 0, 90, 180 or 270 (degrees clockwise)"},
      {R"({"watermark":{"color":[255,255]}})", "`watermark.color` must be [r, g, b] with 0..255 each (sRGB)"},
      {R"({"watermark":{"anchor":"BottomRight"}})",
       "`watermark.anchor` must be one of topLeft|top|topRight|left|center|right|bottomLeft|bottom|bottomRight"},
      {R"({"watermark":{"opacity":2}})", "`watermark.opacity` must be a number 0..1 (0 = invisible, 1 = solid)"},
      {R"({"watermark":{"text":null}})", "`watermark`: invalid type: null, expected a string"},
      {R"({"watermark":5})",
       "`watermark` must be text or an object {text, vertical, size, opacity, anchor, insetX, insetY, inset, rotation, "
       "color, shadow, image, imageWidth}"},
      {"{\"photosAlbum\":\"a\\u0000b\"}", "`photosAlbum` can't contain a NUL character"},
  };
  for (const auto& c : cases) {
    auto r = ExportOptions::validate("app.export", j(c.json));
    if (std::string_view(c.message).empty()) {
      // The error may be read only when the result holds one, hence the conditional inside the
      // failure message.
      EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error().message());
    } else {
      // This must be an assertion that leaves the test: the next line reads r.error(), which is
      // not valid on a result that succeeded.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), std::string("invalid parameters for `app.export`: ") + c.message) << c.json;
    }
  }
  // No command is passed here; from_params puts its own name, "app.export", in the message.
  EXPECT_EQ(ExportOptions::from_params(j(R"({"quality":0})")).error().message(),
            "invalid parameters for `app.export`: `quality` must be an integer 1..100");
  EXPECT_EQ(ExportOptions::from_params(j(R"({"quality":70})"))->quality, 70);
  // The texts an export remembers are names: at most 1,000 characters.
  for (const std::string key : {"naming", "subfolder", "photosAlbum", "watermark", "watermark.text"}) {
    // One text exactly at the limit and one a single character past it, so a bound that is off by
    // one fails in either direction.
    const std::string at(1000, 'a'), past(1001, 'a');
    // "watermark.text" is a path, not a key, so it needs an object nested in an object. Plain
    // "watermark" takes the string directly, the short form for a watermark of that text.
    const auto with = [&](const std::string& text) {
      json::Value v(text);
      if (key == "watermark.text") return json::Value(json::Object{{"watermark", json::Object{{"text", v}}}});
      return json::Value(json::Object{{key, v}});
    };
    EXPECT_TRUE(ExportOptions::validate("export.savePreset", with(at))) << key;
    // A command other than "app.export" shows that the message carries the name given to validate.
    auto r = ExportOptions::validate("export.savePreset", with(past));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), "invalid parameters for `export.savePreset`: `" + std::string(key == "watermark" ? "watermark" : key) +
                                       "` is longer than 1,000 characters");
  }
}

TEST(ExportOptions, KeyToolsAndDistance) {
  // Known keys are judged level by level: `size` is a watermark key but is dropped at the top
  // level, and `font` is dropped inside the watermark.
  EXPECT_EQ(ExportOptions::known_keys_only(j(R"({"quality":90,"size":1,"watermark":{"text":"A","font":2}})")),
            j(R"({"quality":90,"watermark":{"text":"A"}})"));
  // Parameters that are not an object come back unchanged.
  EXPECT_EQ(ExportOptions::known_keys_only(j("[1]")), j("[1]"));
  // The key's presence is what counts, so a null longEdge still names a size.
  EXPECT_TRUE(ExportOptions::has_size_param(j(R"({"longEdge":null})")));
  EXPECT_FALSE(ExportOptions::has_size_param(j(R"({"quality":90})")));
  EXPECT_FALSE(ExportOptions::has_size_param(j("3")));
  // Two edits: delete the "f", then append an "n".
  EXPECT_EQ(edit_distance("flaw", "lawn"), 2u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  // The distance itself is case-sensitive, so "A" and "C" cost one edit each. Ignoring case is
  // left to suggest_key.
  EXPECT_EQ(edit_distance("AbC", "abc"), 2u);
  // Counting UTF-8 bytes would give 2 here.
  EXPECT_EQ(edit_distance("é", "e"), 1u);
}

TEST(ExportNames, FileNames) {
  auto photo = catalog::testing::photo(1, "/p/IMG_0001.CR3");
  auto noext = catalog::testing::photo(2, "/p/README");
  struct Case {
    const char* params;
    const catalog::model::Photo* photo;
    std::uint64_t index;
    const char* name;
  };
  // The sequence number is startNumber + index - 1, padded to three digits unless a width is
  // given: start 10 at index 2 gives 11, written "011". A startNumber of 0 yields "001", just as 1
  // does. Blank naming falls back to the photo's own name, and "/" and ":" become "_". Trailing
  // dots are removed only for originals, so "x." gives "x.CR3" but "x..jpg", and "..." leaves
  // nothing and falls back too.
  const Case cases[] = {
      {"{}", &photo, 1, "IMG_0001.jpg"},
      {R"({"format":"original"})", &photo, 1, "IMG_0001.CR3"},
      {R"({"format":"tiff"})", &photo, 1, "IMG_0001.tif"},
      {R"({"format":"dng"})", &photo, 1, "IMG_0001.dng"},
      {R"({"format":"rendereddng"})", &photo, 1, "IMG_0001.dng"},
      {R"({"naming":"   "})", &photo, 1, "IMG_0001.jpg"},
      {R"({"naming":"a/b:c"})", &photo, 1, "a_b_c.jpg"},
      {R"({"naming":"{seq}"})", &photo, 1, "001.jpg"},
      {R"({"naming":"{n}","startNumber":0})", &photo, 1, "001.jpg"},
      {R"({"naming":"{seq}","startNumber":10})", &photo, 2, "011.jpg"},
      {R"({"naming":"{seq:5}"})", &photo, 3, "00003.jpg"},
      {R"({"naming":"x.","format":"original"})", &photo, 1, "x.CR3"},
      {R"({"naming":"x."})", &photo, 1, "x..jpg"},
      {R"({"naming":"...","format":"original"})", &photo, 1, "IMG_0001.CR3"},
      {R"({"format":"original"})", &noext, 1, "README"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.params).file_name_for(*c.photo, c.index), c.name) << c.params;
}

TEST(ExportNames, BuiltinPresets) {
  const auto presets = builtin_presets();
  ASSERT_EQ(presets.size(), 4u);
  EXPECT_EQ(presets[0].name, "JPEG (Small)");
  EXPECT_EQ(presets[3].name, "DNG");
  // The height of 0 matters to this comparison: a `resize` object that omitted it would read back
  // as 2048.
  EXPECT_EQ(ExportOptions::from_json(presets[0].params).resize, (Resize{ResizeMode::LongEdge, 2048, 0, true}));
  EXPECT_FALSE(ExportOptions::from_json(presets[1].params).resize);
  EXPECT_EQ(ExportOptions::from_json(presets[2].params).format, ExportFormat::Original);
  // A preset stores just the keys it sets; the rest take their defaults when its params are read.
  EXPECT_EQ(json::to_text(preset_to_json(presets[3])), R"({"name":"DNG","params":{"format":"dng"}})");
  // The trailing character is a no-break space, so trimming only ASCII blanks would leave the
  // names different.
  EXPECT_TRUE(same_preset_name("JPEG (Small)", " jpeg (small)\u00a0"));
  // "T" and "t" would match, but "É" and "é" are outside ASCII and stay distinct.
  EXPECT_FALSE(same_preset_name("ÉTÉ", "été"));
}

// One scale applies to both sides, which are then rounded: long edge 2048 from 6000 turns 4000
// into 1365.33, so 1365. A Dimensions box turns with the photo: 1920x1080 acts as 1080x1920 for a
// 4000x6000 portrait, the width is the tighter fit at 0.27, and the result is 1080x1620.
TEST(ExportSize, ResizeRule) {
  struct Case {
    double w, h;
    std::optional<Resize> resize;
    std::uint64_t ow, oh;
  };
  using M = ResizeMode;
  // The last rows reach the limits. Long edge 100000 from 6000x4000 is held by the pixel limit:
  // sqrt(512,000,000 / 24,000,000) is about 4.6188, giving 27713x18475. A long edge of 0 stops
  // where the short side is 1, and the long side of 1.5 rounds to 2. A 30000x20000 photo already
  // has 600 million pixels, so 200 percent neither enlarges it nor shrinks it to the limit.
  const Case cases[] = {
      {6000, 4000, std::nullopt, 6000, 4000},
      {6000, 4000, Resize{M::Percent, 50, 0, true}, 3000, 2000},
      {6000, 4000, Resize{M::LongEdge, 2048, 0, true}, 2048, 1365},
      {4000, 6000, Resize{M::Dimensions, 1920, 1080, true}, 1080, 1620},
      {6000, 4000, Resize{M::Megapixels, 12, 0, true}, 4243, 2828},
      {6000, 4000, Resize{M::LongEdge, 8000, 0, true}, 6000, 4000},
      {6000, 4000, Resize{M::LongEdge, 100000, 0, false}, 27713, 18475},
      {6000, 4000, Resize{M::LongEdge, 0, 0, false}, 2, 1},
      {30000, 20000, Resize{M::Percent, 200, 0, false}, 30000, 20000},
      {100, 20, Resize{M::LongEdge, 1000000, 0, false}, 50596, 10119},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_size_of(c.w, c.h, c.resize), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace engine::exports
