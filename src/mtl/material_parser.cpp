// ParseMaterialText: one pass over an MTL text, line by line, parsed in place.
// Only names and texture file names are copied; a finished material is moved into the
// result. A failing statement on line 1 is skipped, on any later line it ends the parse.
// Under the full grammar what is passed over is counted per kind and becomes one notice
// per kind at the end, so a long library of one foreign statement gives one notice.
#include "mtl/material_parser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/blanks.h"
#include "base/number_parser.h"
#include "mtl/texture_maps.h"
#include "mtl/texture_options.h"

namespace korvex::detail {
namespace {

// When the line [p, end) starts with keyword followed by a space or tab, returns the
// position after that separator (the argument text), else nullptr.
template <std::size_t N>
inline const char* Keyword(const char* p, const char* end, const char (&keyword)[N]) noexcept {
  constexpr std::size_t length = N - 1;
  if (static_cast<std::size_t>(end - p) <= length || std::memcmp(p, keyword, length) != 0 ||
      !IsBlank(p[length])) {
    return nullptr;
  }
  return p + length + 1;
}

// Exactly count numbers and nothing but blanks after them. Each number is stored as soon
// as it is read, so a failing statement may leave its first values behind.
bool ReadNumbers(const char* p, const char* end, float* values, int count) noexcept {
  p = SkipBlanks(p, end);
  for (int i = 0; i < count; ++i) {
    p = ParseFloat(p, end, values[i]);
    if (p == nullptr) return false;
    p = SkipBlanks(p, end);
  }
  return p == end;
}

bool ReadNumber(const char* p, const char* end, float& value) noexcept {
  return ReadNumbers(p, end, &value, 1);
}

// An optional '-', decimal digits, a value in signed 32-bit range, then only blanks.
bool ReadInteger(const char* p, const char* end, std::int32_t& value) noexcept {
  p = SkipBlanks(p, end);
  std::int32_t parsed;
  const std::from_chars_result result = std::from_chars(p, end, parsed, 10);
  if (result.ec != std::errc()) return false;
  value = parsed;
  return SkipBlanks(result.ptr, end) == end;
}

// Every keyword the parser reads besides those of the texture maps; under the full
// grammar a statement with another keyword is skipped, one with these that does not parse
// is an error.
constexpr std::string_view kKeywords[] = {
    "newmtl", "Ka", "Kd", "Ks", "Kt", "Ke", "Km", "Tf", "Tr", "Ns",
    "Ni", "d", "illum", "Pr", "Pm", "Ps", "Pc", "Pcr", "aniso", "anisor",
};

bool IsKnownKeyword(std::string_view word) noexcept {
  return std::find(std::begin(kKeywords), std::end(kKeywords), word) != std::end(kKeywords) ||
         FindTextureMap(word) != nullptr;
}

// The blank-free word at p.
std::string_view FirstWord(const char* p, const char* end) noexcept {
  const char* word_end = p;
  while (word_end != end && !IsBlank(*word_end)) ++word_end;
  return {p, static_cast<std::size_t>(word_end - p)};
}

// Where a comment starts: the first '#' at the start of a word, else end.
const char* CommentStart(const char* first, const char* end) noexcept {
  for (const char* p = first; p != end; ++p) {
    if (*p == '#' && (p == first || IsBlank(p[-1]))) return p;
  }
  return end;
}

// What the full grammar passed over, one entry per kind.
struct SkippedKind {
  enum Kind { Statement, Option, ColourForm, Redefined } kind;
  std::string keyword;  // the statement's keyword, the option, "Ka spectral", a name
  std::string line;     // the first such line
  std::uint64_t line_num;
  std::uint64_t count;
};

// The text of a notice around its keyword, per kind.
struct NoticeText {
  const char* before;
  const char* after;
};
constexpr NoticeText kNoticeTexts[] = {
    {"Unknown statement '", "' skipped"},                                       // Statement
    {"Unknown texture option '", "' skipped with its value; the map is kept"},  // Option
    {"Colour form '", "' not supported; the colour keeps its value"},           // ColourForm
    {"Material '", "' defined again; the first definition of a name is used"},  // Redefined
};
static_assert(std::size(kNoticeTexts) == SkippedKind::Redefined + 1);

std::string NoticeMessage(const SkippedKind& skipped) {
  const NoticeText& text = kNoticeTexts[skipped.kind];
  std::string message = text.before + skipped.keyword + text.after;
  message += " (line " + std::to_string(skipped.line_num);
  if (skipped.count > 1) message += ", " + std::to_string(skipped.count) + " times in all";
  return message + ").";
}

class MaterialTextParser {
 public:
  explicit MaterialTextParser(Grammar grammar) : full_(grammar == Grammar::Full) {}

