// The full grammar end to end: each construct gives the result of its plain equivalent in
// the specified grammar, read from a stream, from a small file and from a file of several
// ranges on several thread plans; statements a polygon loader does not use become
// notices; skip_bad_statements keeps exactly the good statements; the specified grammar
// still refuses what it refuses.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "korvex/korvex.h"
#include "obj/statement_parser.h"
#include "pipeline/driver.h"
#include "support/result_difference.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using testing::ResultDifference;
using testing::TempDir;

ParseOptions Full(bool skip = false) {
  ParseOptions options;
  options.grammar = Grammar::Full;
  options.skip_bad_statements = skip;
  return options;
}

ParseResult FromText(const std::string& text, const ParseOptions& options = {}) {
  std::istringstream stream(text);
  return ParseStream(stream, MaterialLibrary::Ignored(), options);
}

ParseResult FromFile(const TempDir& dir, const std::string& text, std::uint64_t threads,
                     const ParseOptions& options = {}) {
  const fs::path path = dir.Write("mesh.obj", text);
  return detail::ParseFileWithThreads(path, MaterialLibrary::Ignored(), threads, options);
}

// "keyword code count @line" per notice, joined by "; ".
std::string Notices(const ParseResult& result) {
  std::string text;
  for (const ParseNotice& notice : result.notices) {
    if (!text.empty()) text += "; ";
    text += notice.keyword + ' ' + std::to_string(notice.code.value()) + ' ' +
            std::to_string(notice.count) + " @" + std::to_string(notice.line_num);
  }
  return text;
}

std::string ErrorText(const ParseResult& result) {
  if (!result.error.code) return "ok";
  return std::to_string(result.error.code.value()) + " @" +
         std::to_string(result.error.line_num) + " '" + result.error.line + "'";
}

// Text repeated until it passes bytes, each copy after a comment line of another length,
// so that the copies meet block and range boundaries at many offsets.
std::string Repeated(const std::string& text, std::uint64_t bytes, std::uint64_t* copies) {
  std::string out;
  *copies = 0;
  while (out.size() < bytes) {
    out += "#" + std::string(*copies * 7919 % 3001, '.') + "\n" + text + "\n";
    ++*copies;
  }
  return out;
}

struct Construct {
  const char* full;       // text of the full grammar
  const char* plain;      // the same content in the specified grammar
  const char* notices;    // Notices() of the full text alone
};

