/*
 * Draws the settings rows for training a splat scene and works out whether the chosen splat budget
 * fits the GPU. Each draw first turns the GPU's memory size into a simple cost model, a fixed base
 * plus a price per million splats, and that model then feeds the budget names, the help text and
 * the warning under the budget row. The technique decides which wording and which growth options
 * appear. Edits go straight into the caller's TrainingSettings, and the result tells the caller
 * whether a row changed. Hidden rows keep their stored values, so switching technique back and
 * forth loses nothing. The formatting and budget functions draw nothing and can be called on their
 * own.
 */
#include "ui/training_settings_panel.h"

#include "files/project_creation.h"
#include "gs/train/trainer_options.h"
#include "ui/setting_rows.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vesk::ui {
namespace {

using Background = TrainingSettings::Background;

// Shortens the common case, where toggleSetting's third argument is not needed. A row that wants
// that argument has to call toggleSetting itself, as "Live visualizer" does.
bool toggle(const char* label, const char* help, bool& value) {
  return toggleSetting(label, help, nullptr, value);
}

// Medium is the default case, so a value outside the enumerators also reads as Medium instead of
// leaving the row without a name.
std::string detailName(const gs::MeshDetail& d) {
  switch (d) {
    case gs::MeshDetail::Low: return "Low";
    case gs::MeshDetail::High: return "High";
    case gs::MeshDetail::Ultra: return "Ultra";
    default: return "Medium";
  }
}

// Has the signature the choice rows expect of a naming callback, so it is passed by name rather
// than wrapped in a lambda. Values other than Tight and Wide read as Medium.
std::string focusName(const gs::FocusSize& f) {
  return f == gs::FocusSize::Tight ? "Tight" : f == gs::FocusSize::Wide ? "Wide" : "Medium";
}

}  // namespace

// Takes a plain number: 0 gives the Vanilla title and every other value, negative ones included,
// gives the MCMC title.
std::string techniqueTitle(int technique) {
  return technique == 0 ? "Vanilla · adaptive density · Vulkan" : "MCMC · fixed budget · Vulkan";
}

// Shortens a count for labels, so the result is rounded and must not be parsed back into a budget.
// 2500000 becomes "2.5M", 300000 becomes "300K" and 750 stays "750".
std::string compactCount(std::uint64_t n) {
  char text[32];
  if (n >= 1000000) {
    const double millions = static_cast<double>(n) / 1e6;
    // Whole millions drop the decimal, so 5000000 prints "5M" and not "5.0M". A remainder switches
    // to one decimal place.
    std::snprintf(text, sizeof text, n % 1000000 ? "%.1fM" : "%.0fM", millions);
  } else if (n < 1000) {
    // %zu expects a std::size_t, and std::uint64_t need not be the same type on every platform,
    // hence the cast.
    std::snprintf(text, sizeof text, "%zu", static_cast<std::size_t>(n));
  } else {
    std::snprintf(text, sizeof text, "%.0fK", static_cast<double>(n) / 1000);
  }
  return text;
}

// Divides by 1024³, so "GB" here means the binary unit: 8589934592 bytes print as "8.0 GB".
// Dividing by 1e9 instead would show the same memory as 8.6.
std::string formatGigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", bytes / 1073741824.0);
  return text;
}

// Runs the cost model backwards: what is left after the base, divided by the price per million,
// gives the count. With 6.8 GB available, a base of 0.8 GB and 0.5 GB per million, the result is
// 12 million splats.
std::uint64_t BudgetMemory::fit() const {
  // A zero (or unknown) cost per million would divide by zero: nothing is known to fit.
  if (!(perMillion > 0)) return 0;
  // If the base alone exceeds what is available the difference is negative, and converting a
  // negative double to an unsigned integer is undefined in C++. Clamping to 0 first turns that
  // case into "nothing fits".
  return static_cast<std::uint64_t>(std::max(0.0, (available - base) / perMillion * 1e6));
}

