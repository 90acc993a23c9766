/*
 * Wraps one SQLite connection to a COLMAP database, turning its tables into plain structs and
 * writing matches back. Reads follow one path: requireTable rejects anything but a table and sets
 * the row limit, prepare starts the clock, a Statement owns the compiled query, and the rows'
 * blobs are checked against their stated shape before they are copied. While SQLite works, its
 * progress handler compares that clock with kQueryLimit. Writes can be grouped between begin and
 * commit.
 */
#include "files/colmap_database.h"

#include "platform/error.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vesk {

namespace {

// pairId and verifiedPairs must use the same factor, or stored pairs decode to other images.
constexpr uint64_t kPairFactor = 2147483647;  // COLMAP's largest image id + 1
// A single read of a real table ends long before this; a planted query never would.
constexpr auto kQueryLimit = std::chrono::minutes(5);

int64_t steadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Finalises its statement on every way out of a query.
class Statement {
 public:
  Statement(sqlite3_stmt* statement, void (*finalize)(sqlite3_stmt*))
      : statement_(statement), finalize_(finalize) {}
  ~Statement() { finalize_(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
  void (*finalize_)(sqlite3_stmt*);
};

// A NULL column gives an empty string, since building a std::string from a null pointer is
// undefined.
std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace

ColmapDatabase::ColmapDatabase(const std::string& path) : path_(path) {
  const int result = sqlite3_open_v2(path_.c_str(), &connection_, SQLITE_OPEN_READWRITE, nullptr);
  if (result != SQLITE_OK) {
    // SQLite can hand back a connection even when opening fails. Its message is copied before the
    // close, and the close happens here because the destructor does not run for a constructor that
    // throws.
    const std::string reason = connection_ ? sqlite3_errmsg(connection_) : "out of memory";
    sqlite3_close(connection_);
    connection_ = nullptr;
    throw Error("Cannot open the COLMAP database " + path_ + ": " + reason);
  }
  sqlite3_busy_timeout(connection_, 10000);
  // SQLite calls tooLong about every 100000 virtual machine instructions. It keeps the this
  // pointer, which stays valid because the object cannot be copied or moved.
  sqlite3_progress_handler(connection_, 100000, &ColmapDatabase::tooLong, this);
}

int ColmapDatabase::tooLong(void* self) {
  const auto* db = static_cast<const ColmapDatabase*>(self);
  return steadyNow() - db->queryStarted_ >
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(kQueryLimit).count();
}

// Must run before the real query is prepared: it checks the name and sets rowLimit_, which nextRow
// needs. It prepares statements of its own, and the later prepare restarts the clock.
void ColmapDatabase::requireTable(const char* name) {
  // A view or anything else under a table's name could run an endless query; only COLMAP's
  // own tables are read. A missing table fails at prepare with SQLite's own words.
  Statement s(prepare("SELECT type FROM sqlite_schema WHERE name = ? COLLATE NOCASE AND "
                      "type != 'table'"),
              finalizeStatement);
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so name must outlive the
  // statement; the callers pass string literals.
  sqlite3_bind_text(s.get(), 1, name, -1, SQLITE_STATIC);
  if (sqlite3_step(s.get()) == SQLITE_ROW)
    throw Error("The COLMAP database " + path_ + " is damaged: its " + name + " is a " +
                columnText(s.get(), 0) + ", not a table.");
  // Computed once and then kept. With 100 pages of 4096 bytes the limit is 409600 rows; the floor
  // of 1 keeps it from staying 0, which means not yet known.
  if (rowLimit_ == 0) {
    // No table holds more rows than the file has bytes.
    Statement pages(prepare("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size"),
                    finalizeStatement);
    rowLimit_ = sqlite3_step(pages.get()) == SQLITE_ROW
                    ? std::max<int64_t>(sqlite3_column_int64(pages.get(), 0), 1)
                    : 1;
  }
}

// Callers start rows at 0 and pass the same counter for the whole query. Without an earlier
// requireTable, rowLimit_ is still 0 and the first row throws.
bool ColmapDatabase::nextRow(sqlite3_stmt* statement, int64_t& rows) {
  const int result = sqlite3_step(statement);
  if (result == SQLITE_DONE) return false;
  if (result == SQLITE_INTERRUPT)
    throw Error("Reading the COLMAP database " + path_ + " took too long; it may be damaged.");
  if (result != SQLITE_ROW)
    throw Error(std::string("COLMAP database: ") + sqlite3_errmsg(connection_));
  if (++rows > rowLimit_)
    throw Error("The COLMAP database " + path_ + " is damaged: a table has more rows than the file has bytes.");
  return true;
}

ColmapDatabase::~ColmapDatabase() {
  // SQLite refuses to close while statements are unfinalised; each Statement is local to one
  // method, so none is left by now. Closing rolls back an uncommitted transaction.
  if (connection_) sqlite3_close(connection_);
}

void ColmapDatabase::finalizeStatement(sqlite3_stmt* statement) { sqlite3_finalize(statement); }

sqlite3_stmt* ColmapDatabase::prepare(const char* sql) {
  queryStarted_ = steadyNow();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw Error(std::string("COLMAP database: ") + sqlite3_errmsg(connection_));
  }
  return statement;
}

void ColmapDatabase::execute(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before the free, because the message is memory that SQLite allocated.
    const std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw Error("COLMAP database: " + text);
  }
}

// Without an open transaction SQLite commits each statement by itself, which makes many
// writeMatches calls slow.
void ColmapDatabase::begin() { execute("BEGIN TRANSACTION"); }

void ColmapDatabase::commit() { execute("COMMIT"); }

void ColmapDatabase::clearMatches() {
  execute("DELETE FROM matches");
  execute("DELETE FROM two_view_geometries");
}

// The order of a and b does not matter. Images 5 and 2 give 2 * 2147483647 + 5 = 4294967299, from
// which verifiedPairs gets 2 by division and 5 by remainder. Ids must stay below kPairFactor for
// that to work.
uint64_t ColmapDatabase::pairId(uint32_t a, uint32_t b) {
  return static_cast<uint64_t>(std::min(a, b)) * kPairFactor + std::max(a, b);
}

std::map<uint32_t, ColmapDatabase::Camera> ColmapDatabase::cameras() {
  requireTable("cameras");
  Statement s(prepare("SELECT camera_id, model, width, height, params, prior_focal_length "
                      "FROM cameras"),
              finalizeStatement);
  std::map<uint32_t, Camera> result;
  int64_t rows = 0;
  while (nextRow(s.get(), rows)) {
    Camera camera;
    camera.id = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0));
    camera.model = static_cast<int32_t>(sqlite3_column_int64(s.get(), 1));
    camera.width = static_cast<int32_t>(sqlite3_column_int64(s.get(), 2));
    camera.height = static_cast<int32_t>(sqlite3_column_int64(s.get(), 3));
    // The pointer is valid only until the next step, so the parameters are copied out within this
    // pass.
    const void* blob = sqlite3_column_blob(s.get(), 4);
    const int bytes = sqlite3_column_bytes(s.get(), 4);
    if (blob && bytes >= 8) {  // 1-7 bytes hold no whole parameter
      // Whole doubles only: 20 bytes give 2 parameters and the last 4 bytes are dropped.
      camera.params.resize(static_cast<size_t>(bytes) / 8);
      std::memcpy(camera.params.data(), blob, camera.params.size() * 8);
    }
    camera.priorFocalLength = sqlite3_column_int64(s.get(), 5) != 0;
    result[camera.id] = std::move(camera);
  }
  return result;
}