// clang-format off
const Construct kConstructs[] = {
    // Comments that begin a word; '#' inside a word is part of it.
    {"v 0 0 0 # first\nv 1 0 0\t#second\nv 0 1 0#x 1 1\nf 1 2 3 # a face",
     nullptr, ""},
    {"v 0 0 0 # first\nv 1 0 0\t#second\nv 0 1 0 #x 1 1\nf 1 2 3 # a face",
     "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3", ""},
    {"o body # note\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3", "o body\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3", ""},
    {"o a#b\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3", "o a#b\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3", ""},
    {"vt 0.5 0.5 #uv\nvn 0 0 1 # up\ns 1 # smooth\ns off # flat\ns 2\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1/1 2/1/1 3/1/1",
     "vt 0.5 0.5\nvn 0 0 1\ns 1\ns off\ns 2\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1/1 2/1/1 3/1/1", ""},
    // Names trimmed at both ends, blanks inside kept, a tab after the keyword.
    {"g\t  two words \t\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3", "g two words\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3", ""},
    // o and g without a name.
    {"g\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\no\nf 3 2 1", "g \nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\no \nf 3 2 1", ""},
    // v with w; vt with one, two or three components.
    {"v 1 2 3 0.5\nv 4 5 6 1\nv 7 8 9\nf 1 2 3", "v 1 2 3\nv 4 5 6\nv 7 8 9\nf 1 2 3", ""},
    {"vt 0.6\nvt 0.1 0.2\nvt 0.3 0.4 0.9", "vt 0.6 0\nvt 0.1 0.2\nvt 0.3 0.4", ""},
    {"v 1 2 3 0.1 0.2 0.3\nv 4 5 6 1", "v 1 2 3 0.1 0.2 0.3\nv 4 5 6", ""},
    // Empty trailing slots in corners.
    {"v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1// 2// 3//\nf 1/1/ 2/1/ 3/1/\nf 1/ 2/ 3/\nl 1/ 2//\np 1// 2/",
     "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1 2 3\nf 1/1 2/1 3/1\nf 1 2 3\nl 1 2\np 1 2", ""},
    // Faces refused part way by the first reading, which must leave no corners behind.
    {"v 0 0 0\nvt 0 0\nf 1/1 1/1 1/1 1/1 # x\nf 1/1 1/1 1/1 1/1/\n  f 1 1 1/\nf 1 1 1",
     "v 0 0 0\nvt 0 0\nf 1/1 1/1 1/1 1/1\nf 1/1 1/1 1/1 1/1\nf 1 1 1\nf 1 1 1", ""},
    // A byte order mark is only skipped at the start of the input, so this case is
    // stream-only (see ByteOrderMarkAtTheStart); here a continued statement.
    {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 \\\n 2 \\\r\n3\nv 9 9 9",
     "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nv 9 9 9", ""},
    {"v 0 0 0\\\n\nv 1 0 0\nv 0 1 0\\", "v 0 0 0\nv 1 0 0\nv 0 1 0", ""},
    // Statements a polygon loader does not use, and unknown keywords.
    {"cstype bspline\ndeg 3\nv 0 0 0\nvp 0.5\ncurv 0 1 1 2\nparm u 0 1\nend\nvw 1 0.5\nt crease 2/1/0\nmg 1\ncstype rat bezier\nlod 2\nfo 1 2 3",
     "v 0 0 0",
     "cstype 16 2 @1; deg 16 1 @2; vp 16 1 @4; curv 16 1 @5; parm 16 1 @6; end 16 1 @7; "
     "vw 16 1 @8; t 16 1 @9; mg 16 1 @10; lod 16 1 @12; fo 16 1 @13"},
    {"bmat u 1 0 0\nstep 1\ncurv2 1 2\nsurf 0 1 0 1\ntrim 0 1 1\nhole 0 1 1\nscrv 0 1 1\nsp 1\ncon 1 0 1 1\n"
     "bevel on\nc_interp off\nd_interp off\nusemap tex\nmaplib a.mpc\nshadow_obj s.obj\ntrace_obj t.obj\n"
     "ctech cparm 1\nstech cparma 1 1\ncall x.obj\ncsh cmd",
     "",
     "bmat 16 1 @1; step 16 1 @2; curv2 16 1 @3; surf 16 1 @4; trim 16 1 @5; hole 16 1 @6; "
     "scrv 16 1 @7; sp 16 1 @8; con 16 1 @9; bevel 16 1 @10; c_interp 16 1 @11; "
     "d_interp 16 1 @12; usemap 16 1 @13; maplib 16 1 @14; shadow_obj 16 1 @15; "
     "trace_obj 16 1 @16; ctech 16 1 @17; stech 16 1 @18; call 16 1 @19; csh 16 1 @20"},
};
// clang-format on

TEST(FullGrammar, EachConstructReadsAsItsPlainEquivalentOnEveryPlan) {
  TempDir dir;
  for (const Construct& c : kConstructs) {
    SCOPED_TRACE(c.full);
    if (c.plain == nullptr) {
      // '#' inside a word is no comment: "0#x" is no number.
      EXPECT_EQ(FromText(c.full, Full()).error.code, ErrorCode::ObjectFileParseError);
      continue;
    }
    const ParseResult expected = FromText(c.plain);
    ASSERT_FALSE(expected.error.code) << ErrorText(expected);
    const ParseResult text = FromText(c.full, Full());
    EXPECT_EQ(ErrorText(text), "ok");
    EXPECT_EQ(ResultDifference(text, expected), "");
    EXPECT_EQ(Notices(text), c.notices);
    const ParseResult file = FromFile(dir, c.full, 1, Full());
    EXPECT_EQ(ResultDifference(file, expected), "");
    EXPECT_EQ(Notices(file), c.notices);

    // Over 1 MiB: several ranges, and the copies meet block and range boundaries.
    std::uint64_t copies = 0, plain_copies = 0;
    const std::string big = Repeated(c.full, 5 * 262144 + 100000, &copies);
    ASSERT_GT(big.size(), detail::kParallelThreshold);
    std::string plain_big;
    while (plain_copies < copies) {
      plain_big += "#\n" + std::string(c.plain) + "\n";
      ++plain_copies;
    }
    const ParseResult big_expected = FromText(plain_big);
    std::string first_notices;
    for (const std::uint64_t threads : {1u, 2u, 3u, 7u}) {
      SCOPED_TRACE(threads);
      const ParseResult big_file = FromFile(dir, big, threads, Full());
      EXPECT_EQ(ErrorText(big_file), "ok");
      EXPECT_EQ(ResultDifference(big_file, big_expected), "");
      ASSERT_EQ(big_file.notices.size(), text.notices.size());
      for (std::size_t i = 0; i < text.notices.size(); ++i) {
        EXPECT_EQ(big_file.notices[i].line, text.notices[i].line);
        EXPECT_EQ(big_file.notices[i].count, copies * text.notices[i].count);
      }
      if (threads == 1) first_notices = Notices(big_file);
      EXPECT_EQ(Notices(big_file), first_notices);
    }
  }
}

