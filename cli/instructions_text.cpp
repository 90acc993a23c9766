/*
 * Supplies two fixed texts: a long guide for whoever calls the build tools, and a short list of
 * filming tips. The guide is one constant, copied once into a shared string that is handed out by
 * reference. The tips are built anew for each call, with drone lines added on request. Nothing
 * here reads settings or project state, so the names, defaults and limits quoted in the prose stay
 * right only if they are edited together with the code that enforces them.
 */
#include "cli/instructions_text.h"

namespace vesk {

namespace {

// A raw string, so line breaks, indentation and quotes reach the reader exactly as typed, and a
// comment placed inside would become part of the text. Backslashes stay literal too: in an
// ordinary string the \b in D:\Splats\bicycle_quillane would turn into a backspace. The text
// begins right after the opening parenthesis, without a blank line, and ends with a line feed. It
// stops at the first closing parenthesis followed by TEXT and a quote, so that sequence must not
// occur in the prose, while a parenthesis followed by a plain quote is harmless.
const char* const kInstructions = R"TEXT(Quillane turns photos, video and lidar scans into 3D Gaussian Splats, on
this computer's GPU. You start builds, watch them and read their results
through the tools below. A build runs for minutes or hours; the tools never
wait for it. Every tool answers with JSON, or, when it refuses, with one
sentence that says what was wrong and usually which tool or value to use
instead. Read it before calling again.

CHOOSING A TOOL

quillane_run - something new from photos or video: extracts frames, solves
  the cameras, trains. Minutes to hours. It takes ordinary photos and video,
  360 video, Insta360 footage (.insv clips, .insp photos), folders of 360
  photos exported flat (2:1), lidar scans (E57 with panoramas, alone or in a
  folder with footage of the same walk) and FJD scanner captures.
  `media` is one file or one folder. A folder's photos and every video under
  it, subfolders included, become ONE project. It refuses a folder that
  holds a COLMAP reconstruction (use quillane_import), a folder with no
  photos or video in it, and a file it cannot read, before anything is made.
quillane_import - a COLMAP reconstruction solved elsewhere: wraps it in a NEW
  project and trains. Skips solving.
  Pass the folder holding BOTH images/ and the sparse model, not the
  sparse/0 folder itself.
  The model may be in sparse/0, in sparse, or beside images/. A folder that
  is already a Quillane project is refused: train it with quillane_train.
quillane_train - a project that exists: trains IN PLACE. Reuses the frames
  and the camera solve,
  copies nothing. Use it for more iterations or after changing settings.
  resume=true carries on from the checkpoint the last run left
  (output/checkpoint.vesk) instead of starting over; iterations must then be
  above the step it reached.
  Do not use quillane_run to train an existing project again: it would
  extract the frames and solve the cameras all over, in a second project.
  quillane_train needs a project with a camera solve; one whose run failed
  before the cameras were solved has nothing to train from.
quillane_create_batch - a folder of captures: writes a batch.json with one
  queued project per capture and builds nothing. Each subfolder holding
  photos, video or a reconstruction is one capture; a subfolder of videos
  alone gives one project per video. Folders ending in _quillane (projects)
  and hidden folders are left out. The user can review the queue in the
  app's Batch window, or you can run it with quillane_batch.
  A folder that itself holds photos, video or a reconstruction is one
  capture, whatever its subfolders hold. Only the folder and its direct
  subfolders are looked at. A capture whose video cannot be read is not
  queued: the answer lists it under `left_out` with the reason. Tell the
  user; a batch of only such captures is refused.
quillane_batch - runs a batch.json: finished projects are skipped, failed
  ones retried. The file records each project's state as the batch goes,
  so a batch that was stopped carries on where it was. Pass the file, or
  the folder that holds it.
quillane_list_projects, quillane_project_info - what is already on disk.
  They read files only, start no job and can be called while a build runs.
quillane_capture_advice - how to film something before the shoot: a few
  rules for overlap, motion, light and 360 cameras, and with aerial=true
  two more for drones. Ask it before the user films, not after.

Which tool, by what the user has:
  a video, a folder of photos, a 360 clip  -> quillane_run
  images/ plus sparse/0 from COLMAP        -> quillane_import
  a folder ending in _quillane             -> quillane_train (it is a project)
  a folder of many captures                -> quillane_create_batch, then
                                              quillane_batch
  a question about an earlier build        -> quillane_project_info and the
                                              project's training.log

WHERE THINGS GO

`out` is a PARENT folder. A project folder named after the capture is
created inside it. Given out=D:\Splats and a capture called bicycle, the
project is D:\Splats\bicycle_quillane (a number is added if that exists).
Never guess that path - every tool returns the real one as `project`. Use
that value verbatim for later calls.
Paths may begin with ~ for the user's home folder. A relative path is
taken from the folder the server was started in, which is rarely what the
user means: pass absolute paths.
quillane_import names the project after the reconstruction's folder the
same way. quillane_train writes into the project it is given and makes no
new folder. quillane_create_batch writes batch.json into `destination`;
the projects are made there, one by one, when the batch runs.
Inside a project: frames/ holds the extracted frames, colmap/ the camera
solve, dataset/ what training reads, and output/ the results: scene.ply
(the splats), scene.splat, scene.glb (textured mesh), collider.obj,
checkpoint.vesk and training.log.
A finished job's result names the files it wrote: `ply` (the splats, the
file to open in a viewer), `splat`, `texturedMesh`, `collider` and
`checkpoint`, each present only when the file exists. Report those paths to
the user as they are.
A build that failed or was stopped keeps its project folder and what it
had written. Look at it with quillane_project_info before building again:
when it has a camera solve, quillane_train carries on from there.

RUNS TAKE MINUTES

Building tools return a job id straight away. They do not wait.
1. Call the tool and keep `job` from its answer.
2. Poll quillane_job_status with that id; it reports stage, iteration and
   splat count. Poll every few seconds and tell the user the stage.
3. Once the state is no longer "running", call quillane_job_result: the
   output paths, the splat count and the quality, or why it failed.
For example (the ids and paths come from the answers, never from you):
  quillane_run media=/home/ann/clips/bike.mp4 out=/home/ann/Splats
    -> "job": "job-1a2b3c4d", "project": "/home/ann/Splats/bike_quillane",
       "state": "running"
  quillane_job_status job=job-1a2b3c4d
    -> "state": "running", "stage": "training ...", "iteration": 3100,
       "total_iterations": 7000, "splats": 412000
  quillane_job_result job=job-1a2b3c4d
    -> "state": "finished", "ply": ".../bike_quillane/output/scene.ply"
While a job runs, its status carries `stage`: "frames", "sparse" or
"training" and what that step is doing, `stage_progress` (percent) for the
first two, and `iteration`, `total_iterations` and `splats` once training
steps are under way. A batch job adds `batch_item` of `batch_items` and the
`current_project`. `elapsed_seconds` counts from the start of the job.
The state ends as "finished" or "failed". A finished build's result is
the project information of quillane_project_info; a finished batch's
result counts the projects, the finished ones and the failed ones. A batch
in which a project failed ends "failed" and names the failed projects.
A failed job's `detail` is the reason, as one sentence: pass it on, and
suggest the fix it names rather than starting the same build again.
ONE AT A TIME. A second build is refused while one runs, naming the job to
poll. That is not an error to retry - wait for the first to finish.
Jobs live only as long as the server. If it restarts, the job id is gone,
but the project on disk is unharmed - inspect it with quillane_project_info.
There is no tool that stops a build. It ends when the server's input is
closed (the host disconnects): the build is cancelled, and what it had
written stays. When training had finished, scene.ply and the checkpoint
are kept even if the meshes were still being built.

BEFORE YOU GUESS, LOOK

quillane_list_projects finds the projects under a folder and summarises
each; quillane_project_info tells everything about one: frames, registered
images, splat count, quality, output files, checkpoint and settings.
quillane_list_projects looks seven folder levels down at most, does not
look inside projects or hidden folders, and stops at 200 projects.
Training logs (training.log) are exposed as resources. Asked why a run was
slow or poor, read the log rather than guessing. It records how long each
run took, its technique, steps, splats and settings, the held-out quality
when test views were held out (off by default), and every earlier run of
the project.
resources/list offers the logs of the projects opened recently; with a
`folder` it lists the logs of the projects under that folder (200 at
most). Read one with resources/read and the `uri` it was listed with. Only
the training.log in a project's output folder can be read, and a project
has one only once a training run has ended.
Project information reports `frames` (extracted frames), `registered_images`
(the images the camera solve placed), `training_views` and
`registered_frames` when one frame gave several views, `splats`, `psnr` and
`ssim` from the last run that held views out, the checkpoint and its step,
and `settings` under the same names as the tool arguments, so that a
setting can be sent back unchanged. Few registered images for many frames
means the solve lost track: suggest slower, overlapping footage.

SETTINGS WORTH KNOWING

iterations - default 7000. What matters is iterations divided by training
  views: below about 15 a scene comes out soft, and the log names a length
  that gives about 20. The app offers 2000, 7000, 15000, 30000, 50000 and
  100000. Fisheye footage with lens_edges trains five views a frame, so it
  needs about five times as many. Iterations cost time, not memory.
  A value below 1 counts as 1.
max_dimension - the longest edge of each extracted frame, in pixels (1920
  unless given). Lower is faster to solve and train; higher keeps fine
  detail. Only quillane_run extracts frames, so only it takes this.
technique - vanilla (default) grows splats where detail is missing, as far
  as the scene and memory allow; mcmc moves a fixed budget of splats, with
  predictable memory. The mcmc budget follows iterations: 100k splats up to
  15000, rising to 500k by 30000. Changing technique on an existing project
  is a quillane_train; a checkpoint only continues with the technique that
  wrote it.
solver - colmap (default), the proven choice; depmap places cameras with
  depth maps, copes with captures that barely move, and adds dense points;
  speedmap is a quick check of coverage for testing only, and a full solve
  already in the project is kept.
mapper - incremental (default) or global, for the colmap solver; depmap
  ignores it. global is faster on large captures but a weakly connected
  capture can come out in pieces.
focus - off, tight, medium or wide: moves splats from the background to the
  subject the cameras circle.
dense_focus - depmap only: denser starting points on the subject.
Eleven quality options, each true or false. sharper_growth and cleanup are
on for a new project, the others off:
  depth_guidance - pulls the scene's depth toward depth maps: cleaner
    geometry, fewer floaters; steps take about 40% longer.
  normal_guidance - turns the splats to match normal maps: better-oriented
    surfaces, mainly for a mesh or collider export; one more render a step.
  fine_growth - vanilla: adds splats more readily and for longer, the
    option that adds detail; about four times the splats and 2.5 times the
    time. Best with sharper_growth.
  occlusion_growth - vanilla: judges growth from the photos a splat is
    drawn in; more splats on large indoor captures with many photos.
  paced_growth - vanilla, past 300 photos: growth and opacity resets paced
    by passes through the photos; no change under 300 photos. Best with
    depth_guidance and normal_guidance; without them the extra splats are
    noisy.
  antialiasing - a 3D filter built into the exported scene: fewer
    artefacts when viewed closer than the photos were taken.
  exposure_compensation - learns a correction per photo, for footage whose
    exposure drifts; no use on a steady capture; small cost.
  camera_refinement - lets each camera turn and shift slightly while
    training, for phone-tracked cameras such as Nimbrel imports.
  sharper_growth - vanilla: splits large splats over fine texture.
  local_tone - a correction that varies across each photo, for phone HDR
    and local tone mapping; replaces exposure_compensation.
  cleanup - stops splats stretching into spikes more than five times as
    long as they are wide: fewer streaks from new angles.
depth_guidance, normal_guidance and depmap use model files installed
beside the program; a run that needs them and lacks them says so.
background - what the splats train over where they leave a photo
  uncovered: sky (default for new projects and batch items), black or
  random. sky is a background learned with the scene, a colour for each
  direction: sky and distant scenery are left to it instead of being
  filled with splats that float in front of the cameras. Quillane's viewer
  draws it. Another splat viewer does not: there the near field looks as
  trained, but there is an empty band along the horizon, where the learned
  sky painted the far ground during training, and the viewer's own
  background shows through it.
  black trains splats for everything the photos show, so the scene looks
  whole in any viewer, at the price of splats painting the sky that float
  in front of the cameras. random suits solid objects and rooms (dark
  surfaces come out solid) and fills open sky with large blobs.
The exported scene's look: exposure -2 to 2 stops; temperature, tint,
  contrast and saturation -100 to 100; match_photo takes one photo's look
  (it needs exposure_compensation in the same run), "average" goes back.
  The look is baked into scene.ply, scene.splat and scene.glb.
Two extra exports: collider ("off", "low", "medium" or "high") writes
  collider.obj; textured_mesh (the same, or "ultra") writes scene.glb, with
  texture_size 2048, 4096 or 8192. Results report `collider` and
  `texturedMesh`. They are built after training; a mesh that cannot be
  built is reported and the splats are kept.
Continuing a run: every run leaves output/checkpoint.vesk (about 700 MB per
  million splats) unless checkpoint is false. resume needs iterations above
  the checkpoint's step (or a larger splat budget), the same technique, and
  no new camera solve. The splat budget has no tool argument.
  checkpoint is true by default; false saves the disk space, and the run
  can then only be trained again from the start.
Settings passed to quillane_train are saved in the project, so a later
quillane_train without them keeps them. Arguments a tool does not list are
ignored; a value a setting does not accept fails the call with a sentence
that names the accepted values, and nothing is changed.
quillane_import and quillane_train take no camera-solve settings (solver,
mapper, dense_focus, auto_mask, lens_edges, scan_training): they do not
solve cameras. quillane_run and quillane_create_batch take them all.
For 360 or drone footage, ask quillane_capture_advice with aerial=true
before advising on a shoot.

360 AND FISHEYE FOOTAGE

auto_mask (true by default) finds what carries the camera - the stick, the
helmet, the drone, the operator - and leaves it out. lens_edges (true by
default) trains each fisheye frame as five views covering the whole lens.
Both are offered only on the tools that solve cameras (quillane_run and
quillane_create_batch); changing either means solving again.
auto_mask keeps the people being filmed; it removes only what carries the
camera. lens_edges applies to dual-fisheye footage (Insta360 .insv clips
and .insp photos); without it each frame trains one view straight down
the lens. Since each view of a fisheye frame trains a fifth as often,
raise iterations with lens_edges on.
To change either on an existing project, build it again with quillane_run:
quillane_train reuses the camera solve they went into.

LIDAR SCANS

An E57 scan with its panoramas needs no camera solve: its views are placed
by the scan, and depth guidance is turned on. A folder with an E57 and
footage of the same walk places the footage among the scanner's photos;
scan_training chooses what trains: "yours" (default) or "both". An FJD
scanner capture - a folder with its .las.tgz and the Insta360 .insv filmed
on it, or a .las beside its .fjdata - is solved with COLMAP whatever solver
is chosen, then placed by the scanner's trajectory.
With scan_training "yours" the scanner's photos only place your photos and
video; "both" trains them too: more views, usually softer pictures.
One scan per project. E57 files without photos, a LAS without its .fjdata
and video, and compressed LAZ are not supported.

WHAT NOT TO DO

Do not retry a refused call unchanged - its sentence names what to change.
Do not guess why a run was poor - read its training.log.
Do not re-run a full build to change training settings - use quillane_train.
Do not invent project paths - read them from a tool result.
Do not start a second build while one is running.
Do not claim a run finished until job_status says so.
)TEXT";

}  // namespace

