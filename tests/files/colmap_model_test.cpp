/*
 * Checks the reading of COLMAP models by writing small text or binary model files into a scratch
 * folder, loading them through the readers and comparing the result with values worked out by
 * hand. Binary input is built field by field with Bytes, which pinholeCamera and imageRecord fill
 * and the tests cut short or give impossible counts. One test passes a text model through the
 * COLMAP program to binary and back, so the readers also meet files they did not shape. The later
 * tests cover the choice of folder and file form, the camera and pose arithmetic, and the views
 * made from a model.
 */
#include "files/colmap_model.h"

#include "files/colmap_binary.h"
#include "tests/support/colmap_cli.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

namespace vesk::gs {
namespace {

namespace fs = std::filesystem;
using colmaptest::ScratchFolder;

// Creates the parent folders first, so tests can write nested paths directly. Binary mode keeps
// "\r\n" and zero bytes as given, and the temporary stream closes at the end of its statement, so
// a reader can open the file straight after the call.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Little-endian bytes of a binary model file, built field by field.
struct Bytes {
  std::string data;
  // Appends the value's bytes as they lie in memory, so T alone decides the field width and the
  // result is little-endian only on a little-endian host. Name T wherever a literal's own type has
  // another width: put(1) would write four bytes where a count needs eight.
  template <class T>
  Bytes& put(T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    data.append(raw, sizeof(T));
    return *this;
  }
  // The terminating zero is part of the format: a reader finds the end of an image name by it, as
  // no length is stored.
  Bytes& name(const std::string& text) {
    data.append(text);
    data.push_back('\0');
    return *this;
  }
};

// A record of 56 bytes: 24 for id, model, width and height, then four doubles. The file's leading
// camera count is not included, so callers put it in front.
Bytes pinholeCamera(std::uint32_t id) {
  Bytes b;
  b.put<std::uint32_t>(id).put<std::int32_t>(1).put<std::uint64_t>(64).put<std::uint64_t>(48);
  for (double p : {50.0, 51.0, 32.0, 24.0}) b.put(p);
  return b;
}

// The fixed part takes 64 bytes (id, seven doubles of pose, camera id), then come the name and the
// 2D point count. Only the count is written, never the points, so any value above 0 describes data
// that is absent.
Bytes imageRecord(std::uint32_t id, const std::string& name, std::uint64_t points2D) {
  Bytes b;
  b.put(id);
  for (double v : {1.0, 0.0, 0.0, 0.0, 1.0, 2.0, 3.0}) b.put(v);
  b.put<std::uint32_t>(1).name(name).put(points2D);
  return b;
}

const char* kCameras =
    "# Camera list\n"
    "1 PINHOLE 640 480 500 500.5 320 240\n"
    "2 OPENCV 320 240 250 251 160 120 0.01 -0.002 0.0005 0.00025\n";
// Each image takes two lines, the second holding x, y, point id triples; it is blank for image 3
// but must still be there. The names are out of order by id, so sorting by name gives ids 2, 1, 3.
const char* kImages =
    "# Image list\n"
    "1 1 0 0 0 0.5 -1 2 1 b.jpg\n"
    "100 200 1 300 400 2\n"
    "2 0.5 0.5 0.5 0.5 1 2 3 2 a.jpg\n"
    "10 20 2\n"
    "3 0 1 0 0 0 0 4 1 sub/c.jpg\n"
    "\n";
// After the error come pairs of image id and 2D point index, which must agree with kImages: point
// 2 has the pair 1 1, and index 1 of image 1 is "300 400 2". The coordinates are exact in float,
// so they can be compared with ==.
const char* kPoints =
    "1 0.25 0.5 4 255 128 0 0.5 1 0 2 0\n"
    "2 -1 2 8 10 20 30 1.25 1 1\n";

TEST(ColmapModel, ReadsTheTextAndBinaryFormsColmapWritesAlike) {
  ScratchFolder scratch("vesk-colmap-model");
  const fs::path text = scratch.path() / "text", binary = scratch.path() / "binary",
                 back = scratch.path() / "back";
  writeText(text / "cameras.txt", kCameras);
  writeText(text / "images.txt", kImages);
  writeText(text / "points3D.txt", kPoints);
  fs::create_directories(binary);
  fs::create_directories(back);
  // The order matters: the second run reads the binary folder that the first one fills.
  for (const auto& [from, to, type] : {std::tuple{text, binary, "BIN"}, std::tuple{binary, back, "TXT"}}) {
    const auto run = colmaptest::runColmap({"model_converter", "--input_path", from.string(), "--output_path",
                                            to.string(), "--output_type", type},
                                           scratch.path() / "logs");
    ASSERT_EQ(run.exitCode, 0) << run.output;
  }
  ASSERT_TRUE(fs::exists(binary / "images.bin"));

  const colmap::Reconstruction fromText = colmap::readReconstruction(text.string(), true);
  ASSERT_EQ(fromText.cameras.size(), 2u);
  EXPECT_EQ(fromText.cameras.at(2).modelId, 4);
  EXPECT_EQ(fromText.cameras.at(2).params, (std::vector<double>{250, 251, 160, 120, 0.01, -0.002, 0.0005, 0.00025}));
  ASSERT_EQ(fromText.images.size(), 3u);
  EXPECT_EQ(fromText.images[0].name, "a.jpg");
  EXPECT_EQ(fromText.images[0].cameraId, 2u);
  EXPECT_EQ(fromText.images[0].qx, 0.5);
  EXPECT_EQ(fromText.images[1].name, "b.jpg");
  EXPECT_EQ(fromText.images[2].name, "sub/c.jpg");
  EXPECT_EQ(fromText.points.positions, (std::vector<float>{0.25f, 0.5f, 4, -1, 2, 8}));
  EXPECT_EQ(fromText.points.colours, (std::vector<std::uint8_t>{255, 128, 0, 10, 20, 30}));
  EXPECT_EQ(fromText.points.views, (std::vector<std::uint32_t>{2, 1}));  // photos in each track

  // COLMAP writes points in its own hash order, so they compare as sets.
  const auto pointSet = [](const colmap::Points& points) {
    // A multiset keeps duplicates, so a point read twice would still show up as a difference.
    std::multiset<std::tuple<float, float, float, int, int, int, std::uint32_t>> set;
    // Writing the bound as i + 2 < size avoids the unsigned wrap that size - 2 would give on an
    // empty list. A missing view count becomes 99, which matches neither real count, 2 or 1, so a
    // short views list fails the comparison.
    for (std::size_t i = 0; i + 2 < points.positions.size(); i += 3)
      set.emplace(points.positions[i], points.positions[i + 1], points.positions[i + 2], points.colours[i],
                  points.colours[i + 1], points.colours[i + 2], i / 3 < points.views.size() ? points.views[i / 3] : 99);
    return set;
  };
  for (const fs::path& folder : {binary, back}) {
    SCOPED_TRACE(folder.string());
    const colmap::Reconstruction model = colmap::readReconstruction(folder.string(), true);
    EXPECT_EQ(model.cameras, fromText.cameras);
    EXPECT_EQ(model.images, fromText.images);
    EXPECT_EQ(model.points.colours.size(), model.points.positions.size());
    EXPECT_EQ(pointSet(model.points), pointSet(fromText.points));
  }
  // The points file is present here, so the empty list comes from the false argument alone.
  EXPECT_TRUE(colmap::readReconstruction(binary.string(), false).points.positions.empty());
}

TEST(ColmapModel, RefusesBrokenBinaryFilesWithASentence) {
  struct Case {
    const char* label;
    const char* file;
    std::string bytes;
    std::string message;  // after the path-free prefix
  };
  // The camera serves both as the valid file of each case and as raw material for the broken ones.
  const Bytes camera = pinholeCamera(1);
  Bytes badModel;
  // A complete header of one camera whose model id is one past the last known, 10. The parameter
  // count depends on the model, so the reader has to refuse before it reads any parameters.
  badModel.put<std::uint64_t>(1).put<std::uint32_t>(1).put<std::int32_t>(11).put<std::uint64_t>(1).put<std::uint64_t>(1);
  const Case cases[] = {
      {"short count", "cameras.bin", "\x01\x00\x00", "Truncated COLMAP file: "},
      {"model id 11", "cameras.bin", badModel.data, "Unknown COLMAP camera model id 11"},
      {"camera cut short", "cameras.bin", Bytes().put<std::uint64_t>(1).data + camera.data.substr(0, 30),
       "Truncated COLMAP file: "},
      {"huge camera count", "cameras.bin", Bytes().put<std::uint64_t>(~0ull).data + camera.data, "Truncated COLMAP file: "},
      {"huge image count", "images.bin", Bytes().put<std::uint64_t>(1ull << 62).data, "Truncated COLMAP file: "},
      {"name without its end", "images.bin", Bytes().put<std::uint64_t>(1).data + imageRecord(1, "a.jpg", 0).data.substr(0, 70),
       "Truncated COLMAP file: "},
      {"huge 2D count before another image", "images.bin",
       Bytes().put<std::uint64_t>(2).data + imageRecord(1, "a.jpg", 1ull << 60).data + imageRecord(2, "b.jpg", 0).data,
       "Truncated COLMAP file: "},
      {"huge point count", "points3D.bin", Bytes().put<std::uint64_t>(1ull << 61).data + std::string(40, '\0'),
       "Truncated COLMAP file: "},
  };
  // Each case starts from a valid set of three files and then overwrites one, so the error can
  // only come from that file. The huge counts must end in the truncation error: a failed
  // allocation or std::length_error is not a std::runtime_error and would escape the catch below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder scratch("vesk-colmap-broken");
    writeText(scratch.path() / "cameras.bin", Bytes().put<std::uint64_t>(1).data + camera.data);
    writeText(scratch.path() / "images.bin", Bytes().put<std::uint64_t>(0).data);
    writeText(scratch.path() / "points3D.bin", Bytes().put<std::uint64_t>(0).data);
    writeText(scratch.path() / c.file, c.bytes);
    const std::string path = (scratch.path() / c.file).string();
    try {
      colmap::readReconstruction(scratch.path().string(), true);
      FAIL() << "read a broken file";
    } catch (const std::runtime_error& e) {
      // The scratch path exists only inside the loop, so the table holds just the prefix and the
      // path is added here for the truncation cases. The unknown model message carries no path.
      const std::string expected = c.message == "Truncated COLMAP file: " ? c.message + path : c.message;
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST(ColmapModel, ToleratesFilesEndingInsideTheLastSkippedBlock) {
  ScratchFolder scratch("vesk-colmap-tail");
  writeText(scratch.path() / "cameras.bin", Bytes().put<std::uint64_t>(1).data + pinholeCamera(1).data);
  // The last image claims 2D points the file does not hold.
  writeText(scratch.path() / "images.bin", Bytes().put<std::uint64_t>(1).data + imageRecord(1, "a.jpg", 1ull << 62).data);
  const colmap::Reconstruction model = colmap::readReconstruction(scratch.path().string(), false);
  ASSERT_EQ(model.images.size(), 1u);
  EXPECT_EQ(model.images[0].name, "a.jpg");
}

// The training reader and the camera solve's reader of points3D.bin keep one rule: a track the
// file cannot hold is refused by name, also on the last point.
TEST(ColmapModel, BothPointReadersRefuseATrackTheFileCannotHold) {
  ScratchFolder scratch("vesk-colmap-track");
  struct Reader {
    const char* label;
    std::function<void(const std::string&)> read;
    std::string message;  // before or after the path
  };
  // The two readers word the error differently, one with the path at the end and one with it at
  // the start.
  const Reader readers[] = {
      {"training", [](const std::string& path) { colmap::readPointsBin(path); }, "Truncated COLMAP file: "},
      {"camera solve", [](const std::string& path) { model::readPoints(path); }, " is cut short"},
  };
  // The file holds one track entry of 8 bytes. A count of 1000 asks for 8000 bytes, a plain
  // shortage, while 2^60 asks for 2^63, more than a signed 64-bit size can express.
  for (const std::uint64_t track : {std::uint64_t{1000}, std::uint64_t{1} << 60}) {
    Bytes point;
    point.put<std::uint64_t>(1).put(1.0).put(2.0).put(3.0).put<std::uint8_t>(9).put<std::uint8_t>(8).put<std::uint8_t>(7);
    point.put(0.5).put(track).put<std::uint32_t>(1).put<std::uint32_t>(0);
    const std::string path = (scratch.path() / ("points" + std::to_string(track) + ".bin")).string();
    writeText(path, Bytes().put<std::uint64_t>(1).data + point.data);
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(reader.label) + ", track of " + std::to_string(track));
      // A leading space marks a message that follows the path.
      const std::string expected = reader.message.front() == ' ' ? path + reader.message : reader.message + path;
      EXPECT_EQ(thrownText([&] { reader.read(path); }), expected);
    }
  }
}

TEST(ColmapModel, ReadsTextLinesTolerantly) {
  ScratchFolder scratch("vesk-colmap-text");
  writeText(scratch.path() / "cameras.txt", "1 SIMPLE_RADIAL 640 480 500 320 240 0.1\r\n3 PINHOLE\n");
  // Image 7 shows that repeated spaces before a name are dropped and a trailing space is kept,
  // while the carriage return goes. Image 8 has a translation that is no number and image 9 has no
  // name, so both are left out. Image 10 is kept although the file ends without its 2D point line.
  writeText(scratch.path() / "images.txt",
            "\n\n"
            "7 1 0 0 0 0 0 0 3  my photo.jpg \r\n"
            "\n"
            "8 1 0 0 0 0 0 x 3 skipped.jpg\n"
            "\n"
            "9 1 0 0 0 0 0 0 3\n"
            "\n"
            "10 1 0 0 0 0 0 0 1 B.jpg\n");
  // Point 1 is kept without a track. Point 2 has an unreadable z and point 3 ends before its third
  // colour, so neither is kept.
  writeText(scratch.path() / "points3D.txt",
            "# comment\n1 0 0 0 300 2 3 0.1\n2 0 0 bad 1 2 3 0.1\n3 1 1 1 1 2\n");
  const colmap::Reconstruction model = colmap::readReconstruction(scratch.path().string(), true);
  ASSERT_EQ(model.cameras.size(), 2u);
  EXPECT_EQ(model.cameras.at(1).params, (std::vector<double>{500, 320, 240, 0.1}));
  // A camera line that stops after the model name is still kept, with zero size and no parameters.
  EXPECT_EQ(model.cameras.at(3).width, 0u);
  EXPECT_TRUE(model.cameras.at(3).params.empty());
  ASSERT_EQ(model.images.size(), 2u);
  EXPECT_EQ(model.images[0].name, "B.jpg");  // upper case sorts first
  EXPECT_EQ(model.images[1].name, "my photo.jpg ");
  EXPECT_EQ(model.images[1].id, 7u);
  EXPECT_EQ(model.points.colours, (std::vector<std::uint8_t>{44, 2, 3}));  // low byte of 300

  // Model names are case-sensitive, so "pinhole" is unknown. When the id does not parse, the name
  // stays empty and the message ends right after its space.
  for (const char* line : {"1 pinhole 640 480 1 2 3 4\n", "x PINHOLE 640 480 1 2 3 4\n"}) {
    SCOPED_TRACE(line);
    writeText(scratch.path() / "cameras.txt", line);
    try {
      colmap::readCamerasTxt((scratch.path() / "cameras.txt").string());
      FAIL() << "read an unknown model";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), line[0] == '1' ? "Unknown COLMAP camera model pinhole" : "Unknown COLMAP camera model ");
    }
  }
}

