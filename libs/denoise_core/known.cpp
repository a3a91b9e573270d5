/*
 * Answers lookups by scanning `table()` from the front, so the first match wins. The table is
 * empty until a ScopedTable points `replaced` at its own rows. Matches are returned as copies and
 * stay valid after that table is gone.
 */
#include "denoise_core/known.hpp"

#include <span>

namespace denoise_core::known {
namespace {

// The tests' table, when one is set.
const std::vector<Known>* replaced = nullptr;

std::span<const Known> table() {
  if (replaced) return *replaced;
  return {};
}

}  // namespace

// `replaced` points into this object, so only one ScopedTable may live at a time: the destructor
// sets the pointer to null, not to an earlier table.
ScopedTable::ScopedTable(std::vector<Known> rows) : rows_(std::move(rows)) { replaced = &rows_; }
ScopedTable::~ScopedTable() { replaced = nullptr; }

std::optional<Known> find(std::string_view id) {
  for (const Known& k : table()) {
    if (k.manifest.id == id) return k;
  }
  return std::nullopt;
}

std::optional<Known> by_sha256(std::string_view sha256) {
  for (const Known& k : table()) {
    if (k.manifest.sha256 && *k.manifest.sha256 == sha256) return k;
  }
  return std::nullopt;
}

std::optional<Known> by_download_sha256(std::string_view sha256) {
  for (const Known& k : table()) {
    if (k.download && k.download->sha256 == sha256) return k;
  }
  return std::nullopt;
}

bool offers_downloads() {
  for (const Known& k : table()) {
    if (k.download) return true;
  }
  return false;
}

std::string host(std::string_view address) {
  if (address.size() < 8 || !address.starts_with("https://")) return {};
  const std::string_view rest = address.substr(8);
  // Without a slash `find` gives npos, and `substr` takes all that is left.
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace denoise_core::known
