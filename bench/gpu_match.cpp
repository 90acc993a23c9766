// Image pairs matched per second: the GPU SIFT matcher against COLMAP's exhaustive_matcher on
// the CPU, both on copies of one database of synthetic SIFT features (neighbouring images share
// half their descriptors), and the longest the matcher held the device's queue at once.
// Usage: bench_gpu_match [images] [features]
#include "gs/gpu/gpu_profile.h"
#include "gs/gpu/vulkan_context.h"
#include "solve/gpu_matcher.h"
#include "tests/support/sift_descriptors.h"

#include <sqlite3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. Handing it to posix_spawnp gives the child our
// environment.
extern char** environ;

namespace {

// Processor seconds (user and system) of this process or of its finished children: on a busy
// machine the wall time of either side depends on what else runs, the work it took does not.
double cpuSeconds(int who) {
  rusage usage{};
  // For RUSAGE_CHILDREN the system counts only children that have been waited for, so a reading
  // after run() includes that program and one taken during it would not.
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Descriptor = vesk::testsupport::SiftDescriptor;

// Starts the program named by the first argument, found through PATH, and waits for it. Returns
// its exit code, or -1 if it could not start or was ended by a signal.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers lead into args, which outlives the call; the cast is needed because posix_spawnp
  // takes non-const strings.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The argument list must end in a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // Besides giving the status, this adds the child's processor time to what cpuSeconds reads for
  // children.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs SQL that returns no rows; an error ends the whole benchmark, as figures from a half-filled
// database would mean nothing.
void exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Expects a statement with four placeholders in the order id, rows, columns, data. For 2000
// keypoints of 6 floats the blob is 48,000 bytes.
void bindBlobRow(sqlite3* db, const char* sql, int id, int rows, int cols, const void* data, std::size_t bytes) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  sqlite3_bind_int(s, 1, id);
  sqlite3_bind_int(s, 2, rows);
  sqlite3_bind_int(s, 3, cols);
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer need not outlive the
  // call.
  sqlite3_bind_blob(s, 4, data, static_cast<int>(bytes), SQLITE_TRANSIENT);
  sqlite3_step(s);
  sqlite3_finalize(s);
}

}  // namespace

