// QuillaneCLI: the console program. The command words arrive with the command-line issue;
// until then it only tells its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("Quillane %s\n", VESK_VERSION);
    return 0;
  }
  std::fprintf(stderr, "Quillane %s: the command line is not available yet.\n", VESK_VERSION);
  return 1;
}
