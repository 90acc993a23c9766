#pragma once

#include "ingest/ffmpeg_input.h"

#include <string>

namespace vesk {

// FFmpeg's MJPEG encoder for pictures of one size in full-range YUV 4:2:0, at a fixed quality
// scale (2 best .. 31 worst). Used by one thread.
class JpegEncoder {
 public:
  JpegEncoder(int width, int height, int qscale);  // throws IngestError

 private:
  friend bool writeJpegFrame(JpegEncoder& encoder, AVFrame* picture, const std::string& path);
  ffmpeg::CodecContextPtr context_;
  ffmpeg::PacketPtr packet_;
};

// Encodes one picture into one JPEG file (replacing any file of that name). False on any
// failure, including a picture whose size or format differs from the encoder's.
bool writeJpegFrame(JpegEncoder& encoder, AVFrame* picture, const std::string& path);

}  // namespace vesk
