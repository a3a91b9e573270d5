// Paths as catalog text. A Linux file name is any run of bytes, but the
// catalog's files are JSON, whose texts are UTF-8: a path enters the catalog
// through path_text, which keeps valid UTF-8 as it is and turns every other
// byte into a private-use character, losslessly; native_path turns it back.
//
//   photo.source = catalog::model::FileSource{catalog::path_text(entry.path().native())};
//   std::filesystem::path file = catalog::native_path(source.path);
//
// The private-use characters U+10FE80 … U+10FEFF stand for the bytes 0x80 …
// 0xFF. The same characters in a valid name are written as the bytes of their
// own UTF-8 form, so any byte string survives the round trip, and a name
// without stray bytes or those characters is unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace catalog {

// path_text: the bytes of a path as valid UTF-8 text.
std::string path_text(std::string_view bytes);
// native_path: the bytes that path_text turned into `text`.
std::string native_path(std::string_view text);
// shown_text: `text` as it is shown: each character standing for a byte
// of a name that is not UTF-8 becomes U+FFFD, the replacement character.
std::string shown_text(std::string_view text);

}  // namespace catalog
