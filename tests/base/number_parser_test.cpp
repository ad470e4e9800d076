// ParseFloat, ParseUnsigned, ParseFloats and ParseIndices: accepted forms, stored values,
// every error code, the count limits, and that nothing is read past the given length.
// The readers of padded bodies are held to the same results on the same tables.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/number_parser.h"
#include "obj/chunk.h"

namespace korvex::detail {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Same value, sign of zero included; any NaN matches any NaN.
::testing::AssertionResult SameFloat(float actual, float expected) {
  if (std::isnan(expected) ? std::isnan(actual)
                           : (actual == expected && std::signbit(actual) == std::signbit(expected))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << actual << ", expected " << expected;
}

// A copy of text in an allocation of exactly its length, so AddressSanitizer reports
// any read past the end.
std::unique_ptr<char[]> ExactCopy(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() == 0 ? 1 : text.size()]);
  std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}

// text as a padded body: its terminator, then bytes that would change a result if a
// reader took them for part of the body.
std::unique_ptr<char[]> PaddedCopy(const std::string& text, char terminator) {
  const char kAfter[] = "98/7.6e5-43/210";
  static_assert(sizeof kAfter == kBodyPadding);
  std::unique_ptr<char[]> copy(new char[text.size() + kBodyPadding]);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = terminator;
  std::memcpy(copy.get() + text.size() + 1, kAfter, kBodyPadding - 1);
  return copy;
}

// ---------------------------------------------------------------------------------------
// ParseFloat

TEST(ParseFloat, AcceptedForms) {
  struct Case {
    std::string input;
    float value;
    std::size_t consumed;
  };
  const Case cases[] = {
      // Fixed notation.
      {"1", 1.0f, 1},
      {"1.", 1.0f, 2},
      {".5", 0.5f, 2},
      {"-0.25", -0.25f, 5},
      {"-0", -0.0f, 2},
      {"007.5", 7.5f, 5},
      {"0.123456", 0.123456f, 8},
      // Scientific notation; an 'e' without a valid exponent is not part of the number.
      {"1e3", 1000.0f, 3},
      {"1E-2", 0.01f, 4},
      {"-1.5e-3", -1.5e-3f, 7},
      {"1e+2", 100.0f, 4},
      {"1e", 1.0f, 1},
      {"1e+", 1.0f, 1},
      {"1ex", 1.0f, 1},
      // The number ends at the first character that cannot continue it.
      {"1.5.25", 1.5f, 3},
      {"1-2", 1.0f, 1},
      {"2 3", 2.0f, 1},
      {"4/5", 4.0f, 1},
      // Out of range: infinity and zero of the sign, not failures.
      {"1e39", kInf, 4},
      {"-1e39", -kInf, 5},
      {"1e-50", 0.0f, 5},
      {"-1e-50", -0.0f, 6},
      // Float limits and exact rounding, however many digits.
      {"3.4028235e38", std::numeric_limits<float>::max(), 12},
      {"1.4e-45", std::numeric_limits<float>::denorm_min(), 7},
      {"0.1000000000000000000000000000001", 0.1f, 33},
      {"16777217", 16777216.0f, 8},  // a tie: to even
      {"16777219", 16777220.0f, 8},  // a tie: to even
      {"16777217.000000000001", 16777218.0f, 21},
      // Special words, any case, optional '-'.
      {"nan", kNaN, 3},
      {"-NaN", kNaN, 4},
      {"nan(abc_19)", kNaN, 11},
      {"nan(abc", kNaN, 3},
      {"nan(a-b)", kNaN, 3},
      {"inf", kInf, 3},
      {"-INF", -kInf, 4},
      {"Infinity", kInf, 8},
      {"-infinityX", -kInf, 9},
      {"infin", kInf, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto text = ExactCopy(c.input);
    float value = 42.0f;
    const char* end = ParseFloat(text.get(), text.get() + c.input.size(), value);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(end - text.get()), c.consumed);
    EXPECT_TRUE(SameFloat(value, c.value));
  }
}

TEST(ParseFloat, FailuresConsumeNothingAndKeepTheValue) {
  const std::string cases[] = {
      "", "+1", "+inf", " 1", "\t1", "-", "-+1", ".", "-.", "-.e1", "e5", "x1", "in",
      "na", "-in", ",1", "/1", "\n1", "\r1",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    const auto text = ExactCopy(input);
    float value = 42.0f;
    EXPECT_EQ(ParseFloat(text.get(), text.get() + input.size(), value), nullptr);
    EXPECT_EQ(value, 42.0f);
  }
}

