// What the meshload module and the tools use of the library beyond its public headers:
// the allocation of large output arrays, the library's thread budget and way of running
// parts on threads, and the interrupt check of blocking waits.
// The one internal header above the pipeline; python/ and tools/ include nothing else
// from src/.
#pragma once

#include "base/cancel.h"
#include "base/output_array.h"
#include "base/threads.h"
