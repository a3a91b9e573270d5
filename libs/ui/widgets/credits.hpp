// The About window's credit tabs: the contributors with their figures, and
// the AI models that wrote commits with their share. Both tables and the
// totals are built into the program from the project's history when it is
// built.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui.hpp"

namespace ui::credits {

struct Contributor {
  std::string handle;
  std::string first_commit;
  std::string last_commit;
  std::optional<std::string> display_name;
  std::optional<std::string> real_name;
  std::uint64_t merged_prs = 0;
  std::uint64_t commits = 0;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_deleted = 0;
  std::uint64_t binary_added = 0;
  std::uint64_t binary_removed = 0;
  bool operator==(const Contributor&) const = default;

  // summary: the hover paragraph in the current language.
  std::string summary() const;
};

struct ModelRow {
  std::string company, model, version;
  std::uint64_t commits = 0, lines_added = 0, lines_deleted = 0;
  bool operator==(const ModelRow&) const = default;
};

struct Credits {
  std::vector<Contributor> contributors;
  std::vector<ModelRow> models;
  std::uint64_t total_commits = 0;
  std::uint64_t model_commits = 0;
};

// built_in: the tables built into this copy.
const Credits& built_in();
// from_history: the tables from the history's text: commit lines
// "C\temail\tname\tdate\tmodel" (the model from a "Model:" trailer),
// numstat lines "added\tdeleted\tpath" ("-" for binary files) and summary
// lines " create mode …" / " delete mode …" (see libs/ui/CMakeLists.txt).
Credits from_history(std::string_view log);

enum class ViewKind : std::uint8_t { Table, GrabBag };
struct View {
  bool ascending = true;
  ViewKind view = ViewKind::Table;
  std::uint8_t name_mode = 0;  // 0 username, 1 display name, 2 real name
  std::uint8_t sort_key = 8;   // first commit
  bool operator==(const View&) const = default;
};

// shown_name: the name in a name mode ("@handle" when the row lacks it).
std::string shown_name(const Contributor& c, std::uint8_t name_mode);
// compare: three-way comparison by one sort key (0…9).
std::strong_ordering compare(const Contributor& a, const Contributor& b, std::uint8_t name_mode, std::uint8_t key);
// sorted: display order; ties by name, then handle, in ascending order.
std::vector<const Contributor*> sorted(std::span<const Contributor> rows, std::uint8_t name_mode, std::uint8_t key,
                                       bool ascending);
// group: 1234567 → "1,234,567"; signed_text: "+0", "−1,500".
std::string group(std::uint64_t n);
std::string signed_text(std::int64_t n);
// default_ascending: the direction a newly chosen key starts with.
bool default_ascending(std::uint8_t key);
// percent_text: a model's share of all commits, one decimal ("72.3%").
std::string percent_text(std::uint64_t commits, std::uint64_t model_commits, std::uint64_t total_commits);

// OpenLink: opens a web address for the user (the window's opener, which
// does not wait for the browser).
using OpenLink = std::function<void(const std::string& url)>;
// The tabs. `credits` defaults to the built-in tables.
void contributors_ui(const OpenLink& open, gui::Ui& ui, const Credits* credits = nullptr);
void models_ui(gui::Ui& ui, const Credits* credits = nullptr);
gui::Response name_link(const OpenLink& open, gui::Ui& ui, const Contributor& c, std::uint8_t name_mode);

}  // namespace ui::credits
