// The snapshot read in parts on the pool gives the catalog the serial
// reader gives, at any thread count, for random catalogs and for damaged or
// unusual snapshot texts (where the errors are the serial reader's too);
// develop records of the same text are shared, and an edit of one photo's
// settings never reaches another photo.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>

#include "base/parallel.hpp"
#include "catalog/internal/scan.hpp"
#include "catalog/internal/test_support.hpp"
#include "catalog/internal/shared_settings.hpp"
#include "catalog/journal.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/snap_read.hpp"

namespace catalog {
namespace {

using journal::SnapRead;
using model::AlbumId;
using model::PhotoId;
using model::StackId;

// random_catalog: photos with varied records (develop records the default,
// one of a few presets or their own; versions, history, metadata), albums
// and stacks.
Catalog random_catalog(std::uint64_t seed, std::size_t photos) {
  std::mt19937_64 rng(seed);
  auto below = [&](std::uint64_t n) { return rng() % n; };
  std::vector<model::Settings> presets = {model::default_settings()};
  for (int i = 0; i < 3; ++i) {
    develop::settings::DevelopSettings s;
    s.light.exposure = 0.5 * (i + 1);
    s.light.contrast = 10 * i;
    presets.push_back(model::make_settings(s));
  }
  auto settings = [&]() -> model::Settings {
    if (below(4) != 0) return presets[below(presets.size())];
    develop::settings::DevelopSettings s;
    s.light.exposure = static_cast<double>(below(1000)) / 100.0;
    s.light.highlights = -static_cast<double>(below(100));
    return model::make_settings(s);
  };
  Catalog c;
  const std::vector<std::string> cameras = {"X-T5", "EOS R5", "caf\xc3\xa9 \"cam\"", ""};
  for (std::size_t i = 0; i < photos; ++i) {
    const PhotoId id{c.next_photo()};
    auto p = model::Photo::create(id, model::FileSource{"/Photos/" + std::to_string(below(50)) + "/IMG.JPG"},
                                  "IMG_" + std::to_string(i) + ".JPG", "JPEG", 6000, 4000, "2024-05-01T10:00:00");
    if (below(5) != 0) p.captured = "2024-04-" + std::to_string(10 + below(19)) + "T18:22:10";
    p.meta.camera = cameras[below(cameras.size())];
    p.meta.title = below(3) == 0 ? "Title " + std::to_string(i) : "";
    if (below(4) == 0) p.meta.keywords = {"Travel|Italy", "Dusk"};
    if (below(6) == 0) p.meta.gps = std::pair{48.85 + static_cast<double>(i) * 1e-4, 2.35};
    p.rating = static_cast<std::uint8_t>(below(6));
    p.develop = settings();
    if (below(5) == 0) p.versions.push_back(model::Version{"V" + std::to_string(i), "2024-05-02T00:00:00", settings()});
    if (below(4) == 0) p.history.push_back(model::HistoryStep{"Exposure", settings()});
    if (below(10) == 0) p.import_look = settings();
    if (!c.apply(ops::AddPhoto{std::move(p)})) ADD_FAILURE() << "photo " << i;
  }
  for (std::size_t a = 0; a < 3; ++a) {
    model::Album album;
    album.id = AlbumId{c.next_album()};
    album.name = "Album " + std::to_string(a);
    for (const auto& [id, p] : c.photos())
      if (below(3) == 0) album.photos.push_back(id);
    if (!c.apply(ops::AddAlbum{std::move(album)})) ADD_FAILURE() << "album";
  }
  if (c.photos().size() >= 3) {
    std::vector<PhotoId> members;
    for (const auto& [id, p] : c.photos()) {
      members.push_back(id);
      if (members.size() == 3) break;
    }
    if (!c.apply(ops::AddStack{model::Stack{StackId{c.next_stack()}, members, true}})) ADD_FAILURE() << "stack";
  }
  return c;
}

std::string snapshot_text(const Catalog& c) { return journal::new_library_snapshot(c); }
// earlier_text: the snapshot as earlier builds wrote it (version 9, the
// develop records that photos share listed once).
std::string earlier_text(const Catalog& c) { return catalog::testing::earlier_snapshot(0, c); }

// Both readers on `text`: the same catalog, or the same error.
void same_reading(const std::string& text, const char* what) {
  SCOPED_TRACE(what);
  auto serial = journal::read_snap_file_with(text, SnapRead::serial);
  // Parts of the usual size, and parts smaller than one record or a few.
  const std::size_t usual = journal::InParts{}.part_bytes;
  const std::pair<std::size_t, std::size_t> readings[] = {{1, usual}, {3, usual}, {8, usual}, {3, 97}, {8, 2048}};
  for (const auto& [threads, part] : readings) {
    SCOPED_TRACE(::testing::Message() << threads << " threads, parts of " << part << " bytes");
    base::ThreadLimit limit(threads);
    journal::InParts in_parts;
    in_parts.part_bytes = part;
    auto parallel = journal::read_snap_file_with(text, SnapRead::parallel, in_parts);
    ASSERT_EQ(serial.has_value(), parallel.has_value()) << threads;
    if (!serial) {
      EXPECT_EQ(serial.error().message(), parallel.error().message());
      continue;
    }
    EXPECT_EQ(serial->seq, parallel->seq);
    // Read with its header: the header the whole text gives, and the same
    // file, unless it goes the long way.
    auto both = journal::read_snapshot_in_parts(text, [](const journal::SnapHeader&) { return true; }, in_parts);
    if (both) {
      auto header = journal::read_snap_header(text);
      ASSERT_TRUE(header);
      EXPECT_EQ(both->header.format, header->format);
      EXPECT_EQ(both->header.version, header->version);
      EXPECT_EQ(Catalog(both->file.catalog).to_snapshot(), Catalog(serial->catalog).to_snapshot());
    }
    const Catalog a(serial->catalog), b(parallel->catalog);
    EXPECT_EQ(a.to_snapshot(), b.to_snapshot()) << threads;
    ASSERT_EQ(a.photos().size(), b.photos().size());
    for (auto ia = a.photos().begin(), ib = b.photos().begin(); ia != a.photos().end(); ++ia, ++ib) {
      ASSERT_EQ(ia->first, ib->first);
      ASSERT_EQ(*ia->second, *ib->second);
    }
  }
}

TEST(SnapRead, RandomCatalogsReadAlikeAtEveryThreadCount) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    const Catalog c = random_catalog(seed, seed == 1 ? 0 : 40 * seed);
    const std::string text = snapshot_text(c);
    same_reading(text, ("seed " + std::to_string(seed)).c_str());
    auto back = journal::read_snap_file_with(text, SnapRead::parallel);
    ASSERT_TRUE(back);
    EXPECT_EQ(Catalog(back->catalog).to_snapshot(), c.to_snapshot());
  }
}

