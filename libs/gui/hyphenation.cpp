/*
 * Finds hyphenation dictionaries by language tag and tells where a word may break. The first
 * request for a language starts a detached thread that reads its file; state() and ready() return
 * at once with what is known, while wait() blocks until the reading ends. Entries live in one
 * registry under its mutex and are never removed, so a returned Dictionary pointer stays valid for
 * the rest of the process.
 */
#include "gui/hyphenation.hpp"

#include <hyphen.h>
#include <unicode/ucnv.h>
#include <unicode/uchar.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "gui/internal/utf8.hpp"

namespace gui::hyphenation {

// Owns the libhyphen handle and frees it, hence no copying.
class Dictionary {
 public:
  explicit Dictionary(HyphenDict* d) : dict_(d) {
    if (dict_->utf8) return;
    // A dictionary in a one-byte encoding (ISO8859-1, KOI8-R): each of its
    // bytes' letters, to write words in it.
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(dict_->cset, &err);
    // Leaves `bytes_` empty, so points() finds no breaks in any word.
    if (U_FAILURE(err)) return;
    for (int b = 1; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      UChar u[4];
      err = U_ZERO_ERROR;
      const int32_t n = ucnv_toUChars(cnv, u, 4, &byte, 1, &err);
      // Keeps bytes that stand for exactly one letter. U+FFFD and U+001A are substitutes for
      // undefined bytes; if two bytes give the same letter, the lower one stays.
      if (U_SUCCESS(err) && n == 1 && u[0] != 0xfffd && u[0] != 0x1a) bytes_.emplace(char32_t{u[0]}, byte);
    }
    ucnv_close(cnv);
  }
  ~Dictionary() { hnj_hyphen_free(dict_); }
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Each number put in `out` is the count of letters before a possible break, in rising order.
  void points(std::u32string_view word, std::vector<std::size_t>& out) const {
    out.clear();
    if (word.size() < 2) return;
    std::string w;
    for (char32_t cp : word) {
      // Maps one code point to one code point, so positions in the lowered word still fit the
      // caller's word.
      const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
      if (dict_->utf8) {
        internal::append_utf8(w, lower);
        continue;
      }
      auto it = bytes_.find(lower);
      // One letter the encoding lacks leaves the whole word without breaks; `out` is already
      // empty.
      if (it == bytes_.end()) return;
      w += it->second;
    }
    // The hyphens come one a letter (also in a UTF-8 dictionary): an odd
    // number after the k-th letter lets the word break there.
    const int n = static_cast<int>(w.size());
    // libhyphen needs room beyond the word itself: five extra bytes here, and a larger buffer for
    // the word with its hyphens marked.
    std::vector<char> hyphens(w.size() + 5, 0);
    std::vector<char> marked(w.size() * 3 + 5, 0);
    char** rep = nullptr;
    int* pos = nullptr;
    int* cut = nullptr;
    {
      // The layouts of several threads may ask at once.
      std::lock_guard lock(mutex_);
      hnj_hyphen_hyphenate3(dict_, w.data(), n, hyphens.data(), marked.data(), &rep, &pos, &cut, 2, 2, 2, 2);
    }
    // An odd value at k = 1 in "hyphen" adds 2, for "hy-phen". Stopping before the last letter
    // keeps the word's end from being a break.
    for (std::size_t k = 0; k + 1 < word.size(); ++k) {
      // A replacement at k means that breaking there changes the spelling; such breaks are skipped
      // because callers receive positions only.
      if ((hyphens[k] & 1) && !(rep && rep[k])) out.push_back(k + 1);
    }
    if (rep) {
      // libhyphen allocates the three arrays and the replacement strings with malloc, and the
      // caller has to free them.
      for (int k = 0; k < n; ++k) std::free(rep[k]);
      std::free(rep);
    }
    std::free(pos);
    std::free(cut);
  }

 private:
  HyphenDict* dict_;
  std::map<char32_t, char> bytes_;
  mutable std::mutex mutex_;
};

namespace {

constexpr const char* kFolder = "/usr/share/hyphen";

// key: the tag in lower case with '_' for '-': "pt_br".
std::string key_of(std::string_view language) {
  std::string k(language);
  for (char& c : k) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// `dictionary` is set exactly when the state is Ready; once the state has left Loading, it does
// not change again.
struct Entry {
  State state = State::Loading;
  std::unique_ptr<Dictionary> dictionary;
};

// The dictionaries of the process, each read once. Never destroyed: a
// reading thread may still run when the process ends.
struct Registry {
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::string, Entry> entries;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Finds and loads the file without the registry's lock, so other languages can be asked for
// meanwhile; only the result is stored under it.
void read_dictionary(std::string key) {
  const std::filesystem::path file = dictionary_file(key);
  std::unique_ptr<Dictionary> d;
  if (!file.empty()) {
    if (HyphenDict* h = hnj_hyphen_load(file.c_str())) {
      d = std::make_unique<Dictionary>(h);
    } else {
      base::log::warn("gui::hyphenation", "the hyphenation dictionary " + file.string() +
                                               " could not be read; words are broken at any letter");
    }
  }
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    Entry& e = r.entries[key];
    e.dictionary = std::move(d);
    e.state = e.dictionary ? State::Ready : State::Absent;
  }
  // Wakes every waiter, as they may be waiting for different languages; each checks its own entry.
  r.done.notify_all();
}

// entry: the language's entry, its reading started when first asked for
// (the registry's lock held).
Entry& entry(Registry& r, const std::string& key) {
  // Only the call that inserts the entry starts a thread, so a language is read once. Map
  // references survive later insertions, which wait() relies on.
  auto [it, fresh] = r.entries.try_emplace(key);
  if (fresh) {
    try {
      std::thread(read_dictionary, key).detach();
    } catch (const std::system_error&) {
      // Final for the process: the entry now exists, so no later request tries again.
      it->second.state = State::Absent;  // no thread to read it on
    }
  }
  return it->second;
}

}  // namespace

// "pt-BR" tries hyph_pt_BR.dic, hyph_pt.dic and hyph_pt_PT.dic in that order. The result is empty
// when none is a regular file.
std::filesystem::path dictionary_file(std::string_view language) {
  const std::string k = key_of(language);
  const std::string lang = k.substr(0, k.find('_'));
  if (lang.empty()) return {};
  std::string region = k.size() > lang.size() ? k.substr(lang.size() + 1) : std::string();
  if (region.size() != 2) region.clear();  // a script ("hans"), not a region
  std::string upper_region = region, upper_lang = lang;
  for (char& c : upper_region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : upper_lang) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> names;
  if (!region.empty()) names.push_back("hyph_" + lang + "_" + upper_region + ".dic");
  names.push_back("hyph_" + lang + ".dic");
  names.push_back("hyph_" + lang + "_" + upper_lang + ".dic");
  for (const std::string& n : names) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::path(kFolder) / n;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return {};
}

State state(std::string_view language) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return entry(r, key_of(language)).state;
}

// Null both while the dictionary is loading and when there is none; state() tells the two apart.
const Dictionary* ready(std::string_view language) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return entry(r, key_of(language)).dictionary.get();
}

const Dictionary* wait(std::string_view language) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  Entry& e = entry(r, key_of(language));
  // Releases the lock while waiting, which lets the reading thread store its result. The returned
  // pointer is null if the language has no dictionary.
  r.done.wait(lock, [&] { return e.state != State::Loading; });
  return e.dictionary.get();
}

void points(const Dictionary& dictionary, std::u32string_view word, std::vector<std::size_t>& out) {
  dictionary.points(word, out);
}

}  // namespace gui::hyphenation
