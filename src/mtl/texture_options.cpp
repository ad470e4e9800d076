// ParseTextureOptions: "-keyword value" options in front of a texture file name.
// Each option updates the record as soon as it is read; the text after the last option,
// blanks and all, is the file name.
#include "mtl/texture_options.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/blanks.h"
#include "base/number_parser.h"

namespace korvex::detail {
namespace {

// True when [p, end) starts with word.
inline bool StartsWith(const char* p, const char* end, std::string_view word) noexcept {
  return static_cast<std::size_t>(end - p) >= word.size() &&
         std::memcmp(p, word.data(), word.size()) == 0;
}

// A keyword and what it stands for.
template <class Value>
struct Named {
  std::string_view keyword;
  Value value;
};

constexpr Named<TextureType> kTypes[] = {
    {"sphere", TextureType::Sphere},         {"cube_top", TextureType::CubeTop},
    {"cube_bottom", TextureType::CubeBottom}, {"cube_front", TextureType::CubeFront},
    {"cube_back", TextureType::CubeBack},     {"cube_left", TextureType::CubeLeft},
    {"cube_right", TextureType::CubeRight},
};

// The readers of an option's value: each starts at p (just after the keyword's blank) and
// returns the position right after the value, or nullptr when the value does not parse.
using ValueReader = const char* (*)(const char* p, const char* end, TextureOption& options);

// "on" or "off" after any blanks; case-sensitive, compared as a prefix (the caller's
// check for a following blank rejects "onto").
const char* ReadSwitch(const char* p, const char* end, bool& value) noexcept {
  p = SkipBlanks(p, end);
  if (StartsWith(p, end, "on")) {
    value = true;
    return p + 2;
  }
  if (StartsWith(p, end, "off")) {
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

template <bool TextureOption::*kMember>
const char* Switch(const char* p, const char* end, TextureOption& options) noexcept {
  return ReadSwitch(p, end, options.*kMember);
}

template <float TextureOption::*kMember>
const char* Number(const char* p, const char* end, TextureOption& options) noexcept {
  return ReadNumber(p, end, options.*kMember);
}

template <float (TextureOption::*kMember)[3]>
const char* Vector(const char* p, const char* end, TextureOption& options) noexcept {
  return ReadVector(p, end, options.*kMember);
}

// "-mm base gain".
const char* BaseAndGain(const char* p, const char* end, TextureOption& options) noexcept {
  p = ReadNumber(p, end, options.mm_base);
  return p == nullptr ? nullptr : ReadNumber(p, end, options.mm_gain);
}

const char* Resolution(const char* p, const char* end, TextureOption& options) noexcept {
  p = SkipBlanks(p, end);
  std::int32_t value;
  const std::from_chars_result result = std::from_chars(p, end, value, 10);
  if (result.ec != std::errc()) return nullptr;
  options.resolution = value;
  return result.ptr;
}

// Exactly the one blank of the separator before the letter.
const char* Channel(const char* p, const char* end, TextureOption& options) noexcept {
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
}

const char* Type(const char* p, const char* end, TextureOption& options) noexcept {
  for (const Named<TextureType>& type : kTypes) {
    if (StartsWith(p, end, type.keyword)) {
      options.type = type.value;
      return p + type.keyword.size();
    }
  }
  return nullptr;
}

// In matching order. Every keyword must be followed by a blank, so none shadows another
// ("-t " is turbulence, "-texres" and "-type" are not).
constexpr Named<ValueReader> kOptions[] = {
    {"blendu", Switch<&TextureOption::blend_u>},
    {"blendv", Switch<&TextureOption::blend_v>},
    {"boost", Number<&TextureOption::boost>},
    {"mm", BaseAndGain},
    {"o", Vector<&TextureOption::offset>},
    {"s", Vector<&TextureOption::scale>},
    {"t", Vector<&TextureOption::turbulence>},
    {"texres", Resolution},
    {"clamp", Switch<&TextureOption::clamp>},
    {"bm", Number<&TextureOption::bump_multiplier>},
    {"imfchan", Channel},
    {"type", Type},
};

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

    const Named<ValueReader>* match = nullptr;
    for (const Named<ValueReader>& option : kOptions) {
      const char* after = p + option.keyword.size();
      if (StartsWith(p, end, option.keyword) && after != end && IsBlank(*after)) {
        match = &option;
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

    p = match->value(p + match->keyword.size() + 1, end, options);
    // The value must end the text or be followed by a blank.
    if (p == nullptr || (p != end && !IsBlank(*p))) return {{}, false};
  }
}

}  // namespace korvex::detail
