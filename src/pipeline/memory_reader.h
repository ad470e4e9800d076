// Readers over bytes in memory, and one that keeps what another reader delivers: the
// text of a scene load, and an input that cannot be read twice, for a second pass.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "pipeline/reader.h"

namespace korvex::detail {

// Reads text (not owned, alive while the reader is used) at any offset.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view text) noexcept : text_(text) {
    error = std::error_code(0, std::system_category());
  }
  std::error_code ReadBlock(std::uint64_t offset, std::uint64_t size,
                            char* destination) override {
    offset_ = offset;
    size_ = size;
    destination_ = destination;
    return std::error_code(0, std::system_category());
  }
  ReadResult WaitForResult() override {
    ReadResult result;
    result.error = std::error_code(0, std::system_category());
    if (offset_ >= text_.size()) return result;
    const std::uint64_t left = text_.size() - offset_;
    result.bytes = size_ < left ? size_ : left;
    std::memcpy(destination_, text_.data() + offset_, result.bytes);
    return result;
  }

 private:
  std::string_view text_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  char* destination_ = nullptr;
};

// Passes another reader's blocks on and appends each to text, in the order delivered
// (a single range read from offset 0 upwards, as every input of unknown size is read).
// Unlike the other readers it can throw: std::bad_alloc when text cannot grow.
class RecordingReader final : public Reader {
 public:
  RecordingReader(Reader& source, std::string& text) noexcept : source_(source), text_(text) {
    error = source.error;
  }
  std::error_code ReadBlock(std::uint64_t offset, std::uint64_t size,
                            char* destination) override {
    destination_ = destination;
    return source_.ReadBlock(offset, size, destination);
  }
  ReadResult WaitForResult() override {
    ReadResult result = source_.WaitForResult();
    if (!result.error) text_.append(destination_, result.bytes);  // may throw bad_alloc
    return result;
  }

 private:
  Reader& source_;
  std::string& text_;
  char* destination_ = nullptr;
};

}  // namespace korvex::detail