// Once a part has reached the end of "photos", no part is taken up past
// it: the albums and stacks after it hold text that looks like the start
// of a record keyed by a number, where a part would only fail.
TEST(SnapRead, NoPartIsTakenUpPastThePhotos) {
  namespace scan = internal::scan;
  const Catalog c = random_catalog(7, 200);
  const std::string text = snapshot_text(c);
  const auto top = scan::members(text, scan::skip_space(text, 0));
  ASSERT_TRUE(top);
  const auto in_file = std::find_if(top->begin(), top->end(), [](const auto& m) { return m.key == "catalog"; });
  ASSERT_NE(in_file, top->end());
  const auto in_catalog = scan::members(text, in_file->begin);
  ASSERT_TRUE(in_catalog);
  const auto photos = std::find_if(in_catalog->begin(), in_catalog->end(), [](const auto& m) { return m.key == "photos"; });
  ASSERT_NE(photos, in_catalog->end());
  ASSERT_NE(text.find("},\"2\":{", photos->end), std::string::npos) << "the albums hold a guess";
  base::ThreadLimit limit(1);
  std::vector<std::size_t> taken;
  journal::InParts in_parts;
  in_parts.part_bytes = 97;
  in_parts.reached = [&](std::size_t at) { taken.push_back(at); };
  auto read = journal::read_snap_file_with(text, SnapRead::parallel, in_parts);
  ASSERT_TRUE(read);
  EXPECT_EQ(Catalog(read->catalog).to_snapshot(), c.to_snapshot());
  ASSERT_GT(taken.size(), 10u);
  for (const std::size_t at : taken) EXPECT_LT(at, photos->end);
}

