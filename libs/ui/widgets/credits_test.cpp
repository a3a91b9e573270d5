/*
 * Checks the number texts, the sort order, the history parser and the contributors tab, the last
 * through a GUI harness that draws it and clicks a name. The rows are built by hand or parsed from
 * a short literal log, so the results do not depend on the embedded history. The language is
 * shared state: the test that switches it puts English back before it looks up English text.
 */
#include "ui/widgets/credits.hpp"

#include <gtest/gtest.h>

#include "ui/i18n/i18n.hpp"
#include "ui/app/services.hpp"
#include "ui/control/testing.hpp"

namespace ui::credits {
namespace {

Contributor row(std::string handle, std::uint64_t commits, std::string first, std::string last) {
  Contributor c;
  c.handle = std::move(handle);
  c.commits = commits;
  c.first_commit = std::move(first);
  c.last_commit = std::move(last);
  return c;
}

std::vector<std::string> handles(const std::vector<const Contributor*>& rows) {
  std::vector<std::string> out;
  for (auto* r : rows) out.push_back(r->handle);
  return out;
}

TEST(Credits, Numbers) {
  EXPECT_EQ(group(0), "0");
  EXPECT_EQ(group(999), "999");
  EXPECT_EQ(group(1000), "1,000");
  EXPECT_EQ(group(1234567), "1,234,567");
  EXPECT_EQ(signed_text(0), "+0");
  EXPECT_EQ(signed_text(-1500), "−1,500");
  // This value has no positive counterpart in 64 signed bits, so it fails if signed_text negates
  // it directly.
  EXPECT_EQ(signed_text(INT64_MIN), "−9,223,372,036,854,775,808");
  EXPECT_EQ(percent_text(747, 747, 1033), "72.3%");
  EXPECT_EQ(percent_text(0, 0, 0), "0.0%");
}

TEST(Credits, SortingTiesAndEmptyDates) {
  std::vector<Contributor> rows = {row("zed", 5, "2024-01-01", ""), row("amy", 5, "2023-05-01", "2024-02-01"),
                                   row("Bob", 9, "", "2024-03-01"), row("cat", 5, "2023-05-01", "2024-01-01")};
  rows[1].real_name = "Amy Real";
  // zed has no last commit. An empty date ranks as the greatest, so it leads here and ends the
  // ascending list below.
  EXPECT_EQ(handles(sorted(rows, 0, 9, false)), (std::vector<std::string>{"zed", "Bob", "amy", "cat"}))
      << "descending puts the empty last commit first";
  EXPECT_EQ(handles(sorted(rows, 0, 9, true)), (std::vector<std::string>{"cat", "amy", "Bob", "zed"}));
  EXPECT_EQ(handles(sorted(rows, 0, 2, false)), (std::vector<std::string>{"Bob", "amy", "cat", "zed"}))
      << "equal figures by name whatever the direction";
  EXPECT_EQ(handles(sorted(rows, 0, 2, true)), (std::vector<std::string>{"amy", "cat", "zed", "Bob"}));
  // In plain byte order "Bob" would come before "amy"; the folded sort name puts it second.
  EXPECT_EQ(handles(sorted(rows, 0, 0, true)), (std::vector<std::string>{"amy", "Bob", "cat", "zed"}));
  EXPECT_EQ(shown_name(rows[0], 2), "@zed");
  EXPECT_EQ(shown_name(rows[1], 2), "Amy Real");
  EXPECT_TRUE(default_ascending(8));
  EXPECT_FALSE(default_ascending(3));
}

TEST(Credits, FromHistory) {
  // ann's commits stand on both sides of Bo's and run from newest to oldest, so this covers
  // merging by handle and finding the earliest date. The blank lines are skipped by the parser.
  const char* log =
      "C\tann@example.org\tAnn Lee\t2024-03-02\t\n"
      "\n"
      "10\t2\tsrc/a.cpp\n"
      "-\t-\tdocs/logo.png\n"
      " create mode 100644 docs/logo.png\n"
      "C\tbo@example.org\tBo\t2024-01-05\tAcme Writer 2\n"
      "\n"
      "3\t1\tsrc/b.cpp\n"
      "C\tann@example.org\tAnn Lee\t2023-12-30\t\n"
      "\n"
      "-\t-\told.bin\n"
      " delete mode 100644 old.bin\n";
  Credits c = from_history(log);
  EXPECT_EQ(c.total_commits, 3u);
  ASSERT_EQ(c.contributors.size(), 2u);
  const Contributor& ann = c.contributors[0];
  EXPECT_EQ(ann.handle, "ann");
  EXPECT_EQ(ann.display_name, "Ann Lee");
  EXPECT_EQ(ann.commits, 2u);
  EXPECT_EQ(ann.first_commit, "2023-12-30");
  EXPECT_EQ(ann.last_commit, "2024-03-02");
  EXPECT_EQ(ann.lines_added, 10u);
  EXPECT_EQ(ann.binary_added, 1u);
  EXPECT_EQ(ann.binary_removed, 1u);
  ASSERT_EQ(c.models.size(), 1u);
  EXPECT_EQ(c.models[0].company, "Acme");
  EXPECT_EQ(c.models[0].model, "Writer");
  EXPECT_EQ(c.models[0].version, "2");
  // Only the 3 lines of the commit that names the model count here, not ann's 10.
  EXPECT_EQ(c.models[0].lines_added, 3u);
  EXPECT_EQ(c.model_commits, 1u);
  EXPECT_TRUE(from_history("").contributors.empty());
}

TEST(Credits, SummaryAndTabs) {
  Contributor c = row("ann", 1033, "2023-01-01", "2024-01-01");
  c.lines_added = 1500;
  c.lines_deleted = 3000;
  EXPECT_EQ(c.summary(), "@ann: 0 PRs, 1,033 commits, +1,500 / −3,000 lines (Δ −1,500), +0 / −0 binary assets, "
                         "2023-01-01 – 2024-01-01");
  i18n::set_language(i18n::Locale::De);
  EXPECT_TRUE(c.summary().starts_with("@ann: 0 PRs, 1,033 Commits"));
  i18n::set_language(i18n::Locale::Ru);
  // Russian chooses the form by the last digits: 21 takes the singular one, while 1,033 takes the
  // one for 2 to 4.
  c.merged_prs = 21;
  EXPECT_TRUE(c.summary().starts_with("@ann: 21 PR, 1,033 коммита")) << c.summary();
  i18n::set_language(i18n::Locale::En);

  std::vector<std::string> opened;
  const OpenLink open = [&](const std::string& url) { opened.push_back(url); };
  Credits empty;
  Credits some;
  some.contributors = {c};
  some.total_commits = 1033;
  const Credits* shown = &empty;
  // The lambda holds shown by reference, so pointing it at other data changes what the next run
  // draws. The captured locals are declared before the harness and so outlive it.
  testing::Harness h({}, [&](gui::Ui& ui) { contributors_ui(open, ui, shown); });
  h.run();
  EXPECT_TRUE(h.gui().node("No contributor data was built into this copy."));
  shown = &some;
  h.run();
  ASSERT_TRUE(h.gui().node("@ann"));
  EXPECT_TRUE(h.gui().node("1 contributor · 1,033 commits"));
  // Each count in its own form.
  i18n::set_language(i18n::Locale::Ru);
  h.run();
  EXPECT_TRUE(h.gui().node("1 участник · 1,033 коммита"));
  i18n::set_language(i18n::Locale::En);
  h.run();
  // The click position comes from the last drawn layout, so the tab is run again in English first.
  // The result is checked after one more run.
  h.gui().click_at(h.gui().node("@ann")->rect.center());
  h.run();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].ends_with("/ann"));
}

}  // namespace
}  // namespace ui::credits
