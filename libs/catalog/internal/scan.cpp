#include "catalog/internal/scan.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "base/parallel.hpp"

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

namespace {

// Run: the members of an object scanned from one key on.
struct Run {
  std::vector<Member> members;
  std::size_t next = 0;  // the key the run stopped before
  bool closed = false;   // the object's '}' was reached ...
  std::size_t end = 0;   // ... and this is one past it
};

// run: the members from the key whose opening quote is at `i`, up to the
// first member that starts at or after `stop`, or to the object's end.
std::optional<Run> run(std::string_view text, std::size_t i, std::size_t stop, const Descend& descend) {
  Run out;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    if (i >= stop) {
      out.next = i;
      return out;
    }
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
    if (descend && !m.escaped && i < text.size() && (text[i] == '{' || text[i] == '[')) e = descend(m);
    if (!e) e = value_end(text, i, m.nesting);
    if (!e) return std::nullopt;
    m.end = *e;
    out.members.push_back(m);
    i = skip_space(text, *e);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') {
      out.closed = true;
      out.end = i + 1;
      return out;
    }
    if (text[i] != ',') return std::nullopt;
    i = skip_space(text, i + 1);
  }
}

}  // namespace

std::optional<Object> object(std::string_view text, std::size_t at, const Descend& descend) {
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  Object out;
  const std::size_t i = skip_space(text, at + 1);
  if (i < text.size() && text[i] == '}') {
    out.end = i + 1;
    return out;
  }
  auto r = run(text, i, std::string_view::npos, descend);
  if (!r || !r->closed) return std::nullopt;
  out.members = std::move(r->members);
  out.end = r->end;
  return out;
}

std::optional<Object> object_in_parts(std::string_view text, std::size_t at, std::size_t part_bytes) {
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  const std::size_t first = skip_space(text, at + 1);
  if (first >= text.size() || text[first] == '}' || part_bytes == 0) return object(text, at);
  // A guessed start is used only when the run before it, itself from a
  // true start, stops exactly there; otherwise the scan goes on from where
  // that run stopped.
  const std::vector<std::size_t> starts = guess_starts(text, first, part_bytes);
  if (starts.size() < 2) return object(text, at);
  auto stop_after = [&](std::size_t k) { return k + 1 < starts.size() ? starts[k + 1] : std::string_view::npos; };
  std::vector<std::optional<Run>> runs(starts.size());
  base::parallel_for(starts.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) runs[k] = run(text, starts[k], stop_after(k), {});
  });
  Object out;
  std::size_t pos = first;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::optional<Run> r = pos == starts[k] ? std::move(runs[k]) : run(text, pos, stop_after(k), {});
    // From a true start the run fails where the whole scan would.
    if (!r) return std::nullopt;
    out.members.insert(out.members.end(), r->members.begin(), r->members.end());
    if (r->closed) {
      out.end = r->end;
      return out;
    }
    pos = r->next;
  }
  return std::nullopt;
}

std::vector<std::size_t> guess_starts(std::string_view text, std::size_t first, std::size_t part_bytes) {
  std::vector<std::size_t> starts = {first};
  if (part_bytes == 0) return starts;
  for (std::size_t from = first + part_bytes; from < text.size(); from += part_bytes) {
    const std::optional<std::size_t> guess = guess_start(text, std::max(from, starts.back() + 1));
    if (!guess) break;
    starts.push_back(*guess);
  }
  return starts;
}

std::optional<std::size_t> guess_start(std::string_view text, std::size_t from) {
  std::size_t f = from;
  while ((f = text.find("},\"", f)) != std::string_view::npos) {
    std::size_t d = f + 3;
    while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
    if (d > f + 3 && text.substr(d, 3) == "\":{") return f + 2;
    f += 3;
  }
  return std::nullopt;
}

std::optional<std::vector<Member>> members(std::string_view text, std::size_t at) {
  auto o = object(text, at);
  if (!o) return std::nullopt;
  return std::move(o->members);
}

}  // namespace catalog::internal::scan
