/*
 * Keeps raw depth estimates on disk and later turns one into a map for another camera of the same
 * image. keep packs an estimate into little-endian bytes, compresses them and writes them where
 * path says; load reverses that and checks the sizes. depthFor ties the reading side together: it
 * finds the image in both camera tables, builds the kept camera's lens mapping, loads the estimate
 * and passes it through toDepthMap to warp. The tables are filled at construction, while keep and
 * load are static and share just the file layout.
 */
#include "depth/depth_reuse.h"

#include "core/text.h"
#include "files/image_io.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vesk::depth {

namespace {

namespace fs = std::filesystem;

// Bytes go out lowest first whatever the machine's own order, so get can rebuild the number:
// 0x0102 becomes 02 01 00 00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putDouble(std::vector<std::uint8_t>& out, double v) { put64(out, std::bit_cast<std::uint64_t>(v)); }

std::uint64_t get(const std::uint8_t* at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}
double getDouble(const std::uint8_t* at) { return std::bit_cast<double>(get(at, 8)); }

}  // namespace

// Moves the exponent bias from 127 to 15, hence the 112 below, and cuts the mantissa from 23 to 10
// bits. For 1.0, e is 127 and m is 0, giving 15 << 10 = 0x3C00.
std::uint16_t halfFromFloat(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t e = (bits >> 23) & 0xFFu;
  const std::uint32_t m = bits & 0x7FFFFFu;
  if (e == 255) return sign | (m ? 0x7E00 : 0x7C00);
  if (e >= 143) return sign | 0x7C00;
  if (e >= 113) {
    // The first dropped bit rounds; a carry may reach the exponent (and infinity).
    const std::uint32_t half = ((e - 112) << 10) | (m >> 13);
    // The rounding bit is added, not OR-ed, so that it can carry: 65520 gives 0x7BFF + 1 = 0x7C00,
    // infinity.
    return static_cast<std::uint16_t>(sign | (half + ((m >> 12) & 1u)));
  }
  // Below the normal halves the result counts steps of 2^-24, so the implicit leading 1 must be
  // made explicit before the shift. At e = 102 the shift is 24: the quotient is 0 and the rounding
  // bit 1, the smallest subnormal. Smaller values end as signed zero.
  if (e >= 102) {
    const std::uint32_t mantissa = m | 0x800000u;
    const std::uint32_t shift = 126 - e;
    return static_cast<std::uint16_t>(sign | ((mantissa >> shift) + ((mantissa >> (shift - 1)) & 1u)));
  }
  return sign;
}

float floatFromHalf(std::uint16_t half) {
  const float sign = (half & 0x8000) ? -1.0f : 1.0f;
  const int e = (half >> 10) & 0x1F;
  const int m = half & 0x3FF;
  if (e == 0) return sign * std::ldexp(static_cast<float>(m), -24);
  if (e == 31) return m ? std::numeric_limits<float>::quiet_NaN() : sign * std::numeric_limits<float>::infinity();
  // Restores the implicit 1 as 0x400; 25 is the bias 15 plus 10 mantissa bits, so 0x3C00 gives
  // 1024 * 2^-10 = 1.
  return sign * std::ldexp(static_cast<float>(m | 0x400), e - 25);
}

DepthReuse::DepthReuse(const std::string& keptModelFolder, const std::string& targetModelFolder)
    : kept(index(keptModelFolder)), target(index(targetModelFolder)) {}

DepthReuse::DepthReuse(Cameras keptCameras, Cameras targetCameras)
    : kept(std::move(keptCameras)), target(std::move(targetCameras)) {}

// An image whose camera id is not in the model gets no entry, so depthFor returns nothing for it.
// Cameras are copied because the reconstruction ends with this call.
DepthReuse::Cameras DepthReuse::index(const std::string& modelFolder) {
  const gs::colmap::Reconstruction model = gs::colmap::readReconstruction(modelFolder, false);
  Cameras cameras;
  for (const gs::colmap::Image& image : model.images) {
    const auto camera = model.cameras.find(image.cameraId);
    if (camera != model.cameras.end()) cameras[image.name] = camera->second;
  }
  return cameras;
}

