#include "cli/instructions_text.h"

namespace vesk {

namespace {

const char* const kInstructions = R"TEXT(Quillane turns photos, video and lidar scans into 3D Gaussian Splats, on
this computer's GPU. You start builds, watch them and read their results
through the tools below. A build runs for minutes or hours; the tools never
wait for it.

CHOOSING A TOOL

quillane_run - something new from photos or video: extracts frames, solves
  the cameras, trains. Minutes to hours. It takes ordinary photos and video,
  360 video, Insta360 footage (.insv clips, .insp photos), folders of 360
  photos exported flat (2:1), lidar scans (E57 with panoramas, alone or in a
  folder with footage of the same walk) and FJD scanner captures.
quillane_import - a COLMAP reconstruction solved elsewhere: wraps it in a NEW
  project and trains. Skips solving.
  Pass the folder holding BOTH images/ and the sparse model, not the
  sparse/0 folder itself.
quillane_train - a project that exists: trains IN PLACE. Reuses the frames
  and the camera solve,
  copies nothing. Use it for more iterations or after changing settings.
  resume=true carries on from the checkpoint the last run left
  (output/checkpoint.vesk) instead of starting over; iterations must then be
  above the step it reached.
  Do not use quillane_run to train an existing project again: it would
  extract the frames and solve the cameras all over, in a second project.
quillane_create_batch - a folder of captures: writes a batch.json with one
  queued project per capture and builds nothing. Each subfolder holding
  photos, video or a reconstruction is one capture; a subfolder of videos
  alone gives one project per video. Folders ending in _quillane (projects)
  and hidden folders are left out. The user can review the queue in the
  app's Batch window, or you can run it with quillane_batch.
quillane_batch - runs a batch.json: finished projects are skipped, failed
  ones retried. The file records each project's state as the batch goes,
  so a batch that was stopped carries on where it was.
quillane_list_projects, quillane_project_info - what is already on disk.
quillane_capture_advice - how to film something before the shoot.

Which tool, by what the user has:
  a video, a folder of photos, a 360 clip  -> quillane_run
  images/ plus sparse/0 from COLMAP        -> quillane_import
  a folder ending in _quillane             -> quillane_train (it is a project)
  a folder of many captures                -> quillane_create_batch, then
                                              quillane_batch

WHERE THINGS GO

`out` is a PARENT folder. A project folder named after the capture is
created inside it. Given out=D:\Splats and a capture called bicycle, the
project is D:\Splats\bicycle_quillane (a number is added if that exists).
Never guess that path - every tool returns the real one as `project`. Use
that value verbatim for later calls.
Inside a project: frames/ holds the extracted frames, colmap/ the camera
solve, dataset/ what training reads, and output/ the results: scene.ply
(the splats), scene.splat, scene.glb (textured mesh), collider.obj,
checkpoint.vesk and training.log.
A finished job's result names the files it wrote: `ply` (the splats, the
file to open in a viewer), `splat`, `texturedMesh`, `collider` and
`checkpoint`, each present only when the file exists. Report those paths to
the user as they are.

RUNS TAKE MINUTES

Building tools return a job id straight away. They do not wait.
1. Call the tool and keep `job` from its answer.
2. Poll quillane_job_status with that id; it reports stage, iteration and
   splat count. Poll every few seconds and tell the user the stage.
3. Once the state is no longer "running", call quillane_job_result: the
   output paths, the splat count and the quality, or why it failed.
While a job runs, its status carries `stage`: "frames", "sparse" or
"training" and what that step is doing, `stage_progress` (percent) for the
first two, and `iteration`, `total_iterations` and `splats` once training
steps are under way. A batch job adds `batch_item` of `batch_items` and the
`current_project`. `elapsed_seconds` counts from the start of the job.
A failed job's `detail` is the reason, as one sentence: pass it on, and
suggest the fix it names rather than starting the same build again.
ONE AT A TIME. A second build is refused while one runs, naming the job to
poll. That is not an error to retry - wait for the first to finish.
Jobs live only as long as the server. If it restarts, the job id is gone,
but the project on disk is unharmed - inspect it with quillane_project_info.

BEFORE YOU GUESS, LOOK

quillane_list_projects finds the projects under a folder and summarises
each; quillane_project_info tells everything about one: frames, registered
images, splat count, quality, output files, checkpoint and settings.
Training logs (training.log) are exposed as resources. Asked why a run was
slow or poor, read the log rather than guessing. It records how long each
run took, its technique, steps, splats and settings, the held-out quality
when test views were held out (off by default), and every earlier run of
the project.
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
max_dimension - the longest edge of each extracted frame, in pixels. Lower
  is faster to solve and train; higher keeps fine detail.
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
  depth_guidance - cleaner geometry, fewer floaters; steps about 40% longer.
  normal_guidance - better-oriented surfaces for meshes; one more render.
  fine_growth - vanilla: more detail, about four times the splats and 2.5
    times the time.
  occlusion_growth - vanilla: more splats on large indoor captures.
  paced_growth - vanilla, past 300 photos: growth paced by passes through
    the photos; best with depth_guidance and normal_guidance.
  antialiasing - fewer artefacts when viewed closer than the photos.
  exposure_compensation - for footage whose exposure drifts; small cost.
  camera_refinement - for phone-tracked cameras such as Nimbrel imports.
  sharper_growth - vanilla: splits large splats over fine texture.
  local_tone - for phone HDR; replaces exposure_compensation.
  cleanup - stops splats stretching into spikes.
background - black (default), random (solid objects and rooms) or sky (a
  learned background for open outdoor scenes).
The exported scene's look: exposure -2 to 2 stops; temperature, tint,
  contrast and saturation -100 to 100; match_photo takes one photo's look
  (it needs exposure_compensation in the same run), "average" goes back.
Two extra exports: collider ("off", "low", "medium" or "high") writes
  collider.obj; textured_mesh (the same, or "ultra") writes scene.glb, with
  texture_size 2048, 4096 or 8192. Results report `collider` and
  `texturedMesh`.
Continuing a run: every run leaves output/checkpoint.vesk (about 700 MB per
  million splats) unless checkpoint is false. resume needs iterations above
  the checkpoint's step (or a larger splat budget), the same technique, and
  no new camera solve. The splat budget has no tool argument.
Settings passed to quillane_train are saved in the project, so a later
quillane_train without them keeps them. Arguments a tool does not list are
ignored; a value a setting does not accept fails the call with a sentence
that names the accepted values, and nothing is changed.
For 360 or drone footage, ask quillane_capture_advice with aerial=true
before advising on a shoot.

360 AND FISHEYE FOOTAGE

auto_mask (true by default) finds what carries the camera - the stick, the
helmet, the drone, the operator - and leaves it out. lens_edges (true by
default) trains each fisheye frame as five views covering the whole lens.
Both are offered only on the tools that solve cameras (quillane_run and
quillane_create_batch); changing either means solving again.

LIDAR SCANS

An E57 scan with its panoramas needs no camera solve: its views are placed
by the scan, and depth guidance is turned on. A folder with an E57 and
footage of the same walk places the footage among the scanner's photos;
scan_training chooses what trains: "yours" (default) or "both". An FJD
scanner capture - a folder with its .las.tgz and the Insta360 .insv filmed
on it, or a .las beside its .fjdata - is solved with COLMAP whatever solver
is chosen, then placed by the scanner's trajectory.
One scan per project. E57 files without photos, a LAS without its .fjdata
and video, and compressed LAZ are not supported.

WHAT NOT TO DO

Do not re-run a full build to change training settings - use quillane_train.
Do not invent project paths - read them from a tool result.
Do not start a second build while one is running.
Do not claim a run finished until job_status says so.
)TEXT";

}  // namespace

const std::string& instructionsText() {
  static const std::string text(kInstructions);  // thread-safe static initialisation
  return text;
}

std::vector<std::string> captureAdvice(bool aerial) {
  std::vector<std::string> lines{
      "Keep 60–80% overlap between neighbouring views.",
      "Move slowly. Motion blur costs more than resolution.",
      "Even lighting; avoid changing exposure mid-capture.",
      "Check the sparse view before training — a clean camera path and a dense point cloud "
      "predict a good splat.",
      "On a 360 camera, hide or crop the bottom so the person holding it doesn't train in as "
      "floaters.",
  };
  if (aerial) {
    lines.push_back(
        "A camera flown on a drone has the propellers around the rim of each fisheye lens. Trim "
        "edges hides them from tracking; Crop edges removes them from the images that train.");
    lines.push_back(
        "Undistortion already discards everything past roughly 60° from the lens axis, so "
        "hardware further out than that never reaches training.");
  }
  return lines;
}

}  // namespace vesk
