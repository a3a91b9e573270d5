#include "color/luminance.hpp"
#include "color/transfer.hpp"
#include "raster/image.hpp"

namespace raster {

Image<Rgb> to_linear(const Image<Rgba8>& image) {
  const std::array<float, 256>& dec = color::transfer::dec_lut();
  return image.map([&dec](const Rgba8& p) { return Rgb{dec[p[0]], dec[p[1]], dec[p[2]]}; });
}

Image<Rgba8> to_srgb8(const Image<Rgb>& image) {
  const std::span<const std::uint8_t> enc = color::transfer::enc_lut();
  return image.map([enc](const Rgb& p) {
    using color::transfer::enc_index;
    return Rgba8{enc[enc_index(p[0])], enc[enc_index(p[1])], enc[enc_index(p[2])], 255};
  });
}

Image<float> luminance(const Image<Rgb>& image) {
  return image.map([](const Rgb& p) { return color::luminance_2020(p); });
}

}  // namespace raster
