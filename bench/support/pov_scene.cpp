#include "bench/support/pov_scene.h"

#include "files/colmap_binary.h"
#include "files/colmap_model.h"
#include "files/geometry_kit.h"
#include "files/image_io.h"
#include "files/image_resize.h"
#include "tests/support/tool_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;

// The camera walks a ring of radius 3.4 around the table, bobbing in height so that the solve
// sees some parallax across the ring; clock counts the views. The floor's squares carry a
// tint that changes across the floor: with plain squares every corner looks alike and COLMAP
// once folded a quarter of the ring onto its opposite side.
constexpr const char* kScene =
    "#version 3.7;\n"
    "global_settings { assumed_gamma 1.0 max_trace_level 5 }\n"
    "#declare A = 2*pi*clock/Views;\n"
    "#declare Eye = <3.4*sin(A), 1.55 + 0.25*sin(3*A + 0.5) + 0.08*cos(5*A), -3.4*cos(A)>;\n"
    "camera { perspective location Eye look_at <0, 0.85, 0> right x*4/3 up y angle 62 }\n"
    "light_source { <12, 20, -8> color rgb <1.0, 0.97, 0.9>*1.1 }\n"
    "light_source { <-10, 12, 10> color rgb <0.6, 0.65, 0.75>*0.5 shadowless }\n"
    "sky_sphere { pigment { gradient y color_map { [0.0 color rgb <0.93, 0.95, 0.98>] [0.35 color rgb <0.72, 0.82, 0.95>] [1.0 color rgb <0.55, 0.70, 0.92>] } } }\n"
    "plane { y, 0 texture { pigment { checker\n"
    "    pigment { granite color_map { [0 color rgb <0.90, 0.86, 0.78>] [1 color rgb <0.70, 0.74, 0.68>] } scale 3.1 }\n"
    "    pigment { granite color_map { [0 color rgb <0.16, 0.19, 0.26>] [1 color rgb <0.36, 0.30, 0.24>] } scale 2.3 } scale 0.5 }\n"
    "  finish { ambient 0.25 diffuse 0.7 } } }\n"
    "// table\n"
    "#declare Wood = texture { pigment { wood turbulence 0.08 color_map { [0 color rgb <0.55,0.33,0.16>] [0.6 color rgb <0.42,0.24,0.1>] [1 color rgb <0.62,0.4,0.2>] } scale 0.07 rotate <0, 90, 3> } finish { ambient 0.25 diffuse 0.7 specular 0.1 } }\n"
    "box { <-1.0, 0.66, -0.65>, <1.0, 0.72, 0.65> texture { Wood } }\n"
    "#declare Leg = cylinder { <0, 0, 0>, <0, 0.66, 0>, 0.05 texture { Wood } }\n"
    "object { Leg translate <-0.9, 0, -0.55> } object { Leg translate <0.9, 0, -0.55> }\n"
    "object { Leg translate <-0.9, 0, 0.55> } object { Leg translate <0.9, 0, 0.55> }\n"
    "// objects on the table\n"
    "sphere { <0.35, 0.95, 0.1>, 0.23 texture { pigment { granite color_map { [0 color rgb <0.9,0.2,0.15>] [0.5 color rgb <0.95,0.85,0.3>] [1 color rgb <0.2,0.3,0.8>] } scale 0.25 } finish { ambient 0.25 diffuse 0.7 specular 0.3 } } }\n"
    "box { <-0.2, 0, -0.2>, <0.2, 0.32, 0.2> rotate y*25 translate <-0.45, 0.72, 0.05> texture { pigment { bozo color_map { [0 color rgb <0.1,0.5,0.2>] [0.5 color rgb <0.9,0.9,0.8>] [1 color rgb <0.1,0.2,0.5>] } scale 0.04 } finish { ambient 0.25 diffuse 0.7 } } }\n"
    "cylinder { <0, 0.72, 0>, <0, 1.12, 0>, 0.11 translate <-0.05, 0, -0.35> texture { pigment { agate color_map { [0 color rgb <0.95,0.6,0.2>] [1 color rgb <0.3,0.1,0.4>] } scale 0.3 } finish { ambient 0.25 diffuse 0.7 } } }\n"
    "cone { <0, 0.72, 0>, 0.14, <0, 1.05, 0>, 0.0 translate <0.55, 0, -0.35> texture { pigment { checker color rgb <0.9,0.9,0.2> color rgb <0.2,0.6,0.9> scale 0.05 } finish { ambient 0.25 diffuse 0.7 } } }\n"
    "torus { 0.12, 0.04 translate <0.1, 0.76, 0.42> texture { pigment { marble turbulence 0.8 color_map { [0 color rgb <0.95,0.95,0.95>] [1 color rgb <0.3,0.3,0.35>] } scale 0.1 } finish { ambient 0.25 diffuse 0.7 } } }\n"
    "// middle distance: crates at irregular places, so that no view looks like its opposite\n"
    "#declare CrateAngles = array[6] { 0.4, 1.5, 2.3, 3.6, 4.4, 5.5 }\n"
    "#declare CrateRadii = array[6] { 6.5, 5.8, 7.2, 6.1, 6.9, 5.5 }\n"
    "#for (k, 0, 5)\n"
    "  box { <-0.3, 0, -0.3>, <0.3, 0.4 + 0.1*k, 0.3> rotate y*(k*37) translate <CrateRadii[k]*sin(CrateAngles[k]), 0, CrateRadii[k]*cos(CrateAngles[k])>\n"
    "    texture { pigment { brick color rgb <0.8,0.8,0.75> color rgb <0.3 + 0.1*k, 0.25, 0.6 - 0.08*k> brick_size <0.12, 0.06, 0.12> mortar 0.01 } finish { ambient 0.25 diffuse 0.7 } } }\n"
    "#end\n"
    "// far pillars, unevenly spaced and banded in their own colours\n"
    "#for (k, 0, 11)\n"
    "  #declare PillarAngle = 2*pi*k/12 + 0.23*sin(7*k);\n"
    "  cylinder { <0, 0, 0>, <0, 3.5 + 0.25*mod(5*k, 7), 0>, 0.35 translate <16*sin(PillarAngle), 0, 16*cos(PillarAngle)>\n"
    "    texture { pigment { gradient y color_map { [0 color rgb <0.9,0.88,0.82>] [0.5 color rgb <0.4 + 0.04*k, 0.6 - 0.03*k, 0.5>] [1 color rgb <0.9,0.88,0.82>] } scale 0.3 + 0.03*k } finish { ambient 0.3 diffuse 0.6 } } }\n"
    "#end\n";

