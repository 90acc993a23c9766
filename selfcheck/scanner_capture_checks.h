#pragma once

// Self-check group: the LAS reader, FJD capture data and archives, how scanner captures are
// classified and shown, and the lens-edges default. Works in "vesk_selftest_fjd" in the
// temporary folder and removes it afterwards; runs tar (from an argument vector) to pack its test
// archive and prints a skip line without it.
namespace vesk {

void testScannerCaptures();

}  // namespace vesk
