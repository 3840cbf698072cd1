/*
 * Simulates the wave services in memory, so that playback and capture move only when a test asks.
 * The wave functions near the end forward to shared helpers, which look a device up by handle,
 * apply any scripted failure, change its queue and header flags, and log the call. A header enters
 * a device's queue through waveOutWrite or waveInAddBuffer and leaves it through CompleteOut,
 * CompleteIn or a reset, each of which sends the completion message. One process-wide State holds
 * all of this under one mutex. Completion handlers and hooks run after that mutex is released,
 * because it is not recursive and they may call back in.
 */
#include "wave/scripted/scripted_device.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "frame/frame.h"

namespace zq::scripted {
namespace {

// One open device. Its own address serves as the handle given to the caller, so the object must
// stay where it is until it is closed; the map holds it by unique_ptr for that.
struct Device {
  bool output = true;
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  std::vector<WAVEHDR*> queue;  // a few headers: a vector keeps its storage from block to block
  bool started = false;
  std::uint64_t serial = 0;  // order of opening
  // Completions being delivered outside the lock: a close waits for them, as a platform sends
  // nothing for a device once its close has returned.
  int inFlight = 0;
  bool closeTried = false;  // a close was called for it, even one that failed
};

// An action set by After. It counts down the calls of its operation and fires on the one that
// brings `remaining` to zero.
struct Hook {
  Op op;
  int remaining;
  std::function<void()> action;
};

struct PendingFailure {
  Op op;
  int remaining;
  MMRESULT code;
};

// Everything the simulated device remembers. The plain fields are guarded by `lock`; the atomics
// are read without it, so a handler can ask for the time or the queue figure at any moment.
struct State {
  std::mutex lock;
  std::map<const void*, std::unique_ptr<Device>> devices;
  std::vector<Call> calls;
  std::vector<PendingFailure> failures;
  // The blocks heard since the last take are the first heardCount; those behind them are
  // buffers kept for the next blocks, so that a long run obtains no memory per block.
  std::vector<std::vector<std::uint8_t>> heard;
  std::size_t heardCount = 0;
  std::vector<std::string> lines;  // the first lineCount; the rest are kept for their storage
  std::size_t lineCount = 0;
  std::vector<DWORD> sleeps;
  std::function<void(DWORD)> onSleep;
  // Moves only through AdvanceTime and Reset. The addition wraps at 32 bits like the clock it
  // stands in for, so callers should compare differences.
  std::atomic<DWORD> clockMs{0};  // read by completion handlers: no lock
  std::atomic<std::uint32_t> mostQueuedUs{kQueuedMs * 1000};  // the same
  std::atomic<std::uint32_t> queuedUs{kQueuedMs * 1000};
  // Holds the sizes asked for, not the page-rounded ones. Reset leaves this list alone, because
  // the blocks are still held by their owners and will be released later.
  std::vector<std::pair<void*, std::size_t>> blocks;  // live blocks and their sizes (a few)
  std::size_t allocations = 0;
  int failAllocation = 0;
  bool keepRecords = true;
  bool keepCalls = true;
  bool bindAtPrepare = false;
  std::map<const WAVEHDR*, const char*> bound;  // header -> lpData when it was prepared
  std::vector<Hook> hooks;
  std::function<void(const char*)> onDebugLine;
  // Handles are added on open and not removed on close. As a handle is an address, a device opened
  // after a close can get the same value again.
  std::vector<const void*> opened;
  std::uint64_t serial = 0;
  std::uint64_t newest[2] = {0, 0};  // serial of the last device opened, input and output
  std::condition_variable idle;      // a device's completions being delivered dropped to none
};

// Built on first use, which the language makes thread-safe, so a wave call made during static
// initialisation elsewhere still finds it ready.
State& S() {
  static State state;
  return state;
}

// Ends what CompleteOut or CompleteIn began by raising inFlight. The device is looked up afresh,
// as a Reset made by the handler may have dropped it. All waiters are woken because closes of
// different devices share the one condition variable.
void EndDelivery(const void* handle) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  const auto it = s.devices.find(handle);
  if (it != s.devices.end()) {
    --it->second->inFlight;
  }
  s.idle.notify_all();
}

// Header flags are read by the library from other threads, so they are changed atomically.
void SetFlags(WAVEHDR* header, DWORD set, DWORD clear) {
  // The load and store are two steps, not one exchange, so callers must hold the state lock to
  // keep writers from overlapping. The release store publishes what was written to the header
  // before it, such as dwBytesRecorded. For example, a prepared and queued header (0x12) that
  // completes becomes (0x12 & ~0x10) | 0x01 = 0x03: prepared and done.
  std::atomic_ref<DWORD> flags(header->dwFlags);
  flags.store((flags.load(std::memory_order_relaxed) & ~clear) | set, std::memory_order_release);
}

DWORD Flags(WAVEHDR* header) {
  return std::atomic_ref<DWORD>(header->dwFlags).load(std::memory_order_acquire);
}

// Counts the call against any failure set for it; true when this call is the one to fail.
bool TakeFailure(State& s, Op op, MMRESULT& code) {
  bool failing = false;
  // Every entry for the operation counts down, even after one has fired, so several can be pending
  // together. With one failure set for the next write and another for the second, the first call
  // takes them from 1 and 2 to 0 and 1 and fails; the second call then fails with the other code.
  for (PendingFailure& f : s.failures) {
    if (f.op == op && --f.remaining == 0) {
      failing = true;
      code = f.code;
    }
  }
  if (failing) {
    std::erase_if(s.failures, [](const PendingFailure& f) { return f.remaining <= 0; });
  }
  return failing;
}

// Takes the action due after this call of `op`, if any; run it once the lock is let go.
std::function<void()> TakeHook(State& s, Op op) {
  std::function<void()> action;
  for (Hook& h : s.hooks) {
    if (h.op == op && h.remaining > 0 && --h.remaining == 0) {
      action = std::move(h.action);
    }
  }
  std::erase_if(s.hooks, [](const Hook& h) { return h.remaining <= 0; });
  return action;
}

void RunHook(const std::function<void()>& action) {
  if (action) {
    action();
  }
}

// Must run after the call's work and before the lock is released, so that the logged flags are the
// resulting ones and the log keeps the order in which calls took effect.
void Record(State& s, Op op, const void* handle, const WAVEHDR* header, MMRESULT result) {
  Call call{};
  call.op = op;
  call.handle = handle;
  call.header = header;
  if (header != nullptr) {
    call.data = header->lpData;
    call.length = header->dwBufferLength;
    call.flags = std::atomic_ref<const DWORD>(header->dwFlags).load(std::memory_order_acquire);
  }
  call.result = result;
  if (s.keepRecords && s.keepCalls) {
    s.calls.push_back(call);
  }
}

// A handle of the other direction is treated as unknown, so passing an input handle to an output
// call yields MMSYSERR_INVALHANDLE. The pointer stays good only while the lock is held or the
// device is otherwise kept from closing.
Device* Find(State& s, const void* handle, bool output) {
  auto it = s.devices.find(handle);
  if (it == s.devices.end() || it->second->output != output) {
    return nullptr;
  }
  return it->second.get();
}

// Casts the integer back to the handler's function type. `Handle` must be the type the handler was
// declared with, as calling through a different function type is undefined. Call it without the
// lock.
template <typename Handle>
void Deliver(DWORD_PTR callback, const void* handle, UINT message, DWORD_PTR instance,
             WAVEHDR* header) {
  using Proc = void(CALLBACK*)(Handle, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
  reinterpret_cast<Proc>(callback)(static_cast<Handle>(const_cast<void*>(handle)), message,
                                   instance, reinterpret_cast<DWORD_PTR>(header), 0);
}

// Opens a device, fills in the caller's handle and then sends the open message on the same thread.
// The format must not be null, and the callback must be a real function address, for it is called
// without a check. The device id and flags are only logged.
template <typename Handle>
MMRESULT Open(Op op, bool output, Handle* device, const WAVEFORMATEX* format, UINT deviceId,
              DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  State& s = S();
  std::unique_lock guard(s.lock);
  MMRESULT code = MMSYSERR_NOERROR;
  Call call{};
  call.op = op;
  call.format = *format;
  call.deviceId = deviceId;
  call.openFlags = flags;
  // A scripted failure leaves the caller's handle untouched, uses no serial number and returns
  // before TakeHook, so it does not count towards an After action for the opener.
  if (TakeFailure(s, op, code)) {
    call.result = code;
    s.calls.push_back(call);
    return code;
  }
  auto dev = std::make_unique<Device>();
  dev->output = output;
  dev->callback = callback;
  dev->instance = instance;
  dev->serial = ++s.serial;
  dev->queue.reserve(64);  // the most headers the library queues: no growth while it plays
  // Makes this the device that an unnamed completion goes to. Closing it does not hand that role
  // back to an older one.
  s.newest[output ? 1 : 0] = dev->serial;
  const void* handle = dev.get();
  s.devices.emplace(handle, std::move(dev));
  s.opened.push_back(handle);
  *device = static_cast<Handle>(const_cast<void*>(handle));
  call.handle = handle;
  s.calls.push_back(call);
  const std::function<void()> hook = TakeHook(s, op);
  // The caller's handle is already written and the device already listed, so the open message's
  // handler and the hook can both use the device, though the opener has not returned yet.
  guard.unlock();
  Deliver<Handle>(callback, handle, output ? WOM_OPEN : WIM_OPEN, instance, nullptr);
  RunHook(hook);
  return MMSYSERR_NOERROR;
}

MMRESULT QueueLocked(Op op, bool output, const void* handle, WAVEHDR* header,
                     std::function<void()>& hook);

MMRESULT Prepare(Op op, bool output, const void* handle, WAVEHDR* header) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  MMRESULT code = MMSYSERR_NOERROR;
  if (!TakeFailure(s, op, code)) {
    if (Find(s, handle, output) == nullptr) {
      code = MMSYSERR_INVALHANDLE;
    } else {
      // Tested before the flag is set below; afterwards the header would look prepared and the
      // address would not be noted. Preparing it again while prepared keeps the first address,
      // even if lpData has moved since.
      if (s.bindAtPrepare && (Flags(header) & WHDR_PREPARED) == 0) {
        s.bound[header] = header->lpData;
      }
      SetFlags(header, WHDR_PREPARED, 0);
    }
  }
  Record(s, op, handle, header, code);
  return code;
}

// Fails with WAVERR_STILLPLAYING while the header is queued, leaving its flags and bound address
// as they were. A header that was not prepared is accepted and simply stays so.
MMRESULT Unprepare(Op op, bool output, const void* handle, WAVEHDR* header) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  MMRESULT code = MMSYSERR_NOERROR;
  if (!TakeFailure(s, op, code)) {
    if (Find(s, handle, output) == nullptr) {
      code = MMSYSERR_INVALHANDLE;
    } else if ((Flags(header) & WHDR_INQUEUE) != 0) {
      code = WAVERR_STILLPLAYING;
    } else {
      SetFlags(header, 0, WHDR_PREPARED);
      s.bound.erase(header);
    }
  }
  Record(s, op, handle, header, code);
  return code;
}

