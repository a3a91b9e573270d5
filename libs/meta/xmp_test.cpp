/*
 * Checks the XMP reader from the markup up to the mapped metadata. Test packets are built as text
 * with wrap() or mapped() and go through parse_xmp, whose result offers three views: a flat list
 * of values per path, a tree of structures and arrays, and the metadata record. The reader tests
 * cover equivalent RDF spellings, namespace resolution, limits, tolerance for broken markup and
 * character references. The mapping tests then fix how values become numbers, dates, positions,
 * flash bits and image regions, and what happens when one of them is unusable.
 */
#include "meta/xmp.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using meta::xmp::parse_xmp;
using meta::xmp::XmpValue;
using Props = std::map<std::string, std::vector<std::string>, std::less<>>;

const std::string kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// wrap puts descriptions into a packet with the usual declarations.
std::string wrap(const std::string& body, const std::string& decls = "") {
  // The extra declarations are appended directly after the closing quote of the rdf one, so they
  // have to begin with a space, as kDecls does.
  return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='" + kRdf + "'" + decls + ">" + body +
         "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

const std::string kDecls =
    " xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:exif='http://ns.adobe.com/exif/1.0/'"
    " xmlns:xmp='http://ns.adobe.com/xap/1.0/'";

// A parse failure returns an empty map but also records a test failure, so a test that expects no
// properties still notices it.
Props props_of(const std::string& packet) {
  auto d = parse_xmp(packet);
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  return d ? d->props : Props{};
}

TEST(XmpReader, RdfFormsGiveTheSamePaths) {
  // Fields of a structure get a path joined with a slash, while the items of a bag are listed
  // together under the path of the bag itself.
  const Props want = {{"xmp:Rating", {"3"}},
                      {"exif:Flash/exif:Fired", {"True"}},
                      {"exif:Flash/exif:Mode", {"2"}},
                      {"dc:subject", {"a", "b"}}};
  // The second item is " b " in the markup and "b" in the wanted result, so this bag also checks
  // that element text is trimmed.
  const std::string bag = "<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li> b </rdf:li></rdf:Bag></dc:subject>";
  const std::vector<std::string> forms = {
      // elements, structure as parseType Resource
      "<rdf:Description rdf:about=''><xmp:Rating>3</xmp:Rating><exif:Flash rdf:parseType='Resource'>"
      "<exif:Fired>True</exif:Fired><exif:Mode>2</exif:Mode></exif:Flash>" + bag + "</rdf:Description>",
      // attributes, structure as attributes of an empty element
      "<rdf:Description rdf:about='' xmp:Rating='3'><exif:Flash exif:Fired='True' exif:Mode='2'/>" + bag +
          "</rdf:Description>",
      // structure as a nested description
      "<rdf:Description><xmp:Rating>3</xmp:Rating><exif:Flash><rdf:Description exif:Fired='True'>"
      "<exif:Mode>2</exif:Mode></rdf:Description></exif:Flash>" + bag + "</rdf:Description>",
      // several descriptions, other prefixes, default namespace
      "<rdf:Description xmlns:ns1='http://ns.adobe.com/xap/1.0/' ns1:Rating='3'/>"
      "<rdf:Description xmlns:e='http://ns.adobe.com/exif/1.0/'><e:Flash rdf:parseType='Resource'>"
      "<e:Fired>True</e:Fired><Mode xmlns='http://ns.adobe.com/exif/1.0/'>2</Mode></e:Flash></rdf:Description>"
      "<rdf:Description><subject xmlns='http://purl.org/dc/elements/1.1/'><rdf:Bag><rdf:li>a</rdf:li>"
      "<rdf:li>b</rdf:li></rdf:Bag></subject></rdf:Description>",
  };
  // The last form spreads the properties over three descriptions and still has to give one map, so
  // descriptions are joined by path.
  for (const std::string& body : forms) EXPECT_EQ(props_of(wrap(body, kDecls)), want) << body;
  // Descriptions need not sit in rdf:RDF or x:xmpmeta.
  EXPECT_EQ(props_of("<rdf:Description xmlns:rdf='" + kRdf + "' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='3'/>"),
            (Props{{"xmp:Rating", {"3"}}}));
}

TEST(XmpReader, NamespaceTable) {
  // The size is asserted first because the loop below indexes 17 entries. Order matters as well:
  // the test reads the zv entry by its position, 12.
  ASSERT_EQ(meta::xmp::NAMESPACES.size(), 17u);
  const char* prefixes[] = {"x", "rdf", "dc", "xmp", "xmpRights", "photoshop", "exif", "exifEX", "tiff", "aux",
                            "lr", "Iptc4xmpCore", "zv", "crs", "mwg-rs", "stArea", "stDim"};
  for (std::size_t k = 0; k < 17; ++k) EXPECT_EQ(meta::xmp::NAMESPACES[k].prefix, prefixes[k]);
  EXPECT_EQ(meta::xmp::NAMESPACES[12].uri.substr(meta::xmp::NAMESPACES[12].uri.size() - 8), "/zv/1.0/");
  // Every namespace, bound to a foreign prefix, is recognised by its URI.
  for (const auto& ns : meta::xmp::NAMESPACES) {
    // A scope is a list of prefix and URI pairs, and the scopes run from the outermost to the
    // innermost. Here "p" stands for each known URI in turn and must be replaced by the table's
    // own prefix.
    std::vector<meta::xmp::Scope> scopes{{{"p", std::string(ns.uri)}}};
    EXPECT_EQ(meta::xmp::canonical("p:Name", scopes), std::string(ns.prefix) + ":Name");
  }
  // A known prefix bound to an unknown URI: the name comes back as written.
  std::vector<meta::xmp::Scope> scopes{{{"dc", "http://example.org/other/"}}};
  EXPECT_EQ(meta::xmp::canonical("dc:title", scopes), "dc:title");
  // With no declaration in reach the name is also left as it is, so packets that lack declarations
  // can still be read.
  EXPECT_EQ(meta::xmp::canonical("exif:FNumber", {}), "exif:FNumber");
  // The xml prefix is fixed by the XML standard, so a declaration that binds it to another URI has
  // no effect.
  EXPECT_EQ(meta::xmp::canonical("xml:lang", {{{"xml", "http://ns.adobe.com/xap/1.0/"}}}), "xml:lang");
  // Innermost scope first, and the last declaration within a scope.
  std::vector<meta::xmp::Scope> nested{{{"a", "http://purl.org/dc/elements/1.1/"}},
                                       {{"a", "http://example.org/"}, {"a", "http://ns.adobe.com/xap/1.0/"}}};
  EXPECT_EQ(meta::xmp::canonical("a:x", nested), "xmp:x");
}

TEST(XmpReader, Limits) {
  // The outer element counts too: 199999 empty ones make 200000 elements, which is still accepted,
  // and one more is refused.
  auto packet_with = [](std::size_t empties) {
    std::string s = "<a>";
    for (std::size_t k = 0; k < empties; ++k) s += "<b/>";
    return s + "</a>";
  };
  EXPECT_TRUE(parse_xmp(packet_with(199999)));
  auto big = parse_xmp(packet_with(200000));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "XMP packet too deeply nested or too large");
  // Depth has its own limit of 64 open elements but reports the same error as too many elements.
  auto nest = [](int depth) {
    std::string s;
    for (int k = 0; k < depth; ++k) s += "<e>";
    for (int k = 0; k < depth; ++k) s += "</e>";
    return s;
  };
  EXPECT_TRUE(parse_xmp(nest(64)));
  EXPECT_EQ(parse_xmp(nest(65)).error(), meta::xmp::XmpError::too_large());
  // An end tag with nothing open is an error, whereas a wrong name is tolerated as long as some
  // element is open.
  auto bad = parse_xmp("</x:xmpmeta>");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("XMP is not well-formed XML: ")) << bad.error().message();
  // Input that stops inside a tag is refused. Only elements whose start tag is complete may be
  // left open.
  EXPECT_FALSE(parse_xmp("<a><b"));
  // The byte FF cannot occur in UTF-8. It is reported as an XML error and not replaced by another
  // character.
  auto utf = parse_xmp("<a>\xFF</a>");
  ASSERT_FALSE(utf);
  EXPECT_EQ(utf.error().kind(), meta::xmp::XmpError::Kind::Xml);
}

