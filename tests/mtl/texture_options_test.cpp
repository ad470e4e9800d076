// ParseTextureOptions: every option and its value forms, the file name that follows,
// options left untouched, and the must-fail forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvex/material.h"
#include "mtl/texture_options.h"

namespace korvex::detail {
namespace {

void ExpectSameOptions(const TextureOption& actual, const TextureOption& expected) {
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.boost, expected.boost);
  EXPECT_EQ(actual.mm_base, expected.mm_base);
  EXPECT_EQ(actual.mm_gain, expected.mm_gain);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(actual.offset[i], expected.offset[i]) << "offset " << i;
    EXPECT_EQ(actual.scale[i], expected.scale[i]) << "scale " << i;
    EXPECT_EQ(actual.turbulence[i], expected.turbulence[i]) << "turbulence " << i;
  }
  EXPECT_EQ(actual.resolution, expected.resolution);
  EXPECT_EQ(actual.clamp, expected.clamp);
  EXPECT_EQ(actual.channel, expected.channel);
  EXPECT_EQ(actual.blend_u, expected.blend_u);
  EXPECT_EQ(actual.blend_v, expected.blend_v);
  EXPECT_EQ(actual.bump_multiplier, expected.bump_multiplier);
}

TextureOptionsResult Parse(const std::string& text, TextureOption& options) {
  return ParseTextureOptions(text.data(), text.size(), options);
}

