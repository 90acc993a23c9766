/*
 * Checks which direction becomes the scene's up when the solved cameras, a scanner record, a phone
 * capture and a stored value can each offer one. The first test writes real project folders, reads
 * them back with readSceneUpSources and passes the result to chooseSceneUp, so file reading and
 * ranking are tested together. The second gives the reader absent and broken files. Both work
 * below a temporary folder named after the process id.
 */
#include "app/scene_up_choice.h"

#include "core/project_paths.h"
#include "scan/scan_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A camera standing upright in a world whose up is +z, looking horizontally at that heading:
// x right, y down, z ahead, as the model stores it.
SolvedCamera upright(const std::string& name, float heading) {
  const float c = std::cos(heading), s = std::sin(heading);
  SolvedCamera camera;
  camera.name = name;
  // Each group of three is one camera axis in world coordinates: right, down, ahead. At heading 0
  // they are (0,-1,0), (0,0,-1) and (1,0,0), so down is -z at every heading.
  camera.rotation = {s, -c, 0, 0, 0, -1, c, s, 0};
  return camera;
}

// A Nimbrel capture whose photos IMG_1 … were taken with the phone held upright: the world's
// up is the phone camera's +y, whatever the heading.
void writeUprightCapture(const fs::path& folder, int photos) {
  fs::create_directories(folder / "images");
  std::ofstream(folder / "capture.json") << R"({"format": "nimbrel.capture", "kind": "images"})";
  std::ofstream poses(folder / "poses.json");
  poses << "[";
  for (int i = 1; i <= photos; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    std::ofstream(folder / "images" / name) << "jpeg";
    // The second column, 0,1,0,0, maps the camera's +y to the world's +y. The comma goes before
    // every entry but the first, which keeps the array valid JSON.
    poses << (i > 1 ? "," : "") << R"({"name": ")" << name
          << R"(", "pose": {"columns": [0,0,1,0, 0,1,0,0, -1,0,0,0, 2,1,0,1]}})";
  }
  poses << "]";
}

TEST(SceneUpChoice, TheScanBeatsThePhoneAndTheStoredUpBeatsBoth) {
  const fs::path root = fs::temp_directory_path() / ("vesk_up_choice_" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Differs from every other up in the table, so the result shows which source won.
  const gs::Vec3 fromCameras{1, 0, 0};
  struct Case {
    const char* what;
    bool scanInput;
    std::optional<gs::Vec3> scanUp;  // in the record
    int phonePhotos;                 // 0: no capture among the inputs
    std::optional<gs::Vec3> stored;
    // automatic is the choice before the stored up is applied, used the one after it. They differ
    // only in the last case.
    gs::Vec3 automatic, used;
  };
  const Case cases[] = {
      {"the cameras alone", false, {}, 0, {}, fromCameras, fromCameras},
      {"the phone's gravity", false, {}, 3, {}, {0, 0, 1}, {0, 0, 1}},
      {"two phone frames are too few", false, {}, 2, {}, fromCameras, fromCameras},
      {"the scan's record over the phone", true, gs::Vec3{0, -1, 0}, 3, {}, {0, -1, 0}, {0, -1, 0}},
      {"a scan record without an up leaves the phone", true, {}, 3, {}, {0, 0, 1}, {0, 0, 1}},
      {"a stored up over the scan", true, gs::Vec3{0, -1, 0}, 0, gs::Vec3{0, 0, 1}, {0, -1, 0}, {0, 0, 1}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project project;
    // A fresh folder for each case, so no record is left from the one before. index is already
    // raised when the capture is named: p0 goes with capture1.
    project.folder = (root / ("p" + std::to_string(index++))).string();
    fs::create_directories(framesDir(project.folder));
    if (c.phonePhotos) {
      const fs::path capture = fs::path(project.folder).parent_path() / ("capture" + std::to_string(index));
      writeUprightCapture(capture, c.phonePhotos);
      project.inputs.push_back({capture.string(), InputKind::Images});
    }
    if (c.scanInput) {
      // The scan goes in front, which makes the phone capture the second input. room.e57 itself is
      // never created; only its record is.
      project.inputs.insert(project.inputs.begin(), {(root / "room.e57").string(), InputKind::Scan});
      ScanRecord record;
      record.source = "room.e57";
      // Without scanUp the record is still written, but holds no up.
      record.up = c.scanUp ? std::optional<std::array<double, 3>>(
                                 {(*c.scanUp)[0], (*c.scanUp)[1], (*c.scanUp)[2]})
                           : std::nullopt;
      record.write(scanRecordPath(framesDir(project.folder), ""));
    }
    // With a second input the frames are named below "s02/".
    const std::string prefix = c.scanInput && c.phonePhotos ? "s02/" : "";
    // Three headings in radians that share the up (0,0,1), so the phone cases expect that value
    // whichever frames are used.
    const std::vector<SolvedCamera> cameras{upright(prefix + "f00001.jpg", 0),
                                            upright(prefix + "f00002.jpg", 1.2f),
                                            upright(prefix + "f00003.jpg", 2.5f)};
    const SceneUpChoice choice =
        chooseSceneUp(fromCameras, cameras, readSceneUpSources(project), c.stored);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(choice.automatic[k], c.automatic[k], 1e-5) << k;
      EXPECT_NEAR(choice.used[k], c.used[k], 1e-5) << k;
    }
    EXPECT_EQ(choice.fromProject, c.stored.has_value());
  }
  fs::remove_all(root);
}

TEST(SceneUpChoice, MissingOrDamagedSourcesAreLeftOut) {
  const fs::path root = fs::temp_directory_path() / ("vesk_up_sources_" + std::to_string(::getpid()));
  fs::remove_all(root);
  Project project;
  project.folder = (root / "p").string();
  project.inputs = {{(root / "gone.e57").string(), InputKind::Scan},
                    {(root / "nowhere").string(), InputKind::Images}};
  fs::create_directories(framesDir(project.folder));
  // Cut off inside the array: the reader must return no scan, not a partial up.
  std::ofstream(scanRecordPath(framesDir(project.folder), "")) << "{\"up\": [0, 1";
  const SceneUpSources sources = readSceneUpSources(project);
  EXPECT_FALSE(sources.scan);
  EXPECT_TRUE(sources.phoneUps.empty());
  // Here even the frames folder is absent.
  project.folder = (root / "never made").string();
  EXPECT_FALSE(readSceneUpSources(project).scan);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vesk
