/*
 * Checks the network rules with small hand-built layer lists: which lists Net::make accepts, the
 * text of its error when it refuses one, the shapes it computes and the tile sides those shapes
 * allow. Refusals of whole lists run through one table, where error_of turns the outcome into a
 * string so that accepted and refused lists compare alike. check_weights is also called directly,
 * because its running total can then start near the limit without a list of that size.
 */
#include "denoise/net.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace net_test {

using denoise::net::Net;
using denoise::net::NetError;
using denoise::net::Op;
using denoise::net::Shape;

// Fills weights and biases to exactly the lengths the arguments imply, so a case built from it
// differs from a valid layer just where it means to: conv_of(0, 4, 4, 3) holds 4 × 4 × 9 = 144
// weights and 4 biases.
Op conv_of(std::uint64_t input, std::uint64_t cin, std::uint64_t cout, std::uint64_t k = 1,
           std::optional<std::uint64_t> joined = std::nullopt) {
  return Op::conv(input, joined, cin, cout, k, std::vector<float>(cout * cin * k * k, 0.5f),
                  std::vector<float>(cout, 0.0f));
}

std::string error_of(std::uint64_t channels, std::vector<Op> ops) {
  auto net = Net::make(channels, std::move(ops));
  return net ? std::string("(accepted)") : net.error().detail();
}

TEST(DenoiseNet, MakeRefusesWhatExecutorsCannotTrust) {
  auto nan_bias = conv_of(0, 4, 4);
  nan_bias.bias[2] = std::nanf("");
  auto inf_slope = conv_of(0, 4, 4);
  inf_slope.leaky = std::numeric_limits<float>::infinity();
  auto short_bias = conv_of(0, 4, 4);
  short_bias.bias.pop_back();
  struct Case {
    const char* name;
    std::uint64_t channels;
    std::vector<Op> ops;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"no channels", 0, {Op::pool(0)}, "the input has no channels or too many"});
  cases.push_back({"too many channels", 4097, {Op::pool(0)}, "the input has no channels or too many"});
  cases.push_back({"most channels", 4096, {Op::pool(0)}, "(accepted)"});
  cases.push_back({"no layers", 4, {}, "the network has no layers or too many"});
  // 513 is one above MAX_LAYERS; each layer reads value 0, whose 4 channels suit a shuffle, so
  // just the count is wrong.
  cases.push_back({"too many layers", 4, std::vector<Op>(513, Op::shuffle(0)), "the network has no layers or too many"});
  // Layer 0 writes value 1, so reading value 1 would be reading itself.
  cases.push_back({"reads its own output", 4, {Op::pool(1)}, "layer 0 reads tensor 1, which does not exist yet"});
  // The channels do add up, 4 + 4 = 8, but value 1 is at level 1 after the pool and value 0 at
  // level 0.
  cases.push_back({"joins two levels", 4, {Op::pool(0), conv_of(1, 8, 4, 1, 0)},
                   "layer 1 joins tensors of different resolutions"});
  cases.push_back({"kernel of 5", 4, {conv_of(0, 4, 4, 5)},
                   "layer 0: a convolution of 4 to 4 channels with a 5-wide kernel does not fit"});
  cases.push_back({"channels do not add up", 4, {conv_of(0, 5, 4)},
                   "layer 0: a convolution of 5 to 4 channels with a 1-wide kernel does not fit"});
  cases.push_back({"joined channels add up", 4, {conv_of(0, 4, 4), conv_of(1, 8, 4, 3, 0)}, "(accepted)"});
  cases.push_back({"short bias", 4, {short_bias}, "layer 0: the weights are not the size its shape needs"});
  cases.push_back({"NaN bias", 4, {nan_bias}, "layer 0: a weight is not a finite number"});
  cases.push_back({"infinite slope", 4, {inf_slope}, "layer 0: a weight is not a finite number"});
  // 8 × 4 × 2 × 2 = 128 weights suit the layer's own shape; the mismatch is with the 4-channel
  // input.
  cases.push_back({"up of wrong input", 4, {Op::up(0, 8, 4, std::vector<float>(128), std::vector<float>(4))},
                   "layer 0: a transposed convolution of 8 to 4 channels does not fit"});
  cases.push_back({"up weights short", 4, {Op::up(0, 4, 4, std::vector<float>(63), std::vector<float>(4))},
                   "layer 0: the weights are not the size its shape needs"});
  cases.push_back({"shuffle of 6", 4, {conv_of(0, 4, 6), Op::shuffle(1)},
                   "layer 1: depth-to-space needs a multiple of 4 channels"});
  // The layers are moved out of each case, while its name and wanted text stay for the comparison.
  for (auto& c : cases) EXPECT_EQ(error_of(c.channels, std::move(c.ops)), c.want) << c.name;
}

TEST(DenoiseNet, TheWeightTotalIsBounded) {
  // Earlier layers have used the budget but for 12 values: a layer of 8
  // weights and 4 biases reaches it exactly; with one value less left it
  // passes it, though it is small itself.
  std::uint64_t total = denoise::net::MAX_WEIGHTS - 12;
  const std::vector<float> w(8, 0.0f), b(4, 0.0f);
  EXPECT_TRUE(denoise::net::check_weights(0, w, w.size(), b, 4, std::nullopt, total));
  EXPECT_EQ(total, denoise::net::MAX_WEIGHTS);
  total = denoise::net::MAX_WEIGHTS - 11;
  const auto second = denoise::net::check_weights(1, w, w.size(), b, 4, std::nullopt, total);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().detail(), "the network has too many weights");
  EXPECT_EQ(second.error().text(), "not a valid network: the network has too many weights");
  EXPECT_EQ(NetError::unsupported("x").text(), "not supported by the denoise runners: x");
  // An overflowed expected count never matches.
  std::uint64_t t = 0;
  // Both vectors are empty and cout is 0, so the lengths agree and nothing but the missing count
  // can cause the refusal.
  EXPECT_FALSE(denoise::net::check_weights(0, {}, std::nullopt, {}, 0, std::nullopt, t));
}

TEST(DenoiseNet, ShapesAndTiles) {
  auto one = Net::make(4, {Op::shuffle(0)});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->shapes(), (std::vector<Shape>{{4, 0}, {1, -1}}));
  // No value lies above level 0, so no side ever has to halve and odd sides fit too.
  for (std::uint64_t t : {1, 2, 3, 7}) EXPECT_TRUE(one->fits_tile(t)) << t;
  EXPECT_FALSE(one->fits_tile(0));
  // Levels 0, 1, 2, 1, 0, -1.
  auto deep = Net::make(4, {Op::pool(0), Op::pool(1), Op::up(2, 4, 4, std::vector<float>(64), std::vector<float>(4)),
                            Op::up(3, 4, 4, std::vector<float>(64), std::vector<float>(4)),
                            Op::up(4, 4, 12, std::vector<float>(192), std::vector<float>(12))});
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->shapes().back(), (Shape{12, -1}));
  // The deepest level is 2, so the side must divide by 2^2 = 4: 64 does, while 6 halves to 3 and
  // cannot halve again.
  EXPECT_TRUE(deep->fits_tile(4));
  EXPECT_TRUE(deep->fits_tile(64));
  EXPECT_FALSE(deep->fits_tile(2));
  EXPECT_FALSE(deep->fits_tile(6));
  // A result at the input's side fits no tile.
  auto flat = Net::make(4, {conv_of(0, 4, 3)});
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->fits_tile(16));
}

}  // namespace net_test
