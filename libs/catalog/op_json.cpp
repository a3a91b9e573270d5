// JSON form of the catalog operations and of the snapshot's catalog object.
#include <ostream>

#include "catalog/json_forms.hpp"

namespace catalog::ops {

// One record per kind: the keys after "op", in written order.
#define OV_RECORD(Kind, ...)                                               \
  const json::Record<Kind>& json_describe(json::tag<Kind>) {               \
    static const auto r = json::Record<Kind>(#Kind) __VA_ARGS__;           \
    return r;                                                              \
  }

// Each line defines a json_describe overload in catalog::ops, found through the kind inside
// json::tag. The key strings are the stored format: a member can be renamed freely, but changing a
// key breaks the reading of ops already written. An optional is dropped from the text only where
// skip_if_none is given (format, preview_only, raw_warning); others, such as label in SetLabel,
// carry no such mark.
OV_RECORD(AddPhoto, .field("photo", &AddPhoto::photo))
OV_RECORD(RemovePhoto, .field("id", &RemovePhoto::id))
OV_RECORD(SetRating, .field("id", &SetRating::id).field("rating", &SetRating::rating))
OV_RECORD(SetFlag, .field("id", &SetFlag::id).field("flag", &SetFlag::flag))
OV_RECORD(SetLabel, .field("id", &SetLabel::id).field("label", &SetLabel::label))
OV_RECORD(SetDevelop, .field("id", &SetDevelop::id)
                          .field("settings", &SetDevelop::settings)
                          .field("label", &SetDevelop::label)
                          .field("edited", &SetDevelop::edited))
OV_RECORD(SetMeta, .field("id", &SetMeta::id).field("meta", &SetMeta::meta))
OV_RECORD(SetDeleted, .field("id", &SetDeleted::id).field("deleted", &SetDeleted::deleted))
OV_RECORD(SetLocal, .field("id", &SetLocal::id).field("local", &SetLocal::local))
OV_RECORD(SetVersions, .field("id", &SetVersions::id).field("versions", &SetVersions::versions))
OV_RECORD(SetHistory, .field("id", &SetHistory::id).field("history", &SetHistory::history))
OV_RECORD(PushHistory, .field("id", &PushHistory::id).field("step", &PushHistory::step))
OV_RECORD(SetHistoryCursor, .field("id", &SetHistoryCursor::id).field("cursor", &SetHistoryCursor::cursor))
OV_RECORD(AddAlbum, .field("album", &AddAlbum::album))
OV_RECORD(RemoveAlbum, .field("id", &RemoveAlbum::id))
OV_RECORD(RenameAlbum, .field("id", &RenameAlbum::id).field("name", &RenameAlbum::name))
OV_RECORD(MoveAlbum, .field("id", &MoveAlbum::id).field("parent", &MoveAlbum::parent))
OV_RECORD(SetAlbumOrder, .field("id", &SetAlbumOrder::id).field("order", &SetAlbumOrder::order))
OV_RECORD(SetAlbumPhotos, .field("id", &SetAlbumPhotos::id).field("photos", &SetAlbumPhotos::photos))
OV_RECORD(SetAlbumCover, .field("id", &SetAlbumCover::id).field("cover", &SetAlbumCover::cover))
OV_RECORD(SetAlbumRules, .field("id", &SetAlbumRules::id).field("rules", &SetAlbumRules::rules))
OV_RECORD(AddStack, .field("stack", &AddStack::stack))
OV_RECORD(RemoveStack, .field("id", &RemoveStack::id))
OV_RECORD(SetStack, .field("id", &SetStack::id).field("photos", &SetStack::photos).field("collapsed", &SetStack::collapsed))
OV_RECORD(SetCaptured, .field("id", &SetCaptured::id).field("captured", &SetCaptured::captured))
OV_RECORD(SetAnalysis, .field("id", &SetAnalysis::id).field("analysis", &SetAnalysis::analysis))
OV_RECORD(SetFile, .field("id", &SetFile::id).field("file_name", &SetFile::file_name).field("source", &SetFile::source))
OV_RECORD(Relink, .field("id", &Relink::id)
                      .field("file_name", &Relink::file_name)
                      .field("source", &Relink::source)
                      .field("format", &Relink::format, json::skip_if_none))
OV_RECORD(SetContent, .field("id", &SetContent::id)
                          .field("width", &SetContent::width)
                          .field("height", &SetContent::height)
                          .field("file_size", &SetContent::file_size)
                          .field("content_hash", &SetContent::content_hash)
                          .field("preview_only", &SetContent::preview_only, json::skip_if_none)
                          .field("raw_warning", &SetContent::raw_warning, json::skip_if_none))
OV_RECORD(SetEmbeddedLens, .field("id", &SetEmbeddedLens::id).field("lens", &SetEmbeddedLens::lens))
OV_RECORD(SetAsShotWb, .field("id", &SetAsShotWb::id).field("wb", &SetAsShotWb::wb))
OV_RECORD(SetLabelName, .field("label", &SetLabelName::label).field("name", &SetLabelName::name))
OV_RECORD(SetBrowsed, .field("folder", &SetBrowsed::folder).field("at", &SetBrowsed::at))
OV_RECORD(SetKeyword, .field("path", &SetKeyword::path).field("info", &SetKeyword::info))
OV_RECORD(SetFolderRecord, .field("folder", &SetFolderRecord::folder).field("record", &SetFolderRecord::record))
OV_RECORD(Batch, .field("ops", &Batch::ops))
#undef OV_RECORD

}  // namespace catalog::ops

namespace catalog {

namespace {

// parse_id_key: the decimal digits of an unsigned 64-bit id.
std::optional<std::uint64_t> parse_id_key(std::string_view key) {
  // Without this test an empty key would skip the loop and come back as id 0.
  if (key.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : key) {
    // Signs, spaces and letters all fail here. Leading zeros pass, so "007" and "7" give the same
    // id.
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently to another id. The
    // limit ends in 1615: with v = 1844674407370955161, a digit of 5 gives exactly the maximum and
    // passes, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// IdMap: an object keyed by ids in decimal, ascending; of repeated keys the
// later entry wins.
template <class Id, class V>
struct IdMap {
  // Replaces the contents of m with the object being read. If an entry fails, m keeps the entries
  // read before it, so a caller must discard m on error.
  [[nodiscard]] static json::Status read(json::Reader& in, std::map<Id, V>& m) {
    auto form = in.begin("a map", true, false);
    if (!form) return std::unexpected(std::move(form.error()));
    // Cleared only once begin has succeeded, so a value of the wrong form leaves m as it was.
    m.clear();
    // The loop sits in a lambda so that each way out of it, the normal end as well as an error in
    // a key or value, passes its status through end_object below. A plain return from read inside
    // the loop would skip that call.
    json::Status body = [&]() -> json::Status {
      std::string_view key;
      for (;;) {
        auto more = in.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        // next_key has three outcomes: an error, false at the end of the object, or true with key
        // filled in.
        if (!*more) return {};
        const auto id = parse_id_key(key);
        // The key is checked before its value is entered, so a bad key is reported as such even
        // when its value is malformed too.
        if (!id) return std::unexpected(in.locate(json::invalid_value(json::found_text(key), "an id in decimal digits")));
        if (auto st = in.enter_value(); !st) return st;
        // Made afresh for each entry, so nothing read for one id can carry over into the next.
        V value{};
        if (auto st = json::read(in, value); !st) return st;
        // Overwrites where insert would keep the first entry. With "7" followed by "007", the
        // value under "007" is the one that stays.
        m.insert_or_assign(Id{*id}, std::move(value));
      }
    }();
    return in.end_object(std::move(body));
  }
  // The order is that of the map's ids and not of their text, so 9 is written before 10. Keys come
  // out without leading zeros, whatever form they were read from.
  static void write(json::Writer& w, const std::map<Id, V>& m) {
    w.begin_object();
    for (const auto& [id, v] : m) {
      w.key(std::to_string(id.value));
      json::write(w, v);
    }
    w.end_object();
  }
};

// LabelMap: an object keyed by colour-label names, in label order.
struct LabelMap {
  using Map = std::map<model::ColorLabel, std::string>;
  // Follows the same steps as IdMap::read, including the clear after begin and the single exit
  // through end_object; only the key lookup and the string value differ.
  [[nodiscard]] static json::Status read(json::Reader& in, Map& m) {
    auto form = in.begin("a map", true, false);
    if (!form) return std::unexpected(std::move(form.error()));
    m.clear();
    // The name table of the ColorLabel enum itself, so the keys accepted here follow that
    // description and need no list of their own.
    const auto& names = json_describe(json::tag<model::ColorLabel>{});
    json::Status body = [&]() -> json::Status {
      std::string_view key;
      for (;;) {
        auto more = in.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        const auto label = names.from_name(key);
        // An unknown colour name fails the whole read instead of being skipped, and the error is
        // given the accepted names.
        if (!label) return std::unexpected(in.locate(json::unknown_variant(key, names.names())));
        if (auto st = in.enter_value(); !st) return st;
        std::string value;
        if (auto st = json::read_string(in, value); !st) return st;
        m.insert_or_assign(*label, std::move(value));
      }
    }();
    return in.end_object(std::move(body));
  }
  static void write(json::Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [label, name] : m) {
      // Writing takes the name from json_name while reading uses from_name on the described table.
      // The two must agree for every label, or a written map could not be read back.
      w.key(model::json_name(label));
      w.string(name);
    }
    w.end_object();
  }
};

}  // namespace

// Describes Op as one JSON object whose "op" key selects the kind, followed by that kind's record
// keys: a SetRating has "op":"setRating", then id and rating. The tags repeat the table in
// Op::tag_of, and the two must stay equal for tag() to match the text. A new kind therefore needs
// a place in Variant, a tag there, a record above and a line here. Batch holds a vector of Op, so
// reading or writing one comes back to this description for every member.
const json::Tagged<Op, Op::Variant>& json_describe(json::tag<Op>) {
  // Built on the first call and kept for the life of the program, which is what makes returning a
  // reference valid.
  static const auto t = json::Tagged<Op, Op::Variant>("Op", "op", &Op::v)
                            .alternative<ops::AddPhoto>("addPhoto", "AddPhoto")
                            .alternative<ops::RemovePhoto>("removePhoto", "RemovePhoto")
                            .alternative<ops::SetRating>("setRating", "SetRating")
                            .alternative<ops::SetFlag>("setFlag", "SetFlag")
                            .alternative<ops::SetLabel>("setLabel", "SetLabel")
                            .alternative<ops::SetDevelop>("setDevelop", "SetDevelop")
                            .alternative<ops::SetMeta>("setMeta", "SetMeta")
                            .alternative<ops::SetDeleted>("setDeleted", "SetDeleted")
                            .alternative<ops::SetLocal>("setLocal", "SetLocal")
                            .alternative<ops::SetVersions>("setVersions", "SetVersions")
                            .alternative<ops::SetHistory>("setHistory", "SetHistory")
                            .alternative<ops::PushHistory>("pushHistory", "PushHistory")
                            .alternative<ops::SetHistoryCursor>("setHistoryCursor", "SetHistoryCursor")
                            .alternative<ops::AddAlbum>("addAlbum", "AddAlbum")
                            .alternative<ops::RemoveAlbum>("removeAlbum", "RemoveAlbum")
                            .alternative<ops::RenameAlbum>("renameAlbum", "RenameAlbum")
                            .alternative<ops::MoveAlbum>("moveAlbum", "MoveAlbum")
                            .alternative<ops::SetAlbumOrder>("setAlbumOrder", "SetAlbumOrder")
                            .alternative<ops::SetAlbumPhotos>("setAlbumPhotos", "SetAlbumPhotos")
                            .alternative<ops::SetAlbumCover>("setAlbumCover", "SetAlbumCover")
                            .alternative<ops::SetAlbumRules>("setAlbumRules", "SetAlbumRules")
                            .alternative<ops::AddStack>("addStack", "AddStack")
                            .alternative<ops::RemoveStack>("removeStack", "RemoveStack")
                            .alternative<ops::SetStack>("setStack", "SetStack")
                            .alternative<ops::SetCaptured>("setCaptured", "SetCaptured")
                            .alternative<ops::SetAnalysis>("setAnalysis", "SetAnalysis")
                            .alternative<ops::SetFile>("setFile", "SetFile")
                            .alternative<ops::Relink>("relink", "Relink")
                            .alternative<ops::SetContent>("setContent", "SetContent")
                            .alternative<ops::SetEmbeddedLens>("setEmbeddedLens", "SetEmbeddedLens")
                            .alternative<ops::SetAsShotWb>("setAsShotWb", "SetAsShotWb")
                            .alternative<ops::SetLabelName>("setLabelName", "SetLabelName")
                            .alternative<ops::SetBrowsed>("setBrowsed", "SetBrowsed")
                            .alternative<ops::SetKeyword>("setKeyword", "SetKeyword")
                            .alternative<ops::SetFolderRecord>("setFolderRecord", "SetFolderRecord")
                            .alternative<ops::Batch>("batch", "Batch")
                            .objects_only()
                            .streamed();
  return t;
}

const json::Record<CatalogData>& json_describe(json::tag<CatalogData>) {
  using PhotoMap = IdMap<model::PhotoId, std::shared_ptr<const model::Photo>>;
  using AlbumMap = IdMap<model::AlbumId, model::Album>;
  using StackMap = IdMap<model::StackId, model::Stack>;
  // The id and label maps name a helper type because their keys are not strings and must be
  // converted both ways. Photos, albums and their two counters must be present. A missing
  // next_stack reads as 0, and stacks, label names and the last three collections are left out
  // when empty, so a catalog without them has a shorter text.
  static const auto r =
      json::Record<CatalogData>("Catalog")
          .defaults()
          .field<PhotoMap>("photos", &CatalogData::photos, json::required)
          .field<AlbumMap>("albums", &CatalogData::albums, json::required)
          .field("next_photo", &CatalogData::next_photo, json::required)
          .field("next_album", &CatalogData::next_album, json::required)
          .field<StackMap>("stacks", &CatalogData::stacks, json::skip_if_empty)
          .field("next_stack", &CatalogData::next_stack, json::when_missing(std::uint64_t{0}))
          .field<LabelMap>("label_names", &CatalogData::label_names, json::skip_if_empty)
          .field("browsed", &CatalogData::browsed, json::skip_if_empty)
          .field("keyword_list", &CatalogData::keyword_list, json::skip_if_empty)
          .field("folder_records", &CatalogData::folder_records, json::skip_if_empty);
  return r;
}

// Goes through the Op description above, as do the two readers below, so a change to a tag or key
// affects writing and reading together.
std::string op_text(const Op& op) { return json::to_text(op); }

std::expected<Op, json::Error> op_from_text(std::string_view text) { return json::from_text<Op>(text); }

// Takes a value that is already parsed, for an op found inside a larger document, without turning
// it back into text.
std::expected<Op, json::Error> op_from_value(const json::Value& value) { return json::from_value<Op>(value); }

// Serialises the CatalogData behind d_ through the record above; catalog_from_text reads the same
// form.
std::string Catalog::to_snapshot() const { return json::to_text(*d_); }

// Writes the same record to a stream. Failure is reported only in the returned status, so a caller
// that ignores it may take an incomplete snapshot for a whole one.
json::Status write_catalog(std::ostream& out, const Catalog& catalog) { return json::write_stream(out, catalog.data()); }

std::expected<Catalog, json::Error> catalog_from_text(std::string_view text) {
  auto data = json::from_text<CatalogData>(text);
  // A Catalog is built only from data that was read in full; on error the partly filled
  // CatalogData is dropped and the caller gets just the error.
  if (!data) return std::unexpected(std::move(data.error()));
  return Catalog(std::move(*data));
}

// Same steps as catalog_from_text, starting from a parsed value, with both relying on the
// CatalogData record for required keys and defaults.
std::expected<Catalog, json::Error> catalog_from_value(const json::Value& value) {
  auto data = json::from_value<CatalogData>(value);
  if (!data) return std::unexpected(std::move(data.error()));
  return Catalog(std::move(*data));
}

}  // namespace catalog
