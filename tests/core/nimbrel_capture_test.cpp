#include "core/nimbrel_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(NimbrelCapture, ReadsTheDescriptionAndItsRecommendation) {
  const fs::path folder = fs::temp_directory_path() / ("vesk_nimbrel_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto read = [&](const std::string& text) {
    std::ofstream(folder / "capture.json", std::ios::binary) << text;
    return NimbrelCapture::read(folder.string());
  };

  EXPECT_FALSE(NimbrelCapture::read((folder / "none").string()));
  EXPECT_FALSE(read("{\"format\": \"other.capture\"}"));
  EXPECT_FALSE(read("{\"format\": \"nimbrel.capture\""));
  EXPECT_FALSE(read("[\"nimbrel.capture\"]"));

  const auto plain = read(R"({"format": "nimbrel.capture"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->recommendation);
  EXPECT_FALSE(plain->slipNote());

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
  for (const Case& c : {Case{R"(["Choose New from Media to solve again"])", "Choose New from Media to solve again"},
                        Case{R"(["Solve again with COLMAP", 5])",
                             "Nimbrel found the phone's tracking slipped during this capture: its poses would train a soft scene."}}) {
    SCOPED_TRACE(c.notes);
    const auto slipped =
        read(std::string(R"({"format": "nimbrel.capture", "recommendation": {"solve": "colmap", "notes": )") + c.notes + "}}");
    ASSERT_TRUE(slipped);
    EXPECT_EQ(slipped->slipNote(), c.note);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vesk
