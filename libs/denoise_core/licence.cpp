/*
 * Holds the rule for model ids and the JSON descriptions of the licence types. The descriptions
 * are function-local statics, built on first use and then shared by reference.
 */
#include "denoise_core/licence.hpp"

namespace denoise_core::licence {

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // Plain byte ranges do not depend on the locale, as `isalnum` would.
  const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Ids name folders, so this also rules out `.` and `..`, which the loop alone would let through.
  if (!plain(id.front())) return false;
  for (const char c : id) {
    if (!plain(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

const json::Enum<Commercial>& json_describe(json::tag<Commercial>) {
  static const auto e = json::Enum<Commercial>("Commercial")
                            .value(Commercial::Yes, "yes")
                            .value(Commercial::No, "no")
                            .value(Commercial::Unknown, "unknown");
  return e;
}

const json::Record<Licence>& json_describe(json::tag<Licence>) {
  static const auto r = json::Record<Licence>("Licence")
                            .defaults()
                            .field("name", &Licence::name)
                            .field("commercial", &Licence::commercial)
                            .field("url", &Licence::url)
                            .field("notice", &Licence::notice);
  return r;
}

}  // namespace denoise_core::licence