int main(int argc, char** argv) {
  const int images = argc > 1 ? std::atoi(argv[1]) : 100;
  const int features = argc > 2 ? std::atoi(argv[2]) : 2000;
  // The process id keeps two benchmarks running at once out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("bench-gpu-match-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path database = folder / "database.db";
  // COLMAP makes the empty tables itself, so the schema is the one its matcher expects.
  if (run({"colmap", "database_creator", "--database_path", database.string()}) != 0) {
    std::fprintf(stderr, "colmap database_creator failed\n");
    return 1;
  }
  sqlite3* db = nullptr;
  sqlite3_open(database.string().c_str(), &db);
  // One transaction around all rows; otherwise each insert would be committed to disk by itself.
  exec(db, "BEGIN");
  const double params[4] = {500, 500, 320, 240};
  sqlite3_stmt* camera = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO cameras VALUES (1, 1, 640, 480, ?, 0)", -1, &camera, nullptr);
  sqlite3_bind_blob(camera, 1, params, sizeof params, SQLITE_TRANSIENT);
  sqlite3_step(camera);
  sqlite3_finalize(camera);
  // A fixed seed gives the same database for the same arguments.
  std::mt19937 random(5);
  std::vector<Descriptor> previous;
  for (int i = 1; i <= images; ++i) {
    exec(db, "INSERT INTO images (image_id, name, camera_id) VALUES (" + std::to_string(i) + ", 'i" +
                 std::to_string(i) + ".jpg', 1)");
    std::vector<Descriptor> d;
    // Even places copy the next, odd place of the previous image: 0 takes 1, 2 takes 3. Odd places
    // are new, so a copied descriptor goes no further than one image, and images two apart share
    // none by copying.
    for (int k = 0; k < features; ++k) {
      d.push_back(!previous.empty() && k % 2 == 0 ? previous[static_cast<std::size_t>(k + 1)] : vesk::testsupport::randomSiftDescriptor(random));
    }
    // Six floats a keypoint: the position, then a 2 x 2 shape matrix, here the identity with ones
    // at 2 and 5.
    std::vector<float> keypoints(static_cast<std::size_t>(features) * 6, 0.0f);
    for (int k = 0; k < features; ++k) {
      keypoints[6 * k] = static_cast<float>(random() % 640);
      keypoints[6 * k + 1] = static_cast<float>(random() % 480);
      keypoints[6 * k + 2] = keypoints[6 * k + 5] = 1.0f;
    }
    bindBlobRow(db, "INSERT INTO keypoints VALUES (?, ?, ?, ?)", i, features, 6, keypoints.data(), keypoints.size() * 4);
    bindBlobRow(db, "INSERT INTO descriptors VALUES (?, ?, ?, ?)", i, features, 128, d.data(), d.size() * 128);
    previous = d;
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
  const fs::path copy = folder / "copy.db";
  // Copied after the database is closed, so that all rows are in the file. Each matcher then
  // writes to its own copy and finds no matches left by the other.
  fs::copy_file(database, copy);

  // Each unordered pair once, as an exhaustive matcher takes them: 100 images give 4950.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (int a = 1; a <= images; ++a)
    for (int b = a + 1; b <= images; ++b) pairs.emplace_back(a, b);

  vesk::gs::GpuProfile profile;
  // The device is opened here, before either clock is read, so its start-up is not in the GPU
  // figures.
  vesk::GpuMatcher matcher{&vesk::gs::openVulkanContext(), nullptr, nullptr, &profile};
  const double gpuCpuStart = cpuSeconds(RUSAGE_SELF);
  const Clock::time_point gpuStart = Clock::now();
  const vesk::GpuMatchResult result = vesk::matchOnGpu(matcher, database.string(), pairs, {}, nullptr);
  const double gpuSeconds = std::chrono::duration<double>(Clock::now() - gpuStart).count();
  const double gpuCpu = cpuSeconds(RUSAGE_SELF) - gpuCpuStart;

  // The database creator is already in this sum, so only the difference belongs to the matcher.
  const double colmapCpuStart = cpuSeconds(RUSAGE_CHILDREN);
  const Clock::time_point cpuStart = Clock::now();
  const int cpu = run({"colmap", "exhaustive_matcher", "--database_path", copy.string(), "--SiftMatching.use_gpu", "0"});
  const double colmapSeconds = std::chrono::duration<double>(Clock::now() - cpuStart).count();
  const double colmapCpu = cpuSeconds(RUSAGE_CHILDREN) - colmapCpuStart;

  std::printf("%d images x %d features, %zu pairs\n", images, features, pairs.size());
  std::printf("GPU matcher:             %8.2f s  %8.1f pairs/s  %8.1f processor s  (%zu pairs with matches, %zu matches)\n", gpuSeconds,
              static_cast<double>(pairs.size()) / gpuSeconds, gpuCpu, static_cast<std::size_t>(result.pairsWithMatches),
              static_cast<std::size_t>(result.matches));
  // The window's frames wait behind each submission in the one queue: the longest is how long
  // the window could not draw.
  std::printf("  %zu submissions, the longest %.3f s\n", static_cast<std::size_t>(result.submissions),
              result.longestSubmission);
  std::printf("COLMAP exhaustive (CPU): %8.2f s  %8.1f pairs/s  %8.1f processor s  (exit %d)\n", colmapSeconds,
              static_cast<double>(pairs.size()) / colmapSeconds, colmapCpu, cpu);
  // COLMAP's time over ours: 20 s against 4 s prints 5.00, so above 1 the GPU side is ahead.
  std::printf("ratio GPU/CPU: %.2f by the clock, %.2f by processor time\n", colmapSeconds / gpuSeconds, colmapCpu / gpuCpu);
  if (!profile.empty()) {
    std::printf("  %-20s %8s %10s %7s\n", "GPU command", "calls", "ms", "share");
    for (const vesk::gs::GpuProfileEntry& e : profile.entries())
      std::printf("  %-20s %8llu %10.1f %6.1f%%\n", e.label.c_str(), static_cast<unsigned long long>(e.calls), e.ms,
                  100.0 * e.ms / (gpuSeconds * 1000.0));
  }
  fs::remove_all(folder);
  return 0;
}
