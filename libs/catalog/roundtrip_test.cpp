// Property: whatever the catalog takes reads back. Random sequences of
// operations, odd values among them (numbers that are not finite, text that
// is not UTF-8, paths kept through path_text, rule trees at and past the
// depth the catalog stores, failing batches), are applied, logged and
// snapshotted now and then; the library reopened from its folder equals the
// catalog in memory, and every refused operation left catalog and log as
// they were.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "catalog/internal/test_support.hpp"
#include "catalog/journal.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/path_text.hpp"
#include "catalog/storable.hpp"

namespace catalog {
namespace {

namespace fs = std::filesystem;
using journal::Journal;
using model::AlbumId;
using model::PhotoId;
using model::StackId;
using testing::TempDir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every choice comes from one engine, so a seed fixes the stream of raw numbers. Adding, dropping
// or reordering a draw shifts all later ones, and with them the counts checked at the end of the
// test.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // The result lies in 0 to n - 1; n of zero gives 0 instead of dividing by zero.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // The list must not be empty, since below(0) would still lead to v[0]. The result refers into
    // the list, which has to outlive its use; the lists here are static.
    return v[below(v.size())];
  }

  // text: mostly ordinary, sometimes Unicode, control characters, quotes,
  // or (rarely) bytes that are not UTF-8.
  std::string text() {
    static const std::vector<std::string> texts = {
        "",       "Sunset", "  padded  ", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "a\"b\\c", "tab\there",
        "line\n", "\x01",   "emoji \xf0\x9f\x93\xb7",  "\xef\xbf\xbd", "\xf4\x8f\xbb\xbf",     "x,\"op\":y"};
    // The bytes \xff and \xfe never occur in UTF-8, so this text is already invalid; half the time
    // a lead byte with nothing after it is added, a character cut off at the end.
    if (chance(4)) return std::string("bad \xff\xfe") + (chance(50) ? "\xc3" : "");
    return pick(texts);
  }
  // path: a file path; its odd bytes kept through path_text, or (rarely)
  // left raw.
  std::string path() {
    static const std::vector<std::string> raw = {"/Photos/2024/IMG_1.JPG", "/Photos/\xff\xfe/x.CR3",
                                                 "/Volumes/Card/DCIM/\xe9t\xe9.jpg", "/a/\xf4\x8f\xba\x80/b.jpg"};
    const std::string& p = pick(raw);
    return chance(5) ? p : path_text(p);
  }
  double number() {
    if (chance(5)) return chance(50) ? kNaN : (chance(50) ? kInf : -kInf);
    static const std::vector<double> nums = {0.0, -0.0, 1.5, -3.25, 1e-300, 1e300, 48.8566, 0.1};
    return pick(nums);
  }
  std::optional<std::string> date() {
    static const std::vector<std::string> dates = {"2024-02-05T10:00:00", "2023-05-06T07:08:09.120+02:00",
                                                   "2024-13-01", "2021"};
    if (chance(20)) return std::nullopt;
    return pick(dates);
  }
  model::Settings settings() {
    develop::settings::DevelopSettings s;
    switch (below(4)) {
      case 0: return model::default_settings();
      case 1: s.light.exposure = number(); break;
      case 2: s.light.contrast = 25; break;
      default: s.light.exposure = 1.0; s.light.highlights = -40; break;
    }
    return model::make_settings(s);
  }
  model::Meta meta() {
    model::Meta m;
    m.title = text();
    m.camera = text();
    if (chance(50)) m.gps = std::pair{number(), number()};
    if (chance(30)) {
      meta::Region r;
      r.rect = geom::Rect{0.1, 0.2, number(), 0.9};
      r.name = text();
      m.regions.push_back(r);
    }
    if (chance(50)) m.keywords = {text(), "Places|Paris"};
    if (chance(30)) m.focal_mm = static_cast<float>(number());
    return m;
  }
  rules::RuleSet rules() {
    rules::RuleSet set;
    set.rules.push_back(rules::Rule{rules::FieldRule{"rating", "gte", json::Value(std::uint64_t{2})}});
    // One set in four is nested 30 to 35 groups deep, the others 0 to 2.
    std::size_t depth = below(4) == 0 ? 30 + below(6) : below(3);
    // The tree grows from the inside out: each pass moves the set so far into a group that is the
    // single rule of a new set. With depth 2 the result is a set holding a group, holding a group,
    // holding the rating rule.
    for (std::size_t i = 0; i < depth; ++i) {
      rules::RuleSet outer;
      outer.match = static_cast<rules::Match>(below(3));
      outer.rules.push_back(rules::Rule{rules::GroupRule{std::move(set)}});
      set = std::move(outer);
    }
    return set;
  }

