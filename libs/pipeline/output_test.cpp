/*
 * Pins the output stage to fixed numbers: curve breakpoints, JSON text, refused input and rounding
 * to bytes. The proof-table test depends on the order of its own steps, because the registry is
 * shared by the whole process and each registration can evict an earlier table. A last test covers
 * the cell averaging from pipeline/automatic.hpp.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/output.hpp"
#include "pipeline/output_json.hpp"

namespace {

using pipeline::output::OutputSpace;
using pipeline::output::OutputTrc;
using pipeline::output::Proof;
namespace out = pipeline::output;

// "s-r-g-b!" shows that punctuation is dropped before matching, and "Rec 709" that a well-formed
// but unlisted name gives nullopt.
TEST(OutputSpace, NamesParsingAndCurves) {
  const struct {
    const char* text;
    std::optional<OutputSpace> want;
  } cases[] = {{"sRGB", OutputSpace::Srgb},
               {"s-r-g-b!", OutputSpace::Srgb},
               {"Adobe RGB (1998) compatible", OutputSpace::AdobeRgb},
               {"P3", OutputSpace::DisplayP3},
               {"Display-P3", OutputSpace::DisplayP3},
               {"ITU-R 2020", OutputSpace::Rec2020},
               {"ROMM RGB", OutputSpace::ProPhoto},
               {"Rec 709", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(out::parse(c.text), c.want) << c.text;
  EXPECT_EQ(out::luma(OutputSpace::Srgb), (std::array<float, 3>{0.2126f, 0.7152f, 0.0722f}));
  // The breakpoint belongs to the linear piece: 12.92 × 0.0031308 = 0.04045.
  EXPECT_NEAR(OutputTrc::of(OutputSpace::Srgb).encode(0.0031308f), 0.04045f, 1e-6);
  // 0.081 itself takes the power branch, which gives about 0.017945 and not exactly 0.018, hence
  // the wider tolerance.
  EXPECT_NEAR(OutputTrc::of(OutputSpace::Rec2020).decode(0.081f), 0.018f, 1e-4);
  EXPECT_EQ(OutputTrc::of(OutputSpace::AdobeRgb), (OutputTrc{1, 2.19921875f}));
  EXPECT_EQ(OutputTrc::of(OutputSpace::ProPhoto).encode(2.0f), 1.0f);
  EXPECT_EQ(OutputTrc::of(OutputSpace::ProPhoto).encode(NAN), 0.0f);
}

TEST(OutputSpace, JsonForms) {
  // profile is left out when it is 0, so a default Proof writes three keys.
  EXPECT_EQ(json::to_text(Proof{}), R"({"space":"srgb","destWarning":false,"displayWarning":false})");
  EXPECT_EQ(json::to_text(Proof{OutputSpace::ProPhoto, true, false, 7}),
            R"({"space":"proPhoto","destWarning":true,"displayWarning":false,"profile":7})");
  EXPECT_EQ(json::from_text<Proof>("{}").value(), Proof{});
  EXPECT_EQ(json::from_text<Proof>(R"({"space":"proPhoto","other":3})").value().space, OutputSpace::ProPhoto);
  // Elements are matched by position, and those missing at the end keep their defaults.
  const Proof arr = json::from_text<Proof>(R"(["adobeRgb",true])").value();
  EXPECT_EQ(arr, (Proof{OutputSpace::AdobeRgb, true, false, 0}));
  // In turn: one element too many, a number for a bool, a negative and a fractional id, and a bare
  // string where an object or array is needed.
  for (const char* bad : {R"(["srgb",false,false,0,1])", R"({"displayWarning":1})", R"({"profile":-1})",
                          R"({"profile":1.5})", R"("srgb")"}) {
    EXPECT_FALSE(json::from_text<Proof>(bad)) << bad;
  }
  EXPECT_EQ(json::from_text<OutputSpace>(R"({"rec2020":null})").value(), OutputSpace::Rec2020);
  EXPECT_FALSE(json::from_text<OutputSpace>(R"({"rec2020":1})"));
  // JSON names must match exactly, unlike the lenient parse, which accepts this spelling.
  EXPECT_FALSE(json::from_text<OutputSpace>(R"("SRGB")"));
  const std::string tone = json::to_text(json::to_value(out::AutoTone{1, 2, 3, 4, 5, 6, 7, 8}));
  // Going through to_value puts "blacks" first and "whites" last, although the record declares
  // exposure first.
  EXPECT_EQ(tone.rfind(R"({"blacks":6.0,)", 0), 0u) << tone;
  EXPECT_NE(tone.find(R"("whites":5.0})"), std::string::npos) << tone;
}

TEST(OutputSpace, CameraToneJson) {
  pipeline::tone::CameraTone::Knots k{};
  for (int i = 0; i < 32; ++i) k[static_cast<std::size_t>(i)] = {0.1f * (i + 1), 0.02f * i};
  const auto t = pipeline::tone::CameraTone::make(k);
  ASSERT_TRUE(t);
  const std::string text = json::to_text(out::to_wire(*t));
  // 0.1f widened to double prints all the digits of the float's true value.
  EXPECT_EQ(text.rfind(R"({"knots":[[0.10000000149011612,0.0],)", 0), 0u) << text.substr(0, 60);
  const auto back = json::from_text<out::CameraToneWire>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(out::to_camera_tone(*back).value(), *t);
  auto wire = *back;
  // A wire without chroma is still a valid tone.
  wire.chroma.reset();
  EXPECT_TRUE(out::to_camera_tone(wire));
  wire.chroma = std::array<double, 8>{1, 1, 1, 1, 1, 1, 1, 9};
  EXPECT_EQ(out::to_camera_tone(wire).error(), "invalid camera chroma curve");
  // The bad chroma from above is still set, so the expected message also proves that the knots are
  // checked first.
  wire.knots[31][1] = 1.0f;
  EXPECT_EQ(out::to_camera_tone(wire).error(), "invalid camera tone curve");
  const auto missing = json::from_text<out::CameraToneWire>(R"({"chroma":null})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("missing field `knots`", 0), 0u);
  EXPECT_EQ(json::from_text<out::CameraToneWire>("[]").error().message().find("struct Wire") != std::string::npos,
            true);
}

// With the identity, the monitor is Rec.2020 itself and the weights sum to 1. The 1.002 diagonal
// inverts without trouble but misses the sum by 0.002, twice the tolerance.
TEST(DisplaySpace, RefusesDegenerateMatrices) {
  const color::Mat3 id = color::Mat3::IDENTITY;
  const auto d = out::DisplaySpace::make(id, 9);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, 9u);
  EXPECT_NEAR(d->luma[0] + d->luma[1] + d->luma[2], 1.0f, 1e-6);
  EXPECT_FALSE(out::DisplaySpace::make(color::Mat3::diag({1.002, 1.002, 1.002}), 1));
  EXPECT_FALSE(out::DisplaySpace::make(color::Mat3{}, 1));
  color::Mat3 nan = id;
  nan[0][1] = NAN;
  EXPECT_FALSE(out::DisplaySpace::make(nan, 1));
}

TEST(ProofLut, ValidationSamplingAndRegistry) {
  EXPECT_FALSE(out::ProofLut::make(130, {}));
  std::vector<std::array<float, 4>> e(8, {0.5f, 0.5f, 0.5f, 0.0f});
  // A single NaN among 32 values is enough to refuse the table.
  e[3][0] = NAN;
  EXPECT_FALSE(out::ProofLut::make(2, e));
  // A 2-grid whose entries are their own sRGB-encoded corners: sampling
  // gives back the encoded input.
  std::vector<std::array<float, 4>> grid;
  for (int r = 0; r < 2; ++r)
    for (int g = 0; g < 2; ++g)
      for (int b = 0; b < 2; ++b) grid.push_back({float(r), float(g), float(b), 0.0f});
  const auto t = out::ProofLut::make(2, grid);
  ASSERT_TRUE(t);
  // One channel inside the range and one beyond each end: 1.5 is clamped to 1 and -1 to 0 before
  // the lookup.
  const auto s = t->sample({0.18f, 1.5f, -1.0f});
  EXPECT_NEAR(s[0], OutputTrc{}.encode(0.18f), 1e-6);
  EXPECT_NEAR(s[1], 1.0f, 1e-6);
  EXPECT_EQ(s[2], 0.0f);
  // Nine registrations into eight places push out the oldest, 100.
  for (std::uint64_t id = 100; id < 109; ++id) out::register_proof_profile(id, *t);
  EXPECT_FALSE(out::proof_profile(100));
  EXPECT_TRUE(out::proof_profile(101));
  // Id 0 is stored as 1 and becomes the ninth entry, so 101 goes next, even though it was looked
  // up a moment ago.
  EXPECT_EQ(out::register_proof_profile(0, *t), 1u);
  EXPECT_FALSE(out::proof_profile(101));
  // params resolves the id to the table that was just stored under 1.
  EXPECT_TRUE((Proof{OutputSpace::Srgb, false, false, 1}).params(OutputSpace::Srgb).table);
}

TEST(DeepImage, ToRgba8) {
  // 128 is just under half an 8-bit step: (128 × 255 + 32767) / 65535 truncates to 0. 32768 rounds
  // to 128.
  out::DeepImage u16{std::vector<std::uint16_t>{65535, 128, 0, 32768, 1, 2}, 2, 1, OutputSpace::Srgb};
  const auto a = u16.to_rgba8();
  EXPECT_EQ(a.pixels[0], (raster::Rgba8{255, 0, 0, 255}));
  EXPECT_EQ(a.pixels[1][0], 128);
  // Three floats fill only the first of two pixels.
  out::DeepImage f{std::vector<float>{1.5f, -0.2f, 0.0031308f}, 2, 1, OutputSpace::Srgb};
  const auto b = f.to_rgba8();
  EXPECT_EQ(b.pixels[0][0], 255);
  EXPECT_EQ(b.pixels[0][1], 0);
  EXPECT_EQ(b.pixels[0][2], 10);  // 12.92 × 0.0031308 × 255 + 0.5
  EXPECT_EQ(b.pixels[1], (raster::Rgba8{0, 0, 0, 0}));  // beyond the stored pixels
  // 0.018 is the first value on the power branch, since the linear one tests for strictly less.
  EXPECT_EQ(out::deep_pixel_to_rgb8({0.018f, 0.5f, NAN}, OutputTrc{2, 1}),
            (std::array<std::uint8_t, 3>{static_cast<std::uint8_t>((1.099f * std::pow(0.018f, 0.45f) - 0.099f) * 255 + 0.5f),
                                         static_cast<std::uint8_t>((1.099f * std::pow(0.5f, 0.45f) - 0.099f) * 255 + 0.5f),
                                         0}));
}

}  // namespace

#include "pipeline/automatic.hpp"

namespace {

// Each channel is its sum divided by its coverage, 0.2 / 0.5 = 0.4. The cells with coverage 1e-6
// and 0 are dropped, leaving one mean, so positions in the result don't match those in the input.
TEST(Automatic, CellMeans) {
  using pipeline::automatic::Rgb;
  const std::vector<Rgb> sums{{0.2f, 0.4f, 0.6f}, {1, 1, 1}, {5, 5, 5}};
  const std::vector<Rgb> cover{{0.5f, 0.5f, 0.5f}, {1e-6f, 1e-6f, 1e-6f}, {0, 0, 0}};
  const auto m = pipeline::automatic::cell_means(sums, cover);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NEAR(m[0][0], 0.4f, 1e-7);
  EXPECT_NEAR(m[0][1], 0.8f, 1e-7);
  EXPECT_NEAR(m[0][2], 1.2f, 1e-7);
}

}  // namespace
