// Fuzzes the block ranges of ParseFile: copies of the input are embedded in a file just
// over 1 MiB so that they straddle every range boundary at fuzzer-chosen offsets, and the
// file is parsed with 2 to 8 planned threads. The result must equal the one-range parse.
// A header bit selects the full grammar (lines of any length, continued lines, notices,
// which must agree too), another one with skip_bad_statements.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "korvex/korvex.h"
#include "pipeline/driver.h"
#include "result_checks.h"

namespace {

using korvex::ErrorCode;
using korvex::MaterialLibrary;
using korvex::ParseResult;
using korvex::fuzzing::CodeText;
using korvex::fuzzing::Fail;

constexpr const char* kWhere = "fuzz_obj_file";
constexpr std::uint64_t kBlock = 262144;

// Header bytes in front of the payload.
constexpr std::size_t kHeader = 8;
// Bits of header byte 0.
constexpr std::uint8_t kSuppliedMtl = 1;     // String library instead of Ignore
constexpr std::uint8_t kMandatory = 2;       // ... with the Mandatory policy
constexpr std::uint8_t kPayloadAtEnd = 4;    // the last copy ends the file, line feed or not
constexpr std::uint8_t kCompareStream = 8;   // also compare with ParseStream of the text
constexpr std::uint8_t kFullGrammar = 16;    // Grammar::Full
constexpr std::uint8_t kSkipBad = 32;        // ... with skip_bad_statements
constexpr std::uint8_t kLongPayload = 64;    // ... the payload repeated to over a block

constexpr const char* kMtl =
    "newmtl a\nKd 1 0 0\nmap_Kd -s 2 2 -clamp on a b.png\nnewmtl b\nKd 0 1 0\nd 0.5\n";

// Valid filler lines: every face refers to the last three vertices, so any prefix of the
// filler that ends at a line end parses whatever came before it. Mostly long comments,
// which cost little to parse, so that the fuzzer spends its time near the payload.
std::string MakeFiller() {
  std::string filler = "mtllib pad.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\n";
  const std::string comment = "#" + std::string(500, '.') + "\n";
  for (int k = 0; filler.size() < 1100000; ++k) {
    filler += "v " + std::to_string(k) + ".5 -" + std::to_string(k % 97) + " 1e-3\n";
    filler += "vt 0.25 0.75\nvn 0 1 0\nf -3/-1/-1 -2/-1/-1 -1/-1/-1\n";
    if (k % 10 == 0) filler += "l -1 -2 -3\np -2\n";
    if (k % 31 == 0) filler += k % 62 == 0 ? "usemtl a\n" : "usemtl b\n";
    if (k % 49 == 0) filler += "s " + std::to_string(k % 5) + "\n";
    if (k % 97 == 0) filler += "v 0.5 0.5 0.5 0.1 0.2 0.3\n";
    filler += comment;
  }
  return filler;
}

const std::string& Filler() {
  static const std::string filler = MakeFiller();
  return filler;
}

// Appends exactly n bytes of whole valid lines (n may be 0).
void AppendFiller(std::string& out, std::size_t n) {
  const std::string& filler = Filler();
  if (n == 0) return;
  // The longest filler prefix that ends at a line end and leaves room for one comment.
  std::size_t take = 0;
  if (n > 64) {
    take = filler.rfind('\n', n - 64);
    take = take == std::string::npos ? 0 : take + 1;
  }
  out.append(filler, 0, take);
  const std::size_t rest = n - take;
  if (rest == 1) {
    out += '\n';
  } else {
    out += '#';
    out.append(rest - 2, 'x');
    out += '\n';
  }
}

// The file, written afresh for every input. Unlinked at once, so nothing is left behind
// even when the fuzzer aborts; ParseFile reaches it through /proc/self/fd.
struct ScratchFile {
  int fd = -1;
  std::string path;

  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                          "/korvex-fuzz-XXXXXX";
    fd = mkstemp(pattern.data());
    if (fd == -1) Fail(kWhere, "cannot create a scratch file");
    unlink(pattern.c_str());
    path = "/proc/self/fd/" + std::to_string(fd);
  }

  void Write(const std::string& text) const {
    if (ftruncate(fd, 0) != 0) Fail(kWhere, "ftruncate failed");
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = pwrite(fd, text.data() + done, text.size() - done,
                               static_cast<off_t>(done));
      if (n <= 0) Fail(kWhere, "pwrite failed");
      done += static_cast<std::size_t>(n);
    }
  }
};

