/*
 * Checks constant folding at two levels: on graphs of a node or a few nodes handed straight to
 * shape::fold, and on whole networks prepared by Net::create and then run. The small cases share
 * one convention: the graph's input is `x`, its output is `y`, and folded_value turns the outcome
 * into a string, so success, a node left for the executor and an error are all compared the same
 * way. The network tests look at which nodes remain after preparation and then at output shapes
 * and values, so a wrong folded constant shows up as a wrong result.
 */
#include "faces/net/fold.hpp"

#include <gtest/gtest.h>

#include "faces/net/net.hpp"
#include "faces/testing/yunet2023_net.hpp"

namespace face_fold_test {
namespace {

using faces::graph::Attr;
using faces::graph::Graph;
using faces::graph::Node;
using faces::graph::Weight;
using I64s = std::vector<std::int64_t>;
using F32s = std::vector<float>;
namespace shape = faces::net::shape;

// Dimensions come first here, although Weight takes its data first. Empty dimensions mean a scalar
// holding one value, as in iw({}, {5}).
Weight iw(std::vector<std::uint64_t> dims, I64s v) { return Weight{std::move(v), std::move(dims)}; }
Weight fw(std::vector<std::uint64_t> dims, F32s v) { return Weight{std::move(v), std::move(dims)}; }

// folded_value: the weight node `y` became, or the error's text.
std::string folded_value(std::vector<Node> nodes, std::map<std::string, Weight, std::less<>> w,
                         const std::vector<std::size_t>& input, Weight* out) {
  Graph g;
  g.nodes = std::move(nodes);
  // `x` is declared without dimensions, so the only size fold can learn is the `input` argument.
  g.inputs = {{"x", {}}};
  g.outputs = {"y"};
  g.weights = std::move(w);
  auto f = shape::fold(std::move(g), input);
  // An error from fold covers the whole graph, and its text stands in for the result.
  if (!f) return f.error().message;
  const auto it = f->graph.weights.find("y");
  // This is no error: the node producing `y` was left in the graph. `out` is not written on this
  // path or on the error path.
  if (it == f->graph.weights.end()) return "not folded";
  *out = it->second;
  return "ok";
}

Attr ai(std::int64_t v) { return Attr{Attr::Int{v}}; }
Attr ais(I64s v) { return Attr{Attr::Ints{std::move(v)}}; }

// Each operator on constants against the values numpy gives for the same
// arrays (worked out by hand here: shapes, broadcasting, negative indices
// and axes, clamped slices, truncating integer division).
TEST(FaceFolding, OperatorsOnConstants) {
  // An empty `input` marks a case that must fold without knowing the network's input size.
  struct Case {
    std::string what;
    std::vector<Node> nodes;
    std::map<std::string, Weight, std::less<>> weights;
    std::vector<std::size_t> input;
    Weight want;
  };
  const Weight m23 = iw({2, 3}, {1, 2, 3, 4, 5, 6});
  // Some expected values traced: Gather on axis 1 of {{1, 2, 3}, {4, 5, 6}} with indices 2, 0
  // picks {3, 1} and {6, 4}. The backwards Slice of {1, 3, 8, 4} starts at -1, which is index 3,
  // its end -10 clamps to before the first element, and step -2 visits indices 3 and 1, giving {4,
  // 3}. Mul scales the columns by 2, 0 and -1.
  const Case cases[] = {
      {"Shape of the input", {Node{"Shape", {"x"}, {"y"}, {}}}, {}, {1, 3, 640, 480}, iw({4}, {1, 3, 640, 480})},
      {"Shape start and end", {Node{"Shape", {"x"}, {"y"}, {{"start", ai(-2)}}}}, {}, {1, 3, 64, 48}, iw({2}, {64, 48})},
      {"Shape of a computed value",
       {Node{"Relu", {"x"}, {"r"}, {}}, Node{"Transpose", {"r"}, {"t"}, {{"perm", ais({0, 2, 3, 1})}}},
        Node{"Shape", {"t"}, {"y"}, {}}},
       {},
       {1, 3, 8, 4},
       iw({4}, {1, 8, 4, 3})},
      {"Gather a scalar", {Node{"Gather", {"s", "i"}, {"y"}, {}}}, {{"s", iw({4}, {1, 3, 8, 4})}, {"i", iw({}, {-1})}}, {}, iw({}, {4})},
      {"Gather rows on axis 1", {Node{"Gather", {"m", "i"}, {"y"}, {{"axis", ai(1)}}}}, {{"m", m23}, {"i", iw({2}, {2, 0})}}, {}, iw({2, 2}, {3, 1, 6, 4})},
      {"Unsqueeze", {Node{"Unsqueeze", {"s"}, {"y"}, {{"axes", ais({0, -1})}}}}, {{"s", iw({}, {5})}}, {}, iw({1, 1}, {5})},
      {"Unsqueeze by input", {Node{"Unsqueeze", {"s", "ax"}, {"y"}, {}}}, {{"s", iw({2}, {5, 6})}, {"ax", iw({1}, {1})}}, {}, iw({2, 1}, {5, 6})},
      {"Squeeze", {Node{"Squeeze", {"s"}, {"y"}, {}}}, {{"s", iw({1, 2, 1}, {5, 6})}}, {}, iw({2}, {5, 6})},
      {"Concat", {Node{"Concat", {"p", "q", "r"}, {"y"}, {{"axis", ai(0)}}}}, {{"p", iw({1}, {1})}, {"q", iw({1}, {-1})}, {"r", iw({1}, {10})}}, {}, iw({3}, {1, -1, 10})},
      {"Concat on axis -1", {Node{"Concat", {"m", "m"}, {"y"}, {{"axis", ai(-1)}}}}, {{"m", m23}}, {}, iw({2, 6}, {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6})},
      {"Cast to float", {Node{"Cast", {"s"}, {"y"}, {{"to", ai(1)}}}}, {{"s", iw({2}, {40, 40})}}, {}, fw({2}, {40, 40})},
      {"Cast to int64 truncates", {Node{"Cast", {"f"}, {"y"}, {{"to", ai(7)}}}}, {{"f", fw({2}, {2.9f, -2.9f})}}, {}, iw({2}, {2, -2})},
      {"Slice", {Node{"Slice", {"s", "b", "e"}, {"y"}, {}}}, {{"s", iw({4}, {1, 3, 8, 4})}, {"b", iw({1}, {2})}, {"e", iw({1}, {INT64_MAX})}}, {}, iw({2}, {8, 4})},
      {"Slice backwards with a step", {Node{"Slice", {"s", "b", "e", "ax", "st"}, {"y"}, {}}}, {{"s", iw({4}, {1, 3, 8, 4})}, {"b", iw({1}, {-1})}, {"e", iw({1}, {-10})}, {"ax", iw({1}, {0})}, {"st", iw({1}, {-2})}}, {}, iw({2}, {4, 3})},
      {"Slice by attributes", {Node{"Slice", {"m"}, {"y"}, {{"starts", ais({1})}, {"ends", ais({3})}, {"axes", ais({1})}}}}, {{"m", m23}}, {}, iw({2, 2}, {2, 3, 5, 6})},
      {"Mul broadcasts", {Node{"Mul", {"m", "k"}, {"y"}, {}}}, {{"m", m23}, {"k", iw({3}, {2, 0, -1})}}, {}, iw({2, 3}, {2, 0, -3, 8, 0, -6})},
      {"Div truncates integers", {Node{"Div", {"p", "q"}, {"y"}, {}}}, {{"p", iw({2}, {7, -7})}, {"q", iw({}, {2})}}, {}, iw({2}, {3, -3})},
      {"Div of floats", {Node{"Div", {"p", "q"}, {"y"}, {}}}, {{"p", fw({1}, {1})}, {"q", fw({1}, {3})}}, {}, fw({1}, {1.0f / 3.0f})},
      {"Floor", {Node{"Floor", {"f"}, {"y"}, {}}}, {{"f", fw({2}, {1.5f, -1.5f})}}, {}, fw({2}, {1, -2})},
      {"Reshape of a constant", {Node{"Reshape", {"m", "s"}, {"y"}, {}}}, {{"m", m23}, {"s", iw({1}, {-1})}}, {}, iw({6}, {1, 2, 3, 4, 5, 6})},
      {"ConstantOfShape", {Node{"ConstantOfShape", {"s"}, {"y"}, {{"value", Attr{iw({1}, {7})}}}}}, {{"s", iw({2}, {1, 2})}}, {}, iw({1, 2}, {7, 7})},
      {"Constant tensor", {Node{"Constant", {}, {"y"}, {{"value", Attr{fw({2}, {1, 2})}}}}}, {}, {}, fw({2}, {1, 2})},
      {"Constant value_ints", {Node{"Constant", {}, {"y"}, {{"value_ints", ais({4, 5})}}}}, {}, {}, iw({2}, {4, 5})},
  };
  for (const Case& c : cases) {
    Weight got;
    // ASSERT ends the test at the first case that does not fold, because `got` would then hold
    // nothing to compare.
    ASSERT_EQ(folded_value(c.nodes, c.weights, c.input, &got), "ok") << c.what;
    EXPECT_EQ(got.dims, c.want.dims) << c.what;
    // The data is a variant, so this compares the element type as well as the values: int64
    // results where floats are wanted fail. Floats must match exactly.
    EXPECT_EQ(got.data, c.want.data) << c.what;
  }
}

// Two outcomes are told apart here: "not folded" leaves a valid graph with the node still in it,
// while any other text is an error that rejects the graph.
TEST(FaceFolding, RefusalsAndWhatStaysToRun) {
  Weight got;
  // Arithmetic on the input's values is the executor's.
  EXPECT_EQ(folded_value({Node{"Add", {"x", "k"}, {"y"}, {}}}, {{"k", fw({1}, {1})}}, {1, 3, 4, 4}, &got), "not folded");
  // Without an input size a Shape of the input cannot be computed.
  EXPECT_EQ(folded_value({Node{"Shape", {"x"}, {"y"}, {}}}, {}, {}, &got), "not folded");
  // Index 2 is one past the end of an axis of length 2.
  EXPECT_EQ(folded_value({Node{"Gather", {"s", "i"}, {"y"}, {}}}, {{"s", iw({2}, {1, 2})}, {"i", iw({}, {2})}}, {}, &got),
            "Gather index is out of range");
  // Targets 1 (float) and 7 (int64) fold in the cases above; a target outside the supported ones
  // is an error, not a node left to run.
  EXPECT_EQ(folded_value({Node{"Cast", {"s"}, {"y"}, {{"to", ai(8)}}}}, {{"s", iw({1}, {1})}}, {}, &got), "Cast to this type");
  EXPECT_EQ(folded_value({Node{"Constant", {}, {"y"}, {{"sparse_value", Attr{Attr::Other{}}}}}}, {}, {}, &got),
            "Constant attribute `sparse_value` (or its type)");
  // 4096 * 4096 is 16,777,216 values, above kMaxFoldedValues (1,048,576). The limit concerns the
  // result, since the input here is just two numbers.
  EXPECT_EQ(folded_value({Node{"ConstantOfShape", {"s"}, {"y"}, {}}}, {{"s", iw({2}, {4096, 4096})}}, {}, &got),
            "ConstantOfShape would compute a constant that is too large");
  // Integer division by zero is undefined in C++, so the divisor has to be checked before
  // dividing.
  EXPECT_EQ(folded_value({Node{"Div", {"p", "q"}, {"y"}, {}}}, {{"p", iw({1}, {1})}, {"q", iw({1}, {0})}}, {}, &got),
            "Div divides by 0");
}

// A Resize given its output size, as some exports write a doubling (the
// size computed from the input's shape), runs as a Resize by scales.
TEST(FaceFolding, AResizeToASizeBecomesOneByScales) {
  // The size is computed as follows: Shape gives {1, 2, 3, 4}, Slice from 2 to 4 keeps {3, 4}, Mul
  // in float gives {6, 8}, and Concat puts {1, 2} in front for {1, 2, 6, 8}. The scales are then 6
  // / 3 = 2 and 8 / 4 = 2.
  Graph g;
  g.inputs = {{"x", {1, 2, 3, 4}}};
  g.outputs = {"y"};
  // `roi` and `none` are empty tensors, so Resize gets no scales in its third input and must rely
  // on the size in its fourth.
  g.weights = {{"roi", fw({0}, {})}, {"none", fw({0}, {})}, {"two", fw({2}, {2, 2})},
               {"from", iw({1}, {2})}, {"to", iw({1}, {4})}, {"nc", iw({2}, {1, 2})}};
  g.nodes = {Node{"Shape", {"x"}, {"s"}, {}},
             Node{"Slice", {"s", "from", "to"}, {"hw"}, {}},
             Node{"Cast", {"hw"}, {"hwf"}, {{"to", ai(1)}}},
             Node{"Mul", {"hwf", "two"}, {"big"}, {}},
             Node{"Cast", {"big"}, {"bigi"}, {{"to", ai(7)}}},
             Node{"Concat", {"nc", "bigi"}, {"size"}, {{"axis", ai(0)}}},
             Node{"Resize", {"x", "roi", "none", "size"}, {"y"}, {{"mode", Attr{std::string("nearest")}},
                                                                  {"coordinate_transformation_mode", Attr{std::string("asymmetric")}},
                                                                  {"nearest_mode", Attr{std::string("floor")}}}}};
  // `g` is passed as a copy because it is changed and prepared again at the end of the test.
  auto net = faces::net::Net::create(g);
  ASSERT_TRUE(net) << net.error().message;
  // Just the Resize is left; the six nodes before it became weights.
  ASSERT_EQ(net->graph().nodes.size(), 1u);
  F32s in(24);
  // Each input value equals its own index, so an output value tells which source element it was
  // taken from.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  const auto out = net->run({{1, 2, 3, 4}, in});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)[0].shape, (std::vector<std::size_t>{1, 2, 6, 8}));
  EXPECT_EQ((*out)[0].data[8 * 1 + 3], in[1]);        // row 1 (source 0), column 3 (source 1)
  // Channel 1 starts at 6 * 8 = 48. Row 5, column 7 halves to row 2, column 3, which is 2 * 4 + 3
  // = 11 within a source channel of 12 values.
  EXPECT_EQ((*out)[0].data[48 + 8 * 5 + 7], in[12 + 11]);
  // It was prepared for the declared size, which its shape arithmetic read.
  EXPECT_EQ(net->run({{1, 2, 6, 4}, F32s(48)}).error().message,
            "the model was prepared for an input of [1, 2, 3, 4], not [1, 2, 6, 4]");
  // A size that is not a whole multiple is refused.
  g.weights["two"] = fw({2}, {1.5f, 2});
  // The height becomes 3 * 1.5 = 4.5, which the Cast truncates to 4, and 4 / 3 is not whole. The
  // width still doubles, so one bad axis is enough.
  EXPECT_EQ(faces::net::Net::create(g).error().message,
            "Resize to an output size that is not a whole multiple of its input");
}

// The YuNet-2023mar-shaped network: what the export computes from shapes
// and constants is gone before the checks, and every head comes out in
// its shape.
TEST(FaceFolding, TheYunet2023ShapedNetworkRuns) {
  auto g = faces::graph::load(faces::testing::yunet_2023mar_net(64));
  ASSERT_TRUE(g) << g.error().message;
  auto net = faces::net::Net::create(std::move(*g));
  ASSERT_TRUE(net) << net.error().message;
  // Any one of these operators left over would mean that part of the shape arithmetic was not
  // folded.
  for (const auto& n : net->graph().nodes)
    for (const char* op : {"Constant", "Shape", "Gather", "Unsqueeze", "Concat"}) EXPECT_NE(n.op, op);
  const auto out = net->run({{1, 3, 64, 64}, F32s(3 * 64 * 64, 0.5f)});
  ASSERT_TRUE(out) << out.error().message;
  // Must be an ASSERT, since the lines below index up to element 11.
  ASSERT_EQ(out->size(), 12u);
  // The middle dimension agrees with a grid over the 64x64 input: (64 / 8)^2 = 64 for this head
  // and (64 / 32)^2 = 4 for the two below.
  EXPECT_EQ((*out)[0].shape, (std::vector<std::size_t>{1, 64, 1}));   // cls_8
  EXPECT_EQ((*out)[8].shape, (std::vector<std::size_t>{1, 4, 4}));    // bbox_32
  EXPECT_EQ((*out)[11].shape, (std::vector<std::size_t>{1, 4, 10}));  // kps_32
}

}  // namespace
}  // namespace face_fold_test
