// The material library request of a parse: the first named "mtllib" starts the load.
#include "base/shared_context.h"

#include <utility>

#include "base/threads.h"

namespace korvex::detail {
namespace {

// Starts the load for name unless one has started; call under material_mutex.
void StartLoadOnce(SharedContext& context, std::string_view name) {
  if (!context.material_library_name.empty()) return;
  // The name is final before the task starts; the task reads it without the lock.
  context.material_library_name.assign(name.data(), name.size());
  context.material_library_names.assign(1, context.material_library_name);
  context.material_future = StartPoolTask(context.material_loader, &std::as_const(context));
}

}  // namespace

ErrorCode RequestMaterialLibrary(SharedContext& context, std::string_view name) {
  // "mtllib" followed by blanks only names no library: it is passed over, so it neither
  // starts a load nor makes a later named request ambiguous. Because of this, a non-empty
  // material_library_name is exactly "a library has been requested".
  if (name.empty()) return ErrorCode::NoError;

  std::lock_guard<std::mutex> lock(context.material_mutex);
  if (context.material_library_name.empty()) {
    StartLoadOnce(context, name);
    return ErrorCode::NoError;
  }
  if (context.material_library_name == name) return ErrorCode::NoError;
  return ErrorCode::AmbiguousMaterialLibrary;
}

ErrorCode RequestMaterialLibrary(SharedContext& context, LibraryRequests& requests,
                                 std::string_view name, std::string_view line,
                                 std::uint64_t line_num) {
  if (name.empty()) return ErrorCode::NoError;  // as above
  if (!requests.empty() && requests.list.back().name == name) return ErrorCode::NoError;
  if (requests.seen.count(std::string(name)) != 0) return ErrorCode::NoError;
  if (!requests.empty() && context.grammar != Grammar::Full) {
    return ErrorCode::AmbiguousMaterialLibrary;
  }
  LibraryRequest& request = requests.list.emplace_back();
  request.name.assign(name.data(), name.size());
  request.line.assign(line.data(), line.size());
  request.line_num = line_num;
  requests.seen.insert(request.name);

  std::lock_guard<std::mutex> lock(context.material_mutex);
  StartLoadOnce(context, name);
  return ErrorCode::NoError;
}

}  // namespace korvex::detail