TEST(TextureOptions, Accepted) {
  struct Case {
    std::string text;
    std::string file_name;
    void (*expect)(TextureOption&);  // turns the defaults into the expected record
  };
  const Case cases[] = {
      // File names only: the record is left unchanged.
      {"file.png", "file.png", [](TextureOption&) {}},
      {"  my file.png \t ", "my file.png", [](TextureOption&) {}},
      {"a-b.png", "a-b.png", [](TextureOption&) {}},
      {"", "", [](TextureOption&) {}},
      // Anything after the name belongs to it.
      {"file.png -clamp on", "file.png -clamp on", [](TextureOption&) {}},
      {"tex.png # a comment", "tex.png # a comment", [](TextureOption&) {}},
      // Options followed by nothing: an empty name.
      {"-clamp on", "", [](TextureOption& o) { o.clamp = true; }},
      {"-clamp on \t", "", [](TextureOption& o) { o.clamp = true; }},
      // Switches, with any blanks before on or off.
      {"-blendu off -blendv off a.png", "a.png",
       [](TextureOption& o) { o.blend_u = o.blend_v = false; }},
      {"-blendu \t  off x", "x", [](TextureOption& o) { o.blend_u = false; }},
      {"-clamp\t  on x", "x", [](TextureOption& o) { o.clamp = true; }},
      {"-clamp on -clamp off x", "x", [](TextureOption&) {}},
      // Scalars.
      {"-boost 2.5 x", "x", [](TextureOption& o) { o.boost = 2.5f; }},
      {"-boost\t 1e39 x", "x", [](TextureOption& o) { o.boost = INFINITY; }},
      {"-bm 0.25 n.png", "n.png", [](TextureOption& o) { o.bump_multiplier = 0.25f; }},
      {"-bm -1 n.png", "n.png", [](TextureOption& o) { o.bump_multiplier = -1.0f; }},
      {"-mm 0.1 0.9 x", "x",
       [](TextureOption& o) {
         o.mm_base = 0.1f;
         o.mm_gain = 0.9f;
       }},
      {"-mm 0.5-2 x", "x",
       [](TextureOption& o) {
         o.mm_base = 0.5f;
         o.mm_gain = -2.0f;
       }},
      // Vectors: one to three numbers replace the first components.
      {"-o 0.5 x", "x", [](TextureOption& o) { o.offset[0] = 0.5f; }},
      {"-o 1 2 3 x", "x",
       [](TextureOption& o) {
         o.offset[0] = 1;
         o.offset[1] = 2;
         o.offset[2] = 3;
       }},
      {"-o 1 -2 x.png", "x.png",
       [](TextureOption& o) {
         o.offset[0] = 1;
         o.offset[1] = -2;
       }},
      {"-s 2 3 file.png", "file.png",
       [](TextureOption& o) {
         o.scale[0] = 2;
         o.scale[1] = 3;
       }},
      {"-t 1 2 3 4", "4",
       [](TextureOption& o) {
         o.turbulence[0] = 1;
         o.turbulence[1] = 2;
         o.turbulence[2] = 3;
       }},
      {"-s 2 2 4k_wood.png", "4k_wood.png",
       [](TextureOption& o) { o.scale[0] = o.scale[1] = 2; }},
      {"-o 1 -clamp on x", "x",
       [](TextureOption& o) {
         o.offset[0] = 1;
         o.clamp = true;
       }},
      {"-s 1 2 3 -s 4 x", "x",
       [](TextureOption& o) {
         o.scale[0] = 4;
         o.scale[1] = 2;
         o.scale[2] = 3;
       }},
      {"-o 7", "", [](TextureOption& o) { o.offset[0] = 7; }},
      // Integers.
      {"-texres 512 x", "x", [](TextureOption& o) { o.resolution = 512; }},
      {"-texres -1 x", "x", [](TextureOption& o) { o.resolution = -1; }},
      {"-texres  007 x", "x", [](TextureOption& o) { o.resolution = 7; }},
      {"-texres 2147483647 x", "x", [](TextureOption& o) { o.resolution = 2147483647; }},
      // Channel and type: exactly one blank before the value.
      {"-imfchan r x", "x", [](TextureOption& o) { o.channel = 'r'; }},
      {"-imfchan\tz x", "x", [](TextureOption& o) { o.channel = 'z'; }},
      {"-imfchan l", "", [](TextureOption& o) { o.channel = 'l'; }},
      {"-type sphere x", "x", [](TextureOption& o) { o.type = TextureType::Sphere; }},
      {"-type cube_top x", "x", [](TextureOption& o) { o.type = TextureType::CubeTop; }},
      {"-type cube_bottom x", "x", [](TextureOption& o) { o.type = TextureType::CubeBottom; }},
      {"-type cube_front x", "x", [](TextureOption& o) { o.type = TextureType::CubeFront; }},
      {"-type cube_back x", "x", [](TextureOption& o) { o.type = TextureType::CubeBack; }},
      {"-type cube_left x", "x", [](TextureOption& o) { o.type = TextureType::CubeLeft; }},
      {"-type\tcube_right", "", [](TextureOption& o) { o.type = TextureType::CubeRight; }},
      // All at once.
      {"-blendu off -blendv on -boost 2 -mm 1 3 -o 1 -s 1 2 3 -t 4 5 -texres 64 -clamp on "
       "-bm 0.5 -imfchan g -type sphere path/to my.tga",
       "path/to my.tga",
       [](TextureOption& o) {
         o.blend_u = false;
         o.boost = 2;
         o.mm_base = 1;
         o.mm_gain = 3;
         o.offset[0] = 1;
         o.scale[0] = 1;
         o.scale[1] = 2;
         o.scale[2] = 3;
         o.turbulence[0] = 4;
         o.turbulence[1] = 5;
         o.resolution = 64;
         o.clamp = true;
         o.bump_multiplier = 0.5f;
         o.channel = 'g';
         o.type = TextureType::Sphere;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TextureOption options;
    const TextureOptionsResult result = Parse(c.text, options);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.file_name, c.file_name);
    TextureOption expected;
    c.expect(expected);
    ExpectSameOptions(options, expected);
  }
}

TEST(TextureOptions, Rejected) {
  const std::string cases[] = {
      "-foo x",
      "-",
      "- x",
      "-x-name.png",
      "-clampon x",        // no separator after the keyword
      "-o1 x",             //
      "-Clamp on x",       // keywords are case-sensitive
      "-clamp",            // no value
      "-clamp ",           //
      "-blendu ON x",      // values are case-sensitive
      "-blendu onto x",    // the value must end at a blank
      "-clamp offset x",   //
      "-blendv yes x",     //
      "-boost x",          //
      "-boost +1 x",       //
      "-boost 2x",         //
      "-bm",               //
      "-mm 0.5",           // both numbers are required
      "-mm 0.5 x",         //
      "-mm 1 2x",          //
      "-o x",              // at least one number
      "-o",                //
      "-s 1x",             //
      "-texres 1.5 x",     // .5 follows the integer directly
      "-texres +5 x",      //
      "-texres 2147483648 x",
      "-texres x",         //
      "-imfchan x f",      // not a channel letter
      "-imfchan R f",      //
      "-imfchan  r f",     // only one blank before the letter
      "-imfchan rg f",     //
      "-imfchan",          //
      "-type  sphere x",   // only one blank before the word
      "-type cube x",      //
      "-type spheres x",   //
      "-type Sphere x",    //
      "-clamp on -foo x",  // a bad option after a good one
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    TextureOption options;
    const TextureOptionsResult result = Parse(text, options);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.file_name.empty());
  }
}