  ParseMaterialsResult Parse(const char* text, std::uint64_t size) {
    const char* position = text;
    const char* const text_end = text + size;
    if (full_ && size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) position += 3;
    std::uint64_t line_num = 0;
    while (position != text_end) {
      const char* line = position;
      const char* line_end = static_cast<const char*>(
          std::memchr(position, '\n', static_cast<std::size_t>(text_end - position)));
      if (line_end == nullptr) {
        line_end = text_end;
        position = text_end;
      } else {
        position = line_end + 1;
      }
      if (line_end != line && line_end[-1] == '\r') --line_end;  // only one
      ++line_num;

      const char* first = SkipBlanks(line, line_end);
      const char* last = TrimTrailingBlanks(first, full_ ? CommentStart(first, line_end) : line_end);
      if (first == last || *first == '#') continue;

      line_ = std::string_view(line, static_cast<std::size_t>(line_end - line));
      line_num_ = line_num;
      if (Statement(first, last)) continue;
      if (full_) {
        const std::string_view keyword = FirstWord(first, last);
        if (!IsKnownKeyword(keyword)) {
          Skipped(SkippedKind::Statement, keyword);
          continue;
        }
      }
      if (line_num != 1) {
        ParseMaterialsResult failed;
        failed.error.code = make_error_code(ErrorCode::MaterialFileParseError);
        failed.error.line.assign(line, static_cast<std::size_t>(line_end - line));
        failed.error.line_num = line_num;
        return failed;
      }
    }
    if (!current_.name.empty()) result_.materials.push_back(std::move(current_));
    for (const SkippedKind& skipped : skipped_) {
      MaterialNotice notice;
      notice.message = NoticeMessage(skipped);
      // A colour form names its statement ("Ka" of "Ka spectral"), a name defined again
      // its "newmtl".
      notice.keyword = skipped.kind == SkippedKind::Redefined
                           ? "newmtl"
                           : skipped.keyword.substr(0, skipped.keyword.find(' '));
      notice.line = skipped.line;
      notice.line_num = skipped.line_num;
      result_.notices.push_back(std::move(notice));
    }
    if (others_ != 0) {
      MaterialNotice notice;
      notice.message = std::to_string(others_) + " more statements or options of " +
                       "other kinds skipped.";
      result_.notices.push_back(std::move(notice));
    }
    return std::move(result_);
  }

 private:
  // One trimmed, non-empty, non-comment line. Returns false when it does not parse.
  bool Statement(const char* p, const char* end) {
    Material& m = current_;
    const char* arg;
    switch (*p) {
      case 'n':
        // "newmtl" needs a space; a tab separates it under the full grammar only.
        if (end - p > 7 && std::memcmp(p, "newmtl", 6) == 0 &&
            (p[6] == ' ' || (full_ && p[6] == '\t'))) {
          NewMaterial(SkipBlanks(p + 7, end), end);
          return true;
        }
        return TextureStatement(p, end);  // norm
      case 'K':
        if ((arg = Keyword(p, end, "Ka"))) return Colour("Ka", arg, end, m.ambient);
        if ((arg = Keyword(p, end, "Kd"))) return Colour("Kd", arg, end, m.diffuse);
        if ((arg = Keyword(p, end, "Ks"))) return Colour("Ks", arg, end, m.specular);
        if ((arg = Keyword(p, end, "Kt"))) return Colour("Kt", arg, end, m.transmission_filter);
        if ((arg = Keyword(p, end, "Ke"))) return Colour("Ke", arg, end, m.emissive);
        return Keyword(p, end, "Km") != nullptr;  // accepted, has no field
      case 'T':
        if ((arg = Keyword(p, end, "Tf"))) return Colour("Tf", arg, end, m.transmission_filter);
        if ((arg = Keyword(p, end, "Tr"))) return Transparency(arg, end);
        return false;
      case 'N':
        if ((arg = Keyword(p, end, "Ns"))) return ReadNumber(arg, end, m.specular_exponent);
        if ((arg = Keyword(p, end, "Ni"))) return ReadNumber(arg, end, m.optical_density);
        return false;
      case 'd':
        if ((arg = Keyword(p, end, "d"))) return Dissolve(arg, end);
        return TextureStatement(p, end);  // disp
      case 'i':
        if ((arg = Keyword(p, end, "illum"))) return ReadInteger(arg, end, m.illumination_model);
        return false;
      case 'P':
        if ((arg = Keyword(p, end, "Pr"))) return ReadNumber(arg, end, m.roughness);
        if ((arg = Keyword(p, end, "Pm"))) return ReadNumber(arg, end, m.metallic);
        if ((arg = Keyword(p, end, "Ps"))) return ReadNumber(arg, end, m.sheen);
        if ((arg = Keyword(p, end, "Pc"))) return ReadNumber(arg, end, m.clearcoat_thickness);
        if ((arg = Keyword(p, end, "Pcr"))) return ReadNumber(arg, end, m.clearcoat_roughness);
        return false;
      case 'a':
        if ((arg = Keyword(p, end, "aniso"))) return ReadNumber(arg, end, m.anisotropy);
        if ((arg = Keyword(p, end, "anisor"))) return ReadNumber(arg, end, m.anisotropy_rotation);
        return false;
      case 'b':  // bump
      case 'r':  // refl
      case 'm':  // map_*
        return TextureStatement(p, end);
      default:
        return false;
    }
  }

