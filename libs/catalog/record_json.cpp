// JSON descriptors of the catalog's records (photos, metadata, regions,
// albums, stacks, versions, history steps, labels, folder records, keyword
// records, filters, rule sets, date runs, folder nodes, statistics).
#include <limits>

#include "catalog/internal/scan.hpp"
#include "catalog/internal/shared_settings.hpp"
#include "catalog/json_forms.hpp"

namespace {

// F32Wide: a 32-bit float written with its own shortest digits as text, but
// as the 64-bit float of the same value into a value tree (2.8f prints as
// 2.799999952316284 there).
struct F32Wide {
  // The one 32-bit read serves both written forms. Widening a float to 64 bits is exact, so
  // narrowing the tree's value gives back the same float.
  [[nodiscard]] static json::Status read(json::Reader& in, float& v) { return json::read_f32(in, v); }
  // The writer's dynamic type decides the form at run time: the pointer cast gives null for a
  // writer that is not a TreeWriter, and the value then goes out as a 32-bit float. One field
  // descriptor can therefore serve both kinds of output.
  static void write(json::Writer& w, float v) {
    if (dynamic_cast<json::TreeWriter*>(&w) != nullptr)
      w.f64(static_cast<double>(v));
    else
      w.f32(v);
  }
};

// SharedTextCodec: a text shared between copies, written and read as a string.
struct SharedTextCodec {
  // The string is read into a local first and moved into v at the end, so a failed read leaves v
  // with the text it had.
  [[nodiscard]] static json::Status read(json::Reader& in, catalog::model::SharedText& v) {
    std::string text;
    if (auto st = json::read_string(in, text); !st) return st;
    v = std::move(text);
    return {};
  }
  // An empty text is still written, as an empty string. Leaving the key out is up to the field's
  // own rule, such as the skip_if_empty on usage_terms in Meta.
  static void write(json::Writer& w, const catalog::model::SharedText& v) { w.string(v.view()); }
};

// NullableSettings: a shared settings record that may be absent (null).
struct NullableSettings {
  using Settings = catalog::model::Settings;
  // Null empties s, and anything else must read as a complete settings record. On an error s keeps
  // its former value, because it is assigned only after the read has succeeded.
  [[nodiscard]] static json::Status read(json::Reader& in, Settings& s) {
    // take_null has three outcomes: an error, which is passed on, true when a null was there, and
    // false when a value is still to be read. Testing the result itself checks for the error;
    // testing *null checks for the null.
    auto null = in.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      s.reset();
      return {};
    }
    // A new record is filled rather than the one s points to, since other holders may share that
    // one and would see it change. Reading starts from default-constructed settings, not from the
    // previous ones.
    auto fresh = std::make_shared<develop::settings::DevelopSettings>();
    if (auto st = json::read(in, *fresh); !st) return st;
    s = std::move(fresh);
    return {};
  }
  // The counterpart of read: an absent record becomes null, which read turns back into an empty s.
  static void write(json::Writer& w, const Settings& s) {
    if (s)
      json::write(w, *s);
    else
      w.null();
  }
};