// Several statements in the guide mirror code and have to change with it. applyOptions accepts the
// same ranges (exposure -2 to 2, the other look values -100 to 100), the same texture sizes 2048,
// 4096 and 8192, and the same words for solver, mapper, background and scan_training, and it
// likewise refuses "ultra" for the collider. The result names ply, splat, texturedMesh, collider
// and checkpoint are the keys that runResult writes. A caller who follows an outdated sentence
// sends a value that is then refused, or looks for a key that is not there.
const std::string& instructionsText() {
  // Built on the first call, not at program start, so it does not depend on the order in which
  // other files' globals are set up. The constructor measures the literal up to its terminating
  // zero and copies it, which is why a zero byte inside the text would cut it short. If the copy
  // fails for lack of memory, the exception reaches the caller, the variable counts as not yet
  // built, and the next call tries again.
  static const std::string text(kInstructions);  // thread-safe static initialisation
  // Returned by reference, so repeated calls do not copy the long text. The reference stays good
  // until static objects are destroyed at exit, and a caller who wants to change the text has to
  // make a copy first.
  return text;
}

// Returns a new vector that belongs to the caller: five tips for false, seven for true, with the
// general ones first in both cases. The guide above describes this result in words, as a few rules
// for overlap, motion, light and 360 cameras and "two more for drones" with aerial=true. Adding or
// removing a drone tip makes that sentence wrong unless it is edited as well.
std::vector<std::string> captureAdvice(bool aerial) {
  // Commas separate the tips, and neighbouring literals without a comma are joined by the
  // compiler: seven literals make five entries, because the fourth and fifth tips each span two
  // source lines. A comma at such a break would split one tip into two, and a comma lost between
  // tips would fuse them. The space before the closing quote at a break keeps the words apart. The
  // dashes are not ASCII and must stay valid UTF-8, since a strict JSON dump such as the one in
  // printJsonResult throws on anything else.
  std::vector<std::string> lines{
      "Keep 60–80% overlap between neighbouring views.",
      "Move slowly. Motion blur costs more than resolution.",
      "Even lighting; avoid changing exposure mid-capture.",
      "Check the sparse view before training — a clean camera path and a dense point cloud "
      "predict a good splat.",
      "On a 360 camera, hide or crop the bottom so the person holding it doesn't train in as "
      "floaters.",
  };
  // The drone tips are appended, not mixed in, so the general tips keep positions 0 to 4 and the
  // additions take 5 and 6. A caller that shows the list in order therefore gives the same opening
  // with or without the flag.
  if (aerial) {
    // Again two literals joined into one argument, so this is a single entry. The two names in it
    // correspond to "--trim-edges" and "--crop-edges", which applyOptions reads into
    // fisheyeEdgeMargin and fisheyeCropEdges; renaming those options would leave this advice
    // pointing at names the user cannot find.
    lines.push_back(
        "A camera flown on a drone has the propellers around the rim of each fisheye lens. Trim "
        "edges hides them from tracking; Crop edges removes them from the images that train.");
    // The angle is plain prose and is not computed from any setting here, so it does not follow a
    // change in how the images are undistorted. The degree sign is non-ASCII, and the UTF-8 rule
    // for the dashes holds for it too.
    lines.push_back(
        "Undistortion already discards everything past roughly 60° from the lens axis, so "
        "hardware further out than that never reaches training.");
  }
  // The local vector is moved out or built directly in the caller's object, so returning it by
  // value does not copy the strings. Calls share no state, and a caller may edit or reorder its
  // list without affecting the next one.
  return lines;
}

}  // namespace vesk
