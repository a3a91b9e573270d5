// Helpers for engine tests: sessions over small catalogs and JSON literals.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "catalog/testing.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"
#include "json/read.hpp"

namespace engine::testing {

// j: a JSON value from text (a test failure when it does not parse).
inline json::Value j(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + v.error().message());
  return std::move(*v);
}

inline PhotoId P(std::uint64_t id) { return PhotoId{id}; }

// result_text: a command's answer as JSON text, or "error: " and its text.
inline std::string result_text(const Result& r) { return r ? json::to_text(*r) : "error: " + r.error().message(); }

// session_with: a session whose catalog holds photos 1..n (images under
// /Photos/2024, captured on distinct days).
inline Session session_with(std::uint64_t n) {
  Session s;
  for (std::uint64_t i = 1; i <= n; ++i) catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(i)});
  return s;
}

// exposure_of: the photo's exposure slider.
inline double exposure_of(const Session& s, std::uint64_t id) { return s.catalog.photo(P(id))->develop->light.exposure; }

// with_exposure: a shared copy of the photo's settings with another exposure.
inline Settings with_exposure(const Session& s, std::uint64_t id, double ev) {
  auto copy = *s.catalog.photo(P(id))->develop;
  copy.light.exposure = ev;
  return catalog::model::make_settings(std::move(copy));
}

}  // namespace engine::testing
