/*
 * Checks the mapper that places cameras from matched keypoints and a depth map per image. The
 * tests follow its path: depths and lenses at single keypoints, then loading images, pairs and
 * tracks from a COLMAP database, then solving poses for a made-up scene whose true poses are
 * known. The database test needs the COLMAP program and is skipped without it. The solve tests
 * fill the mapper's fields by hand instead of loading them, so the tables that refer to each other
 * by index have to agree.
 */
#include "depth/depmap_mapper.h"

#include "tests/support/colmap_cli.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace vesk::depth {
namespace {

DepthMap ridge() {
  DepthMap map;
  map.width = map.height = 40;
  for (int y = 0; y < 40; ++y) {
    for (int k = 0; k < 40; ++k) {
      const int d = std::abs(k - 20);
      map.depth.push_back(d <= 2 ? 1.0f : d >= 5 ? 0.25f : 1.0f - (d - 2) * 0.75f / 3.0f);
    }
  }
  return map;
}

TEST(DepmapMapper, AKeypointAtAnOutlineTakesTheSideItIsOn) {
  const DepthMap map = ridge();
  // At x = 24.5 the sample is at most 0.5, closer to 0.25 than to 1, so the low side is taken. At
  // 23 it is still closer to 1, and 20.5 lies on the flat top.
  for (const auto& [x, expected] : {std::pair{23.0, 1.0}, {24.5, 0.25}, {20.5, 1.0}}) {
    const double sampled = sampleBilinear(map, x, 20.5, 40, 40);
    EXPECT_FLOAT_EQ(depthAtOutline(map, {x, 20.5}, sampled, 40, 40, 3), expected) << x;
  }
  // A sample of 0, a position that is not a number and an empty map each give 0 rather than a
  // value from the neighbourhood.
  EXPECT_EQ(depthAtOutline(map, {23, 20.5}, 0.0, 40, 40, 3), 0.0);
  EXPECT_EQ(depthAtOutline(map, {NAN, 20.5}, 0.5, 40, 40, 3), 0.0);
  EXPECT_EQ(depthAtOutline(DepthMap{}, {23, 20.5}, 0.5, 40, 40, 3), 0.0);
}

TEST(DepmapMapper, LensesLimitsAndFocalsFromDepth) {
  DepmapMapper mapper;
  // The values are id, COLMAP model number, width, height, parameters and whether the focal length
  // is a prior. Model 1 (PINHOLE) stores fx, fy, cx, cy. Model 2 (SIMPLE_RADIAL) stores a single
  // focal length, cx, cy and one distortion term, so its second parameter is not fy.
  mapper.cameras[1] = {1, 1, 640, 480, {800, 810, 320, 240}, false};
  mapper.cameras[2] = {2, 2, 4000, 3000, {800, 320, 240, 0.01}, false};
  mapper.cameras[3] = {3, 1, 1280, 720, {900, 900, 640, 360}, true};
  DepmapMapper::Image image;
  image.cameraId = 1;
  const Pinhole pinhole = mapper.intrinsics(image);
  EXPECT_EQ((std::array<double, 4>{pinhole.fx, pinhole.fy, pinhole.cx, pinhole.cy}),
            (std::array<double, 4>{800, 810, 320, 240}));
  image.cameraId = 2;
  EXPECT_EQ(mapper.intrinsics(image).fy, 800);
  // The limit grows with the image: 12 pixels is 0.3 percent of 4000. The same share of 1280 would
  // be 3.84, yet the smaller image below gets 4.
  EXPECT_DOUBLE_EQ(mapper.reprojectionLimit(image), 12.0);
  image.cameraId = 3;
  EXPECT_DOUBLE_EQ(mapper.reprojectionLimit(image), 4.0);

  image.cameraId = 1;
  image.keypoints = {{420, 340}};
  image.depth = {0.5};
  // The pair is a scale and a shift for the stored inverse depth: 2 × 0.5 + 0 = 1, so z = 1 / 1.
  // The keypoint lies 100 pixels right of the centre, which gives x = 100 / 800. A scale of -2
  // makes the inverse depth negative, and then there is no point.
  const std::optional<D3> point = mapper.unproject(image, 0, {2.0, 0.0}, true);
  ASSERT_TRUE(point.has_value());
  EXPECT_DOUBLE_EQ(point->z, 1.0);
  EXPECT_DOUBLE_EQ(point->x, 100.0 / 800);
  EXPECT_FALSE(mapper.unproject(image, 0, {-2.0, 0.0}, false).has_value());

  // The median of each lens's samples, within 0.3 and 5 times its larger side; a lens with a
  // prior focal length keeps it.
  mapper.cameras[4] = {4, 0, 1000, 800, {700, 500, 400}, false};
  mapper.cameras[5] = {5, 1, 1000, 800, {700, 700, 500, 400}, false};
  mapper.focalsFromDepth({{1, {500, 520, 4000}}, {3, {1000}}, {4, {200}}, {5, {6000}}});
  // The median of 500, 520 and 4000 ignores the outlier. Cameras 4 and 5 have a larger side of
  // 1000, so 200 is raised to 300 and 6000 is lowered to 5000.
  EXPECT_EQ(mapper.cameras[1].params[0], 520);
  EXPECT_EQ(mapper.cameras[1].params[1], 520);
  EXPECT_EQ(mapper.cameras[3].params[0], 900);
  EXPECT_EQ(mapper.cameras[4].params[0], 300);
  EXPECT_EQ(mapper.cameras[5].params[1], 5000);
  // Only lenses whose focal length was set are listed: camera 3 keeps its prior and camera 2 had
  // no samples.
  EXPECT_EQ(mapper.lensFocals, (std::map<std::uint32_t, double>{{1, 520}, {4, 300}, {5, 5000}}));
}

// A COLMAP database made by COLMAP itself, filled with a few images, keypoints and verified
// pairs.
class MapperDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!colmaptest::colmapAvailable()) GTEST_SKIP() << "COLMAP is not installed";
    const colmaptest::ColmapRun made =
        colmaptest::runColmap({"database_creator", "--database_path", path()}, folder_.path());
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db_), SQLITE_OK);
  }
  void TearDown() override {
    // TearDown also runs after a skipped setup, when nothing was opened, and after a test that
    // closed the database itself.
    if (db_) sqlite3_close(db_);
  }
  std::string path() const { return (folder_.path() / "database.db").string(); }
  // ASSERT needs a function that returns void, and on failure it leaves only this helper, not the
  // calling test.
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // The statement must hold one ? for the blob. SQLITE_TRANSIENT makes SQLite copy the bytes, so
  // the buffer has to live only as long as the call.
  void blob(const std::string& sql, const void* data, int bytes) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_blob(s, 1, data, bytes, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  void camera(int id) {
    // fx, fy, cx, cy as doubles, the form in which COLMAP stores camera parameters. The 0 at the
    // end of the statement says that the focal length is no prior.
    const double params[4] = {300, 300, 160, 120};
    blob("INSERT INTO cameras VALUES (" + std::to_string(id) + ", 1, 320, 240, ?, 0)", params, sizeof params);
  }
  void image(int id, const std::string& name, int cameraId, int keypoints) {
    exec("INSERT INTO images (image_id, name, camera_id) VALUES (" + std::to_string(id) + ", '" + name + "', " +
         std::to_string(cameraId) + ")");
    std::vector<float> rows;
    // Six floats per keypoint: x, y and a 2 by 2 shape, here the identity. Keypoint k has the same
    // x in every image, while y is 20 + id, so a match between images 1 and 2 moves by exactly one
    // pixel.
    for (int k = 0; k < keypoints; ++k) rows.insert(rows.end(), {10.0f + k, 20.0f + id, 1, 0, 0, 1});
    blob("INSERT INTO keypoints VALUES (" + std::to_string(id) + ", " + std::to_string(keypoints) + ", 6, ?)",
         rows.data(), static_cast<int>(rows.size() * sizeof(float)));
  }
  void verified(std::uint32_t a, std::uint32_t b, const std::vector<std::uint32_t>& matches) {
    // This is COLMAP's pair number, which expects the smaller image id first; the helper does not
    // swap, so callers must pass a below b.
    const std::uint64_t pair = static_cast<std::uint64_t>(a) * 2147483647ull + b;
    blob("INSERT INTO two_view_geometries (pair_id, rows, cols, data, config) VALUES (" + std::to_string(pair) +
             ", " + std::to_string(matches.size() / 2) + ", 2, ?, 2)",
         matches.data(), static_cast<int>(matches.size() * sizeof(std::uint32_t)));
  }
  // Matches keypoint k to keypoint k as flat index pairs: straight(2, 1) gives 1, 1, 2, 2. Two
  // entries make one match, hence the size / 2 when a pair is stored.
  static std::vector<std::uint32_t> straight(int count, int from = 0) {
    std::vector<std::uint32_t> m;
    for (int k = from; k < from + count; ++k) m.insert(m.end(), {static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k)});
    return m;
  }

  colmaptest::ScratchFolder folder_{"depmap-mapper"};
  sqlite3* db_ = nullptr;
};

