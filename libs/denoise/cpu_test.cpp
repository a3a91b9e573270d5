#include "denoise/cpu.hpp"
#include "base/parallel.hpp"
#include "denoise/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <tuple>

namespace cpu_test {

using denoise::cpu::NetRunner;
using denoise::net::Net;
using denoise::net::Op;

Net must_net(std::uint64_t channels, std::vector<Op> ops) {
  auto n = Net::make(channels, std::move(ops));
  if (!n) ADD_FAILURE() << n.error().text();
  return std::move(*n);
}

// The final pair every runnable network ends in: 1 × 1 to 12 channels and
// depth-to-space; `from` is the value it reads with `cin` channels.
std::vector<Op> tail(std::uint64_t from, std::uint64_t cin, float w = 0.25f) {
  return {Op::conv(from, std::nullopt, cin, 12, 1, std::vector<float>(12 * cin, w), std::vector<float>(12, 0.0f)),
          Op::shuffle(from + 1)};
}

std::string build_error(const Net& net, std::uint64_t tile) {
  auto r = NetRunner::make(net, tile);
  return r ? std::string("(built)") : r.error().detail();
}

TEST(DenoiseCpu, TheContractIsCheckedWhenBuilding) {
  const Net plain = must_net(4, tail(0, 4));
  const std::string contract = "the tile or Bayer-to-RGB contract does not fit the network";
  EXPECT_EQ(build_error(plain, 0), contract);
  EXPECT_EQ(build_error(plain, 2049), contract);
  EXPECT_EQ(build_error(plain, 2048), "(built)");
  // Depth 2: multiples of 4 only.
  std::vector<Op> ops{Op::pool(0), Op::pool(1), Op::up(2, 4, 4, std::vector<float>(64), std::vector<float>(4)),
                      Op::up(3, 4, 4, std::vector<float>(64), std::vector<float>(4))};
  for (auto& op : tail(4, 4)) ops.push_back(op);
  const Net deep = must_net(4, ops);
  EXPECT_EQ(build_error(deep, 66), contract);
  EXPECT_EQ(build_error(deep, 64), "(built)");
  EXPECT_EQ(build_error(deep, 68), "(built)");
  // Ending in 4 channels, or at the input's side.
  EXPECT_EQ(build_error(must_net(4, {Op::conv(0, std::nullopt, 4, 16, 1, std::vector<float>(64), std::vector<float>(16)),
                                     Op::shuffle(1)}),
                        8),
            contract);
  EXPECT_EQ(build_error(must_net(4, {Op::conv(0, std::nullopt, 4, 3, 1, std::vector<float>(12), std::vector<float>(3))}), 8),
            contract);
  // Working memory: 120 planes of 1024² and the 12-channel tail pass 2^27 floats together.
  std::vector<Op> wide{Op::conv(0, std::nullopt, 4, 120, 3, std::vector<float>(120 * 36), std::vector<float>(120))};
  for (auto& op : tail(1, 120)) wide.push_back(op);
  EXPECT_EQ(build_error(must_net(4, wide), 1024), "the tile needs too much working memory");
  EXPECT_EQ(build_error(must_net(4, wide), 512), "(built)");
}

TEST(DenoiseCpu, BuffersAreSharedByLastUse) {
  // conv → conv → conv: buffer 1, then 0 (the input's, free after the first), then 1.
  std::vector<Op> ops;
  for (std::uint64_t i = 0; i < 3; ++i) {
    ops.push_back(Op::conv(i, std::nullopt, 4, 4, 3, std::vector<float>(144, 0.1f), std::vector<float>(4, 0.0f)));
  }
  for (auto& op : tail(3, 4)) ops.push_back(op);
  auto r = NetRunner::make(must_net(4, ops), 8);
  ASSERT_TRUE(r);
  const auto& t = r->plan().tensors;
  EXPECT_EQ(t[1].buffer, 1u);
  EXPECT_EQ(t[2].buffer, 0u);
  EXPECT_EQ(t[3].buffer, 1u);
  for (std::uint64_t i = 0; i < ops.size(); ++i) {
    EXPECT_NE(t[i + 1].buffer, t[ops[i].input].buffer) << "layer " << i;
  }
}

TEST(DenoiseCpu, LayerKindsCompute) {
  // A 3 × 3 convolution on a 1 × 1 tile sees zeros around: centre weight times input plus bias.
  // The network: conv 4→12 (k 3) then depth-to-space: output plane c, 2 × 2, is channels 4c … 4c + 3.
  std::vector<float> w(12 * 4 * 9, 0.0f), bias(12, 0.0f);
  for (std::uint64_t co = 0; co < 12; ++co) {
    w[(co * 4 + co % 4) * 9 + 4] = 1.0f + static_cast<float>(co);  // centre tap of input plane co % 4
    w[(co * 4 + co % 4) * 9 + 0] = 100.0f;                          // a corner tap: reads padding only
    bias[co] = 0.5f;
  }
  auto runner = NetRunner::make(must_net(4, {Op::conv(0, std::nullopt, 4, 12, 3, w, bias), Op::shuffle(1)}), 1);
  ASSERT_TRUE(runner);
  const std::vector<float> in{1.0f, 2.0f, 3.0f, 4.0f};
  auto out = runner->run(in);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 12u);
  for (std::uint64_t c = 0; c < 3; ++c) {
    for (std::uint64_t d = 0; d < 4; ++d) {
      const std::uint64_t co = 4 * c + d;
      EXPECT_FLOAT_EQ((*out)[c * 4 + d], (1.0f + static_cast<float>(co)) * in[co % 4] + 0.5f) << co;
    }
  }
  // A transposed convolution 4 → 3 as the last layer: input plane 0 feeds every output plane with
  // weights (a, b, c, d), so v becomes [[a·v + b, b·v + b], [c·v + b, d·v + b]].
  std::vector<float> uw(4 * 3 * 4, 0.0f);
  for (std::uint64_t co = 0; co < 3; ++co) {
    for (std::uint64_t k = 0; k < 4; ++k) uw[(0 * 3 + co) * 4 + k] = static_cast<float>(k + 1) * (co + 1);
  }
  auto upr = NetRunner::make(must_net(4, {Op::up(0, 4, 3, uw, {0.25f, 0.5f, 0.75f}, -0.5f)}), 1);
  ASSERT_TRUE(upr);
  auto up_out = upr->run(std::vector<float>{2.0f, 9.0f, 9.0f, 9.0f});
  ASSERT_TRUE(up_out);
  for (std::uint64_t co = 0; co < 3; ++co) {
    for (std::uint64_t k = 0; k < 4; ++k) {
      EXPECT_FLOAT_EQ((*up_out)[co * 4 + k], static_cast<float>(k + 1) * (co + 1) * 2.0f + 0.25f * (co + 1)) << co << k;
    }
  }
  // Leaky ReLU slope 0.01: −2 → −0.02; 0 and 3 unchanged. One input channel feeds output plane 0.
  std::vector<float> lw(4 * 3 * 4, 0.0f);
  for (std::uint64_t k = 0; k < 4; ++k) lw[k] = 1.0f;
  auto leaky = NetRunner::make(must_net(4, {Op::up(0, 4, 3, lw, {0.0f, 0.0f, 0.0f}, 0.01f)}), 2);
  ASSERT_TRUE(leaky);
  auto lo = leaky->run(std::vector<float>{-2.0f, 0.0f, 3.0f, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(lo);
  EXPECT_FLOAT_EQ((*lo)[0], -0.02f);
  EXPECT_FLOAT_EQ((*lo)[2], 0.0f);
  EXPECT_FLOAT_EQ((*lo)[5], -0.02f);
  EXPECT_FLOAT_EQ((*lo)[8], 3.0f);  // input pixel (0, 1) fills rows 2 … 3, columns 0 … 1
}

TEST(DenoiseCpu, ShuffleAndPoolArrange) {
  // pool → 1 × 1 identity onto 12 channels (plane i copies input plane i % 4) → shuffle → up identity.
  std::vector<float> w(12 * 4, 0.0f);
  for (std::uint64_t co = 0; co < 12; ++co) w[co * 4 + co % 4] = 1.0f;
  auto r = NetRunner::make(must_net(4, {Op::pool(0), Op::conv(1, std::nullopt, 4, 12, 1, w, std::vector<float>(12, 0.0f)),
                                        Op::shuffle(2), Op::up(3, 3, 3, [] {
                                          std::vector<float> u(36, 0.0f);
                                          for (std::uint64_t c = 0; c < 3; ++c) {
                                            for (std::uint64_t k = 0; k < 4; ++k) u[(c * 3 + c) * 4 + k] = 1.0f;
                                          }
                                          return u;
                                        }(), std::vector<float>(3, 0.0f))}),
                           2);
  ASSERT_TRUE(r);
  // Plane p of the 2 × 2 tile holds p·10 + {0, 1, 2, NaN-free 3}: the pool keeps the largest, p·10 + 3.
  std::vector<float> in(16);
  for (std::uint64_t p = 0; p < 4; ++p) {
    for (std::uint64_t i = 0; i < 4; ++i) in[p * 4 + i] = static_cast<float>(p * 10 + i);
  }
  auto out = r->run(in);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 48u);
  // After the shuffle plane 0 is the 2 × 2 [[p0, p1], [p2, p3]] of the pooled maxima; the up repeats each value in 2 × 2.
  const float want[4][4] = {{3, 3, 13, 13}, {3, 3, 13, 13}, {23, 23, 33, 33}, {23, 23, 33, 33}};
  for (std::uint64_t y = 0; y < 4; ++y) {
    for (std::uint64_t x = 0; x < 4; ++x) EXPECT_FLOAT_EQ((*out)[y * 4 + x], want[y][x]) << y << x;
  }
}

TEST(DenoiseCpu, RunRefusesBadTilesAndCachesOneWorkspace) {
  auto r = NetRunner::make(must_net(4, tail(0, 4)), 4);
  ASSERT_TRUE(r);
  const std::string bad = "the tile has the wrong size or non-finite values";
  std::vector<float> in(64, 0.5f);
  auto short_tile = r->run(std::span<const float>(in.data(), 63));
  ASSERT_FALSE(short_tile);
  EXPECT_EQ(short_tile.error(), denoise_core::run::Error::plain(bad));
  in[5] = std::nanf("");
  EXPECT_EQ(r->run(in).error().text(), bad);
  in[5] = INFINITY;
  EXPECT_EQ(r->run(in).error().text(), bad);
  EXPECT_EQ(r->spare_count(), 0u);  // nothing made for a refused tile
  in[5] = 0.5f;
  const auto a = r->run(in), b = r->run(in);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(r->spare_count(), 1u);
  std::thread t1([&] { EXPECT_TRUE(r->run(in)); }), t2([&] { EXPECT_TRUE(r->run(in)); });
  t1.join();
  t2.join();
  EXPECT_EQ(r->spare_count(), 1u);
  // A layer overflowing to infinity stops the run.
  auto huge = NetRunner::make(must_net(4, tail(0, 4, 3e38f)), 4);
  ASSERT_TRUE(huge);
  std::vector<float> big(64, 3e38f);
  const auto inf = huge->run(big);
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().text(), "the model could not run: not a valid network: the model produced non-finite values");
}

