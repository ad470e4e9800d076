// PNG and JPEG files decoded into 8-bit pixel rows, through libpng and libjpeg(-turbo) when
// the module was built with them (MESHLOAD_WITH_PNG, MESHLOAD_WITH_JPEG).
#pragma once

#include <cstdint>
#include <string>

#include "korvex/array.h"

namespace meshload {

struct DecodedImage {
  std::uint32_t height = 0, width = 0, channels = 0;  // channels 1 to 4
  korvex::Array<std::uint8_t> pixels;                  // rows top to bottom, channels interleaved
  std::string error;  // empty: decoded; else why not ("unsupported" when no decoder applies)
};

// Decodes the file open for reading at fd, from its start, by its signature; fd stays open
// and is left at the start. Channels as stored: grey 1, grey and alpha 2,
// colour 3, colour and alpha 4; palettes expanded, 16-bit samples reduced to 8. A format
// no built-in decoder reads, or a JPEG in CMYK, gives error "unsupported". Does not throw
// (no memory is an error too); touches no Python object.
DecodedImage DecodeImageFd(int fd) noexcept;

// Whether the module has the decoder of that kind ("png", "jpeg").
bool HasImageDecoder(const std::string& kind) noexcept;

}  // namespace meshload
