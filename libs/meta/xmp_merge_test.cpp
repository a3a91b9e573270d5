/*
 * Checks how a freshly written XMP packet is merged into an existing sidecar, and how an oversized
 * packet is split in two. The tests build the file's packet with packet(), the program's own with
 * fresh(), pass both to merge_xmp under the sidecar rules, and then look at the raw text or read
 * it back through props(). Raw text is compared where foreign bytes, line ends and indentation
 * must stay, and parsed values where just the content matters. Several tests feed a result back in
 * as the next input, because a sidecar is rewritten many times and must settle at a stable size.
 * The last test runs the same checks over a corpus of real files and is skipped when there is
 * none.
 */
#include "meta/xmp_merge.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/sha256.hpp"
#include "base/testing.hpp"
#include "meta/testing.hpp"

namespace {

using meta::xmp_merge::merge_xmp;
using meta::xmp_merge::MergeRules;

// Returns a reference to the one rule set used by the merges here, so the corpus test judges
// ownership with the same patterns as the merge itself.
const MergeRules& rules() { return meta::xmp_merge::sidecar_rules(); }

// Each declaration begins with a line break and four spaces, so the string goes directly after
// rdf:about="" in a start tag. It ends at a closing quote, which leaves the caller to add ">" or
// further attributes, the latter with a leading space.
const std::string kMergeDecls =
    "\n    xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\""
    "\n    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
    "\n    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\""
    "\n    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\""
    "\n    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";

// Descriptions are passed without a final line break, as one is added after them. An empty
// argument gives a valid packet whose rdf:RDF holds only white space.
std::string packet(const std::string& descriptions) {
  return "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
         descriptions + "\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

// Make is set along with the rating on purpose: tiff:Make belongs to the file, so "NewMake"
// turning up in a merged result would show that a foreign property was overwritten.
meta::Metadata with_rating(int r) {
  meta::Metadata m;
  m.make = "NewMake";
  m.rating = static_cast<std::int8_t>(r);
  return m;
}

// The default "{}" still writes a zv:settings element, so a packet from here holds an owned
// property even when the metadata has none.
std::string fresh(const meta::Metadata& m, const std::string& settings = "{}") {
  return meta::xmp::write_xmp_zv(m, {{"settings", settings}});
}

// A missing path and an unreadable packet both give an empty list, but the unreadable one also
// records a test failure, so a comparison with an empty list cannot hide it.
std::vector<std::string> props(const std::string& text, const std::string& path) {
  auto d = meta::xmp::parse_xmp(text);
  EXPECT_TRUE(d) << d.error().message();
  if (!d || !d->props.count(path)) return {};
  return d->props.at(path);
}

TEST(XmpMerge, WorkedExample) {
  const std::string existing = packet("  <rdf:Description rdf:about=\"\"" + kMergeDecls +
                                      ">\n   <tiff:Make>OldMake</tiff:Make>\n   <xmp:Rating>1</xmp:Rating>\n  </rdf:Description>");
  // The file has make OldMake and rating 1, the new packet NewMake and 4. The old rating is taken
  // out of the first description, and a second description is added with the owned properties
  // alone: rating 4 and the settings.
  auto merged = merge_xmp(existing, fresh(with_rating(4)), rules());
  ASSERT_TRUE(merged) << merged.error().message();
  const std::string want =
      packet("  <rdf:Description rdf:about=\"\"" + kMergeDecls + ">\n   <tiff:Make>OldMake</tiff:Make>\n  </rdf:Description>" +
             "\n  <rdf:Description rdf:about=\"\"\n    xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"" +
             [] {
               std::string s;
               // The declarations are expected in table order, so the wanted text follows the
               // table when a namespace is added there.
               for (const auto& ns : meta::xmp::NAMESPACES) {
                 // rdf is already written out by hand above, and x and crs are not declared on the
                 // inserted description.
                 if (ns.prefix == "x" || ns.prefix == "rdf" || ns.prefix == "crs") continue;
                 s += "\n    xmlns:" + std::string(ns.prefix) + "=\"" + std::string(ns.uri) + "\"";
               }
               return s;
             }() +
             ">\n   <xmp:Rating>4</xmp:Rating>\n   <zv:settings>{}</zv:settings>\n  </rdf:Description>");
  // Comparing the whole text also pins the white space: removing the rating must take its line
  // break and indentation along, or an empty line would stay behind.
  EXPECT_EQ(*merged, want);
}

TEST(XmpMerge, RepeatedRewritesDoNotGrow) {
  meta::Metadata own = with_rating(2);
  own.title = "First";
  own.keywords = {"k"};
  own.exposure_time = 0.01;
  own.captured = meta::datetime::DateTime::parse_iso("2024-01-02T03:04:05");
  own.gps = meta::Gps{1, 2, std::nullopt};
  std::string text = fresh(own);
  std::vector<std::size_t> sizes;
  // Rounds 0, 2 and 4 have no title, rounds 1 and 3 have "Odd". The rating runs from 0 to 4, since
  // k stays below 6.
  for (int k = 0; k < 5; ++k) {
    meta::Metadata next = own;
    next.rating = static_cast<std::int8_t>(k % 6);
    next.title = k % 2 ? std::optional<std::string>("Odd") : std::nullopt;
    // The round number and the rating are both a single digit in each round, so they cannot change
    // the size of the text. Only the title can.
    auto merged = merge_xmp(text, fresh(next, "{\"round\":" + std::to_string(k) + "}"), rules());
    ASSERT_TRUE(merged) << merged.error().message();
    text = *merged;
    sizes.push_back(text.size());
    EXPECT_EQ(props(text, "xmp:Rating"), std::vector<std::string>{std::to_string(k % 6)});
    EXPECT_EQ(props(text, "exif:ExposureTime"), std::vector<std::string>{"1/100"});
    // An owned property without a new value must vanish: the title written in round 1 has to be
    // gone again in round 2.
    EXPECT_EQ(props(text, "dc:title"), k % 2 ? std::vector<std::string>{"Odd"} : std::vector<std::string>{});
    EXPECT_EQ(props(text, "exif:DateTimeOriginal"), std::vector<std::string>{"2024-01-02T03:04:05"});
  }
  // Sizes are compared between rounds of the same parity, because these have the same title. A
  // leftover description or blank line per merge would make the later one larger.
  EXPECT_EQ(sizes[2], sizes[4]);
  EXPECT_EQ(sizes[1], sizes[3]);
  // A later packet without date or position keeps those of the file and
  // takes only the rest.
  meta::Metadata bare = with_rating(5);
  auto merged = merge_xmp(text, fresh(bare), rules());
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(props(*merged, "exif:DateTimeOriginal"), std::vector<std::string>{"2024-01-02T03:04:05"});
  EXPECT_EQ(props(*merged, "exif:GPSLatitude"), std::vector<std::string>{"1,0.000000N"});
  EXPECT_EQ(props(*merged, "xmp:Rating"), std::vector<std::string>{"5"});
  // And one with a date replaces it.
  bare.captured = meta::datetime::DateTime::parse_iso("2030-01-01T00:00:00");
  auto dated = merge_xmp(*merged, fresh(bare), rules());
  ASSERT_TRUE(dated);
  EXPECT_EQ(props(*dated, "exif:DateTimeOriginal"), std::vector<std::string>{"2030-01-01T00:00:00"});
  // The choice is made for each property: this packet brings a date but still no position, so the
  // date changes and the file's latitude stays.
  EXPECT_EQ(props(*dated, "exif:GPSLatitude"), std::vector<std::string>{"1,0.000000N"});
}

TEST(XmpMerge, AttributeForms) {
  // A self-closing description holding only owned attributes goes as a whole.
  const std::string owned_only = packet("  <rdf:Description rdf:about=\"\"" + kMergeDecls +
                                        " xmp:Rating=\"1\" xmp:Label=\"Red\"/>\n  <rdf:Description rdf:about=\"\"" + kMergeDecls +
                                        " tiff:Make=\"Keep\"/>");
  // The first description holds just a rating and a label and disappears. The second holds only
  // the make and must keep its self-closing form.
  auto a = merge_xmp(owned_only, fresh(with_rating(3)), rules());
  ASSERT_TRUE(a) << a.error().message();
  // The new packet has no label, yet the old one goes: being owned is enough for removal.
  EXPECT_EQ(a->find("xmp:Label"), std::string::npos);
  EXPECT_NE(a->find("tiff:Make=\"Keep\"/>"), std::string::npos);
  // A mixed start tag is rebuilt with the foreign attribute, one per line.
  const std::string mixed = packet("  <rdf:Description rdf:about='' xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
                                   "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='1' xmp:Nickname='say \"hi\"'/>");
  // The rebuilt tag uses double quotes, so the inner quotes of the single-quoted nickname have to
  // become &quot; or the value would end after "say ".
  auto b = merge_xmp(mixed, fresh(with_rating(3)), rules());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(b->find("<rdf:Description\n    rdf:about=\"\"\n    xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n"
                    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n    xmp:Nickname=\"say &quot;hi&quot;\"/>"),
            std::string::npos)
      << *b;
  EXPECT_EQ(props(*b, "xmp:Rating"), std::vector<std::string>{"3"});
  // Another prefix for the XMP basic namespace.
  const std::string xap = packet("  <rdf:Description rdf:about=\"\" xmlns:xap=\"http://ns.adobe.com/xap/1.0/\">\n"
                                 "   <xap:Rating>1</xap:Rating>\n   <xap:Nickname>n</xap:Nickname>\n  </rdf:Description>");
  // Ownership follows the namespace URI and not the prefix. xap:Rating counts as xmp:Rating and is
  // removed, while the foreign xap:Nickname keeps its spelling.
  auto c = merge_xmp(xap, fresh(with_rating(4)), rules());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->find("<xap:Rating>"), std::string::npos);
  EXPECT_NE(c->find("<xap:Nickname>n</xap:Nickname>"), std::string::npos);
}

TEST(XmpMerge, KeepsForeignBytesBomAndLineEnds) {
  const std::string body =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\r\n<!-- keep me -->\r\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\r\n <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\r\n"
      "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\">\r\n"
      "   <crs:Exposure2012>+0.50</crs:Exposure2012>\r\n   <xmp:Rating>1</xmp:Rating>\r\n"
      "   <lr:hierarchicalSubject xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\"><rdf:Bag><rdf:li>Old|Gone</rdf:li></rdf:Bag></lr:hierarchicalSubject>\r\n"
      "  </rdf:Description>\r\n </rdf:RDF>\r\n</x:xmpmeta>\r\n<?xpacket end=\"w\"?>";
  // The text now has two byte order marks, one in front of the packet and one inside the begin
  // attribute. Both belong to the file and have to stay.
  const std::string existing = "\xEF\xBB\xBF" + body;
  meta::Metadata m = with_rating(2);
  m.hierarchical_keywords = {"New|Kept"};
  auto merged = merge_xmp(existing, fresh(m), rules());
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_TRUE(merged->starts_with("\xEF\xBB\xBF<?xpacket"));
  EXPECT_NE(merged->find("<!-- keep me -->\r\n"), std::string::npos);
  // Two neighbouring elements are cut here, the rating and the keyword hierarchy. The line after
  // crs:Exposure2012 must be the end tag, with one CRLF between them and no remains of the removed
  // lines.
  EXPECT_NE(merged->find("\">\r\n   <crs:Exposure2012>+0.50</crs:Exposure2012>\r\n  </rdf:Description>"), std::string::npos)
      << *merged;
  EXPECT_EQ(merged->find("<xmp:Rating>1"), std::string::npos);
  // The old element declares its lr prefix on itself, so its name can only be resolved with its
  // own declarations taken into account. "Old|Gone" appearing here would mean that it was missed.
  EXPECT_EQ(props(*merged, "lr:hierarchicalSubject"), std::vector<std::string>{"New|Kept"});
  // Everything outside the edits is byte for byte the same.
  EXPECT_TRUE(merged->ends_with("\r\n </rdf:RDF>\r\n</x:xmpmeta>\r\n<?xpacket end=\"w\"?>"));
}

TEST(XmpMerge, EmptyAndUnownedCases) {
  // There is no description to edit or to insert after, so the new one has to be placed in the
  // bare rdf:RDF element.
  const std::string no_desc = packet("");
  auto a = merge_xmp(no_desc, fresh(with_rating(1)), rules());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(props(*a, "xmp:Rating"), std::vector<std::string>{"1"});
  // A new packet without owned properties inserts nothing; the file only
  // loses its owned properties.
  const std::string existing = packet("  <rdf:Description rdf:about=\"\"" + kMergeDecls +
                                      ">\n   <tiff:Make>OldMake</tiff:Make>\n   <xmp:Rating>1</xmp:Rating>\n  </rdf:Description>");
  meta::Metadata unowned;
  unowned.make = "X";
  // write_xmp is called directly because fresh() would add zv:settings, which is owned and would
  // be inserted.
  auto b = merge_xmp(existing, meta::xmp::write_xmp(unowned, std::nullopt), rules());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, packet("  <rdf:Description rdf:about=\"\"" + kMergeDecls + ">\n   <tiff:Make>OldMake</tiff:Make>\n  </rdf:Description>"));
}

