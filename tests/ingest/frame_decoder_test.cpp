/*
 * Checks decoding of a clip through an FFmpeg filter graph that hands finished pictures to a
 * callback, along with the correction for display rotation and the refusal of files without usable
 * footage. The fixture makes one clip and a copy of it that carries a 90 degree display matrix,
 * both shared by its tests. Pictures arrive with the number of their graph output, and the
 * callback's return value decides whether decoding continues.
 */
#include "ingest/frame_decoder.h"

#include "files/image_io.h"
#include "core/ingest_error.h"
#include "ingest/jpeg_encoder.h"
#include "media_fixtures.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace vesk {
namespace {

class FrameDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testing::freshFolder("decoder");
    // 30 pictures at 10 fps, 320 × 240.
    plain_ = testing::makeClip(folder_, "plain.mp4", "testsrc2=size=320x240:rate=10:duration=3");
    turned_ = (folder_ / "turned.mp4").string();
    // Only the side data differs from the plain clip, so a picture that comes out turned is due to
    // the matrix and not to different footage.
    ASSERT_TRUE(testing::remuxWithSideData(plain_, turned_, {90.0, {}}));
  }
  static std::filesystem::path folder_;
  static std::string plain_;
  static std::string turned_;
};
std::filesystem::path FrameDecoderTest::folder_;
std::string FrameDecoderTest::plain_;
std::string FrameDecoderTest::turned_;

TEST_F(FrameDecoderTest, SamplesAndSplitsIntoOutputs) {
  FrameDecoder decoder(plain_,
                       "[in]fps=2.000000,split=2[t0][t1];[t0]format=yuvj420p[out0];"
                       "[t1]scale=160:120:flags=lanczos,format=yuvj420p[out1]",
                       2);
  int counts[2] = {0, 0};
  // The first argument follows the graph's labels: out0 has the full width of 320 and out1 the
  // scaled 160. Three seconds at 2 fps give 6 pictures on each.
  decoder.run([&](int output, AVFrame* picture) {
    EXPECT_EQ(picture->width, output == 0 ? 320 : 160);
    ++counts[output];
    return true;
  });
  EXPECT_EQ(counts[0], 6);
  EXPECT_EQ(counts[1], 6);
}

TEST_F(FrameDecoderTest, HandlerStopsDecoding) {
  FrameDecoder decoder(plain_, "[in]format=yuvj420p[out0]");
  int calls = 0;
  decoder.run([&](int, AVFrame*) {
    ++calls;
    return false;
  });
  // The clip holds 30 pictures, so a single call shows that returning false ends the run at once.
  EXPECT_EQ(calls, 1);
}

TEST_F(FrameDecoderTest, UndoesDisplayRotationLikeTheFfmpegProgram) {
  FrameDecoder decoder(turned_, "[in]format=yuvj420p[out0]");
  // The rotation goes in directly after the "[in]" label, ahead of the caller's filters, so these
  // already see the upright 240x320 picture.
  EXPECT_EQ(decoder.graphText(), "[in]transpose=clock,format=yuvj420p[out0]");
  const std::string ours = (folder_ / "ours.jpg").string();
  std::unique_ptr<JpegEncoder> encoder;
  decoder.run([&](int, AVFrame* picture) {
    EXPECT_EQ(picture->width, 240);
    EXPECT_EQ(picture->height, 320);
    // The encoder is created here because it needs the picture's size, which is known only after
    // rotation.
    encoder = std::make_unique<JpegEncoder>(picture->width, picture->height, 2);
    EXPECT_TRUE(writeJpegFrame(*encoder, picture, ours));
    return false;
  });
  const std::string theirs = (folder_ / "theirs.png").string();
  // The ffmpeg program applies display rotation by default, which makes its first picture the
  // reference.
  testing::runFfmpeg("-i \"" + turned_ + "\" -frames:v 1 \"" + theirs + "\"");
  const auto a = gs::readImage(ours, false);
  const auto b = gs::readImage(theirs, false);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->width, b->width);
  ASSERT_EQ(a->height, b->height);
  // The mean absolute difference per byte is used because one side went through JPEG and the other
  // is PNG, so equal pixels can't be expected.
  double difference = 0.0;
  for (std::size_t i = 0; i < a->pixels.size(); ++i)
    difference += std::abs(int(a->pixels[i]) - int(b->pixels[i]));
  EXPECT_LT(difference / a->pixels.size(), 6.0);  // JPEG noise, not a turned picture

  // A graph that does not start at "[in]" is taken as it is.
  FrameDecoder unlabeled(turned_, "format=yuvj420p[out0]");
  EXPECT_EQ(unlabeled.graphText(), "format=yuvj420p[out0]");
}

