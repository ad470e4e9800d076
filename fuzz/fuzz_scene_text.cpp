// Fuzzes the full grammar on text: ParseStream with it (the library chosen by the first
// byte as fuzz_obj_stream chooses it, the options by the second), whose result and packing
// must hold the invariants, and LoadSceneText of the same text (what meshload.loads runs,
// which reads on past bad statements to name the first, and locates the statement of an
// index that names nothing), which must fail where the parse fails and otherwise pack
// the same geometry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "korvex/korvex.h"
#include "korvex/scene.h"
#include "result_checks.h"
#include "text_checks.h"

namespace {

using korvex::MaterialLibrary;
using korvex::ParseResult;
using korvex::fuzzing::CodeText;
using korvex::fuzzing::Fail;
using namespace korvex::fuzzing::text;

constexpr const char* kWhere = "fuzz_scene_text";

// Bits of the second byte.
constexpr std::uint8_t kSkipBad = 1;        // skip_bad_statements
constexpr std::uint8_t kUnknownAsNone = 2;  // unknown_materials_as_none (the parse only)

// The full grammar: the parse, its packing, and the scene load of the same text.
void CheckFullGrammar(const std::string& obj, const MaterialLibrary& library,
                      std::uint8_t flags, std::uint8_t options_byte) {
  korvex::ParseOptions options;
  options.grammar = korvex::Grammar::Full;
  options.skip_bad_statements = (options_byte & kSkipBad) != 0;
  options.unknown_materials_as_none = (options_byte & kUnknownAsNone) != 0;
  ParseResult result = Parse(obj, library, options);
  Check(kWhere, obj, result, /*full=*/true);

  // Materials are ignored by the scene load of text without a base directory, so it is
  // compared with a parse that ignores them too.
  korvex::SceneOptions scene_options;
  scene_options.triangulate = (flags & kTriangulate) != 0;
  scene_options.skip_bad_statements = options.skip_bad_statements;
  scene_options.max_threads = 1;
  korvex::Scene loaded = korvex::LoadSceneText(obj, {}, scene_options);
  korvex::ParseOptions plain = options;
  plain.unknown_materials_as_none = false;
  ParseResult ignored = Parse(obj, MaterialLibrary::Ignored(), plain);
  Check(kWhere, obj, ignored, /*full=*/true);
  const bool parse_failed = ignored.error.code.value() != 0;
  korvex::Scene packed = korvex::MakeScene(std::move(ignored), scene_options);
  if (parse_failed != (loaded.error.code.value() != 0)) {
    Fail(kWhere, "the scene load " + CodeText(loaded.error.code) + " where the parse gives " +
                     CodeText(packed.error.code));
  }
  if (loaded.error.line_num != 0 &&
      !korvex::fuzzing::IsFullGrammarLine(obj, loaded.error.line_num, loaded.error.line)) {
    Fail(kWhere, "scene error line text is not line " + std::to_string(loaded.error.line_num));
  }
  for (const korvex::ParseNotice& notice : loaded.notices) {
    if (notice.line_num != 0 &&
        !korvex::fuzzing::IsFullGrammarLine(obj, notice.line_num, notice.line)) {
      Fail(kWhere, "scene notice line text is not line " + std::to_string(notice.line_num));
    }
  }
  if (!parse_failed) {
    // The geometry is the same; the scene load's notices may name lines the parse's lack.
    packed.notices.clear();
    loaded.notices.clear();
    const std::string why = korvex::fuzzing::SceneDifference(packed, loaded);
    if (!why.empty()) Fail(kWhere, "the scene load and the packed parse differ: " + why);
  }
  CheckScene(kWhere, std::move(result), flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const TextInput chosen(flags,
                         std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  const std::string& obj = chosen.obj;
  const MaterialLibrary& library = chosen.library;
  CheckFullGrammar(obj, library, flags, data[1]);
  return 0;
}
