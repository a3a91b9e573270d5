// What to make of a model file without a manifest: a model the program
// already knows, a draft manifest for a recognition network of the usual
// kind (with the assumptions it rests on), or the reason it cannot be used.
//
//   auto v = faces::suggest::suggest_with(info, sha256, size, "model.onnx", catalogue);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "faces/known.hpp"
#include "faces/manifest/manifest.hpp"
#include "faces/onnx/probe.hpp"

namespace faces::suggest {

struct Known {
  manifest::ModelManifest manifest;
};
struct Draft {
  manifest::ModelManifest manifest;
  std::array<std::string, 3> assumptions;
};
struct Unsupported {
  std::string reason;
};
using Verdict = std::variant<Known, Draft, Unsupported>;

Verdict suggest_with(const onnx::OnnxInfo& info, std::string_view sha256, std::uint64_t size,
                     std::string_view file_name, const std::vector<manifest::ModelManifest>& catalogue);
// suggest_with another table of known models (tests pin one).
Verdict suggest_with(const onnx::OnnxInfo& info, std::string_view sha256, std::uint64_t size,
                     std::string_view file_name, const std::vector<manifest::ModelManifest>& catalogue,
                     const known::Table& known);
std::string display_name(std::string_view file_name);
// distinct_name: the display name with the first 8 hex digits of the file's
// SHA-256 after the stem ("detector 6c30cac8 (your model)"), which tells
// files of one name apart.
std::string distinct_name(std::string_view file_name, std::string_view sha256);
std::string make_id(std::string_view file_name, std::string_view sha256);

}  // namespace faces::suggest