// Builds the file: filler, then four copies of the payload, copy k starting shift_k
// bytes before the boundary of block k (the only places where ranges start for a file of
// five blocks), then filler up to just over 1 MiB.
std::string BuildFile(const std::uint8_t* header, const std::string& payload) {
  const bool at_end = header[0] & kPayloadAtEnd;
  const std::string& copy = payload;
  std::string text;
  text.reserve(1200000);
  for (int k = 1; k <= 4; ++k) {
    const std::uint64_t shift = header[2 + k - 1] * 37u % (copy.size() + 2);
    const std::uint64_t boundary = k * kBlock;
    const std::uint64_t start = boundary > shift ? boundary - shift : 0;
    if (text.size() < start) AppendFiller(text, start - text.size());
    const bool last = k == 4;
    if (last && at_end) {
      // Ends the file with the raw payload, so the final line may lack its line feed.
      if (text.size() + copy.size() <= 1048576) {
        AppendFiller(text, 1048577 - text.size() - copy.size());
      }
      text += copy;
      return text;
    }
    text += copy;
    if (copy.empty() || copy.back() != '\n') text += '\n';
  }
  const std::uint64_t total = 1048577 + header[6] * 29u;
  if (text.size() < total) AppendFiller(text, total - text.size());
  return text;
}

// The one difference between a one-range and a multi-range parse that the rules imply:
// of two different "mtllib" names the first in time wins, not the first in file order,
// so the ambiguous statement reported may differ. Both parses fail either way.
bool ExplainedDifference(const ParseResult& one, const ParseResult& many) {
  const auto ambiguous = korvex::make_error_code(ErrorCode::AmbiguousMaterialLibrary);
  if (one.error.code == ambiguous || many.error.code == ambiguous) {
    return one.error.code.value() != 0 && many.error.code.value() != 0;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::uint8_t* header = data;
  const std::string payload(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
  const std::uint64_t threads = 2 + header[1] % 7;

  const MaterialLibrary library =
      (header[0] & kSuppliedMtl)
          ? MaterialLibrary::FromText(kMtl, (header[0] & kMandatory)
                                                ? korvex::LoadPolicy::Mandatory
                                                : korvex::LoadPolicy::Optional)
          : MaterialLibrary::Ignored();

  korvex::ParseOptions options;
  const bool full = (header[0] & kFullGrammar) != 0;
  if (full) {
    options.grammar = korvex::Grammar::Full;
    options.skip_bad_statements = (header[0] & kSkipBad) != 0;
  }
  std::string body = payload;
  if (full && (header[0] & kLongPayload) && !payload.empty()) {
    // One line (or a few) longer than a block, so that it crosses a range start.
    while (body.size() < kBlock + 1000) body += payload;
  }

  static const ScratchFile file;
  const std::string text = BuildFile(header, body);
  file.Write(text);

  const ParseResult one = korvex::detail::ParseFileWithThreads(file.path, library, 1, options);
  const ParseResult many =
      korvex::detail::ParseFileWithThreads(file.path, library, threads, options);
  for (const ParseResult* result : {&one, &many}) {
    const std::string why = korvex::fuzzing::CheckInvariants(*result, full);
    if (!why.empty()) Fail(kWhere, why);
    if (result->error.code.category() != korvex::korvex_error_category() &&
        result->error.code.value() != 0) {
      Fail(kWhere, "unexpected " + CodeText(result->error.code));
    }
    if (result->error.line_num != 0 &&
        (full ? !korvex::fuzzing::IsFullGrammarLine(text, result->error.line_num,
                                                     result->error.line)
              : result->error.line != korvex::fuzzing::ExpectedObjErrorLine(text, result->error))) {
      Fail(kWhere, "error line text is not line " + std::to_string(result->error.line_num));
    }
    for (const korvex::ParseNotice& notice : result->notices) {
      if (!full) Fail(kWhere, "a notice in the specified grammar");
      if (!korvex::fuzzing::IsFullGrammarLine(text, notice.line_num, notice.line)) {
        Fail(kWhere, "notice line text is not line " + std::to_string(notice.line_num));
      }
    }
  }

  std::string why = korvex::fuzzing::ResultDifference(one, many);
  if (why.empty()) why = korvex::fuzzing::NoticeDifference(one, many);
  if (!why.empty() && !ExplainedDifference(one, many)) {
    Fail(kWhere, "one range and " + std::to_string(threads) + " planned threads differ: " + why);
  }

  if (header[0] & kCompareStream) {
    std::istringstream stream(text);
    const ParseResult streamed = korvex::ParseStream(stream, library, options);
    // Both are one range read in file order: no difference is explained here.
    why = korvex::fuzzing::ResultDifference(one, streamed);
    if (why.empty()) why = korvex::fuzzing::NoticeDifference(one, streamed);
    if (!why.empty()) Fail(kWhere, "file and stream parses differ: " + why);
  }
  return 0;
}
