/*
 * Keeps running jobs in a list that copies of Activity share: start() builds an Entry, lists it
 * and hands the caller a TaskGuard on the same Entry. The guard writes progress into it, list()
 * copies it out as TaskInfo, and releasing the guard takes it off the list. A cancel request goes
 * the other way: under the list lock it sets the Entry's flag, and it takes effect only when the
 * job polls is_cancelled(). Counts and switches are atomics, so reporting progress takes no lock.
 */
#include "engine/session/activity.hpp"

#include <algorithm>
#include <limits>

#include "base/ledger.hpp"

namespace engine::activity {
namespace {

constexpr std::size_t kMaxChars = 200;

// Whole seconds and the remainder are converted apart, rounding down: 1,234,567,890 ns is 1 s and
// 234,567,890 ns, so 1000 + 234 = 1234 ms.
std::uint64_t age_ms(std::chrono::steady_clock::time_point started) {
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  auto u = static_cast<std::uint64_t>(ns);
  std::uint64_t secs = u / 1'000'000'000u;
  std::uint64_t rest = u % 1'000'000'000u;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > kMax / 1000u) return kMax;
  return secs * 1000u + rest / 1'000'000u;
}

}  // namespace

std::string_view unit_name(Unit unit) {
  switch (unit) {
    case Unit::bytes: return "bytes";
    case Unit::percent: return "percent";
    case Unit::count: break;
  }
  return "count";
}

// Steps over whole UTF-8 sequences so that a cut falls between characters: "aéb" with limit 2
// moves i to 1, then 3, and returns those 3 bytes. A text of exactly `limit` characters leaves the
// loop and comes back whole.
std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (chars == limit) return std::string(text.substr(0, i));
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A byte that can't lead a sequence counts as one character. The min below keeps i inside the
    // text when the last sequence is incomplete.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++chars;
  }
  return std::string(text);
}

json::Value TaskInfo::to_json() const {
  json::Object o;
  o.insert_or_assign("ageMs", age_ms);
  o.insert_or_assign("cancellable", cancellable);
  o.insert_or_assign("cancelling", cancelling);
  o.insert_or_assign("detail", detail);
  o.insert_or_assign("done", done);
  o.insert_or_assign("id", id);
  o.insert_or_assign("kind", kind);
  o.insert_or_assign("label", label);
  o.insert_or_assign("total", total);
  o.insert_or_assign("unit", std::string(unit_name(unit)));
  return json::Value(std::move(o));
}

// ---- Entry

Entry::Entry(std::uint64_t id, std::string_view kind, std::string_view label, Flag flag)
    : label_(truncate_chars(label, kMaxChars)),
      started_(std::chrono::steady_clock::now()),
      kind_(kind),
      id_(id),
      cancel_(std::move(flag)) {
  // Tests cancel_, because flag has been moved from by now.
  cancellable_.store(cancel_ != nullptr);
}

TaskInfo Entry::info() const {
  TaskInfo t;
  t.id = id_;
  t.kind = kind_;
  t.label = label_;
  t.done = done_.load();
  t.total = total_.load();
  std::uint8_t u = unit_.load();
  t.unit = u == 1 ? Unit::bytes : u == 2 ? Unit::percent : Unit::count;
  {
    std::lock_guard lock(detail_mutex_);
    t.detail = detail_;
    t.cancellable = cancel_ && cancellable_.load();
    t.cancelling = cancel_ && cancel_->load();
  }
  t.age_ms = age_ms(started_);
  return t;
}

void Entry::detail(std::string_view text) {
  std::string cut = truncate_chars(text, kMaxChars);
  std::lock_guard lock(detail_mutex_);
  detail_ = std::move(cut);
}

// Shares cancel_lock_ with request_cancel(): once a call with false returns, no later request sets
// the flag, though one that came first stays set. Without a flag, passing true changes nothing.
void Entry::set_cancellable(bool on) {
  std::lock_guard lock(cancel_lock_);
  cancellable_.store(on);
}

bool Entry::request_cancel() {
  {
    std::lock_guard lock(cancel_lock_);
    if (!cancel_ || !cancellable_.load()) return false;
    // Stored before the wake below, so a job that wakes up and polls finds the request. A repeated
    // request succeeds too.
    cancel_->store(true);
  }
  // Its work may be waiting for room in the memory budget.
  base::ledger::wake();
  return true;
}

