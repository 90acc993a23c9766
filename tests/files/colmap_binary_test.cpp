/*
 * Builds a small COLMAP model in memory, writes its binary files and checks that the same model
 * comes back, both directly and after a trip through the colmap program. Other tests lay out file
 * bytes by hand, so the format is held against fixed offsets and not just against the project's
 * own writer. The error tests pin exact messages, and the last test follows a write through its
 * part file to the target. Several checks rely on ids that run in index order, so the model
 * builder and the comparisons have to change together.
 */
#include "files/colmap_binary.h"

#include "files/geometry_kit.h"
#include "tests/support/colmap_cli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::model {
namespace {

namespace fs = std::filesystem;
using colmaptest::ScratchFolder;

// A file that cannot be opened gives an empty vector rather than an error, so it shows up as a
// mismatch in the comparison that follows.
std::vector<uint8_t> fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are flushed
  // before the code under test opens the path.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends the value's bytes in the host's order. Calls name T because its width sets the layout:
// put<uint64_t>(bytes, 1) adds eight bytes, where a deduced int would add just its own size.
template <typename T>
void put(std::vector<uint8_t>& bytes, T value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), p, p + sizeof(T));
}

// Row by row: entry 3 * r + c of the result is row r, column c, the order Image::rotation is
// filled in here.
std::array<double, 9> rotationArray(const depth::Mat3& m) {
  return {m.rows[0].x, m.rows[0].y, m.rows[0].z, m.rows[1].x, m.rows[1].y,
          m.rows[1].z, m.rows[2].x, m.rows[2].y, m.rows[2].z};
}

// Three cameras looking at four points, each image seeing every point plus one 2D point that
// observes nothing; tracks and 2D points agree, as COLMAP expects.
struct SmallModel {
  // Keyed by the camera's id, the number that Image::cameraId refers to.
  Cameras cameras;
  std::vector<Image> images;
  // Index j holds the point with id j + 1; the lookup by id after the COLMAP round trip depends on
  // it.
  std::vector<Point3D> points;
};

SmallModel smallModel() {
  SmallModel m;
  gs::colmap::CameraModel radial;
  radial.id = 1;
  radial.modelId = 2;  // SIMPLE_RADIAL
  radial.width = 320;
  radial.height = 240;
  // One focal length, the centre, then one distortion term.
  radial.params = {300, 160, 120, 0.01};
  gs::colmap::CameraModel pinhole;
  pinhole.id = 2;
  pinhole.modelId = 1;
  pinhole.width = 200;
  pinhole.height = 100;
  // Two focal lengths, then the centre. They differ slightly, 250 and 251, so swapping them would
  // show.
  pinhole.params = {250, 251, 100, 50};
  m.cameras = {{1, radial}, {2, pinhole}};

  const depth::D3 world[] = {{0, 0, 0}, {1, 0, 0.5}, {0, 1, -0.5}, {-1, -0.5, 0.2}};
  for (uint64_t j = 0; j < 4; ++j) {
    Point3D p;
    p.id = j + 1;
    p.xyz = {world[j].x, world[j].y, world[j].z};
    p.rgb = {static_cast<uint8_t>(10 * j), 200, 7};
    // 0, 0.25, 0.5 and 0.75 are exact in binary, so they can be compared without a tolerance.
    p.error = 0.25 * static_cast<double>(j);
    m.points.push_back(p);
  }
  // No rotation, 0.3 radians about y, and a half turn about x. The half turn has trace 1 - 1 - 1 =
  // -1, so the quaternion's w, sqrt(1 + trace) / 2, is about 0, and a conversion that divides by w
  // would break down on it.
  const depth::Mat3 rotations[] = {depth::Mat3{},
                                   depth::rotationFromAxisAngle({0, 1, 0}, 0.3),
                                   depth::rotationFromAxisAngle({1, 0, 0}, 3.141592653589793)};
  const char* names[] = {"frames/a.jpg", "b.jpg", "c.jpg"};
  for (uint32_t i = 0; i < 3; ++i) {
    Image image;
    image.id = i + 1;
    image.name = names[i];
    image.cameraId = i == 2 ? 2 : 1;
    image.rotation = rotationArray(rotations[i]);
    image.translation = {0.1 * i, -0.2, i == 2 ? -5.0 : 5.0};
    // Fills both ends of each link in one step. For i = 1 and j = 3, image 2 gets the 2D point
    // (70.5, 31.25) that names point 4, and the track of point 4 gets (2, 3).
    for (uint32_t j = 0; j < 4; ++j) {
      image.points2D.push_back({10.5 + j * 20, 30.25 + i, static_cast<int64_t>(j + 1)});
      m.points[j].track.emplace_back(image.id, j);
    }
    // Has to follow the loop: placed first, it would shift the 2D indices away from those stored
    // in the tracks. The id -1 stands for no 3D point.
    image.points2D.push_back({1, 2, -1});
    m.images.push_back(image);
  }
  return m;
}

