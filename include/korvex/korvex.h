// korvex: a fast, exact Wavefront OBJ and MTL parser. Include this header and link korvex.
#pragma once

#include "korvex/array.h"
#include "korvex/batch.h"
#include "korvex/error.h"
#include "korvex/material.h"
#include "korvex/material_library.h"
#include "korvex/memory.h"
#include "korvex/parse.h"
#include "korvex/result.h"
#include "korvex/scene.h"
#include "korvex/scene_materials.h"
