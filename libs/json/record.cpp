/*
 * Reads and writes C++ objects through type-erased tables of fields and alternatives, so the typed
 * templates only supply callbacks and void pointers. Registration through the add methods fills
 * parallel vectors and lookup tables, which the const read and write methods then use. A record
 * reads its object form by key and its array form by position, then applies each field's rule for
 * what is missing. Tagged records and variant sets first settle which alternative is meant,
 * emplace it in the caller's variant and hand its storage to the record or codec. Failures in the
 * input come back as a Status, while mistakes in a descriptor go to base::panic.
 */
#include "json/record.hpp"

#include <algorithm>
#include <cstring>

#include "base/panic.hpp"

namespace json {

namespace {

// Sizes the bit set in Seen, 256 / 64 = 4 words. RecordBase::add panics at this limit, so a field
// index is at most 255 and Seen needs no range check of its own.
constexpr std::size_t max_fields = 256;

// Seen: one bit per field of a record being read, without allocating.
class Seen {
 public:
  // The word is i / 64 and the bit i % 64: field 70 is bit 6 of word 1.
  bool test(std::size_t i) const { return (bits_[i >> 6] >> (i & 63)) & 1u; }
  void set(std::size_t i) { bits_[i >> 6] |= std::uint64_t{1} << (i & 63); }

 private:
  std::uint64_t bits_[max_fields / 64] = {};
};

// Builds the expected text for an array that is too short, such as "struct Point with 2 elements";
// only n == 1 takes the singular.
std::string with_count(std::string_view expecting, std::size_t n) {
  std::string s(expecting);
  s += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return s;
}

// same_key: a == b, byte by byte (keys are short: cheaper than a call).
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// written_form: `,"key":`, the key as this library writes it after an
// earlier member; empty unless the key is plain printable ASCII other than
// '"' and '\\' (only such a key's text reads as itself).
std::string written_form(std::string_view key) {
  // Bytes of 0x80 and above are refused whether char is signed or not: as negative values they are
  // below 0x20, as positive ones above 0x7e.
  for (const char c : key)
    if (c < 0x20 || c == '"' || c == '\\' || c > 0x7e) return {};
  std::string w;
  // The four extra bytes are the comma, two quotes and colon, so even an empty key gives the four
  // bytes begins_with relies on.
  w.reserve(key.size() + 4);
  w.append(",\"").append(key).append("\":");
  return w;
}

// begins_with: whether `ahead` begins with `w` (a written key, at least
// four bytes), compared eight bytes at a time.
inline bool begins_with(std::string_view ahead, const std::string& w) {
  const std::size_t n = w.size();
  // An empty `w` marks a key without a usable written form and must never match; such a key is
  // found through next_key instead.
  if (n == 0 || ahead.size() < n) return false;
  const char* a = ahead.data();
  const char* b = w.data();
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    // memcpy is used because neither pointer has to be aligned for a 64-bit load.
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) return false;
  }
  if (k < n) {
    // The last eight (or, when shorter, four) bytes, overlapping those
    // compared.
    if (n >= 8) {
      // With n = 13 the loop has compared bytes 0 to 7, and this load covers 5 to 12. Stepping
      // back from the end keeps the load inside both buffers.
      std::uint64_t x = 0, y = 0;
      std::memcpy(&x, a + n - 8, 8);
      std::memcpy(&y, b + n - 8, 8);
      return x == y;
    }
    // Here n is 4 to 7, so two four-byte loads cover everything: for `,"id":` (n = 6) they are
    // bytes 0 to 3 and 2 to 5.
    std::uint32_t x = 0, y = 0;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    if (x != y) return false;
    std::memcpy(&x, a + n - 4, 4);
    std::memcpy(&y, b + n - 4, 4);
    return x == y;
  }
  return true;
}

}  // namespace

// ---- RecordBase