void writeModel(const fs::path& folder, const SmallModel& m) {
  writeCameras((folder / "cameras.bin").string(), m.cameras);
  writeImages((folder / "images.bin").string(), m.images);
  writePoints((folder / "points3D.bin").string(), m.points);
}

// The poses need a tolerance because the file stores a quaternion, and the way to a matrix and
// back rounds. The size assertions guard the indexing below them, but a failed one leaves just
// this helper, not the calling test.
void expectSameImages(const std::vector<Image>& a, const std::vector<Image>& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i].name);
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].cameraId, b[i].cameraId);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(a[i].rotation[k], b[i].rotation[k], tol);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[i].translation[k], b[i].translation[k], tol);
    ASSERT_EQ(a[i].points2D.size(), b[i].points2D.size());
    for (size_t k = 0; k < a[i].points2D.size(); ++k) {
      EXPECT_NEAR(a[i].points2D[k].x, b[i].points2D[k].x, tol);
      EXPECT_NEAR(a[i].points2D[k].y, b[i].points2D[k].y, tol);
      EXPECT_EQ(a[i].points2D[k].point3DId, b[i].points2D[k].point3DId);
    }
  }
}

TEST(ColmapBinary, ModelReadsBackAsWritten) {
  ScratchFolder folder("colmap-bin");
  const SmallModel m = smallModel();
  writeModel(folder.path(), m);
  expectSameImages(readImages((folder.path() / "images.bin").string()), m.images, 1e-12);
  const std::vector<Point3D> points = readPoints((folder.path() / "points3D.bin").string());
  ASSERT_EQ(points.size(), m.points.size());
  // Points are compared exactly, since their doubles go to disk without conversion.
  for (size_t j = 0; j < points.size(); ++j) {
    EXPECT_EQ(points[j].id, m.points[j].id);
    EXPECT_EQ(points[j].xyz, m.points[j].xyz);
    EXPECT_EQ(points[j].rgb, m.points[j].rgb);
    EXPECT_EQ(points[j].error, m.points[j].error);
    EXPECT_EQ(points[j].track, m.points[j].track);
  }
  // The model reader of the training side agrees on the cameras.
  EXPECT_EQ(gs::colmap::readCamerasBin((folder.path() / "cameras.bin").string()), m.cameras);
  // The part file has been moved onto the target, so nothing may remain under its name.
  EXPECT_FALSE(fs::exists(folder.path() / "images.bin.part"));
}

TEST(ColmapBinary, ColmapAcceptsAndConvertsTheModel) {
  if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "colmap is not installed";
  ScratchFolder folder("colmap-bin");
  const fs::path model = folder.path() / "model";
  const SmallModel m = smallModel();
  // Nothing in this test makes the model folder, so it also relies on the writers to create it.
  writeModel(model, m);
  const fs::path logs = folder.path() / "glog";

  const auto analysed = colmaptest::runColmap({"model_analyzer", "--path", model.string()}, logs);
  ASSERT_EQ(analysed.exitCode, 0) << analysed.output;
  // Three images with four linked 2D points each make 12 observations; the extra 2D point in each
  // image does not count.
  for (const char* line : {"Cameras: 2", "Images: 3", "Registered images: 3", "Points: 4",
                           "Observations: 12"})
    EXPECT_NE(analysed.output.find(line), std::string::npos) << line << "\n" << analysed.output;

  // Through COLMAP's text form and back: COLMAP read every field where it belongs.
  const fs::path text = folder.path() / "text", back = folder.path() / "back";
  fs::create_directories(text);
  fs::create_directories(back);
  const auto toText = colmaptest::runColmap({"model_converter", "--input_path", model.string(),
                                             "--output_path", text.string(), "--output_type",
                                             "TXT"},
                                            logs);
  ASSERT_EQ(toText.exitCode, 0) << toText.output;
  const auto toBinary = colmaptest::runColmap({"model_converter", "--input_path", text.string(),
                                               "--output_path", back.string(), "--output_type",
                                               "BIN"},
                                              logs);
  ASSERT_EQ(toBinary.exitCode, 0) << toBinary.output;
  // Looser than in the direct test, because the numbers have passed through decimal text.
  expectSameImages(readImages((back / "images.bin").string()), m.images, 1e-9);
  EXPECT_EQ(gs::colmap::readCamerasBin((back / "cameras.bin").string()), m.cameras);
  const auto points = readPoints((back / "points3D.bin").string());
  ASSERT_EQ(points.size(), 4u);
  for (const Point3D& p : points) {
    // Looked up by id, so the order in which the converter writes the points does not matter.
    const Point3D& expected = m.points[p.id - 1];
    EXPECT_EQ(p.track, expected.track);
    EXPECT_EQ(p.rgb, expected.rgb);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p.xyz[k], expected.xyz[k], 1e-9);
  }
}