// Splits the work so that QueueLocked has released the lock before the hook runs. A hook may
// therefore complete the very header just queued, before the library sees the write return.
MMRESULT Queue(Op op, bool output, const void* handle, WAVEHDR* header) {
  std::function<void()> hook;
  const MMRESULT code = QueueLocked(op, output, handle, header, hook);
  RunHook(hook);
  return code;
}

MMRESULT QueueLocked(Op op, bool output, const void* handle, WAVEHDR* header,
                     std::function<void()>& hook) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  // Taken before the outcome is known, so writes and added buffers that fail also count towards an
  // After action.
  hook = TakeHook(s, op);
  MMRESULT code = MMSYSERR_NOERROR;
  if (!TakeFailure(s, op, code)) {
    Device* dev = Find(s, handle, output);
    if (dev == nullptr) {
      code = MMSYSERR_INVALHANDLE;
    } else if ((Flags(header) & WHDR_PREPARED) == 0) {
      code = WAVERR_UNPREPARED;
    } else if ((Flags(header) & WHDR_INQUEUE) != 0) {
      code = WAVERR_STILLPLAYING;
    } else {
      if (!output) {
        // Clears the count left from the buffer's previous use, so a buffer reset before it is
        // filled comes back with zero bytes recorded.
        header->dwBytesRecorded = 0;
      }
      SetFlags(header, WHDR_INQUEUE, WHDR_DONE);
      dev->queue.push_back(header);
    }
  }
  Record(s, op, handle, header, code);
  return code;
}

