// Fuzzes the block ranges of ParseFile: copies of the input are embedded in a file just
// over 1 MiB so that they straddle every range boundary at fuzzer-chosen offsets, and the
// file is parsed with 2 to 8 planned threads. The result must equal the one-range parse.
// A header bit selects the full grammar (lines of any length, continued lines, notices,
// which must agree too), another one with skip_bad_statements. The material library is
// none, a supplied text, or files beside the OBJ file (found next to it, or along search
// paths, optionally beneath a material root), which the parse loads as it goes. Another
// header bit compares the scenes of the file (one range and several, and of its text).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <istream>
#include <streambuf>
#include <string>
#include <system_error>

#include "korvex/korvex.h"
#include "korvex/scene.h"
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

// Header bytes in front of the payload: 0 flags, 1 threads, 2-5 the shifts of the
// copies, 6 the length of the tail, 7 the material library of the files.
constexpr std::size_t kHeader = 8;
// Bits of header byte 0.
constexpr std::uint8_t kSuppliedMtl = 1;     // String library instead of the one of byte 7
constexpr std::uint8_t kMandatory = 2;       // ... with the Mandatory policy
constexpr std::uint8_t kPayloadAtEnd = 4;    // the last copy ends the file, line feed or not
constexpr std::uint8_t kCompareStream = 8;   // also compare with ParseStream of the text
constexpr std::uint8_t kFullGrammar = 16;    // Grammar::Full
constexpr std::uint8_t kSkipBad = 32;        // ... with skip_bad_statements
constexpr std::uint8_t kLongPayload = 64;    // ... the payload's first line over a block
// Header byte 7, when the library is not supplied: bits 0-1 the kind (0, 1 ignored; 2
// the default, next to the OBJ file; 3 search paths), bit 2 a material root (the OBJ
// file's directory), bit 3 a size limit that the larger libraries exceed. Bit 4 loads
// scenes instead (LoadSceneFile, what meshload.load runs: the libraries next to the file,
// ignored for kinds 0 and 1, Required with kMandatory, else Optional), bit 5 with
// triangulation.
constexpr std::uint8_t kKindMask = 3;
constexpr std::uint8_t kDefaultKind = 2;
constexpr std::uint8_t kSearchPathKind = 3;
constexpr std::uint8_t kMaterialRoot = 4;
constexpr std::uint8_t kSmallLimit = 8;
constexpr std::uint8_t kScene = 16;
constexpr std::uint8_t kTriangulate = 32;

constexpr const char* kMtl =
    "newmtl a\nKd 1 0 0\nmap_Kd -s 2 2 -clamp on a b.png\nnewmtl b\nKd 0 1 0\nd 0.5\n";

// Valid filler lines: every face refers to the last three vertices, so any prefix of the
// filler that ends at a line end parses whatever came before it. Long comments with a
// few statements between them: the statements carry vertices, materials, smoothing
// groups and shapes across the ranges, and the comments cost little to read, so that
// the fuzzer spends its time on the payload.
std::string MakeFiller() {
  std::string filler = "mtllib pad.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\n";
  const std::string comment = "#" + std::string(8000, '.') + "\n";
  for (int k = 0; filler.size() < 1100000; ++k) {
    filler += "v " + std::to_string(k) + ".5 -" + std::to_string(k % 97) + " 1e-3\n";
    filler += "vt 0.25 0.75\nvn 0 1 0\nf -3/-1/-1 -2/-1/-1 -1/-1/-1\n";
    if (k % 3 == 0) filler += "l -1 -2 -3\np -2\n";
    if (k % 5 == 0) filler += k % 10 == 0 ? "usemtl a\n" : "usemtl b\n";
    if (k % 7 == 0) filler += "s " + std::to_string(k % 5) + "\n";
    if (k % 11 == 0) filler += "v 0.5 0.5 0.5 0.1 0.2 0.3\n";
    if (k % 13 == 0) filler += "g filler " + std::to_string(k) + "\n";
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

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) Fail(kWhere, "cannot write " + path.string());
}

// A directory of its own holding the OBJ file, rewritten for every input, and the
// material libraries it may name; removed at exit, and by the next run when a crash left
// it behind:
//   obj/scratch.obj     the OBJ file
//   obj/pad.mtl         materials a and b (the filler's "mtllib")
//   obj/two.mtl         materials b and c
//   obj/broken.mtl      a statement that does not parse
//   obj/large.mtl       over the small size limit
//   obj/lib/pad.mtl     material c, found first along the search paths
//   obj/out.mtl         a link to ../outside.mtl, beyond the material root
//   outside.mtl         material a
struct ScratchDirectory {
  std::filesystem::path base;
  std::filesystem::path obj;  // the directory of the OBJ file
  std::filesystem::path file;
  int fd = -1;