// SharedDevelop: a photo's develop record. With a hint (the reading of a
// snapshot's photos, internal/shared_settings.hpp), a record met shortly
// before or pooled is stepped over and shared, and the others are added to
// the pool.
struct SharedDevelop {
  using Settings = catalog::model::Settings;
  // Tries the cheapest source first: a number naming a listed record, then a recently met text,
  // then the pool, and last a full parse. Each path that succeeds leaves the reader past the
  // value, and each path that fails returns before s is assigned.
  [[nodiscard]] static json::Status read(json::Reader& in, Settings& s) {
    // Taken by reference: the recent texts and the pool entries added below must outlast this
    // call, since later records are matched against them.
    catalog::internal::DevelopHint& hint = catalog::internal::develop_hint();
    if (hint.list) {
      // In a snapshot that lists its shared records, a number names one.
      const std::string_view next = in.text_ahead();
      // A settings record starts with a brace, so a leading digit is enough to tell a place from a
      // record. Other text, including a minus sign, falls through to the steps below.
      if (!next.empty() && next.front() >= '0' && next.front() <= '9') {
        std::uint64_t place = 0;
        // The full 64-bit range is accepted here, so that a place that is too large gets the more
        // telling message below instead of a range error.
        if (auto st = json::read_unsigned(in, place, UINT64_MAX, "u64"); !st) return st;
        // Places count from zero. With 3 listed records, 2 names the last one, while 3 fails with
        // "develop record 3 is not among the 3 listed".
        if (place >= hint.list->size())
          return std::unexpected(in.locate(json::Error(
              "develop record " + std::to_string(place) + " is not among the " +
              std::to_string(hint.list->size()) + " listed")));
        // The photo takes the listed handle itself, so photos with the same place end up sharing
        // one record.
        s = (*hint.list)[place];
        return {};
      }
    }
    // Without a pool the view stays empty, and that alone turns off the matching, the scan and the
    // pooling below, leaving a plain parse. It also means that a non-empty view implies a non-null
    // hint.pool, which the later dereferences rely on.
    const std::string_view ahead = hint.pool ? in.text_ahead() : std::string_view();
    if (!ahead.empty()) {
      std::size_t length = 0;
      // On a match, length receives the extent of the matched text, which is how far the reader
      // must then be moved.
      if (const Settings* found = hint.recent.match(ahead, length)) {
        // Texts met before all read as records: well-formed JSON.
        if (auto st = in.skip_read_before(ahead.substr(0, length)); !st) return st;
        // The assignment is skipped when s already equals the match, as can happen when a record
        // is read over its former value.
        if (s != *found) s = *found;
        return {};
      }
    }
    // The record's extent, for the pool.
    std::optional<std::string_view> text;
    // Finds where the value ends without building a record. If the text ahead is {"a":1},{"b":2}
    // the end is 7 and text becomes {"a":1}. When no end is found, text stays unset, and the
    // record is parsed below but not pooled.
    if (!ahead.empty()) {
      std::size_t nesting = 0;
      if (auto end = catalog::internal::scan::value_end(ahead, 0, nesting)) text = ahead.substr(0, *end);
    }
    if (text) {
      // The raw text is the key, so a hit saves the parse altogether. A miss costs the scan and
      // the lookup, and then goes on to the parse.
      if (Settings pooled = hint.pool->find(*text)) {
        // The reader has not moved yet, as the scan worked on a view. Without this step the next
        // read would meet the same record again.
        if (auto st = in.skip_read_before(*text); !st) return st;
        // The recent list gets its handle before the move on the next line, which would otherwise
        // leave it an emptied one. A run of photos with this text then matches there and needs
        // neither scan nor pool lookup.
        hint.recent.add(*text, pooled);
        s = std::move(pooled);
        return {};
      }
    }
    // Nothing known matched, so the record is parsed into a new object. The parse reports
    // malformed text, and in that case neither s nor the pool has been touched.
    auto fresh = std::make_shared<develop::settings::DevelopSettings>();
    if (auto st = json::read(in, *fresh); !st) return st;
    // s is set before pooling is considered, so a record that cannot be pooled is still delivered,
    // just not shared.
    s = std::move(fresh);
    // A record whose text the scan did not follow to where the reader
    // stopped is not pooled.
    if (text && in.text_ahead().data() == text->data() + text->size()) {
      // s takes back the handle the pool returns, and that same handle goes to the recent list, so
      // the photo and later matches hold what the pool settled on. Adding s before this assignment
      // could spread a second copy.
      s = hint.pool->add(*text, s);
      hint.recent.add(*text, s);
    }
    return {};
  }
  // Writes a place number when a table of places is set and holds this very record, and the record
  // itself otherwise. The number is what read uses as an index into its list, so the list must be
  // stored in the order the places were given.
  static void write(json::Writer& w, const Settings& s) {
    if (const auto* places = catalog::internal::develop_places(); places && s) {
      // The lookup goes by the record's address, not its contents: a separate record with equal
      // settings is not found and is written out in full.
      if (auto it = places->find(s.get()); it != places->end()) {
        w.u64(it->second);
        return;
      }
    }
    json::write(w, s);
  }
};

