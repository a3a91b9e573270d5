// Writes the AI mask tests' tiny segmentation model for the window tests
// (not part of the program): random weights of the tiny sizes that the
// program uses when OMBREVALIS_SAM3_SIZES is "tiny", as a model folder.
//
//   sam_test_model FOLDER
#include <span>

#include "base/command_line.hpp"
#include "segment/sam3.hpp"
#include "segment/testing.hpp"

int main(int argc, char** argv) {
  if (const auto status = base::command_line::names_checked(
          std::span(argv + 1, argv + argc),
          {"sam_test_model",
           "usage: sam_test_model FOLDER\n"
           "Writes the AI mask tests' tiny SAM 3 model (random weights of the tiny sizes) into FOLDER.\n",
           1, 1}))
    return *status;
  segment::testing::write_tiny_model(argv[1]);
  return segment::is_model_dir(argv[1]) ? 0 : 1;
}