 private:
  std::mt19937_64 rng_;
};

// Makes one random operation to suit the catalog's present state. It only reads the catalog;
// whether the operation is acceptable is left to apply.
class OpMaker {
 public:
  explicit OpMaker(std::uint64_t seed) : g_(seed) {}

  Op op(const Catalog& c, int depth = 0) {
    auto photo_id = [&]() -> PhotoId {
      // Id 999 is used when there is no photo to pick, and in one pick of twenty besides, without
      // asking whether the catalog holds it.
      if (c.photos().empty() || g_.chance(5)) return PhotoId{999};
      auto it = c.photos().begin();
      std::advance(it, static_cast<std::ptrdiff_t>(g_.below(c.photos().size())));
      return it->first;
    };
    auto album_id = [&]() -> AlbumId {
      if (c.albums().empty() || g_.chance(5)) return AlbumId{999};
      auto it = c.albums().begin();
      std::advance(it, static_cast<std::ptrdiff_t>(g_.below(c.albums().size())));
      return it->first;
    };
    auto some_photos = [&]() {
      std::vector<PhotoId> out;
      for (const auto& [id, p] : c.photos())
        if (g_.chance(30)) out.push_back(id);
      return out;
    };
    const PhotoId p = photo_id();
    // At the top level the draw is 0 to 25, and 25 falls to default, the batch. Inside a batch
    // depth is 1 and the draw stops at 24, so batches do not nest and the recursion ends after one
    // level.
    switch (g_.below(depth == 0 ? 26 : 25)) {
      case 0:
      case 1: {
        // The id is read from the catalog, which does not change while operations are being made,
        // so two AddPhoto in the same batch carry the same id.
        const PhotoId id{c.next_photo()};
        model::Photo ph = model::Photo::create(id, model::FileSource{g_.path()}, g_.text(), "JPG", 4000, 3000,
                                               "2024-02-05T10:00:00");
        ph.captured = g_.date();
        ph.meta = g_.meta();
        if (g_.chance(20)) ph.as_shot_wb = std::pair{5000.0, g_.number()};
        if (g_.chance(20)) ph.develop = g_.settings();
        return ops::AddPhoto{std::move(ph)};
      }
      case 2: return ops::SetRating{p, static_cast<std::uint8_t>(g_.below(7))};
      case 3: return ops::SetFlag{p, static_cast<model::Flag>(g_.below(3))};
      case 4: return ops::SetLabel{p, g_.chance(30) ? std::nullopt : std::optional(model::ColorLabel::Blue)};
      case 5: return ops::SetDevelop{p, g_.settings(), g_.text(), g_.date()};
      case 6: return ops::SetMeta{p, g_.meta()};
      case 7: return ops::SetDeleted{p, g_.chance(50)};
      case 8: return ops::PushHistory{p, model::HistoryStep{g_.text(), g_.settings()}};
      case 9: return ops::SetVersions{p, {model::Version{g_.text(), "2024-02-05T10:00:00", g_.settings(), false}}};
      case 10: {
        model::Album a;
        a.id = AlbumId{c.next_album()};
        a.name = g_.text();
        // The parts are drawn to agree with each other: a smart album lists no photos, a cover is
        // one of the album's own photos, and a folder is neither smart nor holds photos.
        if (g_.chance(40)) a.smart = query::Filter{};
        if (a.smart && g_.chance(70)) a.smart->rule_set = g_.rules();
        if (!a.smart) a.photos = some_photos();
        if (!a.smart && !a.photos.empty() && g_.chance(50)) a.cover = a.photos.front();
        if (!a.smart && a.photos.empty() && g_.chance(30)) a.folder = true;
        return ops::AddAlbum{std::move(a)};
      }
      case 11: return ops::RemoveAlbum{album_id()};
      case 12: return ops::RenameAlbum{album_id(), g_.text()};
      case 13: return ops::SetAlbumPhotos{album_id(), some_photos()};
      case 14: {
        auto photos = some_photos();
        return ops::SetAlbumCover{album_id(), photos.empty() ? std::nullopt : std::optional(photos.front())};
      }
      case 15: {
        query::Filter f;
        f.rule_set = g_.rules();
        f.text = g_.text();
        return ops::SetAlbumRules{album_id(), std::move(f)};
      }
      // The list may have fewer than two photos, or photos of another stack. Catalog::repair would
      // alter both, and the test wants no repairs on reopening, so apply has to keep such stacks
      // out.
      case 16: return ops::AddStack{model::Stack{StackId{c.next_stack()}, some_photos(), g_.chance(50)}};
      case 17: return ops::SetCaptured{p, g_.date()};
      case 18: return ops::SetAnalysis{p, model::Analysis{static_cast<float>(g_.number()), 0.5f, 2, true}};
      case 19: return ops::SetFile{p, g_.text() + ".jpg", model::FileSource{g_.path()}};
      case 20: return ops::SetAsShotWb{p, std::pair{g_.number(), 2.0}};
      case 21: return ops::SetLabelName{model::ColorLabel::Green, g_.text()};
      case 22: return ops::SetBrowsed{g_.path(), g_.date()};
      case 23: return ops::SetKeyword{"People|" + g_.text(), keywords::KeywordInfo{}};
      case 24: return c.delete_photos_permanently_ops(some_photos());
      default: {
        ops::Batch b;
        const std::uint64_t n = 2 + g_.below(3);
        // Each part is made from the catalog as it was before the batch, so one part may remove an
        // album that a later part renames.
        for (std::uint64_t i = 0; i < n; ++i) b.ops.push_back(op(c, depth + 1));
        return b;
      }
    }
  }