// SharedOptionalOf: a shared optional value, read and written as the
// std::optional it stands for.
template <class T>
struct SharedOptionalOf {
  // The local starts from the value v holds, so the codec sees what it would see with a plain
  // std::optional member. v is replaced only after a successful read, and a failure leaves it as
  // it was.
  [[nodiscard]] static json::Status read(json::Reader& in, catalog::model::SharedOptional<T>& v) {
    std::optional<T> value = v.optional();
    if (auto st = json::Codec<std::optional<T>>::read(in, value); !st) return st;
    v = std::move(value);
    return {};
  }
  // Absence is written as null here. For embedded_lens in Photo the field's skip_if_none leaves
  // the key out before it comes to that.
  static void write(json::Writer& w, const catalog::model::SharedOptional<T>& v) {
    if (v)
      json::Codec<T>::write(w, *v);
    else
      w.null();
  }
};

}  // namespace


namespace catalog::model {

// The unnamed tag argument only selects the overload. Each json_describe stands in the namespace
// of its type, so that an unqualified call can find it through argument-dependent lookup. The
// descriptor is a function-local static: it is built once, on the first call, even if threads race
// for it, and the returned reference stays valid afterwards. The quoted names are the stored form,
// so an enumerator can be renamed freely, but changing its text makes existing JSON unreadable.
const json::Enum<ColorLabel>& json_describe(json::tag<ColorLabel>) {
  static const auto e = json::Enum<ColorLabel>("ColorLabel")
                            .value(ColorLabel::Red, "red")
                            .value(ColorLabel::Yellow, "yellow")
                            .value(ColorLabel::Green, "green")
                            .value(ColorLabel::Blue, "blue")
                            .value(ColorLabel::Purple, "purple");
  return e;
}

// The absence of a flag is a value of its own with the text "none", not a null or a missing
// enumerator.
const json::Enum<Flag>& json_describe(json::tag<Flag>) {
  static const auto e =
      json::Enum<Flag>("Flag").value(Flag::None, "none").value(Flag::Pick, "pick").value(Flag::Reject, "reject");
  return e;
}

const json::Enum<MediaKind>& json_describe(json::tag<MediaKind>) {
  static const auto e = json::Enum<MediaKind>("MediaKind")
                            .value(MediaKind::Image, "image")
                            .value(MediaKind::Raw, "raw")
                            .value(MediaKind::Video, "video");
  return e;
}

const json::Enum<CopyrightStatus>& json_describe(json::tag<CopyrightStatus>) {
  static const auto e = json::Enum<CopyrightStatus>("CopyrightStatus")
                            .value(CopyrightStatus::Unknown, "unknown")
                            .value(CopyrightStatus::Copyrighted, "copyrighted")
                            .value(CopyrightStatus::PublicDomain, "publicDomain");
  return e;
}

const json::Record<FileSource>& json_describe(json::tag<FileSource>) {
  static const auto r = json::Record<FileSource>("File").field("path", &FileSource::path);
  return r;
}

const json::Record<DemoSource>& json_describe(json::tag<DemoSource>) {
  static const auto r = json::Record<DemoSource>("Demo").field("scene", &DemoSource::scene);
  return r;
}

// The "type" key carries "file" or "demo" and decides which record is read. The second argument,
// "File" or "Demo", repeats the name given to that record's own descriptor.
const json::Tagged<Source>& json_describe(json::tag<Source>) {
  static const auto t =
      json::Tagged<Source>("Source", "type").alternative<FileSource>("file", "File").alternative<DemoSource>("demo", "Demo");
  return t;
}

const json::Record<Analysis>& json_describe(json::tag<Analysis>) {
  static const auto r = json::Record<Analysis>("Analysis")
                            .field("sharpness", &Analysis::sharpness)
                            .field("clipped", &Analysis::clipped)
                            .field("group", &Analysis::group)
                            .field("best", &Analysis::best);
  return r;
}

// The key is "auto" while the member is auto_saved, because auto is a keyword in C++. The other
// fields are required, so a version without a name, time or settings is refused.
const json::Record<Version>& json_describe(json::tag<Version>) {
  static const auto r = json::Record<Version>("Version")
                            .defaults()
                            .field("name", &Version::name, json::required)
                            .field("created", &Version::created, json::required)
                            .field("settings", &Version::settings, json::required)
                            .field("auto", &Version::auto_saved);
  return r;
}

// The settings field names no codec, so it does not ask for the place numbers and pooling that
// SharedDevelop gives to a photo's develop field.
const json::Record<HistoryStep>& json_describe(json::tag<HistoryStep>) {
  static const auto r = json::Record<HistoryStep>("HistoryStep")
                            .field("label", &HistoryStep::label)
                            .field("settings", &HistoryStep::settings);
  return r;
}

const json::Record<Meta>& json_describe(json::tag<Meta>) {
  static const auto r =
      json::Record<Meta>("Meta")
          .defaults()
          .field("camera", &Meta::camera)
          .field("make", &Meta::make, json::skip_if_empty)
          .field("model", &Meta::model, json::skip_if_empty)
          .field("lens", &Meta::lens)
          .field<json::OptionalOf<F32Wide>>("focal_mm", &Meta::focal_mm)
          .field<json::OptionalOf<F32Wide>>("aperture", &Meta::aperture)
          .field("shutter", &Meta::shutter)
          .field("iso", &Meta::iso)
          .field("location", &Meta::location)
          .field("city", &Meta::city)
          .field("state", &Meta::state)
          .field("country", &Meta::country)
          .field("gps", &Meta::gps)
          .field("title", &Meta::title)
          .field<SharedTextCodec>("caption", &Meta::caption)
          .field<SharedTextCodec>("alt_text", &Meta::alt_text)
          .field<SharedTextCodec>("extended_description", &Meta::extended_description)
          .field("copyright", &Meta::copyright)
          .field("copyright_status", &Meta::copyright_status,
                 json::skip_if([](CopyrightStatus s) { return s == CopyrightStatus::Unknown; }))
          .field<SharedTextCodec>("usage_terms", &Meta::usage_terms, json::skip_if_empty)
          .field("copyright_url", &Meta::copyright_url, json::skip_if_empty)
          .field("creator", &Meta::creator)
          .field("keywords", &Meta::keywords)
          .field("regions", &Meta::regions, json::skip_if_empty);
  return r;
}

// Despite defaults(), the fields marked required must be present; the others may be missing. Keep
// new fields out of the required group, or photos stored before them will no longer read. The
// develop field goes through SharedDevelop and can therefore be a number instead of a record in a
// snapshot. The import_look field tests its handle with a lambda, so a null one is left out,
// though NullableSettings would also accept an explicit null.
const json::Record<Photo>& json_describe(json::tag<Photo>) {
  static const auto r =
      json::Record<Photo>("Photo")
          .defaults()
          .field("id", &Photo::id, json::required)
          .field("source", &Photo::source, json::required)
          .field("file_name", &Photo::file_name, json::required)
          .field("kind", &Photo::kind)
          .field("format", &Photo::format, json::required)
          .field("width", &Photo::width, json::required)
          .field("height", &Photo::height, json::required)
          .field("file_size", &Photo::file_size)
          .field("captured", &Photo::captured)
          .field("imported", &Photo::imported, json::required)
          .field("meta", &Photo::meta)
          .field("rating", &Photo::rating)
          .field("flag", &Photo::flag)
          .field("label", &Photo::label)
          .field<SharedDevelop>("develop", &Photo::develop, json::required)
          .field("edited", &Photo::edited)
          .field("versions", &Photo::versions)
          .field("history", &Photo::history)
          .field("history_cursor", &Photo::history_cursor, json::skip_if_none)
          .field("deleted", &Photo::deleted)
          .field("local", &Photo::local, json::skip_if_false)
          .field("duration", &Photo::duration)
          .field("as_shot_wb", &Photo::as_shot_wb)
          .field("content_hash", &Photo::content_hash, json::skip_if_none)
          .field<SharedOptionalOf<develop::settings::EmbeddedLens>>("embedded_lens", &Photo::embedded_lens,
                                                                     json::skip_if_none)
          .field("copy_of", &Photo::copy_of, json::skip_if_none)
          .field("copy_name", &Photo::copy_name, json::skip_if_none)
          .field<NullableSettings>("import_look", &Photo::import_look,
                                   json::skip_if([](const Settings& s) { return !s; }))
          .field("analysis", &Photo::analysis, json::skip_if_none)
          .field("preview_only", &Photo::preview_only, json::skip_if_none)
          .field("raw_warning", &Photo::raw_warning, json::skip_if_none)
          .field("local_baseline", &Photo::local_baseline, json::skip_if_none);
  return r;
}

// An album needs only its id and name to be read. The quick key appears only when true, and smart
// and order only when set, so an ordinary album's text carries none of the three.
const json::Record<Album>& json_describe(json::tag<Album>) {
  static const auto r = json::Record<Album>("Album")
                            .defaults()
                            .field("id", &Album::id, json::required)
                            .field("name", &Album::name, json::required)
                            .field("parent", &Album::parent)
                            .field("folder", &Album::folder)
                            .field("photos", &Album::photos)
                            .field("cover", &Album::cover)
                            .field("smart", &Album::smart, json::skip_if_none)
                            .field("quick", &Album::quick, json::skip_if_false)
                            .field("order", &Album::order, json::skip_if_none);
  return r;
}

// The photos list is required even though it may be empty, whereas a missing "collapsed" leaves
// the member's default.
const json::Record<Stack>& json_describe(json::tag<Stack>) {
  static const auto r = json::Record<Stack>("Stack")
                            .defaults()
                            .field("id", &Stack::id, json::required)
                            .field("photos", &Stack::photos, json::required)
                            .field("collapsed", &Stack::collapsed);
  return r;
}

}  // namespace catalog::model

