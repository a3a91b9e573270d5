// One small Bayer raw of every camera maker's decoder, made by the
// test-only writers: for tests and tools that go through all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace raw::vendor::testing {

struct SampleRaw {
  std::string maker;      // the decoder: "arw", "orf", "raf", "rw2", "cr2", "cr3", "nef", "pef", "srw", "kodak"
  std::string extension;  // the file name's extension as cameras write it ("ARW", "PEF" …)
  std::vector<std::uint8_t> bytes;
};

// one_raw_per_decoder: a raw of `width` x `height` samples (both even, at
// least 16) for each decoder, in the order of SampleRaw::maker.
std::vector<SampleRaw> one_raw_per_decoder(std::size_t width, std::size_t height);

}  // namespace raw::vendor::testing