// Returns every queued header to the handler in queue order, as done. It also stops an input
// device, which must be started again before CompleteIn will fill anything.
template <typename Handle>
MMRESULT ResetDevice(Op op, bool output, const void* handle) {
  State& s = S();
  std::unique_lock guard(s.lock);
  MMRESULT code = MMSYSERR_NOERROR;
  std::vector<WAVEHDR*> returned;
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  if (!TakeFailure(s, op, code)) {
    Device* dev = Find(s, handle, output);
    if (dev == nullptr) {
      code = MMSYSERR_INVALHANDLE;
    } else {
      // Emptying the queue in one step, before any handler runs, means that headers queued again
      // from a handler land in the new queue and are not returned a second time by this reset.
      returned.swap(dev->queue);
      dev->started = false;
      callback = dev->callback;
      instance = dev->instance;
      // All headers are marked before the first message goes out, so a handler may at once requeue
      // or unprepare any of them, not just the one it was sent.
      for (WAVEHDR* header : returned) {
        SetFlags(header, WHDR_DONE, WHDR_INQUEUE);
      }
    }
  }
  Record(s, op, handle, nullptr, code);
  guard.unlock();
  for (WAVEHDR* header : returned) {
    Deliver<Handle>(callback, handle, output ? WOM_DONE : WIM_DATA, instance, header);
  }
  return code;
}

