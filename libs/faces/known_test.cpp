#include "faces/known.hpp"

#include <gtest/gtest.h>

namespace {

TEST(KnownFaces, HostAndBaseOfAPinnedAddress) {
  struct Case {
    std::string url;
    std::string file;
    std::string host;
    std::string base;
  };
  const Case cases[] = {
      {"https://models.example/r/1/m.onnx", "m.onnx", "models.example", "https://models.example/r/1"},
      {"https://models.example/r//m.onnx", "m.onnx", "models.example", "https://models.example/r"},
      {"https://models.example/r/other.onnx", "m.onnx", "models.example", "https://models.example/r/other.onnx"},
      {"m.onnx", "m.onnx", "", ""},
      {"http://models.example/m.onnx", "m.onnx", "", "http://models.example"},
      {"https://", "x", "", "https://"},
      {"https://host.only", "x", "host.only", "https://host.only"},
  };
  for (const Case& c : cases) {
    const faces::known::Download d{"id", c.url, c.file, std::string(64, '0'), 1};
    EXPECT_EQ(d.host(), c.host) << c.url;
    EXPECT_EQ(d.base(), c.base) << c.url;
  }
}

}  // namespace
