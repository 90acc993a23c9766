// Our own inflate, unpacking a 1 GB .las.tgz made here, against `gzip -t` decompressing the same
// archive in the same run (it inflates and checks the CRC without writing anything); prints MB/s
// of inflated data for both and their ratio. Then the time to refuse a 4 MB capture whose stream
// goes on with 4 GiB of zeros after the archive's end. Not a test. The 1 GB archive is kept in
// the temporary folder for the next run.

#include "core/child_process.h"
#include "scan/tar_gz.h"
#include "tests/support/hostile.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / "vesk-bench-tar-gz";
  fs::create_directories(folder / "staging");
  const fs::path archive = folder / "Walk.las.tgz";
  const std::uint64_t bytes = 1ull << 30;
  if (!fs::exists(archive)) {
    std::printf("making %s\n", archive.c_str());
    // LAS-like records: slowly changing coordinates and colours, as a scan's are.
    std::ofstream out(folder / "staging" / "Walk.las", std::ios::binary);
    std::vector<char> chunk(36 << 16);
    for (std::uint64_t written = 0, record = 0; written < bytes; written += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size() / 36; ++i, ++record) {
        const std::int32_t xyz[3] = {static_cast<std::int32_t>(record / 3), static_cast<std::int32_t>(record % 5000),
                                     static_cast<std::int32_t>((record * 7) % 1300)};
        std::memcpy(&chunk[36 * i], xyz, 12);
        std::memset(&chunk[36 * i + 12], static_cast<int>(record % 3), 18);
        const std::uint16_t rgb[3] = {static_cast<std::uint16_t>(record % 200 * 256), 30000, 1000};
        std::memcpy(&chunk[36 * i + 30], rgb, 6);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    vesk::runProcess("tar", {"-czf", archive.string(), "-C", (folder / "staging").string(), "Walk.las"},
                     [](const std::string&) {});
    fs::remove(folder / "staging" / "Walk.las");
  }
  const double megabytes = static_cast<double>(bytes) / (1 << 20);

  const auto ours = Clock::now();
  vesk::TarGz::extract(archive.string(), (folder / "out").string(), [](const std::string&) { return true; });
  const double oursSeconds = seconds(ours);
  fs::remove_all(folder / "out");

  const auto gzip = Clock::now();
  vesk::runProcess("gzip", {"-t", archive.string()}, [](const std::string&) {});
  const double gzipSeconds = seconds(gzip);

  std::printf("own inflate and unpack: %.0f MB/s (%.2f s)\n", megabytes / oursSeconds, oursSeconds);
  std::printf("gzip -t:                %.0f MB/s (%.2f s)\n", megabytes / gzipSeconds, gzipSeconds);
  std::printf("ratio (own / gzip):     %.2f\n", gzipSeconds / oursSeconds);

  // The hostile fixture: a good capture whose stream goes on with 4 GiB of zeros.
  const fs::path trailing = vesk::testsupport::hostileFixture("tgz-trailing-4gib-zeros.las.tgz");
  const auto refusal = Clock::now();
  std::string reason = "it unpacked";
  try {
    vesk::TarGz::extract(trailing.string(), (folder / "out").string(), [](const std::string&) { return true; });
  } catch (const std::exception& e) {
    reason = e.what();
  }
  const double refusalSeconds = seconds(refusal);
  fs::remove_all(folder / "out");
  std::printf("refusing a %.1f MB capture with 4 GiB of zeros after its end: %.2f s (%s)\n",
              static_cast<double>(fs::file_size(trailing)) / 1e6, refusalSeconds, reason.c_str());
  return 0;
}
