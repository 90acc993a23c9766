/*
 * Checks the reading of a capture folder's capture.json and the use of its poses.json to find
 * which way is up. The first two tests feed small JSON texts to read() and look at which members
 * survive. The last follows the up direction in two steps: frameUps() gives one vector per frame
 * name in camera axes, and sceneUp() turns those by the camera rotations and answers only when
 * they agree.
 */
#include "core/nimbrel_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(NimbrelCapture, ReadsTheDescriptionAndItsRecommendation) {
  const fs::path folder = fs::temp_directory_path() / ("vesk_nimbrel_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // Each call overwrites capture.json. The temporary stream closes at the end of its statement, so
  // the text is on disk before it is read.
  const auto read = [&](const std::string& text) {
    std::ofstream(folder / "capture.json", std::ios::binary) << text;
    return NimbrelCapture::read(folder.string());
  };

  EXPECT_FALSE(NimbrelCapture::read((folder / "none").string()));
  // The format must match, the JSON must be complete and the top level must be an object; each of
  // these three texts breaks one of those.
  EXPECT_FALSE(read("{\"format\": \"other.capture\"}"));
  EXPECT_FALSE(read("{\"format\": \"nimbrel.capture\""));
  EXPECT_FALSE(read("[\"nimbrel.capture\"]"));

  const auto plain = read(R"({"format": "nimbrel.capture"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->recommendation);
  EXPECT_FALSE(plain->slipNote());

  // Members of the wrong type are dropped one by one and the rest is kept: focus is a number here,
  // and so is one of the notes.
  const auto advised = read(R"({"format": "nimbrel.capture", "recommendation": {"iterations": 30000,
      "technique": "mcmc", "focus": 3, "depthGuidance": true, "solve": "phone",
      "notes": ["Short", 4, "Choose New from Media to solve again"]}})");
  ASSERT_TRUE(advised && advised->recommendation);
  const NimbrelCapture::Recommendation& r = *advised->recommendation;
  EXPECT_EQ(r.iterations, 30000);
  EXPECT_EQ(r.technique, "mcmc");
  EXPECT_FALSE(r.focus);  // not a text
  EXPECT_EQ(r.depthGuidance, true);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"Short", "Choose New from Media to solve again"}));
  EXPECT_FALSE(advised->slipNote());  // only a COLMAP recommendation says the tracking slipped

  struct Case { const char* notes; std::string note; };
  // The first note is passed on word for word. In the second case no note is taken up, so
  // slipNote() falls back on its own sentence.
  for (const Case& c : {Case{R"(["Choose New from Media to solve again"])", "Choose New from Media to solve again"},
                        Case{R"(["Solve again with COLMAP", 5])",
                             "Nimbrel found the phone's tracking slipped during this capture: its poses would train a soft scene."}}) {
    SCOPED_TRACE(c.notes);
    // The notes are spliced in as JSON text, and the two closing braces end the recommendation and
    // the whole object.
    const auto slipped =
        read(std::string(R"({"format": "nimbrel.capture", "recommendation": {"solve": "colmap", "notes": )") + c.notes + "}}");
    ASSERT_TRUE(slipped);
    EXPECT_EQ(slipped->slipNote(), c.note);
  }
  fs::remove_all(folder);
}

TEST(NimbrelCapture, OptionalMembersTakeOnlyTheirTypes) {
  const fs::path folder = fs::temp_directory_path() / ("vesk_nimbrel_fields_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // Numbers are lenient and flags are strict: 12.7 is cut to 12 and true counts as 1, but a 1 is
  // not taken for a flag, nor "yes" for posed. Such members stay unset without spoiling the rest.
  std::ofstream(folder / "capture.json", std::ios::binary)
      << R"({"format": "nimbrel.capture", "kind": "photos", "mode": 3, "posed": "yes", "depthFrameCount": 12.7,
             "recommendation": {"iterations": true, "depthGuidance": 1}})";
  const auto info = NimbrelCapture::read(folder.string());
  ASSERT_TRUE(info && info->recommendation);
  EXPECT_EQ(info->kind, "photos");
  EXPECT_FALSE(info->mode);
  EXPECT_FALSE(info->posed);
  EXPECT_EQ(info->depthFrameCount, 12);
  EXPECT_EQ(info->recommendation->iterations, 1);
  EXPECT_FALSE(info->recommendation->depthGuidance);
  EXPECT_TRUE(NimbrelCapture::isCapture(folder.string()));
  EXPECT_TRUE(NimbrelCapture::isFrameKind("images"));
  EXPECT_TRUE(NimbrelCapture::isFrameKind("video.mov"));
  EXPECT_FALSE(NimbrelCapture::isFrameKind("depths"));
  fs::remove_all(folder);
}

