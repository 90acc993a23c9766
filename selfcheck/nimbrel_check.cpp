/*
 * Writes a small capture folder with settings, photos, depth pictures and poses, then reads it
 * back through the same calls that take in real captures. The loop builds each camera twice from
 * one heading: once in the scene's axes for the model, once in the phone's axes for the pose file.
 * The final check joins the two by photo name and must recover the scene's up.
 */
#include "selfcheck/nimbrel_check.h"

#include "core/nimbrel_capture.h"
#include "core/text.h"
#include "files/geometry_kit.h"
#include "files/image_io.h"
#include "ingest/input_classification.h"
#include "selfcheck/selfcheck_runner.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace vesk {

void testNimbrelCapture() {
  namespace fs = std::filesystem;
  const SelfTestFolder fixture("vesk_selftest_nimbrel");
  const fs::path root = pathFromUtf8(fixture.path());
  fs::create_directories(root / "images");
  fs::create_directories(root / "depths");
  std::ofstream(root / "capture.json", std::ios::binary)
      << R"({"format": "nimbrel.capture", "kind": "photos", "posed": true, "recommendation": {"iterations": 15000, )"
         R"("technique": "mcmc", "focus": "medium", "depthGuidance": true, "solve": "colmap", )"
         R"("notes": ["Tracking slipped: open the photos with New from Media."]}})";

  gs::RGB8Image grey;
  grey.width = grey.height = 8;
  grey.pixels.assign(8 * 8 * 3, 128);
  std::mt19937 random(9);
  const auto rz = [](double a) { return depth::rotationFromAxisAngle({0, 0, 1}, a); };
  const auto rx = [](double a) { return depth::rotationFromAxisAngle({1, 0, 0}, a); };
  const auto entry = [](const depth::Mat3& m, int r, int c) {
    const depth::D3& row = m.rows[r];
    return c == 0 ? row.x : c == 1 ? row.y : row.z;
  };
  std::vector<std::pair<std::string, std::array<double, 9>>> model;
  std::string poses = "[";
  for (int k = 0; k < 4; ++k) {
    const std::string name = std::string(1, static_cast<char>('a' + k));
    const std::uint64_t a = random(), b = random();
    // Two 32-bit draws make one 53-bit number: all of b on top, the upper 21 bits of a below.
    // Scaled by 2^-53 it lies in [0, 1), so the heading lies in [-π, π).
    const double u = static_cast<double>((b << 21) + (a >> 11)) * std::ldexp(1.0, -53);
    const double heading = u * 2 * M_PI - M_PI;
    // Read as camera to scene, this makes each camera look level, with its x axis along the
    // scene's +Z; the heading only turns it about that axis.
    const depth::Mat3 rc = rz(heading).compose(rx(M_PI / 2)).compose(rz(M_PI / 2));
    // A quarter turn about X carries +Z onto +Y, so the phone's world has y up where the scene has
    // z up.
    const depth::Mat3 rp = rx(-M_PI / 2).compose(rc);
    gs::writeJpeg((root / "images" / (name + ".jpg")).string(), grey, 90);
    gs::writeJpeg((root / "depths" / (name + ".png")).string(), grey, 90);
    std::string columns;
    // The outer loop runs over columns, so the 16 numbers are written column by column. The last
    // column is 0, 0, 0, 1: no translation.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) {
        const double v = c < 3 && r < 3 ? entry(rp, r, c) : (c == 3 && r == 3 ? 1.0 : 0.0);
        char text[32];
        std::snprintf(text, sizeof text, "%f", v);
        columns += (columns.empty() ? "" : ",") + std::string(text);
      }
    poses += std::string(k ? "," : "") + "{\"name\": \"" + name + ".jpg\", \"pose\": {\"columns\": [" + columns + "]}}";
    model.push_back({name + ".jpg", {rc.rows[0].x, rc.rows[0].y, rc.rows[0].z, rc.rows[1].x, rc.rows[1].y,
                                     rc.rows[1].z, rc.rows[2].x, rc.rows[2].y, rc.rows[2].z}});
  }
  std::ofstream(root / "poses.json", std::ios::binary) << poses << "]";

  const std::vector<std::string> media = listMediaFiles(root.string(), false);
  const auto info = NimbrelCapture::read(root.string());
  const auto note = info ? info->slipNote() : std::nullopt;
  // Eight pictures are on disk, and the four in "depths" must not be counted.
  reportCheck(media.size() == 4 && info && info->recommendation && info->recommendation->iterations == 15000 && note &&
                  note->find("New from Media") != std::string::npos,
              "Nimbrel: a capture's photos are its media, not its depth maps; its suggestions are read");

  const auto ups = NimbrelCapture::frameUps({root.string()}, [](const std::string& folder) {
    return listMediaFiles(folder, false);
  });
  const auto up = NimbrelCapture::sceneUp(model, ups);
  // Ups must be found under the photo's own name and under its numbered frame name, f00004 being
  // the fourth photo.
  reportCheck(ups.count("a.jpg") && ups.count("f00004.jpg") && up && (*up)[2] > 0.999,
              "Nimbrel: the phone's gravity gives the scene's up through every photo's camera");
}

}  // namespace vesk
