// The denoise step of every frame, the pace rule both AI steps share, and
// the formatters of sizes, licences, sentences and counts.
#include "ui/panels/denoise/denoise.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/app/app.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/panels/denoise/reads.hpp"

namespace ui::panels::denoise {
namespace {

using i18n::Locale;
using reads::fill;
using reads::is_true;

// A missing key, a negative number, a non-integer and an answer that is no object all count as 0.
std::uint64_t count_of(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return size_of(v).value_or(0);
}

}  // namespace

// ---- the pace rule

std::string_view scan_pace(const PaceInput& in) {
  // The order of the tests is the rule: window state beats recent input, and recent input beats
  // the caller's wish for full pace. At now = 10, input at 9.7 gives "pause", input and activity
  // at 8 give "light", and both at 5 give "full" or "normal". Exactly 0.4 s after input is no
  // longer a pause.
  if (in.minimised) return "light";
  if (!in.focused) return "normal";
  if (in.now - in.last_input < 0.4) return "pause";
  if (in.now - in.last_activity < 3.0) return "light";
  if (in.full) return "full";
  return "normal";
}

void note_activity(Ui& d, const gui::Context& ctx) {
  const gui::InputState& input = ctx.input();
  // A held button counts in every frame, so a long drag keeps the work paused even when no new
  // event arrives.
  bool busy = input.pointer.any_down();
  for (const gui::Event& e : input.raw.events)
    if (e.get<gui::Event::Text>() || e.get<gui::Event::Key>() || e.get<gui::Event::MouseWheel>()) busy = true;
  const bool scrolling = input.smooth_scroll_delta.x != 0 || input.smooth_scroll_delta.y != 0;
  // Smooth scrolling can run on after the wheel event. That tail moves only the activity time, so
  // it leads to "light" and does not prolong the "pause".
  if (busy) d.last_input_time = d.last_activity_time = input.time;
  else if (scrolling) d.last_activity_time = input.time;
}

std::string_view pace_of(const Ui& d, const gui::Context& ctx, bool full) {
  const gui::InputState& input = ctx.input();
  PaceInput in;
  in.minimised = input.raw.viewport.minimized.value_or(false);
  in.focused = input.focused;
  in.now = input.time;
  in.last_input = d.last_input_time;
  in.last_activity = d.last_activity_time;
  in.full = full;
  return scan_pace(in);
}

std::string_view face_scan_pace(const OmbrevalisApp& app) {
  // The frame's context is preferred, then the one held by the tasks; with neither there is no
  // window state or clock to judge by.
  const gui::Context* ctx = app.gui ? app.gui : app.tasks.context ? &*app.tasks.context : nullptr;
  if (!ctx) return "normal";
  const auto* settings = app.state.dialog ? app.state.dialog->get<state::dialogs::Settings>() : nullptr;
  const bool full = (settings && settings->page == "faces") || app.state.view == state::ViewMode::people;
  // Uses the activity times that the denoise pump records, so the face step depends on that pump
  // running each frame.
  return pace_of(app.denoise, *ctx, full);
}

// ---- the pump

PumpNext pump_next(double now, const json::Value& answer) {
  const json::Value* running = answer.is_object() ? answer.find("running") : nullptr;
  // Work in progress asks for a repaint as well, since an idle interface might otherwise draw no
  // frame in which to pump again. At now = 12.0 with 2 queued, the next run is due at 12.1.
  if ((running && running->is_object()) || count_of(answer, "queued") > 0) return {now + 0.1, 0.1};
  // Here and below no repaint is requested: the pump runs in whichever frame first comes after the
  // due time.
  if (is_true(answer.is_object() ? answer.find("active") : nullptr)) return {now + 0.5, std::nullopt};
  return {now + 1.0, std::nullopt};
}

bool store_answer(Ui& d, const json::Value& answer) {
  const std::uint64_t generation = count_of(answer, "generation");
  // Compared before the stored value is overwritten. The stored value starts at 0 and a missing
  // "generation" reads as 0, so such a first answer is no change.
  const bool changed = generation != d.denoise_seen_generation;
  d.denoise_seen_generation = generation;
  d.denoise_active = is_true(answer.is_object() ? answer.find("active") : nullptr);
  d.denoise_queued = count_of(answer, "queued");
  const json::Value* running = answer.is_object() ? answer.find("running") : nullptr;
  // Progress exists only while something runs; clearing it otherwise keeps an old bar from
  // lingering.
  if (running && running->is_object()) d.denoise_progress = std::pair{count_of(*running, "done"), count_of(*running, "total")};
  else d.denoise_progress.reset();
  return changed;
}

// Watching a, b and c, with a "running", b "installed" and c absent from the answer, leaves a in
// the list and returns b; c is dropped without notice. An answer without a list empties the watch.
std::vector<std::string> follow_downloads(std::vector<std::string>& watch, const json::Value& downloads) {
  const json::Value* list = downloads.is_object() ? downloads.find("downloads") : nullptr;
  std::vector<std::string> kept, finished;
  for (const std::string& id : watch) {
    const json::Value* found = nullptr;
    if (list && list->is_array())
      for (const json::Value& d : list->as_array()) {
        const json::Value* did = d.is_object() ? d.find("id") : nullptr;
        if (did && did->if_string() && *did->if_string() == id) {
          found = &d;
          break;
        }
      }
    if (!found) continue;
    const json::Value* st = found->find("state");
    const std::string* s = st ? st->if_string() : nullptr;
    if (!s) continue;
    // "done" stays watched, because only "installed" counts as finished. States not named here end
    // the watch without an announcement.
    if (*s == "done" || *s == "running" || *s == "installing") kept.push_back(id);
    else if (*s == "installed") finished.push_back(id);
  }
  watch = std::move(kept);
  return finished;
}

std::string installed_text() {
  return std::string(
      i18n::tr("The denoise model is installed and in use: the AI Denoise Amount slider under Detail now works"));
}

void pump(OmbrevalisApp& app, gui::Context& ctx) {
  Ui& d = app.denoise;
  const double now = ctx.input().time;
  poll_pick(app, ctx);
  // Downloads are followed in every frame, ahead of the time test below, so they do not wait for
  // the denoise pump.
  if (!d.denoise_watch.empty()) {
    auto r = app.session.execute("denoise.models.downloads", json::Value::object());
    if (!r) {
      // A failed query ends the watch, which stops this block from asking again each frame.
      d.denoise_watch.clear();
    } else {
      for (const std::string& id : follow_downloads(d.denoise_watch, *r)) {
        (void)app.session.execute("denoise.models.downloadCancel", json::Value(json::Object{{"id", id}}));
        // The raised generation marks the cached model list as outdated, and the flag does the
        // same for the work section's status.
        ++d.denoise_list_generation;
        d.status_stale = true;
        app.state.message = installed_text();
        app.toast_for(&ctx, installed_text(), 1.4);
      }
      // Keeps frames coming without user input, so a download's end is noticed within about 0.12
      // s.
      ctx.request_repaint_after(0.12);
    }
  }
  // Must come before the early return: a key pressed at 12.3 while the next run is due at 13.0
  // would otherwise go unrecorded.
  note_activity(d, ctx);
  if (now < d.denoise_next_pump) return;
  const auto* settings = app.state.dialog ? app.state.dialog->get<state::dialogs::Settings>() : nullptr;
  const std::string_view pace = pace_of(d, ctx, settings && settings->page == "denoise");
  auto r = app.session.execute("denoise.pump", json::Value(json::Object{{"pace", std::string(pace)}}));
  // On failure the counters and the due time stay as they were, so the next frame tries again.
  if (!r) return;
  // A new generation means a picture came or went: the views ask for
  // their renders again, whose keys follow the pictures.
  if (store_answer(d, *r)) ctx.request_repaint();
  const PumpNext next = pump_next(now, *r);
  d.denoise_next_pump = next.next;
  if (next.repaint_after) ctx.request_repaint_after(*next.repaint_after);
}

// ---- formatters

std::optional<std::uint64_t> size_of(const json::Value* v) {
  // The value may be held as unsigned or signed, so both are tried; negative numbers, fractions
  // and strings give none.
  if (!v) return std::nullopt;
  if (v->if_u64()) return *v->if_u64();
  if (v->if_i64() && *v->if_i64() >= 0) return static_cast<std::uint64_t>(*v->if_i64());
  return std::nullopt;
}

std::string mb(std::optional<std::uint64_t> bytes, Locale locale) {
  if (!bytes) return {};
  using i18n::SizeUnit;
  // Units are decimal and rounded to the nearest. Even 0 bytes show as 1 KB, and 999,600 bytes
  // show as 1000 KB, since the unit is chosen before rounding.
  if (*bytes < 1'000'000)
    return i18n::size_text(locale, std::to_string(std::max<std::uint64_t>(1, (*bytes + 500) / 1000)), SizeUnit::kilobytes);
  // One decimal below ten million: 2,340,000 gives 2.3. Above that whole megabytes are enough:
  // 10,600,000 gives 11.
  if (*bytes < 10'000'000) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(*bytes) / 1e6);
    return i18n::size_text(locale, buf, SizeUnit::megabytes);
  }
  return i18n::size_text(locale, std::to_string((*bytes + 500'000) / 1'000'000), SizeUnit::megabytes);
}

std::string mb(std::optional<std::uint64_t> bytes) { return mb(bytes, i18n::language()); }

std::string licence_line(const json::Value& model) {
  const json::Value* licence = model.is_object() ? model.find("licence") : nullptr;
  // A licence that is not an object is treated as missing, so both lookups below fall back to
  // their defaults.
  if (licence && !licence->is_object()) licence = nullptr;
  const json::Value* n = licence ? licence->find("name") : nullptr;
  const std::string name = n && n->if_string() && !n->if_string()->empty() ? *n->if_string() : "Unknown licence";
  const json::Value* c = licence ? licence->find("commercial") : nullptr;
  const std::string* commercial = c ? c->if_string() : nullptr;
  // Stands unless "commercial" is exactly "yes" or "no", so an absent or unfamiliar value never
  // reads as permission.
  std::string_view use = "terms unclear";
  if (commercial && *commercial == "no") use = "non-commercial use only";
  else if (commercial && *commercial == "yes")
    use = name.starts_with("GPL") ? "commercial use subject to GPL conditions" : "commercial use allowed";
  return std::string(i18n::tr(name)) + " · " + std::string(i18n::tr(use));
}

std::string sentence(std::string_view text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::int32_t start = 0, end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  // Both trims step by whole code points, so a character stored as a surrogate pair is not cut in
  // half.
  while (end > start) {
    const std::int32_t before = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(before))) break;
    end = before;
  }
  // Text of nothing but white space stays empty instead of becoming a lone full stop.
  if (start >= end) return {};
  const std::int32_t second = u.moveIndex32(start, 1);
  icu::UnicodeString first(u, start, second - start);
  // The root locale keeps "i" becoming "I" whatever the system language, where Turkish rules would
  // give a dotted capital. The result may be longer than its source ("ß" becomes "SS"), so the
  // rest is appended to it.
  first.toUpper(icu::Locale::getRoot());
  icu::UnicodeString out = first;
  out.append(u, second, end - second);
  std::string s;
  out.toUTF8String(s);
  // The full-width marks count as endings too, so a Chinese or Japanese sentence does not get a
  // second one.
  for (std::string_view end : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"})
    if (s.ends_with(end)) return s;
  // Chinese and Japanese end a sentence with their own full stop.
  return s + (i18n::uses_full_width_colon(i18n::language()) ? "\u3002" : ".");
}

std::string count(std::uint64_t n, std::string_view one, std::string_view other, Locale locale) {
  // The number serves twice: as a value to choose the plural form, and as text for the
  // placeholder.
  return fill(i18n::tr_count(locale, n, one, other), {std::to_string(n)});
}

std::string queued_text(std::uint64_t ahead, Locale locale) {
  return fill(i18n::tr(locale, "In line for AI Denoise ({} ahead)…"), {std::to_string(ahead)});
}

std::string making_text(std::uint64_t percent, Locale locale) {
  return fill(i18n::tr(locale, "Making the denoised picture… {}%"), {std::to_string(percent)});
}

std::pair<float, std::uint64_t> percent_of(std::uint64_t done, std::uint64_t total) {
  // An unknown total shows as no progress and avoids a division by zero.
  if (total == 0) return {0.0f, 0};
  // More done than expected, such as 130 of 120, is held at 1. The percent is rounded, so 5 of 8
  // gives 63, and 299 of 300 already gives 100.
  const float f = std::min(1.0f, static_cast<float>(done) / static_cast<float>(total));
  return {f, static_cast<std::uint64_t>(std::lround(f * 100.0f))};
}

}  // namespace ui::panels::denoise
