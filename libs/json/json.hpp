// The program's one JSON layer: values, the strict reader, the writers, the
// FNV-1a 64 hash sink, and record descriptors that drive all of them.
//
// Values
//   json::Value v = json::parse(text).value();     // strict RFC 8259
//   v["key"] = 1.0;  v.find("key");  json::to_text(v);  json::to_pretty(v);
// Numbers keep their kind (1 != 1.0); objects keep their keys sorted.
//
// Records: describe a type once, in its own namespace, in a .cpp file:
//
//   // point.hpp
//   struct Point { double x = 0, y = 0; };
//   const json::Record<Point>& json_describe(json::tag<Point>);
//
//   // point.cpp
//   const json::Record<Point>& json_describe(json::tag<Point>) {
//     static const auto r = json::Record<Point>("Point")       // "struct Point"
//                               .field("x", &Point::x)           // required
//                               .field("y", &Point::y);
//     return r;
//   }
//
// and every path works, with the program's exact error texts:
//   json::from_text<Point>(text)      errors end " at line L column C"
//   json::from_value<Point>(value)    (control channel, merged presets)
//   json::from_content<Point>(content)
//   json::to_text(p)    compact, keys in declared order: {"x":1.0,"y":2.0}
//   json::to_pretty(p)  json::to_value(p) (keys sorted)  json::hash64(p)
//   json::write_stream(os, p)         json::append_text(buffer, p)
//
// Field rules (options after the member pointer):
//   missing key    required by default; std::optional fields read as none;
//                  Record::defaults(T) makes every field take the default
//                  instance's value; per field: json::required,
//                  json::use_default, json::when_missing(v)
//   omission       json::skip_if_none / skip_if_empty / skip_if_false /
//                  skip_if_zero / skip_if([](const V& v) { ... })
//   null           refused except for optionals; Record::null_reads_default()
//                  reads null in float fields as the field's default (so a
//                  NaN written as null comes back as the default);
//                  per field json::null_reads_default / json::null_refused
//   other keys     skipped; a repeated known key is "duplicate field `k`"
//   array form     [v1, v2, ...] reads the fields by position; missing
//                  trailing values follow the missing-key rules, too many
//                  values are refused
//   own codec      .field<MyCodec>("key", &T::m): a struct with
//                  static json::Status read(json::Reader&, V&) and
//                  static void write(json::Writer&, const V&)
//
// Enumerations by name:
//   json::Enum<Mode>("Mode").value(Mode::a, "a").value(Mode::b, "b")
// Tagged alternatives, {"kind":"circle","r":1.0}:
//   json::Tagged<Shape>("Shape", "kind")            // Shape = std::variant<...>
//       .alternative<Circle>("circle", "Circle")    // Circle has its Record
//       .alternative<Empty>("empty", "Empty")       // empty types need none
// or json::Tagged<Holder, Variant>("Shape", "kind", &Holder::variant).
// Alternatives named by the only key, {"Split":{...}}, "Hidden", {"Named":v}:
//   json::External<Node>("Node").record<Split>("Split").unit<Hidden>("Hidden")
//       .value<std::string>("Named")
// Alternatives without a name, the first form that reads wins:
//   json::Untagged<Rule>("Rule").record<Group>("Group").record<Field>("Field")
// Fields needing another element codec: .field<json::ListOf<json::AsTuple>>(...)
// (also json::OptionalOf<C>).
//
// Errors: json::Error::message() is the user-facing text. Trees from
// outside (value trees, buffered content) get the same depth limit, 128, as
// text ("recursion limit exceeded").
#pragma once

#include "json/error.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
