#include "catalog/storable.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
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
// that is not UTF-8, numbers that are not finite and the nesting depth.
// Asked to find the way to the first bad number (for the message), it
// keeps the key of each open object; without that it only notes that one
// was met, and costs far less on large values (a brush mask's points).
class Check final : public json::Writer {
 public:
  explicit Check(bool find_way) : find_way_(find_way) {}

  std::optional<std::string> bad_text;
  bool any_bad_number = false;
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
    if (find_way_) keys_.back().assign(k);
  }
  void end_object() override { close(); }
  // A shared record met again (the settings of a develop change and of
  // its history step) is looked at once: the second time only its depth,
  // measured the first time, is counted from where it stands.
  bool enter_shared(const void* record) override {
    if (find_way_) return true;
    if (const auto it = seen_.find(record); it != seen_.end()) {
      value();
      deepest = std::max(deepest, frames_.size() + it->second);
      return false;
    }
    open_shared_.push_back(Open{record, frames_.size(), deepest});
    deepest = frames_.size();
    return true;
  }
  void leave_shared(const void* record) override {
    if (find_way_ || open_shared_.empty() || open_shared_.back().record != record) return;
    const Open o = open_shared_.back();
    open_shared_.pop_back();
    seen_.emplace(record, deepest - o.base);
    deepest = std::max(deepest, o.deepest);
  }

 private:
  struct Open {
    const void* record;
    std::size_t base, deepest;  // the frames where it began, the depth reached before it
  };
  // The records looked at, each with the depth of its own value: a batch
  // holds many (every photo's settings), so they are found by address.
  std::unordered_map<const void*, std::size_t> seen_;
  std::vector<Open> open_shared_;
  struct Frame {
    bool array = false;
    std::size_t next = 0;  // the index of the next element of an array
  };

  // value: a value (or a container) begins in the current frame.
  void value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().next;
  }
  void open(bool array) {
    value();
    frames_.push_back(Frame{array, 0});
    if (find_way_) keys_.emplace_back();
    deepest = std::max(deepest, frames_.size());
  }
  void close() {
    if (frames_.empty()) return;
    frames_.pop_back();
    if (find_way_) keys_.pop_back();
  }
  void text(std::string_view s) {
    if (bad_text) return;
    // Short ASCII texts (keys, most values) without the full check.
    if (s.size() <= 16) {
      bool ascii = true;
      for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      if (ascii) return;
    }
    if (!internal::valid_utf8(s)) bad_text = std::string(s);
  }
  void number_fault() {
    any_bad_number = true;
    if (bad_number || !find_way_) return;
    std::vector<Segment> way;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.array)
        way.push_back(Segment{{}, f.next == 0 ? 0 : f.next - 1, true});
      else
        way.push_back(Segment{keys_[i], 0, false});
    }
    bad_number = std::move(way);
  }

  bool find_way_;
  std::vector<Frame> frames_;
  std::vector<std::string> keys_;  // by frame, when finding the way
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
  Check check(false);
  json::write(check, op);
  if (check.bad_text)
    return "text that is not valid UTF-8 can't be stored in the catalog: \u201c" + path_text(*check.bad_text) +
           "\u201d";
  if (check.any_bad_number) {
    // Once more, to find where.
    Check where(true);
    json::write(where, op);
    if (where.bad_number) return number_text(*where.bad_number);
  }
  if (check.deepest > max_depth)
    return "too deeply nested to be stored: at most " + std::to_string(max_depth) + " levels";
  return std::nullopt;
}

}  // namespace catalog