TEST(FullGrammar, NoticeHoldsTheFirstLineAndCount) {
  const ParseResult result = FromText("v 0 0 0\n  vp 0.5 # x\nvp 1\nf 1 1 1\nvp 2", Full());
  ASSERT_EQ(result.notices.size(), 1u);
  const ParseNotice& notice = result.notices[0];
  EXPECT_EQ(notice.code, ErrorCode::StatementSkipped);
  EXPECT_EQ(notice.keyword, "vp");
  EXPECT_EQ(notice.line, "  vp 0.5 # x");
  EXPECT_EQ(notice.line_num, 2u);
  EXPECT_EQ(notice.count, 3u);
}

TEST(FullGrammar, ByteOrderMarkAtTheStart) {
  TempDir dir;
  const std::string text = "\xEF\xBB\xBFv 1 2 3\nv 4 5 6\nv 7 8 9\nf 1 2 3";
  const ParseResult expected = FromText(text.substr(3));
  EXPECT_EQ(ResultDifference(FromText(text, Full()), expected), "");
  EXPECT_EQ(ResultDifference(FromFile(dir, text, 1, Full()), expected), "");
  // Only at the start: elsewhere it begins an unknown keyword.
  EXPECT_EQ(Notices(FromText("v 1 2 3\n\xEF\xBB\xBFv 4 5 6", Full())), "\xEF\xBB\xBFv 16 1 @2");
}

// A file of many different words (text fed by mistake, garbage) makes a bounded number of
// notices, the same on every plan.
TEST(FullGrammar, NoticeKindsAreBounded) {
  std::string text;
  for (int i = 0; i < 60000; ++i) {
    text += "word" + std::to_string(i % 1500) + " " + std::string(i % 40, 'x') + "\n";
  }
  TempDir dir;
  std::vector<ParseResult> results;
  results.push_back(FromText(text, Full()));
  for (const std::uint64_t threads : {2u, 5u}) results.push_back(FromFile(dir, text, threads, Full()));
  for (const ParseResult& result : results) {
    ASSERT_EQ(result.notices.size(), 1u);
    EXPECT_EQ(result.notices[0].code, ErrorCode::StatementSkipped);
    EXPECT_EQ(result.notices[0].keyword, "");
    EXPECT_EQ(result.notices[0].line, "word0 ");
    EXPECT_EQ(result.notices[0].line_num, 1u);
    EXPECT_EQ(result.notices[0].count, 60000u);
  }
  // Up to the limit, each kind its own notice.
  const ParseResult few = FromText("v 0 0 0\n" + text.substr(0, text.find("word1000 ")), Full());
  ASSERT_EQ(few.notices.size(), 1000u);
  EXPECT_EQ(few.notices[999].keyword, "word999");
  EXPECT_EQ(few.notices[999].line_num, 1001u);
}

// Errors and notices of a continued statement name its first physical line; later line
// numbers count every physical line.
TEST(FullGrammar, ContinuedLinesKeepTheirLineNumbers) {
  const ParseResult bad = FromText("v 0 0 0\nf 1 \\\n2 \\\nx\nv 1 1 1", Full());
  EXPECT_EQ(ErrorText(bad), "1 @2 'f 1  2  x'");
  const ParseResult later = FromText("v 0 0\\\n 0\nf 1 \\\n1 \\\n1\nv 1 2\n", Full());
  EXPECT_EQ(ErrorText(later), "1 @6 'v 1 2'");
  const ParseResult notice = FromText("#\\\nvp 1\nvp \\\n 2\nvp 3", Full());
  EXPECT_EQ(Notices(notice), "vp 16 2 @3");
}

