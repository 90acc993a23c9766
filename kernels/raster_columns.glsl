// The rasterization kernels give each invocation a column of RASTER_ROWS pixels of its tile, so
// that a splat staged in shared memory is read once for all of them: on a CPU device every such
// read is a load per lane. A workgroup is still one 16 × 16 tile.
#extension GL_EXT_control_flow_attributes : require
#define RASTER_ROWS 16
#define RASTER_LANES_X 16
#define RASTER_LANES_Y (16 / RASTER_ROWS)
#define RASTER_LANES (RASTER_LANES_X * RASTER_LANES_Y)
#define RASTER_BATCH 256

uint rasterTile(uint tilesX) { return gl_WorkGroupID.y * tilesX + gl_WorkGroupID.x; }
// Pixel column of this invocation and the first of its rows.
uint rasterColumn() { return gl_WorkGroupID.x * 16u + gl_LocalInvocationID.x; }
uint rasterFirstRow() { return gl_WorkGroupID.y * 16u + gl_LocalInvocationID.y * uint(RASTER_ROWS); }