// With a list of skipped options, an unknown option is passed over with its value: the
// number words after it, or else one word, never the last word (the file name).
TEST(TextureOptions, UnknownOptionsSkippedWhenAsked) {
  struct Case {
    std::string text;
    std::string file_name;
    std::vector<std::string> skipped;
    bool clamp;  // the known option in some cases
  };
  const Case cases[] = {
      {"-colorspace linear t.png", "t.png", {"-colorspace"}, false},
      {"-colorspace linear -clamp on t.png", "t.png", {"-colorspace"}, true},
      {"-clamp on -cc on t.png", "t.png", {"-cc"}, true},
      {"-foo 1 2 -3 t.png", "t.png", {"-foo"}, false},
      {"-foo 1 2 3", "3", {"-foo"}, false},
      {"-foo t.png", "t.png", {"-foo"}, false},
      {"-foo", "", {"-foo"}, false},
      {"-foo bar my file.png", "my file.png", {"-foo"}, false},
      {"-x-name.png a.png", "a.png", {"-x-name.png"}, false},
      {"-a 1 -b x -c t.png", "t.png", {"-a", "-b", "-c"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TextureOption options;
    SkippedOptions skipped;
    const TextureOptionsResult result =
        ParseTextureOptions(c.text.data(), c.text.size(), options, &skipped);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.file_name, c.file_name);
    EXPECT_EQ(std::vector<std::string>(skipped.begin(), skipped.end()), c.skipped);
    EXPECT_EQ(options.clamp, c.clamp);
  }
  // Known options with bad values still fail, and a lone '-' is no option.
  for (const std::string text : {"-clamp yes t.png", "- t.png", "-foo 1 -o x t.png"}) {
    SCOPED_TRACE(text);
    TextureOption options;
    SkippedOptions skipped;
    EXPECT_FALSE(ParseTextureOptions(text.data(), text.size(), options, &skipped).ok);
  }
}

TEST(TextureOptions, OptionsBeforeAFailureAreStored) {
  TextureOption options;
  EXPECT_FALSE(Parse("-clamp on -bm 2 -imfchan q x.png", options).ok);
  TextureOption expected;
  expected.clamp = true;
  expected.bump_multiplier = 2;
  ExpectSameOptions(options, expected);
}

TEST(TextureOptions, UnnamedOptionsKeepEarlierValues) {
  TextureOption options;
  options.channel = 'l';  // as in a bump map's record
  ASSERT_TRUE(Parse("-clamp on -s 2 a.png", options).ok);
  const std::string text = "-bm 3 -s 5 b.png";  // the name views this text
  const TextureOptionsResult second = Parse(text, options);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.file_name, "b.png");
  TextureOption expected;
  expected.channel = 'l';
  expected.clamp = true;
  expected.bump_multiplier = 3;
  expected.scale[0] = 5;
  ExpectSameOptions(options, expected);
}

TEST(TextureOptions, FileNameViewsTheGivenText) {
  const std::string text = "-clamp on  dir/file name.png  ";
  TextureOption options;
  const TextureOptionsResult result = Parse(text, options);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.file_name.data(), text.data() + 11);
  EXPECT_EQ(result.file_name, "dir/file name.png");
}

// Every prefix of an option string parses or fails without reading past its end.
TEST(TextureOptions, EveryPrefixStaysInBounds) {
  const std::string text =
      "-blendu on -mm 0.5 2 -o 1 2 3 -texres 256 -imfchan r -type cube_left -bm 1.5 t.png";
  for (std::size_t n = 0; n <= text.size(); ++n) {
    SCOPED_TRACE(n);
    std::unique_ptr<char[]> copy(new char[n == 0 ? 1 : n]);
    std::memcpy(copy.get(), text.data(), n);
    TextureOption options;
    const TextureOptionsResult result = ParseTextureOptions(copy.get(), n, options);
    if (result.ok && !result.file_name.empty()) {
      EXPECT_GE(result.file_name.data(), copy.get());
      EXPECT_LE(result.file_name.data() + result.file_name.size(), copy.get() + n);
    }
  }
}

}  // namespace
}  // namespace korvex::detail