RecordBase::RecordBase(std::string_view name) : name_(name), expecting_("struct " + std::string(name)) {}
// The move carries defaults_ over as a plain pointer. It stays valid for a Record because the
// default instance lives on the heap and its owner moves along with the base.
RecordBase::RecordBase(RecordBase&&) noexcept = default;
RecordBase& RecordBase::operator=(RecordBase&&) noexcept = default;
RecordBase::~RecordBase() = default;

// Only the address is kept, so the instance must outlive this descriptor. With record_wide false
// it still serves fields marked use_default and nulls that read as defaults.
void RecordBase::set_defaults(const void* defaults, bool record_wide) {
  defaults_ = defaults;
  record_defaults_ = record_wide;
}

// Registers a field under its key and aliases, which all map to one index. fields_ and written_
// grow together and must stay parallel, since read_object uses the same index for both.
void RecordBase::add(std::unique_ptr<internal::FieldBase> field) {
  if (fields_.size() >= max_fields) base::panic("json record " + name_ + ": too many fields");
  auto index = static_cast<std::uint32_t>(fields_.size());
  auto insert = [&](const std::string& key) {
    // Inserting at the lower bound keeps index_ sorted, which the binary search in find depends
    // on. It also puts an equal key right at `it`, so names and aliases are checked against each
    // other.
    auto it = std::lower_bound(index_.begin(), index_.end(), key,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    if (it != index_.end() && it->first == key) base::panic("json record " + name_ + ": key " + key + " given twice");
    index_.insert(it, {key, index});
  };
  insert(field->key);
  for (const std::string& a : field->aliases) insert(a);
  written_.push_back(written_form(field->key));
  fields_.push_back(std::move(field));
}

// Binary search over keys and aliases; `index` is written only when a field is found.
const internal::FieldBase* RecordBase::find(std::string_view key, std::size_t& index) const {
  auto it = std::lower_bound(index_.begin(), index_.end(), key,
                             [](const auto& e, std::string_view k) { return std::string_view(e.first) < k; });
  if (it == index_.end() || it->first != key) return nullptr;
  index = it->second;
  return fields_[index].get();
}

// The order of the tests is the precedence: a field's own option, then record-wide defaults, then
// optional as none. So a missing optional field in a record with defaults() takes the default
// instance's value, not none.
internal::Missing RecordBase::rule_of(const internal::FieldBase& f) const {
  if (f.rule_set) return f.rule;
  if (record_defaults_) return internal::Missing::record_default;
  if (f.is_optional) return internal::Missing::none;
  return internal::Missing::required;
}

// A field's own policy (0 or 1) beats the record's switch. The switch covers only members whose
// type is itself floating point, so an optional<float> is not affected.
bool RecordBase::null_default_of(const internal::FieldBase& f) const {
  if (f.null_default >= 0) return f.null_default == 1;
  return null_floats_ && f.is_float;
}

// Reads members until the object ends, then fills the fields not seen. A key is looked for in
// three ways, cheapest first: against the raw text, among the next few fields, and by binary
// search. On failure *obj may be partly overwritten.
Status RecordBase::read_object(Reader& in, void* obj, std::string_view reserved) const {
  Seen seen;
  std::string_view key;
  TextReader* const text = in.text_reader();
  // Objects written by this library hold their keys in field order, so the
  // field after the last one read is tried before the search.
  std::size_t next = 0;
  for (bool later = false;; later = true) {
    std::size_t i = 0;
    const internal::FieldBase* f = nullptr;
    // After the first member of a text, the expected next keys are matched
    // against the text itself, with their separators: a key found so is
    // stepped over without reading it as a string.
    if (later) {
      const std::string_view ahead = text ? text->ahead() : in.text_ahead();
      // Up to four fields are tried, so omitted ones don't end the fast path. With fields a, b, c
      // and b left out, after a `next` is 1: `,"b":` fails, `,"c":` matches and `next` becomes 3.
      // The closing quote and colon in the pattern stop `id` from matching `idx`.
      for (std::size_t j = next, stop = std::min(next + 4, fields_.size()); j < stop && !ahead.empty(); ++j)
        if (begins_with(ahead, written_[j])) {
          // A repeated key is left to the search, which refuses it.
          if (seen.test(j)) break;
          if (text)
            text->step(written_[j].size());
          else if (auto st = in.skip_read_before(ahead.substr(0, written_[j].size())); !st)
            return st;
          i = j;
          f = fields_[j].get();
          break;
        }
    }
    // The matched text included the colon, so the value is read at once, without the enter_value
    // call the slower path makes.
    if (f) {
      next = i + 1;
      seen.set(i);
      if (auto st = f->read(in, obj, defaults_, null_default_of(*f)); !st) return st;
      continue;
    }
    auto more = in.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // A few fields may be left out (skipped when written), so a short look
    // ahead still finds the key without the search.
    for (std::size_t j = next, stop = std::min(next + 4, fields_.size()); j < stop; ++j)
      if (same_key(fields_[j]->key, key)) {
        i = j;
        f = fields_[j].get();
        break;
      }
    // Catches aliases and keys far from the expected position.
    if (!f) f = find(key, i);
    // Prediction resumes after whichever field was found, even if the keys are out of order. After
    // the last field `next` equals fields_.size() and both look-ahead loops are empty.
    if (f) next = i + 1;
    if (!f) {
      // Reached only for keys that no field claims; other unknown keys have their values skipped
      // so that the loop can go on with the next member.
      if (!reserved.empty() && key == reserved) return std::unexpected(duplicate_field(reserved));
      if (auto st = in.enter_value(); !st) return st;
      if (auto st = in.skip(); !st) return st;
      continue;
    }
    // A key and its alias share an index, so giving both in one object is a duplicate, reported
    // under the field's main key.
    if (seen.test(i)) return std::unexpected(duplicate_field(f->key));
    seen.set(i);
    if (auto st = in.enter_value(); !st) return st;
    if (auto st = f->read(in, obj, defaults_, null_default_of(*f)); !st) return st;
  }
  // Runs only after the object was read to its end. Fields that were read are left alone; the
  // first required one that is missing ends the read.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen.test(i)) continue;
    const internal::FieldBase& f = *fields_[i];
    internal::Missing rule = rule_of(f);
    if (rule == internal::Missing::required) return std::unexpected(missing_field(f.key));
    f.fill(obj, defaults_, rule);
  }
  return {};
}

