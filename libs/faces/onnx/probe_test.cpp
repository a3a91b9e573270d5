/*
 * Drives the probe with small models that a protobuf writer builds in memory, and compares the
 * declared interface or the exact refusal text with what is expected. Most tests wrap a graph with
 * model() and hand the bytes to probe_reader. The tests of refusals, of the size limit and of the
 * plain interface also write the bytes to a temporary file and run probe_path, so both entry
 * points have to agree. Limits are tested on both sides of their edge, which makes the tables here
 * the place to update when a limit or a message changes.
 */
#include "faces/onnx/probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "faces/testing/onnx_writer.hpp"

namespace {

using namespace faces::testing;
using faces::onnx::Dim;
using faces::onnx::probe_path;
using faces::onnx::probe_reader;

// The smallest graph the probe accepts, with one node (field 1), one input (field 11) and one
// output (field 12). Input x mixes the dimension forms: two numbers, the name "h", and a D{} that
// carries neither. Other tests add fields to it, so a change here also shifts their counts, such
// as the 65 outputs built below.
Proto relu_graph() {
  Proto g;
  g.msg(1, node("Relu", {"x"}, {"y"}));
  g.msg(11, value_info("x", 1, {1, 3, "h", D{}}));
  g.msg(12, value_info("y", 1, {1, 3}));
  return g;
}

// Folds success and failure into one text, so a table can hold "ok" beside refusal messages and
// compare them all the same way.
std::string message(const faces::onnx::Result<faces::onnx::OnnxInfo>& r) {
  return r ? std::string("ok") : r.error().display();
}

// The process id keeps test processes running side by side off each other's files; within one
// process the same name is overwritten. The stream is a temporary that closes at the end of its
// statement, so the bytes are flushed before the path is returned. The caller removes the file.
std::filesystem::path temp_file(const std::string& name, const std::string& bytes) {
  const auto p = std::filesystem::temp_directory_path() / ("ov-probe-" + std::to_string(getpid()) + "-" + name);
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

TEST(OnnxProbe, ReadsTheInterfaceFromMemoryAndFromAFile) {
  const std::string bytes = model(relu_graph(), 13, "pytorch");
  const auto path = temp_file("relu.onnx", bytes);
  // Both entry points must meet the same expectations, so the results are gathered in one list and
  // checked by one body.
  for (const auto& r : {probe_reader(bytes), probe_path(path)}) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->opset, 13);
    EXPECT_EQ(r->producer, "pytorch");
    ASSERT_EQ(r->inputs.size(), 1u);
    EXPECT_EQ(r->inputs[0].name, "x");
    EXPECT_EQ(r->inputs[0].elem_type, 1u);
    // The dimension with neither number nor name comes back as an empty Named rather than being
    // dropped, so the rank stays 4.
    const std::vector<Dim> dims{{Dim::Fixed{1}}, {Dim::Fixed{3}}, {Dim::Named{"h"}}, {Dim::Named{""}}};
    EXPECT_EQ(r->inputs[0].dims, dims);
    ASSERT_EQ(r->outputs.size(), 1u);
    EXPECT_EQ(r->outputs[0].name, "y");
  }
  std::filesystem::remove(path);
  const auto missing = probe_path("/nonexistent/model.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "could not read the model: No such file or directory");
}

TEST(OnnxProbe, DimensionForms) {
  Proto neg, name_then_value, value_type;
  // -1 as a ten-byte varint, a name followed by a value.
  Proto dneg;
  dneg.sint(1, -1);
  // One key byte plus ten value bytes: a negative number is sent as its full 64-bit pattern, and
  // at 7 bits a byte 64 bits need ten bytes.
  ASSERT_EQ(dneg.bytes.size(), 11u);
  Proto dnv;
  // The name "n" comes first and the number 7 second; the expected dimension is Fixed 7, so the
  // later field replaces the earlier one.
  dnv.str(2, "n").sint(1, 7);
  Proto shape;
  shape.msg(1, dneg).msg(1, dnv);
  Proto tt;
  tt.key(1, 2).uvarint(1).raw("\x01");  // elem_type sent length-delimited: ignored
  tt.msg(2, shape);
  Proto type;
  type.msg(1, tt);
  Proto vi;
  vi.str(1, "x").msg(2, type);
  Proto g;
  g.msg(11, vi).msg(12, value_info("y", 1, {1}));
  const auto r = probe_reader(model(g));
  ASSERT_TRUE(r) << r.error().display();
  // The field with the wrong wire type is passed over, not refused, so elem_type keeps its default
  // of 0.
  EXPECT_EQ(r->inputs[0].elem_type, 0u);
  const std::vector<Dim> dims{{Dim::Fixed{-1}}, {Dim::Fixed{7}}};
  EXPECT_EQ(r->inputs[0].dims, dims);
}

// The domains "" and "ai.onnx" both count as the default one. A custom domain alone leaves the
// opset unset, and an entry without a version leaves the 12 read before it untouched.
TEST(OnnxProbe, OpsetRules) {
  struct Case {
    std::vector<Proto> entries;
    std::optional<std::int64_t> opset;
  };
  Proto no_version;
  no_version.str(1, "");
  const Case cases[] = {
      {{opset("", 13), opset("com.custom", 1)}, 13},
      {{opset("ai.onnx", 11)}, 11},
      {{opset("com.custom", 1)}, std::nullopt},
      {{opset("", 12), no_version}, 12},
      {{opset("", 9), opset("", 13)}, 13},
  };
  for (const Case& c : cases) {
    Proto m;
    // The model is put together by hand, the graph as field 7 and every opset entry as a field 8
    // of its own, so that one model can carry several entries.
    m.msg(7, relu_graph());
    for (const auto& e : c.entries) m.msg(8, e);
    const auto r = probe_reader(m.bytes);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->opset, c.opset);
  }
}

