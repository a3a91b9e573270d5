// segment::weights: the model's weight file (safetensors) and the weight
// sources every model part is built from.
//
// Weights::open checks and indexes the file's header once and keeps the file
// open; every tensor is read from the file when it is asked for, one seek
// and one exact read into a buffer of its own size, and nothing is cached.
// Only 32-bit float tensors are accepted.
//
// A Source is positioned at a dotted prefix: source.pp("layers").pp("0")
// serves "layers.0.<name>". Asking for a tensor passes its expected shape;
// a stored tensor of another shape is refused. The tensors are 32-bit floats
// on the CPU, the only element type and device of the tensor layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "segment/error.hpp"
#include "segment/tensor/tensor.hpp"

namespace segment::weights {

using tensor::Shape;
using tensor::Tensor;

// Largest header accepted (100 MiB).
inline constexpr std::uint64_t kMaxHeader = 104857600;

struct Entry {
  Shape shape;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

class Weights {
 public:
  // open: the file's index, or the model message saying why it is refused.
  static std::expected<std::shared_ptr<Weights>, Error> open(const std::filesystem::path& path);
  // parse_index: the checks and index of a file's header (N bytes), for a
  // file of `file_size` bytes shown as `shown` in messages.
  static std::expected<std::unordered_map<std::string, Entry>, Error> parse_index(std::string_view header,
                                                                                 std::uint64_t file_size,
                                                                                 const std::string& shown);
  ~Weights();
  Weights(const Weights&) = delete;
  Weights& operator=(const Weights&) = delete;

  const std::unordered_map<std::string, Entry>& index() const { return index_; }
  std::uint64_t data_start() const { return data_start_; }
  // read: the tensor's bytes as floats (a tensor-library error on failure).
  std::expected<Tensor, Error> read(const std::string& name) const;

 private:
  Weights() = default;
  std::unordered_map<std::string, Entry> index_;
  mutable std::mutex lock_;
  std::FILE* file_ = nullptr;
  std::uint64_t data_start_ = 0;
};

// Provider: what a weight source asks for its tensors, by full name.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::expected<Tensor, Error> get(const Shape& expected, const std::string& name) = 0;
  virtual std::expected<Tensor, Error> get_unchecked(const std::string& name) = 0;
  virtual bool contains_tensor(const std::string& name) const = 0;
};

// Backend: the provider over an open weight file.
class Backend final : public Provider {
 public:
  explicit Backend(std::shared_ptr<Weights> weights) : weights_(std::move(weights)) {}
  std::expected<Tensor, Error> get(const Shape& expected, const std::string& name) override;
  std::expected<Tensor, Error> get_unchecked(const std::string& name) override;
  bool contains_tensor(const std::string& name) const override;

 private:
  std::shared_ptr<Weights> weights_;
};

// Source: a provider positioned at a prefix.
class Source {
 public:
  explicit Source(std::shared_ptr<Provider> provider, std::string prefix = {})
      : provider_(std::move(provider)), prefix_(std::move(prefix)) {}
  // pp: the source one dotted segment deeper.
  Source pp(const std::string& segment) const;
  Source pp(std::size_t index) const { return pp(std::to_string(index)); }
  std::string full_name(const std::string& name) const;
  std::expected<Tensor, Error> get(const Shape& expected, const std::string& name) const;
  std::expected<Tensor, Error> get_unchecked(const std::string& name) const;
  bool contains_tensor(const std::string& name) const;
  const std::string& prefix() const { return prefix_; }

 private:
  std::shared_ptr<Provider> provider_;
  std::string prefix_;
};

}  // namespace segment::weights