// Matches elements to fields by declared position. It stops after the last field without asking
// for another element; closing the array is left to the caller's end_array.
Status RecordBase::read_array(Reader& in, void* obj, std::string_view expecting) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    auto more = in.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      for (std::size_t j = i; j < fields_.size(); ++j) {
        const internal::FieldBase& f = *fields_[j];
        internal::Missing rule = rule_of(f);
        // Unlike in the object form, an optional field with no default can't be left out. The
        // error carries j, the first field that can't be filled: if the second of three fields has
        // a default and the third is required, [1] fails with length 2, not 1.
        if (rule == internal::Missing::required || rule == internal::Missing::none)
          return std::unexpected(invalid_length(j, with_count(expecting, fields_.size())));
        f.fill(obj, defaults_, rule);
      }
      return {};
    }
    const internal::FieldBase& f = *fields_[i];
    if (auto st = f.read(in, obj, defaults_, null_default_of(f)); !st) return st;
  }
  return {};
}

Status RecordBase::read_erased(Reader& in, void* obj, std::string_view expecting, std::string_view found_expecting,
                               bool arrays) const {
  // `found_expecting` replaces only the text for a value of the wrong type; read_array still words
  // its length errors with `expecting`.
  auto form = in.begin(found_expecting.empty() ? expecting : found_expecting, true, arrays);
  if (!form) return std::unexpected(std::move(form.error()));
  // The body's Status is passed into end_object rather than returned early, so the reader gets to
  // close the object on failure too.
  if (*form == Form::object) return in.end_object(read_object(in, obj));
  return in.end_array(read_array(in, obj, expecting));
}

