// The program's XML pull tokenizer, shared by the XMP reader and merge, the
// GPX reader, the lens database and the foreign-preset readers.
//
//   meta::xml::Reader r(text);
//   for (;;) {
//     auto ev = r.next();            // std::expected<Event, Error>
//     if (!ev) ...;                  // ev.error().message()
//     if (ev->kind == Kind::Eof) break;
//     if (ev->kind == Kind::Start) for (auto a : Attributes(*ev)) ...;
//   }
//
// Tag and attribute names must be XML names (is_name): "<a/ >", "<a\0>" or
// an attribute "crs:G/" is an error at the offending name, as any other
// malformed markup is.
//
// It reports every token with its byte offsets [start, end) in the input,
// tag and attribute names and attribute values exactly as written (no
// reference is expanded in them), an empty-element tag as one event,
// character data untrimmed and split around references, and each
// reference "&name;" in character data as an event of its own. It expands
// no entity, reads nothing from outside the input and never validates the
// content of comments. The input is taken as bytes; decoding text is the
// caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meta::xml {

enum class Kind : std::uint8_t {
  Start,        // <name attrs>
  Empty,        // <name attrs/>
  End,          // </name>
  Text,         // character data between markup and references
  CData,        // <![CDATA[content]]>
  Reference,    // &name; in character data
  Comment,      // <!--content-->
  Declaration,  // <?xml ...?>
  Instruction,  // <?target content?>
  DocType,      // <!DOCTYPE content>
  Eof,          // end of input (repeated on every later call)
};

struct Event {
  Kind kind = Kind::Eof;
  std::size_t start = 0;  // offset of the token's first byte
  std::size_t end = 0;    // offset just past its last byte
  // name: the tag name of Start, Empty and End; the text between "&" and
  // ";" of a Reference; the target of an Instruction or Declaration.
  std::string_view name;
  // content: the bytes of Text; the inside of CData, Comment and DocType;
  // what follows the target of an Instruction or Declaration; the attribute
  // text after the name of Start and Empty.
  std::string_view content;
};

// Error is a tokenizing error at a byte offset.
struct Error {
  std::string text;
  std::size_t offset = 0;
  // message is "{text} at byte {offset}".
  std::string message() const;
  bool operator==(const Error&) const = default;
};

struct Options {
  // check_end_names refuses an end tag whose name differs from that of the
  // innermost open element; when off, any end tag closes the innermost one.
  bool check_end_names = true;
  // max_depth bounds the elements open at once (an error beyond it).
  std::size_t max_depth = 4096;
  // unbalanced_end_is_error: an end tag while no element is open is an
  // error; when off it is delivered as an End event (depth stays 0).
  bool unbalanced_end_is_error = true;
};

class Reader {
 public:
  explicit Reader(std::string_view input, Options options = {});

  // next returns the next event, or the error that stops reading (the same
  // error on every later call).
  [[nodiscard]] std::expected<Event, Error> next();

  // depth is the number of elements open after the last event.
  std::size_t depth() const { return depth_; }
  std::string_view input() const { return in_; }

 private:
  std::expected<Event, Error> fail(std::string text, std::size_t offset);
  std::expected<Event, Error> markup();

  std::string_view in_;
  Options opt_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::vector<std::string_view> open_;  // names, kept when checking end tags
  std::optional<Error> error_;
};

// Attribute is one attribute of a start or empty-element tag: the name and
// the value between the quotes, both as written.
struct Attribute {
  std::string_view name;
  std::string_view value;
  bool operator==(const Attribute&) const = default;
};

// Attributes walks the attributes of a Start or Empty event. A malformed
// attribute gives an error and the walk goes on after it.
class Attributes {
 public:
  explicit Attributes(const Event& tag) : text_(tag.content), base_(tag.start) {}
  explicit Attributes(std::string_view attribute_text, std::size_t base = 0) : text_(attribute_text), base_(base) {}

  // next gives the next attribute or error; none at the end.
  std::optional<std::expected<Attribute, Error>> next();

 private:
  std::string_view text_;
  std::size_t base_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// is_space is XML white space (space, tab, line feed, carriage return).
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// is_name: the text is an XML name (the Name production: a letter, "_" or
// ":" first, then letters, digits, ".", "-", "_", ":" and the combining
// marks XML allows). Bytes that are not UTF-8 are left to the caller's
// decoder and do not make a name malformed; a NUL, "/", "=" or any other
// ASCII punctuation does.
bool is_name(std::string_view name);

// local_name is the part of a name after its last ":".
std::string_view local_name(std::string_view name);

}  // namespace meta::xml
