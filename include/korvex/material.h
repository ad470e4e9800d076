// Material records: what one "newmtl" block of an MTL library sets.
//
// Plain values. Colours and scalars are stored exactly as parsed (no clamping); the
// per-face material ids of a Mesh index into ParseResult::materials.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvex {

// The value written after a texture map's "-type" option.
enum class TextureType : std::int32_t {
  None = 0,  // no "-type" option
  Sphere = 1,
  CubeTop = 2,
  CubeBottom = 3,
  CubeFront = 4,
  CubeBack = 5,
  CubeLeft = 6,
  CubeRight = 7,
};

// The options written in front of a texture map's file name ("-o 0.5 -clamp on file.png").
struct TextureOption {
  TextureType type = TextureType::None;  // -type
  float boost = 1.0f;                    // -boost
  float mm_base = 0.0f;                  // -mm base gain
  float mm_gain = 1.0f;
  float offset[3] = {0.0f, 0.0f, 0.0f};      // -o u [v [w]]
  float scale[3] = {1.0f, 1.0f, 1.0f};       // -s u [v [w]]
  float turbulence[3] = {0.0f, 0.0f, 0.0f};  // -t u [v [w]]
  std::int32_t resolution = -1;              // -texres; -1 when none was given
  bool clamp = false;                        // -clamp on|off
  char channel = 'm';                        // -imfchan: one of r g b m l z
  bool blend_u = true;                       // -blendu on|off
  bool blend_v = true;                       // -blendv on|off
  float bump_multiplier = 1.0f;              // -bm
  // Not an option: set by the load when a material_root is in force and the map's path
  // resolves outside it. Such a file is never opened.
  bool outside_root = false;
};

struct Material {
  // Classic block.
  std::string name;
  // The library file that defined it (its texture paths are relative to its directory);
  // empty for a caller's MTL text.
  std::filesystem::path library_path;
  float ambient[3] = {0.0f, 0.0f, 0.0f};              // Ka
  float diffuse[3] = {0.0f, 0.0f, 0.0f};              // Kd
  float specular[3] = {0.0f, 0.0f, 0.0f};             // Ks
  float transmission_filter[3] = {0.0f, 0.0f, 0.0f};  // Kt, Tf
  float emissive[3] = {0.0f, 0.0f, 0.0f};             // Ke
  float specular_exponent = 1.0f;                     // Ns
  float optical_density = 1.0f;                       // Ni
  float dissolve = 1.0f;                              // d, or 1 - Tr
  std::int32_t illumination_model = 0;                // illum

  std::string ambient_texture;            // map_Ka
  std::string diffuse_texture;            // map_Kd
  std::string specular_texture;           // map_Ks
  std::string specular_exponent_texture;  // map_Ns
  std::string bump_texture;               // map_bump, map_Bump, bump
  std::string displacement_texture;       // disp
  std::string dissolve_texture;           // map_d
  std::string reflection_texture;         // refl

  TextureOption ambient_texture_options;
  TextureOption diffuse_texture_options;
  TextureOption specular_texture_options;
  TextureOption specular_exponent_texture_options;
  TextureOption bump_texture_options = BumpDefaults();
  TextureOption displacement_texture_options;
  TextureOption dissolve_texture_options;
  TextureOption reflection_texture_options;

  // Physically based block.
  float roughness = 0.0f;            // Pr
  float metallic = 0.0f;             // Pm
  float sheen = 0.0f;                // Ps
  float clearcoat_thickness = 0.0f;  // Pc
  float clearcoat_roughness = 0.0f;  // Pcr
  float anisotropy = 0.0f;           // aniso
  float anisotropy_rotation = 0.0f;  // anisor

  std::string roughness_texture;  // map_Pr
  std::string metallic_texture;   // map_Pm
  std::string sheen_texture;      // map_Ps
  std::string emissive_texture;   // map_Ke
  std::string normal_texture;     // norm

  TextureOption roughness_texture_options;
  TextureOption metallic_texture_options;
  TextureOption sheen_texture_options;
  TextureOption emissive_texture_options;
  TextureOption normal_texture_options;

 private:
  // A bump map is read as luminance unless "-imfchan" says otherwise.
  static TextureOption BumpDefaults() {
    TextureOption options;
    options.channel = 'l';
    return options;
  }
};

}  // namespace korvex