// Language alternatives of owned properties keep the file's other
// languages; only x-default is replaced (or removed when the program has no
// value any more), and rewrites do not repeat them.
TEST(XmpMerge, KeepsOtherLanguages) {
  // Builds an alternative with French and German entries and puts x-default first, or leaves it
  // out when the text is empty. The two entries use different quotes and one has an &amp;, so a
  // rewrite that escapes again would show up as "&amp;amp;".
  auto alt = [](const std::string& name, const std::string& x_default) {
    std::string s = "\n   <" + name + ">\n    <rdf:Alt>\n";
    if (!x_default.empty()) s += "     <rdf:li xml:lang=\"x-default\">" + x_default + "</rdf:li>\n";
    return s + "     <rdf:li xml:lang=\"fr-FR\">Vieux &amp; beau</rdf:li>\n     <rdf:li xml:lang='de'>Alt</rdf:li>\n"
               "    </rdf:Alt>\n   </" + name + ">";
  };
  const std::string existing =
      packet("  <rdf:Description rdf:about=\"\"" + kMergeDecls +
             "\n    xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\">\n   <tiff:Make>OldMake</tiff:Make>" +
             alt("dc:title", "Old") + alt("dc:description", "Old caption") + alt("xmpRights:UsageTerms", "") +
             "\n  </rdf:Description>");
  struct Case {
    // The first case sets the three texts, which also adds an x-default to the usage terms that
    // had none. The second clears them, and the third mixes both and needs escaping for "A & B".
    std::optional<std::string> title, caption, terms;
  } cases[] = {{"New", "New caption", "Terms"}, {std::nullopt, std::nullopt, std::nullopt}, {"A & B", std::nullopt, "T"}};
  for (const auto& c : cases) {
    meta::Metadata m = with_rating(3);
    m.title = c.title;
    m.caption = c.caption;
    m.usage_terms = c.terms;
    std::string text = existing;
    std::size_t size = 0;
    // The first round may change the size, as it brings in the new values. From the second on the
    // input already holds them, so the third must give the same length.
    for (int round = 0; round < 3; ++round) {
      auto merged = merge_xmp(text, fresh(m), rules());
      ASSERT_TRUE(merged) << merged.error().message();
      text = *merged;
      if (round == 1) size = text.size();
      if (round == 2) {
        EXPECT_EQ(text.size(), size);  // rewrites do not grow
      }
      // Expected values in reading order: x-default if there is one, then the file's other
      // languages in their old order, with references decoded.
      auto langs = [](const std::optional<std::string>& x) {
        std::vector<std::string> v;
        if (x) v.push_back(*x);
        v.insert(v.end(), {"Vieux & beau", "Alt"});
        return v;
      };
      EXPECT_EQ(props(text, "dc:title"), langs(c.title)) << text;
      EXPECT_EQ(props(text, "dc:description"), langs(c.caption));
      EXPECT_EQ(props(text, "xmpRights:UsageTerms"), langs(c.terms));
      EXPECT_EQ(props(text, "tiff:Make"), std::vector<std::string>{"OldMake"});
      if (c.title) {
        EXPECT_EQ(meta::xmp::parse_xmp(text)->metadata.title, c.title);
      }
    }
  }
}