TEST(DenoiseCpu, MultiplyChecksItsSizes) {
  std::vector<float> a{1, 2, 3, 4, 5, 6}, b{1, 0, 0, 1, 1, 1}, d(4);
  ASSERT_TRUE(denoise::cpu::multiply(a, b, d, 2, 3, 2));
  EXPECT_EQ(d, (std::vector<float>{4, 5, 10, 11}));
  EXPECT_EQ(denoise::cpu::multiply(a, b, d, 2, 3, 3).error().detail(), "invalid matrix dimensions");
  EXPECT_EQ(denoise::cpu::count(0, 5).error().detail(), "a tensor has no size or is too large");
  EXPECT_FALSE(denoise::cpu::count(3, 1ull << 32));
  EXPECT_EQ(*denoise::cpu::count(2, 3), 18u);
}

TEST(DenoiseCpu, TheLibraryProductMatchesThePlainLoop) {
  for (const auto& [m, k, n] : std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{
           {1, 1, 1}, {12, 36, 256}, {7, 577, 33}, {64, 288, 100}}) {
    std::vector<float> a(m * k), b(k * n), fast(m * n, 9.0f), plain(m * n);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>((i * 7) % 13) / 13.0f - 0.5f;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>((i * 5) % 11) / 11.0f - 0.4f;
    ASSERT_TRUE(denoise::cpu::multiply(a, b, fast, m, k, n));
    ASSERT_TRUE(denoise::cpu::multiply_plain(a, b, plain, m, k, n));
    for (std::size_t i = 0; i < fast.size(); ++i) {
      EXPECT_NEAR(fast[i], plain[i], 1e-5f * static_cast<float>(k)) << m << "×" << k << "×" << n << " at " << i;
    }
  }
}

