/*
 * Turns the text of catalog.json into entries that can be downloaded plus one message for each
 * thing refused. The text is parsed twice: into a value tree, which settles whether it is valid
 * and supplies labels, and then by text readers that keep each element's position for error
 * messages. Both walks must stay on the same element. A bad element costs only itself, while an
 * oversized file, invalid JSON or a missing list ends the work with no entries.
 */
#include "faces/catalog/catalog.hpp"

#include <unicode/utf8.h>

namespace faces::catalog {

// Built once, on first use. The record carries the name ModelManifest, so messages about a wrong
// type say that and not Raw.
const json::Record<Raw>& json_describe(json::tag<Raw>) {
  static const auto r = [] {
    json::Record<Raw> m("ModelManifest");
    manifest::manifest_fields(m);
    m.field("url", &Raw::url);
    return m;
  }();
  return r;
}

// Entries made by parse have both values, since element_reason refuses an element without them;
// the check matters for an Entry built elsewhere.
std::optional<known::Download> Entry::download() const {
  if (!manifest.sha256 || !manifest.size_bytes) return std::nullopt;
  return known::Download{manifest.id, url, file_name, *manifest.sha256, *manifest.size_bytes};
}

std::string file_name_of(std::string_view url) {
  // The query and fragment go first, because they may hold a slash themselves: "a.onnx#frag/b"
  // must give "a.onnx", not "b".
  url = url.substr(0, url.find_first_of("?#"));
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) url = url.substr(slash + 1);
  if (url.empty()) return "model.onnx";
  std::string kept;
  for (const char c : url) {
    // The cut comes before the suffix test, so a name too long to keep its ".onnx" falls back to
    // the default.
    if (kept.size() == 80) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      kept.push_back(c);
  }
  if (kept.size() >= 6 && kept.ends_with(".onnx") && !kept.starts_with('.')) return kept;
  return "model.onnx";
}

namespace {

// first_characters: at most n code points of s.
std::string first_characters(std::string_view s, std::size_t n) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  for (std::size_t k = 0; k < n && i < len; ++k) {
    UChar32 c = 0;
    // Moves i past one whole code point, so the cut never splits a character. A malformed sequence
    // counts as one too.
    U8_NEXT(p, i, len, c);
  }
  return std::string(s.substr(0, static_cast<std::size_t>(i)));
}

// Returns the first reason for refusal, or nothing once entry is filled; entry is untouched on
// refusal. The digest and size check must precede the lookup, which dereferences sha256.
std::optional<std::string> element_reason(json::TextReader& in, const known::Table& table, Entry& entry) {
  Raw raw;
  if (auto st = json::read(in, raw); !st) return st.error().message();
  manifest::ModelManifest& m = raw;
  if (auto c = manifest::validate(m); !c) return "`" + c.error().field + "` is not valid: " + c.error().message;
  if (m.role != manifest::Role::embedder) return "only face recognition models (role \"embedder\") can be downloaded";
  if (!m.size_bytes || !m.sha256) return "needs `sha256` and `sizeBytes`: a download is checked against them";
  if (!manifest::https_address(raw.url))
    return "`url` must be an https:// address of at most 500 characters, without spaces";
  for (const auto& k : table.models)
    if (k.id == m.id) return "that id belongs to a model Kessimbra Veloro already knows";
  if (known::lookup(*m.sha256, table)) return "Kessimbra Veloro already knows a model with that file";
  // Moving m empties just the manifest part of raw; url belongs to Raw itself and is still intact.
  entry = Entry{std::move(m), raw.url, file_name_of(raw.url)};
  return std::nullopt;
}

}  // namespace

Catalog parse(std::string_view bytes) { return parse(bytes, known::shipped()); }

Catalog parse(std::string_view bytes, const known::Table& table) {
  Catalog out;
  if (bytes.size() > kMaxCatalogBytes) {
    out.errors.emplace_back("catalog.json is larger than 256 KB: not read");
    return out;
  }
  // Every offset below, and so every reported column, counts from after the byte order mark.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto doc = json::parse(bytes);
  if (!doc) {
    out.errors.push_back("catalog.json is not valid JSON: " + doc.error().message());
    return out;
  }
  const json::Value* models = doc->is_object() ? doc->find("models") : nullptr;
  if (!models || !models->is_array()) {
    out.errors.emplace_back("catalog.json needs a \"models\" list");
    return out;
  }
  const auto& list = models->as_array();
  if (list.size() > kMaxModels) out.errors.emplace_back("only the first 50 models of the catalog are read");

  // Walk the text to each element of the list, so that an element's errors
  // carry their place in the file.
  // The value tree holds the last "models" key.
  std::size_t at = 0;
  {
    json::TextReader top(bytes);
    (void)top.begin("a map", true, false);
    std::string_view key;
    for (;;) {
      auto more = top.next_key(key);
      if (!more || !*more || !top.enter_value()) break;
      // Overwritten at each "models" key, so a repeated key ends on the same list as the tree.
      if (key == "models") at = top.offset();
      if (!top.skip()) break;
    }
  }
  json::TextReader list_reader(bytes);
  list_reader.seek(at);
  (void)list_reader.begin("a sequence", false, true);
  for (std::size_t i = 0; i < list.size() && i < kMaxModels; ++i) {
    auto more = list_reader.next_element();
    if (!more || !*more) break;
    const json::Value& v = list[i];
    std::string label = "model " + std::to_string(i + 1);
    if (v.is_object())
      if (const json::Value* id = v.find("id"); id && id->is_string())
        label = "`" + first_characters(id->as_string(), 40) + "`";
    // Readers work on the whole text from an absolute offset, which makes line and column refer to
    // the file and not to the element.
    const auto start = static_cast<std::size_t>(list_reader.text_ahead().data() - bytes.data());
    // A separate reader, so that an error halfway through an element leaves list_reader at its
    // start, ready to skip it.
    json::TextReader element(bytes, json::TextReader::RepeatedKeys::refuse, 2);
    element.seek(start);
    Entry entry;
    if (auto reason = element_reason(element, table, entry)) {
      out.errors.push_back(label + ": " + *reason);
    } else {
      bool twice = false;
      // Compares with accepted entries, so a refused element does not block a later one with the
      // same id.
      for (const Entry& e : out.entries) twice = twice || e.manifest.id == entry.manifest.id;
      if (twice)
        out.errors.push_back(label + ": listed twice, the first is used");
      else
        out.entries.push_back(std::move(entry));
    }
    if (!list_reader.skip()) break;
  }
  return out;
}

}  // namespace faces::catalog