TEST(XmpMerge, Errors) {
  // The error is compared as a prefix, so a message may go on with more detail. The last packet
  // differs from the others: it is well-formed, and is refused because dc:subject in the result
  // does not read back as required, its old value sitting in a description nested inside another
  // element.
  struct Case {
    std::string existing;
    std::string error;
  } cases[] = {
      {"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>", "XMP is not well-formed XML: no rdf:RDF element"},
      {packet("<rdf:Description a='1' a='2'/>"), "XMP is not well-formed XML: repeated attribute a"},
      {packet("<rdf:Description><b></c></rdf:Description>"),
       "XMP is not well-formed XML: mismatched end tag: expected `b`, found `c`"},
      {packet("  <rdf:Description rdf:about=\"\"" + kMergeDecls +
              "/>\n  <x:wrap><rdf:Description><dc:subject><rdf:Bag><rdf:li>old</rdf:li></rdf:Bag></dc:subject>"
              "</rdf:Description></x:wrap>"),
       "XMP is not well-formed XML: dc:subject did not survive the merge"},
  };
  meta::Metadata m = with_rating(1);
  // The last case depends on this keyword: it puts a dc:subject into the new packet that can be
  // checked after the merge.
  m.keywords = {"new"};
  for (const auto& c : cases) {
    auto r = merge_xmp(c.existing, fresh(m), rules());
    ASSERT_FALSE(r) << c.existing;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // Descriptions may be lacking in the file but not in the new packet, which is refused here
  // although it is well-formed.
  auto no_desc = merge_xmp(packet(""), packet(""), rules());
  ASSERT_FALSE(no_desc);
  EXPECT_EQ(no_desc.error().message(), "XMP is not well-formed XML: the new packet has no rdf:Description");
  // Scanning on its own reports unbalanced and unclosed elements.
  EXPECT_EQ(meta::xmp_merge::scan("<a></a></b>").error().message(), "XMP is not well-formed XML: unbalanced end tag");
  EXPECT_EQ(meta::xmp_merge::scan("<a><b></b>").error().message(), "XMP is not well-formed XML: unclosed element");
}

TEST(XmpMerge, PatternsAndScan) {
  EXPECT_TRUE(meta::xmp_merge::matches("zv:*", "zv:settings"));
  // A trailing star also matches an empty rest. The colon is part of the fixed text, which is why
  // "zvx:a" fails below. Without a star the whole name has to be equal.
  EXPECT_TRUE(meta::xmp_merge::matches("zv:*", "zv:"));
  EXPECT_FALSE(meta::xmp_merge::matches("zv:*", "zvx:a"));
  EXPECT_TRUE(meta::xmp_merge::matches("xmp:Rating", "xmp:Rating"));
  EXPECT_FALSE(meta::xmp_merge::matches("xmp:Rating", "xmp:RatingX"));
  // Namespace declarations and rdf: attributes describe the markup and are not properties, so
  // ownership must not be applied to them.
  EXPECT_TRUE(meta::xmp_merge::is_meta_attr("xmlns:foo"));
  EXPECT_TRUE(meta::xmp_merge::is_meta_attr("rdf:parseType"));
  EXPECT_FALSE(meta::xmp_merge::is_meta_attr("xmp:Rating"));
  const std::string text = packet("  <rdf:Description rdf:about=\"\"" + kMergeDecls + "><xmp:Rating>1</xmp:Rating><x/></rdf:Description>");
  auto s = meta::xmp_merge::scan(text);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->descs.size(), 1u);
  const auto& d = s->descs[0];
  // The rating and the self-closing x count as properties. The declarations and rdf:about in the
  // start tag do not.
  EXPECT_EQ(d.props.size(), 2u);
  // Offsets are bytes into the scanned text, with end one past the last byte, so end minus start
  // is the length to cut.
  EXPECT_EQ(text.substr(d.props[0].start, d.props[0].end - d.props[0].start), "<xmp:Rating>1</xmp:Rating>");
  // rdf_end points at the "<" of the end tag, the place where text can be inserted while staying
  // inside rdf:RDF.
  EXPECT_EQ(text.substr(*s->rdf_end, 10), "</rdf:RDF>");
  EXPECT_EQ(text.substr(d.start, 16), "<rdf:Description");
  EXPECT_EQ(text.substr(d.end - 18, 18), "</rdf:Description>");
}

