#include "pipeline/engine.h"

#include "core/log_store.h"
#include "core/text.h"
#include "mesh/collider_obj_writer.h"
#include "mesh/glb_writer.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace vesk {
namespace {

constexpr const char* kNoSurface = "the cameras saw no solid surface in the scene";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The look goes into the RGB of every texel; alpha stays.
void bakeLook(const gs::SceneLook& look, std::vector<std::uint8_t>& rgba) {
  if (gs::SceneLook::isIdentity(look)) return;
  std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
  for (std::size_t i = 0; i < rgba.size() / 4; ++i)
    for (int c = 0; c < 3; ++c) rgb[3 * i + c] = rgba[4 * i + c];
  gs::SceneLook::applyToRgb8(look, rgb);
  for (std::size_t i = 0; i < rgba.size() / 4; ++i)
    for (int c = 0; c < 3; ++c) rgba[4 * i + c] = rgb[3 * i + c];
}

}  // namespace

MeshExportOutcome Engine::buildMeshes(const MeshExportJob& job, const ColliderBuilder& collider,
                                      const TexturedMeshBuilder& textured, const gs::SceneLook& bakeLookValue,
                                      const gs::SceneLook& recordLook, const std::atomic<bool>& stop) {
  const auto log = [this](std::int32_t level, const std::string& text) {
    if (log_) log_->add(level, text);
  };
  // Sets the status text and logs a line at each new step and each quarter of a step's way.
  const auto reporter = [this, &log](const std::string& label) -> gs::Progress {
    struct Last {
      std::string step;
      std::int32_t quarter = -1;
    };
    auto last = std::make_shared<Last>();
    return [this, label, last, log](const std::string& text, std::optional<double> fraction) {
      updateStatus([&](TrainStatus& status) { status.text = label + " \xC2\xB7 " + text; });
      std::string step = text;
      while (!step.empty() && ((step.back() >= '0' && step.back() <= '9') || step.back() == '/')) step.pop_back();
      const std::int32_t quarter = fraction ? static_cast<std::int32_t>(*fraction * 4.0) : -1;
      if (step != last->step || quarter != last->quarter) {
        last->step = step;
        last->quarter = quarter;
        log(0, "  " + text);
      }
    };
  };
  const gs::Cancel cancel = [&stop] { return stop.load(); };
  MeshExportOutcome outcome;
  if (job.colliderPath.empty() && job.glbPath.empty()) return outcome;

  if (!job.colliderPath.empty()) {
    log(0, "Building the mesh collider (" + job.colliderLabel + ")");
    const auto start = std::chrono::steady_clock::now();
    try {
      const gs::ColliderMesh mesh = collider(job.collider, reporter("Building the mesh collider"), cancel);
      if (mesh.empty()) {
        log(2, "No collider: the cameras saw no solid surface in the scene.");
        outcome.colliderFailure = kNoSurface;
      } else {
        const std::size_t triangles = mesh.triangles.size();
        gs::writeColliderObj(mesh, job.colliderPath,
                             "Quillane mesh collider \xE2\x80\x94 " + std::to_string(triangles) +
                                 " triangles, in scene.ply's coordinates");
        char tail[96];
        std::snprintf(tail, sizeof tail, " \xE2\x80\x94 %zu triangles in %.1f s", triangles, secondsSince(start));
        log(1, "Wrote " + fileNameOf(job.colliderPath) + tail);
      }
    } catch (const std::exception& error) {
      outcome.colliderFailure = error.what();
      if (outcome.colliderFailure == "Cancelled") log(2, "The mesh collider was cancelled.");
      else log(3, std::string("Could not build the mesh collider: ") + error.what());
    }
  }

  if (!job.glbPath.empty()) {
    if (stop.load()) {
      outcome.texturedMeshFailure = "Cancelled";
      return outcome;
    }
    log(0, "Building the textured mesh (" + job.texturedMeshLabel + ")");
    const auto start = std::chrono::steady_clock::now();
    try {
      std::optional<gs::TexturedMesh> mesh = textured(job.texturedMesh, reporter("Building the textured mesh"), cancel);
      if (!mesh || mesh->empty()) {
        log(2, "No textured mesh: the cameras saw no solid surface in the scene.");
        outcome.texturedMeshFailure = kNoSurface;
      } else {
        bakeLook(bakeLookValue, mesh->texture);
        gs::writeGlb(*mesh, job.glbPath, recordLook);
        char tail[128];
        std::snprintf(tail, sizeof tail, " \xE2\x80\x94 %zu triangles, %d\xC3\x97%d texture, in %.1f s",
                      mesh->indices.size() / 3, mesh->width, mesh->height, secondsSince(start));
        log(1, "Wrote " + fileNameOf(job.glbPath) + tail);
      }
    } catch (const std::exception& error) {
      outcome.texturedMeshFailure = error.what();
      if (outcome.texturedMeshFailure == "Cancelled") log(2, "The textured mesh was cancelled.");
      else log(3, std::string("Could not build the textured mesh: ") + error.what());
    }
  }
  return outcome;
}

}  // namespace vesk
