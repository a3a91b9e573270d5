/*
 * Turns raw path text into a root plus resolved components, and answers containment questions on
 * the keys built from them. folder_key, folder_within and folder_rest take raw paths and go
 * through split_path, while key_within takes finished keys and compares their text. All of this is
 * string work: the disk is not consulted, so links are not followed and a folder need not exist.
 */
#include "catalog/paths.hpp"

#include <algorithm>

#include "catalog/internal/fold.hpp"
#include "catalog/text.hpp"

namespace catalog::query {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Both arguments come without trailing slashes, so the root "/" is the empty string here and holds
// any key that starts with '/'. Testing the character after the prefix keeps "/Photos2021" out of
// "/Photos".
bool within_stripped(const std::string& key, const std::string& root) {
  if (key == root) return true;
  return key.size() > root.size() && key.compare(0, root.size(), root) == 0 && key[root.size()] == '/';
}

}  // namespace

SplitPath split_path(std::string_view path, bool lower_drive) {
  std::string t(path);
  std::replace(t.begin(), t.end(), '\\', '/');
  if (t.size() >= 4 && (t.compare(0, 4, "//?/") == 0 || t.compare(0, 4, "//./") == 0)) {
    if (t.size() >= 8 && t.compare(4, 4, "UNC/") == 0)
      t = "//" + t.substr(8);
    else
      t = t.substr(4);
  }
  SplitPath out;
  std::string rest;
  // A third slash rules out a share: "///a" is read as a plain absolute path.
  if (t.size() > 2 && t[0] == '/' && t[1] == '/' && t[2] != '/') {
    std::vector<std::string> pieces;
    std::size_t i = 2;
    while (i <= t.size()) {
      const auto slash = t.find('/', i);
      const auto end = slash == std::string::npos ? t.size() : slash;
      if (end > i) pieces.push_back(t.substr(i, end - i));
      i = end + 1;
    }
    const std::string server = pieces.empty() ? std::string() : pieces[0];
    const std::string share = pieces.size() > 1 ? pieces[1] : std::string();
    out.root = "//" + server + "/" + share;
    for (std::size_t k = 2; k < pieces.size(); ++k) {
      if (k > 2) rest.push_back('/');
      rest += pieces[k];
    }
  } else if (t.size() >= 2 && t[1] == ':' && is_ascii_letter(t[0])) {
    out.root = t.substr(0, 2);
    if (lower_drive && out.root[0] >= 'A' && out.root[0] <= 'Z') out.root[0] = static_cast<char>(out.root[0] - 'A' + 'a');
    rest = t.substr(2);
  } else {
    rest = t;
  }
  // Settled before the loop, which needs it for "..": "/../x" drops the piece, "../x" keeps it. A
  // drive or share counts as absolute even without a slash after it, so "C:foo" gets the key
  // "c:/foo".
  out.absolute = !out.root.empty() || (!rest.empty() && rest[0] == '/');
  std::size_t i = 0;
  while (i <= rest.size()) {
    const auto slash = rest.find('/', i);
    const auto end = slash == std::string::npos ? rest.size() : slash;
    std::string_view piece(rest.data() + i, end - i);
    if (piece.empty() || piece == ".") {
      // skipped
    } else if (piece == "..") {
      if (!out.parts.empty() && out.parts.back() != "..")
        out.parts.pop_back();
      else if (!out.absolute)
        out.parts.emplace_back(piece);
    } else {
      out.parts.emplace_back(piece);
    }
    i = end + 1;
  }
  return out;
}

std::string folder_key(std::string_view path) {
  const SplitPath s = split_path(path, true);
  const std::string j = join(s.parts);
  if (s.absolute) return s.root + "/" + j;
  return j;
}

bool key_within(std::string_view key, std::string_view root) {
  // Tested before stripping, because "/" also strips to the empty string and yet is a valid root.
  if (root.empty()) return false;
  return within_stripped(strip_trailing_slashes(key), strip_trailing_slashes(root));
}

bool folder_within(std::string_view path, std::string_view root) {
  const std::string root_key = folder_key(root);
  if (root_key.empty()) return false;
  return within_stripped(strip_trailing_slashes(folder_key(path)), strip_trailing_slashes(root_key));
}

std::optional<std::vector<std::string>> folder_rest(std::string_view path, std::string_view root) {
  const std::string root_key = folder_key(root);
  if (root_key.empty() || !key_within(folder_key(path), root_key)) return std::nullopt;
  // Containment has shown that the first n components match, so they can be dropped: for
  // "/Photos/2021/Trip" below "/Photos", n is 1 and "2021", "Trip" remain.
  const std::size_t n = split_path(root, false).parts.size();
  std::vector<std::string> parts = split_path(path, false).parts;
  if (n >= parts.size()) return std::vector<std::string>{};
  return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(n), parts.end());
}

std::strong_ordering cmp_name(std::string_view a, std::string_view b) { return internal::compare_folded(a, b); }

NamePrefix name_prefix(std::string_view name) {
  NamePrefix out{};
  internal::fold_prefix(name, out.data(), out.size());
  return out;
}

}  // namespace catalog::query
