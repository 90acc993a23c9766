// COLMAP's SQLite database: every read the solve makes of it.
#include "files/colmap_database.h"
#include "fuzz/fuzz_support.h"
#include "platform/error.h"

#include <sqlite3.h>

namespace {

// Builds the tables with plain SQLite, then adds the matches through our own class. The blob sizes
// fit their rows and columns: 2 × 6 floats are 48 bytes, 2 × 128 descriptor bytes are 256.
// COLMAP's pair id for images 1 and 2 is 1 × 2147483647 + 2 = 2147483649. Image 2 has neither
// keypoints nor descriptors, which covers the absent row.
void writeSeeds(const std::filesystem::path& folder) {
  const std::string path = (folder / "database.db").string();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // COLMAP's own tables, as far as we read them.
  sqlite3_exec(db,
               "CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY, model INTEGER, width INTEGER, "
               "height INTEGER, params BLOB, prior_focal_length INTEGER);"
               "CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER);"
               "CREATE TABLE keypoints (image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);"
               "CREATE TABLE descriptors (image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);"
               "CREATE TABLE matches (pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);"
               "CREATE TABLE two_view_geometries (pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, "
               "data BLOB);"
               "INSERT INTO cameras VALUES (1, 1, 64, 48, zeroblob(32), 0);"
               "INSERT INTO images VALUES (1, 'a.png', 1), (2, 'b.png', 1);"
               "INSERT INTO keypoints VALUES (1, 2, 6, zeroblob(48));"
               "INSERT INTO descriptors VALUES (1, 2, 128, zeroblob(256));"
               "INSERT INTO two_view_geometries VALUES (2147483649, 1, 2, zeroblob(8));",
               nullptr, nullptr, nullptr);
  // Closed before our class opens the same file, so that two connections never compete for it.
  sqlite3_close(db);
  vesk::ColmapDatabase ours(path);
  ours.writeMatches(1, 2, {0, 1, 1, 0});
}

}  // namespace

VESK_FUZZ_SEEDS(writeSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = vesk::fuzz::inputFile(data, size, "database.db");
  try {
    vesk::ColmapDatabase db(path);
    db.cameras();
    db.imageCameras();
    for (const vesk::ColmapDatabase::Image& image : db.images()) {
      db.keypoints(image.id);
      std::vector<std::uint8_t> bytes;
      // A refusal of one image's descriptors must not end the loop, or the later images and the
      // verified pairs would go unread. A refusal anywhere else ends the whole read.
      try {
        db.descriptors(image.id, bytes);
      } catch (const vesk::Error&) {
      }
    }
    db.verifiedPairs(0);
  } catch (const vesk::Error&) {
  }
  // Every run reuses the same path, and SQLite may roll a leftover journal back into the database
  // beside it. Removing it keeps one input from changing the next; db has already been destroyed
  // at the end of the try.
  std::filesystem::remove(path + "-journal");
  return 0;
}
