/*
 * Tests the ONNX reader in two stages: first decode on protobuf bytes built by hand, then
 * read_bytes and read, which turn the nodes into network layers. Messages are assembled with the
 * Proto writer, and Model chains operators by the names of the values they make and read. Refusals
 * are kept in tables that compare the exact error text, so rewording a message in the reader means
 * changing the row here. The last test runs an exported network on the CPU and compares it with
 * stored output.
 */
#include "denoise/onnx.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "denoise/cpu.hpp"
#include "denoise/onnx_proto.hpp"
#include "denoise/runtime.hpp"
#include "base/testing.hpp"
#include "faces/testing/onnx_writer.hpp"

namespace onnx_test {

using namespace faces::testing;
using denoise::onnx_proto::decode;
namespace proto = denoise::onnx_proto;

// Has to match the text in onnx_proto::bad() letter for letter. Malformed input and exceeded
// limits share it, so a row expecting it does not show which check refused the bytes.
constexpr const char* kBad = "malformed or oversized ONNX protobuf";

// Folds success and failure into one string, which lets a table hold accepted and refused inputs
// side by side.
std::string decode_error(std::string_view bytes) {
  auto g = decode(bytes);
  return g ? std::string("(decoded)") : g.error().detail();
}

// A graph of the input x [1, 4, H, W] and output y.
Proto io_graph(const char* output = "y") {
  Proto g;
  // Fields 11 and 12 are the ones the decoder reads as graph inputs and outputs.
  g.msg(11, value_info("x", 1, {1, 4, "H", "W"}));
  g.msg(12, value_info(output, 1, {1, 3, "H", "W"}));
  return g;
}

std::string with_node(const Proto& n) {
  Proto g = io_graph();
  g.msg(1, n);
  return model(g);
}

// Most limits are tried on both sides, with the largest accepted size next to one past it, such as
// 4 and 5 node inputs or 4096 and 4097 name bytes. A limit moved by one in the decoder therefore
// fails a row.
TEST(DenoiseOnnxProto, EveryLengthAndCountIsBounded) {
  const auto ten = [](char last) {
    // Nine bytes of 0xFF each carry seven set bits and a continuation flag, filling bits 0 to 62.
    // The last byte decides bit 63.
    std::string v(9, '\xFF');
    v.push_back(last);
    return v;
  };
  // A varint of ten bytes: bit 63 from 0x01, malformed from 0x02.
  const std::string one_bytes = ten(1), two_bytes = ten(2);
  // The cursor is a view, so the bytes need a named string that outlives it; a temporary from
  // `ten` would be gone after this statement.
  std::string_view cursor = one_bytes;
  auto v = proto::varint(cursor);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, UINT64_MAX);
  cursor = two_bytes;
  EXPECT_FALSE(proto::varint(cursor));

