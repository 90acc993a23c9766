#pragma once

// Small media files made for the ingest tests: lavfi clips from the ffmpeg program, and copies
// of a clip with a display matrix or spherical metadata added through libavformat.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/spherical.h>
}

#include "ingest/ffmpeg_compat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace vesk::testing {

inline std::filesystem::path fixtureRoot() {
  return std::filesystem::temp_directory_path() / ("vesk-ingest-" + std::to_string(::getpid()));
}

// Removes this process's fixtures when the test program ends.
inline struct FixtureSweeper {
  ~FixtureSweeper() {
    std::error_code ignored;
    std::filesystem::remove_all(fixtureRoot(), ignored);
  }
} fixtureSweeper;

inline std::filesystem::path freshFolder(const std::string& name) {
  const std::filesystem::path folder = fixtureRoot() / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Runs the ffmpeg program quietly; the arguments are trusted test text.
inline void runFfmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A clip from a lavfi source, e.g. "testsrc2=size=320x240:rate=10:duration=3".
inline std::string makeClip(const std::filesystem::path& folder, const std::string& name,
                            const std::string& source, const std::string& filters = "") {
  const std::string path = (folder / name).string();
  std::string arguments = "-f lavfi -i \"" + source + "\" ";
  if (!filters.empty()) arguments += "-vf \"" + filters + "\" ";
  arguments += "-c:v libx264 -preset ultrafast -pix_fmt yuv420p \"" + path + "\"";
  runFfmpeg(arguments);
  return path;
}

struct SideData {
  std::optional<double> rotation;  // counter-clockwise degrees, as av_display_rotation_set
  std::optional<AVSphericalProjection> projection;
};

// Copies the video stream of `source` into an MP4 at `target` with the given side data.
inline bool remuxWithSideData(const std::string& source, const std::string& target,
                              const SideData& side) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, source.c_str(), nullptr, nullptr) < 0) return false;
  avformat_find_stream_info(in, nullptr);
  AVFormatContext* out = nullptr;
  avformat_alloc_output_context2(&out, nullptr, "mp4", target.c_str());
  bool good = out != nullptr;
  if (good) {
    out->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;  // the muxer writes sv3d only so
    AVStream* stream = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(stream->codecpar, in->streams[0]->codecpar);
    stream->codecpar->codec_tag = 0;
    stream->time_base = in->streams[0]->time_base;
    if (side.rotation) {
      auto* matrix = static_cast<int32_t*>(av_malloc(9 * sizeof(int32_t)));
      av_display_rotation_set(matrix, *side.rotation);
      ffmpeg::addStreamSideData(stream, AV_PKT_DATA_DISPLAYMATRIX,
                                reinterpret_cast<uint8_t*>(matrix), 9 * sizeof(int32_t));
    }
    if (side.projection) {
      size_t size = 0;
      AVSphericalMapping* mapping = av_spherical_alloc(&size);
      mapping->projection = *side.projection;
      if (*side.projection == AV_SPHERICAL_EQUIRECTANGULAR_TILE) mapping->bound_right = 1u << 30;
      ffmpeg::addStreamSideData(stream, AV_PKT_DATA_SPHERICAL,
                                reinterpret_cast<uint8_t*>(mapping), size);
    }
    good = avio_open(&out->pb, target.c_str(), AVIO_FLAG_WRITE) >= 0 &&
           avformat_write_header(out, nullptr) >= 0;
    AVPacket* packet = av_packet_alloc();
    while (good && av_read_frame(in, packet) >= 0) {
      if (packet->stream_index == 0) {
        av_packet_rescale_ts(packet, in->streams[0]->time_base, stream->time_base);
        packet->stream_index = 0;
        good = av_interleaved_write_frame(out, packet) >= 0;
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    if (good) good = av_write_trailer(out) >= 0;
    avio_closep(&out->pb);
    avformat_free_context(out);
  }
  avformat_close_input(&in);
  return good;
}

}  // namespace vesk::testing
