/*
 * Defines the throw out of line, so mesh_types.h needs no platform/error.h.
 */
#include "mesh/mesh_types.h"

#include "platform/error.h"

namespace vesk::gs {

void throwCancelled() { throw Cancelled(); }

}  // namespace vesk::gs