TEST(XmpReader, LenientStructure) {
  // Mismatched end tags close the innermost element; the end of input
  // closes what is still open.
  EXPECT_EQ(props_of("<rdf:Description xmlns:rdf='" + kRdf + "' xmlns:xmp='http://ns.adobe.com/xap/1.0/'>"
                     "<xmp:Label>x</xmp:Rating></wrong>"),
            (Props{{"xmp:Label", {"x"}}}));
  // Two byte order marks in a row in front of the packet are both skipped.
  EXPECT_EQ(props_of("\xEF\xBB\xBF\xEF\xBB\xBF" + wrap("<rdf:Description xmp:Rating='1'/>", kDecls)),
            (Props{{"xmp:Rating", {"1"}}}));
  // A document without descriptions is not an error and gives an empty map.
  EXPECT_TRUE(props_of("<?xml version='1.0'?><root>no descriptions</root>").empty());
  // A malformed attribute is skipped, the others stay.
  EXPECT_EQ(props_of(wrap("<rdf:Description xmp:Label xmp:Rating='2'/>", kDecls)), (Props{{"xmp:Rating", {"2"}}}));
}

TEST(XmpReader, References) {
  auto d = parse_xmp(wrap("<rdf:Description xmp:Label='&amp;&#x263A;&bogus; & x &#55296;'>"
                          "<dc:title>a&lt;b</dc:title><xmp:Nick>&unknown;&#65;<![CDATA[<&>]]></xmp:Nick></rdf:Description>",
                          kDecls));
  ASSERT_TRUE(d);
  // Known references are decoded and the rest stays as written. &#x263A; becomes the three bytes
  // E2 98 BA, while 55296 is D800 in hex, a surrogate and so no character, and remains as text. A
  // lone "&" is kept too.
  EXPECT_EQ(d->props.at("xmp:Label"), std::vector<std::string>{"&\xE2\x98\xBA&bogus; & x &#55296;"});
  EXPECT_EQ(d->props.at("dc:title"), std::vector<std::string>{"a<b"});
  // Text, references and CDATA are joined into one value: &#65; gives "A", and the "<&>" from the
  // CDATA section is taken literally.
  EXPECT_EQ(d->props.at("xmp:Nick"), std::vector<std::string>{"&unknown;A<&>"});
  // entity() gets the name without "&" and ";". A plus sign after the x and a capital X are both
  // accepted: hex 41 is 65, "A", and hex 4a is 74, "J".
  EXPECT_EQ(meta::xmp::entity("#x+41"), U'A');
  EXPECT_EQ(meta::xmp::entity("#X4a"), U'J');
  EXPECT_FALSE(meta::xmp::entity("#"));
  EXPECT_FALSE(meta::xmp::entity("#x"));
  // Hex 10FFFF is the highest code point, so this value is one too large. The next one does not
  // even fit in 32 bits and must not wrap round to something valid.
  EXPECT_FALSE(meta::xmp::entity("#x110000"));
  EXPECT_FALSE(meta::xmp::entity("#99999999999"));
  // Names are case-sensitive, so only the lower-case form is known.
  EXPECT_FALSE(meta::xmp::entity("AMP"));
}

