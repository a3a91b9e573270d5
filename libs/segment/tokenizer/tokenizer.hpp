// segment::tokenizer: the byte-level BPE tokenizer of text prompts (of the
// CLIP kind), read from vocab.json and merges.txt of the model folder. A
// prompt becomes 32 token ids (start id, at most 30 content ids, end id,
// end ids as fill) and the attention mask over them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "segment/error.hpp"

namespace segment::tokenizer {

inline constexpr std::uint32_t kStart = 49406;
inline constexpr std::uint32_t kEnd = 49407;
inline constexpr std::size_t kLength = 32;
// The most bytes read of either tokenizer file (16 MiB).
inline constexpr std::uint64_t kMaxFile = 16777216;

struct Encoding {
  std::vector<std::uint32_t> ids;  // 32
  std::vector<bool> mask;          // 32
};

class Tokenizer {
 public:
  // load: vocab.json, then merges.txt, from the folder.
  static std::expected<Tokenizer, Error> load(const std::filesystem::path& dir);
  Tokenizer(std::unordered_map<std::string, std::uint32_t> vocab, std::string_view merges);
  // parse_vocab: the vocabulary of vocab.json's text.
  static std::expected<std::unordered_map<std::string, std::uint32_t>, Error> parse_vocab(std::string_view text);

  Encoding encode(std::string_view text) const;
  // pieces: the normalised prompt cut into pieces (UTF-8), before BPE.
  static std::vector<std::string> pieces(std::string_view text);
  // bpe: the symbols one piece merges into.
  std::vector<std::string> bpe(std::string_view piece) const;
  std::size_t merge_count() const { return merge_ranks_.size(); }
  // rank: a pair's rank, or -1.
  long rank(const std::string& left, const std::string& right) const;

 private:
  std::array<std::string, 256> byte_encoder_;
  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::unordered_map<std::string, std::size_t> merge_ranks_;  // left '\n' right
};

}  // namespace segment::tokenizer
