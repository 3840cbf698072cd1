// The PCM record built from the openers' arguments, and the result of every export in every
// state of its stream.
#include "frame/frame.h"

#include <climits>

#include "support.h"

namespace zq::test {
namespace {

// The first three members are the opener's arguments at full 32-bit width, so a case can pass a
// count or depth too large for the record; the other four are the expected fields after narrowing.
struct FormatCase {
  std::int32_t channels;
  std::int32_t bits;
  std::uint32_t rate;
  WORD nChannels;
  WORD wBits;
  WORD blockAlign;
  DWORD avgBytes;
};

class PcmFormatTest : public ::testing::TestWithParam<FormatCase> {};

// The rate is expected back unchanged in every case, while the block size and average rate are
// derived values and can truncate or wrap.
TEST_P(PcmFormatTest, FieldsFollowTheArguments) {
  const FormatCase& c = GetParam();
  const PcmFormat f = MakePcmFormat(c.channels, c.bits, c.rate);
  EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(f.nChannels, c.nChannels);
  EXPECT_EQ(f.wBitsPerSample, c.wBits);
  EXPECT_EQ(f.nSamplesPerSec, c.rate);
  EXPECT_EQ(f.nBlockAlign, c.blockAlign);
  EXPECT_EQ(f.nAvgBytesPerSec, c.avgBytes);
  EXPECT_EQ(f.cbSize, 0);
}

// Block size is channels x bits / 8, and the average rate is the already narrowed block size x
// rate. For 0x20018 bits the low half is 24, so 2 x 24 / 8 = 6 and 6 x 48000 = 288000. At 4 bits
// the block size truncates to 0, which makes the average rate 0 too. In the wrapping case 32 x
// (2^32 - 1) leaves 2^32 - 32, or 0xFFFFFFE0.
INSTANTIATE_TEST_SUITE_P(
    Formats, PcmFormatTest,
    ::testing::Values(FormatCase{1, 16, 8000, 1, 16, 2, 16000},
                      FormatCase{2, 16, 8000, 2, 16, 4, 32000},
                      FormatCase{1, 12, 8000, 1, 12, 1, 8000},  // 12 / 8 truncates to 1
                      FormatCase{1, 4, 8000, 1, 4, 0, 0},
                      FormatCase{0x10001, 16, 8000, 1, 16, 2, 16000},  // low 16 bits only
                      FormatCase{2, 0x20018, 48000, 2, 24, 6, 288000},
                      // 65 535 x 65 535 does not fit a signed 32-bit value: it reads as
                      // -131 071, / 8 is -16 383, whose low 16 bits are 49 153.
                      FormatCase{65535, 65535, 1, 65535, 65535, 49153, 49153},
                      FormatCase{-1, -1, 2, 65535, 65535, 49153, 98306},
                      // the average rate wraps modulo 2^32
                      FormatCase{8, 32, 0xFFFFFFFFU, 8, 32, 32, 0xFFFFFFE0U},
                      FormatCase{0, 16, 8000, 0, 16, 0, 0}));

// Each export, in each state, answers with its result code.
TEST_F(DeviceTest, ExportsAnswerWhileBothStreamsAreClosed) {
  const std::uint8_t byte = 0;
  EXPECT_EQ(ZQ_SoundOutSetData(&byte, 1), 1);
  EXPECT_EQ(ZQ_SoundOutClearBuf(), 1);
  EXPECT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(ZQ_SoundInClose(), 0);
  // Capture without a host function is refused before the device is touched, which the empty call
  // list below confirms.
  EXPECT_EQ(ZQ_SoundInOpen(nullptr, 1, 16, 8000, 0), 1);
  EXPECT_TRUE(scripted::Calls().empty()) << "no device call without an open";
}

std::int32_t ZQ_STDCALL IgnoreIn(const void*, std::uint32_t) { return 0; }

TEST_F(DeviceTest, EitherStreamWorksWithoutTheOther) {
  ASSERT_EQ(ZQ_SoundInOpen(&IgnoreIn, 1, 16, 8000, 0), 0);
  EXPECT_EQ(ZQ_SoundOutClearBuf(), 1);
  EXPECT_EQ(ZQ_SoundInOpen(&IgnoreIn, 1, 16, 8000, 0), 1) << "capture already open";
  ASSERT_EQ(ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0), 0);
  // A second open is answered differently by the two streams: capture refuses with 1, playback
  // reports success.
  EXPECT_EQ(ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0), 0) << "playback already open";
  EXPECT_EQ(ZQ_SoundInClose(), 0);
  const std::uint8_t byte = 0;
  // Storing still succeeds here because closing capture leaves playback open.
  EXPECT_EQ(ZQ_SoundOutSetData(&byte, 1), 0);
  EXPECT_EQ(ZQ_SoundOutClearBuf(), 0);
  EXPECT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(scripted::OpenDevices(), 0);
}

TEST_F(DeviceTest, BothOpenersPassTheSameFormatToTheDevice) {
  // Only the low 16 bits of 0x10002 count, giving 2 channels, 2 x 16 / 8 = 4 bytes a block and 4 x
  // 8000 = 32000 bytes a second.
  ASSERT_EQ(ZQ_SoundOutOpen(nullptr, 0x10002, 16, 8000, 12345), 0);
  ASSERT_EQ(ZQ_SoundInOpen(&IgnoreIn, 0x10002, 16, 8000, 12345), 0);
  int opens = 0;
  for (const scripted::Call& call : scripted::Calls()) {
    if (call.op == scripted::Op::OutOpen || call.op == scripted::Op::InOpen) {
      ++opens;
      EXPECT_EQ(call.deviceId, WAVE_MAPPER);
      EXPECT_EQ(call.openFlags, CALLBACK_FUNCTION);
      EXPECT_EQ(call.format.nChannels, 2);
      EXPECT_EQ(call.format.nBlockAlign, 4);
      EXPECT_EQ(call.format.nAvgBytesPerSec, 32000U);
    }
  }
  // Without this count the loop would pass even if no open had been recorded.
  EXPECT_EQ(opens, 2);
}

}  // namespace
}  // namespace zq::test
