// Fuzzes ParseTextureOptions over the input bytes exactly. The file name must lie inside
// the text and end where the text (less trailing blanks) ends, stored values must be
// legal, and parsing the same text again onto the updated record must change nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mtl/texture_options.h"
#include "result_checks.h"

namespace {

using korvex::TextureOption;
using korvex::fuzzing::Fail;

constexpr const char* kWhere = "fuzz_texture_options";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // The first byte picks the record's starting state: the usual defaults or a bump map's.
  TextureOption options;
  if (size > 0 && (data[0] & 1)) options.channel = 'l';

  const korvex::detail::TextureOptionsResult first =
      korvex::detail::ParseTextureOptions(text, size, options);
  std::string why = korvex::fuzzing::CheckTextureOption(options);
  if (!why.empty()) Fail(kWhere, why);

  if (!first.ok && !first.file_name.empty()) Fail(kWhere, "failure with a file name");
  if (first.ok && !first.file_name.empty()) {
    std::size_t trimmed = size;
    while (trimmed > 0 && (text[trimmed - 1] == ' ' || text[trimmed - 1] == '\t')) --trimmed;
    const char* name = first.file_name.data();
    if (name < text || name + first.file_name.size() != text + trimmed) {
      Fail(kWhere, "file name is not the end of the text");
    }
    if (name[0] == ' ' || name[0] == '\t' || name[0] == '-') {
      Fail(kWhere, "file name starts with a blank or an option");
    }
  }

  // Options overwrite: a second pass over the same text is a no-op on the record.
  TextureOption again = options;
  const korvex::detail::TextureOptionsResult second =
      korvex::detail::ParseTextureOptions(text, size, again);
  if (second.ok != first.ok || second.file_name != first.file_name) {
    Fail(kWhere, "a second pass gives another outcome");
  }
  if (!korvex::fuzzing::SameTextureOption(options, again)) {
    Fail(kWhere, "a second pass changes the record");
  }

  // Skipping unknown options: everything that parsed before parses alike, and every
  // skipped option is a "-word" inside the text, before the file name.
  TextureOption lenient;
  if (size > 0 && (data[0] & 1)) lenient.channel = 'l';
  korvex::detail::SkippedOptions skipped;
  const korvex::detail::TextureOptionsResult skipping =
      korvex::detail::ParseTextureOptions(text, size, lenient, &skipped);
  why = korvex::fuzzing::CheckTextureOption(lenient);
  if (!why.empty()) Fail(kWhere, why);
  if (first.ok && (!skipping.ok || skipping.file_name != first.file_name || !skipped.empty() ||
                   !korvex::fuzzing::SameTextureOption(options, lenient))) {
    Fail(kWhere, "skipping changes a text without unknown options");
  }
  for (const std::string_view option : skipped) {
    if (option.size() < 2 || option[0] != '-' || option.data() < text ||
        option.data() + option.size() > text + size) {
      Fail(kWhere, "a skipped option that is no option of the text");
    }
    if (skipping.ok && !skipping.file_name.empty() && option.data() >= skipping.file_name.data()) {
      Fail(kWhere, "a skipped option inside the file name");
    }
  }
  return 0;
}