// The caller has opened the object and must pass the result to end_object, as
// TaggedBase::read_erased does.
Status RecordBase::read_remaining_fields(Reader& in, void* obj, std::string_view reserved) const {
  return read_object(in, obj, reserved);
}

// Writes in declared order, the order read_object predicts, so text written here takes its fast
// path when read back.
void RecordBase::write_fields(Writer& out, const void* obj) const {
  for (const auto& f : fields_) {
    if (f->skipped(obj)) continue;
    out.key(f->key);
    f->write(out, obj);
  }
}

void RecordBase::write_erased(Writer& out, const void* obj) const {
  out.begin_object();
  write_fields(out, obj);
  out.end_object();
}

// ---- TaggedBase

TaggedBase::TaggedBase(std::string_view name, std::string_view tag_key)
    : name_(name), tag_(tag_key), expecting_("internally tagged enum " + std::string(name)) {}
TaggedBase::TaggedBase(TaggedBase&&) noexcept = default;
TaggedBase::~TaggedBase() = default;

// names_ and alts_ grow in step, so the index of a tag name is also a position in alts_. by_index_
// maps the variant's own index there, with -1 for gaps: adding variant index 2 first gives {-1,
// -1, 0}.
void TaggedBase::add(Alternative alt, std::size_t variant_index) {
  if (names_.find(alt.name)) base::panic("json tagged record " + name_ + ": alternative " + alt.name + " given twice");
  names_.add(alt.name);
  if (by_index_.size() <= variant_index) by_index_.resize(variant_index + 1, static_cast<std::size_t>(-1));
  by_index_[variant_index] = alts_.size();
  alts_.push_back(std::move(alt));
}

// Finds the tag, then lets the chosen alternative read the rest, either directly from `in` or from
// a buffered copy without the tag. The tag may stand anywhere in an object but must be the first
// element of an array.
Status TaggedBase::read_erased(Reader& in, void* variant) const {
  auto form = in.begin(expecting_, true, arrays_);
  if (!form) return std::unexpected(std::move(form.error()));
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t which = none;
  Content rest;
  if (*form == Form::object) {
    // As written, the tag comes first: the alternative then reads the rest
    // of the object itself.
    std::string_view key;
    // The first key is taken before the route is chosen and can't be taken again, so the buffering
    // loop below starts from this result.
    auto first = in.next_key(key);
    if (!first) return in.end_object(std::unexpected(std::move(first.error())));
    if (stream_ && *first && key == tag_) {
      // The lambda turns every early return into one Status, so that end_object is reached
      // whichever step fails.
      Status body = [&]() -> Status {
        if (auto st = in.enter_value(); !st) return st;
        if (auto st = in.read_variant_identifier(names_, which); !st) return st;
        const Alternative& alt = alts_[which];
        return alt.record().read_remaining_fields(in, alt.emplace(variant), tag_);
      }();
      return in.end_object(std::move(body));
    }
    Content::Entries entries;
    Status body = [&]() -> Status {
      bool more = *first;
      // `taken` is true for the first pass only, when `key` and `more` already hold the result of
      // the call above.
      for (bool taken = true;; taken = false) {
        if (!taken) {
          auto next = in.next_key(key);
          if (!next) return std::unexpected(std::move(next.error()));
          more = *next;
        }
        if (!more) break;
        if (key == tag_) {
          if (which != none) return std::unexpected(duplicate_field(tag_));
          if (auto st = in.enter_value(); !st) return st;
          if (auto st = in.read_variant_identifier(names_, which); !st) return st;
          continue;
        }
        // `key` is reassigned by the next next_key call, while the entry has to keep its name
        // until the alternative is read.
        std::string k(key);
        if (auto st = in.enter_value(); !st) return st;
        Content c;
        if (auto st = in.read_content(c); !st) return st;
        entries.push_back(Entry{std::move(k), std::move(c)});
      }
      // Known only once all members are buffered, since the tag may come last.
      if (which == none) return std::unexpected(missing_field(tag_));
      return {};
    }();
    if (auto st = in.end_object(std::move(body)); !st) return st;
    rest = Content(std::move(entries));
  } else {
    // The first element is the tag and the others keep their order: ["circle", 1, 2] leaves [1,
    // 2], which read_array matches to fields 0 and 1.
    Content::Items items;
    Status body = [&]() -> Status {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return std::unexpected(missing_field(tag_));
      if (auto st = in.read_variant_identifier(names_, which); !st) return st;
      for (;;) {
        more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        Content c;
        if (auto st = in.read_content(c); !st) return st;
        items.push_back(std::move(c));
      }
    }();
    if (auto st = in.end_array(std::move(body)); !st) return st;
    rest = Content(std::move(items));
  }
  const Alternative& alt = alts_[which];
  // Starts at the outer reader's depth, so nesting is counted on from there instead of from zero.
  ContentReader inner(rest, in.depth());
  // `rest` is an object or an array just as the input was, so the record picks the matching form.
  // Only a streamed descriptor passes the error through in.locate; otherwise it is returned as it
  // is.
  if (auto st = alt.record().read_erased(inner, alt.emplace(variant), alt.expecting); !st)
    return stream_ ? std::unexpected(in.locate(std::move(st.error()))) : std::move(st);
  return {};
}