// Lines of any length: faces of many corners, a long comment, a long continued line,
// all across blocks and ranges, with the same result on every plan.
TEST(FullGrammar, LinesOfAnyLengthOnEveryPlan) {
  constexpr int kCorners = 150000;  // about 1 MB of face
  std::string face = "f";
  std::string polyline = "l";
  std::string points = "p";
  for (int i = 1; i <= kCorners; ++i) {
    face += ' ' + std::to_string(i % 3 + 1);
    if (i <= 2000) polyline += ' ' + std::to_string(i % 3 + 1);
    if (i <= 3000) points += " 1";
  }
  const std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n#" + std::string(700000, 'c') +
                           "\nf 1 2 3\n" + face + "\ng long \\\n" + std::string(300000, ' ') +
                           "\\\nname\n" + polyline + "\n" + points + "\nf 3 2 1\n" + face;
  TempDir dir;
  std::vector<ParseResult> results;
  results.push_back(FromText(text, Full()));
  for (const std::uint64_t threads : {1u, 2u, 5u, 12u}) {
    results.push_back(FromFile(dir, text, threads, Full()));
  }
  for (const ParseResult& result : results) {
    ASSERT_EQ(ErrorText(result), "ok");
    EXPECT_EQ(ResultDifference(result, results[0]), "");
    ASSERT_EQ(result.shapes.size(), 2u);
    const Mesh& first = result.shapes[0].mesh;
    ASSERT_EQ(first.num_face_vertices.size, 2u);
    EXPECT_EQ(first.num_face_vertices[0], 3);
    EXPECT_EQ(first.num_face_vertices[1], 0);
    ASSERT_EQ(first.num_face_vertices_wide.size, 2u);
    EXPECT_EQ(first.num_face_vertices_wide[0], 3u);
    EXPECT_EQ(first.num_face_vertices_wide[1], std::uint32_t{kCorners});
    EXPECT_EQ(first.FaceVertexCount(1), std::uint32_t{kCorners});
    EXPECT_EQ(first.indices.size, 3u + kCorners);
    EXPECT_EQ(first.indices[3 + kCorners - 1].position_index, kCorners % 3);

    const Shape& second = result.shapes[1];
    // The blank before each backslash, the one each join adds and the long line's own.
    EXPECT_TRUE(second.name == "long" + std::string(300003, ' ') + "name");
    ASSERT_EQ(second.lines.num_line_vertices.size, 1u);
    EXPECT_EQ(second.lines.num_line_vertices[0], 2000);
    EXPECT_EQ(second.points.indices.size, 3000u);
    EXPECT_EQ(second.mesh.FaceVertexCount(0), 3u);
    EXPECT_EQ(second.mesh.FaceVertexCount(1), std::uint32_t{kCorners});
  }
  // A shape whose faces all fit a byte has no wide counts.
  const ParseResult small = FromText("v 0 0 0\nf 1 1 1", Full());
  EXPECT_TRUE(small.shapes[0].mesh.num_face_vertices_wide.empty());
}

// Lines that span whole ranges: the workers of those ranges own nothing, the owner reads
// the line once, and every plan gives the stream's result.
TEST(FullGrammar, LinesOverSeveralRanges) {
  const std::string text = "v 0 0 0\n#" + std::string(3000000, 'c') + " \\\nstill a comment\n" +
                           "f 1 1 1\nv 1 1 1 # " + std::string(2500000, 'w') + "\nf 2 2 2\n" +
                           "vp \\\n" + std::string(1500000, ' ') + "1\nf -1 -1 -1";
  TempDir dir;
  const ParseResult expected = FromText(text, Full());
  ASSERT_EQ(ErrorText(expected), "ok");
  EXPECT_EQ(Notices(expected), "vp 16 1 @7");
  ASSERT_EQ(expected.shapes.size(), 1u);
  EXPECT_EQ(expected.shapes[0].mesh.num_face_vertices.size, 3u);
  for (const std::uint64_t threads : {1u, 2u, 7u, 15u}) {
    SCOPED_TRACE(threads);
    const ParseResult result = FromFile(dir, text, threads, Full());
    EXPECT_EQ(ResultDifference(result, expected), "");
    EXPECT_EQ(Notices(result), Notices(expected));
  }
}