  ScratchDirectory() {
    const char* dir = std::getenv("TMPDIR");
    const std::filesystem::path temp = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    RemoveStale(temp);
    std::string pattern =
        (temp / ("korvex-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) Fail(kWhere, "cannot create a scratch directory");
    base = pattern;
    obj = base / "obj";
    std::error_code failed;
    std::filesystem::create_directories(obj / "lib", failed);
    if (failed) Fail(kWhere, "cannot create " + obj.string());
    WriteFile(obj / "pad.mtl", kMtl);
    WriteFile(obj / "two.mtl", "newmtl b\nKd 0 0 1\nnewmtl c\nKs 1 1 1\nmap_Ka ../t.png\n");
    WriteFile(obj / "broken.mtl", "newmtl a\nKd 1 x 0\n");
    WriteFile(obj / "large.mtl", "newmtl a\n#" + std::string(200, '-') + "\nKd 1 1 1\n");
    WriteFile(obj / "lib" / "pad.mtl", "newmtl c\nNs 10\n");
    WriteFile(base / "outside.mtl", "newmtl a\nd 0.25\n");
    std::filesystem::create_symlink("../outside.mtl", obj / "out.mtl", failed);
    if (failed) Fail(kWhere, "cannot create a link in " + obj.string());
    file = obj / "scratch.obj";
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1) Fail(kWhere, "cannot create " + file.string());
  }
  ~ScratchDirectory() {
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  // The directories of fuzzers that are gone (a crash leaves its directory behind).
  static void RemoveStale(const std::filesystem::path& temp) {
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(temp, failed)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("korvex-fuzz-", 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + 12, nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH) {
        std::filesystem::remove_all(entry.path(), failed);
      }
    }
  }

  // Makes the file hold text, writing only the pages that differ from the last text.
  void Write(const std::string& text) {
    constexpr std::size_t kPage = 4096;
    if (ftruncate(fd, static_cast<off_t>(text.size())) != 0) Fail(kWhere, "ftruncate failed");
    for (std::size_t at = 0; at < text.size(); at += kPage) {
      const std::size_t n = std::min(kPage, text.size() - at);
      if (at + n <= written_.size() && written_.compare(at, n, text, at, n) == 0) continue;
      for (std::size_t done = 0; done < n;) {
        const ssize_t wrote = pwrite(fd, text.data() + at + done, n - done,
                                     static_cast<off_t>(at + done));
        if (wrote <= 0) Fail(kWhere, "pwrite failed");
        done += static_cast<std::size_t>(wrote);
      }
    }
    written_.assign(text);
  }

 private:
  std::string written_;  // what the file holds
};

// Reads a string in place, where an istringstream would copy it.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(const std::string& text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// The library of the file parse, and one that the stream parse of the same text reads
// the same way (a stream has no directory: its search paths are absolute).
struct Libraries {
  MaterialLibrary file;
  MaterialLibrary stream;
};

Libraries ChooseLibraries(const std::uint8_t* header, const ScratchDirectory& scratch) {
  const auto policy = (header[0] & kMandatory) ? korvex::LoadPolicy::Mandatory
                                               : korvex::LoadPolicy::Optional;
  if (header[0] & kSuppliedMtl) {
    const MaterialLibrary text = MaterialLibrary::FromText(kMtl, policy);
    return {text, text};
  }
  const std::uint8_t choice = header[7];
  Libraries libraries;
  switch (choice & kKindMask) {
    case kDefaultKind:
      // Mandatory is the default's own policy: given by leaving it out.
      if (!(header[0] & kMandatory)) libraries.file.policy = policy;
      libraries.stream = MaterialLibrary::FromSearchPaths({scratch.obj}, policy);
      break;
    case kSearchPathKind:
      libraries.file = MaterialLibrary::FromSearchPaths({"lib/missing", "lib", "."}, policy);
      libraries.stream = MaterialLibrary::FromSearchPaths(
          {scratch.obj / "lib/missing", scratch.obj / "lib", scratch.obj}, policy);
      break;
    default:
      return {MaterialLibrary::Ignored(), MaterialLibrary::Ignored()};
  }
  for (MaterialLibrary* library : {&libraries.file, &libraries.stream}) {
    if (choice & kMaterialRoot) library->material_root = scratch.obj;
    if (choice & kSmallLimit) library->max_library_bytes = 100;
  }
  return libraries;
}

// Builds the file: filler, then four copies of the payload, copy k starting shift_k
// bytes before the boundary of block k (the only places where ranges start for a file of
// five blocks), then filler up to just over 1 MiB.
// text keeps its capacity from one input to the next.
void BuildFile(const std::uint8_t* header, const std::string& payload, std::string& text) {
  const bool at_end = header[0] & kPayloadAtEnd;
  const std::string& copy = payload;
  text.clear();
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
      return;
    }
    text += copy;
    if (copy.empty() || copy.back() != '\n') text += '\n';
  }
  const std::uint64_t total = 1048577 + header[6] * 29u;
  if (text.size() < total) AppendFiller(text, total - text.size());
}

