/*
 * Builds and edits the import window's state, then turns it into what an import needs. Creation
 * sets the default checks and a type index; later calls change only the checks, the trash flags
 * and the on_deleted choice. Checks, trash flags and type indices are parallel to the candidate
 * list by position, so most loops bound themselves by the shorter list. A check alone does not
 * select a file: the selection also asks selectable, which reads the trash flags.
 */
#include "ui/dialogs/import/dialog.hpp"

#include <algorithm>
#include <map>

#include <unicode/unistr.h>

#include "engine/files/rename_template.hpp"
#include "ui/app/app.hpp"

namespace ui::dialogs::import {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Text that is all whitespace gives an empty string: the first loop moves b up to e and the second
// then stops at once.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string upper(std::string_view s) {
  // Pure ASCII text, the usual case for a file type, is upper-cased byte by byte; anything else
  // goes through ICU, which may change the length.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toUpper();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// extension: the text after the file name's last dot; none for a name
// without one or whose only dot is its first character.
std::string extension(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

}  // namespace

// A format of only spaces counts as missing. With an empty format, "/a/b.jpeg" gives "jpeg", then
// "JPEG", then "JPG"; a name with no extension gives "?".
std::string file_type(const ImportCandidate& candidate) {
  std::string t = trim(candidate.format);
  if (t.empty()) t = trim(extension(candidate.path));
  t = upper(t);
  if (t.empty()) return "?";
  if (t == "JPEG") return "JPG";
  if (t == "TIFF") return "TIF";
  return t;
}

ImportDialog ImportDialog::create(std::vector<ImportCandidate> candidates) {
  ImportDialog d;
  d.checked.reserve(candidates.size());
  // This must run before the list is moved into the candidates below.
  for (const auto& c : candidates) d.checked.push_back(!c.error && !c.duplicate);
  d.candidates = Candidates(std::move(candidates));
  std::map<std::string, std::uint32_t> index;
  std::vector<std::string> types;
  types.reserve(d.candidates.size());
  for (const auto& c : d.candidates) index.emplace(types.emplace_back(file_type(c)), 0);
  std::uint32_t n = 0;
  // The map iterates in ascending order, so numbering here gives sorted indices. Types JPG, CR2,
  // JPG become type_names {CR2, JPG} and type_of {1, 0, 1}.
  for (auto& [name, at] : index) {
    at = n++;
    d.type_names.push_back(name);
  }
  d.type_of.reserve(types.size());
  for (const auto& t : types) d.type_of.push_back(index[t]);
  return d;
}

// The fallback serves a dialog whose type index does not cover i, and there i must be a valid
// candidate index. Its view points into a per-thread buffer that the next fallback call on that
// thread overwrites, so use it before calling again.
std::string_view ImportDialog::type_at(std::size_t i) const {
  if (i < type_of.size() && type_of[i] < type_names.size()) return type_names[type_of[i]];
  thread_local std::string computed;
  computed = file_type(candidates[i]);
  return computed;
}

bool ImportDialog::selectable(std::size_t i) const {
  if (i >= candidates.size()) return false;
  const ImportCandidate& c = candidates[i];
  return !c.error && (!c.duplicate || is_trashed(i));
}

std::vector<std::pair<std::string, std::size_t>> ImportDialog::file_types() const {
  if (type_of.size() == candidates.size()) {
    std::vector<std::size_t> counts(type_names.size(), 0);
    for (const auto t : type_of) ++counts[t];
    std::vector<std::pair<std::string, std::size_t>> out;
    for (std::size_t k = 0; k < counts.size(); ++k) {
      if (counts[k] > 0) out.emplace_back(type_names[k], counts[k]);
    }
    return out;
  }
  std::map<std::string, std::size_t> counts;
  for (const auto& c : candidates) ++counts[file_type(c)];
  return {counts.begin(), counts.end()};
}

// Matches the type exactly, so pass a name in the form file_type returns. Switching on applies the
// same rule as check_all, and candidates of other types keep their checks.
void ImportDialog::check_type(std::string_view type, bool on) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ImportCandidate& c = candidates[i];
    if (type_at(i) != type) continue;
    bool value = false;
    if (on) {
      if (c.error || (c.duplicate && !is_trashed(i))) {
        value = false;
      } else if (i < trashed.size()) {
        value = !(trashed[i] && on_deleted.empty());
      } else {
        value = true;
      }
    }
    if (i < checked.size()) checked[i] = value;
  }
}

