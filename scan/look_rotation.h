#pragma once

#include "files/geometry_kit.h"

namespace vesk {

namespace depth {
// v / |v|, or v unchanged when its length is 0.
D3 normalised(const D3& v);
}  // namespace depth

// The camera-to-world rotation of a camera looking along `forward` with `up` up in its image:
// columns right, down, forward (x right, y down, z forward). When forward is parallel to up the
// right axis is `fallbackRight`.
depth::Mat3 lookRotation(const depth::D3& forward, const depth::D3& up, const depth::D3& fallbackRight);

}  // namespace vesk
