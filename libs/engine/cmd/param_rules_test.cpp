#include "engine/cmd/param_rules.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "base/testing.hpp"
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
  bool whole = false;
};
const Sample kSamples[] = {
    {"\"x\"", k::text}, {"13", k::number, true}, {"-1", k::number}, {"1.5", k::number},
    {"true", k::boolean}, {"[]", k::list},       {"{}", k::object},
};

Session fixture() {
  Session s = engine::testing::session_with(3);
  (void)s.execute("library.select", j(R"({"ids":[1,2,3],"active":1})"));
  (void)s.execute("album.create", j(R"({"name":"Trip"})"));
  return s;
}

// state: what a refused command must leave as it was.
std::string state(Session& s) {
  std::string out;
  for (const char* q : {"library.state", "catalog.stats", "albums.list", "presets.list", "keyword.list"}) {
    out += engine::testing::result_text(s.execute(q, j("{}"))) + "\n";
  }
  return out + std::to_string(s.undo.size()) + " " + std::to_string(s.queued_ops.size()) + " " +
         std::to_string(s.journal.size());
}

// names: the message names `key` as a word of its own.
bool names(std::string_view message, std::string_view key) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (auto at = message.find(key); at != std::string_view::npos; at = message.find(key, at + 1)) {
    const bool before = at == 0 || !word(message[at - 1]);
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
  for (const auto& c : cases) EXPECT_EQ(cmd::parse_field_rules(c.help), c.rules) << c.help;
  EXPECT_EQ(cmd::kind_text(id | k::null), "a whole number \u2265 0 or null");
  EXPECT_EQ(cmd::kind_text(k::text | k::number | k::list), "text, a number or a list");
}

TEST(ParamRules, EveryCommandRefusesParametersThatAreNotAnObject) {
  for (const auto& row : cmd::command_specs()) {
    Session s = fixture();
    const std::string before = state(s);
    for (const char* params : {"true", "3", "\"x\"", "[1]", "-2.5"}) {
      auto r = s.execute(row.id, j(params));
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
  int cases = 0;
  for (const auto& row : cmd::command_specs()) {
    Session s = fixture();
    const std::string before = state(s);
    for (const auto& rule : cmd::field_rules(row.id)) {
      for (const auto& sample : kSamples) {
        const bool takes = (rule.accepts & sample.kind) || (sample.whole && (rule.accepts & k::whole));
        if (takes) continue;
        json::Value params = json::Value::object();
        params[rule.key] = j(sample.json);
        auto r = s.execute(row.id, params);
        ++cases;
        ASSERT_FALSE(r) << row.id << " " << rule.key << " " << sample.json;
        const bool own = rule.own & sample.kind;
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

TEST(ParamRules, TheCasesThatChangedTheLibrary) {
  struct Case {
    const char* id;
    const char* params;
    const char* error;
  };
  const Case cases[] = {
      {"photo.virtualCopy", "3", "parameters must be an object"},
      {"album.create", R"({"name":13})", "`name` must be text"},
      {"album.move", R"({"id":4,"parent":"x"})", "`parent` must be a whole number \u2265 0 or null"},
      {"album.move", R"({"id":4,"parent":-1})", "`parent` must be a whole number \u2265 0 or null"},
      {"history.list", R"({"id":"1"})", "`id` must be a whole number \u2265 0"},
      {"photo.setMeta", R"({"ids":[1],"title":null})", "`title` must be text"},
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
  const std::string nul("\0", 1);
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
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(fs::exists("kw.txt"));
}

}  // namespace
