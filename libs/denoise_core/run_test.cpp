#include "denoise_core/run.hpp"

#include <gtest/gtest.h>

namespace {

using denoise_core::run::Error;

TEST(DenoiseRunError, Texts) {
  const std::pair<Error, const char*> cases[] = {
      {Error::plain("the tile has the wrong size"), "the tile has the wrong size"},
      {Error::model_output("no pixels"), "the model gave no pixels"},
      {Error::could_not_run("out of memory"), "the model could not run: out of memory"},
      {Error::could_not_be_loaded("no file"), "the model could not be loaded: no file"},
      {Error::cancelled(), "cancelled"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.text(), want);
  EXPECT_EQ(Error::plain("x").kind(), Error::Kind::Plain);
  EXPECT_NE(Error::plain("x"), Error::could_not_run("x"));
}

}  // namespace