// A packet larger than a JPEG segment: its largest properties move to the
// extended XMP, named by its MD5, until the standard packet fits; both read
// together give every value back; a packet that fits stays as it is.
TEST(XmpSplit, LargestPropertiesMoveToTheExtendedPart) {
  meta::Metadata m;
  m.title = "Harbour";
  // The caption alone is larger than the limit of 65504 used below, while the texts of the 300
  // keywords come to 5290 bytes. Moving the caption is therefore what brings the packet under the
  // limit.
  m.caption = std::string(70000, 'c');
  for (int i = 0; i < 300; ++i) m.keywords.push_back("keyword number " + std::to_string(i));
  m.rating = 3;
  const std::string whole = meta::xmp::write_xmp(m, std::nullopt);
  // A limit equal to the size still counts as fitting, so nothing is moved.
  auto small = meta::xmp_merge::split_xmp(whole, whole.size());
  ASSERT_TRUE(small);
  EXPECT_EQ(small->standard, whole);
  EXPECT_TRUE(small->extended.empty());
  auto split = meta::xmp_merge::split_xmp(whole, 65504);
  ASSERT_TRUE(split);
  EXPECT_LE(split->standard.size(), 65504u);
  // The digest covers the extended text exactly as returned. Changing a byte of it later would
  // break the link from the standard packet.
  EXPECT_EQ(split->guid, base::md5_hex(split->extended));
  auto standard = meta::xmp::parse_xmp(split->standard);
  auto extended = meta::xmp::parse_xmp(split->extended);
  ASSERT_TRUE(standard && extended);
  EXPECT_EQ(*standard->first("xmpNote:HasExtendedXMP"), split->guid);
  EXPECT_FALSE(standard->metadata.caption);  // the largest moved out
  EXPECT_EQ(standard->metadata.title, "Harbour");
  meta::Metadata both = standard->metadata;
  // The standard part comes first and the extended one only fills the gaps, so it does not matter
  // to this check in which part the keywords ended up.
  both.fill_missing(extended->metadata);
  EXPECT_EQ(both.caption, m.caption);
  EXPECT_EQ(both.keywords, m.keywords);
  EXPECT_EQ(both.rating, 3);
  // The text has 14 bytes against a limit of 5, so it would have to be split, and that needs a
  // readable packet.
  EXPECT_FALSE(meta::xmp_merge::split_xmp("not XMP at all", 5));
}