TEST(ColmapBinary, RewriteKeepsBytesButNormalisesQuaternions) {
  ScratchFolder folder("colmap-bin");
  // qw negative and not of unit length: (-2, 0, 0, 2) is 90 degrees about z.
  std::vector<uint8_t> bytes;
  put<uint64_t>(bytes, 1);
  put<uint32_t>(bytes, 9);
  for (double q : {-2.0, 0.0, 0.0, 2.0}) put<double>(bytes, q);
  for (double t : {1.0, 2.0, 3.0}) put<double>(bytes, t);
  put<uint32_t>(bytes, 4);
  for (char c : std::string("x.png")) bytes.push_back(static_cast<uint8_t>(c));
  bytes.push_back(0);
  put<uint64_t>(bytes, 1);
  for (double v : {5.5, 6.5}) put<double>(bytes, v);
  put<int64_t>(bytes, 77);
  const fs::path in = folder.path() / "in.bin", out = folder.path() / "out.bin";
  writeBytes(in, bytes);

  // Image keeps a rotation matrix, not the quaternion, so the original sign and length are lost on
  // reading and the writer has to derive a new quaternion.
  writeImages(out.string(), readImages(in.string()));
  const std::vector<uint8_t> written = fileBytes(out);
  ASSERT_EQ(written.size(), bytes.size());
  // The 8-byte image count and 4-byte image id come first, which is 12 bytes; four doubles then
  // end at byte 44.
  const size_t quaternion = 12, after = quaternion + 32;
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + quaternion, written.begin()));
  EXPECT_TRUE(std::equal(bytes.begin() + after, bytes.end(), written.begin() + after));
  double q[4];
  std::memcpy(q, written.data() + quaternion, sizeof(q));
  // (-2, 0, 0, 2) has length sqrt(8). Scaled to unit length and negated to make w positive, it
  // becomes (0.7071, 0, 0, -0.7071), which is the same rotation.
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(q[0], h, 1e-12);
  EXPECT_NEAR(q[1], 0, 1e-12);
  EXPECT_NEAR(q[2], 0, 1e-12);
  EXPECT_NEAR(q[3], -h, 1e-12);
}

