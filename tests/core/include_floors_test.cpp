// The house's floors: a source may include from its own folder and from folders below it, never
// from above, so no two subsystems lean on each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(IncludeFloors, EveryIncludeReachesDown) {
  // A folder may include from an equal or lower number: mesh at 4 may use gs at 3, while gs naming
  // mesh/ fails because 4 is above 3.
  const std::map<std::string, int> floors = {
      {"platform", 0}, {"core", 1},   {"files", 2},     {"gs", 3},        {"kernels", 3},  {"depth", 4},
      {"mesh", 4},     {"ingest", 5}, {"scan", 6},      {"solve", 7},     {"pipeline", 8}, {"selfcheck", 9},
      {"cli", 10},     {"ui", 10},    {"app", 10},      {"programs", 10}};
  const fs::path root = fs::path(VESK_TEST_DATA_DIR).parent_path().parent_path();
  // Captures the first folder of a quoted include, so "core/input_kind.h" gives core. The raw text
  // is searched, so an include inside a comment counts too.
  const std::regex include("#include \"([a-z_]+)/");
  std::size_t sources = 0;
  for (const auto& [folder, floor] : floors) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".h" && extension != ".cpp") continue;
      ++sources;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      for (std::sregex_iterator it(source.begin(), source.end(), include), end; it != end; ++it) {
        const auto target = floors.find((*it)[1].str());
        // A first folder without a floor, such as tests, is not judged.
        if (target != floors.end()) {
          EXPECT_LE(target->second, floor) << fs::relative(entry.path(), root).string() << " includes from "
                                           << target->first << "/";
        }
      }
    }
  }
  // Folders that do not exist are skipped above, so a wrong root would check nothing and pass;
  // this count makes it fail.
  EXPECT_GT(sources, 100u);
}

}  // namespace
