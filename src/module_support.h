// What the meshload module and the tools use of the library beyond its public headers:
// the allocation of large output arrays, the library's thread budget and way of running
// parts on threads, the interrupt check of blocking waits, opening files beneath
// material_root (for texture images), and the scene packing that writes only the arrays
// a first loader's mesh keeps.
// The one internal header above the pipeline; python/ and tools/ include nothing else
// from src/.
#pragma once

#include "base/cancel.h"
#include "base/confined_open.h"
#include "base/output_array.h"
#include "base/threads.h"
#include "scene/pack.h"