TEST(XmpReader, ViewsEdgeCases) {
  auto d = parse_xmp(wrap(
      "<rdf:Description dc:title='attr'><dc:title>elem</dc:title>"
      "<dc:description><rdf:Alt><rdf:li xml:lang='en'>Hello</rdf:li><rdf:li xml:lang='x-default'>Hi</rdf:li>"
      "</rdf:Alt></dc:description>"
      "<xmp:Link><rdf:Seq><rdf:li rdf:resource=' http://a '/></rdf:Seq></xmp:Link>"
      "<xmp:Blank>   </xmp:Blank><xmp:Rating>1</xmp:Rating></rdf:Description>"
      "<rdf:Description><xmp:Rating>4</xmp:Rating></rdf:Description>",
      kDecls));
  ASSERT_TRUE(d);
  // With repeated properties the views differ: the list keeps all the values, attribute first, the
  // tree holds the last one, and the metadata takes the first, which is "attr" here.
  EXPECT_EQ(d->props.at("dc:title"), (std::vector<std::string>{"attr", "elem"}));
  EXPECT_EQ(d->tree.at("dc:title"), XmpValue::text_value("elem"));
  // The list puts x-default in front, although it comes second in the markup. The caption below
  // becomes "Hi" for that reason.
  EXPECT_EQ(d->props.at("dc:description"), (std::vector<std::string>{"Hi", "Hello"}));
  const XmpValue& alt = d->tree.at("dc:description");
  ASSERT_TRUE(alt.is_array());
  // The tree keeps document order, so the text of the array is its first item, "Hello", and not
  // the x-default one.
  EXPECT_EQ(alt.text(), "Hello");
  // An rdf:resource value is kept with its spaces, unlike element text.
  EXPECT_EQ(d->props.at("xmp:Link"), std::vector<std::string>{" http://a "});
  // White space alone gives one empty value and not a missing property, so a caller can tell blank
  // from absent.
  EXPECT_EQ(d->props.at("xmp:Blank"), std::vector<std::string>{""});
  EXPECT_EQ(d->tree.at("xmp:Blank"), XmpValue::text_value(""));
  EXPECT_EQ(d->props.at("xmp:Rating"), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(d->tree.at("xmp:Rating"), XmpValue::text_value("4"));
  // The two descriptions give ratings 1 and 4. The metadata uses the first, while the tree has 4.
  EXPECT_EQ(d->metadata.rating, 1);
  EXPECT_EQ(d->metadata.title, "attr");
  EXPECT_EQ(d->metadata.caption, "Hi");

  auto f = parse_xmp(wrap("<rdf:Description><exif:Flash exif:Fired='True' exif:Mode='2'/></rdf:Description>", kDecls));
  ASSERT_TRUE(f);
  const XmpValue& flash = f->tree.at("exif:Flash");
  ASSERT_TRUE(flash.is_struct());
  EXPECT_EQ(*flash.field("exif:Fired"), XmpValue::text_value("True"));
  EXPECT_EQ(flash.field("exif:Mode")->text(), "2");
  // field() returns a pointer that is null for an unknown name, so it has to be checked before use
  // wherever a field may be absent.
  EXPECT_EQ(flash.field("exif:Missing"), nullptr);
  // A structure has no text of its own, even if its fields do.
  EXPECT_FALSE(flash.text());
}

// map parses a description body and returns its metadata.
meta::xmp::XmpData mapped(const std::string& body) {
  const std::string decls =
      kDecls +
      " xmlns:tiff='http://ns.adobe.com/tiff/1.0/' xmlns:exifEX='http://cipa.jp/exif/1.0/'"
      " xmlns:aux='http://ns.adobe.com/exif/1.0/aux/' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'"
      " xmlns:xmpRights='http://ns.adobe.com/xap/1.0/rights/' xmlns:lr='http://ns.adobe.com/lightroom/1.0/'"
      " xmlns:zv='http://ns.kessimbra.com/zv/1.0/' xmlns:mwg-rs='http://www.metadataworkinggroup.com/schemas/regions/'"
      " xmlns:stArea='http://ns.adobe.com/xmp/sType/Area#' xmlns:stDim='http://ns.adobe.com/xap/1.0/sType/Dimensions#'";
  auto d = parse_xmp(wrap("<rdf:Description>" + body + "</rdf:Description>", decls));
  EXPECT_TRUE(d);
  return d ? *d : meta::xmp::XmpData{};
}

TEST(XmpMapping, Numbers) {
  EXPECT_DOUBLE_EQ(*meta::parse_number("1/250"), 0.004);
  // Spaces are allowed around the number and around the slash.
  EXPECT_DOUBLE_EQ(*meta::parse_number(" 28 / 10 "), 2.8);
  EXPECT_NEAR(*meta::parse_number("-2/3"), -0.6666666, 1e-6);
  EXPECT_DOUBLE_EQ(*meta::parse_number("1e2"), 100);
  // A zero divisor, a second slash, infinities, a decimal comma and hex notation are all refused,
  // so a stray value cannot reach the metadata as a number.
  for (const char* t : {"1/0", "1/2/3", "", "inf", "NaN", "abc", "1,5", "0x10"}) EXPECT_FALSE(meta::parse_number(t)) << t;

  EXPECT_EQ(mapped("<exif:ExposureTime>1/250</exif:ExposureTime>").metadata.exposure_time, 0.004);
  // An exposure time of zero has no meaning and is dropped, whereas a bias of zero is a real
  // setting and is kept.
  EXPECT_FALSE(mapped("<exif:ExposureTime>0</exif:ExposureTime>").metadata.exposure_time);
  EXPECT_EQ(mapped("<exif:ExposureBiasValue>0</exif:ExposureBiasValue>").metadata.exposure_bias, 0.0);
  // Orientation is stored from zero: 6 in the file becomes 5 and 1 becomes 0, while 0 and 9 lie
  // outside 1 to 8 and give nothing. Ratings are rounded with halves away from zero, so 2.5 gives
  // 3 and -0.5 gives -1, and are then held within -1 to 5.
  struct Int {
    const char* body;
    std::optional<int> orientation, rating;
  } ints[] = {{"<tiff:Orientation>6</tiff:Orientation>", 5, std::nullopt},
              {"<tiff:Orientation>9</tiff:Orientation>", std::nullopt, std::nullopt},
              {"<tiff:Orientation>0</tiff:Orientation>", std::nullopt, std::nullopt},
              {"<tiff:Orientation>1</tiff:Orientation>", 0, std::nullopt},
              {"<xmp:Rating>2.5</xmp:Rating>", std::nullopt, 3},
              {"<xmp:Rating>-0.5</xmp:Rating>", std::nullopt, -1},
              {"<xmp:Rating>7</xmp:Rating>", std::nullopt, 5},
              {"<xmp:Rating>-3</xmp:Rating>", std::nullopt, -1},
              {"<xmp:Rating>x</xmp:Rating>", std::nullopt, std::nullopt}};
  for (const auto& c : ints) {
    auto m = mapped(c.body).metadata;
    // Widened to int so that a small integer type is compared and printed as a number, not as a
    // character.
    EXPECT_EQ(m.orientation ? std::optional<int>(*m.orientation) : std::nullopt, c.orientation) << c.body;
    EXPECT_EQ(m.rating ? std::optional<int>(*m.rating) : std::nullopt, c.rating) << c.body;
  }
  // The second property is used only if the first is not a number. A width of 0 is a number, so
  // the next check expects 0 and not 4000.
  EXPECT_EQ(mapped("<tiff:ImageWidth>abc</tiff:ImageWidth><exif:PixelXDimension>4000</exif:PixelXDimension>").metadata.width, 4000u);
  EXPECT_EQ(mapped("<tiff:ImageWidth>0</tiff:ImageWidth><exif:PixelXDimension>4000</exif:PixelXDimension>").metadata.width, 0u);
  // The exposure program is held within 0 to 65535 and, unlike the rating, cut off and not
  // rounded: 2.9 gives 2.
  EXPECT_EQ(mapped("<exif:ExposureProgram>-3</exif:ExposureProgram>").metadata.exposure_program, 0);
  EXPECT_EQ(mapped("<exif:ExposureProgram>70000</exif:ExposureProgram>").metadata.exposure_program, 65535);
  EXPECT_EQ(mapped("<exif:ExposureProgram>2.9</exif:ExposureProgram>").metadata.exposure_program, 2);
  // Upper and lower case make no difference, but only true and false are accepted. Other words
  // leave the field empty, which is not the same as false.
  EXPECT_EQ(mapped("<xmpRights:Marked>TRUE</xmpRights:Marked>").metadata.copyright_marked, true);
  EXPECT_EQ(mapped("<xmpRights:Marked>False</xmpRights:Marked>").metadata.copyright_marked, false);
  EXPECT_FALSE(mapped("<xmpRights:Marked>yes</xmpRights:Marked>").metadata.copyright_marked);
}

TEST(XmpMapping, ListsAndFallbacks) {
  const std::string seq = "<exif:ISOSpeedRatings><rdf:Seq><rdf:li>200</rdf:li><rdf:li>400</rdf:li></rdf:Seq></exif:ISOSpeedRatings>";
  // The first item of the list is the sensitivity.
  EXPECT_EQ(mapped(seq).metadata.iso, 200u);
  // Zero is a readable number and blocks the fallback. In the next check "x" is not, so the value
  // 800 is taken from the other property.
  EXPECT_EQ(mapped("<exif:ISOSpeedRatings><rdf:Seq><rdf:li>0</rdf:li></rdf:Seq></exif:ISOSpeedRatings>"
                   "<exifEX:PhotographicSensitivity>800</exifEX:PhotographicSensitivity>")
                .metadata.iso,
            0u);
  EXPECT_EQ(mapped("<exif:ISOSpeedRatings><rdf:Seq><rdf:li>x</rdf:li></rdf:Seq></exif:ISOSpeedRatings>"
                   "<exifEX:PhotographicSensitivity>800</exifEX:PhotographicSensitivity>")
                .metadata.iso,
            800u);
  // The lens specification is taken whole or not at all: it needs four readable numbers, so three
  // items, or four with an "x" among them, give none.
  auto spec = [](const std::string& items) {
    return mapped("<exifEX:LensSpecification><rdf:Seq>" + items + "</rdf:Seq></exifEX:LensSpecification>").metadata.lens_spec;
  };
  EXPECT_EQ(spec("<rdf:li>24/1</rdf:li><rdf:li>70/1</rdf:li><rdf:li>28/10</rdf:li><rdf:li>28/10</rdf:li>"),
            (std::array<double, 4>{24, 70, 2.8, 2.8}));
  EXPECT_FALSE(spec("<rdf:li>24/1</rdf:li><rdf:li>70/1</rdf:li><rdf:li>28/10</rdf:li>"));
  EXPECT_FALSE(spec("<rdf:li>24/1</rdf:li><rdf:li>70/1</rdf:li><rdf:li>x</rdf:li><rdf:li>28/10</rdf:li>"));
  EXPECT_EQ(mapped("<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq></dc:creator>").metadata.creator,
            "Ann; Bob");
  // Empty items are dropped but repeated ones are kept, so the list is not a set.
  EXPECT_EQ(mapped("<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li></rdf:li><rdf:li>a</rdf:li></rdf:Bag></dc:subject>")
                .metadata.keywords,
            (std::vector<std::string>{"a", "a"}));
  // An unreadable date does not end the search: the creation date is tried next.
  EXPECT_EQ(mapped("<exif:DateTimeOriginal>no date</exif:DateTimeOriginal><xmp:CreateDate>2024-05-01T10:00:00</xmp:CreateDate>")
                .metadata.captured->to_iso(),
            "2024-05-01T10:00:00");
  EXPECT_EQ(mapped("<aux:Lens>EF 50</aux:Lens><aux:SerialNumber>7</aux:SerialNumber>").metadata.lens_model, "EF 50");
  EXPECT_EQ(mapped("<aux:SerialNumber>7</aux:SerialNumber>").metadata.body_serial, "7");
}

TEST(XmpMapping, FlashAndGps) {
  auto f = mapped("<exif:Flash rdf:parseType='Resource'><exif:Fired>True</exif:Fired><exif:Return>0</exif:Return>"
                  "<exif:Mode>3</exif:Mode><exif:Function>False</exif:Function><exif:RedEyeMode>False</exif:RedEyeMode>"
                  "</exif:Flash>")
               .metadata.flash;
  // The parts are packed into the Exif flash value: fired is bit 0 and gives 1, the mode sits
  // three bits higher and gives 3 * 8 = 24, and the rest are zero, so the sum is 25.
  EXPECT_EQ(f, (meta::Flash{25, true}));
  // Without the fired field the other parts are not enough to report a flash.
  EXPECT_FALSE(mapped("<exif:Flash rdf:parseType='Resource'><exif:Mode>3</exif:Mode></exif:Flash>").metadata.flash);

  // Minutes may have decimals: 48 + 51.4 / 60 = 48.85667. South makes the value negative, and a
  // third part is seconds: 2 + 17 / 60 + 40.2 / 3600 = 2.2945.
  EXPECT_NEAR(*meta::xmp::parse_gps_coord("48,51.4N"), 48.856666, 1e-5);
  EXPECT_NEAR(*meta::xmp::parse_gps_coord("33,52.128000S"), -33.8688, 1e-9);
  EXPECT_NEAR(*meta::xmp::parse_gps_coord("2,17,40.2E"), 2.2945, 1e-9);
  EXPECT_DOUBLE_EQ(*meta::xmp::parse_gps_coord("48.85n"), 48.85);
  // The direction letter is required, and one to three plain numbers must come before it. Empty
  // parts and fractions are refused.
  for (const char* t : {"48.85", "48,,5N", "", "1,2,3,4N", "1/2N", "N"}) EXPECT_FALSE(meta::xmp::parse_gps_coord(t)) << t;
  // A latitude alone is no position, so nothing is stored.
  EXPECT_FALSE(mapped("<exif:GPSLatitude>48,51.4N</exif:GPSLatitude>").metadata.gps);
  auto g = mapped("<exif:GPSLatitude>48,51.4N</exif:GPSLatitude><exif:GPSLongitude>2,21.1E</exif:GPSLongitude>"
                  "<exif:GPSAltitude>35/1</exif:GPSAltitude><exif:GPSAltitudeRef>1</exif:GPSAltitudeRef>")
               .metadata.gps;
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->lat, 48.8567, 1e-4);
  EXPECT_NEAR(g->lon, 2.3517, 1e-4);
  // An altitude reference of 1 means below sea level and turns 35 into -35.
  EXPECT_EQ(g->alt, -35.0);
}

