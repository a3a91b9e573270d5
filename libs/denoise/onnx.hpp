// A denoise model file turned into the layer list the denoise executors
// run: same-size 1 × 1 and 3 × 3 convolutions (a LeakyRelu right after one
// is merged into it), 2 × 2 stride-2 max pooling and transposed
// convolutions, a channel Concat of two values feeding one convolution, and
// depth-to-space by 2 in CRD order. Nodes are taken in file order; anything
// else is refused, as unsupported or as invalid, with its own text.
//
//   auto net = denoise::onnx::read(path);  // or a NetError
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "denoise/net.hpp"
#include "denoise/onnx_proto.hpp"

namespace denoise::onnx {

std::expected<net::Net, net::NetError> read(const std::filesystem::path& path);
std::expected<net::Net, net::NetError> read_bytes(std::string_view bytes);

net::NetError unsupported(std::string text);
net::NetError invalid(std::string text);
// attr: the first attribute of that exact name.
std::optional<onnx_proto::AttributeProto> attr(const std::vector<onnx_proto::AttributeProto>& attributes,
                                               std::string_view name);
std::vector<std::int64_t> ints_or(const std::vector<onnx_proto::AttributeProto>& attributes, std::string_view name,
                                  const std::vector<std::int64_t>& fallback);
std::expected<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>, net::NetError> four(
    const std::vector<std::int64_t>& dims);
// floats: raw little-endian bytes as 32-bit floats (the length a multiple of 4).
std::vector<float> floats(std::string_view raw);

}  // namespace denoise::onnx