// Closes only a device whose queue is empty; with headers still queued it answers
// WAVERR_STILLPLAYING, so callers reset first. The close message follows once the device has left
// the map, so calls made with the handle from its handler find no device.
template <typename Handle>
MMRESULT Close(Op op, bool output, const void* handle) {
  State& s = S();
  std::unique_lock guard(s.lock);
  MMRESULT code = MMSYSERR_NOERROR;
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  // Marked before the scripted failure is applied, so a close that fails still stops unnamed
  // completions for this device. It can then be completed only by handle.
  if (Device* tried = Find(s, handle, output); tried != nullptr) {
    tried->closeTried = true;
  }
  if (!TakeFailure(s, op, code)) {
    Device* dev = Find(s, handle, output);
    if (dev == nullptr) {
      code = MMSYSERR_INVALHANDLE;
    } else if (!dev->queue.empty()) {
      code = WAVERR_STILLPLAYING;
    } else {
      callback = dev->callback;
      instance = dev->instance;
      // The wait releases the lock, which lets EndDelivery take it and lower the count. A close
      // made from inside a handler that CompleteOut or CompleteIn is running for the same device
      // would wait for itself and never return.
      s.idle.wait(guard, [dev] { return dev->inFlight == 0; });
      s.devices.erase(handle);
    }
  }
  Record(s, op, handle, nullptr, code);
  guard.unlock();
  // The callback is copied only on the success path, so a nonzero value here means the device was
  // really closed.
  if (callback != 0) {
    Deliver<Handle>(callback, handle, output ? WOM_CLOSE : WIM_CLOSE, instance, nullptr);
  }
  return code;
}

// Serves input start and stop, which only flip the flag. Buffers queued before a stop stay queued
// and can be filled after the next start.
MMRESULT Simple(Op op, bool output, const void* handle, bool start) {
  State& s = S();
  std::unique_lock guard(s.lock);
  MMRESULT code = MMSYSERR_NOERROR;
  if (!TakeFailure(s, op, code)) {
    Device* dev = Find(s, handle, output);
    if (dev == nullptr) {
      code = MMSYSERR_INVALHANDLE;
    } else {
      dev->started = start;
    }
  }
  Record(s, op, handle, nullptr, code);
  const std::function<void()> hook = TakeHook(s, op);
  guard.unlock();
  RunHook(hook);
  return code;
}

// The device of the kind opened last, unless a close was tried for it; or the one named.
Device* Pick(State& s, bool output, const void* named, const void*& handle) {
  // An unnamed request matches by serial number and not by position, because the map is ordered by
  // address. If the newest device was closed, nothing matches, even when older ones remain open.
  for (auto& [key, dev] : s.devices) {
    if (dev->output == output &&
        (named != nullptr ? key == named
                          : dev->serial == s.newest[output ? 1 : 0] && !dev->closeTried)) {
      handle = key;
      return dev.get();
    }
  }
  return nullptr;
}

// Takes the oldest queued header of that device.
bool TakeOldest(State& s, bool output, const void* named, WAVEHDR*& header, const void*& handle,
                DWORD_PTR& callback, DWORD_PTR& instance) {
  Device* dev = Pick(s, output, named, handle);
  // Input buffers fill only on a started device, while output needs no start: a written block can
  // complete at once.
  if (dev == nullptr || dev->queue.empty() || (!output && !dev->started)) {
    return false;
  }
  header = dev->queue.front();
  dev->queue.erase(dev->queue.begin());
  callback = dev->callback;
  instance = dev->instance;
  return true;
}

}  // namespace

