/*
 * Holds the declared host interface of each compute kernel in a constant array and offers it as a
 * whole or by name. Each row is filled in member order: name, three workgroup dimensions, buffer
 * count, push-constant bytes and device needs, so swapping two numbers still compiles but declares
 * another interface. Variants of one kernel are separate rows whose definitions are part of the
 * name, because their needs and sometimes their buffers differ: with ABS=1 "rasterize_backward"
 * declares 16 buffers in place of 15. The largest push block is 128 bytes, the least limit Vulkan
 * guarantees, so a bigger one would depend on the device.
 */
#include "gs/gpu/kernel_table.h"

namespace vesk::gs {
namespace {

// name, workgroup x·y·z, buffers in binding order, push-constant bytes, device needs.
constexpr KernelInterface kKernels[] = {
    {"activate", {256, 1, 1}, 4, 4, kNeedsNothing},
    {"preprocess_forward", {256, 1, 1}, 12, 112, kNeedsNothing},
    {"preprocess_backward", {256, 1, 1}, 14, 112, kNeedsNothing},
    {"bin_count", {256, 1, 1}, 7, 32, kNeedsNothing},
    {"bin_write", {256, 1, 1}, 9, 32, kNeedsNothing},
    {"depth_keys", {256, 1, 1}, 4, 4, kNeedsNothing},
    {"tile_ranges", {256, 1, 1}, 3, 24, kNeedsNothing},
    {"rasterize_forward", {16, 1, 1}, 10, 24, kNeedsNothing},
    {"rasterize_backward:SG=1,NATIVE_ATOMIC=1,ABS=0", {16, 1, 1}, 15, 24, kNeedsSubgroup | kNeedsFloatAtomic},
    {"rasterize_backward:SG=1,NATIVE_ATOMIC=0,ABS=0", {16, 1, 1}, 15, 24, kNeedsSubgroup},
    {"rasterize_backward:SG=0,NATIVE_ATOMIC=1,ABS=0", {16, 1, 1}, 15, 24, kNeedsFloatAtomic},
    {"rasterize_backward:SG=0,NATIVE_ATOMIC=0,ABS=0", {16, 1, 1}, 15, 24, kNeedsNothing},
    {"rasterize_backward:SG=1,NATIVE_ATOMIC=1,ABS=1", {16, 1, 1}, 16, 24, kNeedsSubgroup | kNeedsFloatAtomic},
    {"rasterize_backward:SG=1,NATIVE_ATOMIC=0,ABS=1", {16, 1, 1}, 16, 24, kNeedsSubgroup},
    {"rasterize_backward:SG=0,NATIVE_ATOMIC=1,ABS=1", {16, 1, 1}, 16, 24, kNeedsFloatAtomic},
    {"rasterize_backward:SG=0,NATIVE_ATOMIC=0,ABS=1", {16, 1, 1}, 16, 24, kNeedsNothing},
    {"scan_block", {8, 1, 1}, 2, 8, kNeedsNothing},
    {"scan_add", {256, 1, 1}, 2, 4, kNeedsNothing},
    {"radix_hist", {8, 1, 1}, 2, 16, kNeedsNothing},
    {"radix_scatter", {8, 1, 1}, 5, 16, kNeedsNothing},
    {"u8_to_f32", {256, 1, 1}, 2, 4, kNeedsNothing},
    {"composite_background", {256, 1, 1}, 2, 16, kNeedsNothing},
    {"ssim_stack_blur_h", {16, 16, 1}, 3, 8, kNeedsNothing},
    {"ssim_blur15", {16, 16, 1}, 2, 16, kNeedsNothing},
    {"ssim_tail_forward", {256, 1, 1}, 2, 4, kNeedsNothing},
    {"ssim_tail_backward", {256, 1, 1}, 2, 8, kNeedsNothing},
    {"ssim_chain_backward", {16, 16, 1}, 4, 8, kNeedsNothing},
    {"loss_grad", {256, 1, 1}, 6, 24, kNeedsNothing},
    {"loss_partials", {256, 1, 1}, 4, 4, kNeedsNothing},
    {"activation_backward", {256, 1, 1}, 6, 12, kNeedsNothing},
    {"adam", {256, 1, 1}, 4, 28, kNeedsNothing},
    {"grad_stats", {256, 1, 1}, 4, 20, kNeedsNothing},
    {"add_noise", {256, 1, 1}, 4, 20, kNeedsNothing},
    {"rgb_to_rgba8", {256, 1, 1}, 2, 4, kNeedsNothing},
    {"rgb_to_rgba8_look", {256, 1, 1}, 3, 68, kNeedsNothing},
    {"sift_match_tiles", {16, 16, 1}, 4, 24, kNeedsNothing},
    {"sift_match_rows", {8, 1, 1}, 4, 24, kNeedsNothing},
    {"sift_match_mutual", {256, 1, 1}, 3, 28, kNeedsNothing},
    {"mesh_depth_prepare", {256, 1, 1}, 4, 52, kNeedsNothing},
    {"mesh_rasterize_depth", {16, 16, 1}, 10, 40, kNeedsNothing},
    {"mesh_fuse_depth", {4, 4, 4}, 3, 112, kNeedsNothing},
    {"mesh_bake_texels", {256, 1, 1}, 5, 96, kNeedsNothing},
    {"activate_filtered", {256, 1, 1}, 5, 4, kNeedsNothing},
    {"activation_backward_filtered", {256, 1, 1}, 7, 12, kNeedsNothing},
    {"filter3d_view", {256, 1, 1}, 3, 84, kNeedsNothing},
    {"exposure_apply", {256, 1, 1}, 2, 8, kNeedsNothing},
    {"exposure_backward", {64, 1, 1}, 6, 44, kNeedsNothing},
    {"exposure_step", {1, 1, 1}, 2, 44, kNeedsNothing},
    {"inverse_depth_color", {256, 1, 1}, 3, 4, kNeedsNothing},
    {"depth_loss_grad", {256, 1, 1}, 3, 32, kNeedsNothing},
    {"depth_means_backward", {256, 1, 1}, 4, 20, kNeedsNothing},
    {"ssim_tail_backward_focus", {256, 1, 1}, 2, 48, kNeedsNothing},
    {"loss_grad_focus", {256, 1, 1}, 6, 64, kNeedsNothing},
    {"grad_stats_focus", {256, 1, 1}, 5, 56, kNeedsNothing},
    {"normal_color", {256, 1, 1}, 5, 64, kNeedsNothing},
    {"normal_loss_grad", {256, 1, 1}, 5, 24, kNeedsNothing},
    {"normal_backward", {256, 1, 1}, 8, 64, kNeedsNothing},
    {"mask_grads", {256, 1, 1}, 3, 20, kNeedsNothing},
    {"mesh_depth", {64, 1, 1}, 4, 96, kNeedsNothing},
    {"mesh_shade", {256, 1, 1}, 7, 96, kNeedsNothing},
    {"point_splat", {256, 1, 1}, 3, 96, kNeedsNothing},
    {"point_shade", {256, 1, 1}, 3, 96, kNeedsNothing},
    {"grad_stats_abs", {256, 1, 1}, 5, 52, kNeedsNothing},
    {"needle_backward", {256, 1, 1}, 3, 12, kNeedsNothing},
    {"grid_apply", {16, 16, 1}, 3, 32, kNeedsNothing},
    {"grid_backward:SG=1", {16, 16, 1}, 6, 32, kNeedsSubgroup},
    {"grid_backward:SG=0", {16, 16, 1}, 6, 32, kNeedsNothing},
    {"grid_step", {256, 1, 1}, 4, 24, kNeedsNothing},
    {"pose_backward", {256, 1, 1}, 11, 128, kNeedsNothing},
    {"pose_step", {256, 1, 1}, 2, 20, kNeedsNothing},
    {"sky_composite", {256, 1, 1}, 4, 80, kNeedsNothing},
    {"sky_backward", {256, 1, 1}, 5, 80, kNeedsNothing},
    {"sky_step", {64, 1, 1}, 4, 20, kNeedsNothing},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count kept elsewhere. The array
// has static storage, which keeps the span and pointers into it valid for the whole run.
std::span<const KernelInterface> kernelTable() { return kKernels; }

// Walks the rows in order and returns a pointer into the table itself, so the caller must not free
// it. The name has to be complete, with its definitions spelled and ordered as in the row:
// "grid_backward:SG=0" is found, while plain "grid_backward" gives null.
const KernelInterface* findKernelInterface(std::string_view name) {
  // The loop variable must stay a reference, since with a copy the returned address would dangle.
  // The comparison covers length and characters, so "loss_grad" does not stop at
  // "loss_grad_focus". If two rows shared a name, the first would win and hide the second.
  for (const KernelInterface& k : kKernels)
    if (name == k.name) return &k;
  // An unknown or empty name ends here, so callers have to test the result before reading a field.
  return nullptr;
}

}  // namespace vesk::gs
