#pragma once

#include "ingest/ffmpeg_input.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVFilterContext;
struct AVStream;

namespace vesk {

// Called with the output index and a filtered picture (valid only during the call); false stops
// decoding.
using FrameHandler = std::function<bool(int output, AVFrame* picture)>;

// Decodes the video stream of one file and pushes every picture through a filter graph whose
// source is "[in]" and whose outputs are "[out0]", "[out1]", ... The display rotation of the
// stream is undone first. Used by one thread.
class FrameDecoder {
 public:
  // track -1 takes FFmpeg's best video stream; N >= 0 the N-th video track that is not cover
  // art. Throws IngestError.
  FrameDecoder(const std::string& path, const std::string& graphText, int outputCount = 1,
               int track = -1);
  ~FrameDecoder();

  // Decodes the whole file, or until the handler returns false. Throws IngestError when the
  // graph cannot be built.
  void run(const FrameHandler& handler);
  // One packet (null flushes the decoder) and its pictures; false when the handler stopped.
  bool decodePacket(AVPacket* packet, const FrameHandler& handler);
  // Hands every waiting picture of the sinks to the handler, after ending the source's stream
  // when asked; false when the handler stopped.
  bool drainSinks(const FrameHandler& handler, bool endOfStream);
  void buildGraph(const AVFrame* first);

  const std::string& graphText() const { return graphText_; }
  // Seconds of a filtered picture from the start of its stream; -1 when it has no timestamp or
  // the output does not exist.
  double pictureSeconds(int output, const AVFrame* picture) const;

 private:
  enum class Flow { Go, SkipPacket, Stop };
  Flow filterPicture(const FrameHandler& handler);
  bool takeFromSinks(const FrameHandler& handler);

  ffmpeg::FormatContextPtr format_;
  ffmpeg::CodecContextPtr decoder_;
  ffmpeg::FilterGraphPtr graph_;
  AVFilterContext* source_ = nullptr;       // belongs to graph_
  std::vector<AVFilterContext*> sinks_;     // belong to graph_
  ffmpeg::FramePtr decoded_;
  ffmpeg::FramePtr filtered_;
  ffmpeg::PacketPtr packet_;
  std::int32_t streamIndex_ = -1;
  std::string graphText_;
  std::int32_t outputCount_ = 1;
  std::int32_t timeBaseNum_ = 1;
  std::int32_t timeBaseDen_ = 1;
  // Where the stream ends: the last picture's time plus its duration. The source is closed
  // there, so the sampler also emits the picture that covers the clip's last interval.
  std::int64_t endPts_;
  std::int64_t pictureDuration_ = 0;  // one frame at the stream's rate, for pictures without one
};

// av_strerror's text for an FFmpeg error code.
std::string ffmpegErrorText(int code);

// The filters that undo the stream's display rotation, as FFmpeg's own program does; empty
// when none is needed.
std::string rotationFilter(const AVStream* stream);

}  // namespace vesk