void TaggedBase::write_erased(Writer& out, std::size_t variant_index, const void* alternative) const {
  // An unregistered alternative is either beyond the end of by_index_ or a gap marked -1; both
  // must be caught before indexing alts_.
  if (variant_index >= by_index_.size() || by_index_[variant_index] == static_cast<std::size_t>(-1))
    base::panic("json tagged record " + name_ + ": no name for alternative " + std::to_string(variant_index));
  const Alternative& alt = alts_[by_index_[variant_index]];
  out.begin_object();
  // The tag has to be written before the fields, because the streamed route in read_erased needs
  // it as the first key.
  out.key(tag_);
  out.string(alt.name);
  alt.record().write_fields(out, alternative);
  out.end_object();
}

// ---- VariantSetBase

VariantSetBase::VariantSetBase(std::string_view name) : name_(name) {}
VariantSetBase::VariantSetBase(VariantSetBase&&) noexcept = default;
VariantSetBase::~VariantSetBase() = default;

void VariantSetBase::add(internal::Alternative alt, std::size_t variant_index) {
  // make_alternative leaves these callbacks null when the type has no descriptor or codec.
  // Checking here reports that at registration instead of at the first read or write.
  if (alt.shape == internal::AltShape::record && !alt.record)
    base::panic("json alternatives " + name_ + ": " + alt.expecting + " has no record descriptor");
  if (alt.shape == internal::AltShape::value && !alt.read_value)
    base::panic("json alternatives " + name_ + ": " + alt.expecting + " has no codec");
  // Untagged alternatives have no name and stay out of names_. read_external uses a names_ index
  // directly in alts_, so a set read that way must name all its alternatives.
  if (!alt.name.empty()) {
    if (names_.find(alt.name)) base::panic("json alternatives " + name_ + ": " + alt.name + " given twice");
    names_.add(alt.name);
  }
  if (by_index_.size() <= variant_index) by_index_.resize(variant_index + 1, static_cast<std::size_t>(-1));
  by_index_[variant_index] = alts_.size();
  alts_.push_back(std::move(alt));
}

