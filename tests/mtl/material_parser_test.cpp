// ParseMaterialText and the material records: defaults, every statement and its
// separator, newmtl handling and ids, d/Tr, the line-1 rule, and statement errors with
// their line text and number.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "korvex/error.h"
#include "korvex/material.h"
#include "mtl/material_parser.h"

namespace korvex::detail {
namespace {

// Parses a copy of text held in an allocation of exactly its size.
ParseMaterialsResult Parse(const std::string& text, Grammar grammar = Grammar::Specified) {
  // A std::string keeps a terminating '\0' after its characters, which would hide a read one byte
  // past the end. This heap copy has no terminator, so under a memory checker such a read is
  // reported. Empty text still gets a one-byte allocation, but the length passed on stays 0, so
  // the parser must not look at that uninitialised byte.
  std::unique_ptr<char[]> copy(new char[text.size() == 0 ? 1 : text.size()]);
  std::memcpy(copy.get(), text.data(), text.size());
  return ParseMaterialText(copy.get(), text.size(), grammar);
}

// The material of a text that must parse into exactly one.
Material Single(const std::string& text) {
  // Uses the default Specified grammar, so nothing checked through this helper says anything about
  // Grammar::Full.
  ParseMaterialsResult result = Parse(text);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so compile
  // only in void functions. The failing line is streamed out to show which statement was refused.
  EXPECT_EQ(result.error.code.value(), 0) << result.error.line;
  EXPECT_EQ(result.materials.size(), 1u);
  // The EXPECT above does not stop the function, so this guard keeps the index below in range. The
  // caller then goes on with a default Material, and its own checks may fail as well.
  if (result.materials.size() != 1) return Material();
  return std::move(result.materials[0]);
}

// Taking the array by reference keeps its length in the type, so only a float[3] is accepted. The
// comparison is exact, so expected values must be written as the float the parser should produce.
// NaN never equals itself and cannot be checked this way, which is why the "Kd nan 0 0" row uses
// std::isnan.
void ExpectColor(const float (&actual)[3], float r, float g, float b) {
  EXPECT_EQ(actual[0], r);
  EXPECT_EQ(actual[1], g);
  EXPECT_EQ(actual[2], b);
}

// The channel is a parameter because it is the one default that differs between records: 'l' for a
// material's bump map, 'm' for the others.
void ExpectDefaultOptions(const TextureOption& o, char channel) {
  EXPECT_EQ(o.type, TextureType::None);
  EXPECT_EQ(o.boost, 1.0f);
  EXPECT_EQ(o.mm_base, 0.0f);
  EXPECT_EQ(o.mm_gain, 1.0f);
  ExpectColor(o.offset, 0, 0, 0);
  ExpectColor(o.scale, 1, 1, 1);
  ExpectColor(o.turbulence, 0, 0, 0);
  EXPECT_EQ(o.resolution, -1);
  EXPECT_FALSE(o.clamp);
  EXPECT_EQ(o.channel, channel);
  EXPECT_TRUE(o.blend_u);
  EXPECT_TRUE(o.blend_v);
  EXPECT_EQ(o.bump_multiplier, 1.0f);
}

// Every texture field with its option record, for checks that cover all fifteen keywords.
struct TextureField {
  // Several keywords may share one field: map_bump, map_Bump and bump all point at bump_texture,
  // so the fifteen rows cover thirteen distinct fields. Loops that compare rows must therefore
  // compare the member pointers and not the keywords.
  const char* keyword;
  // Pointers to members rather than to objects, so one static table can be applied to whichever
  // Material a test has just parsed.
  std::string Material::*name;
  TextureOption Material::*options;
};
const TextureField kTextureFields[] = {
    {"map_Ka", &Material::ambient_texture, &Material::ambient_texture_options},
    {"map_Kd", &Material::diffuse_texture, &Material::diffuse_texture_options},
    {"map_Ks", &Material::specular_texture, &Material::specular_texture_options},
    {"map_Ns", &Material::specular_exponent_texture,
     &Material::specular_exponent_texture_options},
    {"map_bump", &Material::bump_texture, &Material::bump_texture_options},
    {"map_Bump", &Material::bump_texture, &Material::bump_texture_options},
    {"bump", &Material::bump_texture, &Material::bump_texture_options},
    {"disp", &Material::displacement_texture, &Material::displacement_texture_options},
    {"map_d", &Material::dissolve_texture, &Material::dissolve_texture_options},
    {"refl", &Material::reflection_texture, &Material::reflection_texture_options},
    {"map_Pr", &Material::roughness_texture, &Material::roughness_texture_options},
    {"map_Pm", &Material::metallic_texture, &Material::metallic_texture_options},
    {"map_Ps", &Material::sheen_texture, &Material::sheen_texture_options},
    {"map_Ke", &Material::emissive_texture, &Material::emissive_texture_options},
    {"norm", &Material::normal_texture, &Material::normal_texture_options},
};

// ---------------------------------------------------------------------------------------
// Defaults

TEST(MaterialDefaults, ThirteenOptionRecordsAndTheBumpChannel) {
  const Material m;
  // Twelve records that share the 'm' default. The thirteenth, for bump, is left out here and
  // checked on its own below.
  const TextureOption* const records[] = {
      &m.ambient_texture_options,   &m.diffuse_texture_options,
      &m.specular_texture_options,  &m.specular_exponent_texture_options,
      &m.displacement_texture_options, &m.dissolve_texture_options,
      &m.reflection_texture_options, &m.roughness_texture_options,
      &m.metallic_texture_options,  &m.sheen_texture_options,
      &m.emissive_texture_options,  &m.normal_texture_options,
  };
  for (const TextureOption* record : records) ExpectDefaultOptions(*record, 'm');
  ExpectDefaultOptions(m.bump_texture_options, 'l');
  // A free-standing record has 'm', which shows that the 'l' of the bump record is set by Material
  // and not by TextureOption.
  ExpectDefaultOptions(TextureOption(), 'm');
}

TEST(MaterialDefaults, MoveTransfersStringsAndKeepsTheBumpChannel) {
  Material source;
  // Strings this long live on the heap in common library implementations, so the move hands over a
  // buffer instead of copying characters held inside the object.
  source.name = "a name longer than the small string buffer";
  source.diffuse_texture = "another long texture file name.png";
  // 'r' is neither the TextureOption default 'm' nor the Material default 'l', so a move that
  // rebuilt the record from either default would be noticed.
  source.bump_texture_options.channel = 'r';
  source.dissolve = 0.25f;
  Material moved(std::move(source));
  EXPECT_EQ(moved.name, "a name longer than the small string buffer");
  EXPECT_EQ(moved.diffuse_texture, "another long texture file name.png");
  EXPECT_EQ(moved.bump_texture_options.channel, 'r');
  EXPECT_EQ(moved.dissolve, 0.25f);
  // This tells a move from a copy, since a copy would leave the source name intact.
  EXPECT_TRUE(source.name.empty());  // NOLINT(bugprone-use-after-move)
}

// ---------------------------------------------------------------------------------------
// Lines and results

TEST(MaterialParser, EmptyAndBlankTextsGiveNothing) {
  // The cases cover no bytes at all, bare line ends of both kinds, blanks, and comments with and
  // without a final '\n'.
  const std::string cases[] = {"", "\n", "\n\n\r\n", "  \t \n# only a comment\n", "# c"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const ParseMaterialsResult result = Parse(text);
    EXPECT_EQ(result.error.code.value(), 0);
    // A default-constructed std::error_code has value 0 and the system category. Categories are
    // identified by address, hence the comparison of pointers.
    EXPECT_EQ(&result.error.code.category(), &std::system_category());
    EXPECT_TRUE(result.error.line.empty());
    // Lines are numbered from 1, so 0 means that no line is being reported.
    EXPECT_EQ(result.error.line_num, 0u);
    EXPECT_TRUE(result.materials.empty());
    EXPECT_TRUE(result.material_ids_by_name.empty());
  }
}

TEST(MaterialParser, StatementsWithoutNewmtlGiveNoMaterial) {
  // The three statements are valid and raise no error, but only newmtl brings a material into
  // being, so their values never reach the result.
  const ParseMaterialsResult result = Parse("Kd 1 0 0\nNs 10\nmap_Kd a.png\n");
  EXPECT_EQ(result.error.code.value(), 0);
  EXPECT_TRUE(result.materials.empty());
}

TEST(MaterialParser, LineEndingsAndTheLastLine) {
  // Each variant must give the same material. They cover a missing final '\n', '\r' before '\n', a
  // '\r' that ends the text, and blanks or tabs around both the statement and its argument. A '\r'
  // left in place would show up in the name "a" or make the number fail.
  const std::string cases[] = {
      "newmtl a\nNs 5\n",
      "newmtl a\nNs 5",  // no final '\n'
      "newmtl a\r\nNs 5\r\n",
      "newmtl a\r\nNs 5\r",
      "  newmtl a  \n\t Ns 5 \t\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const Material m = Single(text);
    EXPECT_EQ(m.name, "a");
    EXPECT_EQ(m.specular_exponent, 5.0f);
  }
}

// ---------------------------------------------------------------------------------------
// Statements

TEST(MaterialParser, ScalarAndColourStatements) {
  struct Case {
    std::string statement;
    // A plain function pointer is enough because the lambdas in the table capture nothing, and
    // captureless lambdas convert to one.
    void (*expect)(const Material&);
  };
  // Expected values are computed in float just as they are stored: "Tr 0.3" is compared with 1.0f
  // - 0.3f, not with 0.7f, which may differ in the last bit. 1e39 lies above the largest float,
  // about 3.4e38, so it is expected as infinity rather than as an error.
  const Case cases[] = {
      {"Ka 0.1 0.2 0.3", [](const Material& m) { ExpectColor(m.ambient, 0.1f, 0.2f, 0.3f); }},
      {"Kd 1 0.5 0", [](const Material& m) { ExpectColor(m.diffuse, 1, 0.5f, 0); }},
      {"Ks\t1\t1\t1", [](const Material& m) { ExpectColor(m.specular, 1, 1, 1); }},
      {"Kt 0.5 0.5 0.5",
       [](const Material& m) { ExpectColor(m.transmission_filter, 0.5f, 0.5f, 0.5f); }},
      {"Tf 0.25 0.5 1",
       [](const Material& m) { ExpectColor(m.transmission_filter, 0.25f, 0.5f, 1); }},
      {"Ke 3 2 1", [](const Material& m) { ExpectColor(m.emissive, 3, 2, 1); }},
      // No blank needed before a negative number.
      {"Ka 0.1-0.2-0.3", [](const Material& m) { ExpectColor(m.ambient, 0.1f, -0.2f, -0.3f); }},
      // Stored exactly: no clamping.
      {"Kd -1 2.5 1e39",
       [](const Material& m) { ExpectColor(m.diffuse, -1, 2.5f, INFINITY); }},
      {"Kd nan 0 0", [](const Material& m) { EXPECT_TRUE(std::isnan(m.diffuse[0])); }},
      {"Ns 96.078431", [](const Material& m) { EXPECT_EQ(m.specular_exponent, 96.078431f); }},
      {"Ni 1.45", [](const Material& m) { EXPECT_EQ(m.optical_density, 1.45f); }},
      {"d 0.5", [](const Material& m) { EXPECT_EQ(m.dissolve, 0.5f); }},
      {"Tr 0.3", [](const Material& m) { EXPECT_EQ(m.dissolve, 1.0f - 0.3f); }},
      {"illum 2", [](const Material& m) { EXPECT_EQ(m.illumination_model, 2); }},
      {"Pr 0.1", [](const Material& m) { EXPECT_EQ(m.roughness, 0.1f); }},
      {"Pm 0.2", [](const Material& m) { EXPECT_EQ(m.metallic, 0.2f); }},
      {"Ps 0.3", [](const Material& m) { EXPECT_EQ(m.sheen, 0.3f); }},
      {"Pc 0.4",
       [](const Material& m) {
         // Pc is a prefix of Pcr, so both rows also check that the other field kept its default 0.
         // Matching the shorter keyword first without checking the separator would fail here.
         EXPECT_EQ(m.clearcoat_thickness, 0.4f);
         EXPECT_EQ(m.clearcoat_roughness, 0.0f);
       }},
      {"Pcr 0.5",
       [](const Material& m) {
         EXPECT_EQ(m.clearcoat_roughness, 0.5f);
         EXPECT_EQ(m.clearcoat_thickness, 0.0f);
       }},
      {"aniso 0.6",
       [](const Material& m) {
         // The same prefix check for aniso and anisor.
         EXPECT_EQ(m.anisotropy, 0.6f);
         EXPECT_EQ(m.anisotropy_rotation, 0.0f);
       }},
      {"anisor 0.7",
       [](const Material& m) {
         EXPECT_EQ(m.anisotropy_rotation, 0.7f);
         EXPECT_EQ(m.anisotropy, 0.0f);
       }},
      {"d 0.8",
       [](const Material& m) {
         // The keyword d is also the first letter of disp, so the displacement map must stay
         // untouched.
         EXPECT_EQ(m.dissolve, 0.8f);
         EXPECT_TRUE(m.displacement_texture.empty());
       }},
      // Km is accepted and changes nothing.
      {"Km 0.1 whatever # text",
       [](const Material& m) {
         // The text after Km is not read as numbers: "whatever" and the '#' part would make any
         // colour statement fail. The fields are checked against their defaults.
         ExpectColor(m.ambient, 0, 0, 0);
         EXPECT_EQ(m.specular_exponent, 1.0f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    c.expect(Single("newmtl m\n" + c.statement + "\n"));
  }
}

TEST(MaterialParser, IllumValues) {
  struct Case {
    std::string value;
    std::int32_t expected;
  };
  // The two last rows are the exact limits of a 32-bit integer. The lower one is written as
  // -2147483647 - 1 because 2147483648 by itself does not fit in a 32-bit int, and the minus sign
  // is applied only afterwards.
  const Case cases[] = {
      {"2", 2}, {"-1", -1}, {"007", 7}, {"  3  ", 3},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Single("newmtl m\nillum " + c.value + "\n").illumination_model, c.expected);
  }
  // Refused forms are a plus sign, a fraction, one step beyond each limit (an error, not a clamped
  // value), trailing text, and input without digits.
  const std::string rejected[] = {"+2", "2.0", "2147483648", "-2147483649", "2 3", "x", "-"};
  for (const std::string& value : rejected) {
    SCOPED_TRACE(value);
    const ParseMaterialsResult result = Parse("newmtl m\nillum " + value + "\n");
    EXPECT_EQ(result.error.code, make_error_code(ErrorCode::MaterialFileParseError));
  }
}

TEST(MaterialParser, EveryTextureStatement) {
  for (const TextureField& field : kTextureFields) {
    SCOPED_TRACE(field.keyword);
    // Both options are given values other than their defaults (false and 1), so the checks show
    // that this keyword's record was the one written. The blank in the file name shows that the
    // name runs to the end of the line instead of stopping at the first word.
    const Material m =
        Single(std::string("newmtl m\n") + field.keyword + " -clamp on -bm 2 dir/tex name.png\n");
    EXPECT_EQ(m.*field.name, "dir/tex name.png");
    EXPECT_TRUE((m.*field.options).clamp);
    EXPECT_EQ((m.*field.options).bump_multiplier, 2.0f);
    // No other texture field is touched.
    for (const TextureField& other : kTextureFields) {
      // Skips every row that shares the field under test, not just the same row. For "bump" that
      // also passes over map_bump and map_Bump, whose member is rightly filled.
      if (other.name == field.name) continue;
      EXPECT_TRUE((m.*other.name).empty()) << other.keyword;
      EXPECT_FALSE((m.*other.options).clamp) << other.keyword;
    }
  }
}

TEST(MaterialParser, TextureStatementsKeepEarlierOptionsAndEmptyNames) {
  // Both statements write into the same option record. The second replaces the name and sets only
  // -bm, so clamp and scale must survive from the first. Options are reset by a new material, not
  // by a repeated statement.
  Material m = Single("newmtl m\nmap_Kd -clamp on -s 2 a.png\nmap_Kd -bm 3 b.png\n");
  EXPECT_EQ(m.diffuse_texture, "b.png");
  EXPECT_TRUE(m.diffuse_texture_options.clamp);
  EXPECT_EQ(m.diffuse_texture_options.scale[0], 2.0f);
  EXPECT_EQ(m.diffuse_texture_options.bump_multiplier, 3.0f);

  // Options followed by nothing store an empty name, replacing an earlier one.
  m = Single("newmtl m\nmap_Ka a.png\nmap_Ka -clamp on\n");
  EXPECT_TRUE(m.ambient_texture.empty());
  EXPECT_TRUE(m.ambient_texture_options.clamp);

  // A trailing comment is part of the file name.
  EXPECT_EQ(Single("newmtl m\nmap_Kd a.png # diffuse\n").diffuse_texture, "a.png # diffuse");
}

TEST(MaterialParser, BumpChannel) {
  ParseMaterialsResult result =
      Parse("newmtl a\nbump -imfchan r a.png\nnewmtl b\nmap_bump b.png\nnewmtl c\n");
  // ASSERT stops the test here, since the lines below index three elements.
  ASSERT_EQ(result.materials.size(), 3u);
  EXPECT_EQ(result.materials[0].bump_texture_options.channel, 'r');
  // The 'r' chosen for material a must not carry over: b names a bump map without a channel and
  // gets the default, and c has no bump statement at all.
  EXPECT_EQ(result.materials[1].bump_texture_options.channel, 'l');
  EXPECT_EQ(result.materials[1].bump_texture, "b.png");
  EXPECT_EQ(result.materials[2].bump_texture_options.channel, 'l');
  EXPECT_TRUE(result.materials[2].bump_texture.empty());

  // newmtl sets the bump channel to 'l' even over a statement before it.
  const Material m = Single("bump -imfchan g x.png\nnewmtl a\n");
  EXPECT_EQ(m.bump_texture, "x.png");
  EXPECT_EQ(m.bump_texture_options.channel, 'l');
}

TEST(MaterialParser, DissolveAndTransparency) {
  struct Case {
    std::string text;
    // Its length is also the expected number of materials.
    std::vector<float> dissolve;  // per material
  };
  // Within a material d beats Tr in either order: after "d 0.5" a Tr is ignored, and after "Tr
  // 0.3" a d overwrites the 0.7 stored. Without a d the last Tr wins, so 0.3 then 0.1 leaves 1 -
  // 0.1. In the last row newmtl forgets that d was seen, so "Tr 0.25" replaces 0.5 with 1 - 0.25 =
  // 0.75, which float holds exactly.
  const Case cases[] = {
      {"newmtl a\nTr 0.3\n", {1.0f - 0.3f}},
      {"newmtl a\nd 0.5\nTr 0.3\n", {0.5f}},
      {"newmtl a\nTr 0.3\nd 0.5\n", {0.5f}},
      {"newmtl a\nTr 0.3\nTr 0.1\n", {1.0f - 0.1f}},
      // The dissolve flag is per material.
      {"newmtl a\nd 0.5\nnewmtl b\nTr 0.3\n", {0.5f, 1.0f - 0.3f}},
      {"newmtl a\nd 0.5\nnewmtl b\n", {0.5f, 1.0f}},
      // Before the first newmtl the value lands in the first material, but newmtl
      // clears the flag.
      {"d 0.5\nnewmtl a\nTr 0.25\n", {0.75f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseMaterialsResult result = Parse(c.text);
    // Must be an ASSERT, because the loop below indexes materials by the length of the expected
    // list.
    ASSERT_EQ(result.materials.size(), c.dissolve.size());
    for (std::size_t i = 0; i < c.dissolve.size(); ++i) {
      EXPECT_EQ(result.materials[i].dissolve, c.dissolve[i]) << "material " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------
// newmtl

TEST(MaterialParser, NamesAndIds) {
  // Blanks inside a name are kept and those around it are dropped. A tab may follow newmtl here
  // only because a blank comes first.
  ParseMaterialsResult result = Parse(
      "newmtl Red Plastic\nKd 1 0 0\n"
      "newmtl  \t spaced  \t\n"
      "newmtl Red Plastic\nKd 0 1 0\n"
      "newmtl b\n");
  ASSERT_EQ(result.error.code.value(), 0);
  ASSERT_EQ(result.materials.size(), 4u);
  EXPECT_EQ(result.materials[0].name, "Red Plastic");
  EXPECT_EQ(result.materials[1].name, "spaced");
  EXPECT_EQ(result.materials[2].name, "Red Plastic");
  EXPECT_EQ(result.materials[3].name, "b");
  ExpectColor(result.materials[0].diffuse, 1, 0, 0);
  // The second "Red Plastic" is a record of its own; it is neither merged into the first nor
  // allowed to overwrite it, as the two different diffuse colours show.
  ExpectColor(result.materials[2].diffuse, 0, 1, 0);
  ExpectColor(result.materials[3].diffuse, 0, 0, 0);  // a fresh default record

  // A name defined twice keeps the index of its first definition.
  const std::map<std::string, std::int32_t> expected = {
      {"Red Plastic", 0}, {"spaced", 1}, {"b", 3}};
  // Ids are indices into materials. The repeated name still uses up index 2, so b gets 3 and the
  // map has three entries for four materials. Index 2 cannot be reached by name.
  EXPECT_EQ(result.material_ids_by_name, expected);
}

TEST(MaterialParser, StatementsBeforeTheFirstNewmtlBelongToIt) {
  const ParseMaterialsResult result = Parse("Kd 1 0 0\nmap_Kd a.png\nnewmtl first\nnewmtl second\n");
  ASSERT_EQ(result.materials.size(), 2u);
  EXPECT_EQ(result.materials[0].name, "first");
  ExpectColor(result.materials[0].diffuse, 1, 0, 0);
  EXPECT_EQ(result.materials[0].diffuse_texture, "a.png");
  // What came before the first newmtl goes to that material alone. The second one starts from
  // defaults.
  ExpectColor(result.materials[1].diffuse, 0, 0, 0);
  EXPECT_TRUE(result.materials[1].diffuse_texture.empty());
}

// ---------------------------------------------------------------------------------------
// Errors

TEST(MaterialParser, FailingStatementsEndTheParse) {
  struct Case {
    std::string text;
    // Counted from 1 over the physical lines of the text.
    std::uint64_t line_num;
    std::string line;
  };
  const Case cases[] = {
      // Separators: a tab does not follow newmtl; a keyword alone has none.
      {"newmtl a\nnewmtl\tb\n", 2, "newmtl\tb"},
      {"newmtl a\nnewmtl\n", 2, "newmtl"},
      {"newmtl a\nnewmtl   \n", 2, "newmtl   "},
      {"newmtl a\nKd\n", 2, "Kd"},
      {"newmtl a\nKm\n", 2, "Km"},
      {"newmtl a\nKd1 1 1\n", 2, "Kd1 1 1"},
      {"newmtl a\nKD 1 1 1\n", 2, "KD 1 1 1"},
      {"newmtl a\nPcx 1\n", 2, "Pcx 1"},
      {"newmtl a\nanisox 1\n", 2, "anisox 1"},
      // Argument counts and trailing text.
      {"newmtl a\nKa 1 2\n", 2, "Ka 1 2"},
      {"newmtl a\nKa 1 2 3 4\n", 2, "Ka 1 2 3 4"},
      {"newmtl a\nKd 1 1 1 # white\n", 2, "Kd 1 1 1 # white"},
      {"newmtl a\nNs\t10 x\n", 2, "Ns\t10 x"},
      {"newmtl a\nd 0.5 0.6\n", 2, "d 0.5 0.6"},
      {"newmtl a\nTr +0.5\n", 2, "Tr +0.5"},
      {"newmtl a\nNi 1,5\n", 2, "Ni 1,5"},
      {"newmtl a\nKd 1 1 1e\n", 2, "Kd 1 1 1e"},
      {"newmtl a\nmap_Kd -foo a.png\n", 2, "map_Kd -foo a.png"},
      {"newmtl a\nmap_Kd -blendu ON a.png\n", 2, "map_Kd -blendu ON a.png"},
      // Statements of other dialects.
      {"newmtl a\nmap_Tr t.png\n", 2, "map_Tr t.png"},
      {"newmtl a\ndecal d.png\n", 2, "decal d.png"},
      {"newmtl a\nmap_disp d.png\n", 2, "map_disp d.png"},
      {"newmtl a\nmap_refl r.png\n", 2, "map_refl r.png"},
      {"newmtl a\nKd spectral file.rfl 1\n", 2, "Kd spectral file.rfl 1"},
      {"newmtl a\nKa xyz 1 1 1\n", 2, "Ka xyz 1 1 1"},
      // The line as read: blanks kept, '\n' and one '\r' dropped.
      {"newmtl a\r\n  Ns x \t\r\n", 2, "  Ns x \t"},
      {"newmtl a\r\nKd 1 1 1\r\r\n", 2, "Kd 1 1 1\r"},
      // Every line counts, blank and comment lines included, also without a final '\n'.
      {"newmtl a\n\n# c\n   \nbad", 5, "bad"},
      {"\n\nfoo bar\n", 3, "foo bar"},
      {"newmtl a\nKd 1 1 1\nNs 1\nillum 2.0\nNs 2\n", 4, "illum 2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseMaterialsResult result = Parse(c.text);
    EXPECT_EQ(result.error.code, make_error_code(ErrorCode::MaterialFileParseError));
    // Checked besides the code itself so that the error is known to come from the library's own
    // category, unlike the system category of a success.
    EXPECT_EQ(&result.error.code.category(), &korvex_error_category());
    EXPECT_EQ(result.error.line_num, c.line_num);
    EXPECT_EQ(result.error.line, c.line);
    // A failure gives no partial result: the material named on an earlier line was parsed
    // correctly and is dropped all the same.
    EXPECT_TRUE(result.materials.empty());
    EXPECT_TRUE(result.material_ids_by_name.empty());
  }
}

TEST(MaterialParser, FailureOnLineOneIsSkippedKeepingWhatWasStored) {
  // The first two numbers were stored before the third failed.
  ParseMaterialsResult result = Parse("Kd 0.5 0.25 x\nnewmtl a\nNs 3\n");
  ASSERT_EQ(result.error.code.value(), 0);
  ASSERT_EQ(result.materials.size(), 1u);
  // Numbers are stored one by one as they are read, so 0.5 and 0.25 are in place when "x" fails
  // and the third component keeps its default 0. Nothing is rolled back, and the following newmtl
  // names the record that already holds them. Reading all three before storing would break this
  // expectation.
  ExpectColor(result.materials[0].diffuse, 0.5f, 0.25f, 0);
  EXPECT_EQ(result.materials[0].specular_exponent, 3.0f);

  // Whatever line 1 holds.
  const std::string first_lines[] = {"newmtl\tx", "garbage here", "Ka 1 2", "map_Kd -foo a"};
  // These rows fail for unrelated reasons: a wrong separator, an unknown keyword, a missing number
  // and an unknown texture option. The rule thus depends on the line number and not on the kind of
  // failure.
  for (const std::string& first : first_lines) {
    SCOPED_TRACE(first);
    const ParseMaterialsResult skipped = Parse(first + "\nnewmtl a\n");
    EXPECT_EQ(skipped.error.code.value(), 0);
    ASSERT_EQ(skipped.materials.size(), 1u);
    EXPECT_EQ(skipped.materials[0].name, "a");

    // The same statement on line 2 fails the parse.
    const ParseMaterialsResult failed = Parse("newmtl a\n" + first + "\n");
    EXPECT_EQ(failed.error.code, make_error_code(ErrorCode::MaterialFileParseError));
    EXPECT_EQ(failed.error.line_num, 2u);
    EXPECT_EQ(failed.error.line, first);
  }

  // Line 1 counts even when the failing statement is preceded by nothing else: a blank
  // first line makes the statement line 2.
  EXPECT_EQ(Parse("\ngarbage\nnewmtl a\n").error.line_num, 2u);
}

// Every prefix of a text parses or fails without reading past its end.
TEST(MaterialParser, EveryPrefixStaysInBounds) {
  // The text mixes comments, both line ends, names, signed and fractional numbers and texture
  // options, so that cutting it at every byte ends the input inside each kind of token.
  const std::string text =
      "# header\r\nnewmtl a b\nKa 0.1 0.2 0.3\nTr 0.2\nillum -12\n"
      "map_Kd -o 1 2 -imfchan r  t.png\nnewmtl c\nanisor 1\n";
  // The bound is inclusive so that the whole text is tried too. Parse allocates just n bytes each
  // time, which is what lets a memory checker see an overrun.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    SCOPED_TRACE(n);
    const ParseMaterialsResult result = Parse(text.substr(0, n));
    if (result.error.code) {
      EXPECT_TRUE(result.materials.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------
// The full grammar

// What the full grammar accepts, the material it gives, and its notices (keyword, line
// number); the specified grammar refuses every text here on its line 2 or later.
TEST(MaterialParserFullGrammar, AcceptsWithNotices) {
  // Holds just the parts of a notice that are compared exactly. Its line and message are only
  // required to be non-empty in this test.
  struct Notice {
    std::string keyword;
    std::uint64_t line_num;
  };
  struct Case {
    std::string text;
    void (*expect)(const Material&);
    std::vector<Notice> notices;
    // True for rows that the specified grammar also parses without an error, though possibly to
    // another result: it takes "tex#1.png #note" as the whole file name, where the full grammar
    // cuts off the comment.
    bool specified_accepts = false;
  };
  const Case cases[] = {
      // Unknown statements are skipped, the rest of the material kept.
      {"newmtl a\nsharpness 60\nKd 1 0 0\n",
       [](const Material& m) { ExpectColor(m.diffuse, 1, 0, 0); }, {{"sharpness", 2}}},
      {"newmtl a\nmap_refl r.png\ndecal d.png\nNs 5\n",
       [](const Material& m) { EXPECT_EQ(m.specular_exponent, 5.0f); },
       {{"map_refl", 2}, {"decal", 3}}},
      {"newmtl a\nfoo\nfoo 1\nfoo 2\n", [](const Material&) {}, {{"foo", 2}}},  // one per kind
      // A comment begins with a '#' that starts a word.
      {"newmtl a\nKa 1.0 1.0 1.0  # white\n", [](const Material& m) { ExpectColor(m.ambient, 1, 1, 1); },
       {}},
      {"newmtl a\nmap_Kd tex#1.png #note\n",
       [](const Material& m) { EXPECT_EQ(m.diffuse_texture, "tex#1.png"); }, {},
       true},  // as the file "tex#1.png #note"
      {"newmtl mat#1\n", [](const Material& m) { EXPECT_EQ(m.name, "mat#1"); }, {}, true},
      // One number is grey, for every colour.
      {"newmtl a\nKs 0.2\nKa 0.5\nKd 1\nKe 2\nTf 0.25\n",
       [](const Material& m) {
         ExpectColor(m.specular, 0.2f, 0.2f, 0.2f);
         ExpectColor(m.ambient, 0.5f, 0.5f, 0.5f);
         ExpectColor(m.diffuse, 1, 1, 1);
         ExpectColor(m.emissive, 2, 2, 2);
         ExpectColor(m.transmission_filter, 0.25f, 0.25f, 0.25f);
       },
       {}},
      // spectral and xyz forms keep the colour as it was.
      {"newmtl a\nKd 0.5 0.5 0.5\nKd spectral file.rfl 1\nKa xyz 1 1 1\n",
       [](const Material& m) {
         // Diffuse keeps the 0.5 set by the valid Kd one line earlier, and ambient, never set,
         // keeps its default 0. The notices carry the keyword of the statement that was passed
         // over.
         ExpectColor(m.diffuse, 0.5f, 0.5f, 0.5f);
         ExpectColor(m.ambient, 0, 0, 0);
       },
       {{"Kd", 3}, {"Ka", 4}}},
      // An unknown texture option goes with its value; the map is kept.
      {"newmtl a\nmap_Kd -colorspace linear -clamp on t.png\n",
       [](const Material& m) {
         // The option after the unknown one must still take effect, so skipping stops after the
         // value "linear" and does not swallow the rest of the line.
         EXPECT_EQ(m.diffuse_texture, "t.png");
         EXPECT_TRUE(m.diffuse_texture_options.clamp);
       },
       {{"-colorspace", 2}}},
      {"newmtl a\nmap_Kd -cc on t.png\nbump -foo 1 2 3 b.png\nmap_Ks -bar s.png\n",
       [](const Material& m) {
         // How much goes with an unknown option depends on what follows. -cc takes the word "on",
         // -foo takes the three numbers 1 2 3, and -bar takes nothing, because s.png is the last
         // word and has to remain as the file name.
         EXPECT_EQ(m.diffuse_texture, "t.png");
         EXPECT_EQ(m.bump_texture, "b.png");
         EXPECT_EQ(m.specular_texture, "s.png");
       },
       {{"-cc", 2}, {"-foo", 3}, {"-bar", 4}}},
      // A byte order mark; a tab after newmtl; names trimmed.
      {"\xEF\xBB\xBFnewmtl a\nKd 1 1 1\n", [](const Material& m) { EXPECT_EQ(m.name, "a"); }, {},
       true},  // the specified grammar skips line 1 and keeps no material
      {"# c\nnewmtl\tb  c \t\n", [](const Material& m) { EXPECT_EQ(m.name, "b  c"); }, {}},
      // A name defined again keeps its first id.
      {"newmtl a\nnewmtl a\n", [](const Material&) {}, {{"newmtl", 2}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseMaterialsResult result = Parse(c.text, Grammar::Full);
    ASSERT_EQ(result.error.code.value(), 0) << result.error.line;
    ASSERT_FALSE(result.materials.empty());
    // Only the first material is inspected, so a row cannot check anything about later ones.
    c.expect(result.materials[0]);
    // An equal count rules out unexpected extra notices as well as missing ones, and guards the
    // indexing below.
    ASSERT_EQ(result.notices.size(), c.notices.size());
    for (std::size_t i = 0; i < c.notices.size(); ++i) {
      EXPECT_EQ(result.notices[i].keyword, c.notices[i].keyword);
      EXPECT_EQ(result.notices[i].line_num, c.notices[i].line_num);
      EXPECT_FALSE(result.notices[i].line.empty());
      EXPECT_FALSE(result.notices[i].message.empty());
    }
    // Parses the same text again with the default Specified grammar, so each row also records
    // whether the two grammars differ in accepting it.
    EXPECT_EQ(!Parse(c.text).error.code, c.specified_accepts);
  }
}

TEST(MaterialParserFullGrammar, UnknownStatementNoticeCarriesCountAndFirstLine) {
  const ParseMaterialsResult result =
      Parse("newmtl a\n  foo 1 \r\nfoo 2\nnewmtl b\nfoo 3\n", Grammar::Full);
  ASSERT_EQ(result.notices.size(), 1u);
  // The line is kept as read, with its leading and trailing blanks. Only the '\r' and '\n' are
  // gone.
  EXPECT_EQ(result.notices[0].line, "  foo 1 ");
  EXPECT_EQ(result.notices[0].line_num, 2u);
  EXPECT_NE(result.notices[0].message.find("3 times"), std::string::npos)
      << result.notices[0].message;
  EXPECT_EQ(result.materials.size(), 2u);

  // Repeated names are one kind; past 64 kinds the rest are counted in one notice.
  std::string many = "newmtl a\nnewmtl b\nnewmtl a\nnewmtl b\n";
  // Each number makes a new keyword and so a new kind, giving 100 kinds on top of the newmtl one.
  for (int i = 0; i < 100; ++i) many += "foo" + std::to_string(i) + " 1\n";
  const ParseMaterialsResult flood = Parse(many, Grammar::Full);
  // 64 kinds with a notice of their own, plus one closing notice for the rest.
  ASSERT_EQ(flood.notices.size(), 65u);
  EXPECT_EQ(flood.notices[0].keyword, "newmtl");
  EXPECT_NE(flood.notices[0].message.find("2 times"), std::string::npos);
  // newmtl takes slot 0, so foo0 to foo62 fill slots 1 to 63.
  EXPECT_EQ(flood.notices[63].keyword, "foo62");
  // The closing notice stands for many keywords and lines, so its keyword is empty and its line
  // number 0. It covers foo63 to foo99, which is 99 - 63 + 1 = 37 kinds.
  EXPECT_EQ(flood.notices[64].keyword, "");
  EXPECT_EQ(flood.notices[64].line_num, 0u);
  EXPECT_NE(flood.notices[64].message.find("37 more"), std::string::npos);
}

// Known statements that do not parse still fail, with their line.
TEST(MaterialParserFullGrammar, KnownStatementsThatDoNotParseFail) {
  struct Case {
    std::string text;
    std::uint64_t line_num;
    std::string line;
  };
  // The full grammar forgives unknown statements, not malformed known ones. A colour takes one
  // number or three, so two or four fail. In "newmtl # no name" the comment is cut off first,
  // which leaves no name. An option that is known but has a bad value, such as "-o x", is an error
  // too, unlike an unknown option. In the last row the byte order mark does not disturb the line
  // count.
  const Case cases[] = {
      {"newmtl a\nKd\n", 2, "Kd"},
      {"newmtl a\nnewmtl # no name\n", 2, "newmtl # no name"},
      {"newmtl a\nKa 1 2\n", 2, "Ka 1 2"},
      {"newmtl a\nKa 1 2 3 4\n", 2, "Ka 1 2 3 4"},
      {"newmtl a\nKd x\n", 2, "Kd x"},
      {"newmtl a\nNs 10 x\n", 2, "Ns 10 x"},
      {"newmtl a\nillum 2.0\n", 2, "illum 2.0"},
      {"newmtl a\nmap_Kd -blendu ON a.png\n", 2, "map_Kd -blendu ON a.png"},
      {"newmtl a\nmap_Kd -o x a.png\n", 2, "map_Kd -o x a.png"},
      // Every other spelling of a map, and those outside map_*.
      {"newmtl a\nbump -o x b.png\n", 2, "bump -o x b.png"},
      {"newmtl a\nmap_Bump -o x b.png\n", 2, "map_Bump -o x b.png"},
      {"newmtl a\nnorm -bm x n.png\n", 2, "norm -bm x n.png"},
      {"newmtl a\nrefl -type x r.png\n", 2, "refl -type x r.png"},
      {"newmtl a\ndisp -clamp x d.png\n", 2, "disp -clamp x d.png"},
      {"newmtl a\nnorm\n", 2, "norm"},
      {"\xEF\xBB\xBFnewmtl a\n\nd 0.5 0.6\n", 3, "d 0.5 0.6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseMaterialsResult result = Parse(c.text, Grammar::Full);
    EXPECT_EQ(result.error.code, make_error_code(ErrorCode::MaterialFileParseError));
    EXPECT_EQ(result.error.line_num, c.line_num);
    // The reported line is the text as written, so a comment that was ignored while parsing, as in
    // "newmtl # no name", still appears in it.
    EXPECT_EQ(result.error.line, c.line);
    EXPECT_TRUE(result.materials.empty());
    EXPECT_TRUE(result.notices.empty());
  }
}

}  // namespace
}  // namespace korvex::detail