TEST(ColmapModel, ChoosesTheFormAndTheModelFolder) {
  ScratchFolder scratch("vesk-colmap-find");
  const fs::path root = scratch.path();
  writeText(root / "cameras.bin", Bytes().put<std::uint64_t>(1).data + pinholeCamera(1).data);
  // Stored in the reverse of name order, so the expected order can only come from sorting. "a.jpg"
  // goes before "a.jpg2" because a prefix sorts first.
  writeText(root / "images.bin", Bytes().put<std::uint64_t>(3).data + imageRecord(1, "b.jpg", 0).data +
                                     imageRecord(2, "a.jpg2", 0).data + imageRecord(3, "a.jpg", 0).data);
  writeText(root / "points3D.txt", kPoints);
  const colmap::Reconstruction model = colmap::readReconstruction(root.string(), true);
  ASSERT_EQ(model.images.size(), 3u);
  EXPECT_EQ(model.images[0].name, "a.jpg");
  EXPECT_EQ(model.images[1].name, "a.jpg2");
  EXPECT_EQ(model.images[2].name, "b.jpg");
  EXPECT_TRUE(model.points.positions.empty());  // a binary model never reads points3D.txt

  // The root is returned while it holds the only model. Once sparse/0 has one as well, that folder
  // wins, although the root's files are still there.
  EXPECT_EQ(colmap::findModel(root.string()), root.string());
  writeText(root / "sparse" / "0" / "cameras.txt", kCameras);
  writeText(root / "sparse" / "0" / "images.txt", kImages);
  EXPECT_EQ(colmap::findModel(root.string()), (root / "sparse" / "0").string());
  EXPECT_EQ(colmap::findModel((root / "sparse" / "0" / "nothing").string()), "");

  // Cameras and images must come in the same form: a binary cameras file beside a text images file
  // does not count as a model.
  const fs::path half = root / "half";
  writeText(half / "cameras.bin", "");
  writeText(half / "images.txt", kImages);
  EXPECT_FALSE(colmap::hasModel(half.string()));
  try {
    colmap::readReconstruction(half.string(), false);
    FAIL() << "read half a model";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No COLMAP model (cameras + images) in " + half.string());
  }

  // Without an "images" subfolder the model folder itself is the answer.
  EXPECT_EQ(colmap::imagesFolder(root.string()), root.string());
  fs::create_directories(root / "images");
  EXPECT_EQ(colmap::imagesFolder(root.string()), (root / "images").string());
}

