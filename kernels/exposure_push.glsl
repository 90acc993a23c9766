// Push constants shared by the two exposure kernels.
layout(push_constant) uniform Push {
  uint W;
  uint H;
  uint view;
  uint bgOn;
  float bgR;
  float bgG;
  float bgB;
  float lr;
  float unused0;
  float unused1;
  float regularisation;
} pc;