namespace catalog::folders {

// The label is the single field and is skipped when unset, so a record without one is written as
// an empty object.
const json::Record<FolderRecord>& json_describe(json::tag<FolderRecord>) {
  static const auto r = json::Record<FolderRecord>("FolderRecord").field("label", &FolderRecord::label, json::skip_if_none);
  return r;
}

// Only the label may be left out on writing. The counts, the two flags and the children have no
// skip rule, so a reader of the output can rely on finding them even when they are zero, false or
// empty.
const json::Record<FolderNode>& json_describe(json::tag<FolderNode>) {
  static const auto r = json::Record<FolderNode>("FolderNode")
                            .field("name", &FolderNode::name)
                            .field("path", &FolderNode::path)
                            .field("count", &FolderNode::count)
                            .field("own", &FolderNode::own)
                            .field("volume", &FolderNode::volume)
                            .field("selectable", &FolderNode::selectable)
                            .field("label", &FolderNode::label, json::skip_if_none)
                            .field("children", &FolderNode::children);
  return r;
}

}  // namespace catalog::folders

namespace catalog::keywords {

// The keys are camelCase while the members are snake_case, so each key is spelled out by hand and
// has to be kept in step. Synonyms are left out when empty and newKeywordsInside when false; the
// other switches are written in both states.
const json::Record<KeywordInfo>& json_describe(json::tag<KeywordInfo>) {
  static const auto r = json::Record<KeywordInfo>("KeywordInfo")
                            .defaults()
                            .field("synonyms", &KeywordInfo::synonyms, json::skip_if_empty)
                            .field("includeOnExport", &KeywordInfo::include_on_export)
                            .field("exportContaining", &KeywordInfo::export_containing)
                            .field("exportSynonyms", &KeywordInfo::export_synonyms)
                            .field("person", &KeywordInfo::person)
                            .field("newKeywordsInside", &KeywordInfo::new_keywords_inside, json::skip_if_false);
  return r;
}

// The info stays nested under its own key, so its fields cannot collide with "path".
const json::Record<ListedKeyword>& json_describe(json::tag<ListedKeyword>) {
  static const auto r =
      json::Record<ListedKeyword>("ListedKeyword").field("path", &ListedKeyword::path).field("info", &ListedKeyword::info);
  return r;
}

}  // namespace catalog::keywords