TEST_F(MapperDatabase, TracksFromTheVerifiedMatches) {
  camera(1);
  image(1, "a.png", 1, 20);
  image(2, "b.png", 1, 20);
  image(3, "c.png", 1, 20);
  image(4, "d.png", 1, 20);
  image(5, "e.png", 9, 20);  // its camera row is missing: not part of the solve
  verified(1, 2, straight(16));
  // Fifteen straight matches plus one crossing match make 16, enough for the pair to be read.
  // Starting at 1 leaves keypoint 0 free for the crossing link.
  std::vector<std::uint32_t> through = straight(15, 1);
  through.insert(through.end(), {0, 5});  // a0–b0 and b0–d5 …
  verified(2, 4, through);
  std::vector<std::uint32_t> back = straight(15, 1);
  back.insert(back.end(), {18, 5});  // … and a18–d5: two keypoints of a in one track
  verified(1, 4, back);
  verified(2, 3, straight(14));      // too few verified matches to be read
  verified(1, 5, straight(20));      // names an image outside the solve
  // Closed before the mapper's own connection opens the file; the null keeps TearDown from closing
  // it a second time.
  sqlite3_close(db_);
  db_ = nullptr;

  DepmapMapper mapper;
  ColmapDatabase database(path());
  int calls = 0;
  DepthMap flat;
  flat.width = 4;
  flat.height = 3;
  flat.depth.assign(12, 0.5f);
  std::vector<std::pair<int, int>> progress;
  // Loading asks the callback for a depth map per image and hands it the fx stored for that
  // image's camera. The map is constant, so the depth read is 0.5 wherever a keypoint falls.
  mapper.fromDatabase(
      database, folder_.path().string(),
      [&](const std::string& imagePath, double fx) {
        ++calls;
        EXPECT_EQ(fx, 300);
        EXPECT_NE(imagePath.find(".png"), std::string::npos);
        return flat;
      },
      [&](int index, int count) { progress.push_back({index, count}); }, {});
  ASSERT_EQ(mapper.images.size(), 4u);
  EXPECT_EQ(calls, 4);
  // Progress counts from 0, so the last report for four images is 3 of 4.
  EXPECT_EQ(progress.back(), (std::pair<int, int>{3, 4}));
  // Indexes into images start at 0, one below the ids inserted above; trackOfKeypoint uses the
  // same indexes.
  EXPECT_EQ(mapper.images[2].name, "c.png");
  EXPECT_DOUBLE_EQ(mapper.images[0].depth[3], 0.5);
  // The folder holds no image files, so the colours fall back to mid grey.
  EXPECT_EQ(mapper.images[0].colours[0], (std::array<std::uint8_t, 3>{128, 128, 128}));
  // Left are a–b, a–d and b–d.
  ASSERT_EQ(mapper.pairs.size(), 3u);
  EXPECT_EQ(mapper.pairs[0].matchCount, 16);
  EXPECT_DOUBLE_EQ(mapper.pairs[0].motion, 1.0 / 320);  // keypoints one pixel apart in y
  // a1 is seen in b and d: one track of three.
  const std::int32_t track = mapper.trackOfKeypoint[0][1];
  ASSERT_GE(track, 0);
  EXPECT_EQ(mapper.tracks[static_cast<std::size_t>(track)].size(), 3u);
  EXPECT_EQ(mapper.trackOfKeypoint[3][1], track);
  // a0, b0, d5 and a18 share a track that holds two keypoints of a: none of them has a track.
  for (const auto& [i, k] : {std::pair{0, 0}, {1, 0}, {3, 5}, {0, 18}}) EXPECT_EQ(mapper.trackOfKeypoint[i][k], -1);
  EXPECT_EQ(mapper.trackOfKeypoint[2][1], -1);  // c's pair was not read: c links to nothing
  // Loading places no camera; that is the work of run.
  EXPECT_EQ(mapper.registeredCount(), 0);

  // A cancel check that answers true ends the loading with an exception, whose text is compared
  // here.
  DepmapMapper cancelled;
  EXPECT_EQ(thrownText([&] {
              cancelled.fromDatabase(database, folder_.path().string(), [&](const std::string&, double) { return flat; },
                                     {}, [] { return true; });
            }),
            "Cancelled");
}

}  // namespace
}  // namespace vesk::depth

