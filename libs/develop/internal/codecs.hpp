// Field codecs the develop descriptors share: fixed float arrays whose null
// elements read as a default (a NaN is written as null and must read back),
// and fixed arrays of elements read by another codec.
#pragma once

#include <array>
#include <string>

#include "json/record.hpp"

namespace develop::internal {

// read_f64_or reads a number, or `fallback` for null.
[[nodiscard]] inline json::Status read_f64_or(json::Reader& in, double& out, double fallback) {
  auto null = in.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out = fallback;
    return {};
  }
  return json::read_f64(in, out);
}

// FloatArray: exactly N numbers ("an array of length N"); a null element
// reads as Default::value(i).
struct ZeroDefault {
  static constexpr double value(std::size_t) { return 0.0; }
};

template <std::size_t N, class Default = ZeroDefault>
struct FloatArray {
  [[nodiscard]] static json::Status read(json::Reader& in, std::array<double, N>& a) {
    static const std::string expected = "an array of length " + std::to_string(N);
    auto form = in.begin(expected, false, true);
    if (!form) return std::unexpected(std::move(form.error()));
    json::Status body = [&]() -> json::Status {
      for (std::size_t i = 0; i < N; ++i) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(json::invalid_length(i, expected));
        if (auto st = read_f64_or(in, a[i], Default::value(i)); !st) return st;
      }
      return {};
    }();
    return in.end_array(std::move(body));
  }
  static void write(json::Writer& w, const std::array<double, N>& a) {
    w.begin_array();
    for (double v : a) w.f64(v);
    w.end_array();
  }
};

// FixedOf: exactly N elements read through codec C ("an array of length N").
template <std::size_t N, class C>
struct FixedOf {
  template <class V>
  [[nodiscard]] static json::Status read(json::Reader& in, std::array<V, N>& a) {
    static const std::string expected = "an array of length " + std::to_string(N);
    auto form = in.begin(expected, false, true);
    if (!form) return std::unexpected(std::move(form.error()));
    json::Status body = [&]() -> json::Status {
      for (std::size_t i = 0; i < N; ++i) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(json::invalid_length(i, expected));
        if (auto st = C::read(in, a[i]); !st) return st;
      }
      return {};
    }();
    return in.end_array(std::move(body));
  }
  template <class V>
  static void write(json::Writer& w, const std::array<V, N>& a) {
    w.begin_array();
    for (const V& v : a) C::write(w, v);
    w.end_array();
  }
};

}  // namespace develop::internal
