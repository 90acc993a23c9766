// The running best match of a descriptor: best and second-best similarity, index of the best
// (-1: none). A candidate brings its own second-best; a single dot product brings 0.
struct Best {
  float best;
  float second;
  int index;
};

Best noMatch() { return Best(0.0, 0.0, -1); }

void mergeInto(inout Best run, float v, float s, int i) {
  if (v > run.best) {
    run.second = max(run.best, s);
    run.best = v;
    run.index = i;
  } else {
    run.second = max(run.second, v);
  }
}
