#include "catalog/internal/scan.hpp"

#include <emmintrin.h>

#include <cstdint>

namespace catalog::internal::scan {

namespace {

bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// find_quote_or_backslash: the first '"' or '\' in [p, end), or end.
const char* find_quote_or_backslash(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
    p += 16;
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// find_structural: the first '"', '{', '}', '[' or ']' in [p, end), or end.
const char* find_structural(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"'), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'),
                open_a = _mm_set1_epi8('['), close_a = _mm_set1_epi8(']');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close))),
        _mm_or_si128(_mm_cmpeq_epi8(v, open_a), _mm_cmpeq_epi8(v, close_a)));
    const int hits = _mm_movemask_epi8(m);
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
    p += 16;
  }
  while (p < end && *p != '"' && *p != '{' && *p != '}' && *p != '[' && *p != ']') ++p;
  return p;
}

// string_end: one past the closing quote of the string whose opening quote
// is at `at`; `escaped` tells whether a backslash was seen.
std::optional<std::size_t> string_end(std::string_view text, std::size_t at, bool& escaped) {
  const char* p = text.data() + at + 1;
  const char* const end = text.data() + text.size();
  for (;;) {
    p = find_quote_or_backslash(p, end);
    if (p >= end) return std::nullopt;
    if (*p == '"') return static_cast<std::size_t>(p - text.data()) + 1;
    escaped = true;
    p += 2;  // the backslash and the character it escapes
    if (p > end) return std::nullopt;
  }
}

}  // namespace

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && space(text[at])) ++at;
  return at;
}

std::optional<std::size_t> value_end(std::string_view text, std::size_t at, std::size_t& nesting) {
  nesting = 0;
  if (at >= text.size()) return std::nullopt;
  const char first = text[at];
  bool escaped = false;
  if (first == '"') return string_end(text, at, escaped);
  if (first != '{' && first != '[') {
    // A number or a literal: up to the next delimiter.
    std::size_t i = at;
    while (i < text.size() && !space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ':')
      ++i;
    if (i == at) return std::nullopt;
    return i;
  }
  const char* const base = text.data();
  const char* const end = base + text.size();
  std::size_t depth = 0;
  const char* p = base + at;
  while ((p = find_structural(p, end)) < end) {
    const char c = *p;
    if (c == '"') {
      auto e = string_end(text, static_cast<std::size_t>(p - base), escaped);
      if (!e) return std::nullopt;
      p = base + *e;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      if (depth > nesting) nesting = depth;
    } else {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return static_cast<std::size_t>(p - base) + 1;
    }
    ++p;
  }
  return std::nullopt;
}

std::optional<Object> object(std::string_view text, std::size_t at, const Descend& descend) {
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  Object out;
  std::size_t i = skip_space(text, at + 1);
  if (i < text.size() && text[i] == '}') {
    out.end = i + 1;
    return out;
  }
  for (;;) {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    Member m;
    auto key_end = string_end(text, i, m.escaped);
    if (!key_end) return std::nullopt;
    m.key = text.substr(i + 1, *key_end - i - 2);
    i = skip_space(text, *key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_space(text, i + 1);
    m.begin = i;
    // A value the caller looks into is scanned once, by its own members.
    std::optional<std::size_t> e;
    if (descend && !m.escaped && i < text.size() && text[i] == '{') e = descend(m);
    if (!e) e = value_end(text, i, m.nesting);
    if (!e) return std::nullopt;
    m.end = *e;
    out.members.push_back(m);
    i = skip_space(text, *e);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') {
      out.end = i + 1;
      return out;
    }
    if (text[i] != ',') return std::nullopt;
    i = skip_space(text, i + 1);
  }
}

std::optional<std::vector<Member>> members(std::string_view text, std::size_t at) {
  auto o = object(text, at);
  if (!o) return std::nullopt;
  return std::move(o->members);
}

}  // namespace catalog::internal::scan