// One bad statement of each kind, and text that parses alike without those lines.
struct SkipCase {
  const char* bad;         // the lines to skip
  ErrorCode code;
};

const SkipCase kBadStatements[] = {
    {"v 1 2 x", ErrorCode::ObjectFileParseError},
    {"v 1 2", ErrorCode::ObjectFileParseError},
    {"vt", ErrorCode::ObjectFileParseError},
    {"vt 1 2 3 4", ErrorCode::ObjectFileParseError},
    {"vn 0 1", ErrorCode::ObjectFileParseError},
    {"f 1 2", ErrorCode::PolygonTooFewIndices},
    {"f 1 2 0", ErrorCode::IndexOutOfBounds},
    {"f 1/1 2/x 3", ErrorCode::ObjectFileParseError},
    {"f 1/// 2 3", ErrorCode::ObjectFileParseError},
    {"f 1 2 3 4 99999999999", ErrorCode::ObjectFileParseError},
    {"l 1", ErrorCode::PolygonTooFewIndices},
    {"l 1//2 2//2", ErrorCode::ObjectFileParseError},
    {"p", ErrorCode::PolygonTooFewIndices},
    {"p 1/1", ErrorCode::ObjectFileParseError},
    {"s", ErrorCode::ObjectFileParseError},
    {"s x", ErrorCode::ObjectFileParseError},
};

TEST(FullGrammar, SkippedBadStatementsLeaveExactlyTheGoodOnes) {
  const std::string good_head = "v 0 0 0\nv 1 0 0\nvt 0 0\nvn 0 0 1\n";
  const std::string good_tail = "v 0 1 0\nf -1 -2 -3\nf 1/1/1 2/1/1 3/1/1\nl 1 2 3\np 1 2\ns 4\nf 3 2 1\n";
  TempDir dir;
  for (const SkipCase& c : kBadStatements) {
    SCOPED_TRACE(c.bad);
    const std::string text = good_head + c.bad + "\n" + good_tail + c.bad + " # again\n";
    const ParseResult expected = FromText(good_head + good_tail);
    ASSERT_FALSE(expected.error.code);
    // Under "raise" the first bad line fails the parse, in either grammar.
    const ParseResult raised = FromText(text, Full());
    EXPECT_EQ(raised.error.code, c.code);
    EXPECT_EQ(raised.error.line_num, 5u);
    EXPECT_EQ(raised.error.line, c.bad);

    for (const ParseResult& skipped :
         {FromText(text, Full(true)), FromFile(dir, text, 1, Full(true))}) {
      EXPECT_EQ(ErrorText(skipped), "ok");
      EXPECT_EQ(ResultDifference(skipped, expected), "");
      ASSERT_EQ(skipped.notices.size(), 1u);
      EXPECT_EQ(skipped.notices[0].code, c.code);
      EXPECT_EQ(skipped.notices[0].line, c.bad);
      EXPECT_EQ(skipped.notices[0].line_num, 5u);
      EXPECT_EQ(skipped.notices[0].count, 2u);
    }
  }
}

TEST(FullGrammar, SkippedStatementsOnEveryPlan) {
  std::string text, plain;
  for (int i = 0; i < 40000; ++i) {
    const std::string good = "v " + std::to_string(i) + " 0 0\nf -1 -1 -1\n";
    text += good + (i % 3 == 0 ? "f 1 x 2\n" : "vt 1 2 3 4\n");
    plain += good;
  }
  TempDir dir;
  const ParseResult expected = FromText(plain);
  for (const std::uint64_t threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    const ParseResult result = FromFile(dir, text, threads, Full(true));
    EXPECT_EQ(ResultDifference(result, expected), "");
    EXPECT_EQ(Notices(result), "f 1 13334 @3; vt 1 26666 @6");
  }
  // Without skipping, the first bad line fails on every plan.
  for (const std::uint64_t threads : {1u, 3u}) {
    EXPECT_EQ(ErrorText(FromFile(dir, text, threads, Full())), "1 @3 'f 1 x 2'");
  }
}

