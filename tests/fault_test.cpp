// Platform failures at every step: each device call an open, a completion or a close makes is
// failed in turn, found by recording what a clean run calls, so no step is left out.
#include <cstring>
#include <functional>

#include "support.h"

namespace zq::test {
namespace {

using scripted::Op;

std::size_t g_faults = 0;

class FaultFigures : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("fault injection: %zu platform failures injected\n", g_faults);
  }
};
const auto* const g_figures = ::testing::AddGlobalTestEnvironment(new FaultFigures);

std::int32_t ZQ_STDCALL Fill(void* data, std::uint32_t count) {
  std::memset(data, 0x42, count);
  return 0;
}

std::vector<std::uint8_t> g_received;
std::int32_t ZQ_STDCALL Take(const void* data, std::uint32_t count) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  g_received.insert(g_received.end(), p, p + count);
  return 0;
}

enum class Stream : std::uint8_t { Push, Pull, Capture };

struct Case {
  Stream stream;
  const char* name;
};

std::int32_t Open(Stream stream) {
  switch (stream) {
    case Stream::Push:
      return ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0);
    case Stream::Pull:
      return ZQ_SoundOutOpen(&Fill, 1, 16, 8000, 0);
    case Stream::Capture:
      return ZQ_SoundInOpen(&Take, 1, 16, 8000, 0);
  }
  return -1;
}

std::int32_t Close(Stream stream) {
  return stream == Stream::Capture ? ZQ_SoundInClose() : ZQ_SoundOutClose();
}

// One block through the stream: played (with audio stored first in push mode), or recorded.
bool Flow(Stream stream) {
  if (stream == Stream::Capture) {
    return scripted::CompleteIn(kBlockBytes, Bytes(kBlockBytes, 0x17));
  }
  if (stream == Stream::Push) {
    const std::vector<std::uint8_t> audio = Bytes(kBlockBytes, 0x33);
    ZQ_SoundOutSetData(audio.data(), kBlockBytes);
  }
  return scripted::CompleteOut();
}

// The device calls `action` makes, in order, each with how many of its kind came before it.
struct Step {
  Op op;
  int nth;
};
std::vector<Step> StepsOf(const std::function<void()>& action) {
  const std::size_t before = scripted::Calls().size();
  action();
  const std::vector<scripted::Call> calls = scripted::Calls();
  std::vector<Step> steps;
  for (std::size_t i = before; i < calls.size(); ++i) {
    int nth = 1;
    for (const Step& s : steps) {
      nth += s.op == calls[i].op ? 1 : 0;
    }
    steps.push_back({calls[i].op, nth});
  }
  return steps;
}

class FaultTest : public DeviceTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    g_received.clear();
  }

  // After a failure the stream opens again from nothing, and blocks flow.
  void ExpectUsable(Stream stream, bool checkFlow = true) {
    ASSERT_EQ(Open(stream), 0) << "the next open works";
    if (checkFlow) {
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Flow(stream)) << "block " << i;
      }
    }
    EXPECT_EQ(Close(stream), 0);
    EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
  }

  // A fresh device, the stream open with one block through it, and `step` failing from now.
  static void OpenFlowAndFail(Stream stream, const Step& step) {
    scripted::Reset();
    ASSERT_EQ(Open(stream), 0);
    ASSERT_TRUE(Flow(stream));
    scripted::Fail(step.op, kCode, step.nth);
    ++g_faults;
  }

  static std::string Describe(const Step& step) {
    return std::string(scripted::Name(step.op)) + " #" + std::to_string(step.nth);
  }

  static constexpr MMRESULT kCode = MMSYSERR_NODRIVER;  // 6: no code the library uses itself
};

TEST_P(FaultTest, EveryOpenStepFailingClosesReturnsItsCodeAndReleasesAll) {
  const Stream stream = GetParam().stream;
  const std::vector<Step> steps = StepsOf([&] { ASSERT_EQ(Open(stream), 0); });
  ASSERT_GE(steps.size(), stream == Stream::Capture ? 6U : 5U);
  Close(stream);
  for (const Step& step : steps) {
    SCOPED_TRACE(Describe(step));
    scripted::Reset();
    scripted::Fail(step.op, kCode, step.nth);
    ++g_faults;
    EXPECT_EQ(Open(stream), static_cast<std::int32_t>(kCode));
    EXPECT_EQ(scripted::Heap().liveBlocks, 0U) << "everything obtained is released";
    EXPECT_EQ(scripted::OpenDevices(), 0);
    EXPECT_EQ(scripted::QueuedOut() + scripted::QueuedIn(), 0U);
    if (stream != Stream::Capture) {
      const std::uint8_t byte = 0;
      EXPECT_EQ(ZQ_SoundOutSetData(&byte, 1), 1) << "closed";
    }
    ExpectUsable(stream);
  }
}

TEST_P(FaultTest, EveryCompletionStepFailingLeavesTheLibraryUsable) {
  const Stream stream = GetParam().stream;
  ASSERT_EQ(Open(stream), 0);
  ASSERT_TRUE(Flow(stream));
  const std::vector<Step> steps = StepsOf([&] { ASSERT_TRUE(Flow(stream)); });
  ASSERT_FALSE(steps.empty());
  Close(stream);
  for (const Step& step : steps) {
    SCOPED_TRACE(Describe(step));
    ASSERT_NO_FATAL_FAILURE(OpenFlowAndFail(stream, step));
    ASSERT_TRUE(Flow(stream));
    // A block the device refused leaves the circulation; the other one goes on.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(Flow(stream));
    }
    EXPECT_EQ(Close(stream), 0);
    EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
    EXPECT_EQ(scripted::QueuedOut() + scripted::QueuedIn(), 0U);
    ExpectUsable(stream);
  }
}

TEST_P(FaultTest, EveryCloseStepFailingLeavesNothingUnderTheDeviceAndTheNextOpenWorks) {
  const Stream stream = GetParam().stream;
  ASSERT_EQ(Open(stream), 0);
  ASSERT_TRUE(Flow(stream));
  const std::vector<Step> steps = StepsOf([&] { ASSERT_EQ(Close(stream), 0); });
  ASSERT_GE(steps.size(), 4U);
  for (const Step& step : steps) {
    SCOPED_TRACE(Describe(step));
    ASSERT_NO_FATAL_FAILURE(OpenFlowAndFail(stream, step));
    EXPECT_EQ(Close(stream), 0) << "close always succeeds";
    // A device that failed to close (or to hand its blocks back, so that close fails) may still
    // reach its blocks: the one block that holds them is kept. Any other failed step leaves
    // nothing held.
    const bool unclosed = step.op == Op::OutClose || step.op == Op::InClose ||
                          step.op == Op::OutReset || step.op == Op::InReset;
    EXPECT_EQ(scripted::Heap().liveBlocks, unclosed ? 1U : 0U);
    if (stream == Stream::Capture) {
      g_received.clear();
    } else {
      EXPECT_EQ(scripted::DebugLines(),
                (Lines{"ZQ_SoundOutClose enter.", "ZQ_SoundOutClose exit"}));
    }
    // The next stream works beside the old device, and its close gets the old one closed too.
    ExpectUsable(stream);
    EXPECT_EQ(scripted::OpenDevices(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, FaultTest,
                         ::testing::Values(Case{Stream::Push, "PlaybackPush"},
                                           Case{Stream::Pull, "PlaybackPull"},
                                           Case{Stream::Capture, "Capture"}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace zq::test