std::map<uint32_t, uint32_t> ColmapDatabase::imageCameras() {
  requireTable("images");
  Statement s(prepare("SELECT image_id, camera_id FROM images"), finalizeStatement);
  std::map<uint32_t, uint32_t> result;
  int64_t rows = 0;
  while (nextRow(s.get(), rows))
    result[static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0))] =
        static_cast<uint32_t>(sqlite3_column_int64(s.get(), 1));
  return result;
}

std::vector<ColmapDatabase::Image> ColmapDatabase::images() {
  requireTable("images");
  requireTable("descriptors");
  // The left join keeps images that have no descriptors row, with a count of 0.
  Statement s(prepare("SELECT images.image_id, images.name, COALESCE(descriptors.rows, 0) "
                      "FROM images LEFT JOIN descriptors ON descriptors.image_id = "
                      "images.image_id"),
              finalizeStatement);
  std::vector<Image> result;
  int64_t rows = 0;
  while (nextRow(s.get(), rows)) {
    Image image;
    image.id = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0));
    image.name = columnText(s.get(), 1);
    image.descriptorCount = static_cast<int32_t>(sqlite3_column_int64(s.get(), 2));
    result.push_back(std::move(image));
  }
  std::sort(result.begin(), result.end(),
            [](const Image& a, const Image& b) { return a.name < b.name; });
  return result;
}

std::vector<depth::D2> ColmapDatabase::keypoints(uint32_t imageId) {
  requireTable("keypoints");
  Statement s(prepare("SELECT rows, cols, data FROM keypoints WHERE image_id = ?"),
              finalizeStatement);
  sqlite3_bind_int64(s.get(), 1, imageId);
  std::vector<depth::D2> result;
  if (sqlite3_step(s.get()) != SQLITE_ROW) return result;
  const int64_t rows = sqlite3_column_int64(s.get(), 0);
  const int64_t cols = sqlite3_column_int64(s.get(), 1);
  const void* blob = sqlite3_column_blob(s.get(), 2);
  const int64_t bytes = sqlite3_column_bytes(s.get(), 2);
  // The byte count bounds rows and cols before anything is allocated.
  if (rows <= 0 || cols <= 1 || !blob || cols > bytes || rows > bytes / (cols * 4) ||
      bytes != rows * cols * 4)
    return result;
  result.resize(static_cast<size_t>(rows));
  const auto* floats = static_cast<const unsigned char*>(blob);
  for (int64_t i = 0; i < rows; ++i) {
    // Only x and y, the first two of a row's cols floats, are used. With 6 columns, row 2 starts
    // at float 12, byte 48. memcpy is used because the blob may not be aligned for float.
    float xy[2];
    std::memcpy(xy, floats + static_cast<size_t>(i * cols) * 4, sizeof(xy));
    result[static_cast<size_t>(i)] = {xy[0], xy[1]};
  }
  return result;
}

