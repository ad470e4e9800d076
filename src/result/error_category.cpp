// The korvex error category: one process-wide instance and the message table.
#include <string>

#include "korvex/error.h"

namespace korvex {
namespace {

// Gives the library's ErrorCode values a place in the standard error_code machinery.
// make_error_code pairs the numeric value with the one shared category object, and the standard
// library calls back into message() when text is wanted.
class KorvexErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvex"; }

  std::string message(int value) const override {
    // Indexed by ErrorCode value; compared as unsigned so negative values fall through.
    static const char* const kMessages[] = {
        "No error.",
        "Object file parse error.",
        "Material file not found.",
        "Material file parse error.",
        "Material not found.",
        "Material file path is relative.",
        "Ambiguous material library.",
        "Line too long.",
        "Index out of bounds.",
        "Invalid Arguments.",
        "Polygon has too few indices.",
        "Polygon has too many indices.",
        "Triangulation errror.",
        "Internal error.",
        "File changed while it was read.",
        "Output too large.",
        "Statement skipped.",
    };
    const auto index = static_cast<unsigned>(value);
    if (index < sizeof(kMessages) / sizeof(kMessages[0])) return kMessages[index];
    // Values past the table's end land here: 17, or -1, which converts to the largest unsigned
    // value.
    return "Unrecognised error.";
  }
};

}  // namespace

const std::error_category& korvex_error_category() noexcept {
  // Built on first use, with initialisation that is thread-safe. Categories compare by address, so
  // codes are equal only while they share this instance.
  static const KorvexErrorCategory instance;
  return instance;
}

std::error_code make_error_code(ErrorCode code) noexcept {
  return {static_cast<int>(code), korvex_error_category()};
}

}  // namespace korvex