// A ByteWriter that keeps what it is given.
class KeptBytes final : public ByteWriter {
 public:
  IoResult<> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  IoResult<> flush() override { return {}; }
  std::string text;
};

// The snapshot and log bytes of a fixed varied catalog, as this program has
// always written them: a change of the readers, writers or in-memory forms
// must not change a byte of either file. (The sizes and hashes are those of
// the files written before the readers were made parallel and the records
// shared; a deliberate change of the file forms updates them.)
TEST(SnapRead, FileFormsKeepTheirBytes) {
  const Catalog c = random_catalog(2026, 150);
  const std::string snap = snapshot_text(c);
  KeptBytes streamed;
  ASSERT_TRUE(journal::write_snapshot(0, c, nullptr)(streamed));
  EXPECT_EQ(streamed.text, snap);

  std::string log;
  std::uint64_t seq = 0;
  for (const auto& [id, p] : c.photos()) {
    log += journal::encode_record(++seq, ops::AddPhoto{*p}) + '\n';
    log += journal::encode_record(++seq, ops::SetRating{id, static_cast<std::uint8_t>(seq % 6)}) + '\n';
  }
  for (const auto& [id, a] : c.albums()) log += journal::encode_record(++seq, ops::AddAlbum{a}) + '\n';
  EXPECT_EQ(snap.size(), 686066u);
  EXPECT_EQ(json::fnv1a64(snap), 17881452927009533260ull);
  EXPECT_EQ(log.size(), 704891u);
  EXPECT_EQ(json::fnv1a64(log), 766331476568312064ull);

  // Read back by either reader and written again: the same bytes.
  for (SnapRead how : {SnapRead::serial, SnapRead::parallel}) {
    auto back = journal::read_snap_file_with(snap, how);
    ASSERT_TRUE(back);
    EXPECT_EQ(snapshot_text(Catalog(back->catalog)), snap);
  }
}

TEST(SnapRead, UnusualAndDamagedTextsReadAsTheSerialReaderReadsThem) {
  const Catalog c = random_catalog(77, 30);
  const std::string text = snapshot_text(c);
  const std::size_t photos = text.find("\"photos\":{") + 10;
  const std::size_t second = text.find(",\"2\":");
  ASSERT_NE(second, std::string::npos);
  auto with = [&](std::size_t at, std::size_t erase, const std::string& insert) {
    std::string t = text;
    t.replace(at, erase, insert);
    return t;
  };
  std::string deep = "1";
  for (int i = 0; i < 126; ++i) deep = "[" + deep + "]";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"white space around everything", with(photos, 0, " \n\t ")},
      {"a repeated id: the later record wins", with(second + 1, 3, "\"1\"")},
      {"ids out of order", with(photos, 0, "\"99\":" + text.substr(photos, second - photos) + ",")},
      {"an escaped key", with(photos + 1, 1, "\\u0031")},
      {"an id that is not a number", with(photos + 1, 1, "x")},
      {"an id too large", with(photos + 1, 1, "18446744073709551616")},
      {"a photo record that doesn't read", with(second + 5, 1, "{\"id\":\"x\",")},
      {"a record nested too deep", with(second + 5, 1, "{\"deep\":" + deep + ",")},
      {"a record nested just deep enough", with(second + 5, 1, "{\"deep\":" + deep.substr(2, deep.size() - 4) + ",")},
      {"a torn snapshot", text.substr(0, second + 40)},
      {"a repeated photos key", with(photos - 10, 0, "\"photos\":{},")},
      {"an escaped photos key", with(photos - 10, 0, "\"ph\\u006ftos\":{},")},
      {"a repeated develop key", with(text.find("\"develop\":"), 0, "\"develop\":{},")},
      {"trailing text", text + "x"},
      {"a trailing comma", with(text.find("},\"albums\""), 1, "},")},
      {"a newer version", with(text.find("\"version\":"), 11, "\"version\":99")},
      {"another format", with(text.find("ombrevalis-catalog"), 0, "x")},
      {"a repeated format key", with(1, 0, "\"format\":\"x\",")},
      {"a version that is not a number", with(text.find("\"version\":") + 10, 0, "\"8\",\"v\":")},
      {"not an object", "[]"},
      {"empty", ""},
  };
  for (const auto& k : cases) same_reading(k.text, k.what);
}

