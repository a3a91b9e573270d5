/*
 * Tests the remote client in two layers: address and sample conversion as plain functions, then
 * whole exchanges with a mock server process. Each server test starts its own Mock and points one
 * or more Remote clients at it, and is skipped when the mock has no port. The client's failure
 * count, last error and in-flight count are checked next to the answers. The order of calls within
 * a test matters, because failures add up over the life of a Remote.
 */
#include "denoise/remote.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/log.hpp"
#include "base/script_server.hpp"
#include "base/testing.hpp"

namespace remote_test {

using denoise::remote::Remote;

constexpr std::uint64_t kTile = 16;
const std::string kSha(64, 'a');

// Mock: the mock server of testdata/ in one mode, on its own port; it ends
// when its standard input closes.
class Mock : public base::testing::ScriptServer {
 public:
  explicit Mock(const char* mode)
      : ScriptServer(base::testing::source_dir() / "libs/denoise/testdata/mock_denoise_server.py",
                     {mode, kSha, std::to_string(kTile)}) {}
};

// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test body itself.
#define NEED_MOCK(m)                                            \
  if ((m).port() == 0) GTEST_SKIP() << "python3 is not available"

std::vector<float> tile() { return std::vector<float>(4 * kTile * kTile, 0.25f); }

// Folds the three outcomes of try_run into one text: declined, ran, or the error's message. A test
// can then compare any of them with a single expectation.
std::string error_of(Remote& r, std::span<const float> samples) {
  auto out = r.try_run(samples);
  if (!out) return "(declined)";
  return *out ? std::string("(ran)") : out->error().text();
}

TEST(DenoiseRemote, AddressesAreNormalised) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {" tcp://127.0.0.1:9000/ ", "127.0.0.1:9000"}, {"tcp://tcp://127.0.0.1:9000", "127.0.0.1:9000"},
      {"127.0.0.1", "127.0.0.1:7990"},                {"tcp://127.0.0.1/", "127.0.0.1:7990"},
      {"[::1]:9000", "[::1]:9000"},                   {"[::1]", "[::1]:7990"},
      {"127.0.0.1:99999", "127.0.0.1:99999:7990"},    {"host:+80", "host:+80"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(denoise::remote::normalise(in), want) << in;
}

TEST(DenoiseRemote, SamplesTravelAsHalves) {
  using denoise::remote::half;
  // The values sit on the rounding borders. 65519 is nearer to 65504 than to 65536 and rounds
  // down, while 65520 is the exact midpoint and reaches the same code through the clamp. 2^-25 is
  // a tie that falls to zero, and one and a half times that rounds up to the smallest code.
  const std::vector<std::pair<float, std::uint16_t>> cases{
      {1.0f, 0x3C00},
      {std::nanf(""), 0x0000},
      {INFINITY, 0x7BFF},
      {-INFINITY, 0xFBFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7BFF},
      {1e6f, 0x7BFF},
      {std::ldexp(1.0f, -25), 0x0000},
      {1.5f * std::ldexp(1.0f, -25), 0x0001},
      {-2.0f, 0xC000},
      {std::ldexp(1.0f, -24), 0x0001},
  };
  for (const auto& [v, code] : cases) EXPECT_EQ(half(v), code) << v;
  EXPECT_EQ(denoise::remote::from_half(0x7C00), 65504.0f);
  EXPECT_EQ(denoise::remote::from_half(0xFE00), -65504.0f);
  EXPECT_EQ(denoise::remote::from_half(0x0001), std::ldexp(1.0f, -24));
  // Two planes: the low bytes first.
  const std::vector<float> ones{1.0f, 1.0f};
  auto back = denoise::remote::unpack(denoise::remote::pack(ones), 2);
  ASSERT_TRUE(back);
  // 1.0 has an exact half code, so the round trip can be compared without a tolerance.
  EXPECT_EQ(*back, ones);
  // A payload inflating past 2n is refused.
  EXPECT_EQ(denoise::remote::unpack(denoise::remote::pack(std::vector<float>(3, 1.0f)), 2).error(),
            "payload doesn't inflate to the tile size");
  // One sample inflates to 2 bytes where two samples need 4, a well-formed stream of the wrong
  // length, and so gets a message of its own.
  EXPECT_EQ(denoise::remote::unpack(denoise::remote::pack(std::vector<float>(1, 1.0f)), 2).error(),
            "payload size doesn't match the tile");
  EXPECT_EQ(denoise::remote::unpack("not deflate", 2).error(), "payload doesn't inflate to the tile size");
}

TEST(DenoiseRemote, GreetingAndRunsAgainstAServer) {
  Mock mock("run");
  NEED_MOCK(mock);
  base::log::Capture log;
  // The address has a scheme and a slash and the digest is in upper case, so the greeting succeeds
  // only if the constructor normalises both.
  Remote r("tcp://" + mock.address() + "/", "", std::string(64, 'A'), kTile);
  auto info = r.hello();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->device, R"({"op":"hello","token":"","v":1})");
  EXPECT_EQ(info->model.id, "m");
  EXPECT_EQ(info->tile, kTile);
  EXPECT_EQ(info->address, mock.address());
  // The greeting's connection is reused by both runs: every sample is the
  // count of connections the server took.
  for (int k = 0; k < 2; ++k) {
    auto out = r.try_run(tile());
    ASSERT_TRUE(out && *out) << (out ? out->error().text() : "declined");
    ASSERT_EQ((*out)->size(), 12 * kTile * kTile);
    EXPECT_EQ((**out)[0], 1.0f);
  }
  EXPECT_EQ(r.failures(), 0u);
  // Another tile size or model is refused without counting.
  Remote other(mock.address(), "", kSha, 32);
  EXPECT_EQ(other.hello().error().text(),
            "the model could not run: remote " + mock.address() + ": it runs 16-cell tiles, this model 32");
  Remote another(mock.address(), "", std::string(64, 'b'), kTile);
  // detail() is compared here, without the "the model could not run: " that text() puts in front.
  EXPECT_EQ(another.hello().error().detail(), "remote " + mock.address() + ": it runs another model (m 1)");
  EXPECT_EQ(another.failures(), 0u);
  EXPECT_FALSE(another.last_error());
  // One note per target.
  EXPECT_EQ(log.with_target("denoise::remote"),
            std::vector<std::string>{"denoise tiles and the access token go to " + mock.address() +
                                     " unencrypted, over plain TCP"});
}