// ---- Activity

Activity::Activity() : inner_(std::make_shared<Inner>()) {}

TaskGuard Activity::start(std::string_view kind, std::string_view label, CancelMode cancel) {
  // fetch_add returns the old value, so the first id is 1; 0 is not handed out even if the counter
  // wraps.
  std::uint64_t id = inner_->next_id.fetch_add(1) + 1;
  if (id == 0) id = std::numeric_limits<std::uint64_t>::max();
  Flag flag;
  switch (cancel.kind) {
    case CancelMode::Kind::no_flag: break;
    case CancelMode::Kind::new_flag: flag = std::make_shared<std::atomic<bool>>(false); break;
    case CancelMode::Kind::shared_flag:
      // A shared mode with a null flag gets a fresh one, so the task can still be cancelled.
      flag = cancel.flag ? cancel.flag : std::make_shared<std::atomic<bool>>(false);
      break;
  }
  auto entry = std::make_shared<Entry>(id, kind, label, std::move(flag));
  {
    std::lock_guard lock(inner_->entries_mutex);
    inner_->entries.push_back(entry);
  }
  return TaskGuard(*this, std::move(entry));
}

std::vector<TaskInfo> Activity::list() const {
  std::vector<TaskInfo> out;
  std::lock_guard lock(inner_->entries_mutex);
  out.reserve(inner_->entries.size());
  for (const auto& e : inner_->entries) out.push_back(e->info());
  return out;
}

std::vector<TaskInfo> Activity::running_cancellable() const {
  std::vector<TaskInfo> out;
  std::lock_guard lock(inner_->entries_mutex);
  for (const auto& e : inner_->entries) {
    // Both conditions are tested on one copy, the same one that is returned.
    TaskInfo t = e->info();
    if (t.cancellable && !t.cancelling) out.push_back(std::move(t));
  }
  return out;
}

std::expected<void, std::string> Activity::cancel(std::uint64_t id) const {
  std::lock_guard lock(inner_->entries_mutex);
  for (const auto& e : inner_->entries) {
    if (e->id() != id) continue;
    if (e->request_cancel()) return {};
    return std::unexpected(e->label_ + " can't be cancelled");
  }
  return std::unexpected("no task " + std::to_string(id));
}

std::uint64_t Activity::cancel_all() const {
  std::uint64_t n = 0;
  std::lock_guard lock(inner_->entries_mutex);
  for (const auto& e : inner_->entries) {
    // Tasks that are already cancelling are counted again.
    if (e->request_cancel()) ++n;
  }
  return n;
}

void Activity::remove(std::uint64_t id) const {
  std::lock_guard lock(inner_->entries_mutex);
  auto& v = inner_->entries;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const std::shared_ptr<Entry>& e) { return e->id() == id; }),
          v.end());
}

// ---- TaskGuard

TaskGuard::TaskGuard(Activity registry, std::shared_ptr<Entry> entry)
    : registry_(std::move(registry)), entry_(std::move(entry)) {}

// The guard's old task is removed before the new one is taken over. The self-check keeps a guard
// moved onto itself from dropping its own task.
TaskGuard& TaskGuard::operator=(TaskGuard&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

TaskGuard::~TaskGuard() { release(); }

// The null check makes a second release, or one on a moved-from guard, do nothing. The entry
// itself lives on while a TaskHandle holds it.
void TaskGuard::release() {
  if (entry_ && registry_.inner_) registry_.remove(entry_->id());
  entry_.reset();
}

// Needs a guard that still has its entry, so not after end() or a move. Total is stored first and
// info() loads done first, so a listing that shows this done has this total or a later one. A
// total of 0 means unknown and leaves done unlimited.
void TaskGuard::progress(std::uint64_t done, std::uint64_t total) {
  entry_->total_.store(total);
  entry_->done_.store(total != 0 && done > total ? total : done);
}

void TaskGuard::set_unit(Unit unit) { entry_->unit_.store(static_cast<std::uint8_t>(unit)); }

bool TaskGuard::is_cancelled() const { return entry_->cancel_ && entry_->cancel_->load(); }

}  // namespace engine::activity