// The table is indexed by the enumerator's value, so it must keep the order of Op: InOpen, for
// instance, is 6 and gives the seventh entry. A new operation needs its name at the same place.
const char* Name(Op op) {
  static constexpr const char* kNames[] = {
      "waveOutOpen",     "waveOutPrepareHeader", "waveOutUnprepareHeader",
      "waveOutWrite",    "waveOutReset",         "waveOutClose",
      "waveInOpen",      "waveInPrepareHeader",  "waveInUnprepareHeader",
      "waveInAddBuffer", "waveInStart",          "waveInStop",
      "waveInReset",     "waveInClose"};
  return kNames[static_cast<int>(op)];
}

void Reset() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  // Open devices vanish without a close message, and their queued headers are not returned and
  // keep their flags. The serial counter runs on, so later devices never match the zeroed `newest`
  // entries by accident.
  s.devices.clear();
  s.calls.clear();
  s.failures.clear();
  s.heardCount = 0;  // the buffers behind the count are kept for the next run
  s.lineCount = 0;
  s.sleeps.clear();
  s.onSleep = nullptr;
  s.clockMs.store(0);
  s.mostQueuedUs.store(kQueuedMs * 1000);
  s.queuedUs.store(kQueuedMs * 1000);
  s.allocations = 0;
  s.failAllocation = 0;
  s.keepRecords = true;
  s.keepCalls = true;
  s.bindAtPrepare = false;
  s.bound.clear();
  s.hooks.clear();
  s.onDebugLine = nullptr;
  s.opened.clear();
  s.newest[0] = 0;
  s.newest[1] = 0;
}

void ClearFailures() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.failures.clear();
}

void CancelAfter() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.hooks.clear();
}

void KeepRecords(bool keep) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.keepRecords = keep;
}

void KeepCalls(bool keep) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.keepCalls = keep;
}

// Adds to the failures already pending instead of replacing them; each one counts from the moment
// it is set.
void Fail(Op op, MMRESULT code, int nth) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.failures.push_back({op, nth, code});
}

// Returns a copy, so the caller can walk the log while other threads go on adding to it.
std::vector<Call> Calls() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  return s.calls;
}

std::vector<Op> Ops() {
  std::vector<Op> ops;
  for (const Call& call : Calls()) {
    ops.push_back(call.op);
  }
  return ops;
}

int Count(Op op) {
  const std::vector<Op> ops = Ops();
  return static_cast<int>(std::count(ops.begin(), ops.end(), op));
}

bool CompleteOut() { return CompleteOut(nullptr); }

bool CompleteOut(const void* device) {
  State& s = S();
  std::unique_lock guard(s.lock);
  WAVEHDR* header = nullptr;
  const void* handle = nullptr;
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  if (!TakeOldest(s, true, device, header, handle, callback, instance)) {
    return false;
  }
  const char* data = header->lpData;
  if (s.bindAtPrepare) {
    // Falls back to the current lpData for a header prepared before binding was turned on, as no
    // address was noted for it.
    const auto bound = s.bound.find(header);
    data = bound != s.bound.end() ? bound->second : data;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (s.keepRecords) {
    // Grows only when no kept buffer is left. With three buffers held and the count taken back to
    // 0, the next block is copied into heard[0] and reuses its storage.
    if (s.heardCount == s.heard.size()) {
      s.heard.emplace_back();
    }
    s.heard[s.heardCount++].assign(bytes, bytes + header->dwBufferLength);
  }
  // Comes after the copy, because once the header reads as done the library may refill its bytes.
  SetFlags(header, WHDR_DONE, WHDR_INQUEUE);
  // Raised while the lock is still held, so a close cannot slip in between taking the header and
  // delivering it. The lookup cannot fail here, as the device was found under this same hold of
  // the lock.
  ++Find(s, handle, true)->inFlight;
  guard.unlock();
  Deliver<HWAVEOUT>(callback, handle, WOM_DONE, instance, header);
  EndDelivery(handle);
  return true;
}

std::vector<const void*> Opened() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  return s.opened;
}

void BindAtPrepare(bool bind) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.bindAtPrepare = bind;
}

void After(Op op, std::function<void()> action, int nth) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.hooks.push_back({op, nth, std::move(action)});
}

void OnDebugLine(std::function<void(const char*)> action) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.onDebugLine = std::move(action);
}