// Builds one list item. Whatever is passed as extra lands beside the area and not inside it, where
// type, name and rotation belong.
std::string region(const std::string& area, const std::string& extra = "") {
  return "<rdf:li rdf:parseType='Resource'><mwg-rs:Area rdf:parseType='Resource'>" + area + "</mwg-rs:Area>" + extra +
         "</rdf:li>";
}
// x and y are the centre of the area, not a corner. to_string writes six decimals, so finer
// arguments would be rounded in the markup.
std::string area(double x, double y, double w, double h, const std::string& unit = "") {
  auto n = [](double v) { return std::to_string(v); };
  return "<stArea:x>" + n(x) + "</stArea:x><stArea:y>" + n(y) + "</stArea:y><stArea:w>" + n(w) + "</stArea:w><stArea:h>" +
         n(h) + "</stArea:h>" + (unit.empty() ? "" : "<stArea:unit>" + unit + "</stArea:unit>");
}
// The dimensions go beside the region list, since they apply to all its items.
std::vector<meta::Region> regions_of(const std::string& items, const std::string& dims = "") {
  return mapped("<mwg-rs:Regions rdf:parseType='Resource'>" + dims + "<mwg-rs:RegionList><rdf:Bag>" + items +
                "</rdf:Bag></mwg-rs:RegionList></mwg-rs:Regions>")
      .metadata.regions;
}

