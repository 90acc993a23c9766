#pragma once

#include <memory>
#include <string>

struct AVCodecContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace vesk::ffmpeg {

// Owners of FFmpeg objects; each deleter calls FFmpeg's own release function.
struct FormatCloser {
  void operator()(AVFormatContext* context) const;
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const;
};
struct GraphFreer {
  void operator()(AVFilterGraph* graph) const;
};
struct FrameFreer {
  void operator()(AVFrame* frame) const;
};
struct PacketFreer {
  void operator()(AVPacket* packet) const;
};
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, GraphFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

// Returned by openLocalInput for a playlist, concat list or manifest.
int refusedListError();

// Opens a media file on the local disk. Only the "file" protocol is allowed (nested opens
// inherit that), and demuxers that follow references to other files or URLs (playlists,
// concat scripts, manifests) are refused before they read anything, so a crafted file cannot
// make FFmpeg open something the user did not choose. Returns 0 or an FFmpeg error code.
int openLocalInput(const std::string& path, FormatContextPtr& out);

}  // namespace vesk::ffmpeg
