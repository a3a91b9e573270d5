/*
 * Builds small safetensors files byte by byte and checks what Weights and Backend make of them. A
 * table of crafted headers covers refused and accepted files, with the exact start of each error
 * text. Another test serves tensors from a valid file, including overlapping, scalar and empty
 * ones, and follows Source prefixes. The last test opens files with oversized claims in a child
 * process and bounds its peak memory.
 */
#include "segment/weights/weights.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing.hpp"
#include "segment/testing.hpp"

namespace {

using segment::testing::safetensors_with_header;
using segment::weights::Backend;
using segment::weights::Weights;

// The data of n floats, 4 zero bytes each; the open cases look only at its length.
std::string floats(std::size_t n) { return std::string(n * 4, '\0'); }

struct OpenCase {
  const char* what;
  std::string bytes;
  std::string error;  // empty: opens
};

// Each case is written to the same path, opened and compared. Errors found while opening are of
// the message kind, so display must add the model prefix to the text.
TEST(SafetensorsOpen, RefusesCraftedFilesWithTheirTexts) {
  base::testing::TempDir dir("segment-st");
  std::string huge_len(8, '\0');
  // One more than kMaxHeader, stored lowest byte first as the format wants it: 01 00 40 06 and
  // four zeros.
  std::uint64_t over = 104857601;
  for (int i = 0; i < 8; ++i) huge_len[static_cast<std::size_t>(i)] = static_cast<char>((over >> (8 * i)) & 0xff);
  std::string sixteen_in_23 = safetensors_with_header(std::string(15, ' '), "");
  // The file has 8 + 15 = 23 bytes. Raising the stored length from 15 to 16 makes the header end
  // one byte past the file.
  sixteen_in_23[0] = 16;
  // Nesting this deep has to come back as an error value; a parser that recursed without a limit
  // could exhaust the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Several cases sit on either side of a limit. Offsets [1, 9] need 9 data bytes: with 8 the
  // tensor lies outside the file, with 9 it opens. "truncated" claims 16 bytes and has 12. The two
  // maximal offsets give a size of 0, which fits shape [0], so only the bounds check can refuse
  // them. In the case with two bad entries "b" is written first, yet "a" must be reported.
  const std::vector<OpenCase> cases = {
      {"header over 100 MiB", huge_len + "{}", "{P}: not a safetensors file (header of 104857601 bytes)"},
      {"header past the file", sixteen_in_23, "{P}: not a safetensors file (header of 16 bytes)"},
      {"short file", "\x02\0\0", "{P}: failed to fill whole buffer"},
      {"not JSON", safetensors_with_header("{x", ""), "{P}: bad header: "},
      {"not an object", safetensors_with_header("[]", ""), "{P}: bad header: "},
      {"nested 100,000 deep", safetensors_with_header(deep, ""), "{P}: bad header: "},
      {"BF16", safetensors_with_header(R"({"a":{"dtype":"BF16","shape":[1],"data_offsets":[0,2]}})", "xx"),
       "a: unsupported dtype Some(\"BF16\") (the SAM 3 checkpoint is F32)"},
      {"lower case f32", safetensors_with_header(R"({"a":{"dtype":"f32","shape":[1],"data_offsets":[0,4]}})", floats(1)),
       "a: unsupported dtype Some(\"f32\") (the SAM 3 checkpoint is F32)"},
      {"no dtype", safetensors_with_header(R"({"a":{"shape":[1],"data_offsets":[0,4]}})", floats(1)),
       "a: unsupported dtype None (the SAM 3 checkpoint is F32)"},
      {"smallest bad name reported",
       safetensors_with_header(R"({"b":{"dtype":"I8"},"a":{"dtype":"U8"}})", ""),
       "a: unsupported dtype Some(\"U8\") (the SAM 3 checkpoint is F32)"},
      {"three offsets", safetensors_with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8,16]}})", floats(4)),
       "a: bad data_offsets"},
      {"one offset", safetensors_with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0]}})", floats(4)),
       "a: bad data_offsets"},
      {"overflowing shape",
       safetensors_with_header(
           R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4],"data_offsets":[0,0]}})", ""),
       "a: size does not match its shape"},
      {"end below begin", safetensors_with_header(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", floats(1)),
       "a: size does not match its shape"},
      {"scalar of 8 bytes", safetensors_with_header(R"({"a":{"dtype":"F32","data_offsets":[0,8]}})", floats(2)),
       "a: size does not match its shape"},
      {"truncated", safetensors_with_header(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", floats(3)),
       "{P}: tensor a lies outside the file (incomplete or damaged download?)"},
      {"one byte past the end",
       safetensors_with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})", floats(2)),
       "{P}: tensor a lies outside the file (incomplete or damaged download?)"},
      {"offset overflow",
       safetensors_with_header(
           R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[18446744073709551615,18446744073709551615]}})", ""),
       "{P}: tensor a lies outside the file (incomplete or damaged download?)"},
      {"empty header", safetensors_with_header("{}", ""), ""},
      {"metadata of any kind", safetensors_with_header(R"({"__metadata__":"text"})", ""), ""},
      {"ends at the end", safetensors_with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})", floats(2) + "x"),
       ""},
      {"empty tensor", safetensors_with_header(R"({"a":{"dtype":"F32","shape":[3,0],"data_offsets":[0,0]}})", ""), ""},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / "model.safetensors";
    segment::testing::write_file(path, c.bytes);
    auto w = Weights::open(path);
    std::string expected = c.error;
    // The temporary directory's path is known only at run time, so the table holds {P} in its
    // place.
    if (auto at = expected.find("{P}"); at != std::string::npos) expected.replace(at, 3, path.string());
    if (expected.empty()) {
      EXPECT_TRUE(w.has_value()) << c.what << ": " << (w ? "" : w.error().display());
      continue;
    }
    // Stops the test when a bad file opens, since reading error() from an expected that holds a
    // value is undefined.
    ASSERT_FALSE(w.has_value()) << c.what;
    EXPECT_EQ(w.error().kind, segment::Error::Kind::Message) << c.what;
    // Only the start is compared: after "bad header: " comes the parser's own detail, which the
    // table leaves open.
    EXPECT_TRUE(w.error().text.starts_with(expected)) << c.what << ": " << w.error().text;
    EXPECT_EQ(w.error().display(), "SAM 3 model: " + w.error().text);
  }
}

