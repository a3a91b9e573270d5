/*
 * Turns the text of a git history into totals per contributor and per model, and draws them as two
 * lists. from_history parses the text in one pass; built_in runs it once over the embedded log and
 * keeps the result. contributors_ui loads a View from the context's data, lets the controls change
 * it, sorts pointers to the rows by it, draws a table or a run of names, and stores the View
 * again. models_ui has no such state and shows the models in the order they were parsed.
 */
#include "ui/widgets/credits.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "base/log.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/internal/embedded.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::credits {
namespace {

// Where a contributor's profile page lives: the base and the handle.
constexpr std::string_view kProfileBase = "https://github.com/";

// The position here is the sort key. kColumns, the cases of compare and the value cells of the
// table use the same order, so an entry must move in all four together.
constexpr std::array<std::string_view, 10> kSortLabels = {
    "Name (A–Z)", "Merged PRs", "Commits", "Lines added", "Lines deleted", "Line delta",
    "Binary assets added", "Binary assets removed", "First commit", "Last commit"};
constexpr std::array<std::string_view, 10> kColumns = {"Name", "PRs",  "Commits", "+LOC",  "−LOC",
                                                       "ΔLOC", "+Bin", "−Bin",    "First", "Last"};

const gui::Id kViewId("credits_view");
const gui::Id kShrinkId("dialog-list-shrink");

// The counts are unsigned, so both are cast before subtracting: 1500 added and 3000 deleted gives
// −1500, not a huge wrapped number.
std::int64_t delta(const Contributor& c) {
  return static_cast<std::int64_t>(c.lines_added) - static_cast<std::int64_t>(c.lines_deleted);
}

// Drops leading "@" signs and lowers ASCII capitals, so "@Bob" sorts as "bob", between "amy" and
// "cat". Other bytes, such as accented letters, stay as they are.
std::string name_key(const Contributor& c, std::uint8_t mode) {
  std::string n = shown_name(c, mode);
  std::size_t i = 0;
  while (i < n.size() && n[i] == '@') ++i;
  n.erase(0, i);
  for (char& ch : n)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return n;
}

// An empty date counts as greater than any other text, so it comes last in ascending order and
// first when sorted reverses the result.
std::strong_ordering text_empty_last(const std::string& a, const std::string& b) {
  if (a.empty() != b.empty()) return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return a <=> b;
}

// ok is set only when the whole field is a number that fits in 64 bits. Check it before using the
// value: "12x" clears ok but still returns 12.
std::uint64_t parse_u64(std::string_view s, bool& ok) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  ok = ec == std::errc() && p == s.data() + s.size();
  return v;
}

// The result has at least one field, so callers may read f[0] unchecked. A trailing tab gives a
// final empty field, which is how a commit without a model looks. The views point into the
// caller's text.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

float list_height(gui::Context& ctx) {
  float h = 360;
  // A stored shrink of 100 gives 260, while one of 300 stops at the floor of 120.
  if (auto shrink = ctx.data().get<float>(kShrinkId)) h = std::max(360 - *shrink, 120.0f);
  return h;
}

}  // namespace

std::string group(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits from there to the end are a multiple of three:
    // for 1234567 at i = 1 and i = 4. Testing i first keeps 999 from starting with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string signed_text(std::int64_t n) {
  // Negating INT64_MIN would overflow, so 1 is added before the negation and again after the cast:
  // −1500 becomes −1499, 1499, then 1500.
  std::uint64_t mag = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  return (n < 0 ? "−" : "+") + group(mag);
}

bool default_ascending(std::uint8_t key) { return key == 0 || key == 8 || key == 9; }

std::string percent_text(std::uint64_t commits, std::uint64_t model_commits, std::uint64_t total_commits) {
  // 747 commits out of 1033 give 72.3. When both totals are zero the division is skipped and the
  // result is 0.0.
  double denom = static_cast<double>(std::max(model_commits, total_commits));
  double pct = denom > 0 ? static_cast<double>(commits) * 100.0 / denom : 0.0;
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, pct, std::chars_format::fixed, 1);
  return i18n::local_number(std::string(buf, ec == std::errc() ? p : buf)) + "%";
}

