/*
 * Splits a fuzz input into a reader choice and a payload, feeds the payload to the weights index
 * parser or the tokenizer, and aborts when a result breaks a promise. An index the parser refuses
 * is an ordinary outcome and returns quietly. The seeds carry the same leading byte, so they reach
 * both readers.
 */
#include "segment/fuzz/target.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/fuzz_seeds.hpp"
#include "segment/tokenizer/tokenizer.hpp"
#include "segment/weights/weights.hpp"

namespace segment::fuzz {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The bytes as a whole safetensors file: every indexed tensor lies inside
// it and its size fits its shape.
void safetensors(std::string_view file) {
  if (file.size() < 8) return;
  std::uint64_t n = 0;
  // The header length is little-endian, so the bytes are folded in from the last to the first.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(file[static_cast<std::size_t>(i)]);
  // The size check above keeps size() - 8 from wrapping.
  if (n > weights::kMaxHeader || n > file.size() - 8) return;
  auto index = weights::Weights::parse_index(file.substr(8, n), file.size(), "model.safetensors");
  if (!index) return;
  for (const auto& [name, e] : *index) {
    // Offsets count from the end of the header, hence the 8 + n.
    check(e.begin <= e.end && e.end + 8 + n <= file.size());
    // Four bytes an element: shape [2, 2] must span 16 bytes.
    std::uint64_t bytes = 4;
    for (std::size_t d : e.shape) bytes *= d;
    check(bytes == e.end - e.begin);
  }
}

// Merges from the bytes before the first NUL, the prompt after it; a
// vocabulary read from the same text when it parses as one.
void tokenizer(std::string_view bytes) {
  std::size_t cut = bytes.find('\0');
  // Without a NUL, cut is npos and the whole input serves as both merges and prompt.
  std::string_view merges = bytes.substr(0, cut);
  std::string_view prompt = cut == std::string_view::npos ? bytes : bytes.substr(cut + 1);
  auto vocab = tokenizer::Tokenizer::parse_vocab(merges);
  tokenizer::Tokenizer t(vocab ? *vocab : std::unordered_map<std::string, std::uint32_t>{}, merges);
  auto e = t.encode(prompt.substr(0, 256));
  check(e.ids.size() == tokenizer::kLength && e.mask.size() == tokenizer::kLength);
  check(e.ids[0] == tokenizer::kStart && e.mask[0] && e.mask[1]);
}

}  // namespace

int run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    safetensors(rest);
  else
    tokenizer(rest);
  return 0;
}

std::vector<Seed> seeds() {
  auto seed = [](std::string name, char kind, std::string_view text) {
    std::vector<std::uint8_t> b{static_cast<std::uint8_t>(kind)};
    b.insert(b.end(), text.begin(), text.end());
    return Seed{std::move(name), std::move(b)};
  };
  std::string header = R"({"a.weight":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},"__metadata__":{}})";
  std::string file(8, '\0');
  // The header is under 256 bytes, so the lowest length byte is enough and the other seven stay
  // zero.
  file[0] = static_cast<char>(header.size());
  file += header + std::string(16, '\x01');
  return {
      seed("safetensors", 1, file),
      seed("merges", 0, std::string("#version: 0.2\nd o\ndo g</w>\n\0A  Dog's 2024 \xc3\x89" "COLE!!", 48)),
      seed("vocab", 0, std::string("{\"dog</w>\": 6, \"d\": 1}\0the red car", 34)),
  };
}

int write_seeds_from_env() {
  return base::fuzz::write_seeds_from_env(seeds());
}

}  // namespace segment::fuzz