int32_t ColmapDatabase::descriptors(uint32_t imageId, std::vector<uint8_t>& bytes) {
  requireTable("descriptors");
  Statement s(prepare("SELECT rows, cols, data FROM descriptors WHERE image_id = ?"),
              finalizeStatement);
  sqlite3_bind_int64(s.get(), 1, imageId);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return 0;
  const int64_t rows = sqlite3_column_int64(s.get(), 0);
  if (rows == 0) return 0;
  const int64_t cols = sqlite3_column_int64(s.get(), 1);
  const void* blob = sqlite3_column_blob(s.get(), 2);
  const int64_t size = sqlite3_column_bytes(s.get(), 2);
  // Dividing first keeps rows * 128 from overflowing. 3 rows need exactly 384 bytes; any other
  // size reaches the throw with the caller's vector untouched.
  if (cols == 128 && rows > 0 && blob && rows <= size / 128 && size == rows * 128) {
    const auto* data = static_cast<const uint8_t*>(blob);
    bytes.insert(bytes.end(), data, data + size);
    return static_cast<int32_t>(rows);
  }
  throw Error("The features are not 128-byte SIFT descriptors (" + std::to_string(cols) +
              " columns, " + std::to_string(size) + " bytes for " + std::to_string(rows) +
              "), so COLMAP matches them itself.");
}

std::vector<ColmapDatabase::VerifiedPair> ColmapDatabase::verifiedPairs(int32_t minimumRows) {
  requireTable("two_view_geometries");
  Statement s(prepare("SELECT pair_id, rows, cols, data FROM two_view_geometries WHERE rows >= ?"),
              finalizeStatement);
  sqlite3_bind_int64(s.get(), 1, minimumRows);
  std::vector<VerifiedPair> result;
  int64_t count = 0;
  while (nextRow(s.get(), count)) {
    const int64_t rows = sqlite3_column_int64(s.get(), 1);
    const int64_t cols = sqlite3_column_int64(s.get(), 2);
    const void* blob = sqlite3_column_blob(s.get(), 3);
    const int64_t bytes = sqlite3_column_bytes(s.get(), 3);
    // A match is two 4-byte indices, so 50 rows need 400 bytes; other shapes are passed over
    // without an error. SQLite returns null for an empty blob, so pairs without matches are left
    // out even when minimumRows is 0.
    if (cols != 2 || !blob || rows < 0 || rows > bytes / 8 || bytes != rows * 8) continue;
    const auto key = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
    VerifiedPair pair;
    pair.image1 = static_cast<uint32_t>(key / kPairFactor);
    pair.image2 = static_cast<uint32_t>(key % kPairFactor);
    pair.matches.resize(static_cast<size_t>(rows) * 2);
    std::memcpy(pair.matches.data(), blob, static_cast<size_t>(bytes));
    result.push_back(std::move(pair));
  }
  return result;
}

void ColmapDatabase::writeMatches(uint32_t a, uint32_t b, std::vector<uint32_t> matches) {
  // pairId puts the smaller image first, so the columns must follow. For a = 7 and b = 3 the match
  // (10, 20) is stored as (20, 10). matches is a by-value parameter, so the caller's list is
  // unchanged.
  if (a > b)
    for (size_t k = 0; 2 * k + 1 < matches.size(); ++k) std::swap(matches[2 * k], matches[2 * k + 1]);
  Statement s(prepare("INSERT OR REPLACE INTO matches (pair_id, rows, cols, data) "
                      "VALUES (?, ?, 2, ?)"),
              finalizeStatement);
  sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(pairId(a, b)));
  sqlite3_bind_int64(s.get(), 2, static_cast<sqlite3_int64>(matches.size() / 2));
  // An empty list still writes a row, with a count of 0 and NULL data.
  if (matches.empty())
    sqlite3_bind_blob(s.get(), 3, nullptr, 0, SQLITE_TRANSIENT);
  else
    sqlite3_bind_blob(s.get(), 3, matches.data(), static_cast<int>(matches.size() * 4),
                      SQLITE_TRANSIENT);
  if (sqlite3_step(s.get()) != SQLITE_DONE)
    throw Error(std::string("COLMAP database: ") + sqlite3_errmsg(connection_));
}

}  // namespace vesk
