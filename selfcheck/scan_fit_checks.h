#pragma once

// Self-check groups on sparse points and scan fits. testTracks writes a tiny COLMAP model in
// "vesk_selftest_tracks" (temporary folder, removed afterwards) and adds points with their
// tracks; testScanFit fits a walk's cameras onto a scan's, a solve's points onto the scan's
// surface, and draws a view's depth from the scan's points, all in memory.
namespace vesk {

void testTracks();
void testScanFit();

}  // namespace vesk
