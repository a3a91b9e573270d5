/*
 * Shares a strip's width among tabs and draws a single tab. fit cleans its inputs and tries the
 * cheapest answer first: natural widths, then squeezing every tab, then moving some to an overflow
 * button and squeezing the rest. squeeze finds the common cap by bisection, and Tab::show_at
 * handles interaction before painting.
 */
#include "quolm_ui/tabs.hpp"

#include <algorithm>
#include <cmath>

namespace quolm_ui::tabs {
namespace {

constexpr float kMax = 1'000'000.0f;

// Infinity becomes 0, not kMax, so a broken width takes no room.
float tame(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, kMax) : 0.0f; }

}  // namespace

std::vector<std::pair<std::size_t, float>> squeeze(const std::vector<float>& desired,
                                                   const std::vector<std::size_t>& indexes, float available,
                                                   float min_width) {
  auto w = [&](std::size_t i) { return i < desired.size() ? desired[i] : 0.0f; };
  float hi = min_width;
  for (std::size_t i : indexes) hi = std::max(hi, w(i));
  float lo = min_width;
  double total = 0;
  for (std::size_t i : indexes) total += w(i);
  float cap = hi;
  if (total > available) {
    // Bisection keeps lo at a cap that fits, unless even the minimums do not. For widths 200 and
    // 50 in 150 with minimum 40, it tries 120 (sum 170, too much), 80 (130, fits) and 100 (150,
    // fits), and stays at 100.
    for (int k = 0; k < 32; ++k) {
      float mid = lo + 0.5f * (hi - lo);
      double sum = 0;
      // A tab narrower than min_width keeps its own width, since the floor is the smaller of the
      // two.
      for (std::size_t i : indexes) sum += std::min(w(i), std::max(std::min(w(i), min_width), mid));
      if (static_cast<double>(available) >= sum) lo = mid;
      else hi = mid;
    }
    cap = lo;
  }
  std::vector<std::pair<std::size_t, float>> out;
  float remaining = available;
  for (std::size_t i : indexes) {
    float width = std::min(w(i), std::max(std::min(w(i), min_width), cap));
    // When the minimums exceed the room, earlier tabs are served first and later ones get what is
    // left, down to zero.
    width = std::min(width, remaining);
    remaining = std::max(remaining - width, 0.0f);
    out.emplace_back(i, width);
  }
  return out;
}

TabFit fit(const std::vector<float>& desired_in, std::size_t active, float available, float min_width,
           float overflow_button) {
  TabFit out;
  const float W = tame(available), M = tame(min_width);
  std::vector<float> w(desired_in.size());
  std::transform(desired_in.begin(), desired_in.end(), w.begin(), tame);
  const std::size_t n = w.size();
  if (n == 0) return out;
  double total = 0, minimums = 0;
  for (float x : w) {
    total += x;
    minimums += std::min(x, M);
  }
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  if (total <= W) {
    for (std::size_t i = 0; i < n; ++i) out.visible.emplace_back(i, w[i]);
    return out;
  }
  // A lone tab is cut to the strip even below its minimum, as an overflow menu would leave nothing
  // visible.
  if (n == 1) {
    out.visible.emplace_back(0, W);
    return out;
  }
  if (minimums <= W) {
    out.visible = squeeze(w, all, W, M);
    return out;
  }
  float button = std::min(tame(overflow_button), W);
  float room = W - button;
  // An index past the end counts as the last tab.
  std::size_t act = std::min(active, n - 1);
  std::vector<bool> chosen(n, false);
  chosen[act] = true;
  // The active tab is booked before the others and without checking room, which is what guarantees
  // it a place.
  double used = std::min(w[act], M);
  // The scan does not stop at a tab that fails to fit, so a narrower one further on can still be
  // shown.
  for (std::size_t i = 0; i < n; ++i) {
    if (i == act) continue;
    double add = std::min(w[i], M);
    if (used + add <= room) {
      chosen[i] = true;
      used += add;
    }
  }
  std::vector<std::size_t> shown;
  // Walking the indexes once more keeps both lists in strip order, although the active tab was
  // chosen first.
  for (std::size_t i = 0; i < n; ++i) (chosen[i] ? shown : out.overflow).push_back(i);
  out.visible = squeeze(w, shown, room, M);
  out.overflow_width = button;
  return out;
}

gui::Response Tab::show_at(gui::Ui& ui, gui::Rect& rect,
                           const std::function<void(const gui::Painter&, gui::Rect)>& paint) const {
  auto finite = [](gui::Pos2 p) { return std::isfinite(p.x) && std::isfinite(p.y); };
  bool valid = finite(rect.min) && finite(rect.max) && rect.width() > 0 && rect.width() <= kMax &&
               rect.height() > 0 && rect.height() <= kMax;
  // The caller's rectangle is overwritten too, so it can see that the tab was not placed.
  if (!valid) rect = gui::Rect(gui::pos2(0, 0), gui::pos2(0, 0));
  gui::Response r = ui.interact(rect, id, valid ? sense : gui::Sense::hover());
  // This comes before the early return so that an unusable tab still reports its label and
  // selection.
  r.widget_info(gui::Role::Button, label, std::nullopt, selected);
  if (!valid) return r;
  if (ui.is_visible()) {
    gui::Painter p = ui.painter().with_clip_rect(rect);
    p.rect_filled(rect, gui::CornerRadius(), selected || r.hovered ? active_fill : header_fill);
    if (paint) paint(p, rect);
    // shrink(2) takes 4 points from each dimension, so anything smaller would leave no inside for
    // the focus ring. It is drawn after paint to stay on top.
    if (r.has_focus && rect.width() > 4 && rect.height() > 4) {
      gui::Rect inner = rect.shrink(2);
      gui::Stroke s = focus_stroke.value_or(ui.visuals().selection.stroke);
      // A stroke thicker than half the shorter side would overlap itself: a tab 10 high has 6
      // inside, so 3 is the limit.
      s.width = std::min(s.width, 0.5f * std::min(inner.width(), inner.height()));
      if (std::isfinite(s.width) && s.width > 0) p.rect_stroke(inner, gui::CornerRadius(), s, gui::StrokeKind::Inside);
    }
  }
  return r;
}

}  // namespace quolm_ui::tabs
