#version 450
// Dear ImGui's vertices: pixel position, texture position, packed colour.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;
layout(push_constant) uniform Placement {
  vec2 scale;      // pixels to clip space
  vec2 translate;
} placement;
layout(location = 0) out vec4 outColour;
layout(location = 1) out vec2 outUv;

void main() {
  outColour = colour;
  outUv = uv;
  gl_Position = vec4(position * placement.scale + placement.translate, 0.0, 1.0);
}
