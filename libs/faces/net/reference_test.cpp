// The face runtime against outside referees: a numpy script computes the
// outputs of writer-made networks from the same weights and inputs (Conv,
// Gemm and GlobalAveragePool in double precision, Sigmoid exactly rounded
// once, the other element-wise operators in single precision in the same
// order), and python3-onnx's
// checker reads every network the positive tests make. Skipped when the
// Python modules are absent, failed then under CI.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "faces/net/net.hpp"
#include "faces/testing/embedder_net.hpp"
#include "faces/testing/nets.hpp"
#include "faces/testing/yunet2023_net.hpp"
#include "faces/testing/yunet_net.hpp"

namespace {

using namespace faces::testing;
using faces::net::Net;
using faces::net::Tensor;

// python_with: the first of "python3" and "/usr/bin/python3" that imports
// the module, or nothing.
std::string python_with(const std::string& module) {
  // The interpreter on the PATH is tried first; the fixed path helps when that one lacks the
  // module. The exit status decides, as the command's output is thrown away. The module name goes
  // into a shell command as it is, so callers pass plain literals.
  for (const char* py : {"python3", "/usr/bin/python3"})
    if (std::system((std::string(py) + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0) return py;
  return {};
}

// run_script: the standard output of the script run on `arg`.
std::string run_script(const std::string& py, const base::testing::TempDir& dir, const std::string& script,
                       const std::string& arg) {
  const auto path = dir / "referee.py", out = dir / "referee.out";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the interpreter opens it.
  std::ofstream(path) << script;
  // Error output goes into the same file, so a Python traceback shows up in the failure message
  // below. Callers that parse the text must therefore expect lines that are not results.
  const std::string cmd = py + " '" + path.string() + "' '" + arg + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string text = base::testing::read_file(out);
  EXPECT_EQ(rc, 0) << text;
  return text;
}

// Repeatable noise: the same n and seed give the same values on each run, the unsigned arithmetic
// wrapping modulo 2^32.
std::vector<float> values(std::size_t n, std::uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly; divided by 2^22 they lie in [0, 4), so the result
    // lies in [-2, 2). For example seed >> 8 = 2^23 gives 2 - 2 = 0.
    x = static_cast<float>(seed >> 8) / 4194304.0f - 2.0f;
  }
  return v;
}

// An empty list counts as one value, the product of nothing.
std::int64_t count(const std::vector<std::int64_t>& dims) {
  std::int64_t n = 1;
  for (const std::int64_t d : dims) n *= d;
  return n;
}

// Json: the description of one case for the script.
struct Json {
  // The object is left open while members are appended, and the calls chain by returning the
  // object itself. Names are written without escaping, so they must hold no quotes or backslashes.
  std::string text = "{";
  Json& key(const std::string& k) {
    // More than the opening brace means a member is already there and a comma has to come first.
    if (text.size() > 1) text += ", ";
    text += "\"" + k + "\": ";
    return *this;
  }
  Json& str(const std::string& k, const std::string& v) {
    key(k).text += "\"" + v + "\"";
    return *this;
  }
  Json& num(const std::string& k, float v) {
    key(k).text += number(v);
    return *this;
  }
  Json& floats(const std::string& k, const std::vector<float>& v) {
    key(k).text += "[";
    for (std::size_t i = 0; i < v.size(); ++i) text += (i ? ", " : "") + number(v[i]);
    text += "]";
    return *this;
  }
  Json& ints(const std::string& k, const std::vector<std::int64_t>& v) {
    key(k).text += "[";
    for (std::size_t i = 0; i < v.size(); ++i) text += (i ? ", " : "") + std::to_string(v[i]);
    text += "]";
    return *this;
  }
  // number: the shortest text that reads back as the same float, always
  // with a point or an exponent (so that -0 stays a signed zero).
  static std::string number(float v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // Turns "1" into "1.0" and "-0" into "-0.0". Python's json would read a bare -0 as the integer
    // 0 and lose the sign that the bitwise comparison looks at.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }
  // Closes a copy, so text itself stays open.
  std::string done() const { return text + "}"; }
};

// One network with its input and the same data as JSON. The name is also the key under which the
// script's answer is found again, so it has to be unique among the cases and free of tabs.
struct Case {
  std::string name, kind;  // kind: how the script computes the reference
  std::string bytes;
  std::vector<std::int64_t> in_dims;
  std::vector<float> in;
  std::string json;
};

// w is {outputs, input channels per group, kernel height, kernel width} and pads is top, left,
// bottom, right. The defaults are a plain unpadded convolution with stride 1.
struct ConvSpec {
  std::string name;
  std::vector<std::int64_t> x, w;
  std::vector<std::int64_t> strides{1, 1}, pads{0, 0, 0, 0};
  std::int64_t group = 1;
  bool zero_weights = false;
};

// Builds the network and its description from the same vectors, so the runtime and the script
// cannot be given different numbers. Input, weights and bias take seed, seed + 1 and seed + 2;
// callers keep seeds further apart than that.
Case conv_case(const ConvSpec& s, std::uint32_t seed) {
  Case c{s.name, "conv", {}, s.x, values(static_cast<std::size_t>(count(s.x)), seed), {}};
  std::vector<float> w = values(static_cast<std::size_t>(count(s.w)), seed + 1);
  if (s.zero_weights) w.assign(w.size(), 0.0f);
  const std::vector<float> b = values(static_cast<std::size_t>(s.w[0]), seed + 2);
  Proto g;
  // In the graph message field 1 takes nodes, 5 weights, 11 inputs and 12 outputs, here and in the
  // other builders.
  g.msg(1, node("Conv", {"x", "w", "b"}, {"y"},
                {attr_ints("kernel_shape", {s.w[2], s.w[3]}), attr_ints("strides", s.strides),
                 attr_ints("pads", s.pads), attr_int("group", s.group)}));
  g.msg(5, weight_f32("w", s.w, w)).msg(5, weight_f32("b", {s.w[0]}, b));
  g.msg(11, value_info("x", 1, {s.x[0], s.x[1], s.x[2], s.x[3]}));
  // The declared output shape has to be the true one. For "conv pads 0,0,1,1" it is (6 + 0 + 1 -
  // 3) / 1 + 1 = 5 rows and (5 + 0 + 1 - 3) / 1 + 1 = 4 columns.
  const std::int64_t oh = (s.x[2] + s.pads[0] + s.pads[2] - s.w[2]) / s.strides[0] + 1;
  const std::int64_t ow = (s.x[3] + s.pads[1] + s.pads[3] - s.w[3]) / s.strides[1] + 1;
  g.msg(12, value_info("y", 1, {1, s.w[0], oh, ow}));
  c.bytes = model(g);
  c.json = Json{}.floats("x", c.in).ints("x_dims", s.x).floats("w", w).ints("w_dims", s.w).floats("b", b)
               .ints("strides", s.strides).ints("pads", s.pads).num("group", static_cast<float>(s.group)).done();
  return c;
}

struct GemmSpec {
  std::string name;
  // When set, B is stored as {4, 3} and turned by the operator; otherwise it is stored as {3, 4}.
  // The product is {2, 4} both ways.
  bool trans_b;
  std::vector<std::int64_t> c_dims;  // empty: no bias
  float beta = 1.0f;
};

Case gemm_case(const GemmSpec& s, std::uint32_t seed) {
  const std::vector<std::int64_t> a_dims{2, 3}, b_dims = s.trans_b ? std::vector<std::int64_t>{4, 3}
                                                                   : std::vector<std::int64_t>{3, 4};
  Case c{s.name, "gemm", {}, a_dims, values(6, seed), {}};
  const std::vector<float> b = values(12, seed + 1);
  std::vector<Proto> attrs{attr_int("transB", s.trans_b ? 1 : 0)};
  // A beta of 1 is left out of the node, so those cases also depend on the runtime's default; the
  // script is told the value each time.
  if (s.beta != 1.0f) attrs.push_back(attr_float("beta", s.beta));
  std::vector<std::string> inputs{"a", "B"};
  Json j;
  j.floats("x", c.in).ints("x_dims", a_dims).floats("w", b).ints("w_dims", b_dims).num("trans_b", s.trans_b ? 1.0f : 0.0f)
      .num("beta", s.beta);
  Proto g;
  // Without a bias neither the node nor the JSON mentions one; the script tests for the key "c"
  // before adding it.
  if (!s.c_dims.empty()) {
    const std::vector<float> bias = values(static_cast<std::size_t>(count(s.c_dims)), seed + 2);
    inputs.push_back("C");
    g.msg(5, weight_f32("C", s.c_dims, bias));
    j.floats("c", bias).ints("c_dims", s.c_dims);
  }
  // Written after the bias branch because the input list has to be complete by now.
  g.msg(1, node("Gemm", inputs, {"y"}, attrs));
  g.msg(5, weight_f32("B", b_dims, b));
  g.msg(11, value_info("a", 1, {2, 3}));
  g.msg(12, value_info("y", 1, {2, 4}));
  c.bytes = model(g);
  c.json = j.done();
  return c;
}

// Inputs of the element-wise cases: both signed zeros, small and large
// values, and the usual noise.
std::vector<float> awkward(std::size_t n, std::uint32_t seed) {
  std::vector<float> v = values(n, seed);
  const float special[] = {-0.0f, 0.0f, -100.0f, 100.0f, 1e-30f, -1e-30f, 88.0f, -88.0f, 3.0e38f, -3.0e38f};
  // The special values land on every third position: -0 at 0, 0 at 3, -100 at 6, up to 27 when n
  // is 60. The closing checks of the numpy test read positions 0 and 6, so the order of the list
  // and the step matter.
  for (std::size_t i = 0; i < std::size(special) && i < n; ++i) v[i * 3 % n] = special[i];
  return v;
}

// unary_case: op over x [1, 3, 4, 5], with its constant inputs given as
// (name, dims, values).
struct Constant {
  // The name serves as node input, weight name and JSON key, with "_dims" added for the shape, so
  // it must be the key the script reads for that operator.
  std::string name;
  std::vector<std::int64_t> dims;
  std::vector<float> v;
};

Case unary_case(const std::string& name, const std::string& op, const std::vector<Constant>& constants,
                const std::vector<Proto>& attrs, std::uint32_t seed, Json j = {}) {
  const std::vector<std::int64_t> dims{1, 3, 4, 5};
  std::vector<float> x = awkward(60, seed);
  // PRelu is not in this list: -3.0e38 sits at position 27, in the second channel (20 to 39),
  // where the slopes used, -0.5 and 0.1, keep the product finite.
  if (op == "BatchNormalization" || op == "Add" || op == "Sub" || op == "Mul")
    for (float& v : x)
      if (std::fabs(v) > 1e30f) v = 1.5f;  // keeps the results finite
  Case c{name, op, {}, dims, x, {}};
  std::vector<std::string> inputs{"x"};
  Proto g;
  // The order of the constants is the order of the node's inputs after x.
  for (const Constant& k : constants) {
    inputs.push_back(k.name);
    g.msg(5, weight_f32(k.name, k.dims, k.v));
    j.floats(k.name, k.v).ints(k.name + "_dims", k.dims);
  }
  g.msg(1, node(op, inputs, {"y"}, attrs));
  g.msg(11, value_info("x", 1, {1, 3, 4, 5}));
  g.msg(12, value_info("y", 1, {1, 3, 4, 5}));
  c.bytes = model(g);
  c.json = j.floats("x", x).ints("x_dims", dims).done();
  return c;
}

// Gives the same networks each time it is called, since the seeds start over at 1; both tests that
// call it rely on nothing kept between them.
std::vector<Case> cases() {
  std::vector<Case> all;
  std::uint32_t seed = 1;
  // The fields are name, input shape, weight shape, strides, pads, group and zero weights. "conv
  // 257 positions" has one output row of 259 - 3 + 1 = 257, and the 70 by 70 input gives 4900
  // positions.
  const ConvSpec convs[] = {
      {"conv pads 1,1,1,1", {1, 3, 5, 5}, {4, 3, 3, 3}, {1, 1}, {1, 1, 1, 1}},
      {"conv pads 0,0,1,1", {1, 2, 6, 5}, {3, 2, 3, 3}, {1, 1}, {0, 0, 1, 1}},
      {"conv no pads", {1, 3, 5, 5}, {2, 3, 3, 3}},
      {"conv stride 2", {1, 8, 7, 7}, {5, 8, 3, 3}, {2, 2}, {1, 1, 1, 1}},
      {"conv 257 positions", {1, 3, 3, 259}, {4, 3, 3, 3}},
      {"conv group 2", {1, 4, 5, 5}, {6, 2, 3, 3}, {1, 1}, {1, 1, 1, 1}, 2},
      {"conv depthwise", {1, 4, 9, 37}, {4, 1, 3, 3}, {1, 1}, {1, 1, 1, 1}, 4},
      {"conv depthwise stride 2", {1, 3, 9, 9}, {3, 1, 3, 3}, {2, 2}, {1, 1, 1, 1}, 3},
      {"conv depthwise zero weights", {1, 3, 6, 6}, {3, 1, 3, 3}, {1, 1}, {1, 1, 1, 1}, 3, true},
      {"conv pointwise", {1, 5, 4, 6}, {3, 5, 1, 1}},
      {"conv pointwise, several bands", {1, 3, 70, 70}, {2, 3, 1, 1}},
      {"conv 1x1 stride 2", {1, 3, 6, 6}, {2, 3, 1, 1}, {2, 2}},
  };
  // A step of 10 keeps the seeds used within one case apart from those of the next.
  for (const ConvSpec& s : convs) all.push_back(conv_case(s, seed += 10));
  for (const GemmSpec& s : {GemmSpec{"gemm transB, bias [N]", true, {4}}, GemmSpec{"gemm, bias [N]", false, {4}},
                            GemmSpec{"gemm transB, bias [1], beta 0.5", true, {1}, 0.5f},
                            GemmSpec{"gemm, no bias", false, {}}})
    all.push_back(gemm_case(s, seed += 10));
  {
    Case c{"global average", "gap", {}, {1, 3, 5, 7}, values(105, seed += 10), {}};
    Proto g;
    g.msg(1, node("GlobalAveragePool", {"x"}, {"y"}));
    g.msg(11, value_info("x", 1, {1, 3, 5, 7}));
    g.msg(12, value_info("y", 1, {1, 3, 1, 1}));
    c.bytes = model(g);
    c.json = Json{}.floats("x", c.in).ints("x_dims", c.in_dims).done();
    all.push_back(c);
  }
  all.push_back(unary_case("relu", "Relu", {}, {}, seed += 10));
  all.push_back(unary_case("sigmoid", "Sigmoid", {}, {}, seed += 10));
  all.push_back(unary_case("prelu per channel", "PRelu", {{"s", {3, 1, 1}, {0.25f, -0.5f, 2.0f}}}, {}, seed += 10));
  all.push_back(unary_case("prelu one slope", "PRelu", {{"s", {1}, {0.1f}}}, {}, seed += 10));
  // The three constants cover different broadcasts: {5} repeats along the last axis, {1, 3, 1, 1}
  // gives one value per channel, and the full shape needs none.
  all.push_back(unary_case("add broadcast", "Add", {{"k", {5}, values(5, 7)}}, {}, seed += 10));
  all.push_back(unary_case("sub channels", "Sub", {{"k", {1, 3, 1, 1}, values(3, 8)}}, {}, seed += 10));
  all.push_back(unary_case("mul same shape", "Mul", {{"k", {1, 3, 4, 5}, values(60, 9)}}, {}, seed += 10));
  // BatchNormalization takes its inputs by position, so scale, bias, mean and variance must stay
  // in this order.
  const std::vector<Constant> bn{{"scale", {3}, {0.5f, 1.25f, -2.0f}},
                                 {"bias", {3}, {0.1f, -0.3f, 0.7f}},
                                 {"mean", {3}, {0.2f, -1.1f, 0.05f}},
                                 {"var", {3}, {0.9f, 2.5f, 0.01f}}};
  // The node carries no epsilon here, so the runtime's default has to equal the 1e-5 given to the
  // script; the next case gives the same value to both.
  all.push_back(unary_case("batch norm", "BatchNormalization", bn, {}, seed += 10, Json{}.num("eps", 1e-5f)));
  all.push_back(unary_case("batch norm epsilon", "BatchNormalization", bn, {attr_float("epsilon", 0.003f)},
                           seed += 10, Json{}.num("eps", 0.003f)));
  return all;
}

// Prints one line per case: the name, a tab, then the flattened result. Values are printed as
// doubles with repr, so a single-precision result survives the trip through text unchanged. The
// convolution adds one whole shifted plane per tap to the bias, on an input padded with zeros
// beforehand. The last branch folds the batch norm into one factor and one offset per channel
// before touching x, and since it works in single precision, that order of steps is part of the
// expected bits.
constexpr const char* kReference = R"py(
import json, sys
import numpy as np
f32 = np.float32
def arr(c, k, dt):
    return np.array(c[k], dtype=dt).reshape(c[k + "_dims"])
for c in json.load(open(sys.argv[1])):
    k = c["kind"]
    if k == "conv":
        x, w, b = arr(c, "x", np.float64)[0], arr(c, "w", np.float64), np.array(c["b"], np.float64)
        t, l, bo, r = c["pads"]
        s0, s1 = c["strides"]
        G = int(c["group"])
        xp = np.pad(x, ((0, 0), (t, bo), (l, r)))
        M, Cg, kh, kw = w.shape
        OH, OW = (xp.shape[1] - kh) // s0 + 1, (xp.shape[2] - kw) // s1 + 1
        y = np.zeros((M, OH, OW))
        for m in range(M):
            g = m // (M // G)
            acc = np.full((OH, OW), b[m])
            for j in range(Cg):
                for ky in range(kh):
                    for kx in range(kw):
                        acc += w[m, j, ky, kx] * xp[g * Cg + j, ky:ky + s0 * (OH - 1) + 1:s0, kx:kx + s1 * (OW - 1) + 1:s1]
            y[m] = acc
    elif k == "gemm":
        a, bm = arr(c, "x", np.float64), arr(c, "w", np.float64)
        y = a @ (bm.T if c["trans_b"] else bm)
        if "c" in c:
            y = y + c["beta"] * arr(c, "c", np.float64)
    elif k == "gap":
        y = arr(c, "x", np.float64).mean(axis=(2, 3))
    else:
        x = arr(c, "x", f32)
        if k == "Relu":
            y = np.where(x > 0, x, f32(0))
        elif k == "Sigmoid":
            with np.errstate(over="ignore"):
                # exact sigmoid rounded once; 0 where exp(-x) overflows in single precision
                y = np.where(np.isinf(np.exp(-x)), f32(0), (1.0 / (np.exp(-x.astype(np.float64)) + 1.0)).astype(f32))
        elif k == "PRelu":
            s = arr(c, "s", f32)
            y = np.where(x < 0, s * x, x)
        elif k in ("Add", "Sub", "Mul"):
            kk = arr(c, "k", f32)
            y = x + kk if k == "Add" else x - kk if k == "Sub" else x * kk
        else:
            q = arr(c, "scale", f32) / np.sqrt(arr(c, "var", f32) + f32(c["eps"]))
            r = arr(c, "bias", f32) - arr(c, "mean", f32) * q
            y = x * q.reshape(1, -1, 1, 1) + r.reshape(1, -1, 1, 1)
    print(c["name"] + "\t" + " ".join(repr(float(v)) for v in np.asarray(y).ravel()))
)py";

// Loads, builds and runs the network, returning its first output. Failures use EXPECT because
// ASSERT works only in functions returning void; the empty vector then fails the caller's size
// check. The error text is read in the failure branch, where an error exists.
std::vector<float> run(const Case& c) {
  auto g = faces::graph::load(c.bytes);
  EXPECT_TRUE(g) << c.name << ": " << g.error().message;
  if (!g) return {};
  auto net = Net::create(std::move(*g));
  EXPECT_TRUE(net) << c.name << ": " << net.error().message;
  if (!net) return {};
  const auto out = net->run(Tensor{{c.in_dims.begin(), c.in_dims.end()}, c.in});
  EXPECT_TRUE(out) << c.name << ": " << out.error().message;
  return out ? (*out)[0].data : std::vector<float>{};
}

std::int64_t ulps(float a, float b) {
  // Maps the bits to integers in the order of the floats. Both zeros become 0 and the smallest
  // negative value becomes -1, so neighbours are 1 apart across zero too. The result is 64 bits
  // wide because the distance between two far values can exceed 32.
  auto key = [](float v) {
    const auto i = std::bit_cast<std::int32_t>(v);
    return i < 0 ? static_cast<std::int64_t>(INT32_MIN) - i : static_cast<std::int64_t>(i);
  };
  return std::llabs(key(a) - key(b));
}

TEST(FaceReferee, NumpyAgreesWithTheExecutor) {
  const std::string py = python_with("numpy");
  if (py.empty()) {
    if (std::getenv("CI")) FAIL() << "numpy is needed under CI (python3-numpy)";
    GTEST_SKIP() << "numpy not installed (python3-numpy)";
  }
  const std::vector<Case> all = cases();
  base::testing::TempDir dir("ov-faces-numpy");
  std::string json = "[";
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The builders leave name and kind out, so the closing brace is cut off and both are appended:
    // {"x": [1.0]} becomes {"x": [1.0], "name": "relu", "kind": "Relu"}. A description needs at
    // least one member for the comma to be valid.
    const std::string& d = all[i].json;
    json += (i ? ",\n" : "") + d.substr(0, d.size() - 1) + ", \"name\": \"" + all[i].name + "\", \"kind\": \"" +
            all[i].kind + "\"}";
  }
  std::ofstream(dir / "cases.json") << json << "]";
  std::istringstream lines(run_script(py, dir, kReference, (dir / "cases.json").string()));
  std::map<std::string, std::vector<double>> ref;
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    // Warnings share the output with the results; a line without a tab is not a result and is
    // passed over.
    if (tab == std::string::npos) continue;
    std::istringstream vs(line.substr(tab + 1));
    std::vector<double>& v = ref[line.substr(0, tab)];
    // strtod also reads the "inf" and "nan" that Python may print, which extracting a double from
    // the stream would not.
    for (std::string w; vs >> w;) v.push_back(std::strtod(w.c_str(), nullptr));
  }
  for (const Case& c : all) {
    const std::vector<float> ours = run(c);
    ASSERT_TRUE(ref.contains(c.name)) << c.name << " has no reference";
    const std::vector<double>& r = ref[c.name];
    ASSERT_EQ(ours.size(), r.size()) << c.name;
    double largest = 0;
    // The tolerance scales with the largest output of the case, not with each value: terms can
    // cancel to a result near 0 whose rounding error is still that of the large terms. With a
    // largest value of 10 the limit is 2e-5.
    for (const double v : r) largest = std::max(largest, std::fabs(v));
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (c.kind == "conv" || c.kind == "gemm" || c.kind == "gap") {
        EXPECT_LE(std::fabs(ours[i] - r[i]), 2e-6 * largest) << c.name << " at " << i;
      } else if (c.kind == "Sigmoid") {
        // The runtime computes in single precision while the reference is rounded once from
        // double, so neighbouring floats are accepted.
        EXPECT_LE(ulps(ours[i], static_cast<float>(r[i])), 1) << c.name << " at " << i;
      } else {
        // Comparing bits tells -0 from +0, which == would treat as equal. The cast back to float
        // loses nothing, as these references were single precision before printing.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(ours[i]), std::bit_cast<std::uint32_t>(static_cast<float>(r[i])))
            << c.name << " at " << i << ": " << ours[i] << " against " << r[i];
      }
    }
  }
  // The signed zeros and the saturated sigmoid, as the script saw them too.
  auto named = [&](const std::string& name) {
    for (const Case& c : all)
      if (c.name == name) return run(c);
    return std::vector<float>{};
  };
  const auto relu = named("relu"), sigmoid = named("sigmoid"), prelu = named("prelu per channel");
  ASSERT_EQ(relu.size(), 60u);
  ASSERT_EQ(sigmoid.size(), 60u);
  ASSERT_EQ(prelu.size(), 60u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(relu[0]), 0u);           // Relu(-0) = +0
  EXPECT_EQ(std::bit_cast<std::uint32_t>(prelu[0]), 0x80000000u);  // PRelu keeps -0
  // In single precision exp(100) overflows to infinity, so the quotient is exactly 0.
  EXPECT_EQ(sigmoid[6], 0.0f);                                     // Sigmoid(-100) = 0
}