TEST(ColmapCamera, AnswersByModel) {
  for (std::int32_t id : {-1, 11}) EXPECT_STREQ(colmap::cameraModelName(id), "UNKNOWN");
  EXPECT_STREQ(colmap::cameraModelName(10), "THIN_PRISM_FISHEYE");

  colmap::CameraModel radial{1, 2, 640, 480, {500, 320, 240, 0.1}};
  // The coefficients start at 9 so that the zeros expected later prove each one was written.
  double fx = 0, fy = 0, cx = 0, cy = 0, k1 = 9, k2 = 9, p1 = 9, p2 = 9;
  ASSERT_TRUE(radial.intrinsics(fx, fy, cx, cy));
  // This model stores one focal length, so 500 is given out as both fx and fy; its single
  // coefficient becomes k1.
  EXPECT_EQ(std::vector<double>({fx, fy, cx, cy}), std::vector<double>({500, 500, 320, 240}));
  radial.distortionCoefficients(k1, k2, p1, p2);
  EXPECT_EQ(std::vector<double>({k1, k2, p1, p2}), std::vector<double>({0.1, 0, 0, 0}));

  colmap::CameraModel opencv{1, 4, 640, 480, {1, 2, 3, 4, 5, 6, 7}};  // one coefficient short
  // The parameters after the first four are 5, 6 and 7, so p2 has no value and must be reset to 0.
  opencv.distortionCoefficients(k1, k2, p1, p2);
  EXPECT_EQ(std::vector<double>({k1, k2, p1, p2}), std::vector<double>({5, 6, 7, 0}));
  // Two parameters are too few for a pinhole camera, and model 12 is unknown even with four, so
  // both return false.
  EXPECT_FALSE((colmap::CameraModel{1, 1, 1, 1, {1, 2}}).intrinsics(fx, fy, cx, cy));
  EXPECT_FALSE((colmap::CameraModel{1, 12, 1, 1, {1, 2, 3, 4}}).intrinsics(fx, fy, cx, cy));

  struct Kind { std::int32_t id; bool perspective, fisheye; };
  // The two answers are not opposites: model 6 is neither perspective nor fisheye, and so is the
  // unknown 11.
  for (const Kind& k : {Kind{0, true, false}, Kind{4, true, false}, Kind{5, false, true}, Kind{6, false, false},
                        Kind{7, false, true}, Kind{10, false, true}, Kind{11, false, false}}) {
    SCOPED_TRACE(k.id);
    colmap::CameraModel camera;
    camera.modelId = k.id;
    EXPECT_EQ(camera.isPerspective(), k.perspective);
    EXPECT_EQ(camera.isFisheye(), k.fisheye);
  }
}

