// UTF-8 well-formedness, shared by every reader of names and text.
//
//   if (!base::valid_utf8(name)) return refuse(name);
#pragma once

#include <string_view>

namespace base {

// valid_utf8: the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing beyond U+10FFFF, no cut sequence. NUL and every other
// scalar value are accepted.
bool valid_utf8(std::string_view s);

}  // namespace base