TEST(ColmapBinary, ShortFilesAreRefused) {
  ScratchFolder folder("colmap-bin");
  std::vector<uint8_t> image;  // one image up to the middle of its name
  put<uint64_t>(image, 1);
  put<uint32_t>(image, 1);
  for (int k = 0; k < 7; ++k) put<double>(image, k == 0 ? 1.0 : 0.0);
  put<uint32_t>(image, 1);
  image.push_back('a');
  std::vector<uint8_t> points2D = image;  // whole name, then fewer 2D points than it claims
  points2D.push_back(0);
  // Claims three 2D points of 24 bytes each (x, y and a point id), but the three doubles after it
  // fill just one.
  put<uint64_t>(points2D, 3);
  for (int k = 0; k < 3; ++k) put<double>(points2D, 1.0);
  std::vector<uint8_t> huge;  // a count no file of this size could hold
  put<uint64_t>(huge, uint64_t{1} << 60);
  put<uint32_t>(huge, 1);
  std::vector<uint8_t> track;  // one point whose track is longer than the file
  put<uint64_t>(track, 1);
  put<uint64_t>(track, 5);
  for (int k = 0; k < 3; ++k) put<double>(track, 0.0);
  track.insert(track.end(), {1, 2, 3});
  put<double>(track, 0.0);
  // 2^61 track entries of 8 bytes come to 2^64 bytes, which wraps to 0 in 64 bits. A size check
  // that multiplies the count would let this through.
  put<uint64_t>(track, uint64_t{1} << 61);
  put<uint32_t>(track, 1);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool points;
  };
  const Case cases[] = {{"empty.bin", {}, false},         {"name.bin", image, false},
                        {"points2d.bin", points2D, false}, {"huge.bin", huge, false},
                        {"empty3d.bin", {}, true},         {"track.bin", track, true},
                        {"huge3d.bin", huge, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder.path() / c.name).string();
    writeBytes(path, c.bytes);
    // Catching runtime_error alone is deliberate in effect: an allocation or length error from a
    // huge count is of another type, escapes and fails the test.
    try {
      if (c.points)
        readPoints(path);
      else
        readImages(path);
      ADD_FAILURE() << "read a short file";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + " is cut short");
    }
  }
  // A file that is not there must be told apart from an empty one, which counts as cut short.
  const std::string missing = (folder.path() / "missing.bin").string();
  try {
    readImages(missing);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not read " + missing);
  }
}

TEST(ColmapBinary, EmptyTracksAndCameras) {
  ScratchFolder folder("colmap-bin");
  Point3D lonely;
  lonely.id = 3;
  const std::string points = (folder.path() / "points3D.bin").string();
  writePoints(points, {lonely});
  const auto read = readPoints(points);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].track.empty());
  EXPECT_EQ(read[0].rgb, (std::array<uint8_t, 3>{128, 128, 128}));
  // The 8-byte count, then one record of 51 bytes: id 8, position 24, colour 3, error 8 and track
  // length 8.
  EXPECT_EQ(fileBytes(points).size(), 8u + 51u);

  const std::string cameras = (folder.path() / "cameras.bin").string();
  writeCameras(cameras, {});
  // No cameras still gives a valid file: a 64-bit count of zero.
  EXPECT_EQ(fileBytes(cameras), std::vector<uint8_t>(8, 0));
}

TEST(ColmapBinary, AtomicWrites) {
  ScratchFolder folder("colmap-bin");
  // A missing folder is made.
  const fs::path nested = folder.path() / "sparse" / "0" / "cameras.bin";
  writeFileAtomically(nested.string(), {1, 2, 3});
  EXPECT_EQ(fileBytes(nested), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(fs::exists(nested.string() + ".part"));

  // An existing file is replaced.
  writeFileAtomically(nested.string(), {4});
  EXPECT_EQ(fileBytes(nested), (std::vector<uint8_t>{4}));

  // A target the first move cannot replace (an empty folder) is removed, then moved onto.
  const fs::path blocked = folder.path() / "images.bin";
  fs::create_directories(blocked);
  writeFileAtomically(blocked.string(), {5, 6});
  EXPECT_TRUE(fs::is_regular_file(blocked));
  EXPECT_EQ(fileBytes(blocked), (std::vector<uint8_t>{5, 6}));

  // The part file cannot be written: the error names the target, the old file stays.
  const fs::path kept = folder.path() / "points3D.bin";
  writeFileAtomically(kept.string(), {7});
  // A folder in the place of the part file makes opening it fail before the target is touched.
  fs::create_directories(kept.string() + ".part");
  try {
    writeFileAtomically(kept.string(), {8});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write " + kept.string());
  }
  EXPECT_EQ(fileBytes(kept), (std::vector<uint8_t>{7}));

  // A target that cannot be removed either (a folder with content): the rename error, and the
  // new content stays in the part file.
  const fs::path stuck = folder.path() / "stuck.bin";
  fs::create_directories(stuck / "inside");
  // The folder holds another folder, so neither the move nor the removal can succeed.
  EXPECT_THROW(writeFileAtomically(stuck.string(), {9}), fs::filesystem_error);
  EXPECT_EQ(fileBytes(stuck.string() + ".part"), (std::vector<uint8_t>{9}));
}

}  // namespace
}  // namespace vesk::model
