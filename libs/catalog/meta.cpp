#include "catalog/meta.hpp"

#include <array>

#include "catalog/text.hpp"

namespace catalog::model {

SharedText::SharedText(std::string text) {
  // An empty text leaves p_ null, which empty() and size() rely on.
  if (!text.empty()) p_ = std::make_shared<const std::string>(std::move(text));
}

const std::string& SharedText::str() const {
  static const std::string none;
  return p_ ? *p_ : none;
}

std::string_view json_name(CopyrightStatus status) {
  static constexpr std::array<std::string_view, 3> names{"unknown", "copyrighted", "publicDomain"};
  // at() throws for a value outside the enum instead of reading past the table.
  return names.at(static_cast<std::size_t>(status));
}

std::optional<CopyrightStatus> parse_copyright_status(std::string_view text) {
  std::string t;
  for (char c : text::trim(text)) {
    if (c == ' ' || c == '-' || c == '_') continue;
    t.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (t.empty() || t == "unknown") return CopyrightStatus::Unknown;
  if (t == "copyrighted") return CopyrightStatus::Copyrighted;
  if (t == "publicdomain") return CopyrightStatus::PublicDomain;
  return std::nullopt;
}

}  // namespace catalog::model