// Derives a straight line from two estimates, at 0 and at 1000000 splats, so costs for other
// counts are extrapolated from those two points. If estimateGpuBytes stopped being close to linear
// in its first argument, the labels and notices built on this would drift from it.
BudgetMemory budgetMemory(std::uint64_t gpuMemoryBytes) {
  BudgetMemory m;
  // Training is allowed 85% of the card's memory and the rest is left as headroom: a GPU with 8 GB
  // has 6.8 GB available here.
  m.available = 0.85 * static_cast<double>(gpuMemoryBytes);
  m.base = static_cast<double>(gs::estimateGpuBytes(0, 0));
  // The estimate for a million splats includes the fixed base, so the base is subtracted.
  // Otherwise it would be counted again whenever the two are added together.
  m.perMillion = static_cast<double>(gs::estimateGpuBytes(1000000, 0)) - m.base;
  return m;
}

// Zero stands for "no number chosen" and is answered before any memory test, so it is never marked
// too large. Other budgets get the mark when their need is strictly greater than the available
// memory; an exact fit stays unmarked.
std::string budgetName(std::uint64_t n, bool isVanilla, const BudgetMemory& memory) {
  if (n == 0) return isVanilla ? "Unlimited" : "Auto";
  return compactCount(n) +
         (memory.need(static_cast<double>(n)) > memory.available ? " — too large" : "");
}

// The leading 0 is the Unlimited or Auto entry, not a budget of no splats. The descriptions in the
// Splat budget row are keyed on these numbers, so a new entry without a case there gets the
// general text for large GPUs. The list is built once and lasts for the whole run.
const std::vector<std::uint64_t>& splatBudgets() {
  static const std::vector<std::uint64_t> budgets = {
      0,       100000,  300000,   500000,   1000000,  2500000,
      5000000, 7000000, 10000000, 30000000, 50000000, 100000000};
  return budgets;
}

// Gives one of three answers: a refusal when the budget cannot fit, a caution when it comes close,
// or nothing. The refusal flag is what the panel uses to pick the notice's colour.
std::optional<MemoryNotice> budgetNotice(const TrainingSettings& s, bool isVanilla,
                                         std::uint64_t gpuMemoryBytes, const BudgetMemory& m) {
  std::uint64_t v = s.splatBudget;
  // Zero has to become a real count before it can be priced. Vanilla's Unlimited has no fixed
  // count, so there is nothing to compare. MCMC's Auto takes its count from the number of
  // iterations, which means that changing Iterations alone can make a notice appear or go away.
  if (v == 0) {
    if (isVanilla) return std::nullopt;
    v = gs::defaultSplatBudget(s.iterations);
  }
  const double need = m.need(static_cast<double>(v));
  // Must come before the 70% test, because a need above the available memory passes that one too
  // and would be reported as merely close. The comparison uses the 85% share while the message
  // quotes the whole card, so a need of 7.0 GB is refused on a GPU shown as having 8.0 GB.
  if (need > m.available)
    return MemoryNotice{compactCount(v) + " splats need about " + formatGigabytes(need) +
                            ", and this GPU has " +
                            formatGigabytes(static_cast<double>(gpuMemoryBytes)) +
                            ". Training will refuse to start. The most that fits is about " +
                            compactCount(m.fit()) + ", less with large images.",
                        true};
  // On an 8 GB card the available share is 6.8 GB, so the caution starts above 4.76 GB and gives
  // way to the refusal above 6.8 GB. This message quotes the available share, not the whole card.
  if (need > 0.7 * m.available)
    return MemoryNotice{compactCount(v) + " splats need about " + formatGigabytes(need) + " of the " +
                            formatGigabytes(m.available) +
                            " this GPU can give training, before images. Close to the limit — "
                            "lower the image size if training reports memory pressure.",
                        false};
  return std::nullopt;
}