TEST(ParseFloat, ReadsOnlyUpToLast) {
  const char text[] = "12345e2";
  float value = 0.0f;
  const char* end = ParseFloat(text, text + 2, value);
  EXPECT_EQ(end, text + 2);
  EXPECT_EQ(value, 12.0f);
  end = ParseFloat(text, text + 6, value);  // "12345e": the 'e' has no exponent
  EXPECT_EQ(end, text + 5);
  EXPECT_EQ(value, 12345.0f);
}

// The C library's strtof rounds correctly too; both must agree to the bit on a whole
// token.
::testing::AssertionResult MatchesStrtof(const std::string& token) {
  float value = 0.0f;
  const char* end = ParseFloat(token.data(), token.data() + token.size(), value);
  if (end != token.data() + token.size()) {
    return ::testing::AssertionFailure() << "'" << token << "' not consumed whole";
  }
  const float expected = std::strtof(token.c_str(), nullptr);
  std::uint32_t a, b;
  std::memcpy(&a, &value, 4);
  std::memcpy(&b, &expected, 4);
  if (a != b) {
    return ::testing::AssertionFailure() << "'" << token << "': " << value << " vs strtof "
                                         << expected;
  }
  const auto padded = PaddedCopy(token, '\n');
  const char* p = padded.get();
  float read = 0.0f;
  if (ReadFloatsInText<BodyEnd::kPadded>(padded.get(), p, padded.get() + token.size(), &read,
                                         1) != 1 ||
      p != padded.get() + token.size() || std::memcmp(&read, &value, 4) != 0) {
    return ::testing::AssertionFailure() << "'" << token << "' differs as a padded body";
  }
  return ::testing::AssertionSuccess();
}

TEST(ParseFloat, AgreesWithStrtofOnGeneratedNumbers) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> digit(0, 9), digits(1, 20), exponent(-60, 45), coin(0, 3);
  for (int n = 0; n < 20000; ++n) {
    std::string token = coin(random) == 0 ? "-" : "";
    const int integer_digits = digits(random) - 1;
    for (int i = 0; i < integer_digits; ++i) token += static_cast<char>('0' + digit(random));
    token += '.';
    const int fraction_digits = digits(random);
    for (int i = 0; i < fraction_digits; ++i) token += static_cast<char>('0' + digit(random));
    if (coin(random) != 0) token += "e" + std::to_string(exponent(random));
    ASSERT_TRUE(MatchesStrtof(token));
  }
}

// Value and end agree with strtof on the forms that are converted without the full
// parser and on their borders: 18 to 20 digits, leading zeros, mantissas about 2^24,
// values halfway between two floats, subnormals, the float range's ends, exponents of one
// to five digits, and texts that stop early ("1e", "1e+", "2.5.1", "7-"). Each text sits
// in an exact-size allocation, so a word read past its end is reported by AddressSanitizer.
TEST(ParseFloat, AgreesWithStrtofOnTheBordersOfTheDirectConversion) {
  std::mt19937_64 random(2026);
  auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  auto digits = [&](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += static_cast<char>('0' + pick(0, 9));
    return text;
  };
  char buffer[64];
  std::vector<std::string> tokens;
  for (int n = 0; n < 60000; ++n) {
    std::string token = pick(0, 3) == 0 ? "-" : "";
    switch (n % 6) {
      case 0: {  // 17 to 21 digits in all, split anywhere by the point
        const int total = pick(17, 21);
        const int integer = pick(0, total);
        token += digits(integer) + "." + digits(total - integer);
        break;
      }
      case 1:  // leading zeros before and after the point
        token += std::string(static_cast<std::size_t>(pick(0, 3)), '0') + "." +
                 std::string(static_cast<std::size_t>(pick(0, 12)), '0') + digits(pick(1, 9));
        break;
      case 2: {  // integers about 2^24, with and without a fraction
        std::snprintf(buffer, sizeof buffer, "%d", 16777216 + pick(-40, 40));
        token += buffer;
        if (pick(0, 1) == 0) token += "." + digits(pick(1, 3));
        break;
      }
      case 3: {  // halfway between two neighbouring floats, in 17 to 19 significant digits
        std::uint32_t bits = static_cast<std::uint32_t>(random()) & 0x7F7FFFFFu;
        float low, high;
        std::memcpy(&low, &bits, 4);
        ++bits;
        std::memcpy(&high, &bits, 4);
        const double middle = (static_cast<double>(low) + static_cast<double>(high)) / 2;
        std::snprintf(buffer, sizeof buffer, "%.*e", pick(16, 18), middle);
        token += buffer;
        break;
      }
      case 4:  // subnormals and the ends of the range, with exponents up to five digits
        token += digits(1) + "." + digits(pick(0, 9)) + (pick(0, 1) ? "e" : "E") +
                 (pick(0, 2) == 0 ? "+" : pick(0, 1) ? "-" : "") +
                 std::to_string(pick(0, 1) ? pick(36, 47) : pick(0, 99999));
        break;
      default: {  // a plain number followed by text that may or may not continue it
        static const char* const tails[] = {"e", "E+", "e-", "e+x", ".", ".5", "-1", "x",
                                            "/2", " 3", "e0001", "e12345"};
        token += digits(pick(1, 4)) + (pick(0, 1) ? "." + digits(pick(0, 8)) : "") +
                 tails[pick(0, 11)];
        break;
      }
    }
    tokens.push_back(token);
  }
  // ParseFloatInText may also read the text before the number: digits there must not
  // leak into it.
  const std::string before = "98765432 ";
  for (const std::string& token : tokens) {
    char* expected_end = nullptr;
    const float expected = std::strtof(token.c_str(), &expected_end);
    std::uint32_t expected_bits;
    std::memcpy(&expected_bits, &expected, 4);
    for (const bool in_text : {false, true}) {
      const std::string whole = in_text ? before + token : token;
      const auto text = ExactCopy(whole);
      const char* first = text.get() + (in_text ? before.size() : 0);
      const char* last = text.get() + whole.size();
      float value = 0.0f;
      const char* end = in_text ? ParseFloatInText(text.get(), first, last, value)
                                : ParseFloat(first, last, value);
      ASSERT_NE(end, nullptr) << token;
      ASSERT_EQ(end - first, expected_end - token.c_str()) << token;
      std::uint32_t bits;
      std::memcpy(&bits, &value, 4);
      ASSERT_EQ(bits, expected_bits) << "'" << token << "': " << value << " vs strtof "
                                     << expected << (in_text ? " (in text)" : "");
    }
  }
}

