/*
 * Drives an Engine and the GPU records behind its viewer with small scenes, then compares pixels,
 * the view summary and log lines with known answers. Engine requests are asynchronous: a test
 * calls a show method, then waits either in frameOf, which polls for a finished image, or in
 * drain, which waits until the posted work has run. Log lines are counted to prove that a file was
 * read, or was not. The later tests go past the engine and check upload and render directly, and
 * the texture test uses no GPU at all.
 */
#include "pipeline/engine.h"

#include "core/log_store.h"
#include "files/look_files.h"
#include "files/splat_file.h"
#include "gs/train/checkpoint.h"
#include "mesh/collider_obj_writer.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "pipeline/viewer_records.h"
#include "selfcheck/reference_renderer.h"
#include "selfcheck/synthetic_scene.h"
#include "tests/support/hostile.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Pixels are packed with red in the lowest byte and alpha in the highest, so this is 0xFF11100E.
constexpr std::uint32_t kBackground = 14u | (16u << 8) | (17u << 16) | (255u << 24);

gs::VulkanContext& gpu() { return gs::openVulkanContext(); }

// Works as a barrier: the posted task runs after what was queued before it, so once the promise is
// set the effects of earlier requests can be checked. It returns void because ASSERT_EQ needs
// that, and a failed assert leaves only this helper, not the test.
void drain(Engine& engine) {
  std::promise<void> done;
  auto ran = done.get_future();
  engine.post([&] { done.set_value(); });
  ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
}

// Asks for an image of the camera and waits for one newer than have.
ViewerFrame frameOf(Engine& engine, const gs::ViewCamera& camera, std::uint64_t have = 0) {
  // With have at 0 the first finished image will do. On a timeout the frame comes back
  // default-made, which is why callers check its size before they index its pixels.
  engine.setViewCamera(camera);
  ViewerFrame frame;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!engine.latestFrame(frame, have) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return frame;
}

// rfind with position 0 matches at the start of the text only, so a prefix found later in a line
// is not counted.
int linesStartingWith(const LogStore& log, const std::string& prefix) {
  int n = 0;
  for (const LogLine& line : log.recentLines())
    if (line.text.rfind(prefix, 0) == 0) ++n;
  return n;
}

// The pose stays at its default. A focal length equal to the width makes the view as wide as the
// depth: at z = 20 it spans 20 units. The principal point is the exact middle of the image.
gs::ViewCamera lookingDownZ(int width, int height) {
  gs::ViewCamera camera;
  camera.width = width;
  camera.height = height;
  camera.fx = camera.fy = static_cast<float>(width);
  camera.cx = width / 2.0f;
  camera.cy = height / 2.0f;
  return camera;
}

// Gives the largest difference over the four bytes, alpha included, so a single bad channel is
// enough to count a pixel as different.
int channelGap(std::uint32_t a, std::uint32_t b) {
  int gap = 0;
  for (int c = 0; c < 4; ++c)
    gap = std::max(gap, std::abs(static_cast<int>((a >> (8 * c)) & 255u) - static_cast<int>((b >> (8 * c)) & 255u)));
  return gap;
}

class EngineViewer : public testsupport::TempFolderTest {
 protected:
  // Each test makes its Engine as a local, so the engine is gone before the log it writes to.
  LogStore log_{1000};
};

