// ParseTextureOptions: the options in front of a texture map's file name.
#pragma once

#include <cstdint>
#include <string_view>

#include "korvex/material.h"

namespace korvex::detail {

struct TextureOptionsResult {
  std::string_view file_name;  // inside the given text; empty on failure
  bool ok;
};

// text[0, length) is everything after the map keyword's separator. Options update
// options in place (unnamed ones keep their value); the rest of the text after the last
// option is the file name, blanks and anything else included.
TextureOptionsResult ParseTextureOptions(const char* text, std::uint64_t length,
                                         TextureOption& options);

}  // namespace korvex::detail
