#pragma once

// The few FFmpeg calls that newer releases renamed or moved, kept in one place so the rest of
// ingest builds against Debian's 5.1 and later releases alike.

extern "C" {
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

#include <cstddef>
#include <cstdint>

namespace vesk::ffmpeg {

// Side data attached to a stream (display matrix, spherical mapping); null when absent.
// 6.1 moved it into the codec parameters' coded side data and 7.0 removed the stream call.
inline const std::uint8_t* streamSideData(const AVStream* stream, AVPacketSideDataType type,
                                          std::size_t& size) {
  size = 0;
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
  const AVPacketSideData* entry = av_packet_side_data_get(
      stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data, type);
  if (!entry) return nullptr;
  size = entry->size;
  return entry->data;
#else
  return av_stream_get_side_data(stream, type, &size);
#endif
}

// Attaches side data (allocated with av_malloc; ownership passes on) to a stream, for files
// that are written. Returns false when it could not be attached (the data is then freed).
inline bool addStreamSideData(AVStream* stream, AVPacketSideDataType type, std::uint8_t* data,
                              std::size_t size) {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
  if (av_packet_side_data_add(&stream->codecpar->coded_side_data,
                              &stream->codecpar->nb_coded_side_data, type, data, size, 0))
    return true;
  av_free(data);
  return false;
#else
  if (av_stream_add_side_data(stream, type, data, size) >= 0) return true;
  av_free(data);
  return false;
#endif
}

// The buffer source of 5.1 has no colour fields; later releases take the picture's colour
// space and range so the scaler converts with the right matrix.
inline void setSourceColour(AVBufferSrcParameters* params, const AVFrame* picture) {
#if LIBAVFILTER_VERSION_INT >= AV_VERSION_INT(10, 0, 0)
  params->color_space = picture->colorspace;
  params->color_range = picture->color_range;
#else
  (void)params;
  (void)picture;
#endif
}

// How long a decoded picture lasts, in its stream's time base; 0 when unknown. 5.1 keeps it in
// pkt_duration, which later releases replaced by duration.
inline std::int64_t frameDuration(const AVFrame* picture) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
  return picture->duration;
#else
  return picture->pkt_duration;
#endif
}

}  // namespace vesk::ffmpeg