TEST_F(EngineViewer, ShowsASplatFileAsTheRendererDrawsIt) {
  const SyntheticScene scene = makeSyntheticScene(300, 96, 72, 7);
  const std::string ply = path("scene.ply");
  gs::writeSplatPly(ply, scene.model, "");
  Engine engine(gpu(), &log_);
  engine.showSplatFile(ply);
  const ViewerFrame frame = frameOf(engine, scene.camera);
  ASSERT_EQ(frame.width, 96);
  ASSERT_EQ(frame.height, 72);
  // The reference image comes from a separate renderer, without a look, so engine and reference
  // must agree on projection, blending and packing.
  const std::vector<std::uint32_t> expected =
      packFrame(renderTiled(scene.model, scene.camera, 3, {0.0f, 0.0f, 0.0f}), nullptr);
  int off = 0;
  // A comparison adds 0 or 1. Small rounding differences are expected between two renderers, so
  // fewer than 20 of the 6912 pixels may be off.
  for (std::size_t i = 0; i < expected.size(); ++i) off += channelGap(frame.pixels[i], expected[i]) > 2;
  EXPECT_LT(off, 20) << "pixels differing by more than 2 levels";

  const ViewInfo info = engine.viewInfo();
  EXPECT_EQ(info.kind, ViewKind::Splats);
  EXPECT_EQ(info.count, 300u);
  EXPECT_EQ(info.text, ply);
  EXPECT_FALSE(engine.sceneLoading());

  // The same file again, unchanged: nothing is read and the summary stays.
  engine.showSplatFile(ply);
  drain(engine);
  // An equal serial shows that the summary was not published a second time.
  EXPECT_EQ(engine.viewInfo().serial, info.serial);
  EXPECT_EQ(linesStartingWith(log_, "Loaded 300 splats"), 1);

  // Asking for something newer than the frame already held gives false, so the repeated show drew
  // no new image either.
  ViewerFrame none;
  EXPECT_FALSE(engine.latestFrame(none, frame.serial));
}

TEST_F(EngineViewer, TheLaterOfTwoShowsWinsAndASetAsideSceneComesBackUnread) {
  const SyntheticScene a = makeSyntheticScene(50, 64, 48, 1);
  const SyntheticScene b = makeSyntheticScene(70, 64, 48, 2);
  const std::string plyA = path("a.ply"), plyB = path("b.ply");
  gs::writeSplatPly(plyA, a.model, "");
  gs::writeSplatPly(plyB, b.model, "");
  Engine engine(gpu(), &log_);
  engine.showSplatFile(plyA);
  engine.showSplatFile(plyB);
  drain(engine);
  // The first file leaves no log line: its request was overtaken by the second before it was
  // loaded.
  EXPECT_EQ(linesStartingWith(log_, "Loaded 50 splats"), 0);
  EXPECT_EQ(linesStartingWith(log_, "Loaded 70 splats"), 1);
  EXPECT_EQ(engine.viewInfo().text, plyB);
  EXPECT_FALSE(engine.sceneLoading());

  gs::colmap::Points cloud;
  // Positions and colours are flat triples, so six values each make two points.
  cloud.positions = {0, 0, 4, 0.1f, 0, 4};
  cloud.colours = {255, 0, 0, 0, 255, 0};
  engine.showSparse(cloud, 1.0f);
  drain(engine);
  EXPECT_EQ(engine.viewInfo().kind, ViewKind::Sparse);
  EXPECT_EQ(engine.viewInfo().count, 2u);
  EXPECT_EQ(engine.viewInfo().text, "sparse point cloud");

  // The sparse cloud displaced these splats. Coming back must give the same count without a second
  // "Loaded" line.
  engine.showSplatFile(plyB);
  drain(engine);
  EXPECT_EQ(engine.viewInfo().kind, ViewKind::Splats);
  EXPECT_EQ(engine.viewInfo().count, 70u);
  EXPECT_EQ(linesStartingWith(log_, "Loaded 70 splats"), 1) << "restored from the stash";

  // Rewritten in between: read again.
  engine.showSparse(cloud, 1.0f);
  drain(engine);
  // The same model is written again, so the size gives nothing to tell the files apart. The pause
  // gives the modification time room to move.
  std::this_thread::sleep_for(20ms);
  gs::writeSplatPly(plyB, b.model, "");
  engine.showSplatFile(plyB);
  drain(engine);
  EXPECT_EQ(linesStartingWith(log_, "Loaded 70 splats"), 2);
}

