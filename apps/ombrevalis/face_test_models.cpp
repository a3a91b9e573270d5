// Writes the face tests' synthetic models for the window tests (not part of
// the program): a YuNet-shaped detector that finds a face at each red pixel
// of a 64 × 64 picture, placed as an installed detector in MODELS (the real
// detector's pinned file cannot be fetched in a test) and, the same network,
// as OUT/test-detector.onnx to add from its file; and a small recognition
// network as OUT/test-embedder.onnx, to install as a user would; and two
// networks the runtime cannot run (OUT/matmul-embedder.onnx with a MatMul,
// OUT/classifier-224.onnx, a 224 × 224 classifier), to be refused.
//
//   face_test_models MODELS OUT     (MODELS "-": install nothing)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string_view>

#include "base/command_line.hpp"
#include "faces/known.hpp"
#include "faces/manifest/manifest.hpp"
#include "faces/testing/embedder_net.hpp"
#include "faces/testing/pinned.hpp"
#include "faces/testing/yunet_net.hpp"

namespace {

bool write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = base::command_line::names_checked(
          std::span(argv + 1, argv + argc),
          {"face_test_models",
           "usage: face_test_models MODELS OUT\n"
           "Writes the face tests' synthetic detector, installed in MODELS/yunet-2023mar (MODELS \"-\": installed\n"
           "nowhere), and OUT/test-detector.onnx and OUT/test-embedder.onnx to add as a user would.\n",
           2, 2, true}))
    return *status;
  namespace fs = std::filesystem;
  const std::string net = faces::testing::red_dot_detector();
  // MODELS "-": nothing is installed, the files are only written to OUT.
  const bool install = std::string_view(argv[1]) != "-";
  const fs::path detector = fs::path(argv[1]) / "yunet-2023mar";
  std::error_code ec;
  if (install) fs::create_directories(detector, ec);
  fs::create_directories(argv[2], ec);
  const bool ok = (!install || (write(detector / "model.onnx", net) &&
                                write(detector / "face-model.json",
                                      faces::manifest::to_text(faces::testing::pinned_to(faces::known::yunet(), net))))) &&
                  write(fs::path(argv[2]) / "test-embedder.onnx", faces::testing::embedder_net()) &&
                  write(fs::path(argv[2]) / "test-detector.onnx", net) &&
                  write(fs::path(argv[2]) / "matmul-embedder.onnx", faces::testing::matmul_embedder_net()) &&
                  write(fs::path(argv[2]) / "classifier-224.onnx", faces::testing::classifier_net());
  if (!ok) std::fprintf(stderr, "face_test_models: cannot write the models\n");
  return ok ? 0 : 1;
}
