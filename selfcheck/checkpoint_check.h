#pragma once

// Self-check group: the training options' learned state (camera corrections, tone grids, sky)
// through the checkpoint file, and the sky's PLY header comment. Needs no GPU.
namespace vesk {

void testCheckpointOptions();

}  // namespace vesk
