// Fuzzes ParseMaterialText over the input bytes exactly (no terminator, so a read past
// the end is caught by AddressSanitizer), under both grammars. A failure must name its line
// and leave nothing; a success must map every name to a material of that name, and its
// notices must name lines of the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mtl/material_parser.h"
#include "result_checks.h"

namespace {

using korvex::fuzzing::Fail;

constexpr const char* kWhere = "fuzz_mtl";

void Check(const char* text, std::size_t size, korvex::Grammar grammar) {
  const korvex::detail::ParseMaterialsResult result =
      korvex::detail::ParseMaterialText(text, size, grammar);

  if (result.error.code.value() != 0) {
    if (result.error.code != korvex::make_error_code(korvex::ErrorCode::MaterialFileParseError)) {
      Fail(kWhere, "unexpected " + korvex::fuzzing::CodeText(result.error.code));
    }
    if (!result.materials.empty() || !result.material_ids_by_name.empty()) {
      Fail(kWhere, "a failed parse keeps materials");
    }
    // Line 1 never fails the parse.
    if (result.error.line_num < 2) Fail(kWhere, "failure reported on line 1 or 0");
    bool had_line_feed = false;
    std::string line =
        korvex::fuzzing::NthLine(std::string(text, size), result.error.line_num, had_line_feed);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != result.error.line) {
      Fail(kWhere, "error line text is not line " + std::to_string(result.error.line_num));
    }
    if (!result.notices.empty()) Fail(kWhere, "a failed parse keeps notices");
    return;
  }
  if (grammar == korvex::Grammar::Specified && !result.notices.empty()) {
    Fail(kWhere, "notices under the specified grammar");
  }
  for (const korvex::detail::MaterialNotice& notice : result.notices) {
    if (notice.message.empty()) Fail(kWhere, "a notice without a message");
    if (notice.keyword.empty() && notice.line_num == 0) continue;  // the count of the rest
    if (notice.line_num == 0 || notice.keyword.empty()) {
      Fail(kWhere, "a notice without its line, message or keyword");
    }
    bool had_line_feed = false;
    std::string line =
        korvex::fuzzing::NthLine(std::string(text, size), notice.line_num, had_line_feed);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first line may begin with a byte order mark the parse passed over.
    if (notice.line_num == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (line != notice.line) Fail(kWhere, "notice line is not line " + std::to_string(notice.line_num));
  }

  if (!result.error.line.empty() || result.error.line_num != 0) {
    Fail(kWhere, "a successful parse carries an error line");
  }
  if (result.material_ids_by_name.size() > result.materials.size()) {
    Fail(kWhere, "more names than materials");
  }
  for (const auto& [name, id] : result.material_ids_by_name) {
    if (id < 0 || static_cast<std::size_t>(id) >= result.materials.size()) {
      Fail(kWhere, "material id " + std::to_string(id) + " out of range");
    }
    if (result.materials[static_cast<std::size_t>(id)].name != name) {
      Fail(kWhere, "name map points at a material of another name");
    }
  }
  // A name defined twice keeps the index of its first definition.
  for (std::size_t i = 0; i < result.materials.size(); ++i) {
    const std::string& name = result.materials[i].name;
    if (name.empty()) Fail(kWhere, "material without a name");
    const auto found = result.material_ids_by_name.find(name);
    if (found == result.material_ids_by_name.end()) Fail(kWhere, "material missing from the map");
    std::size_t first = 0;
    while (result.materials[first].name != name) ++first;
    if (static_cast<std::size_t>(found->second) != first) {
      Fail(kWhere, "name map does not point at the first definition");
    }
  }
  // The options are checked through a result that holds the materials.
  korvex::ParseResult wrapped;
  for (const korvex::Material& material : result.materials) wrapped.materials.push_back(material);
  const std::string why = korvex::fuzzing::CheckInvariants(wrapped);
  if (!why.empty()) Fail(kWhere, why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  Check(text, size, korvex::Grammar::Specified);
  Check(text, size, korvex::Grammar::Full);
  return 0;
}
