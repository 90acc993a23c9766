/*
 * Decodes one video track of a local file and hands filtered pictures to a callback. The
 * constructor opens the file, chooses the track, opens its decoder and adds the clip's rotation to
 * the filter text; the graph itself is built when the first picture has been decoded. From then on
 * run feeds packets to decodePacket, which passes each picture through filterPicture into the
 * graph, and takeFromSinks delivers what comes out. A callback that returns false stops the whole
 * chain. At the end of the file the decoder is flushed first and the graph closed after it.
 */
#include "ingest/frame_decoder.h"

#include "ingest/ffmpeg_compat.h"
#include "core/ingest_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstdio>

namespace vesk {

std::string ffmpegErrorText(int code) {
  char text[64] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Translates the stream's display matrix into filter steps that turn the picture upright; an empty
// text means nothing has to be done.
std::string rotationFilter(const AVStream* stream) {
  std::size_t size = 0;
  const std::uint8_t* data = ffmpeg::streamSideData(stream, AV_PKT_DATA_DISPLAYMATRIX, size);
  // The matrix is nine 32-bit integers, 36 bytes; shorter data would be read past its end.
  if (!data || size < 36) return {};
  const auto* m = reinterpret_cast<const std::int32_t*>(data);
  // FFmpeg reports the angle counterclockwise, so the sign is flipped to get the clockwise turn to
  // apply. A matrix without a usable scale gives NaN.
  double theta = -std::round(av_display_rotation_get(m));
  if (std::isnan(theta)) return {};
  // Brings the angle into the range from 0 up to 360: -90 becomes 270, and -180 becomes 180.
  theta -= 360.0 * std::floor(theta / 360.0 + 0.0025);
  // The sign of m[3] separates a plain quarter turn from one that is also mirrored.
  if (std::fabs(theta - 90.0) < 1.0) return m[3] > 0 ? "transpose=cclock_flip" : "transpose=clock";
  if (std::fabs(theta - 180.0) < 1.0) {
    std::string text;
    // Both flips together make a half turn; a single one is a mirrored picture whose angle also
    // reads as 180.
    if (m[0] < 0) text = "hflip";
    if (m[4] < 0) text += text.empty() ? "vflip" : ",vflip";
    return text;
  }
  if (std::fabs(theta - 270.0) < 1.0) return m[3] < 0 ? "transpose=clock_flip" : "transpose=cclock";
  if (std::fabs(theta) > 1.0) {
    char text[64];
    // The rotate filter expects radians, so the conversion is left as an expression for it to
    // evaluate.
    std::snprintf(text, sizeof text, "rotate=%f*PI/180", theta);
    return text;
  }
  return m[4] < 0 ? "vflip" : "";
}

FrameDecoder::FrameDecoder(const std::string& path, const std::string& graphText, int outputCount,
                           int track) {
  if (const int code = ffmpeg::openLocalInput(path, format_); code < 0) {
    if (code == ffmpeg::refusedListError())
      throw IngestError("Could not open " + path +
                        ": it is a playlist or list of other files, which Quillane does not "
                        "follow.");
    throw IngestError("Could not open " + path + ": " + ffmpegErrorText(code));
  }
  if (avformat_find_stream_info(format_.get(), nullptr) < 0)
    throw IngestError("Could not read " + path);

  const AVCodec* codec = nullptr;
  if (track < 0) {
    streamIndex_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    // Cover art is one still picture, not footage.
    if (streamIndex_ >= 0 &&
        (format_->streams[streamIndex_]->disposition & AV_DISPOSITION_ATTACHED_PIC))
      streamIndex_ = -1;
  } else {
    int counted = 0;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* stream = format_->streams[i];
      if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
          (stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
        continue;
      // Track numbers count real video streams only. With streams audio, video, cover art, video,
      // track 1 is stream index 3. A number past the last one leaves codec null, which the check
      // below reports.
      if (counted++ == track) {
        streamIndex_ = static_cast<std::int32_t>(i);
        codec = avcodec_find_decoder(stream->codecpar->codec_id);
        break;
      }
    }
  }
  if (streamIndex_ < 0 || !codec) throw IngestError(path + " has no decodable video track.");
  const AVStream* stream = format_->streams[streamIndex_];

  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_) throw IngestError("Could not open the decoder: out of memory.");
  if (const int code = avcodec_parameters_to_context(decoder_.get(), stream->codecpar); code < 0)
    throw IngestError("Could not open the decoder: " + ffmpegErrorText(code));
  decoder_->pkt_timebase = stream->time_base;
  // Zero lets the library choose the number of decoding threads.
  decoder_->thread_count = 0;
  if (const int code = avcodec_open2(decoder_.get(), codec, nullptr); code < 0)
    throw IngestError("Could not open the decoder: " + ffmpegErrorText(code));

  graphText_ = graphText;
  const std::string rotation = rotationFilter(stream);
  // Rotation goes first so that later crop and scale steps see the upright picture:
  // "[in]fps=2[out0]" becomes "[in]transpose=clock,fps=2[out0]". Text that does not start with
  // "[in]" is used as it is.
  if (!rotation.empty() && graphText_.rfind("[in]", 0) == 0)
    graphText_ = "[in]" + rotation + "," + graphText_.substr(4);

  outputCount_ = outputCount;
  endPts_ = AV_NOPTS_VALUE;
  const AVRational rate = av_guess_frame_rate(format_.get(), format_->streams[streamIndex_], nullptr);
  // The length of one picture in stream time units, used when a picture carries no duration of its
  // own: 25 fps with a time base of 1/12800 gives 512.
  if (rate.num > 0 && rate.den > 0) pictureDuration_ = av_rescale_q(1, av_inv_q(rate), stream->time_base);
  timeBaseNum_ = stream->time_base.num;
  timeBaseDen_ = stream->time_base.den;
  decoded_.reset(av_frame_alloc());
  filtered_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!decoded_ || !filtered_ || !packet_) throw IngestError("Could not open the decoder: out of memory.");
}

