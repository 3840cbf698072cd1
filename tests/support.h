// Shared pieces of the tests over the scripted wave device.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "wave/scripted/scripted_device.h"
#include "zqsound.h"

namespace zq::test {

// Every test starts with both streams closed, a fresh device and nothing held, and must end
// with nothing held.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_SoundOutClose();
    ZQ_SoundInClose();
    scripted::Reset();
  }
  void TearDown() override {
    ZQ_SoundOutClose();
    ZQ_SoundInClose();
    EXPECT_EQ(scripted::Heap().liveBlocks, 0U) << "storage left after close";
    EXPECT_EQ(scripted::OpenDevices(), 0) << "a device left open after close";
  }
};

inline std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t value) {
  return std::vector<std::uint8_t>(count, value);
}

// Bytes whose value is their position in a stream, so that any window shows where it came from.
inline std::vector<std::uint8_t> Numbered(std::uint64_t from, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>((from + i) * 7 % 251);
  }
  return bytes;
}

using Lines = std::vector<std::string>;

}  // namespace zq::test
