// The ONNX model probe: a model file's declared interface (inputs, outputs,
// default-domain opset, producer) read from its protocol-buffer encoding
// without reading the weights, which are passed over by position.
//
//   auto info = faces::onnx::probe_path(path);  // or a ProbeError
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "faces/onnx/walker.hpp"

namespace faces::onnx {

inline constexpr std::uint64_t kMaxModelBytes = 536'870'912;

struct Dim {
  struct Fixed {
    std::int64_t value;
    bool operator==(const Fixed&) const = default;
  };
  struct Named {
    std::string name;
    bool operator==(const Named&) const = default;
  };
  std::variant<Fixed, Named> value;
  bool operator==(const Dim&) const = default;
};

struct TensorInfo {
  std::string name;
  std::uint32_t elem_type = 0;
  std::vector<Dim> dims;
};

struct OnnxInfo {
  std::optional<std::int64_t> opset;
  std::string producer;
  std::vector<TensorInfo> inputs;
  std::vector<TensorInfo> outputs;
  // external_weights: where the first weight kept outside the file lies
  // (its "location", empty when it names none); none when every weight is
  // in the file.
  std::optional<std::string> external_weights;
};

Result<OnnxInfo> probe_reader(std::string_view bytes);
Result<OnnxInfo> probe_path(const std::filesystem::path& path);

// type_proto reads one TypeProto ending at `end` into `info`.
Result<void> type_proto(Walker& w, std::uint64_t end, TensorInfo& info);
// value_info reads one ValueInfoProto ending at `end`.
Result<TensorInfo> value_info(Walker& w, std::uint64_t end);

}  // namespace faces::onnx