// The layers by their definitions, one output value at a time.
std::vector<std::vector<float>> reference(const Net& net, const std::vector<float>& tile, std::uint64_t side) {
  std::vector<std::vector<float>> v{tile};
  std::vector<std::uint64_t> sides{side};
  for (const Op& op : net.ops()) {
    const std::uint64_t N = sides[op.input];
    std::vector<float> in = v[op.input];
    if (op.joined) in.insert(in.end(), v[*op.joined].begin(), v[*op.joined].end());
    std::vector<float> out;
    std::uint64_t M = N;
    const auto slope = [&](float x) { return op.leaky && x < 0.0f ? *op.leaky * x : x; };
    switch (op.kind) {
      case Op::Kind::Conv: {
        const auto k = static_cast<std::int64_t>(op.k), n = static_cast<std::int64_t>(N);
        out.assign(op.cout * N * N, 0.0f);
        for (std::uint64_t co = 0; co < op.cout; ++co) {
          for (std::int64_t y = 0; y < n; ++y) {
            for (std::int64_t x = 0; x < n; ++x) {
              double sum = op.bias[co];
              for (std::uint64_t ci = 0; ci < op.cin; ++ci) {
                for (std::int64_t ky = 0; ky < k; ++ky) {
                  for (std::int64_t kx = 0; kx < k; ++kx) {
                    const std::int64_t sy = y + ky - k / 2, sx = x + kx - k / 2;
                    if (sy < 0 || sx < 0 || sy >= n || sx >= n) continue;
                    sum += static_cast<double>(op.weights[((co * op.cin + ci) * op.k + static_cast<std::uint64_t>(ky)) * op.k +
                                                          static_cast<std::uint64_t>(kx)]) *
                           in[(ci * N + static_cast<std::uint64_t>(sy)) * N + static_cast<std::uint64_t>(sx)];
                  }
                }
              }
              out[(co * N + static_cast<std::uint64_t>(y)) * N + static_cast<std::uint64_t>(x)] = slope(static_cast<float>(sum));
            }
          }
        }
        break;
      }
      case Op::Kind::Up:
        M = 2 * N;
        out.assign(op.cout * M * M, 0.0f);
        for (std::uint64_t co = 0; co < op.cout; ++co) {
          for (std::uint64_t Y = 0; Y < M; ++Y) {
            for (std::uint64_t X = 0; X < M; ++X) {
              double sum = op.bias[co];
              for (std::uint64_t ci = 0; ci < op.cin; ++ci) {
                sum += static_cast<double>(op.weights[((ci * op.cout + co) * 2 + Y % 2) * 2 + X % 2]) *
                       in[(ci * N + Y / 2) * N + X / 2];
              }
              out[(co * M + Y) * M + X] = slope(static_cast<float>(sum));
            }
          }
        }
        break;
      case Op::Kind::Pool: {
        M = N / 2;
        const std::uint64_t c = in.size() / (N * N);
        out.assign(c * M * M, 0.0f);
        for (std::uint64_t p = 0; p < c; ++p) {
          for (std::uint64_t y = 0; y < M; ++y) {
            for (std::uint64_t x = 0; x < M; ++x) {
              const float* q = in.data() + (p * N + 2 * y) * N + 2 * x;
              out[(p * M + y) * M + x] = std::max({q[0], q[1], q[N], q[N + 1]});
            }
          }
        }
        break;
      }
      case Op::Kind::Shuffle: {
        M = 2 * N;
        const std::uint64_t c = in.size() / (N * N) / 4;
        out.assign(c * M * M, 0.0f);
        for (std::uint64_t p = 0; p < c; ++p) {
          for (std::uint64_t Y = 0; Y < M; ++Y) {
            for (std::uint64_t X = 0; X < M; ++X) {
              out[(p * M + Y) * M + X] = in[((4 * p + 2 * (Y % 2) + X % 2) * N + Y / 2) * N + X / 2];
            }
          }
        }
        break;
      }
    }
    v.push_back(std::move(out));
    sides.push_back(M);
  }
  return v;
}