bool CompleteIn(std::uint32_t recorded, std::span<const std::uint8_t> bytes) {
  State& s = S();
  std::unique_lock guard(s.lock);
  WAVEHDR* header = nullptr;
  const void* handle = nullptr;
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  if (!TakeOldest(s, false, nullptr, header, handle, callback, instance)) {
    return false;
  }
  // With no bytes given, the buffer keeps its old contents. The copy stops at the buffer's length,
  // but `recorded` is stored as given: 480 bytes offered to a 320-byte buffer copy 320, whatever
  // count is reported.
  if (!bytes.empty()) {
    std::memcpy(header->lpData, bytes.data(),
                std::min<std::size_t>(bytes.size(), header->dwBufferLength));
  }
  header->dwBytesRecorded = recorded;
  SetFlags(header, WHDR_DONE, WHDR_INQUEUE);
  ++Find(s, handle, false)->inFlight;
  guard.unlock();
  Deliver<HWAVEIN>(callback, handle, WIM_DATA, instance, header);
  EndDelivery(handle);
  return true;
}

std::size_t QueuedOut() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  std::size_t n = 0;
  // Sums over all output devices still in the map, including those whose close failed.
  for (auto& [key, dev] : s.devices) {
    n += dev->output ? dev->queue.size() : 0;
  }
  return n;
}

std::size_t QueuedIn() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  std::size_t n = 0;
  for (auto& [key, dev] : s.devices) {
    n += dev->output ? 0 : dev->queue.size();
  }
  return n;
}

int OpenDevices() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  return static_cast<int>(s.devices.size());
}

std::vector<std::vector<std::uint8_t>> Heard() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  // Stops at heardCount, as the buffers behind it hold bytes from earlier runs.
  return {s.heard.begin(), s.heard.begin() + static_cast<std::ptrdiff_t>(s.heardCount)};
}

std::vector<std::string> DebugLines() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  return {s.lines.begin(), s.lines.begin() + static_cast<std::ptrdiff_t>(s.lineCount)};
}

std::size_t HeardCount() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  return s.heardCount;
}

bool TakeHeardBlock(const std::function<bool(const std::vector<std::uint8_t>&)>& same) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  // `same` runs under the lock, so it must not call the wave functions or this interface. It is
  // not asked unless exactly one block was heard; the count is cleared in every case, so unmatched
  // blocks are forgotten too.
  const bool one = s.heardCount == 1 && same(s.heard[0]);
  s.heardCount = 0;
  return one;
}

bool DebugLinesAre(std::span<const char* const> expected) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  // The four-iterator form also compares lengths, so a missing or extra line gives false. Text is
  // compared by content, not by pointer.
  return std::equal(s.lines.begin(), s.lines.begin() + static_cast<std::ptrdiff_t>(s.lineCount),
                    expected.begin(), expected.end());
}

void ForgetDebugLines() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.lineCount = 0;
}

void ForgetCalls() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.calls.clear();
}

std::vector<DWORD> Sleeps() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  return s.sleeps;
}

HeapCounts Heap() {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  HeapCounts counts{s.blocks.size(), 0, s.allocations};
  for (const auto& [block, size] : s.blocks) {
    counts.liveBytes += size;
  }
  return counts;
}

void OnSleep(std::function<void(DWORD)> action) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  s.onSleep = std::move(action);
}

void AdvanceTime(DWORD milliseconds) { S().clockMs.fetch_add(milliseconds); }

void SetMostQueued(std::uint32_t microseconds) { S().mostQueuedUs.store(microseconds); }
void SetQueued(std::uint32_t microseconds) { S().queuedUs.store(microseconds); }

void FailAllocation(int nth) {
  State& s = S();
  const std::scoped_lock guard(s.lock);
  // Replaces any countdown still running, unlike Fail, and 0 cancels it.
  s.failAllocation = nth;
}

}  // namespace zq::scripted

// The wave services, as the library calls them.
using zq::scripted::Op;