  Proto nodes = io_graph();
  // One more than MAX_NODES, which is 2048.
  for (int k = 0; k < 2049; ++k) nodes.msg(1, node("Relu", {"x"}, {"y"}));
  Proto five_inputs;
  five_inputs.msg(1, node("Conv", {"a", "b", "c", "d", "e"}, {"y"}));
  Proto four_inputs;
  four_inputs.msg(1, node("Conv", {"a", "b", "c", "d"}, {"y"}));
  Proto three_outputs;
  three_outputs.msg(1, node("Conv", {"a"}, {"y", "z", "w"}));
  Proto nine_dims;
  nine_dims.msg(11, value_info("x", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
  Proto eight_dims;
  eight_dims.msg(11, value_info("x", 1, {1, 2, 3, 4, 5, 6, 7, 8}));
  Proto long_name;
  long_name.msg(1, node(std::string(4097, 'a'), {"x"}, {"y"}));
  Proto longest_name;
  longest_name.msg(1, node(std::string(4096, 'a'), {"x"}, {"y"}));
  Proto bad_utf8;
  // C3 opens a two-byte UTF-8 sequence that the string ends without completing.
  bad_utf8.msg(1, node("Co\xC3", {"x"}, {"y"}));
  Proto raw_past_end;
  // The key and length are written by hand so that the length can lie: it promises 100 bytes and
  // two follow, which Fields::take has to refuse.
  raw_past_end.msg(5, Proto().str(8, "w").key(9, 2).uvarint(100).raw("ab"));
  Proto two_outputs = io_graph();
  // `io_graph` already declares one output, so this is the second.
  two_outputs.msg(12, value_info("z", 1, {1, 3}));
  Proto external;
  // Field 13 is refused on sight, whatever it contains.
  external.msg(5, Proto().varint(2, 1).msg(13, Proto().str(1, "location")));
  Proto location;
  location.msg(5, Proto().varint(2, 1).varint(14, 1));
  Proto location_zero;
  // A location of 0 means the data is in the file itself, so this one must decode while the 1
  // above must not.
  location_zero.msg(5, Proto().varint(2, 1).varint(14, 0));
  Proto sparse;
  sparse.msg(15, Proto());
  Proto domain;
  domain.msg(1, node("Conv", {"x"}, {"y"}, {}, "com.example"));
  Proto big_type;
  // This is 2^31, the first value that no longer fits the signed 32-bit `data_type`.
  big_type.msg(5, Proto().varint(2, 2147483648u));
  Proto odd_floats;
  // Five bytes in the packed float field leave a remainder of one after division by four.
  odd_floats.msg(5, Proto().str(4, "abcde"));
  const auto attr_node = [](const Proto& a) {
    Proto g;
    g.msg(1, node("Conv", {"x"}, {"y"}, {a}));
    return model(g);
  };
  Proto attr_doc = attr_int("k", 1);
  attr_doc.str(13, "doc");
  // Leaving the type out is accepted, as `attr_no_type` shows, but writing it as 0 is not.
  Proto attr_type0;
  attr_type0.str(1, "k").varint(20, 0);
  // The helper has already written a type, so this adds a second one. Both values are valid alone;
  // the repetition is what gets refused.
  Proto attr_type_twice = attr_int("k", 1);
  attr_type_twice.varint(20, 2);
  Proto attr_f_twice = attr_float("a", 1.0f);
  attr_f_twice.f32(2, 2.0f);
  Proto attr_no_type;
  attr_no_type.str(1, "k").sint(3, 4);
  Proto attr_long_s;
  attr_long_s.str(1, "k").str(4, std::string(4097, 's'));
  Proto attr_17_ints = attr_ints("k", std::vector<std::int64_t>(17, 1));

  Proto graph_only;
  graph_only.msg(7, io_graph());
  // Two protobuf messages laid end to end still form one valid message, here with the graph field
  // occurring twice.
  std::string two_graphs = graph_only.bytes + graph_only.bytes;

  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The short rows are bare keys: 0x0b is field 1 with wire type 3, 0x0e the same field with type
  // 6. In the 2^32 row the fifth byte contributes 0x10 << 28, one past the largest key allowed.
  // The field 0 row passes its length explicitly because a C string would end at the leading zero
  // byte.
  const std::vector<Case> cases{
      {"empty", "", kBad},
      {"a graph", graph_only.bytes, "(decoded)"},
      {"two graphs", two_graphs, kBad},
      {"tenth varint byte of 2", "\x08" + ten(2), kBad},
      {"field 0", std::string("\x00\x01", 2), kBad},
      {"wire type 3", "\x0b", kBad},
      {"wire type 4", "\x0c", kBad},
      {"wire type 6", "\x0e", kBad},
      {"wire type 7", "\x0f", kBad},
      {"key of 2^32", "\x80\x80\x80\x80\x10\x00", kBad},
      {"2049 nodes", model(nodes), kBad},
      {"5 inputs", model(five_inputs), kBad},
      {"4 inputs", model(four_inputs), "(decoded)"},
      {"3 outputs", model(three_outputs), kBad},
      {"9 dims", model(nine_dims), kBad},
      {"8 dims", model(eight_dims), "(decoded)"},
      {"4097-byte string", model(long_name), kBad},
      {"4096-byte string", model(longest_name), "(decoded)"},
      {"not UTF-8", model(bad_utf8), kBad},
      {"raw data past the end", model(raw_past_end), kBad},
      {"two outputs", model(two_outputs), kBad},
      {"no outputs", model(Proto()), "(decoded)"},
      {"data_type over 2^31 - 1", model(big_type), kBad},
      {"floats not a multiple of 4", model(odd_floats), kBad},
      {"external data", model(external), "external tensor data"},
      {"data location", model(location), "external tensor data"},
      {"data location 0", model(location_zero), "(decoded)"},
      {"sparse", model(sparse), "sparse initializers"},
      {"custom domain", model(domain), "a custom operator domain"},
      {"attribute doc_string", attr_node(attr_doc), "unknown attribute value"},
      {"attribute type 0", attr_node(attr_type0), "unknown attribute value"},
      {"attribute type twice", attr_node(attr_type_twice), "unknown attribute value"},
      {"attribute f twice", attr_node(attr_f_twice), "unknown attribute value"},
      {"attribute without type", attr_node(attr_no_type), "(decoded)"},
      {"attribute s of 4097", attr_node(attr_long_s), kBad},
      {"17 ints", attr_node(attr_17_ints), kBad},
  };
  // The row name is printed on failure, since the error texts alone repeat across many rows.
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.want) << c.name;
}

TEST(DenoiseOnnxProto, ValuesAreReadAsTheFileGivesThem) {
  Proto g;
  g.msg(11, value_info("a", 1, {1, 4, "H", "W"}));
  // Element type 10 is not 32-bit float, so the channel count must stay unset although the shape
  // gives 4.
  g.msg(11, value_info("b", 10, {1, 4, "H", "W"}));
  // Here the type is right but the channel dimension is a name, which leaves no number to report.
  g.msg(11, value_info("c", 1, {1, "C", "H", "W"}));
  g.msg(5, weight_f32("w", {2, 2}, {1, 2, 3, 4}, true));
  Proto fixed;
  fixed.sint(1, 2).varint(2, 1).str(8, "f");
  // One fixed 32 field per value, the unpacked form of `float_data`. The decoder has to append
  // them in order.
  for (const float v : {1.0f, 2.0f}) fixed.f32(4, v);
  g.msg(5, fixed);
  g.msg(1, node("Conv", {"a", "w"}, {"y"}, {attr_ints("pads", {1, 1, 1, 1}, false), attr_string("mode", "CRD"),
                                              attr_float("alpha", 0.5f)}));
  const std::string bytes = model(g);  // the decoded model views these bytes
  auto d = decode(bytes);
  ASSERT_TRUE(d) << d.error().detail();
  ASSERT_EQ(d->inputs.size(), 3u);
  EXPECT_EQ(d->inputs[0].channels, std::optional<std::uint64_t>(4));
  EXPECT_EQ(d->inputs[1].channels, std::nullopt);
  EXPECT_EQ(d->inputs[2].channels, std::nullopt);
  ASSERT_EQ(d->initializers.size(), 2u);
  // Raw data is compared through the reader's own conversion because the decoder leaves it as
  // bytes, while `float_data` below is already decoded.
  EXPECT_EQ(denoise::onnx::floats(d->initializers[0].raw_data), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(d->initializers[1].float_data, (std::vector<float>{1, 2}));
  ASSERT_EQ(d->nodes.size(), 1u);
  const auto& a = d->nodes[0].attribute;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].ints, (std::vector<std::int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(a[1].s, "CRD");
  // 0.5 is exact in binary, so comparing for equality is sound.
  EXPECT_EQ(a[2].f, std::optional<float>(0.5f));
}

// A tiny hostile file: an initializer declaring [1, 1, 2^20, 2^20] floats
// in a handful of bytes is refused without allocating for it.
TEST(DenoiseOnnxProto, DeclaredSizesAllocateNothing) {
  Proto g = io_graph();
  // The four dimensions multiply to 2^40 floats, 4 TiB, with no data field behind them.
  g.msg(5, Proto().sint(1, 1).sint(1, 1).sint(1, 1 << 20).sint(1, 1 << 20).varint(2, 1).str(8, "w"));
  g.msg(1, node("Conv", {"x", "w"}, {"y"}));
  const std::string bytes = model(g);
  // The memory limit is set in a child process so that it cannot affect the other tests in this
  // one.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 64 MiB is plenty for the real bytes and far too little for the declared tensor, so an
    // attempt to allocate it would fail.
    base::testing::limit_data(64u << 20);
    auto n = denoise::onnx::read_bytes(bytes);
    // The result travels back as the exit status. _exit leaves without running the exit handlers
    // and stream flushes inherited from the parent.
    _exit(!n && n.error().detail() == "a tensor with too many numbers" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // WIFEXITED comes first because the exit status has meaning just for a normal exit; a child
  // ended by a signal fails the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- conversion

std::vector<float> ramp(std::size_t n, float scale) {
  std::vector<float> v(n);
  // Repeatable weights in 17 steps, from -scale/2 to just under scale/2. For scale 0.4, k = 1
  // gives 37 % 17 = 3, so 0.4 * 3 / 17 - 0.2, about -0.129. Being a pure function of the size and
  // scale, it can be called again to get the expected weights.
  for (std::size_t k = 0; k < n; ++k) v[k] = scale * static_cast<float>((k * 37) % 17) / 17.0f - scale / 2;
  return v;
}

// The pieces of a network file, joined by value names.
struct Model {
  // The graph starts with `x` and `y` declared, so a chain reads from `x` and a complete one ends
  // by making `y`.
  Proto g = io_graph();
  // Shared by `conv` and `up`, which keeps initializer names unique however the two are mixed.
  int weights = 0;
  Model& conv(const std::string& in, const std::string& out, std::int64_t cin, std::int64_t cout, std::int64_t k,
              std::vector<Proto> attrs = {}) {
    // The first name raises the counter before the second reads it, so a weight and its bias get
    // the same number.
    const std::string w = "w" + std::to_string(++weights), b = "b" + std::to_string(weights);
    // Output channels come first for Conv, whereas ConvTranspose in `up` puts input channels
    // first.
    g.msg(5, weight_f32(w, {cout, cin, k, k}, ramp(static_cast<std::size_t>(cout * cin * k * k), 0.4f)));
    g.msg(5, weight_f32(b, {cout}, ramp(static_cast<std::size_t>(cout), 0.1f)));
    // Padding by k / 2 keeps the size for odd kernels: 1 for 3 × 3, 0 for 1 × 1. Attributes passed
    // in replace these defaults entirely, so a test that wants padding as well has to supply it.
    if (attrs.empty()) attrs = {attr_ints("pads", {k / 2, k / 2, k / 2, k / 2}), attr_ints("kernel_shape", {k, k})};
    g.msg(1, node("Conv", {in, w, b}, {out}, attrs));
    return *this;
  }
  Model& up(const std::string& in, const std::string& out, std::int64_t cin, std::int64_t cout,
            std::vector<Proto> attrs = {attr_ints("strides", {2, 2}), attr_ints("kernel_shape", {2, 2})}) {
    const std::string w = "w" + std::to_string(++weights);
    g.msg(5, weight_f32(w, {cin, cout, 2, 2}, ramp(static_cast<std::size_t>(cin * cout * 4), 0.5f)));
    g.msg(1, node("ConvTranspose", {in, w}, {out}, attrs));
    return *this;
  }
  Model& op(const std::string& type, std::vector<std::string> in, const std::string& out, std::vector<Proto> attrs = {}) {
    g.msg(1, node(type, in, {out}, attrs));
    return *this;
  }
  Model& leaky(const std::string& in, const std::string& out, std::optional<float> alpha = 0.2f) {
    std::vector<Proto> a;
    // Without a value the attribute is left out, which exercises the reader's default slope.
    if (alpha) a.push_back(attr_float("alpha", *alpha));
    return op("LeakyRelu", {in}, out, a);
  }
  Model& pool(const std::string& in, const std::string& out) {
    return op("MaxPool", {in}, out, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})});
  }
  Model& shuffle(const std::string& in, const std::string& out, const char* mode = "CRD") {
    std::vector<Proto> a{attr_int("blocksize", 2)};
    // A null mode leaves the attribute out. The ONNX default is DCR, so such a node must be
    // refused like an explicit DCR.
    if (mode) a.push_back(attr_string("mode", mode));
    return op("DepthToSpace", {in}, out, a);
  }
  std::string bytes() const { return model(g); }
};

// A small U-Net: two levels, a skip joined by Concat, the tail to 12
// channels and depth-to-space.
Model unet() {
  Model m;
  // Channels run 4 to 8 here and stay at 8 through the lower level. Concat makes 8 + 8 = 16, the
  // last convolution reduces that to 12, and the shuffle turns 12 into 3 at twice the width and
  // height.
  m.conv("x", "c1", 4, 8, 3).leaky("c1", "a1");
  m.pool("a1", "p1");
  m.conv("p1", "c2", 8, 8, 3).leaky("c2", "a2", std::nullopt);
  m.up("a2", "u1", 8, 8).leaky("u1", "au");
  // The upsampled value comes first and the skip second; the test below expects them as `input`
  // and `joined` in that order.
  m.op("Concat", {"au", "a1"}, "j", {attr_int("axis", 1)});
  m.conv("j", "c3", 16, 12, 1);
  m.shuffle("c3", "y");
  return m;
}

// The counterpart of `decode_error` for the full reader, covering both decoding and conversion.
std::string read_error(const std::string& bytes) {
  auto n = denoise::onnx::read_bytes(bytes);
  return n ? std::string("(read)") : n.error().detail();
}

TEST(DenoiseOnnx, TheAcceptedPatternsBecomeLayers) {
  auto net = denoise::onnx::read_bytes(unet().bytes());
  ASSERT_TRUE(net) << net.error().text();
  using K = denoise::net::Op::Kind;
  const auto& ops = net->ops();
  // Ten nodes become six layers: the three LeakyRelu nodes fold into the layers before them, and
  // Concat becomes the second input of the convolution that reads it.
  ASSERT_EQ(ops.size(), 6u);
  const std::vector<K> kinds{K::Conv, K::Pool, K::Conv, K::Up, K::Conv, K::Shuffle};
  for (std::size_t k = 0; k < ops.size(); ++k) EXPECT_EQ(ops[k].kind, kinds[k]) << k;
  EXPECT_EQ(ops[0].leaky, std::optional<float>(0.2f));
  // This node carried no alpha, so the slope is the ONNX default of 0.01.
  EXPECT_EQ(ops[2].leaky, std::optional<float>(0.01f));
  EXPECT_EQ(ops[3].leaky, std::optional<float>(0.2f));
  EXPECT_EQ(ops[4].leaky, std::nullopt);
  // Values are numbered one above the layer that makes them: 4 is the Up at index 3, and the
  // joined 1 is the first Conv at index 0.
  EXPECT_EQ(ops[4].input, 4u);
  EXPECT_EQ(ops[4].joined, std::optional<std::uint64_t>(1));
  EXPECT_EQ(ops[0].weights, ramp(8 * 4 * 9, 0.4f));
  EXPECT_EQ(net->input_channels(), 4u);
  // It runs on the CPU.
  auto runner = denoise::cpu::NetRunner::make(*net, 16);
  ASSERT_TRUE(runner) << runner.error().text();
  auto out = runner->run(std::vector<float>(4 * 16 * 16, 0.25f));
  ASSERT_TRUE(out);
  // Equal to 3 channels of 32 × 32, since the shuffle doubles the 16 × 16 tile.
  EXPECT_EQ(out->size(), 12u * 16 * 16);
}

TEST(DenoiseOnnx, EverythingElseIsRefusedWithItsReason) {
  // Each attribute row changes one thing in an otherwise acceptable network, so the expected
  // reason can come from that change alone.
  const auto conv_with = [](std::vector<Proto> attrs, std::int64_t k = 3) {
    Model m;
    m.conv("x", "c", 4, 12, k, std::move(attrs)).shuffle("c", "y");
    return m.bytes();
  };
  const auto pads1 = attr_ints("pads", {1, 1, 1, 1});
  const auto up_with = [](std::vector<Proto> attrs) {
    Model m;
    // The pool halves the doubled size again, so that the final shuffle ends at twice the input
    // size, as in the other networks.
    m.up("x", "u", 4, 12, std::move(attrs)).op("MaxPool", {"u"}, "p", {attr_ints("kernel_shape", {2, 2}),
                                                                       attr_ints("strides", {2, 2})});
    m.shuffle("p", "y");
    return m.bytes();
  };
  Model relu;
  relu.conv("x", "c", 4, 12, 3).op("Relu", {"c"}, "r").shuffle("r", "y");
  Model pool_of_concat;
  pool_of_concat.conv("x", "a", 4, 4, 3).op("Concat", {"a", "x"}, "j", {attr_int("axis", 1)}).pool("j", "p");
  Model last;
  // The extra layer comes after the one that makes `y` and nothing reads it.
  last.conv("x", "c", 4, 12, 3).shuffle("c", "y").conv("x", "extra", 4, 4, 1);
  Model dcr;
  dcr.conv("x", "c", 4, 12, 3).shuffle("c", "y", "DCR");
  Model no_mode;
  no_mode.conv("x", "c", 4, 12, 3).shuffle("c", "y", nullptr);
  Model shared_leaky;  // the convolution's output is read twice
  // With a second reader of `c`, folding the LeakyRelu into the convolution would change what
  // Concat sees, so the two have to stay separate.
  shared_leaky.conv("x", "c", 4, 12, 3).leaky("c", "l").op("Concat", {"c", "l"}, "j", {attr_int("axis", 1)});
  Model twice_alpha;
  twice_alpha.conv("x", "c", 4, 12, 3).op("LeakyRelu", {"c"}, "l", {attr_float("alpha", 0.1f), attr_float("alpha", 0.2f)});
  Model int_alpha;
  int_alpha.conv("x", "c", 4, 12, 3).op("LeakyRelu", {"c"}, "l", {attr_int("alpha", 1)});
  Model axis3;
  axis3.op("Concat", {"x", "x"}, "j", {attr_int("axis", -3)});
  Model later;
  // Nodes are taken in file order: the value does get made, but by the next node, which is too
  // late.
  later.op("MaxPool", {"later"}, "p", {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})});
  later.conv("x", "later", 4, 4, 1);
  Model resize;
  resize.op("Resize", {"x"}, "y", {attr_string("mode", "nearest")});
  Model half;
  // The 12 × 4 × 1 × 1 weights are 48 numbers, 96 bytes at two bytes each. The size is consistent,
  // which leaves the data type as the reason to refuse.
  half.g.msg(5, Proto().sint(1, 12).sint(1, 4).sint(1, 1).sint(1, 1).varint(2, 10).str(8, "w").str(9, std::string(96, '\0')));
  half.op("Conv", {"x", "w"}, "c");
  Model computed;
  // The weights name the network input, which has no stored tensor behind it.
  computed.op("Conv", {"x", "x"}, "c");
  Model ambiguous;
  // 48 floats take 192 bytes, so 194 leaves two over.
  ambiguous.g.msg(5, Proto().sint(1, 12).sint(1, 4).sint(1, 1).sint(1, 1).varint(2, 1).str(8, "w").str(9, std::string(194, '\0')));
  ambiguous.op("Conv", {"x", "w"}, "c");

  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Rows expecting "(read)" are controls: they show that the helper networks are accepted once the
  // bad attribute is gone. The 5 × 5 row pads by 2, which keeps the size, so that the kernel
  // itself is what gets refused.
  const std::vector<Case> cases{
      {"Relu", relu.bytes(), "the `Relu` operator"},
      {"MaxPool of a Concat", pool_of_concat.bytes(), "`MaxPool` reads `j`, which nothing makes"},
      {"output not last", last.bytes(), "the output is not the last layer"},
      {"DepthToSpace DCR", dcr.bytes(), "depth-to-space other than block size 2 in CRD order"},
      {"DepthToSpace without mode", no_mode.bytes(), "depth-to-space other than block size 2 in CRD order"},
      {"auto_pad SAME_UPPER", conv_with({attr_string("auto_pad", "SAME_UPPER")}),
       "a convolution that is not padded to keep its size"},
      {"auto_pad NOTSET", conv_with({pads1, attr_string("auto_pad", "NOTSET")}), "(read)"},
      {"no pads on 3 × 3", conv_with({attr_ints("pads", {0, 0, 0, 0})}),
       "a convolution that is not padded to keep its size"},
      {"dilation 2", conv_with({pads1, attr_ints("dilations", {2, 2})}), "a convolution with strides, dilation or groups"},
      {"strides 2", conv_with({pads1, attr_ints("strides", {2, 2})}), "a convolution with strides, dilation or groups"},
      {"group 2", conv_with({pads1, attr_int("group", 2)}), "a convolution with strides, dilation or groups"},
      {"kernel shape 5", conv_with({pads1, attr_ints("kernel_shape", {5, 5})}), "kernel shape does not match the weights"},
      {"5 × 5", conv_with({attr_ints("pads", {2, 2, 2, 2})}, 5), "a 5 × 5 convolution"},
      {"transposed without strides", up_with({attr_ints("kernel_shape", {2, 2})}),
       "a transposed convolution other than 2 × 2 with stride 2"},
      {"transposed auto padding", up_with({attr_ints("strides", {2, 2}), attr_string("auto_pad", "SAME_UPPER")}),
       "transposed convolution auto padding"},
      {"transposed", up_with({attr_ints("strides", {2, 2})}), "(read)"},
      {"shared output not merged", shared_leaky.bytes(), "an unknown operator attribute"},
      {"alpha twice", twice_alpha.bytes(), "LeakyRelu alpha is not a single float"},
      {"alpha as integer", int_alpha.bytes(), "LeakyRelu alpha is not a single float"},
      {"Concat on axis -3", axis3.bytes(), "Concat on another axis than the channels"},
      {"reads a later value", later.bytes(), "`MaxPool` reads `later`, which nothing makes"},
      {"Resize with attributes", resize.bytes(), "an unknown operator attribute"},
      {"half-float weights", half.bytes(), "weights that are not 32-bit floats"},
      {"computed weights", computed.bytes(), "weights that are computed (`x`)"},
      {"4n + 2 raw bytes", ambiguous.bytes(), "ambiguous or truncated tensor data"},
      {"no nodes", model(io_graph("x")), "the network has no layers or too many"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.want) << c.name;
}