TEST(OnnxProbe, InitialisersListedAsInputsAreRemoved) {
  struct Case {
    int declared, weights;
    std::string result;
  };
  // The limit of 64 inputs applies after weights are taken out: 70 - 10 = 60 passes, 66 - 1 = 65
  // is refused, and 65 - 1 = 64 just fits.
  const Case cases[] = {{70, 10, "ok"}, {66, 1, "not an ONNX model: too many inputs"}, {65, 1, "ok"}};
  for (const Case& c : cases) {
    Proto g;
    for (int i = 0; i < c.declared; ++i) g.msg(11, value_info("v" + std::to_string(i), 1, {1}));
    // The weights are written after the inputs that bear their names, so an input cannot be judged
    // at the moment it is read. They take the names v0 upwards, which leaves v10 as the first
    // input when there are ten.
    for (int i = 0; i < c.weights; ++i) g.msg(5, weight_f32("v" + std::to_string(i), {1}, {1.0f}));
    g.msg(12, value_info("y", 1, {1}));
    const auto r = probe_reader(model(g));
    EXPECT_EQ(message(r), c.result) << c.declared;
    if (r) {
      EXPECT_EQ(r->inputs.size(), static_cast<std::size_t>(c.declared - c.weights));
      EXPECT_EQ(r->inputs[0].name, "v" + std::to_string(c.weights));
    }
  }
}

// A weight kept in a file of its own is named: its external_data location
// (the first such weight's), or an empty text for data_location alone.
TEST(OnnxProbe, WeightsInAnotherFileAreNamed) {
  Proto entry, other, elsewhere, located, only_flag;
  entry.str(1, "location").str(2, "weights.bin");
  other.str(1, "offset").str(2, "0");
  // The offset entry stands before the location entry, so the probe has to go by the entry's key
  // and not take the first value it meets.
  elsewhere.str(8, "w").msg(13, other).msg(13, entry).sint(14, 1);
  only_flag.str(8, "u").sint(14, 1);
  struct Case {
    std::vector<Proto> weights;
    std::optional<std::string> external;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{elsewhere}, "weights.bin"},
      {{only_flag, elsewhere}, ""},
  };
  // In the last case the flag-only weight comes first, and its empty text stays although the next
  // weight does name a file.
  for (const Case& c : cases) {
    Proto g = relu_graph();
    for (const Proto& w : c.weights) g.msg(5, w);
    const auto r = probe_reader(model(g));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->external_weights, c.external);
  }
}

