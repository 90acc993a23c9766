#pragma once

// Self-check groups of the masks that leave the rig, its operator and people out: view tags,
// growing across the seam, dropping specks, mask files, and the iteration choice
// (testAutoMasks, in "vesk_selftest_masks"); a synthetic rig's footage (testFootageMasks, in
// "vesk_selftest_footage"). Both in the temporary folder, removed afterwards.
namespace vesk {

void testAutoMasks();
void testFootageMasks();

}  // namespace vesk
