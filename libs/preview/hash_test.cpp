#include "preview/hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace preview::hash {
namespace {

std::string counting(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

std::string hex_bytes(std::uint64_t first, std::uint64_t second) {
  // The reference implementation's 128-bit output: both words little-endian.
  std::string out;
  char buf[3];
  for (std::uint64_t w : {first, second}) {
    for (int i = 0; i < 8; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>((w >> (8 * i)) & 0xff));
      out += buf;
    }
  }
  return out;
}

// The core follows the published definition: the designers' vectors
// (key 00..0f, message 00..n-1) and the example of the paper, in the
// SipHash-2-4 setting of the same code.
TEST(Sip, MatchesTheReferenceVectorsWithTwoAndFourRounds) {
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  internal::Sip paper(k0, k1, 2, 4, false);
  paper.update(counting(15));
  EXPECT_EQ(paper.finish64(), 0xa129ca6149be45e5ull);

  struct Case {
    std::size_t n;
    const char* hex;
  };
  for (const Case& c : {Case{0, "a3817f04ba25a8e66df67214c7550293"}, Case{15, "5493e99933b0a8117e08ec0f97cfc3d9"}}) {
    internal::Sip s(k0, k1, 2, 4, true);
    s.update(counting(c.n));
    std::uint64_t a = 0, b = 0;
    s.finish128(a, b);
    EXPECT_EQ(hex_bytes(a, b), c.hex) << c.n;
  }
}

// Reference values from OpenSSL's SIPHASH MAC (c-rounds 1, d-rounds 3,
// size 16) under the program's key "ombrevalis-cache", in text form.
TEST(Hasher128, MatchesReferenceSipHash13Values) {
  struct Case {
    std::string message;
    const char* text;
  };
  for (const Case& c : {Case{"", "88786359bc4710c765809b9737b94c8e"}, Case{"a", "1e103d5100c8293a74722ed585944798"},
                        Case{"abc", "c4dbcbf60bc0ef8e0f4dabcf50c64192"},
                        Case{"hello world, this is longer than sixteen bytes", "d6b5fcf90582196666b361286fbd7108"},
                        Case{counting(100), "1df1f48a25d483bf0aa53019570d4319"}}) {
    EXPECT_EQ(hash_bytes(c.message).to_string(), c.text) << c.message.size();
  }
  // Fields: str feeds a little-endian length first, u64 eight bytes.
  EXPECT_EQ(Hasher128().str("demo:3").u64(512).finish().to_string(), "e147f9a29ce0a9dec6fdda4bceb3235d");
  EXPECT_EQ(Hasher128().str("").finish().to_string(), "7aae39815a6af86d8e5e667d9048dd81");
}

TEST(Hasher128, FeedingRules) {
  const std::string data = counting(77);
  Hasher128 pieces;
  pieces.update(data.substr(0, 3)).update(data.substr(3, 9)).update("").update(data.substr(12));
  EXPECT_EQ(pieces.finish(), hash_bytes(data));
  EXPECT_NE(Hasher128().str(data).finish(), hash_bytes(data));
  EXPECT_NE(Hasher128().str("ab").str("c").finish(), Hasher128().str("a").str("bc").finish());
  EXPECT_NE(Hasher128().str("").finish(), Hasher128().finish());
  // finish leaves the hasher as it was.
  Hasher128 h;
  h.update("x");
  EXPECT_EQ(h.finish(), h.finish());
}

TEST(Hash128, TextFormAndParse) {
  EXPECT_EQ((Hash128{0, 1}).to_string(), std::string(31, '0') + "1");
  EXPECT_EQ((Hash128{~0ull, ~0ull}).to_string(), std::string(32, 'f'));
  EXPECT_EQ((Hash128{0x0123456789abcdefull, 0x1ull}).to_string(), "0123456789abcdef0000000000000001");
  const Hash128 h = hash_bytes("round trip");
  EXPECT_EQ(Hash128::parse(h.to_string()), h);
  std::string upper = h.to_string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Hash128::parse(upper), h);
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string()}) {
    EXPECT_FALSE(Hash128::parse(bad)) << bad;
  }
  EXPECT_LT((Hash128{0, ~0ull}), (Hash128{1, 0}));
}

// The 64-bit form against Python's bytes hash with PYTHONHASHSEED=0
// (SipHash-1-3, zero key) and OpenSSL.
TEST(Siphash13_64, MatchesReferenceValues) {
  EXPECT_EQ(siphash13_64(0, 0, "abc"), 0xc03bc3a0042630f2ull);
  EXPECT_EQ(siphash13_64(0, 0, std::string(8, '\0') + ""), 0xbd60acb658c79e45ull);
}

}  // namespace
}  // namespace preview::hash