TEST(DenoiseOnnx, ReadTakesTheFileWhole) {
  // The process id keeps test processes running at the same time off each other's file.
  const auto path = std::filesystem::temp_directory_path() / ("ov-onnx-" + std::to_string(::getpid()) + ".onnx");
  {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before `read` opens it.
    std::ofstream(path, std::ios::binary) << unet().bytes();
  }
  auto net = denoise::onnx::read(path);
  // Removed before the assertions, so a failure leaves nothing behind. The same path then serves
  // as the missing file below.
  std::filesystem::remove(path);
  ASSERT_TRUE(net) << net.error().text();
  EXPECT_EQ(net->ops().size(), 6u);
  auto missing = denoise::onnx::read(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), denoise::net::NetError::Kind::Invalid);
  // The system's own text for a missing file is passed through as the detail.
  EXPECT_EQ(missing.error().detail(), "No such file or directory");
}

std::vector<float> f32_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return denoise::onnx::floats(bytes.str());
}

// A U-shaped network trained nowhere but exported by PyTorch (make_unet.py
// beside the files): convolutions padded by the exporter and each followed
// by a LeakyRelu, max pooling, a 2 × 2 stride-2 transposed convolution, the
// skip joined by Concat on the channels, pixel_shuffle as DepthToSpace. The
// CPU runner gives PyTorch's output for the same tile (every 11th value is
// kept in the file).
TEST(DenoiseOnnx, APyTorchExportRunsAsPyTorchRanIt) {
  const auto dir = base::testing::source_dir() / "libs/denoise/testdata";
  auto net = denoise::onnx::read(dir / "unet.onnx");
  ASSERT_TRUE(net) << net.error().text();
  using K = denoise::net::Op::Kind;
  std::vector<K> kinds;
  for (const auto& op : net->ops()) kinds.push_back(op.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::Conv, K::Pool, K::Conv, K::Up, K::Conv, K::Conv, K::Shuffle}));
  // Again the first convolution's value, joined by the convolution that follows the Up.
  EXPECT_EQ(net->ops()[4].joined, std::optional<std::uint64_t>(1));
  EXPECT_EQ(net->ops()[5].leaky, std::nullopt);
  denoise_core::manifest::DenoiserManifest m;
  m.id = "unet";
  m.name = "U-Net";
  m.version = "1";
  // The tile has to agree with the 4 × 64 × 64 input built below.
  m.tile = 64;
  m.overlap = 16;
  auto cpu = denoise::runtime::CpuRunner::load(dir / "unet.onnx", m);
  ASSERT_TRUE(cpu) << cpu.error().text();
  std::vector<float> in(4 * 64 * 64);
  for (std::uint64_t k = 0; k < in.size(); ++k) {
    // Spreads the index over 0 to 1 by a multiplicative hash: k = 1 gives about 0.618. The 64-bit
    // product cannot wrap at these sizes. The stored output belongs to this exact input, so
    // changing the formula means regenerating the file.
    in[k] = static_cast<float>(static_cast<double>((k * 2654435761u) % 4294967296u) / 4294967296.0);
  }
  auto out = cpu->run(in);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 12u * 64 * 64);
  const auto torch = f32_file(dir / "unet_out.f32");
  // Rounds up because index 0 is kept: 49152 values give 4469, the last taken from index 49148.
  ASSERT_EQ(torch.size(), (out->size() + 10) / 11);
  float scale = 0;
  for (const float v : torch) scale = std::max(scale, std::abs(v));
  // Guards against reference output that is nearly all zero, which would make the comparison below
  // prove little.
  ASSERT_GT(scale, 0.1f);
  std::size_t off = 0;
  for (std::size_t k = 0; k < torch.size(); ++k) {
    const float ours = (*out)[11 * k];
    // The tolerance is relative, with a floor for values near zero. At a scale of 1, a value of
    // 0.5 may differ by 5e-5 and a value of 0 by 1e-6. Mismatches are counted, so a bad run
    // reports one number instead of thousands of failures.
    if (std::abs(ours - torch[k]) > 1e-4f * std::max(std::abs(torch[k]), 1e-2f * scale)) ++off;
  }
  EXPECT_EQ(off, 0u);
}

}  // namespace onnx_test
