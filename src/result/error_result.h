// ErrorResult: the result of a failed parse, which holds no data, only its error.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "korvex/result.h"

namespace korvex::detail {

inline ParseResult ErrorResult(std::error_code code, std::string line = {},
                               std::uint64_t line_num = 0) {
  ParseResult result;
  result.error.code = code;
  result.error.line = std::move(line);
  result.error.line_num = line_num;
  return result;
}

}  // namespace korvex::detail
