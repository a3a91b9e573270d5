// XMP packet writer.
#pragma once

#include <optional>
#include <string>

#include "meta/metadata.hpp"

namespace meta::xmp {

// write_xmp returns a whole XMP packet for the metadata; develop settings
// (JSON text), when given, travel in the program's own namespace.
std::string write_xmp(const Metadata& metadata, const std::optional<std::string>& settings);

}  // namespace meta::xmp