// U-shaped networks with few and many input planes, joined values, 1 × 1
// and transposed layers, on tiles whose planes take one band of rows,
// several, or several and a short last one. In the first, value 1 is joined
// twice (read from a copy of each band); in the second, once (the pair laid
// out together and read in place). The result is the same on one thread and
// on several.
TEST(DenoiseCpu, TheLayersComputeTheirDefinitionsAcrossBands) {
  std::mt19937 rng(7);
  using denoise::testing::random_conv;
  using denoise::testing::random_up;
  std::vector<Op> ops;
  ops.push_back(random_conv(rng, 0, std::nullopt, 4, 20, 3, 0.1f));   // 1
  ops.push_back(Op::pool(1));                                         // 2
  ops.push_back(random_conv(rng, 2, std::nullopt, 20, 24, 3, 0.2f));  // 3
  ops.push_back(random_conv(rng, 3, std::nullopt, 24, 24, 1, std::nullopt));  // 4
  ops.push_back(random_up(rng, 4, 24, 20));                           // 5
  ops.push_back(random_conv(rng, 5, std::uint64_t{1}, 40, 8, 3, 0.05f));  // 6
  std::vector<Op> once = ops;
  ops.push_back(random_conv(rng, 6, std::uint64_t{1}, 28, 12, 1, std::nullopt));  // 7
  ops.push_back(Op::shuffle(7));
  once.push_back(random_conv(rng, 6, std::nullopt, 8, 12, 1, std::nullopt));  // 7
  once.push_back(Op::shuffle(7));
  for (const auto& [net, together] : {std::pair{must_net(4, ops), false}, std::pair{must_net(4, once), true}}) {
    for (const std::uint64_t side : {16u, 48u, 80u}) {
      auto r = NetRunner::make(net, side);
      ASSERT_TRUE(r) << r.error().text();
      const auto& t = r->plan().tensors;
      EXPECT_EQ(t[1].buffer == t[5].buffer && t[1].offset == t[5].offset + 20 * (side + 2) * (side + 2), together);
      std::vector<float> in(4 * side * side);
      std::uniform_real_distribution<float> d(-1.0f, 1.0f);
      for (float& x : in) x = d(rng);
      auto out = r->run(in);
      ASSERT_TRUE(out) << out.error().text();
      const auto want = reference(net, in, side).back();
      ASSERT_EQ(out->size(), want.size());
      float worst = 0;
      for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs((*out)[i] - want[i]));
      EXPECT_LT(worst, 1e-4f) << side;
      const base::ThreadLimit one(1);
      EXPECT_EQ(r->run(in), out) << side;
    }
  }
}

}  // namespace cpu_test