std::string shown_name(const Contributor& c, std::uint8_t name_mode) {
  if (name_mode == 1 && c.display_name) return *c.display_name;
  if (name_mode == 2 && c.real_name) return *c.real_name;
  return "@" + c.handle;
}

std::strong_ordering compare(const Contributor& a, const Contributor& b, std::uint8_t name_mode, std::uint8_t key) {
  switch (key) {
    case 0: return name_key(a, name_mode) <=> name_key(b, name_mode);
    case 1: return a.merged_prs <=> b.merged_prs;
    case 2: return a.commits <=> b.commits;
    case 3: return a.lines_added <=> b.lines_added;
    case 4: return a.lines_deleted <=> b.lines_deleted;
    case 5: return delta(a) <=> delta(b);
    case 6: return a.binary_added <=> b.binary_added;
    case 7: return a.binary_removed <=> b.binary_removed;
    case 8: return text_empty_last(a.first_commit, b.first_commit);
    case 9: return text_empty_last(a.last_commit, b.last_commit);
    default: return std::strong_ordering::equal;
  }
}

// The result points into rows, so the storage behind the span must outlive it and must not be
// reallocated meanwhile.
std::vector<const Contributor*> sorted(std::span<const Contributor> rows, std::uint8_t name_mode, std::uint8_t key,
                                       bool ascending) {
  std::vector<const Contributor*> out;
  for (const auto& r : rows) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(), [&](const Contributor* a, const Contributor* b) {
    auto primary = compare(*a, *b, name_mode, key);
    // Only the chosen key follows the direction; ties below it stay ascending. With zed 5, Bob 9
    // and amy 5 commits, descending order is Bob, amy, zed.
    if (primary != 0) return ascending ? primary < 0 : primary > 0;
    auto by_name = compare(*a, *b, name_mode, 0);
    if (by_name != 0) return by_name < 0;
    return a->handle < b->handle;
  });
  return out;
}

std::string Contributor::summary() const {
  // The pull requests and the commits each in the form of their count.
  const std::string prs = i18n::fill(i18n::tr_count(merged_prs, "{} PR", "{} PRs"), {group(merged_prs)});
  const std::string made = i18n::fill(i18n::tr_count(commits, "{} commit", "{} commits"), {group(commits)});
  // The ten values stand in the order of the ten placeholders, so a change to one list needs the
  // same change in the other.
  return i18n::fill(i18n::tr("@{}: {}, {}, +{} / −{} lines (Δ {}), +{} / −{} binary assets, {} – {}"),
                    {handle, prs, made, group(lines_added), group(lines_deleted), signed_text(delta(*this)),
                     group(binary_added), group(binary_removed), first_commit, last_commit});
}