namespace vesk::depth {
namespace {

// Points in a box seen by cameras on an arc that look at its centre, with keypoints where the
// points project and an inverse depth that the starting correction (1, 0.05) reads exactly:
// without a bundle adjustment between rounds the mapper alone must place every camera.
struct ArcScene {
  std::vector<D3> points;
  std::vector<Pose> poses;
  DepmapMapper mapper;

  // Points and poses come first, then each point is projected into each view, and only then are
  // the keypoints linked into tracks and pairs, because both read the table that the projection
  // fills.
  explicit ArcScene(int views) {
    // The fixed seed gives the same scene from run to run, so the limits in the tests meet the
    // same numbers.
    std::mt19937 generator(11);
    std::uniform_real_distribution<double> x(-2, 2), y(-1.5, 1.5), z(4.5, 7.5);
    for (int i = 0; i < 500; ++i) points.push_back({x(generator), y(generator), z(generator)});
    mapper.cameras[1] = {1, 1, 640, 480, {500, 500, 320, 240}, false};
    for (int v = 0; v < views; ++v) {
      // Centred on the middle of the arc: ten views run from -0.27 to 0.27 radians, about 15
      // degrees to either side.
      const double angle = (v - (views - 1) / 2.0) * 0.06;  // radians about the vertical axis
      // A circle of radius 6 around (0, 0, 6), the middle of the box. The step of 0.1 in y lifts
      // the centres out of a single plane of constant height.
      const D3 centre{6.0 * std::sin(angle), 0.1 * v, 6.0 - 6.0 * std::cos(angle)};
      Pose pose;
      pose.rotation = rotationFromAxisAngle({0, 1, 0}, -angle);
      const D3 rc = pose.rotation.apply(centre);
      // A pose maps world to camera as R × p + t. The camera's own centre must land on the origin,
      // hence t = -R × centre.
      pose.translation = {-rc.x, -rc.y, -rc.z};
      poses.push_back(pose);
      DepmapMapper::Image image;
      image.id = static_cast<std::uint32_t>(v + 1);
      image.name = "f" + std::to_string(v) + ".png";
      image.cameraId = 1;
      mapper.images.push_back(image);
    }
    // For each point and view, the index of its keypoint in that view, or -1 where the view does
    // not see it.
    std::vector<std::vector<std::int32_t>> keypointOf(points.size(), std::vector<std::int32_t>(views, -1));
    for (int v = 0; v < views; ++v) {
      DepmapMapper::Image& image = mapper.images[static_cast<std::size_t>(v)];
      for (std::size_t p = 0; p < points.size(); ++p) {
        const D3 c = poses[static_cast<std::size_t>(v)].apply(points[p]);
        const D2 pixel{500 * c.x / c.z + 320, 500 * c.y / c.z + 240};
        // Points behind the camera or outside the frame get no keypoint, so a keypoint's index can
        // differ from its point's index and from one view to the next.
        if (c.z <= 0 || pixel.x < 0 || pixel.y < 0 || pixel.x >= 640 || pixel.y >= 480) continue;
        keypointOf[p][static_cast<std::size_t>(v)] = static_cast<std::int32_t>(image.keypoints.size());
        image.keypoints.push_back(pixel);
        // Reading it back with scale 1 and shift 0.05 gives 1 / z: a depth of 5 is stored as 0.15,
        // and 0.15 + 0.05 = 0.2. The stored value stays positive because depths here are far below
        // 20.
        image.depth.push_back(1.0 / c.z - 0.05);
        image.colours.push_back({100, 100, 100});
      }
      image.outlineDepth = image.depth;
      // -1 stands for no model point yet; the solve fills these in. The list must be as long as
      // the keypoint list, since both use the same index.
      image.pointOfKeypoint.assign(image.keypoints.size(), -1);
      mapper.trackOfKeypoint.emplace_back(image.keypoints.size(), -1);
    }
    for (std::size_t p = 0; p < points.size(); ++p) {
      DepmapMapper::Observations track;
      for (int v = 0; v < views; ++v)
        if (keypointOf[p][static_cast<std::size_t>(v)] >= 0) track.push_back({v, keypointOf[p][static_cast<std::size_t>(v)]});
      // A point seen by a single view makes no track, and its keypoint keeps the -1 from above.
      if (track.size() < 2) continue;
      // The current size is the index this track is about to get, so the links have to be written
      // before the push_back.
      for (const auto& [v, k] : track)
        mapper.trackOfKeypoint[static_cast<std::size_t>(v)][static_cast<std::size_t>(k)] = static_cast<std::int32_t>(mapper.tracks.size());
      mapper.tracks.push_back(track);
    }
    // One entry per track, so this has to wait until all tracks exist.
    mapper.pointOfTrack.assign(mapper.tracks.size(), -1);
    for (int a = 0; a < views; ++a) {
      for (int b = a + 1; b < views; ++b) {
        std::vector<double> moved;
        for (std::size_t p = 0; p < points.size(); ++p) {
          const std::int32_t ka = keypointOf[p][static_cast<std::size_t>(a)];
          const std::int32_t kb = keypointOf[p][static_cast<std::size_t>(b)];
          if (ka < 0 || kb < 0) continue;
          const D2& pa = mapper.images[static_cast<std::size_t>(a)].keypoints[static_cast<std::size_t>(ka)];
          const D2& pb = mapper.images[static_cast<std::size_t>(b)].keypoints[static_cast<std::size_t>(kb)];
          moved.push_back(std::hypot(pa.x - pb.x, pa.y - pb.y));
        }
        // Pairs that share fewer than 15 points are left out, much as loading drops a pair with
        // too few verified matches.
        if (moved.size() < 15) continue;
        // Sorted to take the median shift, which is stored as a share of the image width: 16
        // pixels become 16 / 640 = 0.025. This is the motion that decides whether a pair can start
        // a model.
        std::sort(moved.begin(), moved.end());
        mapper.pairs.push_back({a, b, static_cast<std::int32_t>(moved.size()), moved[moved.size() / 2] / 640});
      }
    }
  }
};

TEST(DepmapSolve, EveryViewIsPlacedWhereItWas) {
  ArcScene scene(10);
  int models = 0;
  std::vector<int> registered;
  // The first callback is the place for a bundle adjustment. Here it only counts its calls and
  // leaves the model alone, so the poses checked below are the mapper's own work.
  scene.mapper.run([&](DepmapMapper&) { ++models; }, [&](int r, int total) {
    EXPECT_EQ(total, 10);
    registered.push_back(r);
  }, [] { return false; });
  ASSERT_EQ(scene.mapper.registeredCount(), 10);
  // The first report already counts two images, because a model starts from a pair.
  EXPECT_EQ(registered.front(), 2);
  EXPECT_GE(models, 2);

  // Up to a similarity, the centres and rotations are the true ones.
  std::vector<D3> solved;
  std::vector<D3> truth;
  for (std::size_t v = 0; v < 10; ++v) {
    solved.push_back(scene.mapper.images[v].pose->centre());
    truth.push_back(scene.poses[v].centre());
  }
  // The mapper is free to choose its own origin, orientation and scale, so the solved centres are
  // fitted to the true ones before they are compared.
  const std::optional<Similarity> fit = fitSimilarity(solved, truth);
  ASSERT_TRUE(fit.has_value());
  for (std::size_t v = 0; v < 10; ++v) {
    const D3 s = fit->rotation.apply(solved[v]);
    const D3 placed{fit->scale * s.x + fit->translation.x, fit->scale * s.y + fit->translation.y,
                    fit->scale * s.z + fit->translation.z};
    // The limit is 0.04 scene units, while the first and last cameras are about 3.3 apart.
    EXPECT_LT(std::hypot(placed.x - truth[v].x, placed.y - truth[v].y, placed.z - truth[v].z), 0.01 * 4.0) << v;
    // Solved world-to-camera rotation composed with the fit's rotation gives the true one.
    const Mat3 expected = scene.poses[v].rotation;
    // The transposed fit turns true world directions into solved ones, which the solved pose then
    // turns into camera directions, so the product can be compared with the true rotation.
    const Mat3 got = scene.mapper.images[v].pose->rotation.compose(fit->rotation.transposed());
    const Mat3 delta = got.compose(expected.transposed());
    // A rotation by an angle t has trace 1 + 2 cos t, which is solved for t here. The clamp keeps
    // a rounding error from pushing acos out of its range, where it would return NaN.
    const double trace = delta.rows[0].x + delta.rows[1].y + delta.rows[2].z;
    EXPECT_LT(std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / M_PI, 0.5) << v;
  }
  // Each placed image's depth correction is fitted to the model.
  for (const DepmapMapper::Image& image : scene.mapper.images) EXPECT_TRUE(image.depthFit.has_value());
}

TEST(DepmapSolve, NoStartWithoutMotionAndTheStartCandidates) {
  ArcScene scene(4);
  // Half a percent of the image width is too little motion for a start, so run throws before any
  // camera is placed.
  for (DepmapMapper::PairInfo& pair : scene.mapper.pairs) pair.motion = 0.005;
  EXPECT_EQ(thrownText([&] { scene.mapper.run([](DepmapMapper&) {}, [](int, int) {}, [] { return false; }); }),
            DepmapMapper::NoInitialPair().what());
  EXPECT_EQ(scene.mapper.registeredCount(), 0);

  std::vector<DepmapMapper::PairInfo> pairs;
  // The match counts cycle from 100 to 106, and i = 6 is the first to reach 106. Pair 3–4 has 103
  // matches, which would rank it within the first 142 of the 200 kept, so its absence is due to
  // its motion of 0.001, below the limit of 0.01.
  for (int i = 0; i < 250; ++i) pairs.push_back({i, i + 1, 100 + i % 7, i == 3 ? 0.001 : 0.05});
  const auto candidates = initialPairCandidates(pairs, 0.01, 200);
  ASSERT_EQ(candidates.size(), 200u);
  EXPECT_EQ(candidates.front(), (std::pair<std::int32_t, std::int32_t>{6, 7}));  // most matches, first of them
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), std::pair<std::int32_t, std::int32_t>{3, 4}), 0);

  ArcScene cancelled(4);
  EXPECT_EQ(thrownText([&] { cancelled.mapper.run([](DepmapMapper&) {}, [](int, int) {}, [] { return true; }); }),
            "Cancelled");
}