namespace catalog::dates {

// "auto" and "none" are separate choices: neither stands for a missing value, and both are written
// out as text.
const json::Enum<GroupBy>& json_describe(json::tag<GroupBy>) {
  static const auto e = json::Enum<GroupBy>("GroupBy")
                            .value(GroupBy::Auto, "auto")
                            .value(GroupBy::None, "none")
                            .value(GroupBy::Day, "day")
                            .value(GroupBy::Month, "month")
                            .value(GroupBy::Year, "year");
  return e;
}

const json::Record<DateRun>& json_describe(json::tag<DateRun>) {
  static const auto r = json::Record<DateRun>("DateRun")
                            .field("key", &DateRun::key)
                            .field("label", &DateRun::label)
                            .field("start", &DateRun::start)
                            .field("count", &DateRun::count);
  return r;
}

}  // namespace catalog::dates

namespace catalog::rules {

const json::Enum<Match>& json_describe(json::tag<Match>) {
  static const auto e =
      json::Enum<Match>("Match").value(Match::All, "all").value(Match::Any, "any").value(Match::None, "none");
  return e;
}

// With defaults() and no required field, an empty object reads as a RuleSet holding its default
// match and rules.
const json::Record<RuleSet>& json_describe(json::tag<RuleSet>) {
  static const auto r =
      json::Record<RuleSet>("RuleSet").defaults().field("match", &RuleSet::match).field("rules", &RuleSet::rules);
  return r;
}

// The "group" key is what sets this record apart from a FieldRule when a Rule is read, as no type
// key is written.
const json::Record<GroupRule>& json_describe(json::tag<GroupRule>) {
  static const auto r = json::Record<GroupRule>("Group").field("group", &GroupRule::group);
  return r;
}

// Only "value" may be missing, in which case it takes its default; this suits an operator that
// needs no operand. Because defaults() is not called, that leniency does not extend to "field" and
// "op".
const json::Record<FieldRule>& json_describe(json::tag<FieldRule>) {
  static const auto r = json::Record<FieldRule>("Field")
                            .field("field", &FieldRule::field)
                            .field("op", &FieldRule::op)
                            .field("value", &FieldRule::value, json::use_default);
  return r;
}

// Unlike Source, a Rule has no type key: the keys present tell the alternatives apart, an object
// with "group" being a GroupRule and one with "field" and "op" a FieldRule. A new alternative
// therefore needs keys that neither of these could be mistaken for. The value lives in the variant
// member v, which the descriptor reaches through the member pointer.
const json::Untagged<Rule, std::variant<GroupRule, FieldRule>>& json_describe(json::tag<Rule>) {
  static const auto u = json::Untagged<Rule, std::variant<GroupRule, FieldRule>>("Rule", &Rule::v)
                            .record<GroupRule>("Group")
                            .record<FieldRule>("Field");
  return u;
}

}  // namespace catalog::rules