Credits from_history(std::string_view log) {
  Credits out;
  // cur and model point at map entries while later commits insert more. That works because
  // std::map does not move its nodes; a vector could. The maps also merge scattered commits and
  // hand out the rows in key order.
  std::map<std::string, Contributor> by_handle;
  std::map<std::string, ModelRow> by_model;
  Contributor* cur = nullptr;
  ModelRow* model = nullptr;
  std::vector<std::string> binaries;  // binary files the current commit touched
  for (std::size_t start = 0; start < log.size();) {
    std::size_t nl = log.find('\n', start);
    std::string_view line = log.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? log.size() : nl + 1;
    if (line.empty()) continue;
    auto f = split_tabs(line);
    if (f[0] == "C" && f.size() >= 4) {
      ++out.total_commits;
      std::string email(f[1]);
      // Addresses with the same part before "@" share one row. Text without "@" is taken whole,
      // and an empty part falls back to the name.
      std::string handle = email.substr(0, email.find('@'));
      if (handle.empty()) handle = std::string(f[2]);
      Contributor& c = by_handle[handle];
      c.handle = handle;
      if (!f[2].empty()) c.display_name = std::string(f[2]);
      std::string date(f[3]);
      // Dates compare as text, which is time order for year-month-day strings, so the log may run
      // either way. first_commit needs the extra empty test because empty text sorts before any
      // date; last_commit starts empty for the same reason.
      if (c.first_commit.empty() || date < c.first_commit) c.first_commit = date;
      if (date > c.last_commit) c.last_commit = date;
      ++c.commits;
      cur = &c;
      // Without this reset, a commit that names no model would add its lines to the previous
      // commit's model, and old binary paths could still match.
      model = nullptr;
      binaries.clear();
      if (f.size() >= 5 && !f[4].empty()) {
        // "Company Model Version": the first word names the company.
        std::string text(f[4]);
        ModelRow& m = by_model[text];
        // "Acme Writer 2" is cut at its first space and its last one, giving "Acme", "Writer" and
        // "2", so a model name may contain spaces. "Acme Writer" has no version, and "Acme" alone
        // is just a company.
        auto words = text.find(' ');
        m.company = text.substr(0, words);
        std::string rest = words == std::string::npos ? std::string() : text.substr(words + 1);
        auto last = rest.rfind(' ');
        m.model = last == std::string::npos ? rest : rest.substr(0, last);
        m.version = last == std::string::npos ? std::string() : rest.substr(last + 1);
        ++m.commits;
        ++out.model_commits;
        model = &m;
      }
    } else if (cur != nullptr && (line.starts_with(" create mode ") || line.starts_with(" delete mode "))) {
      // " create mode 100644 path": a binary file added or removed.
      std::string_view rest = line.substr(13);
      std::string_view path = rest.substr(rest.find(' ') == std::string_view::npos ? rest.size() : rest.find(' ') + 1);
      // Text files get these summary lines too, so a path counts only if a "-" line listed it
      // earlier in the same commit. The numstat lines must therefore come first.
      if (std::find(binaries.begin(), binaries.end(), path) != binaries.end())
        ++(line[1] == 'c' ? cur->binary_added : cur->binary_removed);
    } else if (f.size() >= 3 && cur != nullptr) {
      bool ok_a = false, ok_d = false;
      std::uint64_t a = parse_u64(f[0], ok_a), d = parse_u64(f[1], ok_d);
      if (f[0] == "-" && f[1] == "-") {
        binaries.emplace_back(f[2]);
      } else if (ok_a && ok_d) {
        cur->lines_added += a;
        cur->lines_deleted += d;
        if (model) {
          model->lines_added += a;
          model->lines_deleted += d;
        }
      }
    }
  }
  for (auto& [k, c] : by_handle) out.contributors.push_back(std::move(c));
  for (auto& [k, m] : by_model) out.models.push_back(std::move(m));
  return out;
}

const Credits& built_in() {
  static const Credits credits = from_history(internal::history_log());
  return credits;
}

gui::Response name_link(const OpenLink& open, gui::Ui& ui, const Contributor& c, std::uint8_t name_mode) {
  gui::Response r = gui::widgets::link(ui, shown_name(c, name_mode));
  gui::on_hover_text(r, c.summary());
  if (r.is_clicked()) {
    std::string url = std::string(kProfileBase) + c.handle;
    // Calling an empty std::function would throw, so without an opener the click is only logged.
    // The address uses the handle even when another name is shown.
    if (!open) base::log::warn("ombrevalis_ui::credits", "cannot open " + url + ": no link service");
    else open(url);
  }
  return r;
}

