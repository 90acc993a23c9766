// Points read per second from a 30 M-point LAS (format 7) and decoded per second from a
// 20 M-point E57 with colour, then the scan surface built from the LAS points, their normals
// looked up and depth and normal maps of 48 views rendered from them, with the process's peak
// memory after each; and the panorama alignment on a scan of one 2048 x 1024 panorama. Not a test: it prints the figures. The
// files are made on first use in the temporary folder and kept.

#include "scan/e57_file.h"
#include "scan/las_file.h"
#include "scan/scan_maps.h"
#include "scan/scan_surface.h"
#include "scan/panorama_alignment.h"
#include "selfcheck/e57_checks.h"
#include "selfcheck/e57_writer.h"

#include <chrono>
#include <cmath>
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

// Starts the peak over (Linux resets VmHWM on "5" in clear_refs).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// VmHWM: the most resident memory this process has had since the last reset.
double peakMegabytes() {
  // The value is in kB, so 2097152 becomes 2048 MB. stod skips the blanks before the number and
  // stops at the unit behind it.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  // Reached when the status file cannot be opened or has no such line, so the peak prints as 0 and
  // the run goes on.
  return 0.0;
}

// Writes a 375-byte LAS 1.4 header and then 36-byte records, a million at a time, so the buffer
// stays at 36 MB whatever the point count. Header fields not set here stay zero, the coordinate
// offsets among them.
void makeLas(const fs::path& path, std::uint64_t points) {
  std::vector<char> header(375, 0);
  std::memcpy(header.data(), "LASF", 4);
  header[24] = 1;
  header[25] = 4;
  const std::uint16_t size = 375, length = 36;
  const std::uint32_t offset = 375;
  // memcpy is used because some fields, such as the record length at byte 105, are not aligned for
  // their type. Bytes go out in host order, which matches LAS on a little-endian machine.
  std::memcpy(&header[94], &size, 2);
  std::memcpy(&header[96], &offset, 4);
  header[104] = 7;
  std::memcpy(&header[105], &length, 2);
  const double scale = 0.001;
  for (int k = 0; k < 3; ++k) std::memcpy(&header[131 + 8 * k], &scale, 8);
  std::memcpy(&header[247], &points, 8);
  std::ofstream out(path, std::ios::binary);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::vector<char> chunk(36 * 1000000);
  for (std::uint64_t first = 0; first < points; first += 1000000) {
    // The last chunk may be short: 2,500,000 points give two full chunks and one of 500,000.
    const std::uint64_t n = std::min<std::uint64_t>(1000000, points - first);
    for (std::uint64_t i = 0; i < n; ++i) {
      char* r = chunk.data() + 36 * i;
      // At a scale of 0.001, x runs from 0 to 99.999, y to 7.918 and z to 0.330. As 100000 divides
      // the chunk size, each chunk repeats the positions of the first.
      const std::int32_t xyz[3] = {static_cast<std::int32_t>((first + i) % 100000), static_cast<std::int32_t>(i % 7919),
                                   static_cast<std::int32_t>(i % 331)};
      std::memcpy(r, xyz, 12);
      // The casts wrap at 65536: for i = 10000 red is 70000 - 65536 = 4464.
      const std::uint16_t rgb[3] = {static_cast<std::uint16_t>(i * 7), static_cast<std::uint16_t>(i * 13),
                                    static_cast<std::uint16_t>(i * 17)};
      // Colour fills the last 6 of the 36 bytes; bytes 12 to 29 are never written and keep the
      // buffer's zeros.
      std::memcpy(r + 30, rgb, 6);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(36 * n));
  }
}

