/*
 * Checks how the command layer judges parameters before a command may change a session. The
 * expectations come partly from literal tables of help text and messages, and partly from walking
 * the live command tables, so a newly added command is covered without an edit here. The refusal
 * tests mostly share one path: build a fresh fixture, take a text snapshot with state, execute a
 * bad call, compare the exact error, then compare the snapshot again. The snapshot has to be taken
 * before the call, and each session serves one command or case, so one result can't colour the
 * next.
 */
#include "engine/cmd/param_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/testing.hpp"
#include "catalog/limits.hpp"
#include "engine/cmd/command.hpp"
#include "engine/session/testing.hpp"

namespace {

using namespace engine;
using engine::testing::j;
namespace k = cmd::accepts;
namespace fs = std::filesystem;

// One value of each kind, with the kind it counts as (the whole number 13
// is also taken for an id).
struct Sample {
  const char* json;
  std::uint8_t kind;
  // Set for 13 alone: a rule that accepts only k::whole takes 13 but must still refuse -1 and 1.5,
  // though all three carry the number kind.
  bool whole = false;
};
// There is no null sample, so the loop over typed fields never tries null; refusals of null are
// covered by the literal cases further down.
const Sample kSamples[] = {
    {"\"x\"", k::text}, {"13", k::number, true}, {"-1", k::number}, {"1.5", k::number},
    {"true", k::boolean}, {"[]", k::list},       {"{}", k::object},
};

// Gives the refused commands something to damage: a selection of photos 1 to 3 with 1 active, and
// one album. Both results are discarded, so a setup command that failed would not be reported
// here.
Session fixture() {
  Session s = engine::testing::session_with(3);
  (void)s.execute("library.select", j(R"({"ids":[1,2,3],"active":1})"));
  (void)s.execute("album.create", j(R"({"name":"Trip"})"));
  return s;
}

// state: what a refused command must leave as it was.
std::string state(Session& s) {
  // The queries run in a fixed order, each result followed by a line break, so two snapshots are
  // equal exactly when their texts are. The queries go through execute as well, so they must not
  // themselves change what is counted below.
  std::string out;
  for (const char* q : {"library.state", "catalog.stats", "albums.list", "presets.list", "keyword.list"}) {
    out += engine::testing::result_text(s.execute(q, j("{}"))) + "\n";
  }
  // Undo steps, queued operations and journal entries are compared by count only: a refused
  // command that adds one is caught, one that swaps an entry for another is not.
  return out + std::to_string(s.undo.size()) + " " + std::to_string(s.queued_ops.size()) + " " +
         std::to_string(s.journal.size());
}

// names: the message names `key` as a word of its own.
bool names(std::string_view message, std::string_view key) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // A hit inside a longer word doesn't end the search. Looking for id in "`ids` or `id`", the
  // first hit is followed by s and rejected, then the search resumes one character later and finds
  // the second.
  for (auto at = message.find(key); at != std::string_view::npos; at = message.find(key, at + 1)) {
    const bool before = at == 0 || !word(message[at - 1]);
    // The end test comes first so that the index is never past the last character, just as at == 0
    // guards the character before.
    const bool after = at + key.size() == message.size() || !word(message[at + key.size()]);
    if (before && after) return true;
  }
  return false;
}

