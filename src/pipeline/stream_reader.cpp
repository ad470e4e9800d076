// StreamReader: the caller's input stream read strictly in sequence, one request at a
// time. It never throws, also for a stream whose exception mask is set.
#include <cstdint>
#include <ios>
#include <istream>
#include <limits>
#include <system_error>

#include "pipeline/reader.h"

namespace korvex::detail {

StreamReader::StreamReader(std::istream& stream) : stream_(stream) {
  error = std::error_code(0, std::system_category());
  if (!stream_.good()) error = std::make_error_code(std::io_errc::stream);
}

// The offset is kept for symmetry with FileReader only: a stream parse is one range read
// from block 0 upwards, exactly the order of the stream.
std::error_code StreamReader::ReadBlock(std::uint64_t offset, std::uint64_t size,
                                        char* destination) {
  offset_ = offset;
  size_ = size;
  destination_ = destination;
  return std::error_code(0, std::system_category());
}

ReadResult StreamReader::WaitForResult() {
  constexpr auto kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max());
  const auto count = static_cast<std::streamsize>(size_ < kMaxCount ? size_ : kMaxCount);
  // With an exception mask, read() throws once it has set the state flags that tell the
  // end of the stream from a failure; the flags below decide either way.
  try {
    stream_.read(destination_, count);
  } catch (...) {
  }

  ReadResult result;
  const std::ios_base::iostate state = stream_.rdstate();
  const bool failed = (state & (std::ios_base::failbit | std::ios_base::badbit)) != 0;
  if (!failed || (state & std::ios_base::eofbit) != 0) {
    result.bytes = static_cast<std::uint64_t>(stream_.gcount());
    result.error = std::error_code(0, std::system_category());
  } else {
    result.error = std::make_error_code(std::io_errc::stream);
  }
  return result;
}

}  // namespace korvex::detail
