#include "catalog/storable.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "catalog/internal/fs.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/path_text.hpp"

namespace catalog {

namespace {

// Segment: one step of the way to a value: a key, or an array index.
struct Segment {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

// Check: a JSON writer that looks at what the readers would refuse: text
// that is not UTF-8, numbers that are not finite and the nesting depth. It
// keeps the way to the first bad number for the message.
class Check final : public json::Writer {
 public:
  std::optional<std::string> bad_text;
  std::optional<std::vector<Segment>> bad_number;
  std::size_t deepest = 0;

  void null() override { value(); }
  void boolean(bool) override { value(); }
  void u64(std::uint64_t) override { value(); }
  void i64(std::int64_t) override { value(); }
  void f64(double v) override {
    value();
    if (!std::isfinite(v)) number_fault();
  }
  void f32(float v) override {
    value();
    if (!std::isfinite(v)) number_fault();
  }
  void string(std::string_view s) override {
    value();
    text(s);
  }
  void begin_array() override { open(true); }
  void end_array() override { close(); }
  void begin_object() override { open(false); }
  void key(std::string_view k) override {
    text(k);
    Frame& f = frames_.back();
    f.key.assign(k);
  }
  void end_object() override { close(); }

 private:
  struct Frame {
    bool array = false;
    std::size_t next = 0;  // the index of the next element of an array
    std::string key;       // the key of the member being written
  };

  // value: a value (or a container) begins in the current frame.
  void value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().next;
  }
  void open(bool array) {
    value();
    frames_.push_back(Frame{array, 0, {}});
    deepest = std::max(deepest, frames_.size());
  }
  void close() {
    if (!frames_.empty()) frames_.pop_back();
  }
  void text(std::string_view s) {
    if (!bad_text && !internal::valid_utf8(s)) bad_text = std::string(s);
  }
  void number_fault() {
    if (bad_number) return;
    std::vector<Segment> way;
    for (const Frame& f : frames_) {
      if (f.array)
        way.push_back(Segment{{}, f.next == 0 ? 0 : f.next - 1, true});
      else
        way.push_back(Segment{f.key, 0, false});
    }
    bad_number = std::move(way);
  }

  std::vector<Frame> frames_;
};

bool starts(const std::vector<Segment>& way, std::size_t from, std::initializer_list<std::string_view> keys) {
  if (way.size() - from < keys.size()) return false;
  std::size_t i = from;
  for (std::string_view k : keys) {
    if (way[i].is_index || way[i].key != k) return false;
    ++i;
  }
  return true;
}

std::string number_text(const std::vector<Segment>& way) {
  // The operations inside batches are named as if they stood alone.
  std::size_t from = 0;
  while (way.size() - from >= 2 && !way[from].is_index && way[from].key == "ops" && way[from + 1].is_index) from += 2;
  if (starts(way, from, {"wb"}) || starts(way, from, {"photo", "as_shot_wb"}))
    return "as-shot white balance is not a number";
  if (starts(way, from, {"meta", "gps"}) || starts(way, from, {"photo", "meta", "gps"}))
    return "GPS position is not a number";
  if (starts(way, from, {"analysis"}) || starts(way, from, {"photo", "analysis"})) return "culling scores are not numbers";
  std::string where;
  for (std::size_t i = from; i < way.size(); ++i) {
    if (way[i].is_index) {
      where += "[" + std::to_string(way[i].index) + "]";
    } else {
      if (!where.empty()) where += '.';
      where += way[i].key;
    }
  }
  return (where.empty() ? std::string("a value") : where) + " is not a number";
}

// stored_groups: the deepest rule-group nesting of the smart-album rules
// that the op stores.
std::size_t stored_groups(const Op& op) {
  std::size_t deepest = 0;
  auto of = [&](const query::Filter& f) {
    if (f.rule_set) deepest = std::max(deepest, f.rule_set->group_depth());
  };
  if (const auto* b = op.get_if<ops::Batch>()) {
    for (const Op& inner : b->ops) deepest = std::max(deepest, stored_groups(inner));
  } else if (const auto* a = op.get_if<ops::AddAlbum>()) {
    if (a->album.smart) of(*a->album.smart);
  } else if (const auto* r = op.get_if<ops::SetAlbumRules>()) {
    of(r->rules);
  }
  return deepest;
}

// plain_depth: the nesting of an op made only of ids, whole numbers, flags
// and enumerated words, which the check could refuse for its depth alone;
// none for an op holding any other kind (or nested deeper than `limit`).
std::optional<std::size_t> plain_depth(const Op& op, std::size_t at, std::size_t limit) {
  if (at > limit) return std::nullopt;
  if (const auto* b = op.get_if<ops::Batch>()) {
    std::size_t deepest = 2;  // the batch's object and its "ops" array
    for (const Op& inner : b->ops) {
      const auto d = plain_depth(inner, at + 2, limit);
      if (!d) return std::nullopt;
      deepest = std::max(deepest, 2 + *d);
    }
    return deepest;
  }
  if (op.get_if<ops::RemovePhoto>() || op.get_if<ops::SetRating>() || op.get_if<ops::SetFlag>() ||
      op.get_if<ops::SetLabel>() || op.get_if<ops::SetDeleted>() || op.get_if<ops::SetLocal>() ||
      op.get_if<ops::SetHistoryCursor>() || op.get_if<ops::RemoveAlbum>() || op.get_if<ops::MoveAlbum>() ||
      op.get_if<ops::SetAlbumOrder>() || op.get_if<ops::SetAlbumCover>() || op.get_if<ops::RemoveStack>())
    return 1;
  if (op.get_if<ops::SetAlbumPhotos>() || op.get_if<ops::SetStack>()) return 2;  // the photo list
  if (op.get_if<ops::AddStack>()) return 3;                                    // the stack and its photos
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unstorable(const Op& op, std::size_t max_depth) {
  // Batches of marks, deletions and stacks hold nothing but numbers and
  // words the catalog itself writes: only their depth needs a look.
  if (const auto plain = plain_depth(op, 1, max_depth); plain && *plain <= max_depth) return std::nullopt;
  if (stored_groups(op) > rules::kMaxStoredGroups) return rules::too_deep_text();
  Check check;
  json::write(check, op);
  if (check.bad_text)
    return "text that is not valid UTF-8 can't be stored in the catalog: \u201c" + path_text(*check.bad_text) +
           "\u201d";
  if (check.bad_number) return number_text(*check.bad_number);
  if (check.deepest > max_depth)
    return "too deeply nested to be stored: at most " + std::to_string(max_depth) + " levels";
  return std::nullopt;
}

}  // namespace catalog