TEST(SafetensorsOpen, MissingFileNamesTheSystemError) {
  // fopen fails here, so the text is the path followed by the C library's message for the error
  // number.
  auto w = Weights::open("/nonexistent/model.safetensors");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "/nonexistent/model.safetensors: No such file or directory");
}

TEST(SafetensorsServe, ServesTensorsByNameWithShapeChecks) {
  base::testing::TempDir dir("segment-st");
  auto path = dir.path() / "model.safetensors";
  // The floats lie at data bytes 0, 4, 8, 12 and 16. "v" covers bytes 4 to 20 and so skips 1.5,
  // which shows that offsets count from the end of the header. "odd" shares that range, "s" has no
  // shape and takes the first float, and "e" is empty.
  float values[5] = {1.5f, -2.0f, 3.25f, 4.0f, 9.0f};
  std::string data(reinterpret_cast<const char*>(values), sizeof values);
  segment::testing::write_file(
      path, safetensors_with_header(R"({"v":{"dtype":"F32","shape":[4],"data_offsets":[4,20]},)"
                                    R"("odd":{"dtype":"F32","shape":[2,"x",2],"data_offsets":[4,20]},)"
                                    R"("s":{"dtype":"F32","data_offsets":[0,4]},)"
                                    R"("e":{"dtype":"F32","shape":[0],"data_offsets":[8,8]},)"
                                    R"("__metadata__":7})",
                                    data));
  auto w = Weights::open(path);
  ASSERT_TRUE(w) << w.error().display();
  Backend b(*w);
  auto v = b.get_unchecked("v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->shape(), (segment::tensor::Shape{4}));
  EXPECT_EQ(v->to_vec(), (std::vector<float>{-2.0f, 3.25f, 4.0f, 9.0f}));
  // The "x" in the shape is dropped, leaving [2, 2], which fits the same 16 bytes as "v".
  EXPECT_EQ(b.get({2, 2}, "odd")->to_vec(), v->to_vec());
  // A missing shape is read as a scalar, so the expected shape is the empty list and the size 4
  // bytes.
  EXPECT_EQ(b.get({}, "s")->to_vec(), std::vector<float>{1.5f});
  EXPECT_EQ(b.get({0}, "e")->numel(), 0u);
  EXPECT_TRUE(b.contains_tensor("v"));
  EXPECT_FALSE(b.contains_tensor("__metadata__"));
  // [1, 4] and [4] have equally many elements, but shapes must match exactly; nothing is reshaped.
  auto mismatch = b.get({1, 4}, "v");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), segment::Error::tensor("shape mismatch for v: expected [1, 4], got [4]"));
  // No stored shape exists to compare with, so the error comes from the read and names the tensor.
  auto missing = b.get({4}, "w");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "SAM 3 model: missing tensor `w`");
  // Sources add dotted prefixes.
  auto provider = std::make_shared<Backend>(*w);
  // pp puts a dot before each further segment, and its overload for numbers turns 3 into "3". The
  // source without a prefix below asks for "v" unchanged.
  segment::weights::Source src(provider, "a");
  EXPECT_EQ(src.pp("b").pp(3).full_name("weight"), "a.b.3.weight");
  auto through = segment::weights::Source(provider).get({576, 1024}, "v");
  EXPECT_EQ(through.error().text, "shape mismatch for v: expected [576, 1024], got [4]");
}

// A file whose header claims more than the file holds allocates nothing for
// it: a child opens such files and its peak memory stays small.
TEST(SafetensorsOpen, AllocatesNothingPastTheFile) {
  base::testing::TempDir dir("segment-st");
  auto big_header = dir.path() / "a.safetensors";
  std::string len(8, '\0');
  // Byte 3 counts in units of 2^24, so 6 gives 100,663,296. That is below the header limit of
  // 104,857,600, so the refusal has to come from the comparison with the file's size.
  len[3] = 0x06;  // 100,663,296 bytes claimed
  segment::testing::write_file(big_header, len + "{}");
  auto big_tensor = dir.path() / "b.safetensors";
  // 100,000,000 floats are 400,000,000 bytes, so size and shape agree and only the check against
  // the end of the file can refuse the tensor.
  segment::testing::write_file(
      big_tensor, safetensors_with_header(R"({"a":{"dtype":"F32","shape":[100000000],"data_offsets":[0,400000000]}})", ""));
  // Peak memory is kept per process and never falls, so the opens run in a child whose figure is
  // separate from what earlier tests used.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = !Weights::open(big_header) && !Weights::open(big_tensor);
    // _exit skips destructors and exit handlers; otherwise the child could remove the temporary
    // directory or flush output buffers copied from the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Must come before getrusage, because RUSAGE_CHILDREN covers only children that have ended and
  // been waited for.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  // Linux gives ru_maxrss in kB, so the bound is 64 MiB. Filling a buffer for the claimed header
  // (96 MiB) or for the tensor would exceed it.
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak kB of the child";
}

}  // namespace