// Flattening puts images from different subfolders into one folder: "left/a.jpg" becomes
// "left__a.jpg.depth". The image extension stays, so a.jpg and a.png get separate files.
std::string DepthReuse::path(const std::string& folder, const std::string& imageName) {
  std::string flat;
  for (char c : imageName) {
    if (c == '/' || c == '\\')
      flat += "__";
    else
      flat += c;
  }
  return utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(flat + ".depth"));
}

// Each returned function holds its own copy of the parameters and may outlive the camera. The
// count checks protect the indices used inside, which are not checked again.
DepthReuse::Distortion DepthReuse::distortion(const gs::colmap::CameraModel& camera) {
  const std::vector<double> p = camera.params;
  switch (camera.modelId) {
    case 0:
      if (p.size() != 3) return {};
      return [p](const D2& n) { return D2{p[0] * n.x + p[1], p[0] * n.y + p[2]}; };
    case 1:
      if (p.size() != 4) return {};
      return [p](const D2& n) { return D2{p[0] * n.x + p[2], p[1] * n.y + p[3]}; };
    case 2:
      if (p.size() != 4) return {};
      // With focal length 1000, centre 500 and p[3] = -0.1, the point (0.5, 0) gets d = 0.975 and
      // lands at x = 987.5.
      return [p](const D2& n) {
        const double d = 1.0 + p[3] * (n.x * n.x + n.y * n.y);
        return D2{p[0] * n.x * d + p[1], p[0] * n.y * d + p[2]};
      };
    case 3:
      if (p.size() != 5) return {};
      return [p](const D2& n) {
        const double r2 = n.x * n.x + n.y * n.y;
        const double d = 1.0 + p[3] * r2 + p[4] * r2 * r2;
        return D2{p[0] * n.x * d + p[1], p[0] * n.y * d + p[2]};
      };
    case 4:
      if (p.size() != 8) return {};
      return [p](const D2& n) {
        const double x = n.x;
        const double y = n.y;
        const double r2 = x * x + y * y;
        const double d = 1.0 + p[4] * r2 + p[5] * r2 * r2;
        const double xd = x * d + 2.0 * p[6] * x * y + p[7] * (r2 + 2.0 * x * x);
        const double yd = y * d + 2.0 * p[7] * x * y + p[6] * (r2 + 2.0 * y * y);
        return D2{p[0] * xd + p[2], p[1] * yd + p[3]};
      };
    default:
      return {};
  }
}

// The payload is a 20-byte header (width, height, scale, sample count), then 2 bytes of depth per
// pixel, 3 bytes of normal per pixel and 40 bytes per sample. load relies on exactly these sizes
// and this order, so both must change together.
void DepthReuse::keep(const std::string& folder, const DepthEstimate& estimate,
                      const std::string& imageName) {
  const std::size_t pixels = static_cast<std::size_t>(std::max(0, estimate.width)) *
                             static_cast<std::size_t>(std::max(0, estimate.height));
  const std::size_t samples = estimate.uv.size();
  std::vector<std::uint8_t> payload;
  payload.reserve(20 + 5 * pixels + 40 * samples);
  put32(payload, static_cast<std::uint32_t>(estimate.width));
  put32(payload, static_cast<std::uint32_t>(estimate.height));
  putDouble(payload, estimate.scale);
  put32(payload, static_cast<std::uint32_t>(samples));
  // Arrays shorter than the pixel count are padded with zeros, so the payload length still agrees
  // with the header, as load requires.
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint16_t half = halfFromFloat(i < estimate.depth.size() ? estimate.depth[i] : 0.0f);
    payload.push_back(static_cast<std::uint8_t>(half));
    payload.push_back(static_cast<std::uint8_t>(half >> 8));
  }
  for (std::size_t i = 0; i < pixels * 3; ++i) {
    const float c = i < estimate.normals.size() ? std::clamp(estimate.normals[i], -1.0f, 1.0f) : 0.0f;
    // After the clamp a component fits a signed byte as -127 to 127: 0.5 is stored as 64 and read
    // back as about 0.504.
    payload.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(c * 127.0f))));
  }
  for (std::size_t i = 0; i < samples; ++i) {
    const D3 point = i < estimate.points.size() ? estimate.points[i] : D3{};
    for (double v : {estimate.uv[i].x, estimate.uv[i].y, point.x, point.y, point.z}) putDouble(payload, v);
  }
  const std::vector<std::uint8_t> packed =
      payload.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())
          ? gs::zlibCompress(payload.data(), static_cast<int>(payload.size()))
          : std::vector<std::uint8_t>();
  if (packed.empty()) throw std::runtime_error("Could not compress the depth kept for " + imageName);
  fs::create_directories(pathFromUtf8(folder));
  const std::string target = path(folder, imageName);
  // Writing to a ".part" file and renaming it once closed and checked means an interrupted write
  // leaves no truncated file under the name load reads.
  const fs::path part = pathFromUtf8(target + ".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
    out.close();
    if (!out) throw std::runtime_error("Could not write " + target);
  }
  fs::rename(part, pathFromUtf8(target));
}

