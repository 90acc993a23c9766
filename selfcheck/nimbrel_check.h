#pragma once

// Self-check group: a Nimbrel phone capture written here ("vesk_selftest_nimbrel" in the
// temporary folder, removed afterwards): its media, its suggestions, and the scene's up from
// the phone's gravity.
namespace vesk {

void testNimbrelCapture();

}  // namespace vesk