// Numbers of up to eight digits are gathered into one word when each run of digits ends
// inside the eight bytes read for it. Every split of one to ten digits by the point, with
// and without a sign, before each kind of tail, placed so the runs end inside, at and past
// their words, and at the end of an exact-size text: value and end agree with strtof.
TEST(ParseFloat, AgreesWithStrtofOnEverySplitOfShortNumbers) {
  const std::string tails[] = {"", " ", "e3", "E-2", ".", ".5", "x", "/1", "        "};
  const std::string before = "98765432 ";
  int checked = 0;
  for (int integer = 0; integer <= 10; ++integer) {
    for (int fraction = -1; fraction <= 10; ++fraction) {  // -1: no point
      if (integer + (fraction < 0 ? 0 : fraction) == 0 || integer + fraction > 10) continue;
      for (const char* sign : {"", "-"}) {
        std::string token = sign;
        for (int i = 0; i < integer; ++i) token += static_cast<char>('1' + (i * 7) % 9);
        if (fraction >= 0) token += '.';
        for (int i = 0; i < fraction; ++i) token += static_cast<char>('0' + (i * 3 + 2) % 10);
        for (const std::string& tail : tails) {
          const std::string whole = before + token + tail;
          char* expected_end = nullptr;
          const float expected = std::strtof(whole.c_str() + before.size(), &expected_end);
          const auto text = ExactCopy(whole);
          const char* first = text.get() + before.size();
          float value = 0.0f;
          const char* end = ParseFloatInText(text.get(), first, text.get() + whole.size(), value);
          SCOPED_TRACE("'" + token + tail + "'");
          ASSERT_NE(end, nullptr);
          EXPECT_EQ(end - first, expected_end - (whole.c_str() + before.size()));
          EXPECT_TRUE(SameFloat(value, expected));
          // The same text as a padded body, ended by either terminator.
          for (const char terminator : {'\n', '\r'}) {
            const std::string body = token + tail;
            const auto padded = PaddedCopy(body, terminator);
            const char* p = padded.get();
            float read = 0.0f;
            ASSERT_EQ(ReadFloatsInText<BodyEnd::kPadded>(padded.get(), p,
                                                         padded.get() + body.size(), &read, 1),
                      1);
            EXPECT_EQ(p - padded.get(), end - first);
            EXPECT_TRUE(SameFloat(read, value));
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

// Results are the nearest float whatever rounding mode the calling thread has set: the
// direct division is used only under round-to-nearest. Each token here lies between two
// floats, so a division rounded up, down or toward zero would differ in its last bit.
TEST(ParseFloat, RoundsToNearestUnderEveryRoundingMode) {
  const std::string body = "0.7 0.1 -0.7 -0.1 3.3 1e-3 12.34";
  const auto text = ExactCopy(body);
  const char* const end = text.get() + body.size();
  auto parse_all = [&](std::vector<float>& values) {
    values.assign(7, 0.0f);
    const char* p = text.get();
    ASSERT_EQ(ReadFloatsInText(text.get(), p, end, values.data(), 7), 7);
    ChunkBuffer<float> buffer;
    ASSERT_EQ(ParseFloats(text.get(), body.size(), 7, buffer), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(SameFloat(buffer.data[i], values[i])) << i;
    float single = 0.0f;
    ASSERT_NE(ParseFloat(text.get(), text.get() + 3, single), nullptr);
    EXPECT_TRUE(SameFloat(single, values[0]));
  };
  std::vector<float> nearest;
  parse_all(nearest);
  for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(std::fesetround(mode), 0);
    std::vector<float> values;
    parse_all(values);
    std::fesetround(FE_TONEAREST);
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(SameFloat(values[i], nearest[i])) << i;
  }
  std::istringstream tokens(body);
  std::string token;
  while (tokens >> token) EXPECT_TRUE(MatchesStrtof(token));
}

// Real exporter output with up to 17 significant digits and exponents.
TEST(ParseFloat, AgreesWithStrtofOnCorpusNumbers) {
  std::ifstream file(KORVEX_SOURCE_DIR "/../shared/corpus/fandisk.obj");
  if (!file) GTEST_SKIP() << "corpus not present";
  std::string line;
  int checked = 0;
  while (std::getline(file, line)) {
    if (line.rfind("v ", 0) != 0) continue;
    std::istringstream tokens(line.substr(2));
    std::string token;
    while (tokens >> token) {
      ASSERT_TRUE(MatchesStrtof(token));
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// ---------------------------------------------------------------------------------------
// ParseUnsigned

TEST(ParseUnsigned, AcceptedForms) {
  struct Case {
    std::string input;
    std::uint32_t value;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"0", 0, 1},
      {"7", 7, 1},
      {"00012", 12, 5},
      {"4294967295", 4294967295u, 10},
      {"000004294967295", 4294967295u, 15},
      {"12abc", 12, 2},
      {"3 4", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto text = ExactCopy(c.input);
    std::uint32_t value = 99;
    const char* end = ParseUnsigned(text.get(), text.get() + c.input.size(), value);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(end - text.get()), c.consumed);
    EXPECT_EQ(value, c.value);
  }
}

TEST(ParseUnsigned, Failures) {
  const std::string cases[] = {
      "", "4294967296", "99999999999999999999", "-1", "+1", " 1", "x", "off",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    const auto text = ExactCopy(input);
    std::uint32_t value = 99;
    EXPECT_EQ(ParseUnsigned(text.get(), text.get() + input.size(), value), nullptr);
    EXPECT_EQ(value, 99u);
  }
}

// ---------------------------------------------------------------------------------------
// ParseFloats

// ParseFloats on an exact copy of body; the padded reader must give the same.
std::uint64_t Floats(const std::string& body, ChunkBuffer<float>& buffer,
                     std::uint64_t maximum = 3) {
  const std::uint64_t before = buffer.size;
  const auto text = ExactCopy(body);
  const std::uint64_t count = ParseFloats(text.get(), body.size(), maximum, buffer);
  for (const char terminator : {'\n', '\r'}) {
    ChunkBuffer<float> padded_buffer;
    const auto padded = PaddedCopy(body, terminator);
    EXPECT_EQ(ParseFloats<BodyEnd::kPadded>(padded.get(), body.size(), maximum, padded_buffer),
              count);
    EXPECT_EQ(padded_buffer.size, buffer.size - before);
    for (std::uint64_t i = 0; i < padded_buffer.size && before + i < buffer.size; ++i) {
      EXPECT_TRUE(SameFloat(padded_buffer.data[i], buffer.data[before + i]));
    }
  }
  return count;
}

TEST(ParseFloats, Accepted) {
  struct Case {
    std::string body;
    std::vector<float> values;
  };
  const Case cases[] = {
      {"1 2 3", {1, 2, 3}},
      {"  0.5\t-2  3e1 \t", {0.5f, -2, 30}},
      {"1 2", {1, 2}},
      {"7", {7}},
      {"", {}},
      {" \t ", {}},
      {"1.5.25 0", {1.5f, 0.25f, 0}},  // no blank needed between numbers
      {"1-2-3", {1, -2, -3}},
      {"1e39 -1e-50", {kInf, -0.0f}},
      {"nan -INF", {kNaN, -kInf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ChunkBuffer<float> buffer;
    const std::uint64_t count = Floats(c.body, buffer);
    ASSERT_EQ(count, c.values.size());
    ASSERT_EQ(buffer.size, c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_TRUE(SameFloat(buffer.data[i], c.values[i])) << "value " << i;
    }
  }
}

TEST(ParseFloats, Rejected) {
  const std::string cases[] = {
      "1e",          // the 'e' is left over
      "+1 0",        // leading '+'
      "1 +2",        //
      "1 2 3 4",     // more than the maximum
      "1 2 x",       // trailing word
      "1,2",         //
      "1 2 3 # c",   // a comment is not skipped here
      "1 2 3\r",     // only blanks may follow
      "0x10",        //
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    ChunkBuffer<float> buffer;
    EXPECT_EQ(Floats(body, buffer), 0u);
  }
}

TEST(ParseFloats, AppendsAfterExistingValuesAndKeepsPartialOnFailure) {
  ChunkBuffer<float> buffer;
  ASSERT_EQ(Floats("1 2 3", buffer), 3u);
  ASSERT_EQ(Floats("4 5", buffer), 2u);
  EXPECT_EQ(buffer.size, 5u);
  EXPECT_EQ(buffer.free, 4096u - 5u);
  EXPECT_EQ(buffer.data[3], 4.0f);
  EXPECT_EQ(buffer.data[4], 5.0f);
  // The values before the failing word stay appended; the statement's chunk is dropped.
  EXPECT_EQ(Floats("6 7 x", buffer), 0u);
  EXPECT_EQ(buffer.size, 7u);
  EXPECT_EQ(buffer.size + buffer.free, 4096u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(buffer.data[i], static_cast<float>(i + 1));
}

TEST(ParseFloats, MaximumCountIsHonoured) {
  ChunkBuffer<float> buffer;
  EXPECT_EQ(Floats("1 2", buffer, 2), 2u);
  EXPECT_EQ(Floats("1 2 3", buffer, 2), 0u);
  EXPECT_EQ(Floats("1", buffer, 1), 1u);
}

// ---------------------------------------------------------------------------------------
// ParseIndices

struct Statement {
  const char* keyword;
  std::uint64_t minimum;
  std::uint64_t maximum;
  std::uint8_t allowed;
};
const Statement kFace{"f", 3, 255, kPositionComponent | kTexcoordComponent | kNormalComponent};
const Statement kLine{"l", 2, 1000, kPositionComponent | kTexcoordComponent};
const Statement kPoint{"p", 1, 1000, kPositionComponent};
// A combination no statement uses: the components are then tested at run time.
const Statement kNoTexcoord{"(position and normal)", 1, 10, kPositionComponent | kNormalComponent};

struct Counts {
  std::uint64_t positions = 0;
  std::uint64_t texcoords = 0;
  std::uint64_t normals = 0;
};

struct Parsed {
  IndexParseResult result;
  ChunkBuffer<VertexIndex> indices;
  ChunkBuffer<std::uint8_t> flags;
};

// ParseIndices on an exact copy of body; the padded reader must give the same.
Parsed Indices(const Statement& statement, const std::string& body, Counts counts = {}) {
  const IndexLimits limits{counts.positions, counts.texcoords,  counts.normals,
                           statement.minimum, statement.maximum, statement.allowed};
  Parsed parsed;
  const auto text = ExactCopy(body);
  parsed.result = ParseIndices(text.get(), body.size(), limits, parsed.indices, parsed.flags);
  for (const char terminator : {'\n', '\r'}) {
    Parsed same;
    const auto padded = PaddedCopy(body, terminator);
    same.result = ParseIndices<BodyEnd::kPadded>(padded.get(), body.size(), limits,
                                                 same.indices, same.flags);
    EXPECT_EQ(same.result.code, parsed.result.code);
    EXPECT_EQ(same.result.count, parsed.result.count);
    EXPECT_EQ(same.indices.size, parsed.indices.size);
    for (std::uint64_t i = 0; i < same.indices.size && i < parsed.indices.size; ++i) {
      EXPECT_EQ(same.indices.data[i].position_index, parsed.indices.data[i].position_index);
      EXPECT_EQ(same.indices.data[i].texcoord_index, parsed.indices.data[i].texcoord_index);
      EXPECT_EQ(same.indices.data[i].normal_index, parsed.indices.data[i].normal_index);
      EXPECT_EQ(same.flags.data[i], parsed.flags.data[i]);
    }
  }
  return parsed;
}

struct Triple {
  std::int32_t v, vt, vn;
  std::uint8_t flags;
};

std::string Repeat(const std::string& item, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += item;
  return text;
}

TEST(ParseIndices, Accepted) {
  struct Case {
    Statement statement;
    std::string body;
    Counts counts;
    std::vector<Triple> triples;
  };
  const std::uint8_t P = RelativePosition, T = RelativeTexcoord, N = RelativeNormal;
  const Case cases[] = {
      {kFace, "1 2 3", {}, {{0, -1, -1, 0}, {1, -1, -1, 0}, {2, -1, -1, 0}}},
      {kFace, "1 2 3", {100, 100, 100}, {{0, -1, -1, 0}, {1, -1, -1, 0}, {2, -1, -1, 0}}},
      {kFace, " \t1  2\t3 \t", {}, {{0, -1, -1, 0}, {1, -1, -1, 0}, {2, -1, -1, 0}}},
      {kFace, "1/2/3 4/5/6 7/8/9", {}, {{0, 1, 2, 0}, {3, 4, 5, 0}, {6, 7, 8, 0}}},
      {kFace, "1//3 2//3 3//3", {}, {{0, -1, 2, 0}, {1, -1, 2, 0}, {2, -1, 2, 0}}},
      {kFace, "1/2 3/4 5/6", {}, {{0, 1, -1, 0}, {2, 3, -1, 0}, {4, 5, -1, 0}}},
      {kFace, "1 2/3 4//5", {}, {{0, -1, -1, 0}, {1, 2, -1, 0}, {3, -1, 4, 0}}},
      // Relative indices: chunk count minus k, flagged; negative for earlier chunks.
      {kFace, "-1 -2 -3", {10, 0, 0}, {{9, -1, -1, P}, {8, -1, -1, P}, {7, -1, -1, P}}},
      {kFace, "-1 -2 -3", {1, 0, 0}, {{0, -1, -1, P}, {-1, -1, -1, P}, {-2, -1, -1, P}}},
      {kFace, "1/-1 2/-1 3/-1", {0, 4, 0}, {{0, 3, -1, T}, {1, 3, -1, T}, {2, 3, -1, T}}},
      {kFace, "-1/-2/-3 1/1/1 2//-1", {5, 6, 7},
       {{4, 4, 4, P | T | N}, {0, 0, 0, 0}, {1, -1, 6, N}}},
      // Counts are used modulo 2^32.
      {kFace, "-1 -2 -3", {(1ull << 32) + 10, 0, 0},
       {{9, -1, -1, P}, {8, -1, -1, P}, {7, -1, -1, P}}},
      // Leading zeros are skipped and do not count as digits.
      {kFace, "007 1 2", {}, {{6, -1, -1, 0}, {0, -1, -1, 0}, {1, -1, -1, 0}}},
      {kFace, "0000000000001 2 3", {}, {{0, -1, -1, 0}, {1, -1, -1, 0}, {2, -1, -1, 0}}},
      {kFace, "-00001 1 1", {3, 0, 0}, {{2, -1, -1, P}, {0, -1, -1, 0}, {0, -1, -1, 0}}},
      // The signed 32-bit limits.
      {kFace, "1 2 -2147483648", {0, 0, 0},
       {{0, -1, -1, 0}, {1, -1, -1, 0}, {std::numeric_limits<std::int32_t>::min(), -1, -1, P}}},
      {kFace, "2147483647 1 2", {}, {{2147483646, -1, -1, 0}, {0, -1, -1, 0}, {1, -1, -1, 0}}},
      // A '-' directly after a number starts the next triple.
      {kFace, "1-2-3", {10, 0, 0}, {{0, -1, -1, 0}, {8, -1, -1, P}, {7, -1, -1, P}}},
      {kLine, "1/2 3/4", {}, {{0, 1, -1, 0}, {2, 3, -1, 0}}},
      {kLine, "1 2 3 4", {}, {{0, -1, -1, 0}, {1, -1, -1, 0}, {2, -1, -1, 0}, {3, -1, -1, 0}}},
      {kPoint, "5", {}, {{4, -1, -1, 0}}},
      {kPoint, "-1 -1", {2, 0, 0}, {{1, -1, -1, P}, {1, -1, -1, P}}},
      {kNoTexcoord, "1//2 3 -1//-1", {4, 4, 4}, {{0, -1, 1, 0}, {2, -1, -1, 0}, {3, -1, 3, P | N}}},
      // Numbers with eight bytes after them are read a word at a time up to seven digits;
      // eight digits, or leading zeros that make eight, take the digit loop.
      {kFace, "1234567/7654321/9999999 12345678//1 0000001/0000002 ", {},
       {{1234566, 7654320, 9999998, 0}, {12345677, -1, 0, 0}, {0, 1, -1, 0}}},
      {kFace, "-1234567/-0000001/-00000001 1 1        ", {2000000, 3, 4},
       {{765433, 2, 3, P | T | N}, {0, -1, -1, 0}, {0, -1, -1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statement.keyword) + " " + c.body);
    const Parsed parsed = Indices(c.statement, c.body, c.counts);
    ASSERT_EQ(parsed.result.code, ErrorCode::NoError);
    ASSERT_EQ(parsed.result.count, c.triples.size());
    ASSERT_EQ(parsed.indices.size, c.triples.size());
    ASSERT_EQ(parsed.flags.size, c.triples.size());
    for (std::size_t i = 0; i < c.triples.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parsed.indices.data[i].position_index, c.triples[i].v);
      EXPECT_EQ(parsed.indices.data[i].texcoord_index, c.triples[i].vt);
      EXPECT_EQ(parsed.indices.data[i].normal_index, c.triples[i].vn);
      EXPECT_EQ(parsed.flags.data[i], c.triples[i].flags);
    }
  }
}

TEST(ParseIndices, Rejected) {
  struct Case {
    Statement statement;
    std::string body;
    ErrorCode code;
  };
  const Case cases[] = {
      // An index written as zero, in any component.
      {kFace, "0 1 2", ErrorCode::IndexOutOfBounds},
      {kFace, "-0 1 2", ErrorCode::IndexOutOfBounds},
      {kFace, "000 1 2", ErrorCode::IndexOutOfBounds},
      {kFace, "1/0 2 3", ErrorCode::IndexOutOfBounds},
      {kFace, "1/-0 2 3", ErrorCode::IndexOutOfBounds},
      {kFace, "1//0 2 3", ErrorCode::IndexOutOfBounds},
      {kFace, "1/1/00 2 3", ErrorCode::IndexOutOfBounds},
      {kFace, "1 2 0x", ErrorCode::IndexOutOfBounds},
      // Zero is checked before whether the component is allowed.
      {kPoint, "1/0", ErrorCode::IndexOutOfBounds},
      {kLine, "1/2/0 2", ErrorCode::IndexOutOfBounds},
      // Too few.
      {kFace, "1 2", ErrorCode::PolygonTooFewIndices},
      {kFace, "", ErrorCode::PolygonTooFewIndices},
      {kFace, " \t ", ErrorCode::PolygonTooFewIndices},
      {kLine, "1", ErrorCode::PolygonTooFewIndices},
      {kPoint, "", ErrorCode::PolygonTooFewIndices},
      {kPoint, "   ", ErrorCode::PolygonTooFewIndices},
      // Syntax.
      {kFace, "1, 2, 3", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 3/", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 3//", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 3/4/", ErrorCode::ObjectFileParseError},
      {kFace, "1// 2 3", ErrorCode::ObjectFileParseError},
      {kFace, "1/ 2 3", ErrorCode::ObjectFileParseError},
      {kFace, "+1 2 3", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 x", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 3 -", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 - 3", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 --3", ErrorCode::ObjectFileParseError},
      {kFace, "1/2/3/4 5 6", ErrorCode::ObjectFileParseError},
      {kFace, "1///2 3 4", ErrorCode::ObjectFileParseError},
      {kFace, "1/x 2 3", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 3.5", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 3\r", ErrorCode::ObjectFileParseError},
      // Range: more than ten significant digits, or outside signed 32 bits.
      {kFace, "2147483648 1 2", ErrorCode::ObjectFileParseError},
      {kFace, "-2147483649 1 2", ErrorCode::ObjectFileParseError},
      {kFace, "4294967296 1 2", ErrorCode::ObjectFileParseError},
      {kFace, "9999999999 1 2", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 12345678901", ErrorCode::ObjectFileParseError},
      {kFace, "1 2 00000000012345678901", ErrorCode::ObjectFileParseError},
      {kFace, "1/2147483648 1 2", ErrorCode::ObjectFileParseError},
      {kFace, "1//99999999999999999999 1 2", ErrorCode::ObjectFileParseError},
      // The same failures where the word-wide read applies (eight bytes follow).
      {kFace, "0000000 1 2         ", ErrorCode::IndexOutOfBounds},
      {kFace, "-000000 1 2         ", ErrorCode::IndexOutOfBounds},
      {kFace, "1/0000000/1 2 3     ", ErrorCode::IndexOutOfBounds},
      {kFace, "-x 1 2 3            ", ErrorCode::ObjectFileParseError},
      {kFace, "1/2/3x 4 5 6 7 8    ", ErrorCode::ObjectFileParseError},
      {kFace, "2147483648/1/1 1 1 1", ErrorCode::ObjectFileParseError},
      {kFace, "1/-2147483649 1 1 1 ", ErrorCode::ObjectFileParseError},
      // Components the statement does not allow.
      {kLine, "1//2 3//4", ErrorCode::ObjectFileParseError},
      {kLine, "1/2/3 4/5/6", ErrorCode::ObjectFileParseError},
      {kPoint, "1/2", ErrorCode::ObjectFileParseError},
      {kPoint, "1//2", ErrorCode::ObjectFileParseError},
      {kNoTexcoord, "1//2 3/4", ErrorCode::ObjectFileParseError},
      {kNoTexcoord, "1//0", ErrorCode::IndexOutOfBounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statement.keyword) + " " + c.body);
    const Parsed parsed = Indices(c.statement, c.body, {5, 5, 5});
    EXPECT_EQ(parsed.result.code, c.code);
    EXPECT_EQ(parsed.result.count, 0u);
  }
}

TEST(ParseIndices, CountLimits) {
  struct Case {
    Statement statement;
    int triples;
    ErrorCode code;
  };
  const Case cases[] = {
      {kFace, 255, ErrorCode::NoError},
      {kFace, 256, ErrorCode::PolygonTooManyIndices},
      {kFace, 300, ErrorCode::PolygonTooManyIndices},
      {kLine, 1000, ErrorCode::NoError},
      {kLine, 1001, ErrorCode::PolygonTooManyIndices},
      {kPoint, 1000, ErrorCode::NoError},
      {kPoint, 1001, ErrorCode::PolygonTooManyIndices},
  };
  for (const Case& c : cases) {
    const std::string body = Repeat(c.statement.allowed == kPositionComponent ? "7 " : "7/1 ",
                                    c.triples);
    SCOPED_TRACE(std::string(c.statement.keyword) + " x" + std::to_string(c.triples));
    const Parsed parsed = Indices(c.statement, body);
    EXPECT_EQ(parsed.result.code, c.code);
    EXPECT_EQ(parsed.result.count,
              c.code == ErrorCode::NoError ? static_cast<std::uint64_t>(c.triples) : 0u);
    // Room for one more than the maximum was reserved, and no more was written.
    EXPECT_LE(parsed.indices.size, c.statement.maximum + 1);
    EXPECT_EQ(parsed.indices.size, parsed.flags.size);
  }
}

TEST(ParseIndices, AppendsAfterExistingTriplesWithoutOverwriting) {
  ChunkBuffer<VertexIndex> indices;
  ChunkBuffer<std::uint8_t> flags;
  // Fill to one short of the floor capacity so the next statement must grow the buffers.
  indices.Reserve(4095);
  flags.Reserve(4095);
  for (int i = 0; i < 4094; ++i) {
    indices.Append({i, i, i});
    flags.Append(static_cast<std::uint8_t>(i & 7));
  }
  const std::string body = "1/2/3 -1/-1/-1 4//5 6";
  const auto text = ExactCopy(body);
  const IndexParseResult result = ParseIndices(
      text.get(), body.size(), {20, 30, 40, kFace.minimum, kFace.maximum, kFace.allowed},
      indices, flags);
  ASSERT_EQ(result.code, ErrorCode::NoError);
  ASSERT_EQ(result.count, 4u);
  ASSERT_EQ(indices.size, 4098u);
  ASSERT_EQ(flags.size, 4098u);
  EXPECT_GE(indices.free, kFace.maximum + 1 - 4);
  for (int i = 0; i < 4094; ++i) {
    ASSERT_EQ(indices.data[i].position_index, i);
    ASSERT_EQ(indices.data[i].normal_index, i);
    ASSERT_EQ(flags.data[i], i & 7);
  }
  EXPECT_EQ(indices.data[4094].position_index, 0);
  EXPECT_EQ(indices.data[4095].position_index, 19);
  EXPECT_EQ(indices.data[4095].texcoord_index, 29);
  EXPECT_EQ(indices.data[4095].normal_index, 39);
  EXPECT_EQ(flags.data[4095], RelativePosition | RelativeTexcoord | RelativeNormal);
  EXPECT_EQ(indices.data[4096].normal_index, 4);
  EXPECT_EQ(indices.data[4097].position_index, 5);
  EXPECT_EQ(flags.data[4097], 0);
}

// Every prefix of a body, in an allocation of exactly its length: whatever the outcome,
// nothing past the end is read (AddressSanitizer) and the result is consistent.
TEST(ParseIndices, EveryPrefixStaysInBounds) {
  const std::string bodies[] = {
      "12/34/56 -7//8 9/10 0001/2/3 -2147483648//1",
      "1/2/ 3// -4/-5/-6 99999999999",
  };
  for (const std::string& body : bodies) {
    for (std::size_t n = 0; n <= body.size(); ++n) {
      const std::string prefix = body.substr(0, n);
      SCOPED_TRACE(prefix);
      const Parsed parsed = Indices(kFace, prefix, {3, 3, 3});
      if (parsed.result.code == ErrorCode::NoError) {
        EXPECT_GE(parsed.result.count, kFace.minimum);
        EXPECT_EQ(parsed.result.count, parsed.indices.size);
      } else {
        EXPECT_EQ(parsed.result.count, 0u);
      }
      EXPECT_EQ(parsed.indices.size, parsed.flags.size);
    }
  }
}

TEST(ParseFloats, EveryPrefixStaysInBounds) {
  const std::string body = "-1.5e-3 nan(x_1) 0.125E+2";
  for (std::size_t n = 0; n <= body.size(); ++n) {
    const std::string prefix = body.substr(0, n);
    SCOPED_TRACE(prefix);
    ChunkBuffer<float> buffer;
    const std::uint64_t count = Floats(prefix, buffer);
    EXPECT_LE(count, 3u);
    EXPECT_LE(buffer.size, 3u);
  }
}

}  // namespace
}  // namespace korvex::detail
