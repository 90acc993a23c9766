#pragma once

// Self-check group: the E57 reader on values that straddle packets and on a small file written
// here ("vesk_selftest.e57" in the temporary folder, removed afterwards).
namespace vesk {

void testE57();

}  // namespace vesk
