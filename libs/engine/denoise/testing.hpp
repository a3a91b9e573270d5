// Denoise models the tests write: a small network the CPU runner reads and
// the manifest that goes beside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "denoise_core/manifest.hpp"
#include "faces/testing/onnx_writer.hpp"

namespace engine::denoise::testing {

// model_bytes: a 1 × 1 convolution from the four Bayer planes to 12
// channels, then depth-to-space: red, the mean of the greens and blue.
// With `smooth`, two 3 × 3 means of each plane come first, so that a
// self-test sees less noise than it was given.
inline std::string model_bytes(bool smooth = false) {
  namespace w = faces::testing;
  w::Proto g;
  g.msg(11, w::value_info("x", 1, {1, 4, "H", "W"}));
  g.msg(12, w::value_info("y", 1, {1, 3, "H", "W"}));
  std::vector<float> weights(48, 0.0f);
  for (int k = 0; k < 4; ++k) {
    weights[(0 * 4 + k) * 4 + 0] = 1.0f;
    weights[(1 * 4 + k) * 4 + 1] = 0.5f;
    weights[(1 * 4 + k) * 4 + 2] = 0.5f;
    weights[(2 * 4 + k) * 4 + 3] = 1.0f;
  }
  std::string input = "x";
  if (smooth) {
    std::vector<float> blur(4 * 4 * 9, 0.0f);
    for (int c = 0; c < 4; ++c) {
      for (int k = 0; k < 9; ++k) blur[(c * 4 + c) * 9 + k] = 1.0f / 9;
    }
    g.msg(5, w::weight_f32("b", {4, 4, 3, 3}, blur));
    g.msg(1, w::node("Conv", {"x", "b"}, {"m0"}, {w::attr_ints("pads", {1, 1, 1, 1})}));
    g.msg(1, w::node("Conv", {"m0", "b"}, {"m"}, {w::attr_ints("pads", {1, 1, 1, 1})}));
    input = "m";
  }
  g.msg(5, w::weight_f32("t", {12, 4, 1, 1}, weights));
  g.msg(1, w::node("Conv", {input, "t"}, {"c"}));
  g.msg(1, w::node("DepthToSpace", {"c"}, {"y"}, {w::attr_int("blocksize", 2), w::attr_string("mode", "CRD")}));
  return w::model(g);
}

// manifest: the manifest of a test model with the given id.
inline denoise_core::manifest::DenoiserManifest manifest(std::string id, std::optional<std::string> sha256 = {}) {
  denoise_core::manifest::DenoiserManifest m;
  m.id = std::move(id);
  m.name = "Test " + m.id;
  m.version = "1";
  m.licence.name = "MIT";
  m.licence.notice = "test";
  m.provenance = "made by the test";
  m.tile = 64;
  m.overlap = 16;
  m.sha256 = std::move(sha256);
  return m;
}

}  // namespace engine::denoise::testing