TEST(NimbrelCapture, FrameUpsByNameAndTheSceneUpWhenFramesAgree) {
  const fs::path root = fs::temp_directory_path() / ("vesk_nimbrel_ups_" + std::to_string(::getpid()));
  for (const char* capture : {"one", "two"}) {
    fs::create_directories(root / capture / "images");
    std::ofstream(root / capture / "capture.json") << R"({"format": "nimbrel.capture"})";
    std::ofstream(root / capture / "images" / "a.jpg") << "";
    std::ofstream(root / capture / "images" / "b.jpg") << "";
  }
  // Column-major 4x4 poses; entries 1, 5 and 9 are the world's up in the camera's axes.
  std::ofstream(root / "one" / "poses.json")
      << R"([{"name": "a.jpg", "pose": {"columns": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]}},
            {"name": "b.jpg", "pose": {"columns": [1,2,3,4,5,6,7,8,9,10,11,12]}}])";
  // Here the poses sit in an object instead of an array, and both forms are read. Entry 1 is 0.5
  // and entries 5 and 9 are 0, so the up is (0.5, 0, 0), not scaled to length one.
  std::ofstream(root / "two" / "poses.json")
      << R"({"x": {"name": "b.jpg", "pose": {"columns": [0,0.5,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,1]}}})";
  const NimbrelCapture::ImageLister list = [](const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().extension() == ".jpg") files.push_back(e.path().string());
    // Frame numbers follow the order of this list, and directory iteration has no fixed order, so
    // without the sort b.jpg could become f00001.jpg.
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto single = NimbrelCapture::frameUps({(root / "one").string()}, list);
  EXPECT_EQ(single.size(), 2u);  // a.jpg and f00001.jpg; b.jpg's 12 columns are skipped
  EXPECT_EQ(single.at("f00001.jpg"), (NimbrelCapture::Up{0, 1, 0}));
  // With more than one input the numbered names gain a prefix per input: b.jpg, second in the
  // second capture, becomes s02/f00002.jpg.
  const auto both = NimbrelCapture::frameUps({(root / "one" / "images").string(), (root / "two").string()}, list);
  EXPECT_EQ(both.at("s02/f00002.jpg"), (NimbrelCapture::Up{0.5, 0, 0}));
  EXPECT_TRUE(both.count("s01/f00001.jpg"));  // found through the input's parent folder
  fs::remove_all(root);

  const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::array<double, 9> quarter{0, -1, 0, 1, 0, 0, 0, 0, 1};  // about z
  // The lengths differ on purpose: the result must have length one although a's up has length two.
  const std::map<std::string, NimbrelCapture::Up> ups{{"a", {0, 0, 2}}, {"b", {0, 0, 1}}, {"c", {0, 0, 1}}, {"d", {1, 0, 0}}};
  // Two frames are too few even though they agree: a turn about z leaves an up along z where it
  // was.
  EXPECT_FALSE(NimbrelCapture::sceneUp({{"a", identity}, {"b", quarter}}, ups));
  // With c there are three agreeing frames. The camera x has no up and does not disturb the
  // result.
  const auto up = NimbrelCapture::sceneUp({{"a", identity}, {"b", quarter}, {"c", identity}, {"x", identity}}, ups);
  ASSERT_TRUE(up);
  EXPECT_NEAR((*up)[2], 1.0, 1e-12);
  const std::array<double, 9> tipped{1, 0, 0, 0, 0, -1, 0, 1, 0};  // about x
  // Three frames again, but their ups point along z, along the y axis and along x, so there is no
  // common direction.
  EXPECT_FALSE(NimbrelCapture::sceneUp({{"a", identity}, {"b", tipped}, {"d", identity}}, ups));
}

}  // namespace
}  // namespace vesk
