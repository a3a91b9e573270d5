/*
 * Builds token ids from text by joining byte symbols pair by pair. load reads and checks both
 * files and hands them to the constructor, which fills the byte table and the rank map; encode,
 * bpe and rank then only read them. encode drives the rest: pieces normalises and cuts the text,
 * bpe merges each piece by rank, and the vocabulary gives each resulting symbol its id.
 */
#include "segment/tokenizer/tokenizer.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "base/utf8.hpp"
#include "json/read.hpp"
#include "json/value.hpp"

namespace segment::tokenizer {

namespace {

std::string utf8_of(UChar32 c) {
  std::string s;
  icu::UnicodeString(c).toUTF8String(s);
  return s;
}

// Gives each byte its own one-character symbol. Printable bytes keep their value as code point;
// the others take U+0100 upwards in byte order, so byte 0x01 becomes U+0101 and the space, the
// 33rd of them, U+0120. No symbol is therefore a space or a newline, which separate pairs in
// merges.txt and in the rank keys.
std::array<std::string, 256> make_byte_encoder() {
  std::array<std::string, 256> table;
  UChar32 next = 0x100;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    table[static_cast<std::size_t>(b)] = utf8_of(printable ? b : next++);
  }
  return table;
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c); }
bool is_alpha(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
// Covers letter-like and other numbers besides digits. A Roman numeral such as U+216B is
// alphabetic too, so pieces, which asks is_alpha first, treats it as a letter.
bool is_numeric(UChar32 c) {
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// code_points: the characters of valid UTF-8 (invalid bytes become U+FFFD).
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string join(const std::vector<UChar32>& cps, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) s += utf8_of(cps[i]);
  return s;
}

std::expected<std::string, Error> read_capped(const std::filesystem::path& dir, const char* name) {
  std::filesystem::path p = dir / name;
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(p, ec);
  if (ec) return std::unexpected(Error::message(std::string(name) + ": " + ec.message()));
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxFile)
    return std::unexpected(Error::message(std::string(name) + ": the file is larger than 16777216 bytes"));
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(Error::message(std::string(name) + ": " + std::strerror(errno)));
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  // Keeps only what was read, in case the file shrank after its size was taken.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!base::valid_utf8(text))
    return std::unexpected(Error::message(std::string(name) + ": stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::expected<Tokenizer, Error> Tokenizer::load(const std::filesystem::path& dir) {
  auto vocab_text = read_capped(dir, "vocab.json");
  if (!vocab_text) return std::unexpected(vocab_text.error());
  auto vocab = parse_vocab(*vocab_text);
  if (!vocab) return std::unexpected(vocab.error());
  auto merges = read_capped(dir, "merges.txt");
  if (!merges) return std::unexpected(merges.error());
  return Tokenizer(std::move(*vocab), *merges);
}

std::expected<std::unordered_map<std::string, std::uint32_t>, Error> Tokenizer::parse_vocab(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(Error::message("vocab.json: " + parsed.error().message()));
  if (!parsed->is_object())
    return std::unexpected(Error::message("vocab.json: invalid type: " + std::string(json::kind_name(parsed->kind())) +
                                          ", expected a map"));
  std::unordered_map<std::string, std::uint32_t> vocab;
  vocab.reserve(parsed->as_object().size());
  for (const auto& m : parsed->as_object()) {
    const std::uint64_t* id = m.value.if_u64();
    if (!id || *id > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(Error::message("vocab.json: the id of `" + m.key + "` is not a 32-bit unsigned integer"));
    vocab.emplace(m.key, static_cast<std::uint32_t>(*id));
  }
  return vocab;
}

Tokenizer::Tokenizer(std::unordered_map<std::string, std::uint32_t> vocab, std::string_view merges)
    : byte_encoder_(make_byte_encoder()), vocab_(std::move(vocab)) {
  // Ranks count accepted pairs, not lines: skipped lines leave no gap.
  std::size_t accepted = 0;
  std::size_t pos = 0;
  while (pos <= merges.size()) {
    std::size_t nl = merges.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view line = merges.substr(pos, last ? std::string_view::npos : nl - pos);
    pos = last ? merges.size() + 1 : nl + 1;
    if (last && line.empty()) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("#version")) continue;
    // Blank lines must go before the split below, which would otherwise take a line of spaces for
    // a pair.
    bool blank = true;
    for (UChar32 c : code_points(line))
      if (!is_space(c)) blank = false;
    if (blank) continue;
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    // Only the first space splits the line. A newline can't occur within a line, so it joins the
    // halves without ambiguity; rank builds the same key.
    std::string key = std::string(line.substr(0, sp)) + '\n' + std::string(line.substr(sp + 1));
    // A repeated pair takes the later rank and still uses up a number, so the highest rank can
    // exceed merge_count() - 1.
    merge_ranks_.insert_or_assign(std::move(key), accepted++);
  }
}

long Tokenizer::rank(const std::string& left, const std::string& right) const {
  auto it = merge_ranks_.find(left + '\n' + right);
  return it == merge_ranks_.end() ? -1 : static_cast<long>(it->second);
}

std::vector<std::string> Tokenizer::pieces(std::string_view text) {
  // Words split at white space, joined by single spaces, then lower-cased
  // by the full rules.
  std::vector<UChar32> cps = code_points(text);
  std::string joined;
  std::size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && is_space(cps[i])) ++i;
    std::size_t start = i;
    while (i < cps.size() && !is_space(cps[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined += join(cps, start, i);
    }
  }
  std::string lower;
  // Lower-casing the whole joined text lets the final-sigma rule see where words end; the root
  // locale keeps the result independent of the machine's language.
  icu::UnicodeString::fromUTF8(joined).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  std::vector<UChar32> s = code_points(lower);
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < s.size()) {
    UChar32 c = s[p];
    if (is_space(c)) {
      ++p;
      continue;
    }
    // Contractions are recognised only where a piece starts, and without looking at what follows:
    // "'sky" gives "'s" and "ky". Any other apostrophe falls through to the punctuation run below.
    if (c == '\'') {
      auto at = [&](std::size_t k) -> UChar32 { return p + k < s.size() ? s[p + k] : -1; };
      bool three = (at(1) == 'r' && at(2) == 'e') || (at(1) == 'v' && at(2) == 'e') || (at(1) == 'l' && at(2) == 'l');
      if (three) {
        out.push_back(join(s, p, p + 3));
        p += 3;
        continue;
      }
      UChar32 n = at(1);
      if (n == 's' || n == 't' || n == 'm' || n == 'd') {
        out.push_back(join(s, p, p + 2));
        p += 2;
        continue;
      }
    }
    std::size_t start = p;
    if (is_alpha(c)) {
      while (p < s.size() && is_alpha(s[p])) ++p;
    } else if (is_numeric(c)) {
      // Numbers are cut one character at a time, so "2024" makes four pieces.
      ++p;
    } else {
      while (p < s.size() && !is_space(s[p]) && !is_alpha(s[p]) && !is_numeric(s[p])) ++p;
    }
    out.push_back(join(s, start, p));
  }
  return out;
}

std::vector<std::string> Tokenizer::bpe(std::string_view piece) const {
  std::vector<std::string> symbols;
  for (unsigned char b : piece) symbols.push_back(byte_encoder_[b]);
  if (symbols.empty()) return symbols;
  // The end mark becomes part of the last symbol, not a symbol of its own: "dog" starts as "d",
  // "o", "g</w>".
  symbols.back() += "</w>";
  // Each round joins the pair of lowest rank wherever it occurs, and so shortens the list until no
  // neighbours have a rank. With "d o" at 0 and "do g</w>" at 1, "dog" goes to "do", "g</w>" and
  // then "dog</w>".
  while (symbols.size() > 1) {
    long best = -1;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      long r = rank(symbols[i], symbols[i + 1]);
      if (r >= 0 && (best < 0 || r < best)) {
        best = r;
        at = i;
      }
    }
    if (best < 0) break;
    std::string left = symbols[at], right = symbols[at + 1];
    std::vector<std::string> next;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        next.push_back(left + right);
        // Skips the right half just used, so pairs never overlap: "a", "a", "a" becomes "aa", "a".
        ++i;
      } else {
        next.push_back(symbols[i]);
      }
    }
    symbols = std::move(next);
  }
  return symbols;
}

Encoding Tokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> ids = {kStart};
  for (const std::string& piece : pieces(text)) {
    for (const std::string& sym : bpe(piece)) {
      auto it = vocab_.find(sym);
      // A symbol missing from the vocabulary gets kEnd as well, but counts as content in the mask.
      ids.push_back(it == vocab_.end() ? kEnd : it->second);
    }
    if (ids.size() >= kLength - 1) break;
  }
  // The last piece may overshoot, so the list is cut to the start id and 30 content ids, leaving
  // room for the end id.
  if (ids.size() > kLength - 1) ids.resize(kLength - 1);
  std::size_t n = ids.size();
  ids.push_back(kEnd);
  while (ids.size() < kLength) ids.push_back(kEnd);
  Encoding e{std::move(ids), std::vector<bool>(kLength, false)};
  // Index n holds the first closing kEnd, hence the inclusive bound. For a prompt of one id, n is
  // 2 and three entries are true; n is at most 31, so the index stays in range.
  for (std::size_t i = 0; i <= n; ++i) e.mask[i] = true;
  return e;
}

}  // namespace segment::tokenizer
