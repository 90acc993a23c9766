// Quillane: the windowed program. The window and viewer arrive with their own issue.
#include <cstdio>

int main() {
  std::fprintf(stderr, "Quillane %s: the windowed program is not available yet.\n", VESK_VERSION);
  return 1;
}