MMRESULT waveOutOpen(LPHWAVEOUT device, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags) {
  return zq::scripted::Open(Op::OutOpen, true, device, format, deviceId, callback, instance, flags);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT /*size*/) {
  return zq::scripted::Prepare(Op::OutPrepare, true, device, header);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT /*size*/) {
  return zq::scripted::Unprepare(Op::OutUnprepare, true, device, header);
}
MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT /*size*/) {
  return zq::scripted::Queue(Op::OutWrite, true, device, header);
}
MMRESULT waveOutReset(HWAVEOUT device) {
  // The handle type is spelled out because the helper receives a plain pointer and cannot deduce
  // which handler signature to call.
  return zq::scripted::ResetDevice<HWAVEOUT>(Op::OutReset, true, device);
}
MMRESULT waveOutClose(HWAVEOUT device) {
  return zq::scripted::Close<HWAVEOUT>(Op::OutClose, true, device);
}
MMRESULT waveInOpen(LPHWAVEIN device, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags) {
  return zq::scripted::Open(Op::InOpen, false, device, format, deviceId, callback, instance, flags);
}
MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT /*size*/) {
  return zq::scripted::Prepare(Op::InPrepare, false, device, header);
}
MMRESULT waveInUnprepareHeader(HWAVEIN device, LPWAVEHDR header, UINT /*size*/) {
  return zq::scripted::Unprepare(Op::InUnprepare, false, device, header);
}
MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT /*size*/) {
  return zq::scripted::Queue(Op::InAddBuffer, false, device, header);
}
MMRESULT waveInStart(HWAVEIN device) {
  return zq::scripted::Simple(Op::InStart, false, device, true);
}
MMRESULT waveInStop(HWAVEIN device) {
  return zq::scripted::Simple(Op::InStop, false, device, false);
}
MMRESULT waveInReset(HWAVEIN device) {
  return zq::scripted::ResetDevice<HWAVEIN>(Op::InReset, false, device);
}
MMRESULT waveInClose(HWAVEIN device) {
  return zq::scripted::Close<HWAVEIN>(Op::InClose, false, device);
}

void OutputDebugStringA(LPCSTR text) {
  std::function<void(const char*)> action;
  {
    auto& s = zq::scripted::S();
    const std::scoped_lock guard(s.lock);
    if (s.lineCount == s.lines.size()) {
      s.lines.emplace_back();
    }
    s.lines[s.lineCount++].assign(text);
    // Copied so that it can run without the lock: the action may then call back in, or replace
    // itself through OnDebugLine while running.
    action = s.onDebugLine;
  }
  if (action) {
    action(text);
  }
}

void Sleep(DWORD milliseconds) {
  std::function<void(DWORD)> action;
  {
    auto& s = zq::scripted::S();
    const std::scoped_lock guard(s.lock);
    s.sleeps.push_back(milliseconds);
    action = s.onSleep;
  }
  if (action) {
    action(milliseconds);
  }
  std::this_thread::yield();  // time passes only when a test says so; let other threads run
}

DWORD timeGetTime() { return zq::scripted::S().clockMs.load(); }

namespace zq::wave {

// Rounds the size up to whole pages, as aligned_alloc expects a multiple of the alignment: 5000
// bytes give (5000 + 4095) / 4096 = 2 pages, or 8192 bytes. Only successful requests are counted.
void* Allocate(std::size_t bytes) noexcept {
  auto& s = scripted::S();
  const std::scoped_lock guard(s.lock);
  // Zero means no failure is due. Set to 2, the first request lowers it to 1 and succeeds, the
  // second reaches 0 and returns null, and later ones succeed again.
  if (s.failAllocation > 0 && --s.failAllocation == 0) {
    return nullptr;
  }
  // Blocks start on a 4 KiB page, as a platform's allocator gives large blocks: the benchmarks
  // compare copies into the ring with copies into storage placed alike.
  void* block = std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096);
  if (block != nullptr) {
    s.blocks.emplace_back(block, bytes);
    ++s.allocations;
  }
  return block;
}

void Release(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  auto& s = scripted::S();
  const std::scoped_lock guard(s.lock);
  const auto it = std::find_if(s.blocks.begin(), s.blocks.end(),
                               [block](const auto& live) { return live.first == block; });
  // The last entry fills the gap, which avoids shifting the rest; the order of the list carries no
  // meaning.
  if (it != s.blocks.end()) {
    *it = s.blocks.back();
    s.blocks.pop_back();
  }
  std::free(block);
}

// Takes no lock, so completion handlers can call it freely. The handle is only tested for null:
// every open device gets the same figure.
std::uint32_t QueuedMicroseconds(HWAVEOUT device) noexcept {
  const auto& s = scripted::S();
  return device == nullptr ? s.mostQueuedUs.load() : s.queuedUs.load();
}

}  // namespace zq::wave