std::optional<DepthEstimate> DepthReuse::load(const std::string& folder, const std::string& imageName) {
  const std::vector<std::uint8_t> packed = gs::readFileBytes(path(folder, imageName));
  if (packed.empty() || packed.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  const std::vector<std::uint8_t> payload = gs::zlibDecompress(packed.data(), static_cast<int>(packed.size()));
  if (payload.size() < 20) return std::nullopt;
  const std::uint64_t w = get(payload.data(), 4);
  const std::uint64_t h = get(payload.data() + 4, 4);
  const std::uint64_t c = get(payload.data() + 16, 4);
  // Counts are bounded by the bytes there are before anything is sized by them: the payload is
  // exactly 20 + 5·w·h + 40·c bytes.
  const std::uint64_t body = payload.size() - 20;
  // Works back from the length by division, so no product of header values can overflow. A 2 x 3
  // map with one sample has a body of 70: 70 - 40 leaves 30, or 6 pixels, and 6 / 2 matches the
  // height 3.
  if (c > body / 40 || (body - 40 * c) % 5 != 0) return std::nullopt;
  const std::uint64_t area = (body - 40 * c) / 5;
  if (w == 0 ? area != 0 : (area % w != 0 || area / w != h)) return std::nullopt;
  DepthEstimate estimate;
  estimate.width = static_cast<std::int32_t>(w);
  estimate.height = static_cast<std::int32_t>(h);
  estimate.scale = getDouble(payload.data() + 8);
  const std::size_t pixels = static_cast<std::size_t>(area);
  const std::uint8_t* at = payload.data() + 20;
  estimate.depth.resize(pixels);
  for (std::size_t i = 0; i < pixels; ++i, at += 2)
    estimate.depth[i] = floatFromHalf(static_cast<std::uint16_t>(get(at, 2)));
  estimate.normals.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels * 3; ++i, ++at)
    estimate.normals[i] = static_cast<float>(static_cast<std::int8_t>(*at)) / 127.0f;
  for (std::uint64_t i = 0; i < c; ++i, at += 40) {
    estimate.uv.push_back({getDouble(at), getDouble(at + 8)});
    estimate.points.push_back({getDouble(at + 16), getDouble(at + 24), getDouble(at + 32)});
  }
  return estimate;
}