TEST(SnapRead, MutatedSnapshotsReadAsTheSerialReaderReadsThem) {
  const std::string text = snapshot_text(random_catalog(91, 6));
  std::mt19937_64 rng(4242);
  const std::string bytes = "{}[]\",:\\0123456789 x\n\xff";
  for (int round = 0; round < 300; ++round) {
    std::string t = text;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const std::size_t at = rng() % t.size();
      const char b = bytes[rng() % bytes.size()];
      switch (rng() % 3) {
        case 0: t[at] = b; break;
        case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), b); break;
        default: t.erase(at, 1 + rng() % 8); break;
      }
    }
    same_reading(t, ("mutation " + std::to_string(round)).c_str());
  }
}

TEST(SnapRead, DevelopRecordsOfOneTextAreSharedAndEditsStayApart) {
  const Catalog c = random_catalog(5, 200);
  auto read = journal::read_snap_file_with(snapshot_text(c), SnapRead::parallel);
  ASSERT_TRUE(read);
  Catalog back(std::move(read->catalog));
  // Photos whose develop records read alike hold one object; the default
  // record is the catalog's own default.
  std::map<std::string, const develop::settings::DevelopSettings*> by_text;
  std::size_t defaults = 0;
  for (const auto& [id, p] : back.photos()) {
    const std::string t = json::to_text(*p->develop);
    auto [it, fresh] = by_text.emplace(t, p->develop.get());
    if (!fresh) {
      EXPECT_EQ(it->second, p->develop.get()) << id.value;
    }
    if (*p->develop == *model::default_settings()) {
      ++defaults;
      EXPECT_EQ(p->develop, model::default_settings());
    }
  }
  EXPECT_GT(defaults, 10u);
  EXPECT_LT(by_text.size(), 80u);

  // An edit of one photo's settings leaves every photo that shared them.
  PhotoId edited{0}, other{0};
  for (const auto& [id, p] : back.photos()) {
    if (p->develop != model::default_settings()) continue;
    if (edited.value == 0) {
      edited = id;
    } else {
      other = id;
    }
    if (other.value != 0) break;
  }
  ASSERT_NE(other.value, 0u);
  develop::settings::DevelopSettings changed = *back.photo(edited)->develop;
  changed.light.exposure = 2.5;
  ASSERT_TRUE(back.apply(ops::SetDevelop{edited, model::make_settings(changed), "Exposure", std::nullopt}));
  EXPECT_EQ(back.photo(edited)->develop->light.exposure, 2.5);
  EXPECT_EQ(*back.photo(other)->develop, *model::default_settings());
  EXPECT_EQ(*model::default_settings(), develop::settings::DevelopSettings{});
}