// Garbage bytes and garbage with line feeds: the same result (or error) on every plan,
// and with skip_bad_statements always a success.
TEST(FullGrammar, GarbageGivesOneResultOnEveryPlan) {
  std::mt19937 random(20261219);
  std::string text;
  const char alphabet[] = "vtnfpslog# /\\\r\n0123456789.-e\t";
  while (text.size() < 3 * 262144 + 50000) {
    const auto r = random();
    text.push_back(r % 5 == 0 ? static_cast<char>(r >> 8)
                              : alphabet[(r >> 8) % (sizeof alphabet - 1)]);
  }
  TempDir dir;
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    const ParseResult one = FromFile(dir, text, 1, Full(skip));
    if (skip) {
      EXPECT_EQ(ErrorText(one), "ok");
    }
    for (const std::uint64_t threads : {2u, 3u, 8u}) {
      const ParseResult many = FromFile(dir, text, threads, Full(skip));
      EXPECT_EQ(ResultDifference(one, many), "");
      EXPECT_EQ(Notices(one), Notices(many));
    }
  }
}

// Failures that are no statement's own still fail with skip_bad_statements.
TEST(FullGrammar, MaterialFailuresAreNotSkipped) {
  // (Several "mtllib" values are no failure of the full grammar: every library loads.)
  std::istringstream stream("mtllib a.mtl\nmtllib b.mtl\nv 0 0 0");
  const ParseResult result = ParseStream(
      stream, MaterialLibrary::FromText("newmtl m\nKd 1 zero 0\n", LoadPolicy::Mandatory),
      Full(true));
  EXPECT_EQ(result.error.code, ErrorCode::MaterialFileParseError);
}

TEST(FullGrammar, MaterialNamesAreTrimmedAndLoseTheirComment) {
  std::istringstream stream(
      "mtllib  lib.mtl  # the library\nv 0 0 0\nusemtl  red # paint\nf 1 1 1\n"
      "usemtl\tmat#1 \nf 1 1 1");
  const ParseResult result = ParseStream(
      stream, MaterialLibrary::FromText("newmtl red\nnewmtl mat#1\n"), Full());
  ASSERT_EQ(ErrorText(result), "ok");
  ASSERT_EQ(result.shapes.size(), 1u);
  const Mesh& mesh = result.shapes[0].mesh;
  ASSERT_EQ(mesh.material_ids.size, 2u);
  EXPECT_EQ(mesh.material_ids[0], 0);
  EXPECT_EQ(mesh.material_ids[1], 1);
}

// The default grammar of ParseFile and ParseStream is still the specified one.
// A stream of prefix, then `count` copies of `fill`, then suffix, made as it is read.
class GeneratedInput : public std::streambuf {
 public:
  GeneratedInput(std::string prefix, char fill, std::uint64_t count, std::string suffix)
      : prefix_(std::move(prefix)), suffix_(std::move(suffix)), fill_(fill), left_(count) {
    setg(prefix_.data(), prefix_.data(), prefix_.data() + prefix_.size());
  }

