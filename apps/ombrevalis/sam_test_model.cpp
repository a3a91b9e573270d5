// Writes the AI mask tests' tiny segmentation model for the window tests
// (not part of the program): random weights of the tiny sizes that the
// program uses when OMBREVALIS_SAM3_SIZES is "tiny", as a model folder.
//
//   sam_test_model FOLDER
#include <cstdio>

#include "segment/sam3.hpp"
#include "segment/testing.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sam_test_model FOLDER\n");
    return 2;
  }
  segment::testing::write_tiny_model(argv[1]);
  return segment::is_model_dir(argv[1]) ? 0 : 1;
}