FrameDecoder::~FrameDecoder() {
  graphText_.clear();
  packet_.reset();
  filtered_.reset();
  decoded_.reset();
  // These are plain pointers to filters that graph_ owns, so they are dropped before it is freed.
  sinks_.clear();
  graph_.reset();
  decoder_.reset();
  format_.reset();
}

namespace {
// Frees an in-out list on every path out of buildGraph.
struct InOutList {
  AVFilterInOut* head = nullptr;
  ~InOutList() { avfilter_inout_free(&head); }
};
}  // namespace

// Waits for a decoded picture because the source filter needs the real pixel format and size.
// Throws IngestError when a step fails.
void FrameDecoder::buildGraph(const AVFrame* first) {
  sinks_.clear();
  source_ = nullptr;
  graph_.reset(avfilter_graph_alloc());
  if (!graph_) throw IngestError("Could not create the filter source.");

  // Allocated without being initialised, so that the parameters can be set before
  // avfilter_init_str.
  source_ = avfilter_graph_alloc_filter(graph_.get(), avfilter_get_by_name("buffer"), "in");
  if (!source_) throw IngestError("Could not create the filter source.");
  AVBufferSrcParameters* params = av_buffersrc_parameters_alloc();
  if (!params) throw IngestError("Could not create the filter source.");
  params->format = first->format;
  params->width = first->width;
  params->height = first->height;
  params->time_base = AVRational{timeBaseNum_, timeBaseDen_};
  // A zero numerator means the pixel shape is unknown; square pixels are assumed.
  params->sample_aspect_ratio =
      first->sample_aspect_ratio.num == 0 ? AVRational{1, 1} : first->sample_aspect_ratio;
  ffmpeg::setSourceColour(params, first);
  int code = av_buffersrc_parameters_set(source_, params);
  av_free(params);
  if (code >= 0) code = avfilter_init_str(source_, nullptr);
  if (code < 0) throw IngestError("Could not create the filter source: " + ffmpegErrorText(code));

  InOutList inputs;
  sinks_.assign(static_cast<std::size_t>(outputCount_), nullptr);
  // Each entry is put at the head of the list, so going backwards leaves it in the order out0,
  // out1 and so on. The names must match the labels in the graph text.
  for (int i = outputCount_ - 1; i >= 0; --i) {
    const std::string name = "out" + std::to_string(i);
    if (avfilter_graph_create_filter(&sinks_[static_cast<std::size_t>(i)],
                                     avfilter_get_by_name("buffersink"), name.c_str(), nullptr,
                                     nullptr, graph_.get()) < 0)
      throw IngestError("Could not create a filter sink.");
    AVFilterInOut* entry = avfilter_inout_alloc();
    if (!entry) throw IngestError("Could not create a filter sink.");
    entry->name = av_strdup(name.c_str());
    entry->filter_ctx = sinks_[static_cast<std::size_t>(i)];
    entry->pad_idx = 0;
    entry->next = inputs.head;
    inputs.head = entry;
  }
  // The lists are named from the parsed text's side: its open inputs connect to our sinks, and its
  // open output is our source.
  InOutList outputs;
  outputs.head = avfilter_inout_alloc();
  if (!outputs.head) throw IngestError("Could not create the filter source.");
  outputs.head->name = av_strdup("in");
  outputs.head->filter_ctx = source_;
  outputs.head->pad_idx = 0;
  outputs.head->next = nullptr;

  // The parser updates both heads to whatever it left unconnected, and the InOutList destructors
  // free that remainder.
  code = avfilter_graph_parse_ptr(graph_.get(), graphText_.c_str(), &inputs.head, &outputs.head,
                                  nullptr);
  if (code < 0) throw IngestError("Invalid filter graph: " + ffmpegErrorText(code));
  code = avfilter_graph_config(graph_.get(), nullptr);
  if (code < 0) throw IngestError("Could not configure the filter graph: " + ffmpegErrorText(code));
}