TEST(DenoiseRemote, RequestsAndTheirFailures) {
  Mock echo("run");
  NEED_MOCK(echo);
  base::log::Capture log;
  Remote r(echo.address(), "echo-s3cret", kSha, kTile);
  const std::string prefix = "the model could not run: remote " + echo.address() + ": ";
  // A wrong-length tile is sent nowhere but counts.
  EXPECT_EQ(error_of(r, std::vector<float>(4 * kTile * kTile - 1)), "a tile of 1023 samples for 16-cell tiles");
  EXPECT_EQ(r.failures(), 1u);
  // Packing the same tile again gives the byte count that the echoed header has to contain.
  const std::string bytes = std::to_string(denoise::remote::pack(tile()).size());
  // The expected keys are in alphabetical order, although request sets "v" first.
  EXPECT_EQ(error_of(r, tile()), prefix + R"({"bytes":)" + bytes + R"(,"model":")" + kSha +
                                     R"(","op":"run","tile":16,"token":"…","v":1})");
  EXPECT_EQ(r.last_error(), prefix + R"({"bytes":)" + bytes + R"(,"model":")" + kSha +
                                R"(","op":"run","tile":16,"token":"…","v":1})");
  EXPECT_TRUE(r.healthy());
  // This is the third failure, after the wrong length and the first echo: it is still attempted,
  // and the client is given up only afterwards. The declined call that follows leaves the count at
  // 3.
  EXPECT_NE(error_of(r, tile()), "(declined)");
  EXPECT_FALSE(r.healthy());
  EXPECT_EQ(error_of(r, tile()), "(declined)");
  EXPECT_EQ(r.failures(), 3u);
  // The server repeats the request, token and all: neither the log nor a
  // message shows the token.
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
  EXPECT_EQ(r.last_error()->find("s3cret"), std::string::npos);

  struct Case {
    const char* mode;
    std::string want;
  };
  const std::vector<Case> cases{{"long", "message header too long or truncated"},
                                {"big", "payload larger than its tile"},
                                {"short", "payload size doesn't match the tile"},
                                {"float", "the answer is for another tile size"},
                                {"nobytes", "an answer without its size"}};
  for (const Case& c : cases) {
    // All cases use the same server and differ only in the token. A new client for each keeps the
    // count at 1, since one shared client would be declining from the fourth case on.
    Remote m(echo.address(), std::string(c.mode) + "-", kSha, kTile);
    EXPECT_EQ(error_of(m, tile()), prefix + c.want) << c.mode;
    EXPECT_EQ(m.failures(), 1u);
  }
  Remote nowhere("127.0.0.1:99999", "", kSha, kTile);
  EXPECT_NE(error_of(nowhere, tile()).find("the model could not run: remote 127.0.0.1:99999:7990: "), std::string::npos);
}

TEST(DenoiseRemote, AFifthRequestIsDeclined) {
  Mock gate("gate");
  NEED_MOCK(gate);
  Remote r(gate.address(), "", kSha, kTile);
  std::vector<std::thread> runs;
  std::atomic<int> ran{0};
  for (int k = 0; k < 4; ++k) {
    runs.emplace_back([&] {
      auto out = r.try_run(tile());
      if (out && *out) ++ran;
    });
  }
  // The deadline makes the wait end if a request never starts, so the test fails at the next
  // expectation instead of spinning forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (r.in_flight() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The server answers none of the four until told to, so all four are
  // still under way when the fifth is asked for.
  EXPECT_EQ(r.in_flight(), 4u);
  // A failed EXPECT lets the test go on to the release and the joins. Leaving early would destroy
  // joinable threads, which terminates the program.
  EXPECT_EQ(error_of(r, tile()), "(declined)");
  gate.say("release");
  for (auto& t : runs) t.join();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(r.failures(), 0u);
}

}  // namespace remote_test
