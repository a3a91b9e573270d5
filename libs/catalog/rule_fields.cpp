/*
 * Answers look-ups on smart-album fields, choices and operators from constexpr tables, so nothing
 * here changes at run time. A field key leads to its row in kFields; the row's kind selects an
 * operator table through kind_ops, and its choices span points at one of the choice arrays.
 * op_label joins these steps: field to row, row to kind, kind to operator label. Group membership
 * is written twice, in the group column of kFields and in the member arrays behind kGroups.
 * field_group reads just the second, so moving a field to another group means changing both.
 */
#include "catalog/rule_fields.hpp"

#include <array>

namespace catalog::rules {

namespace {

constexpr std::array<Choice, 3> kFlagChoices{{{"pick", "Picked"}, {"reject", "Rejected"}, {"none", "Unflagged"}}};
// "none" is a choice of its own here, as it is among the flags: choice_label("label", "none")
// gives "No Label", while an unlisted key such as "orange" gives no result.
constexpr std::array<Choice, 6> kLabelChoices{{{"red", "Red"},
                                               {"yellow", "Yellow"},
                                               {"green", "Green"},
                                               {"blue", "Blue"},
                                               {"purple", "Purple"},
                                               {"none", "No Label"}}};
constexpr std::array<Choice, 3> kKindChoices{{{"image", "Image"}, {"raw", "Raw"}, {"video", "Video"}}};
constexpr std::array<Choice, 3> kCopyrightChoices{
    {{"copyrighted", "Copyrighted"}, {"publicDomain", "Public Domain"}, {"unknown", "Unknown"}}};
constexpr std::array<Choice, 3> kAspectChoices{
    {{"landscape", "Landscape (wide)"}, {"portrait", "Portrait (tall)"}, {"square", "Square"}}};
constexpr std::array<Choice, 2> kTreatmentChoices{{{"color", "In Color"}, {"monochrome", "Black & White"}}};

// The group column of kFields and the headings of kGroups use the same constants, so rewording a
// heading here changes both together.
constexpr std::string_view kSource = "Source";
constexpr std::string_view kFile = "File";
constexpr std::string_view kDate = "Date";
constexpr std::string_view kKeywords = "Keywords & People";
constexpr std::string_view kDescription = "Description";
constexpr std::string_view kCamera = "Camera Info";
constexpr std::string_view kLocation = "Location";
constexpr std::string_view kSize = "Size";
constexpr std::string_view kDevelop = "Develop";
constexpr std::string_view kCulling = "Assisted Culling";

using K = Kind;

// The length must equal the number of rows: 4 ungrouped ones plus 4 + 6 + 3 + 4 + 6 + 6 + 5 + 4 +
// 3 + 2 grouped ones make 47. A row too many does not compile, but a missing row leaves a zeroed
// entry at the end, with an empty key and kind Text, which find_field("") would then return.
constexpr std::array<FieldDef, 47> kFields{{
    {"rating", "Rating", K::Number, {}, {}},
    {"flag", "Pick Flag", K::Choice, kFlagChoices, {}},
    {"label", "Color Label", K::Choice, kLabelChoices, {}},
    {"text", "Any Searchable Text", K::Text, {}, {}},
    {"album", "Album", K::Album, {}, kSource},
    {"virtualCopy", "Virtual Copy", K::Bool, {}, kSource},
    {"copyName", "Copy Name", K::Text, {}, kSource},
    {"stacked", "In a Stack", K::Bool, {}, kSource},
    {"fileName", "Filename", K::Text, {}, kFile},
    {"extension", "File Extension", K::Text, {}, kFile},
    {"filePath", "File Path", K::Text, {}, kFile},
    {"kind", "File Type", K::Choice, kKindChoices, kFile},
    {"format", "File Format", K::Text, {}, kFile},
    {"duration", "Video Duration", K::Number, {}, kFile},
    {"captureDate", "Capture Date", K::Date, {}, kDate},
    {"importDate", "Import Date", K::Date, {}, kDate},
    {"editDate", "Edit Date", K::Date, {}, kDate},
    {"keywords", "Keywords", K::Keywords, {}, kKeywords},
    {"keywordCount", "Keyword Count", K::Number, {}, kKeywords},
    {"person", "People", K::Keywords, {}, kKeywords},
    {"personCount", "People Count", K::Number, {}, kKeywords},
    {"title", "Title", K::Text, {}, kDescription},
    {"caption", "Caption", K::Text, {}, kDescription},
    {"altText", "Alt Text", K::Text, {}, kDescription},
    {"creator", "Creator", K::Text, {}, kDescription},
    {"copyright", "Copyright", K::Text, {}, kDescription},
    {"copyrightStatus", "Copyright Status", K::Choice, kCopyrightChoices, kDescription},
    {"camera", "Camera", K::Text, {}, kCamera},
    {"lens", "Lens", K::Text, {}, kCamera},
    {"focalLength", "Focal Length", K::Number, {}, kCamera},
    {"aperture", "Aperture", K::Number, {}, kCamera},
    {"shutterSpeed", "Shutter Speed", K::Number, {}, kCamera},
    {"iso", "ISO Speed", K::Number, {}, kCamera},
    {"location", "Location", K::Text, {}, kLocation},
    {"city", "City", K::Text, {}, kLocation},
    {"state", "State / Province", K::Text, {}, kLocation},
    {"country", "Country", K::Text, {}, kLocation},
    {"hasGps", "Has GPS", K::Bool, {}, kLocation},
    {"longEdge", "Long Edge", K::Number, {}, kSize},
    {"shortEdge", "Short Edge", K::Number, {}, kSize},
    {"aspect", "Aspect Ratio", K::Choice, kAspectChoices, kSize},
    {"megapixels", "Megapixels", K::Number, {}, kSize},
    {"edited", "Has Edits", K::Bool, {}, kDevelop},
    {"cropped", "Cropped", K::Bool, {}, kDevelop},
    {"treatment", "Treatment", K::Choice, kTreatmentChoices, kDevelop},
    {"sharpness", "Focus (assisted culling)", K::Number, {}, kCulling},
    {"bestOfGroup", "Best of Similar Shots", K::Bool, {}, kCulling},
}};

// The member arrays repeat the keys that carry the same heading in kFields, in the same order. A
// key misspelt here still compiles, but field_group would then give none for the real field.
constexpr std::array<std::string_view, 4> kSourceMembers{"album", "virtualCopy", "copyName", "stacked"};
constexpr std::array<std::string_view, 6> kFileMembers{"fileName", "extension", "filePath", "kind", "format", "duration"};
constexpr std::array<std::string_view, 3> kDateMembers{"captureDate", "importDate", "editDate"};
constexpr std::array<std::string_view, 4> kKeywordMembers{"keywords", "keywordCount", "person", "personCount"};
constexpr std::array<std::string_view, 6> kDescriptionMembers{"title",     "caption",  "altText",
                                                              "creator",   "copyright", "copyrightStatus"};
constexpr std::array<std::string_view, 6> kCameraMembers{"camera",   "lens",         "focalLength",
                                                         "aperture", "shutterSpeed", "iso"};
constexpr std::array<std::string_view, 5> kLocationMembers{"location", "city", "state", "country", "hasGps"};
constexpr std::array<std::string_view, 4> kSizeMembers{"longEdge", "shortEdge", "aspect", "megapixels"};
constexpr std::array<std::string_view, 3> kDevelopMembers{"edited", "cropped", "treatment"};
constexpr std::array<std::string_view, 2> kCullingMembers{"sharpness", "bestOfGroup"};

constexpr std::array<GroupDef, 10> kGroups{{
    {kSource, kSourceMembers},
    {kFile, kFileMembers},
    {kDate, kDateMembers},
    {kKeywords, kKeywordMembers},
    {kDescription, kDescriptionMembers},
    {kCamera, kCameraMembers},
    {kLocation, kLocationMembers},
    {kSize, kSizeMembers},
    {kDevelop, kDevelopMembers},
    {kCulling, kCullingMembers},
}};

constexpr std::array<OpDef, 8> kTextOps{{{"contains", "contains"},
                                         {"notContains", "doesn't contain"},
                                         {"is", "is"},
                                         {"isNot", "isn't"},
                                         {"startsWith", "starts with"},
                                         {"endsWith", "ends with"},
                                         {"isEmpty", "is empty"},
                                         {"isNotEmpty", "isn't empty"}}};
// Keyword lists have neither "isNot" nor "endsWith", so find_op gives nullptr for these although
// the text table has both. The two emptiness labels are plural here, which is one reason op_label
// needs the field as well as the operator.
constexpr std::array<OpDef, 6> kKeywordOps{{{"contains", "contains"},
                                            {"notContains", "doesn't contain"},
                                            {"is", "is"},
                                            {"startsWith", "starts with"},
                                            {"isEmpty", "are empty"},
                                            {"isNotEmpty", "aren't empty"}}};
constexpr std::array<OpDef, 7> kNumberOps{{{"is", "is"},
                                           {"isNot", "isn't"},
                                           {"gte", "is ≥"},
                                           {"lte", "is ≤"},
                                           {"gt", "is >"},
                                           {"lt", "is <"},
                                           {"between", "is between"}}};
// Dates reuse the key "isEmpty" but show it as "is unknown", and they have no "isNot" or
// "isNotEmpty". The answer of a rule with "inLast" or "notInLast" can change as the clock moves,
// with the photo unchanged.
constexpr std::array<OpDef, 7> kDateOps{{{"is", "is"},
                                         {"after", "is after"},
                                         {"before", "is before"},
                                         {"between", "is between"},
                                         {"inLast", "is in the last"},
                                         {"notInLast", "isn't in the last"},
                                         {"isEmpty", "is unknown"}}};
// Album and Choice both use this table through kind_ops, so a row added here appears for both
// kinds.
constexpr std::array<OpDef, 2> kIsOps{{{"is", "is"}, {"isNot", "isn't"}}};
// The opposite of a yes/no test is expressed by the rule's value, not by a second operator.
constexpr std::array<OpDef, 1> kBoolOps{{{"is", "is"}}};

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a Kind is added. The return after it serves only values outside the enumeration.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Text: return "text";
    case Kind::Keywords: return "keywords";
    case Kind::Number: return "number";
    case Kind::Date: return "date";
    case Kind::Album: return "album";
    case Kind::Choice: return "choice";
    case Kind::Bool: return "bool";
  }
  return "text";
}

