/*
 * Runs scanner input from raw file to classified capture, using files made by the fixtures in one
 * temporary folder. The LAS and FJD readers are tried first on their own, then an archive is
 * packed, recognised, unpacked and compared with its sources. After that come how captures are
 * described, which files are turned down, and a project setting's default. The blocks share
 * `root`, so their file names must not clash, and the `still` trajectory serves both the archive
 * and the later loose capture.
 */
#include "selfcheck/scanner_capture_checks.h"

#include "core/child_process.h"
#include "core/project.h"
#include "core/project_file.h"
#include "core/text.h"
#include "files/geometry_kit.h"
#include "ingest/input_classification.h"
#include "scan/fjd_capture_data.h"
#include "scan/fjd_capture_files.h"
#include "scan/las_file.h"
#include "selfcheck/scanner_capture_fixtures.h"
#include "selfcheck/selfcheck_runner.h"
#include "selfcheck/timelapse_placement_check.h"

#include <cmath>
#include <filesystem>
#include <fstream>

namespace vesk {

namespace {

namespace fs = std::filesystem;

// Replaces whatever the file held; the parent folder has to exist already.
void writeString(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file is empty, so its content can't help the classification. When nothing is recognised the
// result is a default `InputSource`, and the caller's check has to notice.
InputSource makeFileInput(const fs::path& folder, const std::string& name) {
  writeString(folder / name, "");
  const std::vector<InputSource> inputs = inputsAt((folder / name).string());
  return inputs.empty() ? InputSource{} : inputs.front();
}

// Reorders into w, x, y, z, the order `TestTrajectorySample` keeps and the trajectory lines are
// written in.
std::array<double, 4> quaternionOf(const depth::Mat3& r) {
  const depth::Quaternion q = depth::quaternionFromRotation(r);
  return {q.w, q.x, q.y, q.z};
}

}  // namespace

// `fixture` has to outlive every block, since its folder holds all the files, including those of
// the time-lapse check at the end.
void testScannerCaptures() {
  const SelfTestFolder fixture("vesk_selftest_fjd");
  const fs::path root = pathFromUtf8(fixture.path());

  {
    // The colours all fit in 8 bits though the fields have 16, and must come back unscaled: 200
    // stays 200. Index 4 below is the second point's y.
    writeString(root / "scan.las", makeTestLas({{10.5, 21.0, 2.0, 200, 100, 50}, {9.0, 19.25, -1.0, 255, 0, 7}}, 2, 3));
    const LASFile las((root / "scan.las").string());
    const E57File::Points points = las.points();
    reportCheck(las.pointCount() == 2 && points.positions.size() == 6 && std::fabs(points.positions[0] - 10.5f) < 0.0001f &&
                    std::fabs(points.positions[4] - 19.25f) < 0.0001f && points.colours.size() == 6 &&
                    points.colours[0] == 200 && points.colours[1] == 100 && points.colours[2] == 50 && points.normals.empty(),
                "LAS: positions and colour read, 8-bit colour in 16 bits kept");
  }
  {
    // Here the colours use the full 16 bits and are expected as 255, 128 and 1. Minor version 4
    // writes a legacy count of 0, so the point is found only through the 64-bit count.
    writeString(root / "wide.las", makeTestLas({{0, 0, 0, 65535, 32768, 256}}, 4, 7));
    const E57File::Points points = LASFile((root / "wide.las").string()).points();
    reportCheck(points.positions.size() / 3 == 1 && points.colours == std::vector<std::uint8_t>{255, 128, 1},
                "LAS: 16-bit colour scaled, LAS 1.4's count read");
  }
  {
    // 128 sets the top bit of the format byte, which marks compressed points; the points
    // themselves are written plain.
    writeString(root / "packed.las", makeTestLas({{0, 0, 0, 1, 1, 1}}, 2, 3, 128));
    std::string text;
    // If the reader doesn't throw, `text` stays empty and the check fails.
    try {
      LASFile las((root / "packed.las").string());
    } catch (const std::exception& e) {
      text = e.what();
    }
    reportCheck(text.find("LAZ") != std::string::npos, "LAS: compressed (LAZ) turned down");
  }
  {
    const auto quarter = quaternionOf(depth::rotationFromAxisAngle({0, 0, 1}, M_PI / 2));
    // Sample times count from the base, so these two lie at 1001 and 1002, with x going from 0 to
    // 2.
    writeString(root / "walk.fjdata", makeTestFjdData(1000.5, 1000, {{1, 0, 0, 0, quarter}, {2, 2, 0, 0, quarter}}, "VID_1.insv"));
    const FJDCapture::Data data = FJDCapture::readData((root / "walk.fjdata").string());
    // Halfway between the samples, hence x = 1. A quarter turn about z takes the x axis onto y,
    // and its tolerance is looser because the file keeps only six decimals of the quaternion. Time
    // 1000.9 comes before the first sample and must give no pose.
    const auto half = data.poseAt(1001.5);
    bool passed = data.trajectory.size() == 2 && data.videoTimes.size() == 1 &&
                  std::fabs(data.videoTimes[0] - 1000.5) < 1e-9 &&
                  data.videoList == std::vector<std::string>{"/DCIM/Camera01/VID_1.insv"} && data.productType == "p2";
    passed = passed && half && std::fabs(half->position.x - 1.0) < 1e-9 &&
             std::fabs(half->rotation.apply({1, 0, 0}).y - 1.0) < 1e-6 && !data.poseAt(1000.9);
    reportCheck(passed, "FJD data: the trajectory, interpolated, and the video it names");
  }

  // The capture archive, packed by tar from an argument vector.
  const fs::path device = root / "device";
  // Kept apart from `device`, so that the folder scan sees the archive but not the loose files
  // packed into it.
  const fs::path staging = root / "staging";
  fs::create_directories(device);
  fs::create_directories(staging);
  const std::vector<TestTrajectorySample> still{{0, 0, 0, 0, {1, 0, 0, 0}}, {1, 0, 0, 0, {1, 0, 0, 0}}};
  writeString(staging / "Walk.las", makeTestLas({{1, 2, 3, 9, 9, 9}}, 2, 3));
  writeString(staging / "Walk.trajectory.las", makeTestLas({{0, 0, 0, 0, 0, 0}}, 2, 3));
  writeString(staging / "Walk.fjdata", makeTestFjdData(10, 10, still, "VID_7.insv"));
  bool packed = false;
  // An exception and a nonzero exit code both leave `packed` false, which skips the archive checks
  // instead of failing them.
  try {
    packed = runProcess("tar", {"-czf", (device / "Walk.las.tgz").string(), "-C", staging.string(), "Walk.las",
                                "Walk.trajectory.las", "Walk.fjdata"},
                        [](const std::string&) {})
                 .exitCode == 0;
  } catch (const std::exception&) {
  }
  if (!packed) {
    reportSkip("FJD capture unpacking: no tar to pack the test archive with");
  } else {
    // The archive's data names VID_7.insv, so this clip must be taken into the capture. phone.mp4
    // is unrelated and stays a separate input, which makes two inputs out of three files.
    writeString(device / "VID_7.insv", "");
    writeString(device / "phone.mp4", "");
    const std::vector<InputSource> inputs = inputsAt(device.string());
    reportCheck(inputs.size() == 2 && fileNameOf(inputs[0].path) == "Walk.las.tgz" && inputs[0].kind == InputKind::Scan &&
                    isFjdCapture(inputs[0]) && isDualFisheyeInput(inputs[0]) && fileNameOf(inputs[1].path) == "phone.mp4",
                "FJD capture: the folder is the capture and the other clip, its own video in it");
    // An exception while unpacking becomes a failed check with its text, and the blocks below
    // still run.
    try {
      const FJDCapture::Files parts = FJDCapture::files((device / "Walk.las.tgz").string(), (root / "project" / "scan").string());
      reportCheck(fileNameOf(parts.videoPath) == "VID_7.insv" &&
                      readWholeFile(parts.pointsPath) == readWholeFile((staging / "Walk.las").string()) &&
                      readWholeFile(parts.dataPath) == readWholeFile((staging / "Walk.fjdata").string()) &&
                      !fs::exists(root / "project" / "scan" / "Walk.trajectory.las"),
                  "FJD capture: unpacked byte for byte, the trajectory's own LAS left");
    } catch (const std::exception& e) {
      reportCheck(false, std::string("FJD capture: unpacked (") + e.what() + ")");
    }
  }

  {
    writeString(root / "Walk.las", makeTestLas({{0, 0, 0, 0, 0, 0}}, 2, 3));
    // VID_3.insv is never created, so `describe` can know it only from the metadata.
    writeString(root / "Walk.fjdata", makeTestFjdData(10, 10, still, "VID_3.insv"));
    const std::vector<std::string> shown = FJDCapture::describe((root / "Walk.fjdata").string());
    reportCheck(shown == std::vector<std::string>{"Walk.las", "Walk.fjdata", "VID_3.insv"} &&
                    FJDCapture::describe((root / "other.e57").string()).empty() &&
                    !startsWithVideo({{(root / "Walk.fjdata").string(), InputKind::Scan}}) &&
                    startsWithVideo({{(root / "a.insv").string(), InputKind::DualFisheye}}),
                "FJD capture: shown as its files; no blur rejection for a scan");
  }
  {
    // Gives the complaint about an empty file of that name, or nothing when the name is accepted.
    const auto problem = [&](const std::string& name) { return videoInputProblem(makeFileInput(root, name)); };
    const auto raw = problem("Walk.fjdslamp2");
    const auto unknown = problem("notes.xyz");
    reportCheck(raw && raw->find("raw data") != std::string::npos && unknown &&
                    unknown->find("not a file Quillane reads") != std::string::npos && problem("Walk.rtcm") &&
                    !problem("clip.mp4") && !problem("clip.mkv") &&
                    !videoInputProblem({root.string(), InputKind::Video}),
                "unreadable files: FJD's raw data and unknown kinds turned down by name");
  }
  {
    const InputSource input = makeFileInput(root, "points.las");
    reportCheck(input.kind == InputKind::Scan && !FJDCapture::isCaptureFile((root / "points.las").string()) &&
                    FJDCapture::pointsOnlyMessage("points.las").find(".fjdata") != std::string::npos,
                "LAS alone: a scan, turned down as points only");
  }
  {
    Project project;
    reportCheck(project.sparse.lensEdges, "lens edges: on by default");
    project.folder = (root / "lens").string();
    fs::create_directories(project.folder);
    // Saved as false, the opposite of the default, so that a true value after loading can't come
    // from the file.
    project.sparse.lensEdges = false;
    project.save();
    std::string text = readWholeFile((root / "lens" / "project.json").string());
    const std::size_t at = text.find("\"lensEdges\"");
    // 11 is the length of the key with its quotes. Renaming it keeps the JSON valid while the
    // setting is no longer found, as in a project saved without it.
    if (at != std::string::npos) text.replace(at, 11, "\"lensEdgesGone\"");
    writeString(root / "lens" / "project.json", text);
    reportCheck(at != std::string::npos && loadProject(project.folder).sparse.lensEdges,
                "lens edges: on when a saved project has no setting for them");
  }
  checkTimelapsePlacement(root.string());
}

}  // namespace vesk
