#include "ingest/ffmpeg_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <cstring>
#include <mutex>

namespace vesk::ffmpeg {

void FormatCloser::operator()(AVFormatContext* context) const { avformat_close_input(&context); }
void CodecFreer::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void GraphFreer::operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
void FrameFreer::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void PacketFreer::operator()(AVPacket* packet) const { av_packet_free(&packet); }

int refusedListError() { return FFERRTAG('L', 'I', 'S', 'T'); }

namespace {

// Demuxers whose input names other files or URLs to open.
bool followsReferences(const AVInputFormat* format) {
  static const char* const kNames[] = {"concat", "hls", "dash", "imf", "sdp", "rtsp"};
  for (const char* name : kNames)
    if (std::strcmp(format->name, name) == 0) return true;
  return false;
}

// The caller frees the dictionary.
AVDictionary* localOnlyOptions() {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  return options;
}

}  // namespace

int openLocalInput(const std::string& path, FormatContextPtr& out) {
  // The libraries' own lines, errors too ("moov atom not found" for an empty clip), would
  // interleave with the program's output; failures reach the user through our sentences.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  out.reset();
  // The explicit protocol keeps a name such as "x:y.mp4" a file and never a URL.
  const std::string url = "file:" + path;

  // Probe first on our own reader, so a refused demuxer never reads its header.
  const AVInputFormat* format = nullptr;
  {
    AVDictionary* options = localOnlyOptions();
    AVIOContext* io = nullptr;
    int code = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, &options);
    av_dict_free(&options);
    if (code < 0) return code;
    code = av_probe_input_buffer2(io, &format, url.c_str(), nullptr, 0, 0);
    avio_closep(&io);
    if (code < 0) return code;
  }
  if (!format) return AVERROR_INVALIDDATA;
  if (followsReferences(format)) return refusedListError();

  AVFormatContext* context = avformat_alloc_context();
  if (!context) return AVERROR(ENOMEM);
  AVDictionary* options = localOnlyOptions();
  const int code = avformat_open_input(&context, url.c_str(), format, &options);
  av_dict_free(&options);
  if (code < 0) return code;  // avformat_open_input freed the context
  out.reset(context);
  return 0;
}

}  // namespace vesk::ffmpeg