TEST(ColmapImage, RotationAndCentre) {
  colmap::Image image;
  image.tx = 1;
  image.ty = 2;
  image.tz = 3;
  // The centre is minus the transposed rotation times the translation, which for the identity is
  // just the negated translation.
  EXPECT_EQ(image.centre(), (std::array<float, 3>{-1, -2, -3}));
  const auto identity = image.rotation();
  // A quaternion of length 2 must give the same matrix, which shows that it is normalised before
  // use.
  image.qw = 2;
  EXPECT_EQ(image.rotation(), identity);
  image.qw = 0;  // a zero quaternion is used as it is
  EXPECT_EQ(image.rotation(), identity);

  image.qw = image.qx = image.qy = image.qz = 0.5;  // x -> y -> z -> x
  // The matrix is stored row by row. Its transpose turns (1, 2, 3) into (2, 3, 1), hence the
  // centre (-2, -3, -1); using the matrix untransposed would give (-3, -1, -2).
  EXPECT_EQ(image.rotation(), (std::array<float, 9>{0, 0, 1, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(image.centre(), (std::array<float, 3>{-2, -3, -1}));
}

TEST(ModelViews, KeepOnlyImagesWithAPinholeLikeCamera) {
  ScratchFolder scratch("vesk-colmap-views");
  // Of the three images, one has a fisheye camera and one names camera 9, which is not listed.
  // Both are dropped without an error, leaving pin.jpg.
  writeText(scratch.path() / "cameras.txt",
            "1 OPENCV_FISHEYE 640 640 300 300 320 320 0 0 0 0\n2 SIMPLE_PINHOLE 64 48 50 32 24\n");
  writeText(scratch.path() / "images.txt",
            "1 1 0 0 0 0 0 0 1 fish.jpg\n\n2 1 0 0 0 1 2 3 2 pin.jpg\n\n3 1 0 0 0 0 0 0 9 orphan.jpg\n\n");
  const std::vector<ViewCamera> views = readModelViews(scratch.path().string());
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].width, 64);
  EXPECT_EQ(views[0].fx, 50.0f);
  EXPECT_EQ(views[0].fy, 50.0f);
  EXPECT_EQ(views[0].cx, 32.0f);
  EXPECT_EQ(views[0].translation, (std::array<float, 3>{1, 2, 3}));

  // A model with no usable image gives an empty list instead of an exception.
  writeText(scratch.path() / "images.txt", "1 1 0 0 0 0 0 0 1 fish.jpg\n");
  EXPECT_TRUE(readModelViews(scratch.path().string()).empty());
}

}  // namespace
}  // namespace vesk::gs
