// Writes the face tests' synthetic models for the window tests (not part of
// the program): a YuNet-shaped detector that finds a face at each red pixel
// of a 64 × 64 picture, placed as an installed detector in MODELS (the real
// detector's pinned download cannot be made up), and a small recognition
// network as OUT/test-embedder.onnx, to install as a user would.
//
//   face_test_models MODELS OUT
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "faces/known.hpp"
#include "faces/manifest/manifest.hpp"
#include "faces/testing/embedder_net.hpp"
#include "faces/testing/yunet_net.hpp"

namespace {

bool write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: face_test_models MODELS OUT\n");
    return 2;
  }
  namespace fs = std::filesystem;
  faces::testing::NetSpec spec;
  spec.side = 64;
  spec.heads[0].cls_w = {0, 0, 1};
  spec.heads[0].box = {0, 0, std::log(2.0f), std::log(2.0f)};
  spec.heads[0].kps = {-0.5f, -0.25f, 0.5f, -0.25f, 0, 0, -0.4f, 0.5f, 0.4f, 0.5f};
  const fs::path detector = fs::path(argv[1]) / "yunet-2023mar";
  std::error_code ec;
  fs::create_directories(detector, ec);
  fs::create_directories(argv[2], ec);
  const bool ok = write(detector / "model.onnx", faces::testing::yunet_net(spec)) &&
                  write(detector / "face-model.json", faces::manifest::to_text(faces::known::yunet())) &&
                  write(fs::path(argv[2]) / "test-embedder.onnx", faces::testing::embedder_net());
  if (!ok) std::fprintf(stderr, "face_test_models: cannot write the models\n");
  return ok ? 0 : 1;
}