namespace catalog::query {

const json::Enum<RatingOp>& json_describe(json::tag<RatingOp>) {
  static const auto e = json::Enum<RatingOp>("RatingOp")
                            .value(RatingOp::AtLeast, "atLeast")
                            .value(RatingOp::Exactly, "exactly")
                            .value(RatingOp::AtMost, "atMost");
  return e;
}

const json::Enum<SortKey>& json_describe(json::tag<SortKey>) {
  static const auto e = json::Enum<SortKey>("SortKey")
                            .value(SortKey::CaptureDate, "captureDate")
                            .value(SortKey::ImportDate, "importDate")
                            .value(SortKey::EditDate, "editDate")
                            .value(SortKey::FileName, "fileName")
                            .value(SortKey::Rating, "rating")
                            .value(SortKey::FileSize, "fileSize")
                            .value(SortKey::Random, "random");
  return e;
}

// No field is required, so an empty object gives a default Filter and callers may send just the
// keys they care about. "label" and "labels" are separate fields, and reading one does not fill
// the other. The "only" and "labels" keys are skipped when empty and "ruleSet" when unset.
const json::Record<Filter>& json_describe(json::tag<Filter>) {
  static const auto r = json::Record<Filter>("Filter")
                            .defaults()
                            .field("text", &Filter::text)
                            .field("rating", &Filter::rating)
                            .field("ratingOp", &Filter::rating_op)
                            .field("flag", &Filter::flag)
                            .field("label", &Filter::label)
                            .field("only", &Filter::only, json::skip_if_empty)
                            .field("labels", &Filter::labels, json::skip_if_empty)
                            .field("kind", &Filter::kind)
                            .field("edited", &Filter::edited)
                            .field("album", &Filter::album)
                            .field("deleted", &Filter::deleted)
                            .field("date", &Filter::date)
                            .field("libraryFolder", &Filter::library_folder)
                            .field("keyword", &Filter::keyword)
                            .field("person", &Filter::person)
                            .field("camera", &Filter::camera)
                            .field("lens", &Filter::lens)
                            .field("dateFrom", &Filter::date_from)
                            .field("dateTo", &Filter::date_to)
                            .field("imported", &Filter::imported)
                            .field("importedFrom", &Filter::imported_from)
                            .field("merged", &Filter::merged)
                            .field("folder", &Filter::folder)
                            .field("subfolders", &Filter::subfolders)
                            .field("ruleSet", &Filter::rule_set, json::skip_if_none);
  return r;
}

// Every field may be missing, so a sort sent with just a key keeps the default direction, grouping
// and seed.
const json::Record<Sort>& json_describe(json::tag<Sort>) {
  static const auto r = json::Record<Sort>("Sort")
                            .defaults()
                            .field("key", &Sort::key)
                            .field("ascending", &Sort::ascending)
                            .field("group", &Sort::group)
                            .field("seed", &Sort::seed);
  return r;
}

}  // namespace catalog::query