// Snapshots of earlier builds listed the develop records that photos share
// once, ahead of the catalog, and those photos named them by their place;
// they read as the catalog written, as snapshots with every record in its
// photo do.
TEST(SnapRead, SharedDevelopRecordsAreListedOnceAndNamedByTheirPlace) {
  const Catalog c = random_catalog(31, 400);
  const std::string text = earlier_text(c);
  const std::string old = snapshot_text(c);
  // Listed ahead of the catalog; the photos sharing them name their place.
  const std::size_t list = text.find(",\"develop_records\":[");
  ASSERT_NE(list, std::string::npos);
  EXPECT_LT(list, text.find(",\"catalog\":"));
  EXPECT_NE(text.find("\"develop\":0,"), std::string::npos);
  EXPECT_LT(text.size(), old.size());
  // Both forms read back as the catalog written, field for field, by
  // either reader; shared records stay shared.
  for (const std::string* t : {&text, &old}) {
    for (SnapRead how : {SnapRead::serial, SnapRead::parallel}) {
      SCOPED_TRACE(::testing::Message() << (t == &text ? "listed" : "inline") << " " << static_cast<int>(how));
      auto back = journal::read_snap_file_with(*t, how);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(back->develop_records.empty());
      const Catalog b(std::move(back->catalog));
      ASSERT_EQ(c.photos().size(), b.photos().size());
      std::map<const develop::settings::DevelopSettings*, const develop::settings::DevelopSettings*> same;
      for (auto ia = c.photos().begin(), ib = b.photos().begin(); ia != c.photos().end(); ++ia, ++ib) {
        ASSERT_EQ(ia->first, ib->first);
        ASSERT_EQ(*ia->second, *ib->second);
        // (The serial reader of the old form shares nothing.)
        if (t == &old && how == SnapRead::serial) continue;
        auto [it, fresh] = same.emplace(ia->second->develop.get(), ib->second->develop.get());
        if (!fresh) {
          EXPECT_EQ(it->second, ib->second->develop.get()) << ia->first.value;
        }
        if (*ib->second->develop == *model::default_settings()) {
          EXPECT_EQ(ib->second->develop, model::default_settings());
        }
      }
      EXPECT_EQ(b.to_snapshot(), c.to_snapshot());
      EXPECT_EQ(snapshot_text(b), old);
      EXPECT_EQ(earlier_text(b), text);
    }
    same_reading(*t, t == &text ? "listed" : "inline");
  }
  // Outside a snapshot's reading a number is no develop record: the list
  // of the last snapshot read is gone with it.
  const std::string photo = R"({"id":1,"source":{"type":"file","path":"/a"},"file_name":"a","format":"JPEG",)"
                            R"("width":1,"height":1,"imported":"2024-01-01T00:00:00","develop":0})";
  EXPECT_FALSE(json::from_text<model::Photo>(photo));
}

TEST(SnapRead, RecordsOfEqualValueButOtherTextAreListedApart) {
  // -0 and 0 are equal values of different texts: a record with -0 is not
  // the default record, and each is listed once for the photos holding it.
  Catalog c;
  develop::settings::DevelopSettings negative;
  negative.light.exposure = -0.0;
  ASSERT_EQ(negative, *model::default_settings());
  for (int i = 0; i < 6; ++i) {
    auto p = model::Photo::create(PhotoId{c.next_photo()}, model::FileSource{"/a/" + std::to_string(i) + ".jpg"},
                                  "a.jpg", "JPEG", 10, 10, "2024-05-01T10:00:00");
    // Separate objects of one value, as photos imported one by one hold.
    p.develop = model::make_settings(i % 2 == 0 ? develop::settings::DevelopSettings{} : negative);
    ASSERT_TRUE(c.apply(ops::AddPhoto{std::move(p)}));
  }
  const std::string text = earlier_text(c);
  EXPECT_EQ(text.find("\"exposure\":-0.0"), text.rfind("\"exposure\":-0.0"));
  EXPECT_NE(text.find("\"develop\":1,"), std::string::npos);
  EXPECT_EQ(text.find("\"develop\":2,"), std::string::npos);
  for (SnapRead how : {SnapRead::serial, SnapRead::parallel}) {
    auto back = journal::read_snap_file_with(text, how);
    ASSERT_TRUE(back);
    const Catalog b(std::move(back->catalog));
    EXPECT_EQ(earlier_text(b), text);
    EXPECT_EQ(b.to_snapshot(), c.to_snapshot());
    EXPECT_EQ(b.photo(PhotoId{1})->develop, model::default_settings());
    EXPECT_NE(b.photo(PhotoId{2})->develop, model::default_settings());
    EXPECT_EQ(b.photo(PhotoId{2})->develop, b.photo(PhotoId{4})->develop);
  }
}

