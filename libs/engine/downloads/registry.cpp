#include "engine/downloads/registry.hpp"

namespace engine::downloads {

namespace {

// cut_at_word: at most `limit` characters of `text`, ended after a whole
// word with "…" when it had to be cut (inside a single long word, at the
// limit itself).
std::string cut_at_word(std::string_view text, std::size_t limit) {
  std::string cut = activity::truncate_chars(text, limit);
  if (cut.size() == text.size()) return cut;
  const char next = text[cut.size()];
  if (next != ' ') {
    if (const std::size_t space = cut.rfind(' '); space != std::string::npos) cut.resize(space);
  }
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == ';' || cut.back() == ',' || cut.back() == ':'))
    cut.pop_back();
  return cut + "…";
}

// attempts_text: the failed attempts, one source named once for the
// attempts in a row that went to it, each distinct message once.
std::string attempts_text(const std::vector<std::string>& failures) {
  std::string out, source;
  std::vector<std::pair<std::string, int>> messages;
  auto flush = [&] {
    if (messages.empty()) return;
    out += out.empty() ? "" : "; ";
    out += source.empty() ? "" : source + ": ";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      out += i == 0 ? "" : ", then ";
      out += messages[i].first;
      if (messages[i].second > 1) out += " (" + std::to_string(messages[i].second) + " attempts)";
    }
    messages.clear();
  };
  for (const std::string& f : failures) {
    // An attempt reads "source: message"; a source is an address.
    const std::size_t colon = f.starts_with("http") ? f.find(": ") : std::string::npos;
    const std::string from = colon == std::string::npos ? std::string() : f.substr(0, colon);
    const std::string what = colon == std::string::npos ? f : f.substr(colon + 2);
    if (from != source || from.empty()) {
      flush();
      source = from;
    }
    if (!messages.empty() && messages.back().first == what) ++messages.back().second;
    else messages.emplace_back(what, 1);
  }
  flush();
  return out;
}

// advice: what to do about the last attempt's failure.
std::string_view advice(const std::vector<std::string>& failures) {
  const std::string_view last = failures.empty() ? std::string_view() : std::string_view(failures.back());
  if (last.find("damaged or not the official one") != std::string_view::npos)
    return "the file that arrived is damaged or not the official one: try again later, or get the file from its "
           "page and add it yourself";
  if (last.find("wrong size") != std::string_view::npos)
    return "the server does not offer the expected file: get the file from its page and add it yourself";
  if (last.find("not found (HTTP") != std::string_view::npos || last.find("access denied (HTTP") != std::string_view::npos)
    return "the file is no longer at its address: get the file from its page and add it yourself";
  return "check the internet connection, or get the file from its page and add it yourself";
}

}  // namespace

std::string failure_text(const fetch::DownloadError& e) {
  if (e.kind != fetch::DownloadError::Kind::Failed) return e.display();
  return "could not download the model (" + cut_at_word(attempts_text(e.failures), kMaxError) + "): " +
         std::string(advice(e.failures));
}

void name_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));  // Linux keeps 15 bytes
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace engine::downloads
