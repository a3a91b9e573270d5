// The recognition embedder: a loaded recognition model with its manifest,
// turning one aligned face picture into a unit-length face vector, and the
// self-test run on a model before it is installed or when it is tested.
//
//   auto e = faces::runtime::Embedder::load(path, manifest);  // or a RuntimeError
//   auto v = e->embed(rgb);   // width × height × 3 bytes
//   auto t = e->self_test();  // t.ok, t.checks
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "faces/manifest/manifest.hpp"
#include "faces/net/net.hpp"
#include "json/value.hpp"

namespace faces::runtime {

struct RuntimeError {
  enum class Kind : std::uint8_t { Load, Run, Input };
  Kind kind = Kind::Load;
  std::string message;
  std::string display() const;
  bool operator==(const RuntimeError&) const = default;
};

// net_message: a network error as the embedder words it.
std::string net_message(const net::NetError& e);

struct SelfTest {
  bool ok = false;
  double load_ms = 0;
  double embed_ms = 0;
  std::uint32_t dimension = 0;
  std::vector<std::pair<std::string, bool>> checks;
  json::Value to_json() const;
};

// noise_picture: n bytes of the self-test's fixed pseudo-random noise.
std::vector<std::uint8_t> noise_picture(std::size_t n);

class Embedder {
 public:
  static std::expected<Embedder, RuntimeError> load(const std::filesystem::path& path,
                                                    const manifest::ModelManifest& manifest);
  std::expected<std::vector<float>, RuntimeError> embed(std::span<const std::uint8_t> rgb) const;
  SelfTest self_test() const;

  const manifest::ModelManifest& manifest() const { return manifest_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t dim() const { return dim_; }
  double load_ms() const { return load_ms_; }

 private:
  Embedder() = default;
  manifest::ModelManifest manifest_;
  std::shared_ptr<const net::Net> net_;
  std::uint32_t width_ = 0, height_ = 0, dim_ = 0;
  double load_ms_ = 0;
};

}  // namespace faces::runtime
