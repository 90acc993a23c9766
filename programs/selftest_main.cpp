// vesk_selftest: fixed groups of checks. The groups arrive with their subsystems.
#include <cstdio>

int main() {
  std::printf("vesk_selftest %s: no check groups are available yet.\n", VESK_VERSION);
  return 1;
}
