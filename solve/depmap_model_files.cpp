/*
 * Turns the mapper's state into a COLMAP text model and holds the small file helpers that the
 * Depmap solve needs for it. writeDepmapModel builds each of the three files as one string, with
 * appendNumber for the doubles, and writeTextFile puts it on disk or throws. Points and keypoints
 * are tied together by their positions in the mapper's lists, so the numbering has to agree across
 * images.txt and points3D.txt.
 */
#include "solve/depmap_model_files.h"

#include "core/text.h"
#include "files/colmap_model.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vesk {

namespace fs = std::filesystem;

ScopedFolderRemoval::~ScopedFolderRemoval() {
  // An exception that left a destructor during unwinding would end the program, and the path
  // conversion can throw even though remove_all reports through the error code.
  try {
    std::error_code ignored;
    fs::remove_all(pathFromUtf8(folder_), ignored);
  } catch (...) {
  }
}

void writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(pathFromUtf8(path), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the check flushes the buffer, so a full disk shows up in the stream's state
  // instead of going unnoticed.
  out.close();
  if (!out) throw std::runtime_error("Could not write " + path);
}

void appendNumber(std::string& text, double value) {
  char buffer[32];
  // Seventeen significant digits bring a double back exactly when it is read, so repeated rounds
  // lose nothing to the text format.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  text += buffer;
}

void writeDepmapModel(const depth::DepmapMapper& mapper, const std::string& folder) {
  const fs::path root = pathFromUtf8(folder);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root);

  std::string cameras = "# Camera list: CAMERA_ID MODEL WIDTH HEIGHT PARAMS[]\n";
  for (const auto& [id, camera] : mapper.cameras) {
    cameras += std::to_string(id) + " " + gs::colmap::cameraModelName(camera.model) + " " +
               std::to_string(camera.width) + " " + std::to_string(camera.height);
    for (double p : camera.params) {
      cameras += " ";
      appendNumber(cameras, p);
    }
    cameras += "\n";
  }
  writeTextFile(utf8FromPath(root / "cameras.txt"), cameras);

  std::string images = "# IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME, then POINTS2D[] as (X, Y, POINT3D_ID)\n";
  for (const depth::DepmapMapper::Image& image : mapper.images) {
    // Images not placed yet are left out of the model.
    if (!image.pose) continue;
    const depth::Quaternion q = depth::quaternionFromRotation(image.pose->rotation);
    images += std::to_string(image.id);
    for (double v : {q.w, q.x, q.y, q.z, image.pose->translation.x, image.pose->translation.y, image.pose->translation.z}) {
      images += " ";
      appendNumber(images, v);
    }
    images += " " + std::to_string(image.cameraId) + " " + image.name + "\n";
    // Keypoints without a point are written too, because tracks in points3D.txt refer to a
    // keypoint by its position in this line.
    for (std::size_t k = 0; k < image.keypoints.size(); ++k) {
      appendNumber(images, image.keypoints[k].x);
      images += " ";
      appendNumber(images, image.keypoints[k].y);
      const std::int32_t p = image.pointOfKeypoint[k];
      // A keypoint can still refer to a dead point, which has no line in points3D.txt, so it gets
      // -1 like one without a point. Alive index 4 becomes id 5.
      const bool alive = p >= 0 && mapper.points[static_cast<std::size_t>(p)].alive;
      images += " " + (alive ? std::to_string(p + 1) : std::string("-1")) + " ";
    }
    images += "\n";
  }
  writeTextFile(utf8FromPath(root / "images.txt"), images);

  std::string points = "# POINT3D_ID X Y Z R G B ERROR TRACK[] as (IMAGE_ID, POINT2D_IDX)\n";
  for (std::size_t i = 0; i < mapper.points.size(); ++i) {
    const depth::DepmapMapper::Point& point = mapper.points[i];
    if (!point.alive) continue;
    // Dead points leave gaps in the ids instead of shifting later ones, so id - 1 is still the
    // index in mapper.points.
    points += std::to_string(i + 1);
    for (double v : {point.position.x, point.position.y, point.position.z}) {
      points += " ";
      appendNumber(points, v);
    }
    points += " " + std::to_string(point.colour[0]) + " " + std::to_string(point.colour[1]) + " " +
              std::to_string(point.colour[2]) + " 0";
    // Observations hold an index into mapper.images, while the file needs that image's id.
    for (const auto& [image, keypoint] : point.observations)
      points += " " + std::to_string(mapper.images[static_cast<std::size_t>(image)].id) + " " + std::to_string(keypoint);
    points += "\n";
  }
  writeTextFile(utf8FromPath(root / "points3D.txt"), points);
}

}  // namespace vesk