// Seconds since the start of the stream. Filters such as fps change the time base, so the start is
// converted to the sink's base first: with a base of 1/1000, a start of 1500 and a timestamp of
// 2000 give 0.5. Returns -1 when there is no timestamp or no such output.
double FrameDecoder::pictureSeconds(int output, const AVFrame* picture) const {
  if (!picture || picture->pts == AV_NOPTS_VALUE || output < 0 ||
      static_cast<std::size_t>(output) >= sinks_.size() || !sinks_[static_cast<std::size_t>(output)])
    return -1.0;
  const AVRational base = av_buffersink_get_time_base(sinks_[static_cast<std::size_t>(output)]);
  const AVStream* stream = format_->streams[streamIndex_];
  const std::int64_t start = stream->start_time == AV_NOPTS_VALUE
                                 ? 0
                                 : av_rescale_q(stream->start_time, stream->time_base, base);
  return av_q2d(base) * static_cast<double>(picture->pts - start);
}

bool FrameDecoder::takeFromSinks(const FrameHandler& handler) {
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    while (av_buffersink_get_frame(sinks_[i], filtered_.get()) >= 0) {
      const bool go = handler(static_cast<int>(i), filtered_.get());
      // The same frame object is reused for the next picture, so a handler that wants to keep the
      // data must take its own reference before returning.
      av_frame_unref(filtered_.get());
      if (!go) return false;
    }
  }
  return true;
}

FrameDecoder::Flow FrameDecoder::filterPicture(const FrameHandler& handler) {
  // The decoder's best estimate also covers pictures whose own timestamp is missing or unreliable.
  decoded_->pts = decoded_->best_effort_timestamp;
  if (!graph_) buildGraph(decoded_.get());
  if (decoded_->pts != AV_NOPTS_VALUE) {
    const std::int64_t duration = ffmpeg::frameDuration(decoded_.get());
    // Remembers where the latest picture ends; drainSinks closes the source at that time.
    endPts_ = decoded_->pts + (duration > 0 ? duration : pictureDuration_);
  }
  const int code =
      av_buffersrc_add_frame_flags(source_, decoded_.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
  av_frame_unref(decoded_.get());
  if (code < 0) return Flow::SkipPacket;
  return takeFromSinks(handler) ? Flow::Go : Flow::Stop;
}

// A null packet flushes the decoder. Returns false only when the handler asked to stop; a packet
// the decoder rejects as damaged is skipped and reading goes on.
bool FrameDecoder::decodePacket(AVPacket* packet, const FrameHandler& handler) {
  const int code = avcodec_send_packet(decoder_.get(), packet);
  if (code < 0 && code != AVERROR(EAGAIN) && code != AVERROR_EOF) return true;
  // One packet may yield no picture or several, so this reads until the decoder has nothing more
  // to give.
  while (avcodec_receive_frame(decoder_.get(), decoded_.get()) >= 0) {
    const Flow flow = filterPicture(handler);
    if (flow == Flow::Stop) return false;
    if (flow == Flow::SkipPacket) break;
  }
  return true;
}

bool FrameDecoder::drainSinks(const FrameHandler& handler, bool endOfStream) {
  // A failed end of stream still leaves the pictures already filtered to take. Closing at the
  // end of the last picture (not at its start, as a null picture would) keeps the sampler from
  // dropping the clip's last sample, as FFmpeg's own program does.
  if (endOfStream) {
    const int code = endPts_ == AV_NOPTS_VALUE ? av_buffersrc_add_frame_flags(source_, nullptr, 0)
                                               : av_buffersrc_close(source_, endPts_, 0);
    (void)code;
  }
  return takeFromSinks(handler);
}

// Meant for one pass: it reads to the end and flushes the decoder, and nothing here seeks back. A
// read error ends the loop just as the end of the file does.
void FrameDecoder::run(const FrameHandler& handler) {
  while (av_read_frame(format_.get(), packet_.get()) >= 0) {
    bool go = true;
    if (packet_->stream_index == streamIndex_) go = decodePacket(packet_.get(), handler);
    av_packet_unref(packet_.get());
    if (!go) return;
  }
  // The flush brings out pictures the decoder was still holding back. Without a single decoded
  // picture there is no graph, and so no source to close.
  if (decodePacket(nullptr, handler) && graph_) drainSinks(handler, true);
}

}  // namespace vesk