std::span<const FieldDef> fields() { return kFields; }
std::span<const GroupDef> groups() { return kGroups; }

// The loop variable must stay a reference: the address returned is that of the row in kFields,
// which lives for the whole run, whereas a copy would be gone on return.
const FieldDef* find_field(std::string_view key) {
  for (const auto& f : kFields)
    if (f.key == key) return &f;
  return nullptr;
}

// An unknown key gives none and not a default kind, so the caller has to handle that case before
// asking kind_ops for a table.
std::optional<Kind> field_kind(std::string_view key) {
  const FieldDef* f = find_field(key);
  if (f == nullptr) return std::nullopt;
  return f->kind;
}

std::optional<std::string_view> field_label(std::string_view key) {
  const FieldDef* f = find_field(key);
  if (f == nullptr) return std::nullopt;
  return f->label;
}

// Searches the member arrays, not the row's group column, and returns the first group that lists
// the key. For "iso" it passes the 23 keys of the first five groups and then finds the sixth
// member of the camera group.
std::optional<std::string_view> field_group(std::string_view key) {
  for (const auto& g : kGroups)
    for (const auto member : g.members)
      if (member == key) return g.heading;
  return std::nullopt;
}

// An unknown key and a field without choices both give an empty span; find_field tells the two
// apart.
std::span<const Choice> field_choices(std::string_view key) {
  const FieldDef* f = find_field(key);
  if (f == nullptr) return {};
  return f->choices;
}