korvex::SceneOptions ChooseSceneOptions(const std::uint8_t* header,
                                        const ScratchDirectory& scratch) {
  korvex::SceneOptions options;
  const std::uint8_t choice = header[7];
  options.triangulate = (choice & kTriangulate) != 0;
  if ((choice & kKindMask) < kDefaultKind) {
    options.materials = korvex::MaterialPolicy::Ignore;
  } else if (header[0] & kMandatory) {
    options.materials = korvex::MaterialPolicy::Required;
  }
  if (choice & kMaterialRoot) options.material_root = scratch.obj;
  if (choice & kSmallLimit) options.max_library_bytes = 100;
  if (header[0] & kFullGrammar) {
    options.skip_bad_statements = (header[0] & kSkipBad) != 0;
  } else {
    options.grammar = korvex::Grammar::Specified;
  }
  return options;
}

// The scenes of the file loaded on one range and on several must be the same, and the
// same as the one of its text.
void CheckScenes(const std::uint8_t* header, const ScratchDirectory& scratch,
                 const std::string& text, std::uint64_t threads) {
  korvex::SceneOptions options = ChooseSceneOptions(header, scratch);
  options.max_threads = 1;
  const korvex::Scene one = korvex::LoadSceneFile(scratch.file, options);
  options.max_threads = threads;
  const korvex::Scene many = korvex::LoadSceneFile(scratch.file, options);
  for (const korvex::Scene* scene : {&one, &many}) {
    if (scene->error.code && (scene->attributes.positions.size != 0 ||
                              scene->face_offsets.size != 0 || !scene->shapes.empty() ||
                              !scene->materials.empty())) {
      Fail(kWhere, "a failed scene carries data");
    }
    if (scene->error.line_num != 0 && scene->error_path.empty() &&
        options.grammar == korvex::Grammar::Full &&
        !korvex::fuzzing::IsFullGrammarLine(text, scene->error.line_num, scene->error.line)) {
      Fail(kWhere, "scene error line text is not line " + std::to_string(scene->error.line_num));
    }
    for (const korvex::ParseNotice& notice : scene->notices) {
      if (notice.line_num != 0 && options.grammar == korvex::Grammar::Full &&
          !korvex::fuzzing::IsFullGrammarLine(text, notice.line_num, notice.line)) {
        Fail(kWhere, "scene notice line text is not line " + std::to_string(notice.line_num));
      }
    }
  }
  std::string why = korvex::fuzzing::SceneDifference(one, many);
  if (!why.empty()) {
    Fail(kWhere, "scenes of one range and " + std::to_string(threads) + " threads differ: " + why);
  }
  if (header[0] & kCompareStream) {
    options.max_threads = 1;
    const korvex::Scene from_text = korvex::LoadSceneText(text, scratch.obj, options);
    why = korvex::fuzzing::SceneDifference(one, from_text);
    if (!why.empty()) Fail(kWhere, "scenes of the file and of its text differ: " + why);
  }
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

  static ScratchDirectory scratch;
  const Libraries libraries = ChooseLibraries(header, scratch);
  const MaterialLibrary& library = libraries.file;
  const bool files = library.kind == korvex::MaterialLibraryKind::Default ||
                     library.kind == korvex::MaterialLibraryKind::SearchPaths;

  korvex::ParseOptions options;
  const bool full = (header[0] & kFullGrammar) != 0;
  if (full) {
    options.grammar = korvex::Grammar::Full;
    options.skip_bad_statements = (header[0] & kSkipBad) != 0;
  }
  std::string body = payload;
  if (full && (header[0] & kLongPayload) && !payload.empty()) {
    // The first line repeated to longer than a block, so that it crosses a range start;
    // a payload without a line feed is one line (a face of many corners, say).
    const std::string first = payload.substr(0, payload.find('\n'));
    if (!first.empty()) {
      body.clear();
      while (body.size() < kBlock + 1000) body += first;
      body.append(payload, first.size(), std::string::npos);
    }
  }

  static std::string text;
  BuildFile(header, body, text);
  scratch.Write(text);

  if (header[7] & kScene) {
    CheckScenes(header, scratch, text, threads);
    return 0;
  }

  const ParseResult one =
      korvex::detail::ParseFileWithThreads(scratch.file, library, 1, options);
  const ParseResult many =
      korvex::detail::ParseFileWithThreads(scratch.file, library, threads, options);
  for (const ParseResult* result : {&one, &many}) {
    const std::string why = korvex::fuzzing::CheckInvariants(*result, full);
    if (!why.empty()) Fail(kWhere, why);
    // A library file that cannot be read fails with the file system's or the stream's
    // code (EFBIG past the size limit, ENAMETOOLONG for a long name, ...).
    const std::error_category& category = result->error.code.category();
    if (result->error.code.value() != 0 && category != korvex::korvex_error_category() &&
        !(files && (category == std::system_category() ||
                    category == std::iostream_category()))) {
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
    TextBuffer buffer(text);
    std::istream stream(&buffer);
    const ParseResult streamed = korvex::ParseStream(stream, libraries.stream, options);
    // Both are one range read in file order: no difference is explained here.
    why = korvex::fuzzing::ResultDifference(one, streamed);
    if (why.empty()) why = korvex::fuzzing::NoticeDifference(one, streamed);
    if (!why.empty()) Fail(kWhere, "file and stream parses differ: " + why);
  }
  return 0;
}
