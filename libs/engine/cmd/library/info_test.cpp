// library.info, library.compact and library.clearPreviews through
// Session::execute, in memory and with a library folder.
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace library_info_test {

using engine::testing::j;

// These tests pin down the shape and values of the library report, and the effect of compacting
// and of clearing the caches, first in memory and then with a library folder on disk. The helper
// collects an object's keys so that whole key lists can be compared, which makes an added or
// dropped field fail a test. The second test is one sequence in which each report depends on the
// commands run before it.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.push_back(m.key);
  return out;
}

TEST(LibraryInfo, InMemory) {
  auto s = engine::testing::session_with(3);
  auto r = s.execute("library.info", j("{}"));
  ASSERT_TRUE(r);
  // Keys come out in alphabetical order rather than the order in which the handler inserts them,
  // so a new field belongs at its sorted place here.
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"albums", "cache", "persistent", "photos"}));
  EXPECT_EQ(r->find("photos")->unsigned_integer(), 3u);
  EXPECT_FALSE(r->find("persistent")->as_bool());
  EXPECT_EQ(keys(*r->find("cache")),
            (std::vector<std::string>{"disk", "renderedBytes", "renderedInMemory", "sourceBytes", "sourcesInMemory"}));
  EXPECT_EQ(s.execute("library.compact", j("{}")).error().message(),
            "command `library.compact` is not available right now: no library is open (in-memory session)");
  EXPECT_TRUE(s.journal.empty());  // info is read-only, compact was refused
  // Clearing the caches works without a library folder too.
  EXPECT_TRUE(s.execute("library.clearPreviews", j("{}")));
}

TEST(LibraryInfo, WithALibraryFolder) {
  base::testing::TempDir dir;
  Session s;
  ASSERT_TRUE(s.open_library(dir / "L", true));
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[1],"rating":2})")));
  auto r = s.execute("library.info", j("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"albums", "cache", "forgotLocal", "keptCopy", "lastError", "load",
                                                "logBytes", "logRecords", "path", "persistence", "persistent",
                                                "photos", "seq", "sessionCopy", "settingsWarnings", "snapshotSeq",
                                                "unsavedError", "unsavedOps"}));
  // With nothing failed the error fields are present but null, which the key list alone wouldn't
  // show.
  EXPECT_TRUE(r->find("lastError")->is_null());
  EXPECT_EQ(r->find("unsavedOps")->unsigned_integer(), 0u);
  EXPECT_TRUE(r->find("unsavedError")->is_null());
  EXPECT_TRUE(r->find("load")->find("created")->as_bool());
  // The fallback of 0 makes a missing or non-numeric value fail the comparison.
  EXPECT_GT(r->find("logRecords")->unsigned_integer().value_or(0), 0u);
  // A session with a library folder has a disk cache; the byte check at the end of this test
  // relies on it.
  EXPECT_FALSE(r->find("cache")->find("disk")->is_null());

  // While the interaction is open compacting is refused, so it has to be ended before the second
  // try.
  ASSERT_TRUE(s.begin_interaction("Exposure"));
  EXPECT_EQ(s.execute("library.compact", j("{}")).error().message(), "can't compact during an interaction");
  ASSERT_TRUE(s.end_interaction());
  ASSERT_TRUE(s.execute("library.compact", j("{}")));
  r = s.execute("library.info", j("{}"));
  // The snapshot has caught up with the log: both sequence numbers are equal, so their difference
  // is 0.
  EXPECT_EQ(r->find("logRecords")->unsigned_integer(), 0u);
  EXPECT_EQ(r->find("seq")->unsigned_integer(), r->find("snapshotSeq")->unsigned_integer());

  ASSERT_TRUE(s.execute("library.clearPreviews", j("{}")));
  r = s.execute("library.info", j("{}"));
  const auto* cache = r->find("cache");
  EXPECT_EQ(cache->find("renderedInMemory")->unsigned_integer(), 0u);
  EXPECT_EQ(cache->find("sourcesInMemory")->unsigned_integer(), 0u);
  // Clearing reaches the files on disk as well as the pictures in memory.
  EXPECT_EQ(cache->find("disk")->find("bytes")->unsigned_integer(), 0u);
}

}  // namespace
}  // namespace engine