// Prints "ok" or "refused" for each file in sorted order. The exception is caught per file, so one
// refusal does not hide the verdict on the rest, and its message is cut to the first line.
constexpr const char* kChecker = R"py(
import os, sys
import onnx
for name in sorted(os.listdir(sys.argv[1])):
    try:
        onnx.checker.check_model(onnx.load(os.path.join(sys.argv[1], name)))
        print("ok", name)
    except Exception as e:
        print("refused", name, str(e).splitlines()[0] if str(e) else type(e).__name__)
)py";

TEST(FaceReferee, OnnxCheckerAcceptsTheTestNetworks) {
  const std::string py = python_with("onnx");
  if (py.empty()) {
    if (std::getenv("CI")) FAIL() << "python3-onnx is needed under CI";
    GTEST_SKIP() << "python3-onnx not installed";
  }
  base::testing::TempDir dir("ov-faces-checker");
  // The networks get a folder of their own because the script reads whatever it finds there, and
  // run_script writes its two files into dir.
  std::filesystem::create_directory(dir / "models");
  std::vector<std::pair<std::string, std::string>> models{
      {"relu", relu_model()}, {"conv_net", conv_net()}, {"yunet_net", yunet_net(NetSpec{})},
      {"embedder_net", embedder_net()}, {"yunet_2023mar_net", yunet_2023mar_net(64)}};
  for (const Case& c : cases()) models.emplace_back(c.name, c.bytes);
  std::string expected;
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < models.size(); ++i) {
    // Numbers replace the names, which hold spaces and commas. The leading zero makes the script's
    // text sort match the numeric order for up to 100 files; otherwise "10.onnx" would come before
    // "2.onnx" and the expected text would not match.
    const std::string file = (i < 10 ? "0" : "") + std::to_string(i) + ".onnx";
    std::ofstream(dir / "models" / file, std::ios::binary) << models[i].second;
    files[file] = models[i].first;
    expected += "ok " + file + "\n";
  }
  const std::string got = run_script(py, dir, kChecker, (dir / "models").string());
  // The whole output is compared at once, so a refused, missing or extra file fails. The list
  // after it maps file numbers back to network names.
  EXPECT_EQ(got, expected) << "files: " << [&] {
    std::string s;
    for (const auto& [f, n] : files) s += f + " " + n + "; ";
    return s;
  }();
}

