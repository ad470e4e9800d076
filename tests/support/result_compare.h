// ExpectSameResult: two ParseResults hold the same data, element for element.
#pragma once

#include <gtest/gtest.h>

#include "korvex/korvex.h"
#include "support/result_difference.h"

namespace korvex::testing {

// A failure names the first difference.
inline void ExpectSameResult(const ParseResult& a, const ParseResult& b) {
  EXPECT_EQ(ResultDifference(a, b), "");
}

}  // namespace korvex::testing
