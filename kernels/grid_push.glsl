// Push constants shared by grid_apply and grid_backward.
layout(push_constant) uniform Push {
  uint W;
  uint H;
  uint view;  // index of the grid inside the bound block
  uint bgOn;
  float bgR;
  float bgG;
  float bgB;
  uint unused;
} pc;