TEST(XmpMerge, CorpusSidecars) {
  const auto dir = base::testing::corpus_dir() / "xmp";
  OV_SKIP_WITHOUT_CORPUS(dir);
  meta::Metadata m = with_rating(4);
  m.title = "Merged title";
  m.keywords = {"merged"};
  m.hierarchical_keywords = {"merged"};
  int merged_count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const auto ext = entry.path().extension().string();
    // The comparison is case-sensitive: a file ending in ".XMP" is passed over.
    if (ext != ".xmp" && ext != ".xml") continue;
    const auto bytes = meta::testing::read_file(entry.path());
    const std::string existing(bytes.begin(), bytes.end());
    auto r = merge_xmp(existing, fresh(m), rules());
    if (!r) continue;  // a file the merge cannot prove gets a backup; that is allowed
    ++merged_count;
    EXPECT_EQ(props(*r, "xmp:Rating"), std::vector<std::string>{"4"}) << entry.path();
    EXPECT_EQ(props(*r, "dc:subject"), std::vector<std::string>{"merged"}) << entry.path();
    // Foreign properties survive.
    auto before = meta::xmp::parse_xmp(existing);
    auto after = meta::xmp::parse_xmp(*r);
    ASSERT_TRUE(before && after);
    for (const auto& [path, values] : before->props) {
      // Rules name top-level properties, while a parsed path can go deeper:
      // "exif:Flash/exif:Fired" is judged as "exif:Flash". Without a slash, find gives npos and
      // the whole path is kept.
      const std::string top = path.substr(0, path.find('/'));
      bool owned = false;
      for (const auto& p : rules().owned) owned |= meta::xmp_merge::matches(p, top);
      // Properties of the second list may be replaced as well when the new packet has them, so
      // they are left out of the foreign check too.
      for (const auto& p : rules().owned_if_present) owned |= meta::xmp_merge::matches(p, top);
      if (!owned) {
        // Indexing creates an empty list for a path that is gone, so a lost property fails as a
        // mismatch with its old values.
        EXPECT_EQ(after->props[path], values) << entry.path() << " " << path;
      }
    }
    // A second merge gives the same bytes.
    auto again = merge_xmp(*r, fresh(m), rules());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r) << entry.path();
  }
  // Failed merges are skipped above, so without this lower bound a merge that refuses each file
  // would pass.
  EXPECT_GT(merged_count, 10);
}

}  // namespace
