// The denoise readers' fuzz target as a randomised mutation test (label
// "slow"): mutated files must never crash the readers nor give a picture
// of another size or with values that are not finite. libFuzzer runs of
// the same target: scripts/fuzz.sh zvdn. Also the model reader's field
// count cap, which takes a quarter of a gigabyte to reach.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/mutate.hpp"
#include "denoise/onnx_proto.hpp"
#include "denoise_core/fuzz/target.hpp"

namespace {

TEST(DenoisedPictureFuzz, MutatedFiles) {
  base::testing::run_mutations(denoise_core::fuzz::seeds(), denoise_core::fuzz::run, 2718,
                               base::testing::mutation_rounds(8000));
  // Each input's file in the temporary folder goes with its run.
  const auto scratch = std::filesystem::temp_directory_path() / ("ov-zvdn-fuzz-" + std::to_string(::getpid()) + ".zvdn");
  EXPECT_FALSE(std::filesystem::exists(scratch));
}

TEST(DenoiseOnnxProto, TheFieldCountOfAMessageIsCapped) {
  // 2^27 + 1 fields of two bytes each (field 1, varint 0); one fewer pass.
  std::string bytes(2 * ((std::size_t{1} << 27) + 1), '\0');
  for (std::size_t k = 0; k < bytes.size(); k += 2) bytes[k] = '\x08';
  auto over = denoise::onnx_proto::decode(bytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().detail(), "malformed or oversized ONNX protobuf");
  denoise::onnx_proto::Fields fields(std::string_view(bytes).substr(2));
  std::uint64_t n = 0;
  while (auto f = fields.next()) {
    if (!*f) break;
    ++n;
  }
  EXPECT_EQ(n, std::uint64_t{1} << 27);
}

}  // namespace