 protected:
  int_type underflow() override {
    if (left_ != 0) {
      const std::uint64_t n = left_ < sizeof(block_) ? left_ : sizeof(block_);
      std::memset(block_, fill_, sizeof(block_));
      left_ -= n;
      setg(block_, block_, block_ + n);
    } else if (!suffix_done_) {
      suffix_done_ = true;
      setg(suffix_.data(), suffix_.data(), suffix_.data() + suffix_.size());
      if (suffix_.empty()) return traits_type::eof();
    } else {
      return traits_type::eof();
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string prefix_, suffix_;
  char fill_;
  std::uint64_t left_;
  bool suffix_done_ = false;
  char block_[65536];
};

std::uint64_t PeakResidentBytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// A huge line the parser does not read (a comment, a skipped statement, bytes such as a
// device of zeros delivers) takes memory of its notice's size, not of the line; the
// notice quotes the line's start as it would a short one.
TEST(FullGrammar, HugeUnusedLinesTakeNoMemoryOfTheirSize) {
  constexpr std::uint64_t kBytes = 256ull << 20;
  struct Case {
    const char* prefix;
    char fill;
    const char* notice;
  } cases[] = {
      {"# licence ", 'x', ""},
      {"vw ", '7', "vw 16 1 @1"},
      {"", '\0', "16 1 @1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::uint64_t before = PeakResidentBytes();
    GeneratedInput input(c.prefix, c.fill, kBytes, "\nv 1 2 3\n");
    std::istream stream(&input);
    const ParseResult result = ParseStream(stream, MaterialLibrary::Ignored(), Full());
    ASSERT_EQ(ErrorText(result), "ok");
    EXPECT_EQ(result.attributes.positions.size, 3u);
    std::string notices = Notices(result);
    if (c.fill == '\0' && !notices.empty()) notices.erase(0, notices.find(' ') + 1);
    EXPECT_EQ(notices, c.notice);
    if (!result.notices.empty()) {
      EXPECT_EQ(result.notices[0].line.size(), detail::kMaxNoticeLine);
      EXPECT_EQ(result.notices[0].line.substr(0, std::strlen(c.prefix)), c.prefix);
    }
    EXPECT_LT(PeakResidentBytes() - before, kBytes / 4);
  }
}

// Faces about the widest a byte counts, some refused by the first reading after 255 corners
// (a wider face, a comment after them), among narrow ones: each keeps its corners in order
// (relative indices: every copy's faces use its own three vertices).
TEST(FullGrammar, FacesAroundTheByteCountOnEveryPlan) {
  auto face = [](int corners, const char* after) {
    std::string line = "f";
    for (int i = 0; i < corners; ++i) line += " -" + std::to_string(3 - i % 3);
    return line + after + "\n";
  };
  const std::string unit = "v 0 0 0\nv 1 0 0\nv 0 1 0\n" + face(255, "") + face(255, " # c") +
                           face(3, "") + face(256, "") + face(300, " # c") + face(4, "");
  const std::vector<std::uint32_t> counts = {255, 255, 3, 256, 300, 4};
  std::uint64_t copies = 0;
  const std::string text = Repeated(unit, 3 * 262144 + 50000, &copies);
  TempDir dir;
  for (const std::uint64_t threads : {1u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    const ParseResult result = FromFile(dir, text, threads, Full());
    ASSERT_EQ(ErrorText(result), "ok");
    ASSERT_EQ(result.shapes.size(), 1u);
    const Mesh& mesh = result.shapes[0].mesh;
    ASSERT_EQ(mesh.num_face_vertices.size, copies * counts.size());
    std::uint64_t corner = 0;
    bool in_order = true;
    for (std::uint64_t f = 0; f < mesh.num_face_vertices.size; ++f) {
      const std::uint32_t count = counts[f % counts.size()];
      ASSERT_EQ(mesh.FaceVertexCount(f), count) << f;
      for (std::uint32_t i = 0; i < count; ++i, ++corner) {
        const int expected = static_cast<int>(f / counts.size() * 3 + i % 3);
        in_order = in_order && mesh.indices[corner].position_index == expected;
      }
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(corner, mesh.indices.size);
  }
}

TEST(FullGrammar, SpecifiedGrammarStillRefusesTheFullGrammarsConstructs) {
  struct Case {
    const char* text;
    ErrorCode code;
  };
  const Case cases[] = {
      {"v 0 0 0 # first", ErrorCode::ObjectFileParseError},
      {"v 1 2 3 0.5", ErrorCode::ObjectFileParseError},
      {"vt 0.6", ErrorCode::ObjectFileParseError},
      {"v 0 0 0\nf 1// 1// 1//", ErrorCode::ObjectFileParseError},
      {"v 0 0 0\nf 1 1 \\\n1", ErrorCode::ObjectFileParseError},
      {"\xEF\xBB\xBFv 0 0 0", ErrorCode::ObjectFileParseError},
      {"g", ErrorCode::ObjectFileParseError},
      {"cstype bezier", ErrorCode::ObjectFileParseError},
      {"vp 0.5", ErrorCode::ObjectFileParseError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FromText(c.text).error.code, c.code);
    EXPECT_EQ(ErrorText(FromText(c.text, Full())), "ok");
  }
  EXPECT_EQ(FromText("#" + std::string(5000, 'c')).error.code, ErrorCode::LineTooLong);
  std::string face = "v 0 0 0\nf";
  for (int i = 0; i < 256; ++i) face += " 1";
  EXPECT_EQ(FromText(face).error.code, ErrorCode::PolygonTooManyIndices);
  EXPECT_EQ(ErrorText(FromText(face, Full())), "ok");
  // skip_bad_statements has no effect on the specified grammar.
  ParseOptions skip;
  skip.skip_bad_statements = true;
  EXPECT_EQ(FromText("v 1 2 x", skip).error.code, ErrorCode::ObjectFileParseError);
}

}  // namespace
}  // namespace korvex