TEST(DepmapSolve, TakingBackAnAdjustedModelAndGivingBackWhatTriangulationLeftOut) {
  ArcScene scene(6);
  scene.mapper.run([](DepmapMapper&) {}, [](int, int) {}, [] { return false; });
  ASSERT_EQ(scene.mapper.registeredCount(), 6);
  // Dropped points stay in the list with a flag, because other tables refer to them by index; the
  // size of the list therefore says nothing about the model.
  const auto alive = [&] {
    return std::count_if(scene.mapper.points.begin(), scene.mapper.points.end(), [](const auto& p) { return p.alive; });
  };
  const auto before = alive();
  // Makes sure there is a real model, or the comparisons below could hold for an empty one.
  ASSERT_GT(before, 100);

  // Everything but the triangulated model's first point comes back, when COLMAP kept none.
  std::map<std::uint32_t, Pose> poses;
  for (const DepmapMapper::Image& image : scene.mapper.images) poses[image.id] = *image.pose;
  std::vector<gs::colmap::PointRecord> all = scene.mapper.pointsLeftOut({}, poses, {});
  EXPECT_EQ(static_cast<long>(all.size()), before);
  const DepmapMapper::Point& first = *std::find_if(scene.mapper.points.begin(), scene.mapper.points.end(),
                                                   [](const auto& p) { return p.alive; });
  // A record with the position of the first living point and one of its observations counts as
  // covering it, so exactly one point fewer comes back.
  gs::colmap::PointRecord covering;
  covering.x = first.position.x;
  covering.y = first.position.y;
  covering.z = first.position.z;
  // Observations hold an index into images, while COLMAP's records name images by id, hence the
  // lookup.
  covering.track = {{scene.mapper.images[static_cast<std::size_t>(first.observations[0].first)].id,
                     static_cast<std::uint32_t>(first.observations[0].second)}};
  EXPECT_EQ(scene.mapper.pointsLeftOut({}, poses, {covering}).size(), all.size() - 1);

  // A pose moved far off loses that image's observations; points left with one are dropped,
  // and positions for dropped or unknown points are ignored.
  const auto observations = [&] {
    std::size_t n = 0;
    for (const auto& p : scene.mapper.points) n += p.alive ? p.observations.size() : 0;
    return n;
  };
  const std::size_t seen = observations();
  Pose away = poses[1];
  // Fifty units is many times the size of the scene, so this camera's keypoints no longer agree
  // with any point.
  away.translation.x += 50.0;
  // Camera 1 gets the values it was built with, so the pose is the real change. Camera 9 and
  // points -1 and 100000 do not exist and must be passed over instead of being used as indexes.
  scene.mapper.applyAdjustedModel({{1, {500, 500, 320, 240}}, {9, {1}}}, {{1, away}}, {{-1, D3{}}, {100000, D3{}}});
  for (const DepmapMapper::Point& point : scene.mapper.points) {
    if (!point.alive) continue;
    EXPECT_GE(point.observations.size(), 2u);
    // Image id 1 is index 0, the one whose pose was moved.
    for (const auto& [i, k] : point.observations) EXPECT_NE(i, 0);
  }
  // The link from keypoint to point has to be cleared together with the observation, or the two
  // directions would contradict each other.
  EXPECT_TRUE(std::all_of(scene.mapper.images[0].pointOfKeypoint.begin(), scene.mapper.images[0].pointOfKeypoint.end(),
                          [](std::int32_t p) { return p == -1; }));
  // Observations must become fewer, while the number of points may stay the same: a point that two
  // other views still see survives the loss.
  EXPECT_LT(observations(), seen);
  EXPECT_LE(alive(), before);
}

}  // namespace
}  // namespace vesk::depth
