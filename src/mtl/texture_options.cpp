// ParseTextureOptions: "-keyword value" options in front of a texture file name.
// Each option updates the record as soon as it is read; the text after the last option,
// blanks and all, is the file name.
#include "mtl/texture_options.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "base/blanks.h"
#include "base/number_parser.h"

namespace korvex::detail {
namespace {

// True when [p, end) starts with word.
inline bool StartsWith(const char* p, const char* end, const char* word,
                       std::size_t length) noexcept {
  return static_cast<std::size_t>(end - p) >= length && std::memcmp(p, word, length) == 0;
}

enum class Option {
  BlendU,
  BlendV,
  Boost,
  Mm,
  Offset,
  Scale,
  Turbulence,
  Texres,
  Clamp,
  BumpMultiplier,
  Channel,
  Type,
};

struct OptionKeyword {
  const char* keyword;
  std::size_t length;
  Option option;
};

// In matching order. Every keyword must be followed by a blank, so none shadows another
// ("-t " is turbulence, "-texres" and "-type" are not).
constexpr OptionKeyword kOptions[] = {
    {"blendu", 6, Option::BlendU},   {"blendv", 6, Option::BlendV},
    {"boost", 5, Option::Boost},     {"mm", 2, Option::Mm},
    {"o", 1, Option::Offset},        {"s", 1, Option::Scale},
    {"t", 1, Option::Turbulence},    {"texres", 6, Option::Texres},
    {"clamp", 5, Option::Clamp},     {"bm", 2, Option::BumpMultiplier},
    {"imfchan", 7, Option::Channel}, {"type", 4, Option::Type},
};

struct TypeKeyword {
  const char* keyword;
  std::size_t length;
  TextureType type;
};

constexpr TypeKeyword kTypes[] = {
    {"sphere", 6, TextureType::Sphere},          {"cube_top", 8, TextureType::CubeTop},
    {"cube_bottom", 11, TextureType::CubeBottom}, {"cube_front", 10, TextureType::CubeFront},
    {"cube_back", 9, TextureType::CubeBack},      {"cube_left", 9, TextureType::CubeLeft},
    {"cube_right", 10, TextureType::CubeRight},
};

// "on" or "off" after any blanks; case-sensitive, compared as a prefix (the caller's
// check for a following blank rejects "onto").
const char* ReadSwitch(const char* p, const char* end, bool& value) noexcept {
  p = SkipBlanks(p, end);
  if (StartsWith(p, end, "on", 2)) {
    value = true;
    return p + 2;
  }
  if (StartsWith(p, end, "off", 3)) {
    value = false;
    return p + 3;
  }
  return nullptr;
}

const char* ReadNumber(const char* p, const char* end, float& value) noexcept {
  return ParseFloat(SkipBlanks(p, end), end, value);
}

// One to three numbers; the components not given keep their values. Reading stops at the
// first word that is not a number as a whole, which is left for the next option or the
// file name: "-s 2 2 4k_wood.png" is a scale of (2, 2) and the file "4k_wood.png".
const char* ReadVector(const char* p, const char* end, float (&vector)[3]) noexcept {
  p = ReadNumber(p, end, vector[0]);
  if (p == nullptr) return nullptr;
  for (int i = 1; i < 3; ++i) {
    float value;
    const char* next = ReadNumber(p, end, value);
    if (next == nullptr || (next != end && !IsBlank(*next))) break;
    vector[i] = value;
    p = next;
  }
  return p;
}

// Reads the value of one option at p (just after the keyword's blank). Returns the
// position right after the value, or nullptr when the value does not parse.
const char* ReadOptionValue(Option option, const char* p, const char* end,
                            TextureOption& options) noexcept {
  switch (option) {
    case Option::BlendU:
      return ReadSwitch(p, end, options.blend_u);
    case Option::BlendV:
      return ReadSwitch(p, end, options.blend_v);
    case Option::Clamp:
      return ReadSwitch(p, end, options.clamp);
    case Option::Boost:
      return ReadNumber(p, end, options.boost);
    case Option::BumpMultiplier:
      return ReadNumber(p, end, options.bump_multiplier);
    case Option::Mm:
      p = ReadNumber(p, end, options.mm_base);
      return p == nullptr ? nullptr : ReadNumber(p, end, options.mm_gain);
    case Option::Offset:
      return ReadVector(p, end, options.offset);
    case Option::Scale:
      return ReadVector(p, end, options.scale);
    case Option::Turbulence:
      return ReadVector(p, end, options.turbulence);
    case Option::Texres: {
      p = SkipBlanks(p, end);
      std::int32_t value;
      const std::from_chars_result result = std::from_chars(p, end, value, 10);
      if (result.ec != std::errc()) return nullptr;
      options.resolution = value;
      return result.ptr;
    }
    case Option::Channel:
      // Exactly the one blank of the separator before the letter.
      if (p == end) return nullptr;
      switch (*p) {
        case 'r':
        case 'g':
        case 'b':
        case 'm':
        case 'l':
        case 'z':
          options.channel = *p;
          return p + 1;
        default:
          return nullptr;
      }
    case Option::Type:
      for (const TypeKeyword& type : kTypes) {
        if (StartsWith(p, end, type.keyword, type.length)) {
          options.type = type.type;
          return p + type.length;
        }
      }
      return nullptr;
  }
  return nullptr;
}

// The end of the blank-free word at p.
const char* WordEnd(const char* p, const char* end) noexcept {
  while (p != end && !IsBlank(*p)) ++p;
  return p;
}

bool IsNumberWord(const char* p, const char* word_end) noexcept {
  float value;
  return ParseFloat(p, word_end, value) == word_end;
}

// p is at the option's keyword (after its '-'). Returns the position after the option and
// its value: the number words that follow it, or else one word, but never the last word,
// which is the file name.
const char* SkipUnknownOption(const char* p, const char* end) noexcept {
  p = WordEnd(p, end);
  bool numbers = false;
  while (true) {
    const char* word = SkipBlanks(p, end);
    const char* word_end = WordEnd(word, end);
    if (SkipBlanks(word_end, end) == end) return p;  // the file name, or nothing, is left
    if (*word == '-' && !IsNumberWord(word, word_end)) return p;  // the next option
    if (IsNumberWord(word, word_end)) {
      numbers = true;
    } else if (numbers) {
      return p;
    } else {
      return word_end;  // one word of value
    }
    p = word_end;
  }
}

}  // namespace

TextureOptionsResult ParseTextureOptions(const char* text, std::uint64_t length,
                                         TextureOption& options, SkippedOptions* skipped) {
  const char* p = text;
  const char* end = TrimTrailingBlanks(p, text + length);

  while (true) {
    p = SkipBlanks(p, end);
    if (p == end || *p != '-') {
      return {std::string_view(p, static_cast<std::size_t>(end - p)), true};
    }
    ++p;  // the '-' of the option

    const OptionKeyword* match = nullptr;
    for (const OptionKeyword& keyword : kOptions) {
      if (static_cast<std::size_t>(end - p) > keyword.length &&
          std::memcmp(p, keyword.keyword, keyword.length) == 0 && IsBlank(p[keyword.length])) {
        match = &keyword;
        break;
      }
    }
    if (match == nullptr) {
      if (skipped == nullptr || p == end || IsBlank(*p)) return {{}, false};
      const char* keyword = p - 1;
      p = SkipUnknownOption(p, end);
      skipped->emplace_back(keyword, static_cast<std::size_t>(WordEnd(keyword, end) - keyword));
      continue;
    }

    p = ReadOptionValue(match->option, p + match->length + 1, end, options);
    // The value must end the text or be followed by a blank.
    if (p == nullptr || (p != end && !IsBlank(*p))) return {{}, false};
  }
}

}  // namespace korvex::detail