const internal::Alternative& VariantSetBase::alternative_for(std::size_t variant_index) const {
  if (variant_index >= by_index_.size() || by_index_[variant_index] == static_cast<std::size_t>(-1))
    base::panic("json alternatives " + name_ + ": no form for alternative " + std::to_string(variant_index));
  return alts_[by_index_[variant_index]];
}

// begin_enum gives the alternative's index and whether a payload follows the name. The alternative
// is emplaced before its payload is read, so a failure leaves the variant holding the new, perhaps
// partly read, one.
Status VariantSetBase::read_external(Reader& in, void* variant) const {
  std::size_t which = 0;
  auto payload = in.begin_enum(names_, which);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const internal::Alternative& alt = alts_[which];
  void* target = alt.emplace(variant);
  Status body;
  switch (alt.shape) {
    case internal::AltShape::unit:
      // A bare name is complete as it stands; with a payload, as in {"Name": null}, the unit still
      // has to be read.
      if (*payload) body = in.read_unit();
      break;
    case internal::AltShape::value:
      if (*payload)
        body = alt.read_value(in, target);
      else
        body = std::unexpected(invalid_type("unit variant", "newtype variant"));
      break;
    case internal::AltShape::record:
      if (!*payload) {
        body = std::unexpected(invalid_type("unit variant", "struct variant"));
      } else {
        // The kind of input decides the wording and the forms taken: for text the empty view makes
        // read_erased fall back to alt.expecting, and for a value tree the array form is refused.
        bool text = in.input() == Reader::Input::text;
        body = alt.record().read_erased(in, target, alt.expecting, text ? std::string_view() : "struct variant",
                                        in.input() != Reader::Input::value);
      }
      break;
  }
  return in.end_enum(std::move(body), *payload);
}

void VariantSetBase::write_external(Writer& out, std::size_t variant_index, const void* alternative) const {
  const internal::Alternative& alt = alternative_for(variant_index);
  if (alt.shape == internal::AltShape::unit) {
    out.string(alt.name);
    return;
  }
  out.begin_object();
  out.key(alt.name);
  if (alt.shape == internal::AltShape::record)
    alt.record().write_erased(out, alternative);
  else
    alt.write_value(out, alternative);
  out.end_object();
}

// Buffers the value once, as a reader can't be rewound, and gives each alternative a fresh
// ContentReader over it. Order matters: records skip unknown keys, so one whose fields may all be
// missing accepts any object and hides record alternatives declared after it.
Status VariantSetBase::read_untagged(Reader& in, void* variant) const {
  Content content;
  if (auto st = in.read_content(content); !st) return st;
  for (const internal::Alternative& alt : alts_) {
    ContentReader attempt(content, in.depth());
    // Emplacing anew discards what a failed attempt left behind. If nothing matches, the variant
    // holds the last alternative tried.
    void* target = alt.emplace(variant);
    Status st;
    switch (alt.shape) {
      case internal::AltShape::unit: {
        auto null = attempt.take_null();
        // A failed take_null and a value that isn't null both count as no match, so the loop moves
        // on.
        st = null && *null ? Status{} : Status(std::unexpected(Error("not null")));
        break;
      }
      case internal::AltShape::value: st = alt.read_value(attempt, target); break;
      case internal::AltShape::record: st = alt.record().read_erased(attempt, target, alt.expecting); break;
    }
    if (st) return {};
  }
  // The errors of the single attempts are dropped; only this summary reaches the caller.
  return std::unexpected(Error("data did not match any variant of untagged enum " + name_));
}

// No name is written, so on reading only the value's form and the declared order tell the
// alternatives apart.
void VariantSetBase::write_untagged(Writer& out, std::size_t variant_index, const void* alternative) const {
  const internal::Alternative& alt = alternative_for(variant_index);
  switch (alt.shape) {
    case internal::AltShape::unit: out.null(); return;
    case internal::AltShape::value: alt.write_value(out, alternative); return;
    case internal::AltShape::record: alt.record().write_erased(out, alternative); return;
  }
}

}  // namespace json
