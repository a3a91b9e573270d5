// pipeline::dust and pipeline::blemish: finders of small dark spots for the
// commands that add spots: dust on a smooth background, and blemishes
// (darker or redder than the skin around them) on faces.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "geom/geom.hpp"
#include "raster/image.hpp"

namespace pipeline::dust {

struct DustSpot {
  double x = 0.0;     // centre, normalised to the width
  double y = 0.0;     // centre, normalised to the height
  double size = 0.0;  // radius as a fraction of the long side
  float strength = 0.0f;
};

// detect: the dust spots of an 8-bit picture (alpha ignored), strongest
// first, at most 60; sensitivity 0 … 100.
std::vector<DustSpot> detect(const raster::Image<raster::Rgba8>& image, float sensitivity);

}  // namespace pipeline::dust

namespace pipeline::blemish {

// FaceBox: the detector's five landmarks (eyes, nose tip, mouth corners)
// and the box's top-left and bottom-right corners, normalised to the image.
struct FaceBox {
  std::array<geom::Point, 5> landmarks;
  geom::Point min;
  geom::Point max;
};

struct Blemish {
  std::uint32_t face = 0;
  double x = 0.0;
  double y = 0.0;
  double size = 0.0;
  float strength = 0.0f;
};

// detect: the blemishes of every face in face order, strongest first
// within a face, at most 6 per face; sensitivity 0 … 100.
std::vector<Blemish> detect(const raster::Image<raster::Rgba8>& image, const std::vector<FaceBox>& faces,
                            float sensitivity);

// is_skin: the skin-colour test of one 8-bit pixel.
bool is_skin(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace pipeline::blemish