// An unknown field, a field of another kind and an unknown choice all end in the same empty
// result. Case counts: for the field "kind", "raw" gives "Raw" but "Raw" gives none.
std::optional<std::string_view> choice_label(std::string_view field, std::string_view choice) {
  const FieldDef* f = find_field(field);
  if (f == nullptr || f->kind != Kind::Choice) return std::nullopt;
  for (const auto& c : f->choices)
    if (c.key == choice) return c.label;
  return std::nullopt;
}

std::span<const OpDef> kind_ops(Kind kind) {
  switch (kind) {
    case Kind::Text: return kTextOps;
    case Kind::Keywords: return kKeywordOps;
    case Kind::Number: return kNumberOps;
    case Kind::Date: return kDateOps;
    case Kind::Album:
    case Kind::Choice: return kIsOps;
    case Kind::Bool: return kBoolOps;
  }
  return kTextOps;
}

// Operator keys recur across the tables, so the kind decides which row is found. The pointer
// refers to a static table and stays valid.
const OpDef* find_op(Kind kind, std::string_view op) {
  for (const auto& o : kind_ops(kind))
    if (o.key == op) return &o;
  return nullptr;
}

// When either look-up fails, the result is the caller's own `op`, so that view lives only as long
// as the text behind the argument. "isEmpty" gives "are empty" for "keywords" and "is unknown" for
// "captureDate".
std::string_view op_label(std::string_view field, std::string_view op) {
  const FieldDef* f = find_field(field);
  if (f == nullptr) return op;
  const OpDef* o = find_op(f->kind, op);
  return o == nullptr ? op : o->label;
}

}  // namespace catalog::rules
