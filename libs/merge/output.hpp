// The linear DNG a merge result is saved as: three demosaiced channels with
// headroom below the white level, colour tags describing its RGB, the
// reference photo's metadata and the lens corrections still to apply.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "merge/frame.hpp"
#include "meta/metadata.hpp"
#include "raster/image.hpp"
#include "raw/opcodes.hpp"
#include "raw/raw.hpp"

namespace merge::output {

enum class SampleFormat : std::uint8_t { Float16 = 0, Float32 = 1, UInt16 = 2 };

// write_linear_dng returns the bytes of the DNG file of a scene-linear
// image; nothing is written to disk.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, MergeError> write_linear_dng(
    const raster::Image<raster::Rgb>& image, const frame::FrameColor& color, std::uint8_t orientation,
    const meta::Metadata& metadata, SampleFormat format, double baseline_exposure,
    std::span<const raw::opcodes::Opcode> lens_ops);

// linear_record is the raw image record write_linear_dng hands to the DNG
// writer (the image must not be empty).
raw::RawImage linear_record(const raster::Image<raster::Rgb>& image, const frame::FrameColor& color,
                            std::uint8_t orientation, const meta::Metadata& metadata, SampleFormat format,
                            double baseline_exposure, std::span<const raw::opcodes::Opcode> lens_ops);

// color_data is the DNG colour data of a frame colour.
raw::ColorData color_data(const frame::FrameColor& color);

// headroom_scale is the factor that brings the largest finite value of the
// image to at most 0.95.
float headroom_scale(const raster::Image<raster::Rgb>& image);

}  // namespace merge::output
