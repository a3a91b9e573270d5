// The JSON forms of the catalog's records, operations and snapshot object.
//
// Include this header wherever a catalog type goes through json::from_text,
// json::to_text, json::to_value, json::hash64 and the like; the descriptors
// are found by argument-dependent lookup. Compact text keeps each record's
// declared key order with its omissions, byte for byte the same for every
// sink (a string, a stream, the FNV-1a hash); a value tree sorts its keys.
// Readers match keys exactly, skip unknown keys, refuse a repeated key and
// give missing keys their defaults (or refuse the record for required ones).
//
//   std::string line = catalog::op_text(op);                 // a log line's op
//   auto op = catalog::op_from_text(text);                   // or its error
//   std::string snap = catalog.to_snapshot();                // the catalog object
//   auto cat = catalog::catalog_from_text(snap);
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>

#include "catalog/catalog.hpp"
#include "catalog/journal_stats.hpp"
#include "develop/settings_json.hpp"
#include "json/json.hpp"
#include "meta/region.hpp"

namespace meta {
const json::Record<Region>& json_describe(json::tag<Region>);
const json::External<RegionKind, decltype(RegionKind::value)>& json_describe(json::tag<RegionKind>);
[[nodiscard]] json::Status json_read(json::Reader& in, RegionOther& out);
void json_write(json::Writer& out, const RegionOther& other);
}  // namespace meta

namespace catalog::model {

// Ids are plain unsigned 64-bit integers.
template <class Tag>
[[nodiscard]] json::Status json_read(json::Reader& in, Id<Tag>& id) {
  std::uint64_t v = 0;
  auto st = json::read_unsigned(in, v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (st) id.value = v;
  return st;
}
template <class Tag>
void json_write(json::Writer& out, Id<Tag> id) {
  out.u64(id.value);
}

const json::Enum<ColorLabel>& json_describe(json::tag<ColorLabel>);
const json::Enum<Flag>& json_describe(json::tag<Flag>);
const json::Enum<MediaKind>& json_describe(json::tag<MediaKind>);
const json::Enum<CopyrightStatus>& json_describe(json::tag<CopyrightStatus>);
const json::Record<FileSource>& json_describe(json::tag<FileSource>);
const json::Record<DemoSource>& json_describe(json::tag<DemoSource>);
const json::Tagged<Source>& json_describe(json::tag<Source>);
const json::Record<Analysis>& json_describe(json::tag<Analysis>);
const json::Record<Version>& json_describe(json::tag<Version>);
const json::Record<HistoryStep>& json_describe(json::tag<HistoryStep>);
const json::Record<Meta>& json_describe(json::tag<Meta>);
const json::Record<Photo>& json_describe(json::tag<Photo>);
const json::Record<Album>& json_describe(json::tag<Album>);
const json::Record<Stack>& json_describe(json::tag<Stack>);

}  // namespace catalog::model

namespace catalog::folders {
const json::Record<FolderRecord>& json_describe(json::tag<FolderRecord>);
const json::Record<FolderNode>& json_describe(json::tag<FolderNode>);
}  // namespace catalog::folders

namespace catalog::keywords {
const json::Record<KeywordInfo>& json_describe(json::tag<KeywordInfo>);
const json::Record<ListedKeyword>& json_describe(json::tag<ListedKeyword>);
}  // namespace catalog::keywords

namespace catalog::dates {
const json::Enum<GroupBy>& json_describe(json::tag<GroupBy>);
const json::Record<DateRun>& json_describe(json::tag<DateRun>);
}  // namespace catalog::dates

namespace catalog::rules {
const json::Enum<Match>& json_describe(json::tag<Match>);
const json::Record<RuleSet>& json_describe(json::tag<RuleSet>);
const json::Record<GroupRule>& json_describe(json::tag<GroupRule>);
const json::Record<FieldRule>& json_describe(json::tag<FieldRule>);
const json::Untagged<Rule, std::variant<GroupRule, FieldRule>>& json_describe(json::tag<Rule>);
}  // namespace catalog::rules

namespace catalog::query {
const json::Enum<RatingOp>& json_describe(json::tag<RatingOp>);
const json::Enum<SortKey>& json_describe(json::tag<SortKey>);
const json::Record<Filter>& json_describe(json::tag<Filter>);
const json::Record<Sort>& json_describe(json::tag<Sort>);
}  // namespace catalog::query

namespace catalog::journal {
const json::Record<SnapshotTiming>& json_describe(json::tag<SnapshotTiming>);
const json::Record<PersistStats>& json_describe(json::tag<PersistStats>);
}  // namespace catalog::journal

namespace catalog {

// Op: {"op":"setRating","id":3,"rating":4}; the tag may stand anywhere on
// reading.
const json::Tagged<Op, Op::Variant>& json_describe(json::tag<Op>);

// CatalogData: the catalog object of a snapshot ("photos", "albums",
// "next_photo", "next_album", then "stacks", "next_stack", "label_names",
// "browsed", "keyword_list", "folder_records", the optional maps left out
// when empty).
const json::Record<CatalogData>& json_describe(json::tag<CatalogData>);

// op_text: the compact JSON of an op.
std::string op_text(const Op& op);
[[nodiscard]] std::expected<Op, json::Error> op_from_text(std::string_view text);
[[nodiscard]] std::expected<Op, json::Error> op_from_value(const json::Value& value);

// The catalog object: written compactly into a string or a stream, read
// back into a catalog with revision 0 (not yet repaired).
[[nodiscard]] json::Status write_catalog(std::ostream& out, const Catalog& catalog);
[[nodiscard]] std::expected<Catalog, json::Error> catalog_from_text(std::string_view text);
[[nodiscard]] std::expected<Catalog, json::Error> catalog_from_value(const json::Value& value);

}  // namespace catalog
