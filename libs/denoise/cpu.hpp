// The CPU tile executor of denoise networks: a network planned once for one
// tile side (values share a few float buffers by last use, each plane kept
// inside a frame of zeros one pixel wide, the weights re-laid for plain
// matrix products), then run tile by tile. A convolution works on bands of
// whole rows: one product per kernel position over the shifted framed
// planes, written straight into the output's planes (or, for few input
// planes, one product over their gathered shifted rows); 1 × 1 and
// transposed convolutions multiply the planes as they stand. A tile runs
// on its caller's thread alone: the layers, their bands and each product one
// after another (the tiles of a picture are what runs side by side), so a
// tile's result does not depend on the threads. It is the reference the GPU
// executor is measured against.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/default_init.hpp"
#include "denoise/net.hpp"
#include "denoise_core/run.hpp"

namespace denoise::cpu {

// A tensor's element count may be at most this (2^27), and so may a
// workspace's floats in all (512 MiB).
inline constexpr std::uint64_t MAX_ELEMENTS = 134217728;
inline constexpr std::uint64_t MAX_WORKING_FLOATS = 134217728;
inline constexpr std::uint64_t MAX_TILE = 2048;

// Tensor: where one value lives in a workspace: `channels` framed planes of
// (side + 2)² floats from float `offset` of its buffer (a joined pair of
// values may share one buffer, one after the other).
struct Tensor {
  std::uint64_t buffer = 0;
  std::uint64_t side = 0;
  std::uint64_t channels = 0;
  std::uint64_t offset = 0;
  bool operator==(const Tensor&) const = default;
};

struct Plan {
  net::Net net;
  std::vector<Tensor> tensors;
  std::vector<std::uint64_t> buffer_sizes;  // floats; buffer 0 holds the input
  // up_weights: per layer, a transposed convolution's weights as a
  // (4·cout) × cin row-major matrix (row co·4 + ky·2 + kx); none otherwise.
  std::vector<std::optional<std::vector<float>>> up_weights;
  // conv_weights: per layer, a banded convolution's weights as k² matrices
  // cout × cin, one per kernel position ky·k + kx; none otherwise.
  std::vector<std::optional<std::vector<float>>> conv_weights;
  // im2col_len: the floats of a band's copied input rows (or its gathered
  // rows and their product); product_len: those of a transposed
  // convolution's band product. A tile's bands run one after another, so
  // one band's scratch serves every layer.
  std::uint64_t im2col_len = 0;
  std::uint64_t product_len = 0;
};

// Band: how a layer on planes of side N is cut: `rows` whole rows at a time
// (about BAND_PIXELS pixels), reading `height` framed rows of `width` floats
// (the rows above and below and the frame columns beside); the band's
// product has `columns` columns, row r's pixels at r·width.
inline constexpr std::uint64_t BAND_PIXELS = 1024;
struct Band {
  std::uint64_t rows = 0, width = 0, height = 0, columns = 0;
};
Band band_of(std::uint64_t N);

// Product: the shape of one matrix product of a tile's run, C (m × n, row
// stride ldc) = A (m × k, dense) · B (k × n, row stride ldb), added to C
// when `accumulate`.
struct Product {
  std::uint64_t m = 0, k = 0, n = 0, ldb = 0, ldc = 0;
  bool accumulate = false;
  bool operator==(const Product&) const = default;
};

// Unset: an allocator whose values start unset (every float of a
// workspace is written before it is read), so a new workspace costs no
// pass over its memory.
template <class T>
using Unset = base::DefaultInit<T>;
using Floats = std::vector<float, Unset<float>>;

// Workspace: one tile's working memory, one block for all its buffers (a
// large block goes back to the system as soon as it is freed).
struct Workspace {
  Floats memory;
  std::vector<std::span<float>> buffers;
  std::span<float> im2col;
  std::span<float> product;
};

class NetRunner final : public denoise_core::run::TileRunner {
 public:
  // make: checks the tile contract (4 planes in, 3 planes at twice the side
  // out), plans the tensors and refuses plans over 512 MiB of working memory.
  static std::expected<NetRunner, net::NetError> make(const net::Net& net, std::uint64_t tile);

  std::expected<std::vector<float>, denoise_core::run::Error> run(std::span<const float> tile) const override;

  const Plan& plan() const { return *plan_; }
  // working_floats: the floats of one workspace.
  std::uint64_t working_floats() const;
  // products: the matrix products one tile's run makes, in order.
  std::vector<Product> products() const;
  // spare_count: idle workspaces kept between runs (0 or 1).
  std::size_t spare_count() const;

 private:
  struct Spare {
    std::mutex mutex;
    std::vector<Workspace> list;
  };
  explicit NetRunner(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)), spare_(std::make_shared<Spare>()) {}
  std::expected<Workspace, net::NetError> workspace() const;
  std::expected<void, net::NetError> execute(Workspace& ws, bool profile) const;
  std::shared_ptr<const Plan> plan_;
  std::shared_ptr<Spare> spare_;
};

// count: channels · side², refused when 0 or over MAX_ELEMENTS.
std::expected<std::uint64_t, net::NetError> count(std::uint64_t channels, std::uint64_t side);
// multiply: dst (m × n) = lhs (m × k) · rhs (k × n), row-major, overwriting
// dst; through OpenBLAS on the calling thread (tiles run side by side on
// the pool, each product on its own thread).
std::expected<void, net::NetError> multiply(std::span<const float> lhs, std::span<const float> rhs,
                                            std::span<float> dst, std::uint64_t m, std::uint64_t k, std::uint64_t n);
// multiply_plain: the same product as a plain loop, the tests' reference.
std::expected<void, net::NetError> multiply_plain(std::span<const float> lhs, std::span<const float> rhs,
                                            std::span<float> dst, std::uint64_t m, std::uint64_t k, std::uint64_t n);

}  // namespace denoise::cpu