// Builds one column per field in memory, packs each into a bit stream, and describes them in the
// XML. Value ranges, bit widths and the prototype have to agree, so change them together.
void makeE57(const fs::path& path, std::uint64_t points) {
  std::vector<std::uint64_t> axis[3], colour[3];
  for (auto& v : axis) v.resize(points);
  for (auto& v : colour) v.resize(points);
  for (std::uint64_t i = 0; i < points; ++i) {
    // The largest value, 200000, needs 18 bits (2^17 is 131072, 2^18 is 262144) and equals the
    // maximum in the prototype. Scaled by 0.001 it is 200.
    axis[0][i] = i % 200001;
    axis[1][i] = (i * 7919) % 200001;
    axis[2][i] = i % 1001;
    colour[0][i] = i % 256;
    colour[1][i] = (i * 3) % 256;
    colour[2][i] = (i * 5) % 256;
  }
  vesk::E57Writer writer;
  std::vector<std::vector<std::uint8_t>> streams;
  // The streams are packed as x, y, z, red, green, blue, the order in which the prototype names
  // them.
  for (auto& v : axis) streams.push_back(vesk::packBits(v, 18)), v = {};
  for (auto& v : colour) streams.push_back(vesk::packBits(v, 8)), v = {};
  // The points have to be appended before finish, because the XML quotes the section offset
  // returned here.
  const std::uint64_t section = writer.appendPoints(streams, 10000);
  streams.clear();
  std::string prototype;
  for (const char* name : {"cartesianX", "cartesianY", "cartesianZ"})
    prototype += std::string("<") + name + " type=\"ScaledInteger\" minimum=\"0\" maximum=\"200000\" scale=\"0.001\"/>";
  for (const char* name : {"colorRed", "colorGreen", "colorBlue"})
    prototype += std::string("<") + name + " type=\"Integer\" minimum=\"0\" maximum=\"255\"/>";
  vesk::writeFileBytes(path.string(), writer.finish("<e57Root><data3D><vectorChild><points type=\"CompressedVector\" fileOffset=\"" +
                                                    std::to_string(section) + "\" recordCount=\"" + std::to_string(points) +
                                                    "\"><prototype>" + prototype + "</prototype></points></vectorChild></data3D></e57Root>"));
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / "vesk-bench-scan-readers";
  fs::create_directories(folder);
  const fs::path las = folder / "points30m.las";
  const fs::path e57 = folder / "points20m.e57";
  // Only the file's existence is checked, so a change to makeLas or makeE57 has no effect until
  // the old file is deleted.
  if (!fs::exists(las)) {
    std::printf("making %s\n", las.c_str());
    makeLas(las, 30000000);
  }
  if (!fs::exists(e57)) {
    std::printf("making %s\n", e57.c_str());
    makeE57(e57, 20000000);
  }
  {
    resetPeak();
    // The clock starts before the file is opened, so the figure covers opening as well as reading.
    const auto start = Clock::now();
    const vesk::LASFile file(las.string());
    vesk::E57File::Points points = file.points();
    const double t = seconds(start);
    std::printf("LAS format 7, %zu points: %.2f s, %.1f M points/s, peak %.0f MB\n", points.positions.size() / 3, t,
                points.positions.size() / 3 / t / 1e6, peakMegabytes());

    // A reset brings the peak down to what is resident now, not to zero, so the points still held
    // from the read count towards the next figure.
    resetPeak();
    const auto built = Clock::now();
    const auto surface = vesk::ScanPlacement::Surface::build(points, 1000000);
    const double buildSeconds = seconds(built);
    const auto looked = Clock::now();
    // Normals are looked up for every point read, not just those kept in the surface, so both
    // rates are per input point.
    const std::vector<float> normals = surface->normalsAt(points.positions);
    const double normalSeconds = seconds(looked);
    std::printf("surface of %zu points from them: %.2f s, %.1f M points/s; normals at all: %.2f s, %.1f M points/s, "
                "peak %.0f MB\n",
                surface->points.size(), buildSeconds, points.positions.size() / 3 / buildSeconds / 1e6, normalSeconds,
                normals.size() / 3 / normalSeconds / 1e6, peakMegabytes());

    // 48 views of 512 x 512 around the middle of the cloud, looking out level.
    std::vector<vesk::ScanPlacement::MapTarget> targets;
    for (int v = 0; v < 48; ++v) {
      vesk::ScanPlacement::MapTarget target;
      target.name = "view" + std::to_string(v);
      target.width = target.height = 512;
      // A focal length of half the width gives a 90 degree field of view: 2 * atan(256 / 256).
      target.fx = target.fy = 256;
      target.cx = target.cy = 256;
      // The views turn in steps of 7.5 degrees. At v = 12 the angle is 90 degrees, so forward is
      // (0, 1, 0) and right is (1, 0, 0); right x down = forward holds for every view.
      const double a = v * 2 * M_PI / 48;
      const vesk::depth::D3 forward{std::cos(a), std::sin(a), 0}, right{std::sin(a), -std::cos(a), 0}, down{0, 0, -1};
      target.rotation.rows[0] = right;
      target.rotation.rows[1] = down;
      target.rotation.rows[2] = forward;
      // About the middle of the ranges makeLas writes: 0 to 100, 0 to 7.9 and 0 to 0.33.
      const vesk::depth::D3 centre{50, 4, 0.15};
      const vesk::depth::D3 moved = target.rotation.apply(centre);
      // The translation is -R * centre, which puts the camera centre at the origin of its own
      // frame.
      target.translation = {-moved.x, -moved.y, -moved.z};
      targets.push_back(target);
    }
    // The normals travel inside points, so they have to be set before writeMaps is called.
    points.normals = normals;
    fs::create_directories(folder / "dataset" / "sparse" / "0");
    resetPeak();
    const auto mapped = Clock::now();
    vesk::ScanPlacement::writeMaps(points, targets, (folder / "dataset").string(), nullptr, {});
    const double mapSeconds = seconds(mapped);
    // Each point counts once per view: 48 * 30 M is 1440 M projections.
    std::printf("depth and normal maps of 48 views: %.2f s, %.1f M point projections/s, peak %.0f MB\n", mapSeconds,
                48.0 * points.positions.size() / 3 / mapSeconds / 1e6, peakMegabytes());
    // The maps are deleted so that the next run starts without them; the input files stay.
    fs::remove_all(folder / "dataset");
  }
  {
    resetPeak();
    const auto start = Clock::now();
    const vesk::E57File file(e57.string());
    // at(0) throws if the file holds no cloud; makeE57 writes exactly one.
    const vesk::E57File::Points points = file.points(file.clouds.at(0));
    const double t = seconds(start);
    std::printf("E57 with colour, %zu points: %.2f s, %.1f M points/s, peak %.0f MB\n", points.positions.size() / 3, t,
                points.positions.size() / 3 / t / 1e6, peakMegabytes());
  }
  {
    // A shell of 2 M coloured points and its picture stored 40 degrees off its pose.
    const fs::path pano = folder / "panorama.e57";
    if (!fs::exists(pano)) {
      std::vector<double> points;
      std::vector<std::uint8_t> colours;
      vesk::makeTestShell(2000000, points, colours);
      const double pose[4] = {1, 0, 0, 0};
      vesk::writeTestE57(pano.string(), points, colours,
                         vesk::renderTestPanorama(vesk::depth::rotationFromAxisAngle({0, 0, 1}, 40 * M_PI / 180)), 512,
                         256, pose, 0.0);
    }
    resetPeak();
    const vesk::E57File file(pano.string());
    // Here the clock starts after the file is opened, unlike in the two reader measurements above.
    const auto start = Clock::now();
    const vesk::PanoramaAlignment alignment = vesk::alignPanoramaToScan(file, 0, file.panoramas(), {0, 0, 1});
    // The rate below uses fixed counts, 145 * 20000 = 2.9 M scores, not values taken from the
    // result, so they must follow any change to the alignment's search.
    const double t = seconds(start);
    // 120 coarse and 25 fine candidates, each scoring the 20,000 sampled points.
    std::printf("panorama alignment (turn %.2f found): %.2f s with reading the points, %.1f M point scores/s, peak %.0f MB\n",
                alignment.turn, t, 145 * 20000 / t / 1e6, peakMegabytes());
  }
  return 0;
}
