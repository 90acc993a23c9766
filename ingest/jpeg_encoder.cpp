/*
 * Writes pictures as standalone JPEG files through FFmpeg's MJPEG encoder. The constructor opens
 * one codec context and one reusable packet; writeJpegFrame then sends a picture, takes back its
 * packet and writes those bytes as the whole file. Successive calls share that context and packet,
 * so an encoder handles one picture at a time.
 */
#include "ingest/jpeg_encoder.h"

#include "ingest/frame_decoder.h"
#include "core/ingest_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace vesk {

JpegEncoder::JpegEncoder(int width, int height, int qscale) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) throw IngestError("This FFmpeg build has no MJPEG encoder.");
  context_.reset(avcodec_alloc_context3(codec));
  if (!context_) throw IngestError("Could not open the JPEG encoder: out of memory.");
  context_->width = width;
  context_->height = height;
  context_->pix_fmt = AV_PIX_FMT_YUVJ420P;
  context_->color_range = AVCOL_RANGE_JPEG;
  context_->time_base = AVRational{1, 25};
  context_->flags |= AV_CODEC_FLAG_QSCALE;
  // Quality is stored in FFmpeg's lambda units after clamping: a qscale of 40 becomes 31 and is
  // stored as 31 × FF_QP2LAMBDA.
  context_->global_quality = std::clamp(qscale, 2, 31) * FF_QP2LAMBDA;
  if (const int code = avcodec_open2(context_.get(), codec, nullptr); code < 0)
    throw IngestError("Could not open the JPEG encoder: " + ffmpegErrorText(code));
  packet_.reset(av_packet_alloc());
  if (!packet_) throw IngestError("Could not open the JPEG encoder: out of memory.");
}

bool writeJpegFrame(JpegEncoder& encoder, AVFrame* picture, const std::string& path) {
  AVCodecContext* context = encoder.context_.get();
  // The encoder reads rows by its own size: a picture of another shape would be read past
  // its end.
  if (!picture || picture->width != context->width || picture->height != context->height ||
      picture->format != context->pix_fmt)
    return false;
  // With AV_CODEC_FLAG_QSCALE the quality is read from each picture, so it is set on the caller's
  // frame; resetting the type drops one left by a decoder.
  picture->quality = context->global_quality;
  picture->pict_type = AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(context, picture) < 0) return false;
  AVPacket* packet = encoder.packet_.get();
  if (avcodec_receive_packet(context, packet) < 0) return false;
  std::ofstream file(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(packet->data), packet->size);
  const bool good = file.good();
  av_packet_unref(packet);
  return good;
}

}  // namespace vesk
