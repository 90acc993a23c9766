/*
 * Checks that the held-out scores are read from the last run in a report's text, taking PSNR and
 * SSIM from one line and the splat count from another.
 */
#include "app/held_out_scores.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(LastHeldOutScores, AreThoseOfTheReportsLastRun) {
  const std::string scored = "==== 2026-01-02 10:00:00  hall\nresult      Done\nsplats      120431\n"
                             "held-out    PSNR 20.91 dB, SSIM 0.73, L1 0.04 over 2 views\n\n";
  const std::string plain = "==== 2026-01-03 10:00:00  hall\nresult      Done\nsplats      9000\n\n";
  struct Case {
    std::string report;
    std::optional<HeldOutScores> scores;
  };
  // When the newest run has no held-out line the result is empty, so an older run's scores are
  // never passed off as its own.
  for (const Case& c : {Case{"", std::nullopt}, Case{"run\n", std::nullopt},
                        Case{scored, HeldOutScores{20.91f, 0.73f, 120431}},
                        Case{plain + scored, HeldOutScores{20.91f, 0.73f, 120431}},
                        Case{scored + plain, std::nullopt}}) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(lastHeldOutScores(c.report), c.scores);
  }
}

}  // namespace
}  // namespace vesk
