// UTF-8 well-formedness, shared by every reader of names and text.
//
//   if (!base::valid_utf8(name)) return refuse(name);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// valid_utf8: the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing beyond U+10FFFF, no cut sequence. NUL and every other
// scalar value are accepted.
bool valid_utf8(std::string_view s);

// utf8_valid_up_to: the length of the longest well-formed prefix, i.e. the
// offset of the first byte of the first ill-formed or cut sequence; the
// whole size when every byte is well formed.
std::size_t utf8_valid_up_to(std::string_view s);

// utf8_replacing_invalid: the text with each maximal ill-formed subpart
// (a lead byte and the continuation bytes that still fit it, or a byte that
// leads nothing) replaced by one U+FFFD, as browsers and ICU decode: for
// showing a name or text that is not UTF-8.
std::string utf8_replacing_invalid(std::string_view s);

// utf8_excerpt: at most `max_chars` characters of a text from outside the
// program, for a message that quotes it: the text itself when it is that
// short, else its first characters and "…". Bytes that are not UTF-8 show
// as U+FFFD (each counts as one character).
//
//   base::utf8_excerpt(std::string(100000, 'x'), 40);  // 40 × "x" and "…"
std::string utf8_excerpt(std::string_view s, std::size_t max_chars);

}  // namespace base
