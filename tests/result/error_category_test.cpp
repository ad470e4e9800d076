// The korvex error category: its name, every message, and how its codes compare.
#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <system_error>

#include "korvex/korvex.h"

namespace korvex {
namespace {

// name() returns a C string, so the characters are compared and not the pointers.
TEST(ErrorCategory, NameIsKorvex) { EXPECT_STREQ(korvex_error_category().name(), "korvex"); }

TEST(ErrorCategory, MessageOfEveryValue) {
  struct Case {
    int value;
    const char* message;
  };
  const Case cases[] = {
      {0, "No error."},
      {1, "Object file parse error."},
      {2, "Material file not found."},
      {3, "Material file parse error."},
      {4, "Material not found."},
      {5, "Material file path is relative."},
      {6, "Ambiguous material library."},
      {7, "Line too long."},
      {8, "Index out of bounds."},
      {9, "Invalid Arguments."},
      {10, "Polygon has too few indices."},
      {11, "Polygon has too many indices."},
      {12, "Triangulation errror."},
      {13, "Internal error."},
      // Outside the table, negative values included.
      {14, "File changed while it was read."},
      {15, "Output too large."},
      {16, "Statement skipped."},
      {17, "Unrecognised error."},
      {-1, "Unrecognised error."},
      {1000, "Unrecognised error."},
      {INT32_MIN, "Unrecognised error."},
  };
  for (const Case& c : cases) {
    // Names the value in a failure, since every row runs the same expectation.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(korvex_error_category().message(c.value), c.message);
  }
}

TEST(ErrorCategory, ErrorCodeConvertsThroughMakeErrorCode) {
  // The implicit conversion compiles only while std::is_error_code_enum holds for ErrorCode; it
  // then calls make_error_code.
  const std::error_code code = ErrorCode::LineTooLong;  // the error-code-enum hook
  EXPECT_EQ(code.value(), 7);
  // Standard categories compare by address, so korvex_error_category() has to return the same
  // object on every call, or equal codes would stop being equal.
  EXPECT_EQ(&code.category(), &korvex_error_category());
  EXPECT_EQ(code.message(), "Line too long.");
  // The conversion to bool tests only value() != 0, whatever the category, so 7 is true and
  // NoError, with value 0, is false.
  EXPECT_TRUE(static_cast<bool>(code));
  EXPECT_FALSE(static_cast<bool>(make_error_code(ErrorCode::NoError)));
}

TEST(ErrorCategory, EqualityRespectsTheCategory) {
  EXPECT_EQ(make_error_code(ErrorCode::IndexOutOfBounds),
            make_error_code(ErrorCode::IndexOutOfBounds));
  EXPECT_NE(make_error_code(ErrorCode::IndexOutOfBounds),
            make_error_code(ErrorCode::LineTooLong));
  // The generic category's invalid argument (22) and the iostream error (1) are not
  // korvex codes, whatever the value.
  const std::error_code generic = std::make_error_code(std::errc::invalid_argument);
  // The loop below ends at this number; with another value it would no longer reach the one case
  // where both values agree and only the categories differ.
  ASSERT_EQ(generic.value(), 22);
  for (int value = 0; value <= 22; ++value) {
    EXPECT_NE(generic, std::error_code(value, korvex_error_category()));
  }
  // Both codes have the value 1, so only the category keeps them apart.
  EXPECT_NE(std::make_error_code(std::io_errc::stream),
            make_error_code(ErrorCode::ObjectFileParseError));
}

TEST(ResultModel, ArrayAllocatesItsExactSizeAndMoves) {
  Array<VertexIndex> array = Array<VertexIndex>::Allocate(5);
  ASSERT_EQ(array.size, 5u);
  ASSERT_NE(array.data, nullptr);
  // Index 4 is the last of the five elements, so the write needs the whole requested size.
  array[4] = {1, -1, 2};
  Array<VertexIndex> moved = std::move(array);
  EXPECT_EQ(moved.size, 5u);
  EXPECT_EQ(moved[4].normal_index, 2);
  // A count of zero gives no buffer at all, which is the same null data an empty Array has.
  EXPECT_EQ(Array<float>::Allocate(0).data, nullptr);
}

}  // namespace
}  // namespace korvex