// Every row is joined with changed |= so that it is drawn whether or not an earlier one changed; a
// short-circuiting || would drop the rows after an edit. An imageCount without a value means the
// number of images is not known, and the advice that depends on it is left out.
bool trainingSettingsPanel(TrainingSettings& s, std::uint64_t gpuMemoryBytes, bool showViewport,
                           std::optional<int> imageCount) {
  const BudgetMemory memory = budgetMemory(gpuMemoryBytes);
  // Read before the Trainer row is drawn. If that row changes the technique, the wording and rows
  // that test isVanilla still follow the previous choice for the rest of this pass and switch over
  // on the next draw.
  const bool isVanilla = s.technique == gs::Technique::Vanilla;
  bool changed = false;

  smallText("TECHNIQUE", trainAccent);
  changed |= valueChoiceSetting<gs::Technique>(
      "Trainer",
      "How splats are fitted to your images. Both train on Vulkan from the same reconstruction and "
      "export the same .ply, so a project can be trained with each and compared.",
      s.technique, {gs::Technique::Vanilla, gs::Technique::MCMC},
      [](const gs::Technique& t) -> std::string {
        return t == gs::Technique::Vanilla ? "Vanilla" : "MCMC";
      },
      [](const gs::Technique& t) -> std::string {
        if (t == gs::Technique::Vanilla)
          return "The original 3D Gaussian Splatting recipe, with gsplat's settings. Starts from "
                 "the sparse points and adds splats where the image is still wrong: small ones are "
                 "cloned, large ones split, faded ones removed. The count follows the scene — a "
                 "detailed capture can reach a million or more. Unlimited stops growing at what "
                 "this GPU's memory holds, rather than running out.";
        return "Gaussian splatting as MCMC. Trains a fixed number of splats: faded ones are moved "
               "onto strong ones and a little noise keeps them exploring, rather than growing "
               "more. Memory is known before training starts. Auto's budget is smaller than what "
               "Vanilla grows to, so raise it to compare like for like. The better choice for "
               "large captures, a thousand photos or more, with a budget set and Spike cleanup on.";
      });
  // Advice for long Vanilla runs over large captures, drawn only when all the conditions hold:
  // 50000 iterations with 1000 images qualifies, 30000 iterations with 5000 images does not. The
  // test of imageCount has to stand before *imageCount, since reading an empty optional is
  // undefined. It reads s.technique directly, so a change in the row above counts at once.
  if (s.technique == gs::Technique::Vanilla && s.iterations >= 50000 && imageCount &&
      *imageCount >= 1000)
    noticeText("With " + std::to_string(*imageCount) +
                   " training images, MCMC usually gives a better result: it uses its whole splat "
                   "budget, where Vanilla stops adding splats early in a long run. Set a budget "
                   "and turn on Spike cleanup. To stay with Vanilla, turn on Paced growth with "
                   "Depth and Normal guidance.",
               kDimText, false);
  ImGui::Spacing();

  smallText("SCHEDULE", trainAccent);
  // The choices come from iterationChoices(), while their descriptions live in the switch below. A
  // count offered there without a case here is still selectable but has an empty description.
  changed |= valueChoiceSetting<int>(
      "Iterations",
      "Training steps. Each shows the trainer one image and nudges every splat toward it, so more "
      "steps give finer detail with diminishing returns.",
      s.iterations, iterationChoices(), [](const int& v) { return std::to_string(v); },
      [](const int& v) -> std::string {
        switch (v) {
          case 2000: return "A quick preview, to check the reconstruction and framing.";
          case 7000: return "A good scene fast. The usual choice.";
          case 15000: return "Visibly finer detail, about twice as long.";
          case 30000:
            return "Reference quality, as in the original paper. Little gain past it for a few "
                   "hundred views.";
          case 50000:
            return "For many views — a fisheye's frames with their lens edges, a long walk — so "
                   "each is still trained often enough.";
          case 100000: return "For a thousand views or more — best with MCMC.";
          default: return "";
        }
      });
  // Each downscale halves the starting size, so n of them start at 1/2ⁿ of the edge length: 3
  // gives an eighth, and a 1600 px image would start at 200 px. The range ends at 4, the last
  // value the switch describes.
  changed |= stepperSetting(
      "Downscales",
      isVanilla ? "Starts training on smaller images and doubles their size every third of the run "
                  "(at most every 3000 steps), so the overall shape settles before fine detail."
                : "Starts training on smaller images and doubles their size in stages through the "
                  "first part of the run, so the overall shape settles before fine detail.",
      s.numDownscales, 0, 4, 1, [](int v) -> std::string {
        switch (v) {
          case 0: return "Full size from the first step.";
          case 1: return "Starts at half size.";
          case 2: return "Starts at a quarter size. The default.";
          case 3: return "Starts at an eighth. For very large images.";
          case 4: return "Starts at a sixteenth. Rarely needed.";
          default: return "";
        }
      });
  // The coefficient counts in the texts follow (degree + 1)²: degree 1 gives 4, degree 2 gives 9
  // and degree 3 gives 16.
  changed |= stepperSetting(
      "SH degree",
      "Spherical harmonics let a splat's colour change with the viewing angle — shine, "
      "reflections, sheen. Bands are switched on one at a time as training goes.",
      s.shDegree, 0, 3, 1, [](int v) -> std::string {
        switch (v) {
          case 0: return "One colour per splat. Smallest files; flat, matte look.";
          case 1: return "Broad changes with angle. 4 colour coefficients per splat.";
          case 2: return "Softer highlights. 9 coefficients.";
          case 3: return "The standard. 16 coefficients — most of a splat's memory.";
          default: return "";
        }
      });
  ImGui::Spacing();

  smallText("SPLATS", trainAccent);
  // Built on each draw because the price per million comes from the memory model. The conditional
  // is wrapped in std::string since its two arms are plain literals, and two C strings cannot be
  // joined with +.
  const std::string budgetHelp =
      std::string(isVanilla ? "The most splats training may grow to. When full, new splats go "
                              "where detail is most needed as faded ones are removed."
                            : "The fixed number of splats training moves around.") +
      " Each million needs about " + formatGigabytes(memory.perMillion) +
      " of GPU memory while training; budgets this GPU cannot hold are marked too large.";
  // Unlike the callbacks of the other choice rows, these capture locals of this call by reference.
  // That holds as long as the row runs them before the function returns; keeping them for later
  // would leave dangling references.
  changed |= valueChoiceSetting<std::uint64_t>(
      "Splat budget", budgetHelp, s.splatBudget, splatBudgets(),
      [&](const std::uint64_t& n) { return budgetName(n, isVanilla, memory); },
      [&](const std::uint64_t& n) -> std::string {
        // The largest budgets, 30000000 and up, share the default text. Zero needs the technique
        // to explain it, because it means growing without a set limit under Vanilla and a count
        // derived from the iterations under MCMC.
        switch (n) {
          case 0:
            return isVanilla ? "Grows as far as the scene needs, up to what fits in GPU memory."
                             : "Scales with iterations: 100k up to 15000, rising to 500k by 30000.";
          case 100000: return "Small objects, previews, light files for the web.";
          case 300000: return "Simple scenes and small files.";
          case 500000: return "A typical object or room.";
          case 1000000: return "Detailed scenes. About what Vanilla grows to in 7000 iterations.";
          case 2500000: return "Large or highly detailed captures; best with longer runs.";
          case 5000000: return "Big outdoor scenes. Needs plenty of memory.";
          case 7000000:
            return "Big scenes with more detail than 5M, short of 10M's memory and file size.";
          case 10000000: return "Very large scenes. Heavy files for most viewers.";
          default: return "For GPUs with a lot of memory.";
        }
      });
  // Placed after the Iterations and Splat budget rows so that it judges the values they leave
  // behind. It only informs: a budget that is too large stays in the settings as chosen.
  if (const auto notice = budgetNotice(s, isVanilla, gpuMemoryBytes, memory))
    noticeText(notice->text, notice->refusal ? kRed : kOrange, true);
  // Zero means no cap, so both callbacks treat it separately; without that the name would read "0
  // px".
  changed |= valueChoiceSetting<int>(
      "Training resolution",
      "Longest edge images are trained at. Images are kept in memory and one is uploaded per "
      "step, so a cap saves memory and time — most of all for imported reconstructions that link "
      "full-size photos.",
      s.trainingResolution, {0, 2400, 1600, 1200, 800},
      [](const int& v) { return v == 0 ? std::string("Native") : std::to_string(v) + " px"; },
      [](const int& v) -> std::string {
        switch (v) {
          case 0: return "The images as extracted, normally the ingest Max dimension. Most detail.";
          case 2400: return "Caps full-size photos while keeping fine detail.";
          case 1600: return "Balanced. revov-avodi's original default.";
          case 1200: return "Faster and lighter, a little softer.";
          case 800: return "Quick tests, or when memory is short.";
          default: return "";
        }
      });
  ImGui::Spacing();

  smallText("QUALITY OPTIONS", trainAccent);
  changed |= toggle(
      "Focus region",
      "Moves splats from the background to the subject: the point the cameras look toward and the "
      "space around it. The subject is favoured until it holds its share of the splats — several "
      "times what it would have had in tests — and the background has fewer. Vanilla grows the "
      "subject far more readily and the background less; MCMC moves the background's faintest "
      "splats there through the run. For captures that circle something. A walkthrough or a room "
      "shot from its middle has no centre, and the option then does nothing.",
      s.focusRegion);
  // The size has no use without a focus region, so its row follows the toggle. Turning the region
  // off keeps s.focusSize for the next time.
  if (s.focusRegion)
    changed |= valueChoiceSetting<gs::FocusSize>(
        "Focus size",
        "How much of the scene around its centre counts as the subject. Whatever the size, it may "
        "gain up to 40% of the splats outside it.",
        s.focusSize, {gs::FocusSize::Tight, gs::FocusSize::Medium, gs::FocusSize::Wide}, focusName,
        [](const gs::FocusSize& f) -> std::string {
          if (f == gs::FocusSize::Tight)
            return "Half way from the centre to the cameras: the subject and what is right around "
                   "it.";
          if (f == gs::FocusSize::Wide)
            return "Half as far again beyond the cameras: the circle and what lies just past it.";
          return "Out to the cameras: everything they circle.";
        });
  changed |= toggle(
      "Depth guidance",
      "Pulls the scene's depth toward each image's Depmap depth map, strongly at first and fading "
      "through the run. Cleaner geometry: fewer floaters, flatter walls and floors, and better "
      "results from few photos — which helps the mesh and collider more than it sharpens texture. "
      "Uses the maps Depmap wrote, or makes them first. Steps take about half again as long.",
      s.depthGuidance);
  changed |= toggle(
      "Normal guidance",
      "Turns each splat to match the surface direction Depmap sees in every image. Better-oriented "
      "surfaces — mainly for the textured mesh and the collider — for about half a decibel of the "
      "picture. Uses the maps Depmap wrote, or makes them first. Each step does one more render.",
      s.normalGuidance);
  // These options steer how Vanilla adds splats, and MCMC works with a fixed number, so they are
  // hidden for it. Their flags are not cleared: a project switched to MCMC can still carry
  // fineGrowth or pacedGrowth as true, and code reading them should look at the technique as well.
  if (isVanilla) {
    changed |= toggle(
        "Finer growth",
        "Splits and clones splats at half the usual threshold, and keeps doing so for three "
        "quarters of the run rather than half. More splats where there is fine texture, for more "
        "memory and a longer run. Best with Sharper growth: on its own it adds many more splats "
        "for little gain.",
        s.fineGrowth);
    changed |= toggle(
        "Occlusion-aware growth",
        "Decides where to add splats from the photos each splat is actually drawn in, not every "
        "photo it is in frame for. Inside a building a splat is hidden behind walls and pillars in "
        "most of the photos that frame it; those counted as no error and held growth back. More "
        "splats on large indoor captures with many photos, for more memory and a longer run.",
        s.occlusionGrowth);
    changed |= toggle(
        "Paced growth",
        "Times growth by passes through the photos rather than by steps. Vanilla resets every "
        "splat's opacity every 3000 steps and removes those that were not seen again in time to "
        "win it back — with a thousand photos or more that is only two or three passes, and each "
        "reset removes much of what grew. Past 300 photos this spaces the resets and growth "
        "decisions by photos ÷ 200, and keeps growing longer. No change under 300 photos. Best "
        "with Depth and Normal guidance: on a 1,300-photo church it grew to the 10 million budget "
        "instead of stopping near 1.2 million, but without them the extra splats were noisy.",
        s.pacedGrowth);
    changed |= toggle(
        "Sharper growth",
        "Adds splats wherever part of a splat is wrong, not only where its errors add up the same "
        "way. A large splat over fine texture is wrong in every direction at once; those errors "
        "cancel, so it stays large and blurry. This splits it. More splats on detailed surfaces "
        "(AbsGS).",
        s.sharperGrowth);
  }
  changed |= toggle(
      "Anti-aliasing",
      "Limits each splat to the finest detail the photos could have recorded there "
      "(Mip-Splatting's 3D filter). Removes the needle and speckle artefacts that show when "
      "viewing closer than the photos were taken. It is built into the exported scene, so every "
      "viewer shows it.",
      s.antialiasing);
  changed |= toggle(
      "Exposure compensation",
      "Learns a brightness and colour correction for each training image, so footage whose "
      "exposure or white balance drifts does not get averaged into haze. The scene is trained to a "
      "common exposure; held-out scores can read slightly lower, since test views are compared "
      "without a correction.",
      s.exposureCompensation);
  changed |= valueChoiceSetting<Background>(
      "Background",
      "What the splats are trained over, where they leave the photo uncovered. The scene is shown "
      "over the same.",
      s.backgroundMode, {Background::Black, Background::Random, Background::Sky},
      [](const Background& b) -> std::string {
        // Black is the fallback here and in the description below, so a Background value added
        // later would pass for Black until both callbacks name it.
        return b == Background::Random ? "Random" : b == Background::Sky ? "Sky" : "Black";
      },
      [](const Background& b) -> std::string {
        if (b == Background::Random)
          return "A different colour each step, so nothing can let the background show through "
                 "and still match the photos: dark walls, shadows and corners come out solid over "
                 "any viewer's background, which also helps the mesh and collider. For objects and "
                 "rooms. Where the photos look out at open sky or distant scenery, it fills that "
                 "with large blurry splats.";
        if (b == Background::Sky)
          return "A background learned with the scene: a colour for each direction. For open "
                 "outdoor scenes — the sky and distant scenery are left to it instead of being "
                 "filled with large splats that float around the scene. Quillane's viewer draws "
                 "it. Another splat viewer shows the near field as trained but an empty band "
                 "along the horizon, where the learned sky painted the far ground, with its own "
                 "background showing through.";
        return "What every viewer draws behind a scene. Splats are trained for everything the "
               "photos show, horizon included, so the scene looks whole in any viewer; where "
               "the photos look out at open sky, splats painting it float in front of the "
               "cameras. Dark surfaces may stay slightly see-through, which black hides.";
      });
  changed |= toggle(
      "Spike cleanup",
      "Stops splats stretching into spikes more than five times as long as they are wide, which "
      "show as streaks when the scene is seen from new angles. Flat splats on surfaces are left "
      "alone.",
      s.cleanup);
  // Although the help says this replaces exposure compensation, the two flags are independent
  // here. Turning one on does not turn the other off, so both can be true in the settings and
  // whoever reads them has to settle which one applies.
  changed |= toggle(
      "Local tone correction",
      "Learns, for each photo, a colour and brightness correction that can differ across the frame "
      "and between its light and dark parts — what a phone's HDR and local tone mapping do — so it "
      "is not baked into the scene as haze or blotches. Replaces exposure compensation, which "
      "corrects each photo as a whole. Held-out scores can read lower: test views are compared "
      "without a correction.",
      s.localTone);
  changed |= toggle(
      "Camera refinement",
      "Lets each photo's camera move slightly — fractions of a degree, a little of the scene's "
      "size — to where its photo says it was, as the scene trains. For cameras placed by a "
      "phone's tracking, as a Nimbrel import's are, whose small drift trains a soft scene. "
      "Held-out scores can read lower: test views keep their own cameras.",
      s.cameraRefinement);
  ImGui::Spacing();

  // The heading, the row and the spacing after it go together, so a caller without a viewport gets
  // no empty section.
  if (showViewport) {
    smallText("VIEWPORT", trainAccent);
    // Calls toggleSetting directly because it fills the third argument, which the local toggle()
    // always leaves null.
    changed |= toggleSetting("Live visualizer",
                             "Renders the scene as it trains. Off trains faster: every frame drawn "
                             "is GPU time training does not get.",
                             "(off: faster)", s.visualizerEnabled);
    ImGui::Spacing();
  }

  smallText("OUTPUT", trainAccent);
  // The help text is a temporary string that carries the current testEvery, so a value of 8 reads
  // "one image in 8". It lives until the end of this statement, which covers the toggle call, but
  // the pointer must not be kept beyond it.
  changed |= toggle("Hold out test views",
                    ("Keeps one image in " + std::to_string(s.testEvery) +
                     " out of training and scores the result against them (PSNR and SSIM), a fair "
                     "measure of quality. Those views don't contribute to the scene, so leave it "
                     "off for a run you mean to keep.")
                        .c_str(),
                    s.evalMode);
  changed |= toggle("Export .ply",
                    "The full scene with every SH band — for editors, viewers and opening again "
                    "here.",
                    s.exportPLY);
  changed |= toggle("Export .splat",
                    "A compact file without view-dependent colour, for web viewers.", s.exportSplat);
  changed |= toggle(
      "Export textured mesh",
      "scene.glb: a triangle mesh of the scene with one colour texture, for game engines, 3D apps "
      "and anything else that takes meshes rather than splats. The surface is measured from the "
      "trained splats as every camera saw them, and coloured from the splats rendered through "
      "those cameras. Solid things — floors, walls, furniture, vehicles — come out well; foliage, "
      "hair, glass and reflections, which splats show well because they are not surfaces, do not. "
      "It shares scene.ply's coordinates.",
      s.exportTexturedMesh);
  // Detail and texture size matter only to the textured mesh, so they appear once it is switched
  // on, and their values survive switching it off.
  if (s.exportTexturedMesh) {
    changed |= valueChoiceSetting<gs::MeshDetail>(
        "Mesh detail", "How finely the surface is measured and how many triangles it keeps.",
        s.texturedMeshDetail,
        {gs::MeshDetail::Low, gs::MeshDetail::Medium, gs::MeshDetail::High, gs::MeshDetail::Ultra},
        detailName, [](const gs::MeshDetail& d) -> std::string {
          switch (d) {
            case gs::MeshDetail::Low: return "About 100,000 triangles.";
            case gs::MeshDetail::High: return "About 600,000 triangles, with finer shapes. Takes longer.";
            case gs::MeshDetail::Ultra:
              return "About 1,200,000 triangles, for close looks. Several times as long, and up to "
                     "about 2 GB of memory. Pair it with an 8K texture: on 4K each triangle gets "
                     "half High's texture detail.";
            // The default covers Medium, in line with detailName, so name and description agree
            // for any unexpected value too.
            default: return "About 250,000 triangles.";
          }
        });
    // The name divides by 1024, so 2048, 4096 and 8192 read 2K, 4K and 8K. A size that is not a
    // multiple of 1024 would be cut down by the integer division.
    changed |= valueChoiceSetting<int>(
        "Texture size", "The colour texture's width and height in pixels.", s.textureSize,
        {2048, 4096, 8192}, [](const int& v) { return std::to_string(v / 1024) + "K"; },
        [](const int& v) -> std::string {
          if (v == 2048) return "2048 × 2048 — smaller files, softer colour.";
          if (v == 4096) return "4096 × 4096 — sharper colour.";
          // Reached for any size other than 2048 and 4096, so a further entry in the list would be
          // described as 8192 × 8192 until it has a test of its own.
          return "8192 × 8192 — the sharpest, for Ultra or close looks. Files about four times "
                 "4K's, and some viewers and engines cap textures at 4K.";
        });
  }
  changed |= toggle(
      "Export mesh collider",
      "collider.obj: a low-poly triangle mesh of the scene's solid surfaces, for physics in a game "
      "engine or editor — floors, walls, objects. It is measured from the trained splats as every "
      "camera saw them, so only what was photographed has a surface, and it shares scene.ply's "
      "coordinates: import both with the same transform and they line up.",
      s.exportCollider);
  // The collider has its own detail field, separate from the textured mesh's, so the two exports
  // can differ. Ultra is not in this list, and the triangle counts below belong to the collider
  // alone: High is about 200,000 here against 600,000 for the mesh.
  if (s.exportCollider)
    changed |= valueChoiceSetting<gs::MeshDetail>(
        "Collider detail",
        "How many triangles the collider may have. Flat ground and walls need few at any detail; "
        "the extra goes to smaller features.",
        s.colliderDetail, {gs::MeshDetail::Low, gs::MeshDetail::Medium, gs::MeshDetail::High},
        [](const gs::MeshDetail& d) -> std::string {
          // Knows just the three levels offered here. If Ultra were added to the list it would be
          // named Medium, unlike in detailName.
          return d == gs::MeshDetail::Low ? "Low" : d == gs::MeshDetail::High ? "High" : "Medium";
        },
        [](const gs::MeshDetail& d) -> std::string {
          if (d == gs::MeshDetail::Low) return "About 10,000 triangles — the larger shapes.";
          if (d == gs::MeshDetail::High) return "About 200,000 triangles, with finer features.";
          return "About 50,000 triangles.";
        });
  return changed;
}

}  // namespace vesk::ui