namespace catalog::journal {

// The durations carry their unit in the key as Ms, next to the plain values "background", "bytes"
// and "records". None has a skip rule, so a zero is written as well.
const json::Record<SnapshotTiming>& json_describe(json::tag<SnapshotTiming>) {
  static const auto r = json::Record<SnapshotTiming>("SnapshotTiming")
                            .field("serializeMs", &SnapshotTiming::serialize_ms)
                            .field("writeSyncMs", &SnapshotTiming::write_sync_ms)
                            .field("resetMs", &SnapshotTiming::reset_ms)
                            .field("totalMs", &SnapshotTiming::total_ms)
                            .field("blockingMs", &SnapshotTiming::blocking_ms)
                            .field("background", &SnapshotTiming::background)
                            .field("bytes", &SnapshotTiming::bytes)
                            .field("records", &SnapshotTiming::records);
  return r;
}

// The last_snapshot field is a value nested under "lastSnapshot", while the maxima beside it are
// separate fields and are not derived here from that last timing.
const json::Record<PersistStats>& json_describe(json::tag<PersistStats>) {
  static const auto r = json::Record<PersistStats>("PersistStats")
                            .field("appends", &PersistStats::appends)
                            .field("lastAppendMs", &PersistStats::last_append_ms)
                            .field("maxAppendMs", &PersistStats::max_append_ms)
                            .field("snapshots", &PersistStats::snapshots)
                            .field("lastSnapshot", &PersistStats::last_snapshot)
                            .field("maxSnapshotMs", &PersistStats::max_snapshot_ms)
                            .field("maxBlockingMs", &PersistStats::max_blocking_ms)
                            .field("snapshotRunning", &PersistStats::snapshot_running)
                            .field("failedSnapshots", &PersistStats::failed_snapshots);
  return r;
}

}  // namespace catalog::journal