  bool ReadTexture(const char* p, const char* end, std::string& file_name,
                   TextureOption& options) {
    skipped_options_.clear();
    const TextureOptionsResult result = ParseTextureOptions(
        p, static_cast<std::uint64_t>(end - p), options, full_ ? &skipped_options_ : nullptr);
    if (!result.ok) return false;
    file_name.assign(result.file_name.data(), result.file_name.size());
    for (std::string_view option : skipped_options_) Skipped(SkippedKind::Option, option);
    return true;
  }

  // Three numbers; under the full grammar also one (grey), or a "spectral" or "xyz" form,
  // which is passed over.
  bool Colour(const char* keyword, const char* p, const char* end, float (&values)[3]) {
    if (ReadNumbers(p, end, values, 3)) return true;
    if (!full_) return false;
    const char* first = SkipBlanks(p, end);
    const std::string_view form = FirstWord(first, end);
    if (form == "spectral" || form == "xyz") {
      Skipped(SkippedKind::ColourForm, std::string(keyword) + " " + std::string(form));
      return true;
    }
    float grey;
    if (!ReadNumber(first, end, grey)) return false;
    values[0] = values[1] = values[2] = grey;
    return true;
  }

  // Counts one skipped statement of its kind. Every repeated name is one kind (the first
  // is named), and past kMaxKinds other kinds the rest are counted together, so an input of
  // many different foreign statements costs neither quadratic time nor a notice each.
  void Skipped(SkippedKind::Kind kind, std::string_view keyword) {
    std::string key(1, static_cast<char>(kind));
    if (kind != SkippedKind::Redefined) key.append(keyword.data(), keyword.size());
    const auto found = kinds_.find(key);
    if (found != kinds_.end()) {
      ++skipped_[found->second].count;
      return;
    }
    if (skipped_.size() == kMaxKinds) {
      ++others_;
      return;
    }
    kinds_.emplace(std::move(key), skipped_.size());
    skipped_.push_back({kind, std::string(keyword), std::string(line_), line_num_, 1});
  }

  // A texture map statement: a keyword of kTextureMaps (or another spelling of one)
  // followed by a blank.
  bool TextureStatement(const char* p, const char* end) {
    const std::string_view keyword = FirstWord(p, end);
    if (keyword.size() == static_cast<std::size_t>(end - p)) return false;
    const TextureMap* map = FindTextureMap(keyword);
    if (map == nullptr) return false;
    return ReadTexture(p + keyword.size() + 1, end, current_.*map->file,
                       current_.*map->options);
  }

  // "d" wins over "Tr" within one material, whichever comes first.
  bool Dissolve(const char* p, const char* end) {
    float value;
    const char* after = ParseFloat(SkipBlanks(p, end), end, value);
    if (after == nullptr) return false;
    current_.dissolve = value;
    has_dissolve_ = true;
    return SkipBlanks(after, end) == end;
  }

  bool Transparency(const char* p, const char* end) {
    float value;
    const char* after = ParseFloat(SkipBlanks(p, end), end, value);
    if (after == nullptr) return false;
    if (!has_dissolve_) current_.dissolve = 1.0f - value;
    return SkipBlanks(after, end) == end;
  }

  // name runs to the end of the trimmed line and is never empty.
  void NewMaterial(const char* name, const char* end) {
    // Only before the first "newmtl " is the name empty; what was set until then
    // belongs to the first material.
    if (!current_.name.empty()) {
      result_.materials.push_back(std::move(current_));
      current_ = Material();
    }
    current_.name.assign(name, static_cast<std::size_t>(end - name));
    current_.bump_texture_options.channel = 'l';
    if (!result_.material_ids_by_name.try_emplace(current_.name, material_count_).second &&
        full_) {
      Skipped(SkippedKind::Redefined, current_.name);
    }
    ++material_count_;
    has_dissolve_ = false;
  }

  const bool full_;
  ParseMaterialsResult result_;
  Material current_;
  std::int32_t material_count_ = 0;
  bool has_dissolve_ = false;
  std::string_view line_;  // the statement being parsed, for what is skipped
  std::uint64_t line_num_ = 0;
  static constexpr std::size_t kMaxKinds = 64;
  std::vector<SkippedKind> skipped_;
  std::unordered_map<std::string, std::size_t> kinds_;  // kind and keyword to skipped_
  std::uint64_t others_ = 0;  // skipped statements of kinds past kMaxKinds
  SkippedOptions skipped_options_;
};

}  // namespace

ParseMaterialsResult ParseMaterialText(const char* text, std::uint64_t size, Grammar grammar) {
  if (size == 0) return {};
  return MaterialTextParser(grammar).Parse(text, size);
}

}  // namespace korvex::detail