void run(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder) {
  ProcessOptions options;
  options.workingDirectory = folder;
  options.environment["QT_QPA_PLATFORM"] = "offscreen";
  options.environment["GLOG_log_dir"] = folder;
  testsupport::runTool(program, arguments, options);
}

// Where the scene's camera stood for view k, in a right-handed frame (POV-Ray's is
// left-handed, so z is negated), as in kScene.
depth::D3 renderedEye(int k, int views) {
  const double a = 2.0 * 3.14159265358979323846 * k / views;
  return {3.4 * std::sin(a), 1.55 + 0.25 * std::sin(3.0 * a + 0.5) + 0.08 * std::cos(5.0 * a), 3.4 * std::cos(a)};
}

// The solved camera centres of the rendered views, beside where each was rendered.
void centres(const std::vector<gs::colmap::Image>& images, int views, std::vector<depth::D3>& solved,
             std::vector<depth::D3>& rendered, std::vector<std::string>& names) {
  for (const gs::colmap::Image& image : images) {
    int k = -1;
    if (std::sscanf(image.name.c_str(), "view%d.png", &k) != 1 || k < 0 || k >= views) continue;
    const std::array<float, 3> c = image.centre();
    solved.push_back({c[0], c[1], c[2]});
    rendered.push_back(renderedEye(k, views));
    names.push_back(image.name);
  }
}

// The benchmark means nothing on a wrong solve: the solved camera centres, carried onto the
// rendered ones by the best similarity, must each land within a tenth of the ring's radius.
void checkSolve(const fs::path& model, int views) {
  std::vector<depth::D3> solved, rendered;
  std::vector<std::string> names;
  centres(gs::colmap::readImagesBin((model / "images.bin").string()), views, solved, rendered, names);
  const std::optional<depth::Similarity> fit = depth::fitSimilarity(solved, rendered);
  if (!fit) throw std::runtime_error("COLMAP placed too few views of the scene in " + model.string());
  std::vector<double> off(solved.size());
  std::size_t worst = 0, wrong = 0;
  for (std::size_t i = 0; i < solved.size(); ++i) {
    const depth::D3 r = fit->rotation.apply(solved[i]);
    const double d[3] = {fit->scale * r.x + fit->translation.x - rendered[i].x,
                         fit->scale * r.y + fit->translation.y - rendered[i].y,
                         fit->scale * r.z + fit->translation.z - rendered[i].z};
    off[i] = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (off[i] > off[worst]) worst = i;
    if (off[i] > 0.34) ++wrong;
  }
  std::vector<double> sorted = off;
  std::sort(sorted.begin(), sorted.end());
  std::printf("COLMAP placed %zu of %d views; centres %.1f cm (median) and %.1f cm (largest, %s) from where they "
              "were rendered, on a ring of 3.4 m\n",
              solved.size(), views, 100.0 * sorted[sorted.size() / 2], 100.0 * off[worst], names[worst].c_str());
  if (wrong > 0)
    throw std::runtime_error("COLMAP's solve in " + model.string() + " is wrong: " + std::to_string(wrong) +
                             " views lie more than 34 cm from where they were rendered (" + names[worst] + " " +
                             std::to_string(static_cast<int>(std::lround(100.0 * off[worst]))) +
                             " cm); delete the folder and make the scene again");
}

}  // namespace