TEST(OnnxProbe, RefusesMalformedFiles) {
  auto with_graph = [](const Proto& g) { return model(g); };
  // The tail follows a complete model at the top level, so a refusal can come only from the tail,
  // and the probe must read on after it has found the graph.
  auto with_tail = [](std::string_view tail) { return model(relu_graph()) + std::string(tail); };
  Proto no_out;
  no_out.msg(11, value_info("x", 1, {1}));
  Proto only_weights;
  // The one input is also a weight; once it is removed no input is left.
  only_weights.msg(11, value_info("w", 1, {1})).msg(5, weight_f32("w", {1}, {1})).msg(12, value_info("y", 1, {1}));
  Proto outputs65 = relu_graph();
  // relu_graph already has one output, so 64 more make 65.
  for (int i = 0; i < 64; ++i) outputs65.msg(12, value_info("o" + std::to_string(i), 1, {1}));
  Proto dims17;
  std::vector<D> d17(17, D{1});
  dims17.msg(11, value_info("x", 1, d17)).msg(12, value_info("y", 1, {1}));
  Proto dims16;
  std::vector<D> d16(16, D{1});
  dims16.msg(11, value_info("x", 1, d16)).msg(12, value_info("y", 1, {1}));
  Proto name4096, name4097;
  name4096.msg(11, value_info(std::string(4096, 'a'), 1, {1})).msg(12, value_info("y", 1, {1}));
  name4097.msg(11, value_info(std::string(4097, 'a'), 1, {1})).msg(12, value_info("y", 1, {1}));
  Proto bad_utf8;
  bad_utf8.msg(11, value_info("\xff", 1, {1})).msg(12, value_info("y", 1, {1}));
  Proto huge_field;
  huge_field.uvarint(std::uint64_t{1} << 35);  // field number 2^32
  Proto big_number;
  // The key is 2^32, which is field number 2^29, one above the largest allowed. It is small enough
  // to pass the "too large" check and is stopped by the one after it.
  big_number.uvarint((std::uint64_t{1} << 29) << 3);
  Proto last_field;
  // The largest valid field number, with wire type 0 and the value 0, must be skipped like any
  // unknown field.
  last_field.uvarint(((std::uint64_t{1} << 29) - 1) << 3).uvarint(0);
  struct Case {
    std::string name;
    std::string bytes;
    std::string result;
  };
  // The tail bytes are a key and then its payload: 0x78, 0x79 and 0x7a are field 15 with wire
  // types 0, 1 and 2. So "\x7a\x02x" promises two bytes and holds one. Key 0 is built with an
  // explicit length because a plain literal would end at its zero byte.
  const Case cases[] = {
      {"empty", "", "not an ONNX model: the file is empty"},
      {"no graph", Proto().str(2, "p").bytes, "not an ONNX model: no graph"},
      {"no outputs", with_graph(no_out), "not an ONNX model: the graph has no inputs or no outputs"},
      {"only weights", with_graph(only_weights), "not an ONNX model: the graph has no inputs or no outputs"},
      {"65 outputs", with_graph(outputs65), "not an ONNX model: too many outputs"},
      {"16 dims", with_graph(dims16), "ok"},
      {"17 dims", with_graph(dims17), "not an ONNX model: too many dimensions"},
      {"wire type 3", with_tail("\x0b"), "not an ONNX model: unsupported field type"},
      {"wire type 4", with_tail("\x0c"), "not an ONNX model: unsupported field type"},
      {"wire type 6", with_tail("\x0e"), "not an ONNX model: unsupported field type"},
      {"wire type 7", with_tail("\x0f"), "not an ONNX model: unsupported field type"},
      {"key 0", with_tail(std::string("\x00", 1)), "not an ONNX model: invalid field number"},
      {"field 2^29", with_tail(big_number.bytes), "not an ONNX model: invalid field number"},
      {"field 2^32", with_tail(huge_field.bytes), "not an ONNX model: field number too large"},
      {"field 2^29-1", with_tail(last_field.bytes), "ok"},
      {"length one past the end", with_tail("\x7a\x02x"), "not an ONNX model: field runs past its message"},
      {"truncated fixed64", with_tail("\x79\x01\x02\x03"), "not an ONNX model: field runs past its message"},
      {"cut varint", with_tail("\x78\x80"), "not an ONNX model: file ends inside a field"},
      {"eleven-byte varint", with_tail("\x78\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"),
       "not an ONNX model: number overflows 64 bits"},
      {"tenth byte 2", with_tail("\x78\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"),
       "not an ONNX model: number overflows 64 bits"},
      {"4096-byte name", with_graph(name4096), "ok"},
      {"4097-byte name", with_graph(name4097), "not an ONNX model: a string exceeds 4096 bytes"},
      {"not UTF-8", with_graph(bad_utf8), "not an ONNX model: a string is not UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(probe_reader(c.bytes)), c.result) << c.name;
    const auto path = temp_file("case.onnx", c.bytes);
    EXPECT_EQ(message(probe_path(path)), c.result) << c.name << " (file)";
    std::filesystem::remove(path);
  }
}

TEST(OnnxProbe, SizeLimitOnAFileOfExactly512MiB) {
  // A sparse file: the model, then one unknown field whose payload fills it
  // to the size; the probe seeks over it.
  for (const std::uint64_t size : {faces::onnx::kMaxModelBytes, faces::onnx::kMaxModelBytes + 1}) {
    std::string head = model(relu_graph());
    Proto filler;
    const std::uint64_t rest = size - head.size();
    // The payload length is what remains after the filler's own header, so the field ends exactly
    // at the file's size. It lies between 2^28 and 2^29, hence five length bytes: four carry 28
    // bits with the continuation bit set, and the fifth holds the rest.
    std::uint64_t len = rest - 1 - 5;  // key byte plus a five-byte length
    filler.key(15, 2);
    for (int i = 0; i < 4; ++i) filler.bytes.push_back(static_cast<char>(((len >> (7 * i)) & 0x7F) | 0x80));
    filler.bytes.push_back(static_cast<char>(len >> 28));
    head += filler.bytes;
    const auto path = temp_file("big.onnx", head);
    // truncate lengthens the file without writing the payload, which reads as zeros.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const std::string expected = size == faces::onnx::kMaxModelBytes ? "ok" : "not an ONNX model: the model exceeds 512 MiB";
    EXPECT_EQ(message(probe_path(path)), expected);
    const int fd = open(path.c_str(), O_RDONLY);
    // Mapping the file gives probe_reader the same bytes without building a string of 512 MiB.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_EQ(message(probe_reader(std::string_view(static_cast<const char*>(map), size))), expected);
    munmap(map, size);
    close(fd);
    std::filesystem::remove(path);
  }
}

}  // namespace
