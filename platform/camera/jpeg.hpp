// Motion-JPEG frames to greyscale on libjpeg(-turbo). Decoder errors come back
// as values; the library never ends the process or prints. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/camera/camera.hpp"

namespace hl::camera {

// Decodes to RGB and keeps (R + G + B) / 3 per pixel, at the JPEG's own size.
// A JPEG that claims more than max_width x max_height is refused before
// anything is allocated for it. The error text is the reason alone.
Result<GreyImage> grey_from_jpeg(std::span<const std::uint8_t> data, int max_width, int max_height);

}  // namespace hl::camera