// Runs from output to source: each output pixel centre is scaled to target pixels, turned into a
// normalised ray by the target intrinsics and carried by distortion into kept pixels, where the
// map is sampled. This needs no inverse of the lens and leaves no gaps between samples.
DepthMap DepthReuse::warp(const DepthMap& map, const gs::colmap::CameraModel& kept,
                          const Distortion& distortion, const Target& target) {
  const double wk = static_cast<double>(kept.width);
  const double hk = static_cast<double>(kept.height);
  const int mw = map.width;
  const int mh = map.height;
  DepthMap out;
  // Keeps the map's resolution relative to its picture: a 500-wide map of a 4000-wide picture
  // becomes 400 wide for a 3200-wide target.
  out.width = std::max(1, static_cast<int>(std::lround(mw * target.width / wk)));
  out.height = std::max(1, static_cast<int>(std::lround(mh * target.height / hk)));
  const std::size_t pixels = static_cast<std::size_t>(out.width) * out.height;
  out.depth.assign(pixels, 0.0f);
  const bool normals = mw > 0 && mh > 0 && map.normals.size() == static_cast<std::size_t>(mw) * mh * 3;
  if (normals) out.normals.assign(pixels * 3, 0.0f);
  float largest = 0.0f;
  for (int i = 0; i < out.height; ++i) {
    for (int j = 0; j < out.width; ++j) {
      const double x = ((j + 0.5) * target.width / out.width - target.cx) / target.fx;
      const double y = ((i + 0.5) * target.height / out.height - target.cy) / target.fy;
      const D2 pixel = distortion(D2{x, y});
      // The negated tests also skip NaN coordinates. A pixel skipped here keeps depth 0, which
      // stands for no value.
      if (!(pixel.x >= 0.0) || !(pixel.y >= 0.0) || pixel.x >= wk || pixel.y >= hk) continue;
      const float value = sampleBilinear(map, pixel.x, pixel.y, static_cast<int>(kept.width), static_cast<int>(kept.height));
      if (!(value > 0.0f)) continue;
      const std::size_t at = static_cast<std::size_t>(i) * out.width + j;
      out.depth[at] = value;
      largest = std::max(largest, value);
      if (normals) {
        // Normals are taken from the nearest map pixel, because blending unit vectors would
        // shorten them.
        const int sx = std::min(static_cast<int>(pixel.x / wk * mw), mw - 1);
        const int sy = std::min(static_cast<int>(pixel.y / hk * mh), mh - 1);
        for (int k = 0; k < 3; ++k)
          out.normals[at * 3 + k] = map.normals[(static_cast<std::size_t>(sy) * mw + sx) * 3 + k];
      }
    }
  }
  // The map's largest value may fall outside the new view, so the rest is rescaled to peak at 1:
  // 0.4 and 0.8 become 0.5 and 1. An empty result is left alone, avoiding a division by zero.
  if (largest > 0.0f)
    for (float& v : out.depth) v /= largest;
  return out;
}

std::optional<DepthMap> DepthReuse::depthFor(const std::string& folder, const std::string& imageName) const {
  const auto keptCamera = kept.find(imageName);
  const auto targetCamera = target.find(imageName);
  if (keptCamera == kept.end() || targetCamera == target.end()) return std::nullopt;
  const Distortion lens = distortion(keptCamera->second);
  const gs::colmap::CameraModel& dataset = targetCamera->second;
  double k1 = 0, k2 = 0, p1 = 0, p2 = 0;
  dataset.distortionCoefficients(k1, k2, p1, p2);
  // warp computes plain pinhole rays for the target, so a model that can hold distortion qualifies
  // only with all four coefficients at zero.
  const bool undistorted = dataset.modelId == 0 || dataset.modelId == 1 ||
                           (dataset.modelId >= 2 && dataset.modelId <= 4 && k1 == 0 && k2 == 0 && p1 == 0 && p2 == 0);
  if (!undistorted || !lens) return std::nullopt;
  Target to;
  if (!dataset.intrinsics(to.fx, to.fy, to.cx, to.cy)) return std::nullopt;
  to.width = static_cast<std::int32_t>(dataset.width);
  to.height = static_cast<std::int32_t>(dataset.height);
  const std::optional<DepthEstimate> estimate = load(folder, imageName);
  if (!estimate) return std::nullopt;
  const DepthMap map = toDepthMap(*estimate, keptCamera->second.params.empty()
                                                 ? std::nullopt
                                                 : std::optional<double>(keptCamera->second.params[0]));
  return warp(map, keptCamera->second, lens, to);
}

}  // namespace vesk::depth
