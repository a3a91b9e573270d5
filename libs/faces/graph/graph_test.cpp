/*
 * Builds small ONNX models field by field with the Proto writer, passes them to load and checks
 * either the graph that comes back or the exact refusal text. The numbers given to the writer are
 * protocol-buffer field numbers of the ONNX messages, so a model can be malformed in one chosen
 * place. base supplies a graph that loads, with_node and with_weight prepare one extra part for
 * it, model adds the outer message and message turns the outcome into a string. Further tests
 * cover the budget shared by the weights, the count limits at and just past their edge, and the
 * raw converters.
 */
#include "faces/graph/graph.hpp"

#include <gtest/gtest.h>

#include "faces/testing/onnx_writer.hpp"

namespace {

using namespace faces::testing;
using faces::graph::Attr;
using faces::graph::load;

// base: one Relu from x to y, with the given extra graph fields after it.
Proto base(const Proto& extra = {}) {
  Proto g;
  g.msg(1, node("Relu", {"x"}, {"y"}));
  // The extra fields are spliced in unwrapped behind the Relu, so an added node can read y and
  // becomes nodes[1].
  g.raw(extra.bytes);
  g.msg(11, value_info("x", 1, {1, "n"}));
  g.msg(12, value_info("y", 1, {1, "n"}));
  return g;
}

// Success becomes "ok", so accepted and refused models fit in one table of expected strings.
std::string message(const faces::onnx::Result<faces::graph::Graph>& r) {
  return r ? std::string("ok") : r.error().message;
}

// Field 1 of a graph holds a node. The result lacks inputs and outputs, so it is only useful as
// the extra part of base.
Proto with_node(const Proto& n) {
  Proto e;
  e.msg(1, n);
  return e;
}
// Field 5 of a graph holds an initializer, which load stores under its name in weights.
Proto with_weight(const Proto& t) {
  Proto e;
  e.msg(5, t);
  return e;
}

TEST(GraphLoad, ReadsNodesWeightsInputsAndOutputs) {
  Proto g;
  // The empty third input stands for an omitted optional one and must keep its place in the list.
  // fl and st pass false where pads relies on the default, and both forms must read back as plain
  // lists.
  g.msg(1, node("Conv", {"x", "w", ""}, {"c"},
                {attr_ints("pads", {1, 1, 0, 0}), attr_int("group", -2), attr_float("alpha", 0.5f),
                 attr_string("auto_pad", "NOTSET"), attr_floats("fl", {1.5f, -2}, false), attr_ints("st", {2, 3}, false)},
                "ai.onnx"));
  g.msg(1, node("Reshape", {"c", "shape"}, {"y"}));
  g.msg(5, weight_f32("w", {2, 3}, {1, 2, 3, 4, 5, 6}));
  g.msg(5, weight_f32("typed", {2}, {0.5f, -0.25f}, false));
  g.msg(5, weight_i64("shape", {2}, {1, -1}, false));
  // A tensor without dimensions is a scalar: the product over no dimensions is 1, so it holds one
  // value.
  g.msg(5, weight_i64("rawi", {}, {-7}));
  g.msg(5, weight_f32("empty", {0}, {}));
  g.msg(11, value_info("x", 1, {"batch", 3}));
  // w is declared as an input and also has a weight above, so it must not be reported as something
  // the caller has to feed.
  g.msg(11, value_info("w", 1, {2, 3}));
  g.msg(12, value_info("y", 1, {1}));
  const auto r = load(model(g));
  // The text after << is evaluated only when the assertion fails, so error() is not touched on a
  // successful result.
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->nodes.size(), 2u);
  const auto& conv = r->nodes[0];
  EXPECT_EQ(conv.op, "Conv");
  EXPECT_EQ(conv.inputs, (std::vector<std::string>{"x", "w", ""}));
  EXPECT_EQ(conv.outputs, (std::vector<std::string>{"c"}));
  ASSERT_TRUE(conv.ints("pads"));
  // Spans have no equality operator, so the values are copied into a vector before comparing.
  EXPECT_EQ(std::vector<std::int64_t>(conv.ints("pads")->begin(), conv.ints("pads")->end()),
            (std::vector<std::int64_t>{1, 1, 0, 0}));
  EXPECT_EQ(std::vector<std::int64_t>(conv.ints("st")->begin(), conv.ints("st")->end()),
            (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(conv.integer("group"), -2);
  // pads exists but holds a list, and integer answers only for the integer kind.
  EXPECT_EQ(conv.integer("pads"), std::nullopt);
  EXPECT_EQ(conv.string("auto_pad"), "NOTSET");
  EXPECT_EQ(std::get<Attr::Float>(conv.attrs.at("alpha").value), 0.5f);
  EXPECT_EQ(std::get<Attr::Floats>(conv.attrs.at("fl").value), (std::vector<float>{1.5f, -2}));
  ASSERT_EQ(r->inputs.size(), 1u);
  EXPECT_EQ(r->inputs[0].name, "x");
  // The dimension named "batch" has no number and comes back as 0, while the fixed 3 is kept.
  EXPECT_EQ(r->inputs[0].dims, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(r->outputs, (std::vector<std::string>{"y"}));
  EXPECT_EQ(std::get<std::vector<float>>(r->weights.at("w").data), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r->weights.at("w").dims, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(std::get<std::vector<float>>(r->weights.at("typed").data), (std::vector<float>{0.5f, -0.25f}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(r->weights.at("shape").data), (std::vector<std::int64_t>{1, -1}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(r->weights.at("rawi").data), (std::vector<std::int64_t>{-7}));
  EXPECT_TRUE(r->weights.at("rawi").dims.empty());
  // A weight with a zero dimension is valid and simply has no elements, unlike a declared input,
  // which is refused for one.
  EXPECT_TRUE(std::get<std::vector<float>>(r->weights.at("empty").data).empty());
}

TEST(GraphLoad, AttributeKindsFollowTheDeclaredType) {
  Proto untyped;  // an i without a type
  // Field 3 carries the value 4, but without field 20 nothing declares the kind, so the attribute
  // is kept as Other and integer finds nothing.
  untyped.str(1, "k").sint(3, 4);
  Proto delimited_i;  // INT whose i is sent length-delimited
  // Field 20 set to 2 declares an INT, yet field 3 arrives as a byte string. The value is not
  // taken from those bytes: the attribute still counts as an integer and reads as 0.
  delimited_i.str(1, "j").str(3, "\x04").varint(20, 2);
  const auto r = load(model(base(with_node(node("Relu", {"y"}, {"z"}, {untyped, delimited_i})))));
  ASSERT_TRUE(r) << r.error().message;
  const auto& n = r->nodes[1];
  EXPECT_TRUE(std::holds_alternative<Attr::Other>(n.attrs.at("k").value));
  EXPECT_EQ(n.integer("k"), std::nullopt);
  EXPECT_EQ(n.integer("j"), 0);
  // The same name on two nodes is fine.
  Proto two;
  two.msg(1, node("Relu", {"y"}, {"z"}, {attr_int("a", 1)})).msg(1, node("Relu", {"z"}, {"q"}, {attr_int("a", 2)}));
  EXPECT_EQ(message(load(model(base(two)))), "ok");
}

// Each malformed model departs from a loadable one in the point its case names, and the expected
// text shows which check caught it. Rewording a refusal in load means changing it here too.
TEST(GraphLoad, RefusesWithItsMessages) {
  Proto m_two_graphs;
  m_two_graphs.msg(7, base()).msg(7, base()).msg(8, opset("", 13));
  Proto no_nodes;
  no_nodes.msg(11, value_info("x", 1, {1})).msg(12, value_info("y", 1, {1}));
  Proto zero_dim;
  zero_dim.msg(1, node("Relu", {"x"}, {"y"})).msg(11, value_info("x", 1, {1, 0})).msg(12, value_info("y", 1, {1}));
  Proto int_input;
  int_input.msg(1, node("Relu", {"x"}, {"y"})).msg(11, value_info("x", 7, {1})).msg(12, value_info("y", 1, {1}));
  Proto sparse;
  sparse.msg(15, Proto().str(1, "s"));
  Proto inputs64, inputs65;
  // Field 1 of a node is an input name. The list is copied at 64 entries and the copy gets one
  // more, which puts the two models on either side of the limit.
  for (int i = 0; i < 64; ++i) inputs64.str(1, "x");
  inputs65 = inputs64;
  inputs65.str(1, "x");
  inputs64.str(2, "z").str(4, "Sum");
  inputs65.str(2, "z").str(4, "Sum");
  Proto repeated_attr = node("Relu", {"y"}, {"z"}, {attr_int("a", 1), attr_int("a", 2)});
  Proto empty_attr = node("Relu", {"y"}, {"z"}, {attr_int("", 1)});
  // Shape 2 by 3 is 6 floats of 4 bytes, so 24 raw bytes agree with it. raw20 has the same shape
  // but only 20 bytes, which is 5 floats.
  Proto raw24 = weight_f32("w", {2, 3}, std::vector<float>(6, 1.0f));
  Proto raw20;
  raw20.sint(1, 2).sint(1, 3).varint(2, 1).str(8, "w").str(9, std::string(20, '\0'));
  Proto int64_for_float;
  // The two values match the shape in number but sit in field 7, the int64 list, while the
  // declared type is FLOAT. They do not count as float data, so the size check fails.
  int64_for_float.sint(1, 2).varint(2, 1).str(8, "w").sint(7, 1).sint(7, 2);
  Proto dbl;
  // Type 11 is DOUBLE, whose values go in field 10.
  dbl.sint(1, 1).varint(2, 11).str(8, "w").fixed64(10, 0);
  Proto no_type;
  no_type.sint(1, 1).str(8, "w").f32(4, 1);
  Proto unnamed = weight_f32("", {1}, {1});
  Proto ambiguous;
  // Field 4 and field 9 each supply the one float that the shape asks for. Either alone would fit,
  // but together they leave open which one counts.
  ambiguous.sint(1, 1).varint(2, 1).str(8, "w").f32(4, 1).str(9, std::string(4, '\0'));
  Proto two_raw;
  two_raw.sint(1, 1).varint(2, 1).str(8, "w").str(9, std::string(4, '\0')).str(9, std::string(4, '\0'));
  Proto external;
  // Fields 13 and 14 are the two ways a tensor can say that its data lives in another file; each
  // is refused on its own.
  external.sint(1, 1).varint(2, 1).str(8, "w").str(13, "x");
  Proto location;
  location.sint(1, 1).varint(2, 1).str(8, "w").varint(14, 1);
  Proto nine_dims;
  // The tensor has neither type nor name, so the expected message also shows that the dimension
  // count is checked ahead of both.
  for (int i = 0; i < 9; ++i) nine_dims.sint(1, 1);
  Proto overflow_dims;
  // The product is 2^80, which in 64-bit arithmetic wraps to 0. Without an overflow check the
  // tensor would pass as an empty one.
  overflow_dims.sint(1, std::int64_t{1} << 40).sint(1, std::int64_t{1} << 40).varint(2, 1).str(8, "w");
  Proto cut_packed;
  // The high bit of 0x80 promises another byte of the number, but the packed field ends there.
  cut_packed.str(1, "\x80").varint(2, 7).str(8, "w");
  Proto int_raw_short;
  // Two int64 values need 16 bytes and only 12 are given.
  int_raw_short.sint(1, 2).varint(2, 7).str(8, "w").str(9, std::string(12, '\0'));
  Proto bad_packed_floats;
  // Packed floats take 4 bytes each, so 6 bytes cannot be a whole number of them. bad_attr_floats
  // repeats this for an attribute's list.
  bad_packed_floats.sint(1, 1).varint(2, 1).str(8, "w").str(4, std::string(6, '\0'));
  Proto bad_attr_floats;
  bad_attr_floats.str(1, "f").str(7, std::string(6, '\0')).varint(20, 6);
  Proto twice;
  // Both tensors are valid by themselves; only the shared name makes the model fail.
  twice.msg(5, weight_f32("w", {1}, {1})).msg(5, weight_f32("w", {1}, {2}));
  struct Case {
    std::string name;
    std::string bytes;
    std::string result;
  };
  // The opset cases sit on both sides of the range 10 to 17. The case with 9 and then 13 shows
  // that one unsupported entry does not refuse a model that also lists a supported one.
  const Case cases[] = {
      {"opset 9", model(base(), 9), "only ONNX default-domain opsets 10 through 17 are supported"},
      {"opset 18", model(base(), 18), "only ONNX default-domain opsets 10 through 17 are supported"},
      {"opset 10", model(base(), 10), "ok"},
      {"opset 17", model(base(), 17), "ok"},
      {"custom opset only",
       Proto().msg(7, base()).msg(8, opset("com.x", 13)).bytes,
       "only ONNX default-domain opsets 10 through 17 are supported"},
      {"9 then 13", Proto().msg(7, base()).msg(8, opset("", 9)).msg(8, opset("", 13)).bytes, "ok"},
      {"empty", "", "the file is empty"},
      {"zero dimension", model(zero_dim), "a declared input/output has a zero dimension"},
      {"int64 input", model(int_input), "model inputs and outputs must be float32"},
      {"two graphs", m_two_graphs.bytes, "the model contains multiple graphs"},
      {"no nodes", model(no_nodes), "no graph"},
      {"sparse", model(base(sparse)), "sparse initializers are unsupported"},
      {"64 node inputs", model(base(with_node(inputs64))), "ok"},
      {"65 node inputs", model(base(with_node(inputs65))), "a node is too large"},
      {"custom domain", model(base(with_node(node("Relu", {"y"}, {"z"}, {}, "com.x")))),
       "custom operator domains are unsupported"},
      {"repeated attribute", model(base(with_node(repeated_attr))), "an attribute name is empty or repeated"},
      {"empty attribute name", model(base(with_node(empty_attr))), "an attribute name is empty or repeated"},
      {"bad attribute floats", model(base(with_node(node("Relu", {"y"}, {"z"}, {bad_attr_floats})))),
       "an attribute float list is invalid or too long"},
      {"raw 24 bytes", model(base(with_weight(raw24))), "ok"},
      {"raw 20 bytes", model(base(with_weight(raw20))), "float weight bytes disagree with shape"},
      {"int64_data for FLOAT", model(base(with_weight(int64_for_float))),
       "a weight tensor's size disagrees with its shape"},
      {"DOUBLE", model(base(with_weight(dbl))), "only float32 and int64 initializers are supported"},
      {"no data type", model(base(with_weight(no_type))), "only float32 and int64 initializers are supported"},
      {"unnamed weight", model(base(with_weight(unnamed))), "a weight name is empty"},
      {"raw and typed", model(base(with_weight(ambiguous))), "ambiguous raw and typed weights"},
      {"two raw", model(base(with_weight(two_raw))), "repeated or excessive raw weights"},
      {"external", model(base(with_weight(external))), "external tensor data is unsupported"},
      {"data location", model(base(with_weight(location))), "external tensor data is unsupported"},
      {"nine dims", model(base(with_weight(nine_dims))), "a tensor has too many dimensions"},
      {"dims overflow", model(base(with_weight(overflow_dims))), "a tensor is too large"},
      {"cut packed dims", model(base(with_weight(cut_packed))), "a packed number runs past its field"},
      {"int raw short", model(base(with_weight(int_raw_short))), "integer weight bytes disagree with shape"},
      {"bad packed floats", model(base(with_weight(bad_packed_floats))), "invalid or excessive packed float weights"},
      {"weight twice", model(base(twice)), "a weight is defined twice"},
  };
  // The case name is printed on failure, since many cases expect the same text.
  for (const Case& c : cases) EXPECT_EQ(message(load(c.bytes)), c.result) << c.name;
}

TEST(GraphLoad, TheWeightBudgetCoversAllWeights) {
  // Two 40,000,000-element weights: the second exhausts the budget before
  // any of its data is looked at.
  std::string bytes;
  {
    // The block ends before load runs, so the writer's own copies of the 160 MB are freed and only
    // bytes remains.
    Proto g;
    g.msg(1, node("Relu", {"x"}, {"y"}));
    Proto a;
    // 40,000,000 floats take 160,000,000 bytes. The tag (field 9, length-delimited) and the length
    // are written by hand so that the data can be appended by a resize, without building a
    // separate string first.
    a.sint(1, 40'000'000).varint(2, 1).str(8, "a").key(9, 2).uvarint(160'000'000);
    a.bytes.resize(a.bytes.size() + 160'000'000, '\0');
    g.msg(5, a);
    Proto b;
    // One such weight stays below kWeightBudget of 67,108,864 elements, but two add up to
    // 80,000,000.
    b.sint(1, 40'000'000).varint(2, 1).str(8, "b").str(9, "");
    g.msg(5, b);
    g.msg(11, value_info("x", 1, {1})).msg(12, value_info("y", 1, {1}));
    bytes = model(g);
  }
  EXPECT_EQ(message(load(bytes)), "the weights are too large");
}

TEST(GraphLoad, CountLimits) {
  struct Case {
    std::string name;
    int count;
    std::string result;
  };
  auto build = [](const std::string& kind, int count) {
    Proto g;
    if (kind == "nodes") {
      g.msg(1, node("Relu", {"x"}, {"v0"}));
      // Each node reads the output of the one before it, so with a count of 3 the chain is x, v0,
      // v1, v2 and no input is left undefined.
      for (int i = 1; i < count; ++i) g.msg(1, node("Relu", {"v" + std::to_string(i - 1)}, {"v" + std::to_string(i)}));
      g.msg(11, value_info("x", 1, {1}));
    } else {
      g.msg(1, node("Relu", {"x"}, {"v0"}));
      const Proto w = weight_f32("", {}, {1});
      for (int i = 0; i < count; ++i) {
        const std::string name = "w" + std::to_string(i);
        if (kind == "weights") g.msg(5, weight_f32(name, {}, {1}));
        // Each declared input gets a weight of the same name. It still counts as a declaration
        // although load leaves it out of the graph's inputs.
        if (kind == "inputs") g.msg(5, weight_f32(name, {}, {1})).msg(11, value_info(name, 1, {1}));
      }
      g.msg(11, value_info("x", 1, {1}));
    }
    g.msg(12, value_info("v0", 1, {1}));
    return model(g);
  };
  // For inputs the last accepted count is 19,999, because x is declared as well: 19,999 + 1
  // reaches the limit of 20,000. One more gives 20,001 declarations but only 20,000 weights, so
  // the input limit is the one that trips.
  const struct {
    std::string kind;
    int ok;
    std::string refusal;
  } limits[] = {{"nodes", 20'000, "too many nodes"},
                {"weights", 20'000, "too many weight tensors"},
                {"inputs", 19'999, "too many graph inputs"}};
  for (const auto& l : limits) {
    EXPECT_EQ(message(load(build(l.kind, l.ok))), "ok") << l.kind;
    EXPECT_EQ(message(load(build(l.kind, l.ok + 1))), l.refusal) << l.kind;
  }
  // Outputs: 64 load; a 65th is refused by the probe first.
  Proto g64 = base();
  // base already declares one output, so 63 more make 64. Repeating the same name does not lower
  // the count.
  for (int i = 0; i < 63; ++i) g64.msg(12, value_info("x", 1, {1}));
  EXPECT_EQ(message(load(model(g64))), "ok");
  g64.msg(12, value_info("x", 1, {1}));
  EXPECT_EQ(message(load(model(g64))), "too many outputs");
}

TEST(GraphLoad, RawConverters) {
  // The length is passed explicitly because the literal contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(faces::graph::f32s(std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8)), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(faces::graph::i64s(std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)), (std::vector<std::int64_t>{-1}));
}

}  // namespace
