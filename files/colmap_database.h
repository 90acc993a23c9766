#pragma once

#include "files/geometry_kit.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk {

// The SQLite database that COLMAP keeps for a project, opened beside COLMAP's own runs.
// One object belongs to one thread at a time; other processes share the file through
// SQLite's busy timeout. Failures throw std::runtime_error with a sentence for the user.
class ColmapDatabase {
 public:
  struct Camera {
    uint32_t id = 0;
    int32_t model = 0;  // COLMAP camera model id
    int32_t width = 0;
    int32_t height = 0;
    std::vector<double> params;
    bool priorFocalLength = false;
  };

  struct Image {
    uint32_t id = 0;
    std::string name;  // relative to COLMAP's image folder
    int32_t descriptorCount = 0;
  };

  struct VerifiedPair {
    uint32_t image1 = 0;  // the smaller id
    uint32_t image2 = 0;
    std::vector<uint32_t> matches;  // keypoint in image1, keypoint in image2, per match
  };

  // Opens an existing database for reading and writing; never creates the file.
  explicit ColmapDatabase(const std::string& path);
  ~ColmapDatabase();
  ColmapDatabase(const ColmapDatabase&) = delete;
  ColmapDatabase& operator=(const ColmapDatabase&) = delete;

  void begin();
  void commit();
  void clearMatches();  // raw matches and verified geometries

  std::map<uint32_t, Camera> cameras();
  std::map<uint32_t, uint32_t> imageCameras();  // image id -> camera id
  std::vector<Image> images();                  // sorted by name, byte-wise
  std::vector<depth::D2> keypoints(uint32_t imageId);
  // Appends the image's 128-byte descriptors to bytes; returns how many there were.
  int32_t descriptors(uint32_t imageId, std::vector<uint8_t>& bytes);
  std::vector<VerifiedPair> verifiedPairs(int32_t minimumRows);
  // matches: keypoint in a, keypoint in b, per match; stored under COLMAP's pair id.
  void writeMatches(uint32_t a, uint32_t b, std::vector<uint32_t> matches);
  void execute(const std::string& sql);

  static uint64_t pairId(uint32_t a, uint32_t b);

  const std::string& path() const { return path_; }

 private:
  sqlite3_stmt* prepare(const char* sql);
  static void finalizeStatement(sqlite3_stmt* statement);
  static int tooLong(void* self);  // SQLite's progress handler: non-zero interrupts
  void requireTable(const char* name);
  // Steps once: true for a row; throws for an error, an interrupted query or too many rows.
  bool nextRow(sqlite3_stmt* statement, int64_t& rows);

  sqlite3* connection_ = nullptr;
  std::string path_;
  int64_t queryStarted_ = 0;  // steady clock ticks at the last prepare
  int64_t rowLimit_ = 0;      // rows a table of this file can hold; 0 until first needed
};

}  // namespace vesk