std::string addFarFloorPoints(const std::string& sceneFolder, int views, double spacing) {
  const fs::path scene = fs::absolute(sceneFolder);
  char name[32];
  std::snprintf(name, sizeof name, "far_floor_%g", spacing);
  const fs::path folder = scene / name;
  const fs::path model = folder / "sparse" / "0";
  if (fs::exists(model / "points3D.bin")) return folder.string();
  fs::create_directories(model);
  if (!fs::exists(folder / "images")) fs::create_directory_symlink(scene / "images", folder / "images");
  for (const char* name : {"cameras.bin", "images.bin"})
    fs::copy_file(scene / "sparse" / "0" / name, model / name, fs::copy_options::overwrite_existing);

  const gs::colmap::Reconstruction solve = gs::colmap::readReconstruction((scene / "sparse" / "0").string(), false);
  std::vector<depth::D3> solved, rendered;
  std::vector<std::string> names;
  centres(solve.images, views, solved, rendered, names);
  const std::optional<depth::Similarity> found = depth::fitSimilarity(solved, rendered);
  if (!found) throw std::runtime_error("COLMAP placed too few views of the scene in " + scene.string());
  const depth::Similarity& fit = *found;
  const gs::colmap::CameraModel& camera = solve.cameras.begin()->second;
  double fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0, p1 = 0, p2 = 0;
  camera.intrinsics(fx, fy, cx, cy);
  camera.distortionCoefficients(k1, k2, p1, p2);

  // Only the training views colour the points (the trainer holds out every 8th in name order).
  struct View {
    gs::colmap::Image pose;
    std::array<float, 9> r;  // pose's rotation
    gs::RGB8Image photo;
  };
  std::vector<View> training;
  for (std::size_t i = 0; i < solve.images.size(); ++i) {
    if (i % 8 == 0) continue;
    const gs::colmap::Image& image = solve.images[i];
    auto photo = gs::readImage((scene / "images" / image.name).string(), false);
    if (!photo) throw std::runtime_error("Could not read " + image.name);
    training.push_back({image, image.rotation(), std::move(*photo)});
  }

  std::vector<model::Point3D> points = model::readPoints((scene / "sparse" / "0" / "points3D.bin").string());
  std::uint64_t nextId = 1;
  for (const model::Point3D& p : points) nextId = std::max(nextId, p.id + 1);
  // Rings on the floor (y = 0) from 4 m to 40 m, spaced by the given fraction of their radius both
  // ways, where COLMAP finds almost nothing: the floor there is seen only across the ring of
  // cameras.
  std::size_t added = 0;
  int ring = 0;
  const int around = static_cast<int>(std::lround(2.0 * 3.14159265358979323846 / spacing));
  for (double radius = 4.0; radius < 40.0; radius *= 1.0 + spacing, ++ring) {
    for (int j = 0; j < around; ++j) {
      const double a = 2.0 * 3.14159265358979323846 * j / around + 2.39996323 * ring;
      const depth::D3 y{radius * std::sin(a), 0.0, radius * std::cos(a)};
      // Back into the solve's frame: x = Rᵀ (y − t) / s.
      const depth::D3 d{(y.x - fit.translation.x) / fit.scale, (y.y - fit.translation.y) / fit.scale,
                        (y.z - fit.translation.z) / fit.scale};
      const depth::D3 w = fit.rotation.transposed().apply(d);
      const double x[3] = {w.x, w.y, w.z};
      std::vector<std::uint8_t> samples[3];
      model::Point3D point;
      for (const View& view : training) {
        const auto& r = view.r;
        const double c[3] = {r[0] * x[0] + r[1] * x[1] + r[2] * x[2] + view.pose.tx,
                             r[3] * x[0] + r[4] * x[1] + r[5] * x[2] + view.pose.ty,
                             r[6] * x[0] + r[7] * x[1] + r[8] * x[2] + view.pose.tz};
        if (c[2] <= 0.1) continue;
        const double u = c[0] / c[2], v = c[1] / c[2], r2 = u * u + v * v;
        const double radial = 1.0 + k1 * r2 + k2 * r2 * r2;
        const double px = fx * u * radial + cx, py = fy * v * radial + cy;
        if (px < 2 || py < 2 || px >= view.photo.width - 2 || py >= view.photo.height - 2) continue;
        const std::size_t at = 3 * (static_cast<std::size_t>(py) * view.photo.width + static_cast<std::size_t>(px));
        for (int ch = 0; ch < 3; ++ch) samples[ch].push_back(view.photo.pixels[at + ch]);
        point.track.push_back({view.pose.id, 0});  // the trainer counts a track's photos only
      }
      if (point.track.size() < 3) continue;
      // The median colour: views in which a crate or pillar hides the point are outvoted.
      for (int ch = 0; ch < 3; ++ch) {
        auto& s = samples[ch];
        std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
        point.rgb[ch] = s[s.size() / 2];
      }
      point.id = nextId++;
      point.xyz = {x[0], x[1], x[2]};
      point.error = 0.5;
      points.push_back(std::move(point));
      ++added;
    }
  }
  model::writePoints((model / "points3D.bin").string(), points);
  std::printf("added %zu points on the floor 4-40 m from the table (rendered geometry, colours from the training "
              "photos) in %s\n",
              added, folder.string().c_str());
  return folder.string();
}

