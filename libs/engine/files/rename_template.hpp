// Rename and folder templates: a photo's facts turned into a file name
// ({date}_{seq:3} gives 20260114_001.CR3) or a chain of folder names
// ({date:%Y}/{camera} gives 2026, then the camera's name), the safe form
// of a name, the checks of folder templates, unknown tokens, and the token
// help with live examples shown beside every template field.
//
// Tokens stand in braces, {key} or {key:argument}; the key is trimmed and
// compared in ASCII lower case, the argument is taken as written. An
// unknown token stays as typed. Everything here is text work on a photo
// record; no file is touched.
//
//   std::string name = engine::rename::expand("{date}_{seq:3}", photo, 1);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/photo.hpp"
#include "json/value.hpp"

namespace engine::rename {

// split_name: a file name cut at its last full stop into stem and
// extension; a full stop at position 0 does not cut (".hidden", "README"
// have no extension; "a.b.c" gives "a.b" and "c").
std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view name);

// expand_tokens: the template with every token replaced for the photo and
// sequence number; `{seq}` is padded to `default_width` digits unless it
// names its own. Nothing is sanitised.
std::string expand_tokens(std::string_view tmpl, const catalog::model::Photo& photo, std::uint64_t seq,
                          std::uint32_t default_width);

// expand: the new file name: the expansion (width 1), sanitised, else the
// sanitised stem, else "photo"; then "." and the file's own extension.
std::string expand(std::string_view tmpl, const catalog::model::Photo& photo, std::uint64_t seq);

// expand_folder: the folder names of a folder template, outermost first:
// one per segment between "/" and "\" (trimmed; empty, "." and ".." pieces
// dropped), each expanded and sanitised; an empty result is "unknown".
std::vector<std::string> expand_folder(std::string_view tmpl, const catalog::model::Photo& photo,
                                       std::uint64_t seq);

// sanitize: a text fit for one file or folder name: / \ : * ? " < > | and
// control characters become "-", then white space, full stops and white
// space again are trimmed from both ends. May be empty.
std::string sanitize(std::string_view text);

// folder_template_error: why a folder template cannot be used, or none.
std::optional<std::string> folder_template_error(std::string_view tmpl);

// unknown_tokens: the braced tokens that expansion leaves as they are,
// each once, in order of first appearance.
std::vector<std::string> unknown_tokens(std::string_view tmpl);

// token_example: the token expanded for the sample photo (sequence 1).
std::string token_example(std::string_view token);

// sample_photo: IMG_0042.CR3, a Canon EOS R5 raw captured 2026-01-14
// 05:58:48, the photo every example is made for.
const catalog::model::Photo& sample_photo();

// TokenHelp: one row of the token help.
struct TokenHelp {
  std::string_view tag;
  std::span<const std::string_view> aliases;
  std::string_view meaning;
};

// token_table: the 14 tokens in help order.
std::span<const TokenHelp> token_table();

// token_help_json: {tokens: [{tag, aliases, meaning, example}],
// dateDirectives: [{directive, meaning}], notes: [..], sample}.
json::Value token_help_json();

}  // namespace engine::rename