bool ImportDialog::type_checked(std::string_view type) const {
  const std::size_t n = std::min(checked.size(), candidates.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (checked[i] && type_at(i) == type) return true;
  }
  return false;
}

void ImportDialog::check_all(bool on) {
  for (std::size_t i = 0; i < checked.size() && i < candidates.size(); ++i) {
    checked[i] = on && selectable(i) && !(is_trashed(i) && on_deleted.empty());
  }
}

// Flagged files follow on_deleted at once, overriding an earlier check; unflagged ones keep
// theirs.
void ImportDialog::set_trashed(std::vector<bool> flags) {
  trashed = std::move(flags);
  for (std::size_t i = 0; i < trashed.size() && i < candidates.size(); ++i) {
    if (trashed[i] && i < checked.size()) checked[i] = !candidates[i].error && !on_deleted.empty();
  }
}

void ImportDialog::set_on_deleted(std::string value) {
  const bool was_empty = on_deleted.empty();
  on_deleted = std::move(value);
  // Only a change between empty and non-empty resets the flagged files' checks. Going from
  // "restore" to "fresh" keeps what the user has unchecked.
  if (was_empty == on_deleted.empty()) return;
  for (std::size_t i = 0; i < trashed.size() && i < candidates.size(); ++i) {
    if (trashed[i] && i < checked.size()) checked[i] = !on_deleted.empty() && !candidates[i].error;
  }
}

std::expected<std::optional<std::string>, std::string> ImportDialog::organize_param() const {
  if (organize.empty()) return std::optional<std::string>();
  if (organize != "custom") return std::optional<std::string>(organize);
  const std::string t = trim(folder_template);
  if (auto e = engine::rename::folder_template_error(t)) return std::unexpected(*e);
  // A plain name gets a slash so that it differs from the fixed words: a custom folder "flat" is
  // returned as "flat/", not as the mode "flat".
  if (t.find_first_of("/\\{") != std::string::npos) return std::optional<std::string>(t);
  return std::optional<std::string>(t + "/");
}

std::size_t ImportDialog::selected_count() const {
  std::size_t n = 0;
  const std::size_t m = std::min(checked.size(), candidates.size());
  // Keep this test the same as in selected_paths, or the count shown and the files imported would
  // differ.
  for (std::size_t i = 0; i < m; ++i) n += checked[i] && selectable(i) ? 1 : 0;
  return n;
}

std::vector<std::string> SelectedPaths::strings() const {
  std::vector<std::string> out;
  out.reserve(index_.size());
  for (std::uint32_t i : index_) out.push_back(list_[i].path);
  return out;
}

SelectedPaths ImportDialog::selected_paths() const {
  std::vector<std::uint32_t> index;
  const std::size_t n = std::min(checked.size(), candidates.size());
  index.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (checked[i] && selectable(i)) index.push_back(static_cast<std::uint32_t>(i));
  }
  // Passing the candidates copies only a shared pointer, and the indices stay in scan order.
  return SelectedPaths(candidates, std::move(index));
}

// Blank pieces are dropped and repeats kept: "sea, , sun," gives "sea" and "sun".
std::vector<std::string> ImportDialog::keywords() const {
  std::vector<std::string> out;
  std::string_view rest = keywords_text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string piece = trim(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

std::vector<catalog::model::PhotoId> deleted_of(const OmbrevalisApp& app,
                                                const std::vector<catalog::model::PhotoId>& ids) {
  std::vector<catalog::model::PhotoId> out;
  for (const auto id : ids) {
    const auto* p = app.session.catalog.photo(id);
    if (p && p->deleted) out.push_back(id);
  }
  // Sorting comes first because std::unique removes only adjacent repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The id string and the float type must match those in dialog_bottom, which reads this value back.
void note_dialog_bottom(gui::Context& ctx, float y) { ctx.data().insert<float>(gui::Id("import-content-bottom"), y); }

std::optional<float> dialog_bottom(gui::Context& ctx) {
  return ctx.data().get<float>(gui::Id("import-content-bottom"));
}

}  // namespace ui::dialogs::import
