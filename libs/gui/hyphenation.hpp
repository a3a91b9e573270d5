// Hyphenation: where a language lets its words be broken with a hyphen,
// from libhyphen's pattern dictionaries (Debian's hyphen-* packages, in
// /usr/share/hyphen: hyph_de_DE.dic …).
//
// A language's dictionary is read once per process, on a thread of its
// own (the German one takes seconds to read), started by the first asking;
// until it is in, `ready` answers none and the text layout falls back to
// breaking a word at any letter.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace gui::hyphenation {

class Dictionary;

enum class State { Absent, Loading, Ready };

// dictionary_file: the dictionary of a language tag ("de", "pt-BR",
// "zh-Hans"; any case, '-' or '_'), or empty when this machine has none.
std::filesystem::path dictionary_file(std::string_view language);

// state: where the language's dictionary stands; asking starts reading it
// (off the calling thread) unless it was started.
State state(std::string_view language);
// ready: the language's dictionary once read, else null (never waits;
// starts reading it as `state` does).
const Dictionary* ready(std::string_view language);
// wait: the language's dictionary, waiting for it to be read; null when
// the language has none here.
const Dictionary* wait(std::string_view language);

// points: the places inside `word` (letters of any case) where the
// dictionary lets it break, each the count of code points before it, in
// 1 … size − 1, ascending; none for a letter the dictionary's encoding
// cannot write. Breaks that change the word's letters (old German
// "Schiff-fahrt") are left out.
void points(const Dictionary& dictionary, std::u32string_view word, std::vector<std::size_t>& out);

}  // namespace gui::hyphenation
