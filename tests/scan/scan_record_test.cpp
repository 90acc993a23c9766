/*
 * Writes scan records as JSON into a temporary folder and reads the folder back, checking both the
 * bytes on disk and the values that return. The usual path is to fill a ScanRecord, call write
 * with a file path, then call readScanRecords on the folder, which gives the records in file name
 * order. The last test goes round write and lays raw text on disk, so that the reader alone
 * decides what it accepts.
 */
#include "scan/scan_record.h"

#include "scan/e57_file.h"
#include "tests/support/hostile.h"
#include "tests/support/temp_folder.h"
#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vesk {
namespace {

using testsupport::readBytes;
using testsupport::writeBytes;

class ScanRecordTest : public testsupport::TempFolderTest {};

TEST_F(ScanRecordTest, WritesOneSortedLineAndReadsItBack) {
  ScanRecord record;
  record.source = "/scans/h\xC3\xA4us.e57";
  record.cloud = 1;
  record.size = 1600;
  record.focal = 800.5;
  record.views.push_back({"f00001_v00.jpg", "pano 1", {0.5, 0.5, 0.5, 0.5}, {1, 2, 3}});
  record.up = std::array<double, 3>{0, 0, 1};
  record.capture = ScanRecord::Capture{"/c/walk.fjdata", "/c/VID_1.insv", 29.97, {{"f00002.jpg", 1.5}}};
  record.write(path(".s01_scan.json"));
  const std::string text = readBytes(path(".s01_scan.json"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_LT(text.find("\"capture\""), text.find("\"cloud\""));
  EXPECT_LT(text.find("\"source\""), text.find("\"up\""));
  EXPECT_NE(text.find("h\xC3\xA4us"), std::string::npos);  // UTF-8, not escaped
  // No .tmp file may stay beside the record once write has returned.
  EXPECT_FALSE(std::filesystem::exists(path(".s01_scan.json.tmp")));

  ScanRecord plain;
  plain.source = "/scans/b.las";
  plain.write(scanRecordPath(dir_.string(), ""));
  // An absent up and capture leave no key at all, while views is written even when empty. The
  // numbers are the defaults of a record where only the source was set.
  EXPECT_EQ(readBytes(path(".scan.json")), R"({"cloud":0,"focal":0.0,"size":0,"source":"/scans/b.las","views":[]})");

  // ".s01_" sorts before ".scan": the digit after the s comes before the letter c.
  const std::vector<ScanRecord> read = readScanRecords(dir_.string());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].source, record.source);
  EXPECT_EQ(read[0].views[0].rotation[3], 0.5);
  EXPECT_EQ(read[0].views[0].panorama, "pano 1");
  EXPECT_EQ(read[0].up, record.up);
  ASSERT_TRUE(read[0].capture);
  EXPECT_EQ(read[0].capture->times.at("f00002.jpg"), 1.5);
  EXPECT_FALSE(read[1].up);
  EXPECT_FALSE(read[1].capture);
  EXPECT_EQ(scanMasksFolder("/p/frames"), "/p/frames/.masks");

  // A missing parent folder is not created: write throws and names the full path. Reading a
  // missing folder is no error and gives an empty list.
  EXPECT_EQ(thrownText([&] { plain.write(path("missing/.scan.json")); }),
            "Could not write " + path("missing/.scan.json"));
  EXPECT_TRUE(readScanRecords(path("missing")).empty());
}

TEST_F(ScanRecordTest, NamesThatAreNotUtf8AreWrittenReplaced) {
  // A scanner wrote its picture name in Latin-1 ("\xFC" for u-umlaut).
  const E57File scan(testsupport::hostileFixture("e57-latin1-picture-name.e57"));
  ASSERT_EQ(scan.panoramas().size(), 1u);
  ScanRecord record;
  record.source = "/scans/m\xFCller.e57";
  record.views.push_back({"f00001_v00.jpg", scan.panoramas()[0].name, {1, 0, 0, 0}, {0, 0, 0}});
  record.write(path(".scan.json"));
  const std::vector<ScanRecord> read = readScanRecords(dir_.string());
  ASSERT_EQ(read.size(), 1u);
  // The lone byte FC is not valid UTF-8, so it returns as the three bytes of U+FFFD, the
  // replacement character. The record survives and only that letter is lost.
  EXPECT_EQ(read[0].source, "/scans/m\xEF\xBF\xBDller.e57");
  EXPECT_NE(read[0].views[0].panorama.find("\xEF\xBF\xBD"), std::string::npos) << read[0].views[0].panorama;
}

TEST_F(ScanRecordTest, OddShapesAndDamagedRecords) {
  const std::string base = R"("source":"a.e57","cloud":0,"size":8,"focal":4.0)";
  const std::string view = R"({"name":"f1.jpg","rotation":[1,0,0,0,9],"translation":[0,0,0]})";
  struct Case {
    const char* file;
    std::string text;
    bool read;
  };
  // The first record is accepted although its rotation has a fifth number and its view names no
  // panorama. A missing rotation, a short translation, text that is not JSON, or a view or time
  // name leading out of the folder drops the whole record. The last two files hold valid text, but
  // lack the leading dot or do not end in .json.
  const std::vector<Case> cases = {
      {".a_scan.json", "{" + base + R"(,"views":[)" + view + R"(],"up":[0,1],"capture":{"data":"d","video":"v","frameRate":30,"times":{}}})", true},
      {".b_scan.json", "{" + base + R"(,"views":[{"name":"f.jpg","translation":[0,0,0]}]})", false},
      {".c_scan.json", "{" + base + R"(,"views":[{"name":"f.jpg","rotation":[1,0,0,0],"translation":[0,0]}]})", false},
      {".d_scan.json", "not json", false},
      {".e_scan.json", "{" + base + R"(,"views":[{"name":"../../x.jpg","rotation":[1,0,0,0],"translation":[0,0,0]}]})", false},
      {".f_scan.json", "{" + base + R"(,"views":[{"name":"/etc/x.jpg","rotation":[1,0,0,0],"translation":[0,0,0]}]})", false},
      {".g_scan.json", "{" + base + R"(,"views":[],"capture":{"data":"d","video":"v","frameRate":30,"times":{"../f.jpg":1}}})", false},
      {".h_scan.json", "{" + base + R"(,"views":[],"capture":{"data":"d","video":"v","frameRate":30,"times":[0.5,1.5]}})", true},
      {"scan.json", "{" + base + R"(,"views":[]})", false},
      {".i_scan.json.old", "{" + base + R"(,"views":[]})", false},
  };
  for (const Case& c : cases) writeBytes(path(c.file), c.text);
  const std::vector<ScanRecord> read = readScanRecords(dir_.string());
  // Only .a and .h come back, in that order: a damaged file neither throws nor hides its
  // neighbours.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].views.size(), 1u);
  EXPECT_EQ(read[0].views[0].panorama, "");
  EXPECT_FALSE(read[0].up);  // two elements: no up direction
  ASSERT_TRUE(read[0].capture);
  EXPECT_TRUE(read[0].capture->times.empty());
  // Times given as an array are read with the positions as names, so [0.5,1.5] puts 1.5 under "1".
  EXPECT_EQ(read[1].capture->times.at("1"), 1.5);
}

}  // namespace
}  // namespace vesk