void contributors_ui(const OpenLink& open, gui::Ui& ui, const Credits* credits) {
  const Credits& data = credits ? *credits : built_in();
  gui::Context& ctx = ui.ctx();
  // This is a working copy. Clicks last only because it is stored again at the end, so a return
  // from the function before that point would lose them.
  View view = ctx.data().get<View>(kViewId).value_or(View{});
  ui.horizontal([&](gui::Ui& row) {
    row.label(std::string(i18n::tr("Show")));
    static constexpr std::string_view kModes[] = {"Username", "Display name", "Real name"};
    for (std::uint8_t m = 0; m < 3; ++m)
      if (row.selectable_label(view.name_mode == m, std::string(i18n::tr(kModes[m]))).is_clicked()) view.name_mode = m;
    row.label(std::string(i18n::tr("Sort")));
    std::vector<std::string> labels;
    for (auto l : kSortLabels) labels.emplace_back(i18n::tr(l));
    std::size_t key = view.sort_key;
    if (gui::combo_box(row, gui::Id("credits_sort"), key, labels, 160)) {
      view.sort_key = static_cast<std::uint8_t>(key);
      view.ascending = default_ascending(view.sort_key);
    }
    gui::Response dir = row.button(view.ascending ? "▲" : "▼");
    gui::on_hover_text(dir, std::string(i18n::tr("Reverse the order")));
    if (dir.is_clicked()) view.ascending = !view.ascending;
    if (row.selectable_label(view.view == ViewKind::Table, std::string(i18n::tr("Table"))).is_clicked())
      view.view = ViewKind::Table;
    if (row.selectable_label(view.view == ViewKind::GrabBag, std::string(i18n::tr("Grab bag"))).is_clicked())
      view.view = ViewKind::GrabBag;
  });
  // Sorting after the controls lets their clicks show at once. A click on a column header comes
  // after this and takes effect the next time the list is drawn.
  auto rows = sorted(data.contributors, view.name_mode, view.sort_key, view.ascending);
  ui.heading(i18n::fill(i18n::tr("{} · {}"),
                        {i18n::fill(i18n::tr_count(rows.size(), "{} contributor", "{} contributors"),
                                    {std::to_string(rows.size())}),
                         i18n::fill(i18n::tr_count(data.total_commits, "{} commit", "{} commits"),
                                    {group(data.total_commits)})}));
  ui.separator();
  float height = list_height(ctx);
  ctx.data().insert(gui::Id("credits_list_height"), height);
  gui::ScrollArea::vertical().id_salt("credits_scroll").max_height(height).show(ui, [&](gui::Ui& list) {
    if (rows.empty()) {
      list.label(std::string(i18n::tr("No contributor data was built into this copy.")));
      return;
    }
    if (view.view == ViewKind::GrabBag) {
      list.horizontal_wrapped([&](gui::Ui& flow) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (i) flow.label("·");
          name_link(open, flow, *rows[i], view.name_mode);
        }
      });
      return;
    }
    gui::Grid(gui::Id("credits_table")).striped(true).show(list, [&](gui::Grid::Rows& g) {
      for (std::uint8_t k = 0; k < 10; ++k) {
        g.cell([&](gui::Ui& c) {
          std::string title(i18n::tr(kColumns[k]));
          if (k == view.sort_key) title += view.ascending ? " ▲" : " ▼";
          gui::Response b = c.button(title);
          gui::on_hover_text(b, std::string(i18n::tr(kSortLabels[k])));
          if (b.is_clicked()) {
            if (k == view.sort_key) {
              view.ascending = !view.ascending;
            } else {
              view.sort_key = k;
              view.ascending = default_ascending(k);
            }
          }
        });
      }
      g.end_row();
      for (const Contributor* c : rows) {
        g.cell([&](gui::Ui& cell) { name_link(open, cell, *c, view.name_mode); });
        for (const std::string& v : {group(c->merged_prs), group(c->commits), group(c->lines_added),
                                     group(c->lines_deleted), signed_text(delta(*c)), group(c->binary_added),
                                     group(c->binary_removed), c->first_commit, c->last_commit})
          g.cell([&](gui::Ui& cell) { cell.label(v); });
        g.end_row();
      }
    });
  });
  ctx.data().insert(kViewId, view);
}

void models_ui(gui::Ui& ui, const Credits* credits) {
  const Credits& data = credits ? *credits : built_in();
  float height = list_height(ui.ctx());
  gui::ScrollArea::vertical().id_salt("credits_models_scroll").max_height(height).show(ui, [&](gui::Ui& list) {
    gui::Grid(gui::Id("credits_models")).striped(true).show(list, [&](gui::Grid::Rows& g) {
      for (std::string_view h : {"Company", "Model", "Version", "Commits", "% of all commits", "Lines +/−"}) {
        g.cell([&](gui::Ui& c) {
          gui::widgets::LabelOptions o;
          o.font = theme::Tokens::semibold(13);
          gui::widgets::label(c, std::string(i18n::tr(h)), o);
        });
      }
      g.end_row();
      // The share is measured against all commits, including those without a model, so the column
      // need not add up to 100%.
      for (const ModelRow& m : data.models) {
        for (const std::string& v :
             {m.company, m.model, m.version, group(m.commits), percent_text(m.commits, data.model_commits, data.total_commits),
              "+" + group(m.lines_added) + " / −" + group(m.lines_deleted)})
          g.cell([&](gui::Ui& c) { c.label(v); });
        g.end_row();
      }
    });
  });
}

}  // namespace ui::credits