void expect_rect(const geom::Rect& r, double x0, double y0, double x1, double y1) {
  EXPECT_NEAR(r.x0, x0, 1e-9);
  EXPECT_NEAR(r.y0, y0, 1e-9);
  EXPECT_NEAR(r.x1, x1, 1e-9);
  EXPECT_NEAR(r.y1, y1, 1e-9);
}

TEST(XmpMapping, Regions) {
  auto r = regions_of(region(area(0.5, 0.5, 0.2, 0.4), "<mwg-rs:Type>face</mwg-rs:Type><mwg-rs:Name>Ann</mwg-rs:Name>"
                                                          "<mwg-rs:Name2/><mwg-rs:Description></mwg-rs:Description>"));
  ASSERT_EQ(r.size(), 1u);
  // The centre at 0.5 with width 0.2 spans 0.4 to 0.6, and the height of 0.4 spans 0.3 to 0.7.
  expect_rect(r[0].rect, 0.4, 0.3, 0.6, 0.7);
  EXPECT_EQ(r[0].kind, meta::RegionKind(meta::region::Face{}));
  EXPECT_EQ(r[0].name, "Ann");
  // An empty description counts as none.
  EXPECT_FALSE(r[0].description);

  auto rot = regions_of(region(area(0.5, 0.5, 0.2, 0.4), "<mwg-rs:Rotation>-1.5708</mwg-rs:Rotation>"));
  // A quarter turn swaps width and height around the same centre. -1.5708 is only close to a
  // quarter turn, yet the result is exact to 1e-9, so the angle has to be matched to a quarter and
  // not put through sine and cosine.
  expect_rect(rot.at(0).rect, 0.3, 0.4, 0.7, 0.6);
  auto half = regions_of(region(area(0.5, 0.5, 0.2, 0.4), "<mwg-rs:Rotation>3.1416</mwg-rs:Rotation>"));
  expect_rect(half.at(0).rect, 0.4, 0.3, 0.6, 0.7);

  const std::string dims = "<mwg-rs:AppliedToDimensions stDim:w='4000' stDim:h='2000' stDim:unit='pixel'/>";
  auto px = regions_of(region(area(1000, 500, 200, 100, "Pixel")), dims);
  // Pixels are divided by the given dimensions: 1000 / 4000 and 500 / 2000 both give 0.25, and the
  // size becomes 0.05 by 0.05, so each side lies 0.025 from the centre. The unit is recognised in
  // either case.
  expect_rect(px.at(0).rect, 0.225, 0.225, 0.275, 0.275);
  // Pixel values without dimensions cannot be scaled, so the region is dropped.
  EXPECT_TRUE(regions_of(region(area(1000, 500, 200, 100, "pixel"))).empty());

  auto clipped = regions_of(region(area(0.05, 0.5, 0.2, 0.2)));
  // The left edge would be 0.05 - 0.1 = -0.05 and is cut to 0. A region wholly outside the
  // picture, as in the next check, is dropped.
  EXPECT_EQ(clipped.at(0).rect.x0, 0.0);
  EXPECT_TRUE(regions_of(region(area(1.5, 0.5, 0.2, 0.2))).empty());
  EXPECT_TRUE(regions_of(region(area(0.5, 0.5, 0, 0.2))).empty());
  // An absurd width drops the region, although clipping alone would have left a valid rectangle.
  EXPECT_TRUE(regions_of(region(area(0.5, 0.5, 2000000, 0.2))).empty());

  auto kinds = regions_of(region(area(0.5, 0.5, 0.1, 0.1), "<mwg-rs:Type>BarCode</mwg-rs:Type>") +
                          region(area(0.5, 0.5, 0.1, 0.1), "<mwg-rs:Type>Animal</mwg-rs:Type>") +
                          region(area(0.5, 0.5, 0.1, 0.1)) + "<rdf:li>not a struct</rdf:li>");
  // The list has four items, and the plain text one is skipped without affecting the others. An
  // unknown type is kept by its name, and a missing type gives an empty name.
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].kind, meta::RegionKind(meta::region::BarCode{}));
  EXPECT_EQ(kinds[1].kind, meta::RegionKind(meta::region::Other{"Animal"}));
  EXPECT_EQ(kinds[2].kind, meta::RegionKind(meta::region::Other{""}));

  // A region list written as a single structure.
  auto single = mapped("<mwg-rs:Regions rdf:parseType='Resource'><mwg-rs:RegionList rdf:parseType='Resource'>"
                       "<mwg-rs:Area stArea:x='0.5' stArea:y='0.5' stArea:w='0.1' stArea:h='0.1'/>"
                       "</mwg-rs:RegionList></mwg-rs:Regions>")
                    .metadata.regions;
  EXPECT_EQ(single.size(), 1u);
}

TEST(XmpMapping, Settings) {
  // Blank settings are present but empty, which differs from the missing settings checked below.
  EXPECT_EQ(mapped("<zv:settings>   </zv:settings>").settings, "");
  EXPECT_EQ(mapped("<zv:settings>{\"a\":1}</zv:settings>").settings, "{\"a\":1}");
  EXPECT_FALSE(mapped("<zv:flag>pick</zv:flag>").settings);
  // The flag has no influence on the settings but can still be read from the list of properties.
  EXPECT_EQ(mapped("<zv:flag>pick</zv:flag>").props.at("zv:flag"), std::vector<std::string>{"pick"});
}

}  // namespace
