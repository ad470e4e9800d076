// ParseTextureOptions: the options in front of a texture map's file name.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "korvex/material.h"

namespace korvex::detail {

struct TextureOptionsResult {
  std::string_view file_name;  // inside the given text; empty on failure
  bool ok;
};

// The options a lenient parse passed over: each one's "-keyword", inside the given text.
using SkippedOptions = std::vector<std::string_view>;

// text[0, length) is everything after the map keyword's separator. Options update
// options in place (unnamed ones keep their value); the rest of the text after the last
// option is the file name, blanks and anything else included. Without skipped, an option
// this parser does not know fails the text; with it, the option and its value (the number
// words that follow, or else one word, never the last word of the text) are passed over
// and the option is appended to skipped.
TextureOptionsResult ParseTextureOptions(const char* text, std::uint64_t length,
                                         TextureOption& options,
                                         SkippedOptions* skipped = nullptr);

}  // namespace korvex::detail
