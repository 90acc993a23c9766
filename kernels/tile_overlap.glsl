// The tile-overlap test shared by "bin_count" and "bin_write". Needs the bindings uv, rxy, conic,
// opacity and valid declared by the including kernel. Tiles are visited rows outer, columns
// inner, ascending; a tile counts when the splat still reaches 1/255 of its opacity inside it.
#include "quad_rect.glsl"

struct TileSpan {
  int tx0, tx1, ty0, ty1;
};

int tileIndexOf(float value, int last) { return int(clamp(floor(value), 0.0, float(last))); }

// False when the splat gets no tiles at all.
bool tileSpan(uint g, int tilesX, int tilesY, out TileSpan span) {
  span = TileSpan(0, -1, 0, -1);
  const float o = opacity[g];
  if (valid[g] == 0 || !(255.0 * o > 1.0)) return false;
  const float s = 16.0;
  const float u = uv[2 * g], v = uv[2 * g + 1];
  const float rx = rxy[2 * g], ry = rxy[2 * g + 1];
  span.ty0 = tileIndexOf((v - ry) / s, tilesY - 1);
  span.ty1 = tileIndexOf((v + ry) / s, tilesY - 1);
  span.tx0 = tileIndexOf((u - rx) / s, tilesX - 1);
  span.tx1 = tileIndexOf((u + rx) / s, tilesX - 1);
  return true;
}


// What the per-tile test reads of a splat, read once for all of its tiles.
struct Footprint {
  vec2 uv;
  vec3 conic;  // alpha and gamma floored at 1e-12
  float reach;  // 2 ln(255 opacity): the quadratic form's bound
};

Footprint footprintOf(uint g) {
  Footprint f;
  f.uv = vec2(uv[2 * g], uv[2 * g + 1]);
  f.conic = vec3(max(conic[3 * g], 1e-12), conic[3 * g + 1], max(conic[3 * g + 2], 1e-12));
  f.reach = 2.0 * log(255.0 * opacity[g]);
  return f;
}

bool tileReached(Footprint f, int tx, int ty, float W, float H) {
  const float s = 16.0;
  const float x0 = float(tx) * s, x1 = min(float(tx + 1) * s, W);
  const float y0 = float(ty) * s, y1 = min(float(ty + 1) * s, H);
  return quadRectMin(f.uv, f.conic, x0, x1, y0, y1) < f.reach;
}
