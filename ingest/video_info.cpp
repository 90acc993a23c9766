/*
 * Opens a media file through FFmpeg and describes its best video stream in a VideoInfo. One pass
 * over all streams first counts the video tracks and notes the square ones; the later steps look
 * at the best stream alone. The equirectangular verdict comes near the end because it needs the
 * square count, the displayed size and any spherical metadata. Failed checks throw IngestError,
 * which the wrapper turns into an empty result.
 */
#include "ingest/video_info.h"

#include "ingest/ffmpeg_compat.h"
#include "ingest/ffmpeg_input.h"
#include "core/ingest_error.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/spherical.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vesk {

std::string VideoInfo::summary() const {
  const long seconds = static_cast<long>(duration);
  char text[256];
  std::snprintf(text, sizeof text, "%dx%d, %.2f fps, %ldm%02lds, %s", width, height, fps,
                seconds / 60, seconds % 60, codec.c_str());
  return text;
}

double VideoInfo::rateFor(int targetFrames) const {
  // The negated test also catches a NaN duration.
  if (!(duration > 0.0)) return 2.0;
  double rate = static_cast<double>(targetFrames) / duration;
  rate = std::max(rate, 0.05);
  // The cap comes last, so it wins over the floor: 300 frames over 10 s ask for 30, but a 24 fps
  // clip gives 24.
  return std::min(rate, fps);
}

VideoInfo probeVideo(const std::string& path) {
  const std::string unreadable = "Could not read video metadata from " + path + ".";
  ffmpeg::FormatContextPtr format;
  if (ffmpeg::openLocalInput(path, format) < 0) throw IngestError(unreadable);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) throw IngestError(unreadable);

  const int best = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (best < 0) throw IngestError(path + " has no video track.");

  VideoInfo info;
  int tracks = 0;
  int squares = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    const int w = stream->codecpar->width;
    if (w > 0 && w == stream->codecpar->height) {
      ++squares;
      // An index among the counted tracks, not a stream index: audio followed by two square videos
      // gives 0 and 1.
      info.squareTracks.push_back(tracks);
      info.lensSide = std::max(info.lensSide, w);
    }
    ++tracks;
  }
  // Cover art may be the only video stream, and the loop then counts none although best is valid.
  info.videoTrackCount = std::max(tracks, 1);
  info.squarePair = squares > 1;

  const AVStream* stream = format->streams[best];
  info.width = stream->codecpar->width;
  info.height = stream->codecpar->height;

  std::size_t size = 0;
  if (const std::uint8_t* matrix =
          ffmpeg::streamSideData(stream, AV_PKT_DATA_DISPLAYMATRIX, size);
      matrix && size >= 36) {
    double angle = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (std::isnan(angle)) angle = 0.0;
    // Half turns drop out here: -90 and 270 both give 90 and swap the sides, while 180 gives 0 and
    // keeps them.
    const double folded = std::fabs(std::fmod(angle, 180.0));
    if (folded > 45.0 && folded < 135.0) std::swap(info.width, info.height);
  }
  if (info.width <= 0 || info.height <= 0) throw IngestError(unreadable);

  const char* codec = avcodec_get_name(stream->codecpar->codec_id);
  info.codec = codec ? codec : "unknown";

  // Stream durations count time_base ticks: 900000 ticks of 1/90000 s make 10 s. The container's
  // duration, in microseconds, is the fallback.
  if (stream->duration != AV_NOPTS_VALUE && stream->time_base.den > 0)
    info.duration = static_cast<double>(stream->time_base.num) / stream->time_base.den *
                    static_cast<double>(stream->duration);
  if (!(info.duration > 0.0) && format->duration != AV_NOPTS_VALUE)
    info.duration = static_cast<double>(format->duration) / 1000000.0;

  const AVRational rate =
      av_guess_frame_rate(format.get(), const_cast<AVStream*>(stream), nullptr);
  info.fps = rate.den >= 1 ? static_cast<double>(rate.num) / rate.den : 0.0;

  bool equirectMetadata = false;
  if (const std::uint8_t* mapping = ffmpeg::streamSideData(stream, AV_PKT_DATA_SPHERICAL, size);
      mapping && size >= 36) {
    switch (reinterpret_cast<const AVSphericalMapping*>(mapping)->projection) {
      case AV_SPHERICAL_EQUIRECTANGULAR:
        info.projection = "equirectangular";
        equirectMetadata = true;
        break;
      case AV_SPHERICAL_CUBEMAP: info.projection = "cubemap"; break;
      case AV_SPHERICAL_EQUIRECTANGULAR_TILE: info.projection = "tiled-equirectangular"; break;
      default: break;
    }
    // A projection not listed above leaves this false, so the picture's shape decides below.
    info.hasSpherical = info.projection.has_value();
  }

  // 3840x1920 passes; 1920x960 has the shape but is too narrow.
  const bool twoToOne =
      std::fabs(static_cast<double>(info.width) / std::max(info.height, 1) - 2.0) < 0.02 &&
      info.width >= 2048;
  // Only metadata that says equirectangular, or a bare 2:1 picture, makes a 360 clip: cubemap
  // and tiled layouts would be cut into nonsense views.
  info.looksEquirect =
      !info.squarePair && (equirectMetadata || (!info.hasSpherical && twoToOne));
  // Set after hasSpherical, so a projection guessed from the shape never counts as metadata.
  if (!info.projection && twoToOne) info.projection = "equirectangular";
  if (!(info.fps > 0.0)) info.fps = 30.0;
  return info;
}

std::optional<VideoInfo> tryProbeVideo(const std::string& path) {
  try {
    return probeVideo(path);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vesk