TEST_F(EngineViewer, APlainPointFileIsShownAsPoints) {
  const std::string ply = path("points.ply");
  {
    std::FILE* f = std::fopen(ply.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // One vertex with a position and a colour but no splat properties: red, on the optical axis at
    // depth 5.
    std::fputs("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
               "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n0 0 5 255 0 0\n",
               f);
    std::fclose(f);
  }
  Engine engine(gpu(), &log_);
  engine.setPointSize(8.0f);  // radius 4 px
  engine.showSplatFile(ply);
  const ViewerFrame frame = frameOf(engine, lookingDownZ(32, 32));
  ASSERT_EQ(frame.pixels.size(), 32u * 32u);
  // The kind is still Splats. Only the log wording tells points from splats.
  EXPECT_EQ(engine.viewInfo().kind, ViewKind::Splats);
  EXPECT_EQ(linesStartingWith(log_, "Loaded 1 points from"), 1);
  // A point on the axis projects to the principal point (16, 16), which is index 16 * 32 + 16 =
  // 528. The corner checked below is over 20 pixels away, far outside the 4 pixel radius.
  const std::uint32_t centre = frame.pixels[16 * 32 + 16];
  EXPECT_GT(centre & 255u, 200u) << "red point in the middle";
  EXPECT_EQ(frame.pixels[0], kBackground);

  engine.clearScene();
  drain(engine);
  ViewerFrame cleared;
  // Clearing publishes a newer frame of size zero, so a caller that polls with its last serial
  // learns of it instead of keeping the old image.
  ASSERT_TRUE(engine.latestFrame(cleared, frame.serial));
  EXPECT_EQ(cleared.width, 0);
  EXPECT_TRUE(cleared.pixels.empty());
  EXPECT_EQ(engine.viewInfo().kind, ViewKind::None);
}

TEST_F(EngineViewer, ACheckpointIsReadByItsExtensionInAnyCase) {
  const SyntheticScene scene = makeSyntheticScene(120, 64, 48, 3);
  // The upper-case extension is the point here: the reader must be picked without regard to case.
  const std::string checkpoint = path("Scene.VESK");
  gs::CheckpointHeader header;
  header.technique = 1;
  header.step = header.iterations = 10;
  header.shDegree = 3;
  // This count, the model and the moments resized below all describe the same 120 splats.
  header.splats = 120;
  header.splatCap = 1000;
  header.sceneScale = 1.0f;
  gs::SplatMoments moments;
  moments.resize(120);
  gs::writeCheckpoint(checkpoint, header, {}, scene.model, moments, {});
  Engine engine(gpu(), &log_);
  // Set before anything is shown, because frameOf accepts the first image it gets.
  engine.setViewLook(gs::SceneLook::exposure(1.0));
  engine.showSplatFile(checkpoint);
  const ViewerFrame frame = frameOf(engine, scene.camera);
  EXPECT_EQ(linesStartingWith(log_, "Loaded 120 splats from"), 1);
  EXPECT_EQ(engine.viewInfo().count, 120u);
  // Drawn with the engine's look only: one stop brighter than the plain render.
  const gs::SceneLook look = gs::SceneLook::exposure(1.0);
  const std::vector<std::uint32_t> expected =
      packFrame(renderTiled(scene.model, scene.camera, 3, {0.0f, 0.0f, 0.0f}), &look);
  int off = 0;
  for (std::size_t i = 0; i < expected.size() && i < frame.pixels.size(); ++i)
    off += channelGap(frame.pixels[i], expected[i]) > 2;
  EXPECT_LT(off, 20);
}

TEST_F(EngineViewer, AMeshIsDrawnInPlaceOfTheSplats) {
  const SyntheticScene scene = makeSyntheticScene(100, 64, 48, 4);
  const std::string ply = path("scene.ply"), obj = path("collider.obj");
  gs::writeSplatPly(ply, scene.model, "");
  gs::ColliderMesh collider;
  // At depth 20 the view is 20 units wide and 15 high, so this triangle covers every pixel, the
  // centre included.
  collider.positions = {{-50, -50, 20}, {50, -50, 20}, {0, 50, 20}};
  collider.triangles = {{0, 1, 2}};
  gs::writeColliderObj(collider, obj, "test");
  Engine engine(gpu(), &log_);
  engine.showSplatFile(ply);
  // Asked for right after the splats, without a drain, so the mesh must win as the later of two
  // requests.
  engine.showMeshFile(obj);
  const ViewerFrame frame = frameOf(engine, lookingDownZ(64, 48));
  EXPECT_EQ(engine.viewInfo().kind, ViewKind::Mesh);
  EXPECT_EQ(engine.viewInfo().count, 1u);
  EXPECT_EQ(linesStartingWith(log_, "Showing collider.obj: 1 triangles"), 1);
  ASSERT_EQ(frame.pixels.size(), 64u * 48u);
  // 0.72 * 255 + 0.5 is 184.1, cut to 184.
  EXPECT_EQ(frame.pixels[24 * 64 + 32] & 0xFFu, static_cast<std::uint32_t>(0.72 * 255 + 0.5)) << "grey, facing the camera";
  EXPECT_FALSE(engine.sceneLoading());

  engine.showMeshFile(path("missing.glb"));
  drain(engine);
  EXPECT_EQ(linesStartingWith(log_, "Could not show the mesh: "), 1);
  EXPECT_EQ(engine.viewInfo().kind, ViewKind::Mesh) << "the scene stays as it was";
  // The reader's own sentence, never the JSON library's.
  testsupport::writeBytes(path("bad.glb"), testsupport::readBytes(testsupport::hostileFixture("glb-json-parse-error")));
  engine.showMeshFile(path("bad.glb"));
  drain(engine);
  EXPECT_EQ(linesStartingWith(log_, "Could not show the mesh: bad.glb's glTF document is not valid JSON"), 1);
}

// The radius is half the size but not below 0.75: size 1 would give 0.5 and is raised, size 10
// gives 5. The null log shows that an engine can do without one.
TEST_F(EngineViewer, PointSizeGivesTheRadius) {
  Engine engine(gpu(), nullptr);
  engine.setPointSize(1.0f);
  EXPECT_FLOAT_EQ(engine.pointRadius(), 0.75f);
  engine.setPointSize(10.0f);
  EXPECT_FLOAT_EQ(engine.pointRadius(), 5.0f);
}

class ViewerRecords : public ::testing::Test {
 protected:
  // Declared before kernels_, which is built from it.
  gs::VulkanContext& context_ = gpu();
  gs::KernelRegistry kernels_{context_};
};

TEST_F(ViewerRecords, PointsLandWhereTheCameraProjectsThem) {
  // Points at the same depth on the same pixel: the later one shows. A point behind the camera
  // is dropped.
  const std::vector<float> positions = {0, 0, 2, 0, 0, 2, 0.5f, -0.25f, 4, 0, 0, -3};
  const std::vector<std::uint8_t> colours = {255, 0, 0, 0, 0, 255, 0, 255, 0, 255, 255, 255};
  auto points = ViewerPoints::upload(context_, kernels_, positions, colours);
  const gs::ViewCamera camera = lookingDownZ(40, 30);
  const std::uint32_t* image = points->render(camera, 1.0f);
  // Repeats the projection and cuts to whole pixels. The green point gives x = 40 * 0.5 / 4 + 20 =
  // 25 and y = 40 * -0.25 / 4 + 15 = 12.5, so pixel (25, 12).
  auto at = [&](float x, float y, float z) {
    const int px = static_cast<int>(camera.fx * x / z + camera.cx);
    const int py = static_cast<int>(camera.fy * y / z + camera.cy);
    return image[py * camera.width + px];
  };
  EXPECT_EQ(at(0, 0, 2), 0xFFFF0000u) << "the later blue point";
  EXPECT_EQ(at(0.5f, -0.25f, 4), 0xFF00FF00u);
  int background = 0;
  for (int i = 0; i < camera.width * camera.height; ++i) background += image[i] == kBackground;
  // Two small dots are all that may show, so fewer than 20 pixels differ from the background. A
  // point behind the camera drawn by mistake would also have to fit in that.
  EXPECT_GT(background, camera.width * camera.height - 20);

  // No points is valid input: the render still fills the whole image with background.
  auto empty = ViewerPoints::upload(context_, kernels_, {}, {});
  const std::uint32_t* blank = empty->render(camera, 2.0f);
  for (int i = 0; i < camera.width * camera.height; ++i) ASSERT_EQ(blank[i], kBackground);
}

TEST_F(ViewerRecords, AMeshShowsItsNearestTriangleAndSamplesItsBorderTexels) {
  // Two camera-facing triangles over the image centre: the near one takes red texels (its UVs
  // lie left of the texture), the far one blue (UVs past the right edge clamp to the border).
  MeshFile mesh;
  mesh.positions = {{-1, -1, 3}, {1, -1, 3}, {0, 1, 3},    // near
                    {-2, -2, 5}, {2, -2, 5}, {0, 2, 5},    // far
                    {-1, -1, 2}, {1, -1, 2}, {0, 1, -1}};  // one vertex behind: dropped
  // The normals point back at the camera, which gives the full shade used in the sum below.
  mesh.normals.assign(9, {0.0f, 0.0f, -1.0f});
  // Two values a vertex, in vertex order: six for the near triangle, six for the far one, then
  // zeros for the dropped one.
  mesh.uvs = {-0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 1.5f, 0.5f, 1.5f, 0.5f, 1.5f, 0.5f, 0, 0, 0, 0, 0, 0};
  mesh.indices = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  mesh.pixels = {0xFF0000FFu, 0xFFFF0000u};  // red, blue
  mesh.width = 2;
  mesh.height = 1;
  auto record = ViewerMesh::upload(context_, kernels_, mesh);
  EXPECT_TRUE(record->textured);
  const gs::ViewCamera camera = lookingDownZ(64, 48);
  const std::uint32_t* image = record->render(camera);
  const std::uint32_t centre = image[24 * 64 + 32];
  EXPECT_EQ(centre & 0xFFu, 255u) << std::hex << centre;  // 0.75 + 0.25·1 = full red
  EXPECT_EQ((centre >> 16) & 0xFFu, 0u);
  // Outside the near triangle but inside the far one: blue.
  const std::uint32_t farOnly = image[46 * 64 + 32];
  EXPECT_GT((farOnly >> 16) & 0xFFu, 240u) << std::hex << farOnly;
  EXPECT_EQ(farOnly & 0xFFu, 0u);
  EXPECT_EQ(image[0], kBackground);
}

TEST(ViewerTexture, HalvesUntilItFits) {
  std::vector<std::uint32_t> pixels(256 * 256, 0x04030201u);
  pixels[0] = 0x0A0A0A0Au;  // one bright texel among four: (10 + 3·1 + 2) / 4 = 3 in red
  std::int32_t w = 256, h = 256;
  // The limit counts bytes. At four bytes a texel, 128 by 128 takes 65536 and is still over 32768,
  // while 64 by 64 takes 16384 and fits, hence two halvings.
  halveTextureToFit(pixels, w, h, 1u << 15);  // as 16384² on a 2^27-byte range: a quarter a side
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);
  ASSERT_EQ(pixels.size(), 64u * 64u);
  // This texel averages a 4 by 4 block beside the bright texel's, where all sources are equal, so
  // rounding must return the exact value.
  EXPECT_EQ(pixels[1], 0x04030201u);
}

}  // namespace
}  // namespace vesk
