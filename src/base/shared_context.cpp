// The material library request of a parse: the first named "mtllib" starts the load.
#include "base/shared_context.h"

#include <utility>

#include "base/threads.h"

namespace korvex::detail {

ErrorCode RequestMaterialLibrary(SharedContext& context, std::string_view name) {
  // "mtllib" followed by blanks only names no library: it is passed over, so it neither
  // starts a load nor makes a later named request ambiguous. Because of this, a non-empty
  // material_library_name is exactly "a library has been requested".
  if (name.empty()) return ErrorCode::NoError;

  std::lock_guard<std::mutex> lock(context.material_mutex);
  if (context.material_library_name.empty()) {
    // The name is final before the task starts; the task reads it without the lock.
    context.material_library_name.assign(name.data(), name.size());
    context.material_future = StartAsync(context.material_loader, &std::as_const(context));
    return ErrorCode::NoError;
  }
  if (context.material_library_name == name) return ErrorCode::NoError;
  return ErrorCode::AmbiguousMaterialLibrary;
}

}  // namespace korvex::detail
