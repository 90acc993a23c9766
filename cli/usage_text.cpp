#include "cli/usage_text.h"

namespace vesk {

// 140 lines, each ending in a line feed; nothing is inserted at run time.
const char* const usageText = R"usage(Quillane - 3D Gaussian Splatting from photos and video (Vulkan)

Usage:
  Quillane                                   open the app
  Quillane <project|scene.ply|media>         open the app with it
  Quillane run <media>... [--out DIR] [options]
        Build a new project: extract frames, solve cameras (COLMAP), train.
        <media> is a folder (its images and every video under it, subfolders
        included), a video, or a 360 video (auto-detected); see MEDIA.
  Quillane train <project|dataset> [options] [--from frames|sparse]
        Train an existing project in place (reusing frames and cameras), or a
        COLMAP dataset folder holding images/ and sparse/0. --from re-runs the
        pipeline of a project from that stage first.
  Quillane import <dataset> [--out DIR] [options]
        Wrap an existing COLMAP reconstruction in a new project and train it.
  Quillane batch <batch.json|folder>
        Run a queue saved by the app. Finished projects are skipped, failed
        ones retried; exits 1 if any project failed.
  Quillane devices                           list Vulkan GPUs
  Quillane mcp                               serve MCP (JSON-RPC on stdio) for AI assistants
  Quillane instructions [FILE]               the guidance the MCP server gives assistants
  Quillane help

Media:
  Photos, video, 360 video, Insta360 .insv clips and .insp photos, folders
  of 360 photos exported flat (2:1), or a lidar scan as an E57 file with its
  panoramas - alone, or in a folder with footage of the same walk, which is
  placed among the scanner's photos. Or a capture straight off an FJD
  scanner: the folder with its .las.tgz (or .las and .fjdata) and the
  Insta360 .insv filmed on it, whose frames are solved and then placed in
  the scan by the scanner's trajectory. A LAS alone, with no pictures, and
  compressed LAZ are not read.

Training options:
  --technique vanilla|mcmc   Vanilla (default): grows splats (clone/split/prune).
                             MCMC: fixed budget, relocated. For a thousand
                             photos or more prefer MCMC, with --budget and
                             --cleanup
  --iterations N             training iterations, default 7000 (2000, 7000,
                             15000, 30000, 50000 and 100000 in the app; any
                             number here)
  --budget N                 splat cap (MCMC: 0 = auto; Vanilla: 0 = fits VRAM)
  --resolution N             longest training image edge (0 = native, default 1600)
  --sh N                     SH degree 0-3 (default 3)
  --downscales N             coarse-to-fine levels (default 2)
  --splat                    also export scene.splat
  --textured-mesh [detail]   also export scene.glb, a textured mesh: low,
                             medium (default), high or ultra
  --texture-size N           the textured mesh's texture: 2048, 4096 (default)
                             or 8192
  --collider [detail]        also export collider.obj, a mesh collider: low,
                             medium (default) or high
  --depth-guidance           pull the scene's depth toward Depmap's depth maps
  --normal-guidance          turn the splats to match Depmap's normal maps
  --focus [size]             move splats from the background to the subject the
                             cameras look toward: tight, medium (default), wide
  --fine-growth              Vanilla: add splats more readily, for longer
  --occlusion-growth         Vanilla: judge growth from the photos a splat is
                             drawn in, not all it is in frame for: more splats
                             on large indoor captures
  --paced-growth             Vanilla: time resets and growth by passes through
                             the photos (past 300 photos); best with
                             --depth-guidance and --normal-guidance
  --antialiasing             Mip-Splatting's 3D filter, built into the export
  --exposure-compensation    learn a brightness and colour correction per image
  --background black|random|sky
                             what the splats train over. random: solid over any
                             colour, for objects and rooms. sky: learned with the
                             scene, for open outdoor scenes (Quillane's viewer
                             draws it)
  --camera-refinement        let each training camera turn and shift slightly to
                             fit its photo: for phone-tracked cameras, such as
                             Nimbrel imports
  --sharper-growth           Vanilla: split large splats over fine texture
                             (AbsGS). On for new projects; --no-sharper-growth
                             turns it off
  --local-tone               learn a per-photo correction that varies across the
                             frame and with brightness (replaces
                             --exposure-compensation)
  --cleanup                  stop splats stretching into spikes: fewer streaks.
                             On for new projects; --no-cleanup turns it off
  --eval                     hold out every 8th image and score the result
                             against them (PSNR, SSIM); off by default
  --no-eval                  train on every image (the default)
  --resume                   train: continue from output/checkpoint.vesk
                             (every run writes one) up to --iterations, or into
                             a larger --budget
  --fresh                    train: start over even if continuing was set
  --no-checkpoint            leave no checkpoint behind (about 700 MB per
                             million splats)
Scene look (baked into the exports; also in the app's Output section):
  --exposure EV              brighten or darken, -2 to +2 stops
  --temperature N            warmer (+) or cooler (-), -100 to 100
  --tint N                   toward magenta (+) or green (-), -100 to 100
  --contrast N               -100 (half) to 100 (double)
  --saturation N             -100 (black and white) to 100 (double)
  --match-photo NAME         one photo's exposure and colour, as exposure
                             compensation learned it ("average" for none)
Frame and camera options:
  --kind images|video|video360|dualfisheye|photos360|scan
                             (detected when omitted)
  --no-auto-mask             360 and fisheye footage: keep what carries the
                             camera (stick, drone, operator) instead of finding
                             it and leaving it out; --auto-mask turns it back on
  --no-lens-edges            fisheye footage: train one view down each lens
                             (about 120 degrees) instead of five covering it
                             all, up and down included; five are the default,
                             and want about five times the iterations;
                             --lens-edges turns them back on
  --scan-training yours|both a lidar scan with your own footage: yours
                             (default) or both (the scanner's photos train too)
  --fisheye-fov DEG          dual-fisheye lens angle (default 190)
  --hide-below DEG           dual-fisheye: mask features below the horizon
  --crop-bottom F            dual-fisheye: crop the undistorted frames' bottom
  --trim-edges F             dual-fisheye: mask the lens rim from features
  --crop-edges F             dual-fisheye: crop every side of the frames
  --frames N                 target frame count for video (default 200)
  --max-dimension N          longest edge of extracted frames (default 1920)
  --matcher exhaustive|sequential|vocab_tree
  --camera-model NAME        COLMAP model (default OPENCV)
  --gpu-sift                 let COLMAP extract SIFT features on the GPU
  --cpu-matching             match with COLMAP's CPU matcher instead of Vulkan
  --mapper incremental|global  COLMAP's incremental or global (GLOMAP) mapper
  --solver colmap|depmap|speedmap
                             depmap: place cameras with depth maps, and add
                             dense points from them; speedmap: a quick check
                             of coverage, for testing only - rough cameras,
                             and a softer test scene when the project has no
                             full solve
  --dense-focus [size]       depmap: measure the dense points more densely on
                             the subject: tight, medium (default), wide
Output:
  --json                     a machine-readable result on stdout (progress
                             stays on stderr, so it can be piped)
  --quiet                    only warnings and errors on stderr
  Without --json, stdout carries only the scene.ply path.
Tools and device:
  --colmap PATH              COLMAP executable or folder
  --ffmpeg PATH              ffmpeg executable or folder
  --device N                 Vulkan device index (see `devices`)
)usage";

}  // namespace vesk
