// What the meshload module and the tools use of the library beyond its public headers:
// the allocation of large output arrays and the library's way of starting threads.
// The one internal header above the pipeline; python/ and tools/ include nothing else
// from src/.
#pragma once

#include "base/output_array.h"
#include "base/threads.h"
