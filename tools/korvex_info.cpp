// korvex-info: parses one OBJ file and prints what it holds, or the error with its line.
//
//   korvex-info FILE [--ignore-materials] [--threads N]
//
// Exit status: 0 when the parse succeeded, 1 when it failed, 2 for a usage error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "korvex/korvex.h"

namespace {

// Prints to stderr, so stdout carries only parse output, and returns 2 so that main can end with
// "return Usage();" wherever an argument is rejected.
int Usage() {
  std::fprintf(stderr, "usage: korvex-info FILE [--ignore-materials] [--threads N]\n");
  return 2;
}

// Totals over the shapes of one result. The zero initializers matter: SumShapes only adds, so a
// result with no shapes reports zeros.
struct ShapeTotals {
  std::uint64_t faces = 0, face_corners = 0, polylines = 0, line_vertices = 0, points = 0;
};

// Counts come from array sizes alone: num_face_vertices has one entry per face and indices one per
// corner. A shape whose faces have 3 and 4 vertices adds 2 to faces and 7 to face_corners.
ShapeTotals SumShapes(const korvex::ParseResult& result) {
  ShapeTotals totals;
  for (const korvex::Shape& shape : result.shapes) {
    totals.faces += shape.mesh.num_face_vertices.size;
    totals.face_corners += shape.mesh.indices.size;
    totals.polylines += shape.lines.num_line_vertices.size;
    totals.line_vertices += shape.lines.indices.size;
    totals.points += shape.points.indices.size;
  }
  return totals;
}

void PrintResult(const korvex::ParseResult& result) {
  const korvex::Attributes& a = result.attributes;
  const ShapeTotals totals = SumShapes(result);
  // The attribute arrays are flat, so sizes are divided by the number of components: 9 position
  // values print as 3 positions, while texcoords take 2 values each. The casts match %llu whatever
  // integer type the sizes have.
  std::printf("positions: %llu\n", static_cast<unsigned long long>(a.positions.size / 3));
  std::printf("texcoords: %llu\n", static_cast<unsigned long long>(a.texcoords.size / 2));
  std::printf("normals: %llu\n", static_cast<unsigned long long>(a.normals.size / 3));
  std::printf("colors: %s\n", a.colors.empty() ? "no" : "yes");
  std::printf("shapes: %zu\n", result.shapes.size());
  for (const korvex::Shape& shape : result.shapes) {
    std::printf("  '%s': %llu faces, %llu polylines, %llu points\n", shape.name.c_str(),
                static_cast<unsigned long long>(shape.mesh.num_face_vertices.size),
                static_cast<unsigned long long>(shape.lines.num_line_vertices.size),
                static_cast<unsigned long long>(shape.points.indices.size));
  }
  std::printf("faces: %llu (%llu corners)\n", static_cast<unsigned long long>(totals.faces),
              static_cast<unsigned long long>(totals.face_corners));
  std::printf("polylines: %llu (%llu vertices)\n",
              static_cast<unsigned long long>(totals.polylines),
              static_cast<unsigned long long>(totals.line_vertices));
  std::printf("points: %llu\n", static_cast<unsigned long long>(totals.points));
  std::printf("materials: %zu\n", result.materials.size());
  for (const korvex::Material& material : result.materials) {
    std::printf("  '%s': Kd %g %g %g", material.name.c_str(), material.diffuse[0],
                material.diffuse[1], material.diffuse[2]);
    // The line is still open here, so a texture name joins its material's line; the newline
    // follows in either case.
    if (!material.diffuse_texture.empty()) {
      std::printf(", map_Kd '%s'", material.diffuse_texture.c_str());
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = nullptr;
  bool ignore_materials = false;
  // Default when --threads is absent. The standard lets hardware_concurrency return 0 if the count
  // cannot be determined.
  std::uint64_t threads = std::thread::hardware_concurrency();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-materials") == 0) {
      ignore_materials = true;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      char* end = nullptr;
      // Consumes the option's value by advancing i. A --threads in last place has no value, fails
      // the i + 1 < argc test and ends in the usage branch below.
      threads = std::strtoull(argv[++i], &end, 10);
      // The whole argument must be a number: "4x" stops at 'x' and is rejected, and an empty
      // argument converts to 0.
      if (*end != '\0' || threads == 0) return Usage();
    } else if (argv[i][0] == '-' || file != nullptr) {
      // Reached for an unknown option, a file name starting with '-', or a second file.
      return Usage();
    } else {
      file = argv[i];
    }
  }
  if (file == nullptr) return Usage();

  const korvex::MaterialLibrary materials =
      ignore_materials ? korvex::MaterialLibrary::Ignored() : korvex::MaterialLibrary{};
  try {
    const auto start = std::chrono::steady_clock::now();
    const korvex::ParseResult result =
        korvex::ParseFile(file, materials, korvex::ParseOptions{threads});
    // Taken before any printing, so the time covers the ParseFile call and not the output.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    int status = 0;
    // Parse errors arrive in the result and go to stdout; exceptions are handled separately below,
    // on stderr. Both give status 1.
    if (result.error.code) {
      std::printf("error: %s (%s %d)\n", result.error.code.message().c_str(),
                  result.error.code.category().name(), result.error.code.value());
      if (result.error.line_num != 0) {
        std::printf("line %llu: %s\n", static_cast<unsigned long long>(result.error.line_num),
                    result.error.line.c_str());
      }
      status = 1;
    } else {
      PrintResult(result);
    }
    // Printed after a failed parse too; this is the count passed to ParseFile.
    std::printf("threads: %llu\n", static_cast<unsigned long long>(threads));
    std::printf("time: %.6f s\n", seconds);
    return status;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "korvex-info: %s\n", failure.what());
    return 1;
  }
}