TEST(SnapRead, DamagedDevelopListsAreRefusedAsTheSerialReaderRefusesThem) {
  const Catalog c = random_catalog(8, 40);
  const std::string text = earlier_text(c);
  const std::size_t list = text.find(",\"develop_records\":[");
  const std::size_t catalog = text.find(",\"catalog\":");
  ASSERT_NE(list, std::string::npos);
  const std::string records = text.substr(list, catalog - list);
  const std::size_t named = text.find("\"develop\":0,");
  ASSERT_NE(named, std::string::npos);
  auto with = [&](std::size_t at, std::size_t erase, const std::string& insert) {
    std::string t = text;
    t.replace(at, erase, insert);
    return t;
  };
  std::string after = text;
  after.erase(list, catalog - list);
  after.insert(after.rfind(",\"log_header\""), records);
  const struct {
    const char* what;
    std::string text;
    bool reads;
  } cases[] = {
      {"a place past the list", with(named + 10, 1, "999"), false},
      {"a place too large for any list", with(named + 10, 1, "18446744073709551616"), false},
      {"a negative place", with(named + 10, 1, "-1"), false},
      {"no list", with(list, catalog - list, ""), false},
      {"an empty list", with(list, catalog - list, ",\"develop_records\":[]"), false},
      {"the list after the catalog", after, false},
      {"a list that does not read", with(list + 20, 1, "[{\"light\":7},"), false},
      {"a list that is no array", with(list, catalog - list, ",\"develop_records\":{}"), false},
      {"a list given twice", with(catalog, 0, records), false},
      {"the list torn", text.substr(0, list + records.size() / 2), false},
      {"white space around a place", with(named + 10, 1, " 0 "), true},
  };
  for (const auto& k : cases) {
    auto serial = journal::read_snap_file_with(k.text, SnapRead::serial);
    EXPECT_EQ(serial.has_value(), k.reads) << k.what;
    same_reading(k.text, k.what);
  }
}

TEST(SnapRead, ScanFindsMembersAndRefusesWhatItCannotFollow) {
  namespace scan = internal::scan;
  const std::string text = R"( {"a" : [1,{"b":"}\""}] ,"c\n":-2.5e3,"d":{}} )";
  auto m = scan::members(text, scan::skip_space(text, 0));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "a");
  EXPECT_EQ(text.substr((*m)[0].begin, (*m)[0].end - (*m)[0].begin), R"([1,{"b":"}\""}])");
  EXPECT_EQ((*m)[0].nesting, 2u);
  EXPECT_TRUE((*m)[1].escaped);
  EXPECT_EQ(text.substr((*m)[1].begin, (*m)[1].end - (*m)[1].begin), "-2.5e3");
  EXPECT_EQ((*m)[2].nesting, 1u);
  for (const char* bad : {"{", R"({"a":1,})", R"({"a" 1})", R"({"a":[1})", R"({"a":"x)", R"({"a":1]})", "[1]", R"({1:2})"})
    EXPECT_FALSE(scan::members(bad, 0)) << bad;

  // Scanned in parts: the same members, whatever the parts, also where
  // values hold text that looks like the start of a member.
  const Catalog c = random_catalog(31, 25);
  std::string snap = snapshot_text(c);
  const std::string tricky = R"({"a":{"x":{},"5":{"y":1}},"7":{"z":{},"8":{}},"9":"},\"1\":{","b":[{},{}]} )";
  for (const std::string& t : {snap, tricky, std::string(R"({"a":1,"b":})"), std::string(R"({"a":{},"b":{})")}) {
    const std::size_t at = t == snap ? t.find("\"photos\":{") + 9 : 0;
    const auto whole = scan::object(t, at);
    for (std::size_t part : {1, 2, 7, 100, 5000}) {
      const auto parts = scan::object_in_parts(t, at, part);
      ASSERT_EQ(whole.has_value(), parts.has_value()) << t.substr(0, 40) << " " << part;
      if (!whole) continue;
      EXPECT_EQ(whole->end, parts->end);
      ASSERT_EQ(whole->members.size(), parts->members.size());
      for (std::size_t k = 0; k < whole->members.size(); ++k) {
        EXPECT_EQ(whole->members[k].key, parts->members[k].key);
        EXPECT_EQ(whole->members[k].begin, parts->members[k].begin);
        EXPECT_EQ(whole->members[k].end, parts->members[k].end);
        EXPECT_EQ(whole->members[k].nesting, parts->members[k].nesting);
      }
    }
  }

  internal::SettingsPool pool;
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.find(json::to_text(*model::default_settings())), model::default_settings());
  pool.add(std::string(internal::SettingsPool::kMaxText + 1, ' '), model::default_settings());
  EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
}  // namespace catalog