// Exchanges plain files with the test: the outputs are written as raw floats one after another, in
// the order of names.txt, without sizes or separators. The reader has to know each length.
constexpr const char* kOpenCv = R"py(
import sys
import cv2
import numpy as np
folder = sys.argv[1]
net = cv2.dnn.readNetFromONNX(folder + "/model.onnx")
names = open(folder + "/names.txt").read().split()
x = np.fromfile(folder + "/input.f32", dtype=np.float32).reshape(1, 3, 64, 64)
net.setInput(x)
with open(folder + "/outputs.f32", "wb") as f:
    for out in net.forward(names):
        np.ascontiguousarray(out, dtype=np.float32).tofile(f)
print("ok")
)py";

// The YuNet-2023mar-shaped network (Constant, Shape, Gather, Unsqueeze,
// Concat, Reshape, Transpose, Sigmoid, Resize, MaxPool, depthwise and
// pointwise convolutions) beside OpenCV's dnn reading the same file: every
// one of the twelve heads agrees.
TEST(FaceReferee, OpenCvAgreesOnTheYunet2023ShapedNetwork) {
  const std::string py = python_with("cv2");
  if (py.empty()) {
    if (std::getenv("CI")) FAIL() << "OpenCV's Python module is needed under CI (python3-opencv)";
    GTEST_SKIP() << "OpenCV's Python module not installed (python3-opencv)";
  }
  base::testing::TempDir dir("ov-faces-opencv");
  const std::string bytes = yunet_2023mar_net(64);
  std::ofstream(dir / "model.onnx", std::ios::binary) << bytes;
  const std::vector<float> x = values(3 * 64 * 64, 5);
  std::vector<float> in(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) in[i] = 64.0f * (x[i] + 2.0f);  // pixel-like, 0 to 255
  // Raw floats in the machine's byte order, as np.fromfile expects them; the script gives them
  // their shape.
  std::ofstream(dir / "input.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size() * sizeof(float)));
  auto g = faces::graph::load(bytes);
  ASSERT_TRUE(g);
  // Copied before the graph is moved into the network below. The same order is given to OpenCV, so
  // output k means the same head on both sides.
  const std::vector<std::string> names = g->outputs;
  std::string list;
  for (const auto& n : names) list += n + "\n";
  std::ofstream(dir / "names.txt") << list;
  auto net = Net::create(std::move(*g));
  ASSERT_TRUE(net) << net.error().message;
  const auto ours = net->run(Tensor{{1, 3, 64, 64}, in});
  ASSERT_TRUE(ours) << ours.error().message;
  // Error output is part of this text, so the script has to print "ok" and nothing else.
  EXPECT_EQ(run_script(py, dir, kOpenCv, dir.path().string()), "ok\n");
  const std::string theirs = base::testing::read_file(dir / "outputs.f32");
  // Position in the file, counted in floats, where the next head starts.
  std::size_t at = 0;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::vector<float>& y = (*ours)[k].data;
    // Must come before the copy: it keeps memcpy inside the text when OpenCV wrote fewer values.
    ASSERT_GE(theirs.size(), (at + y.size()) * sizeof(float)) << names[k];
    double largest = 0;
    std::vector<float> c(y.size());
    std::memcpy(c.data(), theirs.data() + at * sizeof(float), y.size() * sizeof(float));
    for (const float v : c) largest = std::max(largest, std::fabs(static_cast<double>(v)));
    for (std::size_t i = 0; i < y.size(); ++i)
      ASSERT_LE(std::fabs(static_cast<double>(y[i]) - c[i]), 1e-5 * std::max(largest, 1.0)) << names[k] << " at " << i;
    at += y.size();
  }
  // Nothing may be left over: extra bytes would mean that OpenCV's heads are larger than ours.
  EXPECT_EQ(theirs.size(), at * sizeof(float));
}

}  // namespace