  Gen& gen() { return g_; }

 private:
  Gen g_;
};

TEST(CatalogRoundTrip, WhatIsTakenReadsBackAndRefusalsChangeNothing) {
  std::uint64_t taken = 0, refused = 0, unstorable_seen = 0;
  // Eight seeds of 200 steps make 1600 operations, and the counters run over all of them. A
  // failing ASSERT ends the whole test, not just its seed.
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    TempDir dir;
    OpMaker run(seed);
    std::string expected;
    {
      auto opened = Journal::open(std::make_unique<store::FsStore>(dir.path()));
      ASSERT_TRUE(opened) << opened.error().message();
      Journal& j = opened->journal;
      Catalog& cat = opened->catalog;
      for (int step = 0; step < 200; ++step) {
        Op op = run.op(cat);
        // Snapshot, revision and log are read before apply, because a refusal is judged against
        // them. A change made and then undone could leave equal text and still move the revision.
        const std::string before = cat.to_snapshot();
        const auto revision = cat.revision();
        const std::string log_before = testing::read_text(dir / "catalog.log");
        if (auto r = cat.apply(op); r) {
          ++taken;
          // An accepted operation must also be storable, or the catalog would hold a change that
          // its log cannot.
          ASSERT_FALSE(unstorable(op)) << op_text(op);
          auto appended = j.append(std::vector<Op>{op});
          ASSERT_TRUE(appended) << appended.error().message();
        } else {
          ++refused;
          ASSERT_EQ(cat.to_snapshot(), before) << op_text(op);
          ASSERT_EQ(cat.revision(), revision);
          if (unstorable(op)) {
            ++unstorable_seen;
            // The log refuses it too, and is left as it was.
            ASSERT_FALSE(j.append(std::vector<Op>{op}));
            ASSERT_EQ(testing::read_text(dir / "catalog.log"), log_before);
          }
        }
        // Three draws in forty act on the journal, about five of each kind per seed, so reopening
        // can meet both snapshots and operations logged after them.
        switch (run.gen().below(40)) {
          case 0: ASSERT_TRUE(j.snapshot(cat)); break;
          case 1: ASSERT_TRUE(j.snapshot_in_background(cat)); break;
          case 2: ASSERT_TRUE(j.poll()); break;
          default: break;
        }
      }
      // A snapshot begun in the background may still be pending; it is waited for before the block
      // destroys journal and catalog.
      ASSERT_TRUE(j.wait());
      expected = cat.to_snapshot();
    }
    auto reopened = Journal::open(std::make_unique<store::FsStore>(dir.path()));
    ASSERT_TRUE(reopened) << reopened.error().message();
    // Equal content is not enough: a catalog that matches only thanks to repairs fails here.
    EXPECT_TRUE(reopened->report.repairs.empty());
    EXPECT_EQ(reopened->report.failed, 0u);
    EXPECT_EQ(reopened->catalog.to_snapshot(), expected);

    // And once more from a snapshot alone.
    ASSERT_TRUE(reopened->journal.snapshot(reopened->catalog));
    auto again = Journal::open(std::make_unique<store::FsStore>(dir.path()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->catalog.to_snapshot(), expected);
  }
  // The run met both outcomes, and the odd values among the refusals.
  EXPECT_GT(taken, 800u);
  // These floors are out of 1600; a generator whose operations nearly all succeed would leave the
  // refusal checks little to test.
  EXPECT_GT(refused, 300u);
  EXPECT_GT(unstorable_seen, 60u);
}

}  // namespace
}  // namespace catalog