TEST(ParamRules, ReadFromTheHelpText) {
  using R = cmd::FieldRule;
  const std::uint8_t id = k::whole;
  struct Case {
    std::string_view help;
    std::vector<R> rules;
  };
  // A key whose help gives no clear kind gets no rule: id in the third case, previewPath, text and
  // camera are all absent from the expected lists. A default value can supply the kind (align=true
  // is a boolean), the word none counts as text while null adds k::null, and what follows the
  // closing brace is ignored, so x yields nothing.
  const Case cases[] = {
      {"{}", {}},
      {"{rating: 0..5, ids?, advance?: bool}", {{"rating", k::number}, {"ids", k::list}, {"advance", k::boolean}}},
      {"{id, parent?: folderId|null}", {{"parent", id | k::null}}},
      {"{size?: standard (2048 px, or `edge`) | full (1:1), wait?: bool} — more (x: bool)",
       {{"size", k::text}, {"wait", k::boolean}}},
      {"{handle: topLeft|move | 0..8, from: [x,y], rect: {x0, y0}}",
       {{"handle", k::text | k::number}, {"from", k::list}, {"rect", k::object}}},
      {"{ids?, align=true, deghost=none|low, previewPath?}", {{"ids", k::list}, {"align", k::boolean}, {"deghost", k::text}}},
      {"partial Filter: {text?, flag?: pick|reject|none|null, label?: red|…|none, camera?}",
       {{"flag", k::text | k::null}, {"label", k::text}}},
      {"{path | paths: [file], control?: controlId, gap?: seconds between shots, name? (rename)}",
       {{"gap", k::number}, {"name", k::text}}},
  };
  // The vectors are compared whole, so the rules must also come in the order of the help text,
  // with none extra.
  for (const auto& c : cases) EXPECT_EQ(cmd::parse_field_rules(c.help), c.rules) << c.help;
  // These two pin the wording that later tests build their expected messages from: two kinds are
  // joined by "or", and with three the first two are separated by a comma.
  EXPECT_EQ(cmd::kind_text(id | k::null), "a whole number \u2265 0 or null");
  EXPECT_EQ(cmd::kind_text(k::text | k::number | k::list), "text, a number or a list");
}

TEST(ParamRules, EveryCommandRefusesParametersThatAreNotAnObject) {
  for (const auto& row : cmd::command_specs()) {
    Session s = fixture();
    const std::string before = state(s);
    for (const char* params : {"true", "3", "\"x\"", "[1]", "-2.5"}) {
      auto r = s.execute(row.id, j(params));
      // An assertion rather than an expectation, since the next line reads the error, which an
      // accepted call would not have.
      ASSERT_FALSE(r) << row.id << " " << params;
      EXPECT_EQ(r.error().message(), "invalid parameters for `" + std::string(row.id) + "`: parameters must be an object")
          << params;
    }
    EXPECT_EQ(state(s), before) << row.id;
  }
}

// Every field the table gives a type, with a value of each other kind: the
// command answers with the invalid-parameters text naming the field, its
// own or the dispatcher's, and nothing changes.
TEST(ParamRules, EveryTypedFieldRefusesAValueOfAnotherKind) {
  // Counts the calls really made. Without the check at the end, an empty rule table would let the
  // loops pass without testing anything.
  int cases = 0;
  for (const auto& row : cmd::command_specs()) {
    Session s = fixture();
    const std::string before = state(s);
    for (const auto& rule : cmd::field_rules(row.id)) {
      for (const auto& sample : kSamples) {
        // For a rule accepting k::whole or k::null, 13 is skipped because of its whole flag, while
        // -1, 1.5 and the text, boolean, list and object samples are all sent.
        const bool takes = (rule.accepts & sample.kind) || (sample.whole && (rule.accepts & k::whole));
        if (takes) continue;
        json::Value params = json::Value::object();
        // The field is sent alone. A command that also needs other parameters must still answer
        // about this one, not about those that are absent.
        params[rule.key] = j(sample.json);
        auto r = s.execute(row.id, params);
        ++cases;
        ASSERT_FALSE(r) << row.id << " " << rule.key << " " << sample.json;
        // Kinds in rule.own may be refused in the command's own words, so for them only the error
        // kind and the field's name are checked; the exact text is required for the rest.
        const bool own = rule.own & sample.kind;
        // A NotAvailable answer is accepted for these kinds without looking at its message, but
        // the snapshot comparison after the loops still applies to it.
        if (own && r.error().kind() == EngineError::Kind::NotAvailable) continue;
        EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidParams) << r.error().message();
        EXPECT_TRUE(names(r.error().message(), rule.key)) << r.error().message();
        if (!own) {
          EXPECT_EQ(r.error().message(), "invalid parameters for `" + std::string(row.id) + "`: `" + rule.key +
                                             "` must be " + cmd::kind_text(rule.accepts));
        }
      }
    }
    EXPECT_EQ(state(s), before) << row.id;
  }
  EXPECT_GT(cases, 1000);
}