std::string makePovScene(const PovSceneOptions& o) {
  const fs::path folder = fs::absolute(o.folder);
  fs::create_directories(folder / "images");
  const fs::path model = folder / "sparse" / "0";
  if (fs::exists(model / "images.bin")) {
    checkSolve(model, o.views);
    return folder.string();
  }

  const std::string threads = std::to_string(o.threads);
  // POV-Ray pads the frame number to the width of the last one.
  std::string number = std::to_string(o.views - 1);
  const fs::path lastImage = folder / "images" / ("view" + number + ".png");
  if (!fs::exists(lastImage)) {
    {
      std::ofstream out(folder / "scene.pov");
      out << "#declare Views = " << o.views << ";\n" << kScene;
      if (!out) throw std::runtime_error("Could not write " + (folder / "scene.pov").string());
    }
    // A camera's pixel gathers all the light falling on it; POV-Ray's adaptive anti-aliasing
    // alone leaves the checkerboard near the horizon in moire that differs from view to view,
    // which no 3D scene can fit (it alone keeps such photos under 30 dB of their own cameras'
    // averages). So each view is rendered at four times the size and averaged down.
    const int last = o.views - 1;
    fs::create_directories(folder / "supersampled");
    run("povray",
        {"+Iscene.pov", "+Osupersampled/view.png", "+W" + std::to_string(4 * o.width),
         "+H" + std::to_string(4 * o.height), "+A0.05", "+AM2", "+R2", "-D", "-V", "-GA", "+WT" + threads,
         "+KFI0", "+KFF" + std::to_string(last), "+KI0", "+KF" + std::to_string(last)},
        folder.string());
    // In name order, so that the last view written is the one whose presence means done.
    std::vector<fs::path> renders;
    for (const auto& entry : fs::directory_iterator(folder / "supersampled")) renders.push_back(entry.path());
    std::sort(renders.begin(), renders.end());
    for (const fs::path& render : renders) {
      const auto big = gs::readImage(render.string(), false);
      if (!big) throw std::runtime_error("POV-Ray wrote an unreadable " + render.string());
      if (!gs::writePng((folder / "images" / render.filename()).string(), gs::resizeImage(*big, o.width, o.height)))
        throw std::runtime_error("Could not write the view " + render.filename().string());
    }
    fs::remove_all(folder / "supersampled");
  }

  fs::remove(folder / "database.db");
  run("colmap",
      {"feature_extractor", "--database_path", "database.db", "--image_path", "images",
       "--ImageReader.single_camera", "1", "--ImageReader.camera_model", "SIMPLE_RADIAL",
       "--SiftExtraction.use_gpu", "0", "--SiftExtraction.num_threads", threads},
      folder.string());
  run("colmap",
      {"exhaustive_matcher", "--database_path", "database.db", "--SiftMatching.use_gpu", "0",
       "--SiftMatching.num_threads", threads},
      folder.string());
  fs::create_directories(folder / "sparse");
  run("colmap",
      {"mapper", "--database_path", "database.db", "--image_path", "images", "--output_path", "sparse",
       "--Mapper.num_threads", threads},
      folder.string());
  if (!fs::exists(model / "images.bin"))
    throw std::runtime_error("COLMAP placed no cameras for the scene in " + folder.string());
  checkSolve(model, o.views);
  return folder.string();
}

}  // namespace vesk::bench