TEST(RotationFilter, FollowsTheDisplayMatrix) {
  struct Case { double angle; bool flipH, flipV; const char* filter; };
  // Quarter turns become transpose filters and a half turn two flips. An angle such as 30 needs
  // the general rotate filter, which takes radians, hence the factor PI/180. A flip on top of a
  // quarter turn selects a transpose variant instead of adding a second filter.
  const Case cases[] = {
      {90, false, false, "transpose=clock"},   {-90, false, false, "transpose=cclock"},
      {180, false, false, "hflip,vflip"},      {0, false, false, ""},
      {30, false, false, "rotate=30.000000*PI/180"},
      {90, true, false, "transpose=cclock_flip"}, {0, false, true, "vflip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.angle) + (c.flipH ? " h" : "") + (c.flipV ? " v" : ""));
    AVFormatContext* context = avformat_alloc_context();
    AVStream* stream = avformat_new_stream(context, nullptr);
    // Allocated with av_malloc because the stream takes over the block once it is attached, and
    // freeing the context later releases it with FFmpeg's own allocator.
    auto* m = static_cast<int32_t*>(av_malloc(9 * sizeof(int32_t)));
    av_display_rotation_set(m, c.angle);
    av_display_matrix_flip(m, c.flipH, c.flipV);
    ASSERT_TRUE(ffmpeg::addStreamSideData(stream, AV_PKT_DATA_DISPLAYMATRIX,
                                          reinterpret_cast<uint8_t*>(m), 9 * sizeof(int32_t)));
    EXPECT_EQ(rotationFilter(stream), c.filter);
    avformat_free_context(context);
  }
  AVFormatContext* context = avformat_alloc_context();
  // A stream without a display matrix needs no filter.
  EXPECT_EQ(rotationFilter(avformat_new_stream(context, nullptr)), "");
  avformat_free_context(context);
}

TEST_F(FrameDecoderTest, RefusesFilesWithoutFootage) {
  const std::string text = (folder_ / "notes.mp4").string();
  std::ofstream(text) << "just some words, not a video\n";
  const std::string cover = (folder_ / "song.mp3").string();
  const std::string art = (folder_ / "art.png").string();
  testing::runFfmpeg("-f lavfi -i color=red:size=32x32 -frames:v 1 \"" + art + "\"");
  // The attached_pic flag marks the picture as cover art, so the file has a video stream but no
  // footage.
  testing::runFfmpeg("-f lavfi -i sine=duration=0.5 -i \"" + art +
                     "\" -map 0:a -map 1:v -c:v png -disposition:v attached_pic \"" + cover + "\"");
  const std::string concat = (folder_ / "joined.mp4").string();
  // The list names a clip that really exists beside it, so the refusal comes from the file being a
  // list and not from a missing target.
  std::ofstream(concat) << "ffconcat version 1.0\nfile 'plain.mp4'\n";
  struct Case { std::string path, message; };
  for (const Case& c :
       {Case{text, "Could not open " + text + ": Invalid data found when processing input"},
        Case{cover, cover + " has no decodable video track."},
        Case{concat, "Could not open " + concat +
                         ": it is a playlist or list of other files, which Quillane does not "
                         "follow."}}) {
    SCOPED_TRACE(c.path);
    try {
      FrameDecoder decoder(c.path, "[in]format=yuvj420p[out0]");
      ADD_FAILURE() << "opened";
    } catch (const IngestError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The second video track of a one-track clip does not exist.
  EXPECT_THROW(FrameDecoder(plain_, "[in]format=yuvj420p[out0]", 1, 1), IngestError);
}

TEST_F(FrameDecoderTest, BadGraphsAndEncoderSizes) {
  // Constructing the decoder with an unknown filter must not throw, as this line stands outside
  // the check; the error appears only in run.
  FrameDecoder decoder(plain_, "[in]nosuchfilter[out0]");
  EXPECT_THROW(decoder.run([](int, AVFrame*) { return true; }), IngestError);

  // An encoder refuses a picture of another size instead of reading past its rows.
  FrameDecoder sampler(plain_, "[in]format=yuvj420p[out0]");
  // The encoder expects 160x120 while the clip delivers 320x240, so the write has to return false
  // and leave no file behind.
  JpegEncoder small(160, 120, 40);
  sampler.run([&](int, AVFrame* picture) {
    EXPECT_FALSE(writeJpegFrame(small, picture, (folder_ / "wrong.jpg").string()));
    return false;
  });
  EXPECT_FALSE(std::filesystem::exists(folder_ / "wrong.jpg"));
}

}  // namespace
}  // namespace vesk