TEST(ParamRules, HelpKeys) {
  using H = cmd::HelpKey;
  struct Case {
    std::string_view help;
    std::vector<H> keys;
  };
  // In the expected keys the first flag is true for a key that may be left out: marked with ?,
  // given a default, or one of several alternatives, as path and paths are. The second is true
  // where the help lists null. Keys after the arrow describe the result and must not appear.
  const Case cases[] = {
      {"{}", {}},
      {"{name, parent?: folderId|null, addSelected?: bool} → {id}",
       {{"name", false, false}, {"parent", true, true}, {"addSelected", true, false}}},
      {"{path | paths: [file]}", {{"path", true, false}, {"paths", true, false}}},
      {"{path?: GPX file | gpx?: GPX text, ids?}", {{"path", true, false}, {"gpx", true, false}, {"ids", true, false}}},
      {"{id} | {all: true} → {cancelled}", {{"id", true, false}, {"all", true, false}}},
      {"{ids?, align=true, deghost=none|low}", {{"ids", true, false}, {"align", true, false}, {"deghost", true, false}}},
      {"partial Filter: {text?, flag?: pick|null}", {{"text", true, false}, {"flag", true, true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::parse_help_keys(c.help), c.keys) << c.help;
  // Every typed field is one the command reads.
  for (const auto& row : cmd::command_specs()) {
    const auto& known = cmd::known_keys(row.id);
    for (const auto& rule : cmd::field_rules(row.id))
      EXPECT_NE(std::find(known.begin(), known.end(), rule.key), known.end()) << row.id << " " << rule.key;
  }
}

// The whole table: a key no command reads is refused by name before
// anything runs, with the nearest key the command reads when there is one.
TEST(ParamRules, EveryCommandRefusesAKeyItDoesNotRead) {
  for (const auto& row : cmd::command_specs()) {
    Session s = fixture();
    const std::string before = state(s);
    auto r = s.execute(row.id, j(R"({"zzNotAKey":1})"));
    ASSERT_FALSE(r) << row.id;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidParams) << r.error().message();
    // Only the start is compared, because the hint in the parentheses depends on the command: a
    // suggested key for some, "it takes none" for others.
    EXPECT_TRUE(r.error().message().starts_with("invalid parameters for `" + std::string(row.id) +
                                                "`: unknown parameter `zzNotAKey` ("))
        << r.error().message();
    EXPECT_EQ(state(s), before) << row.id;
  }
}

// Every stored text of the table: at its limit it is taken (or refused for
// another reason), one character or byte more is refused by name before
// anything changes.
TEST(ParamRules, StoredTextsAtAndPastTheirLimits) {
  const auto times = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  using Shape = cmd::StoredText::Shape;
  int checked = 0;
  for (const auto& t : cmd::stored_texts()) {
    // An entry of shape fields holds several texts with limits of their own; one inner field
    // stands for them, creator for the preferences and caption elsewhere.
    std::string_view sub = t.command == "library.preferences" ? "creator" : "caption";
    const auto* field = catalog::limits::field(t.shape == Shape::fields ? sub : t.field);
    ASSERT_NE(field, nullptr) << t.command << " " << t.key;
    const auto text = [&](std::size_t extra) {
      // Character limits are tested with a two-byte letter. At a limit of 1,000 the text is 2,000
      // bytes long and must pass, which a check that counted bytes would refuse.
      return field->limit.bytes ? times("a", field->limit.max + extra) : times("\u00e9", field->limit.max + extra);
    };
    const auto params = [&](std::string value) {
      json::Value v(std::move(value));
      // Wraps the text the way the parameter stores it. A plain text stays as it is; the anywhere
      // shape buries it several levels deep, so the check has to descend to find it.
      if (t.shape == Shape::list) v = json::Value(json::Array{v});
      if (t.shape == Shape::values) v = json::Value(json::Object{{"red", v}});
      if (t.shape == Shape::fields) v = json::Value(json::Object{{std::string(sub), v}});
      if (t.shape == Shape::anywhere) v = json::Value(json::Object{{"ruleSet", json::Object{{"rules", json::Array{json::Object{{"value", v}}}}}}});
      json::Value p = json::Value::object();
      p[t.key] = std::move(v);
      return p;
    };
    Session s = fixture();
    const std::string before = state(s);
    // The overlong call goes first, since the one at the limit may succeed and change the session,
    // which would spoil the comparison with the earlier snapshot.
    auto over = s.execute(t.command, params(text(1)));
    ASSERT_FALSE(over) << t.command << " " << t.key;
    const std::string head = "invalid parameters for `" + std::string(t.command) + "`: ";
    // An inner field is named with its parent, as in key.caption; the other shapes name just the
    // parameter.
    const std::string name = t.shape == Shape::fields ? std::string(t.key) + "." + std::string(sub) : std::string(t.key);
    const std::string limit = catalog::limits::limit_text(field->limit);
    const std::string want = t.shape == Shape::text || t.shape == Shape::fields
                                 ? head + "`" + name + "` is longer than " + limit
                                 : head + "`" + name + "` holds a text longer than " + limit;
    EXPECT_EQ(over.error().message(), want);
    EXPECT_EQ(state(s), before) << t.command;
    auto at = s.execute(t.command, params(text(0)));
    // With a single parameter the command may still fail for another reason, so only a complaint
    // about length counts as a failure here.
    if (!at) {
      EXPECT_EQ(at.error().message().find("longer than"), std::string::npos) << at.error().message();
    }
    ++checked;
  }
  EXPECT_GT(checked, 40);

  // At their limits the texts are stored whole.
  Session s = fixture();
  // Exactly at the limits: 1,000 characters in 2,000 bytes, and 65,536 bytes, which is 64 KiB.
  const std::string title = times("\u00e9", 1000), caption = times("c", 65536);
  json::Value p = json::Value::object();
  p["ids"] = json::Value(json::Array{json::Value(1)});
  p["title"] = title;
  p["caption"] = caption;
  p["keywords"] = json::Value(json::Array{json::Value(times("k", 1000))});
  ASSERT_TRUE(s.execute("photo.setMeta", p));
  const auto& meta = s.catalog.photo(catalog::model::PhotoId{1})->meta;
  EXPECT_EQ(meta.title, title);
  EXPECT_EQ(meta.caption, caption);
  EXPECT_EQ(meta.keywords, std::vector<std::string>{times("k", 1000)});
  json::Value a = json::Value::object();
  a["name"] = times("n", 1000);
  ASSERT_TRUE(s.execute("album.create", a));
}

// A list the library keeps holds at most 20,000 entries: one more is
// refused by name before anything changes.
TEST(ParamRules, StoredListsPastTheirLength) {
  const auto list_of = [](std::size_t n) {
    json::Array a;
    // The entries all differ, w0 to w20000, so dropping duplicates could not bring the list back
    // under the limit.
    for (std::size_t i = 0; i < n; ++i) a.emplace_back("w" + std::to_string(i));
    return json::Value(std::move(a));
  };
  struct Case {
    std::string command, key;
  };
  for (const Case& c : {Case{"keyword.create", "synonyms"}, Case{"photo.setMeta", "addKeywords"},
                        Case{"photo.setMeta", "keywords"}, Case{"keyword.saveSet", "keywords"}}) {
    Session s = fixture();
    const std::string before = state(s);
    json::Value p = json::Value::object();
    if (c.command != "photo.setMeta") p["name"] = "n";
    p[c.key] = list_of(20001);
    auto over = s.execute(c.command, p);
    ASSERT_FALSE(over) << c.command;
    EXPECT_EQ(over.error().message(),
              "invalid parameters for `" + c.command + "`: `" + c.key + "` holds more than 20,000 entries");
    EXPECT_EQ(state(s), before) << c.command;
  }
  Session s = fixture();
  // The long list sits at rules.ruleSet.rules, yet the expected message names the outer parameter
  // `rules`.
  json::Value rules = json::parse(R"({"ruleSet":{"match":"any","rules":[]}})").value();
  for (int i = 0; i < 20001; ++i) {
    rules["ruleSet"]["rules"].as_array().emplace_back(json::Object{{"field", json::Value("text")}, {"op", json::Value("contains")}, {"value", json::Value("x")}});
  }
  auto over = s.execute("album.createSmart", json::Value(json::Object{{"name", json::Value("S")}, {"rules", rules}}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid parameters for `album.createSmart`: `rules` holds more than 20,000 entries");
}

// A change that reaches the catalog by another road than a command's
// parameters is held to the same limits; undo brings back what was stored.
TEST(ParamRules, CommitsAreHeldToTheLimits) {
  Session s = fixture();
  catalog::model::Album album;
  album.id = s.catalog.alloc_album_id();
  // One character over the limit. No command is involved, so the message starts with a bare
  // "invalid:" and names no command.
  album.name = std::string(1001, 'n');
  auto r = s.commit("New Album", catalog::Op(catalog::ops::AddAlbum{album}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid: `name` is longer than 1,000 characters");
  // A copy, so the overlong caption reaches the catalog's record only if the operation is applied.
  // Its 70,000 bytes exceed the 65,536 allowed.
  auto meta = s.catalog.photo(catalog::model::PhotoId{2})->meta;
  meta.caption = std::string(70000, 'c');
  auto system = s.apply_system(catalog::Op(catalog::ops::SetMeta{catalog::model::PhotoId{2}, meta}));
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().message(), "invalid: `caption` is longer than 64 KiB");
}

TEST(ParamRules, TheCasesThatChangedTheLibrary) {
  struct Case {
    const char* id;
    const char* params;
    // The text after the common "invalid parameters for" prefix, which the loop adds before
    // comparing the whole message.
    const char* error;
  };
  const Case cases[] = {
      {"photo.virtualCopy", "3", "parameters must be an object"},
      {"album.create", R"({"name":13})", "`name` must be text"},
      {"album.move", R"({"id":4,"parent":"x"})", "`parent` must be a whole number \u2265 0 or null"},
      {"album.move", R"({"id":4,"parent":-1})", "`parent` must be a whole number \u2265 0 or null"},
      {"history.list", R"({"id":"1"})", "`id` must be a whole number \u2265 0"},
      {"photo.setMeta", R"({"ids":[1],"title":null})", "`title` must be text"},
      // Typos answered as success, and a value a command needs given as null.
      {"photo.setMeta", R"({"titel":"x"})", "unknown parameter `titel` (did you mean `title`?)"},
      {"album.create", R"({"nmae":"X"})", "unknown parameter `nmae` (did you mean `name`?)"},
      {"album.create", R"({"name":null})", "`name` must be text"},
      {"album.rename", R"({"id":4,"name":null})", "`name` must be text"},
      {"photo.rate", R"({"rating":null})", "`rating` must be a number"},
      {"library.selectAll", R"({"all":true})", "unknown parameter `all` (it takes none)"},
      {"keyword.create", R"({"name":"k","synonym":["a"]})", "unknown parameter `synonym` (did you mean `synonyms`?)"},
  };
  for (const auto& c : cases) {
    Session s = fixture();
    const std::string before = state(s);
    auto r = s.execute(c.id, j(c.params));
    ASSERT_FALSE(r) << c.id << " " << c.params;
    EXPECT_EQ(r.error().message(), "invalid parameters for `" + std::string(c.id) + "`: " + c.error);
    EXPECT_EQ(state(s), before) << c.id;
  }
}

TEST(ParamRules, PathsWithANulOrRelativeTargetsAreRefused) {
  base::testing::TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    std::string id;
    json::Value params;
    std::string error;
  };
  const auto with = [](std::string key, std::string value) {
    json::Value p = json::Value::object();
    p[key] = std::move(value);
    return p;
  };
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be empty.
  const std::string nul("\0", 1);
  // The NUL cases built on d are absolute paths, so the NUL is the only thing to object to. In "
  // kw.txt " the spaces check that a padded relative name is refused too.
  const Case cases[] = {
      {"keyword.export", with("path", d + "/kw" + nul + ".txt"), "`path` can't contain a NUL character"},
      {"photo.editExternal", with("dir", d + nul), "`dir` can't contain a NUL character"},
      {"library.import", j(R"({"paths":["/a\u0000b"]})"), "`paths` can't contain a NUL character"},
      {"photo.setMeta", j(R"({"ids":[1],"title":"a\u0000b"})"), "`title` can't contain a NUL character"},
      {"export.contactSheet", with("path", "x"), "`path` must be an absolute path"},
      {"keyword.export", with("path", " kw.txt "), "`path` must be an absolute path"},
      {"preset.export", with("path", "presets/p.zvpreset"), "`path` must be an absolute path"},
      {"curve.exportPresets", with("path", "c.zvcurve"), "`path` must be an absolute path"},
      {"folder.create", j(R"({"parent":"here","name":"New"})"), "`parent` must be an absolute path"},
  };
  for (const auto& c : cases) {
    Session s = fixture();
    auto r = s.execute(c.id, c.params);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), "invalid parameters for `" + c.id + "`: " + c.error);
  }
  // A path cut short at its NUL would have left a file such as kw in this folder; a relative one
  // would have landed in the working directory, with or without its spaces trimmed.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(fs::exists("kw.txt"));
}

}  // namespace
