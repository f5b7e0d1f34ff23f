// HidDevice's simulator backend against an in-process simulator host, over a real Unix socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/hid/sim_host.h"
#include "platform/hid/unix_socket.h"
#include "platform/win/debug_log.h"
#include "tests/support/test_support.h"

namespace qm::hid {
namespace {

using Bytes = std::vector<uint8_t>;
using qm::test::kWait;
// Window value handed to StartMonitor; each notice must carry it back unchanged as its window
// argument.
constexpr HidNotifyWindow kWindow = 0x77;
// Usage pairs listed in the fixture's filter, in this order; tests expect the command collection's
// notice before the data collection's notice.
const HidUsage kCommand{1, 0xFF01};
const HidUsage kData{0xFF00, 0xFF03};

// Records what the library thread hands out, and on which thread.
class Recorder {
 public:
  // One call of the notifier, with all four arguments copied so a test can compare them after the
  // library thread has moved on.
  struct Notice {
    HidNotifyWindow window;
    uint32_t message;
    uint64_t wParam;
    HidDeviceStateRecord record;
  };
  // One input report: the collection id and its own copy of the bytes, because the span is not
  // stored past the callback.
  struct Report {
    uint32_t collectionId;
    Bytes bytes;
  };

  // The lambda captures this, so the Recorder must outlive monitoring; it also notes the calling
  // thread, so tests can check which thread delivers.
  HidNotifier Notifier() {
    return [this](HidNotifyWindow window, uint32_t message, uint64_t wParam, const HidDeviceStateRecord& record) {
      std::lock_guard<std::mutex> guard(mutex_);
      notices_.push_back({window, message, wParam, record});
      threads_.insert(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // Forwards to Record, which tests also call directly from their own input callbacks so that
  // order is still recorded.
  HidInputCallback Callback() {
    return [this](uint32_t id, std::span<const uint8_t> report) { Record(id, report); };
  }
  void Record(uint32_t id, std::span<const uint8_t> report) {
    std::lock_guard<std::mutex> guard(mutex_);
    reports_.push_back({id, Bytes(report.begin(), report.end())});
    threads_.insert(std::this_thread::get_id());
    changed_.notify_all();
  }
  // Counts are cumulative: a plug gives 2 notices and the following unplug brings the total to 4.
  // A false result means kWait passed first, so the ASSERT fails instead of the test hanging.
  bool WaitNotices(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return notices_.size() >= count; });
  }
  bool WaitReports(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return reports_.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can read it while deliveries go on.
  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> guard(mutex_);
    return notices_;
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reports_;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_;
  }
  // The id of the opened collection with that usage pair, 0 when none.
  uint32_t IdOf(HidUsage usage) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Notice& n : notices_) {
      if (n.record.State == kCollectionOpened && n.record.UsagePair() == usage) return n.record.DeviceId;
    }
    return 0;
  }

 private:
  // One mutex guards all three containers, and the waits on changed_ use it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notice> notices_;
  std::vector<Report> reports_;
  std::set<std::thread::id> threads_;
};

using qm::test::WaitUntil;

// Members are built in declaration order: dir_ comes first because socket_ is a path inside it,
// and host_ needs socket_. slot_ comes from host_.AddDevice, so it must follow host_ and mouse_.
class SimBackend : public ::testing::Test {
 protected:
  SimBackend()
      : socket_((dir_.path() / "hidsim.sock").string()),
        host_(socket_),
        mouse_(std::make_shared<ScriptedDevice>()),
        slot_(host_.AddDevice(mouse_)),
        hid_(CreateSimHidDevice(socket_)) {
    // EXPECT rather than ASSERT, so a failed start reports the host's error text and the
    // constructor still finishes.
    std::string error;
    EXPECT_TRUE(host_.Start(&error)) << error;
    // The mouse's own collection is left out of the filter. Tests rely on this: one plug gives
    // exactly two notices, and mouse input is never delivered.
    HidDevice_SetDeviceFilter(*hid_, {0x2E97, 0x2003, {kCommand, kData}});
    HidDevice_SetInputCallback(*hid_, recorder_.Callback());
  }
  // Some tests have already stopped the monitor themselves, so this second StopMonitor must be
  // harmless.
  ~SimBackend() override { HidDevice_StopMonitor(*hid_); }

  // A zero return means monitoring did not start; every caller asserts that it is nonzero.
  uint32_t Start() { return HidDevice_StartMonitor(*hid_, kWindow, WM_HID_NOTIFY, recorder_.Notifier()); }
  // Starts monitoring with the mouse plugged in and waits for its two collections.
  void StartPlugged() {
    ASSERT_NE(Start(), 0u);
    // One test plugs the device before starting, and there the arrivals come from connecting, so
    // Plug is only called on an unplugged slot.
    if (!host_.IsPlugged(slot_)) {
      ASSERT_TRUE(host_.Plug(slot_));
    }
    // One notice for each filtered collection.
    ASSERT_TRUE(recorder_.WaitNotices(2));
    // These ids are the collection ids that later writes and reads use.
    command_ = recorder_.IdOf(kCommand);
    data_ = recorder_.IdOf(kData);
    ASSERT_NE(command_, 0u);
    ASSERT_NE(data_, 0u);
  }

  test::TempDir dir_;
  std::string socket_;
  SimHost host_;
  std::shared_ptr<ScriptedDevice> mouse_;
  size_t slot_;
  Recorder recorder_;
  std::unique_ptr<HidDevice> hid_;
  uint32_t command_ = 0;
  uint32_t data_ = 0;
};

// The device is already plugged when Start runs, so both notices must come from the initial
// enumeration.
TEST_F(SimBackend, CollectionsPresentAtStartAreReportedAsArrivals) {
  ASSERT_TRUE(host_.Plug(slot_));
  ASSERT_NE(Start(), 0u);
  ASSERT_TRUE(recorder_.WaitNotices(2));
  const auto notices = recorder_.Notices();
  ASSERT_EQ(notices.size(), 2u);  // the mouse collection is not in the filter
  const HidUsage expected[] = {kCommand, kData};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(notices[i].window, kWindow);
    EXPECT_EQ(notices[i].message, WM_HID_NOTIFY);
    EXPECT_EQ(notices[i].wParam, 1u);
    EXPECT_EQ(notices[i].record.State, kCollectionOpened);
    EXPECT_EQ(notices[i].record.UsagePair(), expected[i]);
    // The test requires a nonzero collection id in the record.
    EXPECT_NE(notices[i].record.CollectionId(), 0);
  }
  // Each collection gets its own id, even though both belong to one device.
  EXPECT_NE(notices[0].record.DeviceId, notices[1].record.DeviceId);
  // Notices come from the library's thread, never from the test's own thread.
  EXPECT_EQ(recorder_.Threads().count(std::this_thread::get_id()), 0u);
}

// Each step adds two notices, command first and then data, so after step k the total is 2(k+1).
TEST_F(SimBackend, PlugAndUnplugNoticesArriveInOrder) {
  ASSERT_NE(Start(), 0u);
  struct Step {
    bool plug;
    uint32_t state;
  } steps[] = {{true, kCollectionOpened}, {false, kCollectionClosed}, {true, kCollectionOpened},
               {false, kCollectionClosed}};
  size_t expected = 0;
  for (const Step& step : steps) {
    ASSERT_TRUE(step.plug ? host_.Plug(slot_) : host_.Unplug(slot_));
    expected += 2;
    ASSERT_TRUE(recorder_.WaitNotices(expected));
  }
  const auto notices = recorder_.Notices();
  ASSERT_EQ(notices.size(), 8u);
  for (size_t i = 0; i < notices.size(); ++i) {
    SCOPED_TRACE(i);
    // i / 2 picks the step: notices 0 and 1 come from the first plug (opened), notices 2 and 3
    // from the first unplug (closed), and so on.
    EXPECT_EQ(notices[i].record.State, steps[i / 2].state);
    EXPECT_EQ(notices[i].record.UsagePair(), i % 2 == 0 ? kCommand : kData);
  }
  // A removal names the ids its arrival gave; a new plug gets new ids.
  EXPECT_EQ(notices[2].record.DeviceId, notices[0].record.DeviceId);
  EXPECT_EQ(notices[3].record.DeviceId, notices[1].record.DeviceId);
  // Notice 4 is the second plug's command collection; its id differs from the first plug's.
  EXPECT_NE(notices[4].record.DeviceId, notices[0].record.DeviceId);
  // Every notice comes from the same thread.
  EXPECT_EQ(recorder_.Threads().size(), 1u);
}

TEST_F(SimBackend, WritesAndReadsReachTheDevice) {
  StartPlugged();
  const Bytes command = {0x07, 0x07, 0x01, 0, 0, 0, 0, 0};
  const Bytes row = {0x00, 0x01, 0x80, 0x00, 0x04, 0, 0, 0};
  const Bytes headset = {0xFF, 0xD5};
  // A success returns the number of bytes written; the three calls are recorded with the kinds
  // kReport, kData and kSend.
  EXPECT_EQ(HidDevice_WriteReport(*hid_, command_, command), 8);
  EXPECT_EQ(HidDevice_WriteData(*hid_, data_, row), 8);
  EXPECT_EQ(HidDevice_SendReport(*hid_, command_, headset), 2);

  // Refused before they reach the device: unknown collection, too long, empty.
  EXPECT_EQ(HidDevice_WriteReport(*hid_, 0xBEEF, command), -1);
  // Nine bytes are refused here, while the eight-byte command above was accepted.
  EXPECT_EQ(HidDevice_WriteReport(*hid_, command_, Bytes(9, 7)), -1);
  EXPECT_EQ(HidDevice_WriteData(*hid_, data_, Bytes{}), -1);
  // Written after the refused calls, so the log can show that none of them left an entry between
  // the valid writes.
  const Bytes last = {0x07, 0x03, 0x00};
  EXPECT_EQ(HidDevice_WriteReport(*hid_, command_, last), 3);

  // Only the four accepted writes reach the device, and the log comparison checks their order,
  // collection and kind.
  ASSERT_TRUE(mouse_->WaitForWrites(4, kWait));
  const std::vector<SimWriteRecord> expected = {
      {ScriptedDevice::kCommandCollection, SimWriteKind::kReport, command},
      {ScriptedDevice::kDataCollection, SimWriteKind::kData, row},
      {ScriptedDevice::kCommandCollection, SimWriteKind::kSend, headset},
      {ScriptedDevice::kCommandCollection, SimWriteKind::kReport, last},
  };
  EXPECT_EQ(mouse_->WriteLog(), expected);

  // The queued reply is 5 bytes long, so the read returns 5 and overwrites the first 5 bytes of
  // the buffer.
  mouse_->QueueReadReply(ScriptedDevice::kCommandCollection, {0x09, 0x02, 0xF0, 0x00, 0x00});
  Bytes buffer = {0x07, 0x84, 0x01, 0x28, 0, 0, 0, 0};
  EXPECT_EQ(HidDevice_ReadReport(*hid_, command_, buffer), 5);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{0x09, 0x02, 0xF0, 0x00, 0x00}));
  buffer = {0x07, 0x81, 0x01, 0, 0, 0, 0, 0};
  EXPECT_EQ(HidDevice_ReadReport(*hid_, command_, buffer), 8);  // nothing scripted: the id and zeros
  // The report id 0x07 is kept and the other seven bytes are zeroed.
  EXPECT_EQ(buffer, (Bytes{0x07, 0, 0, 0, 0, 0, 0, 0}));
  Bytes tooLong(9, 0x07);
  // A nine-byte buffer is refused, as it was for writes.
  EXPECT_EQ(HidDevice_ReadReport(*hid_, command_, tooLong), -1);
  EXPECT_EQ(HidDevice_ReadReport(*hid_, 0xBEEF, buffer), -1);
}

// The version is 0 while nothing is plugged, becomes the device's version after arrival, and
// returns to 0 after removal.
TEST_F(SimBackend, FirmwareVersionFollowsTheDevice) {
  mouse_->SetFirmwareVersion(0x0105);
  EXPECT_EQ(HidDevice_GetFirmwareVersion(*hid_), 0u);
  StartPlugged();
  EXPECT_EQ(HidDevice_GetFirmwareVersion(*hid_), 0x0105u);
  ASSERT_TRUE(host_.Unplug(slot_));
  // Four notices means two arrivals and two removals.
  ASSERT_TRUE(recorder_.WaitNotices(4));
  EXPECT_EQ(HidDevice_GetFirmwareVersion(*hid_), 0u);
}

// Report i carries its index big-endian in bytes 1 and 2; for example, i = 300 gives 0x01 and
// 0x2C.
TEST_F(SimBackend, InputReportsArriveInOrderOnOneLibraryThread) {
  StartPlugged();
  constexpr size_t kCount = 500;
  std::thread sender([&] {
    for (size_t i = 0; i < kCount; ++i) {
      const uint8_t report[] = {0x09, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0, 0, 0, 0};
      mouse_->SendInput(ScriptedDevice::kCommandCollection, report);
      if (i == kCount / 2) {
        const uint8_t move[] = {0x00, 0x01, 0x02, 0x03, 0x04};
        mouse_->SendInput(ScriptedDevice::kMouseCollection, move);  // not in the filter: never delivered
      }
    }
  });
  // The join makes sure every send has happened before the wait starts.
  sender.join();
  ASSERT_TRUE(recorder_.WaitReports(kCount));
  const auto reports = recorder_.Reports();
  ASSERT_EQ(reports.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(reports[i].collectionId, command_);
    ASSERT_EQ(reports[i].bytes.size(), 8u);
    // Rebuilds the index from bytes 1 and 2; a dropped or reordered report fails at the first
    // index where it shows.
    ASSERT_EQ(static_cast<size_t>(reports[i].bytes[1] << 8 | reports[i].bytes[2]), i);
  }
  const auto threads = recorder_.Threads();
  // Exactly one delivering thread, and it is not the test's thread.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// The pump sends without pause, so StopMonitor races real traffic.
TEST_F(SimBackend, NoCallbackRunsAfterStopReturns) {
  std::atomic<bool> stopReturned{false};
  std::atomic<int> late{0};
  std::atomic<int> delivered{0};
  HidDevice_SetInputCallback(*hid_, [&](uint32_t, std::span<const uint8_t>) {
    // A callback that starts after the flag is set counts as late.
    if (stopReturned) ++late;
    ++delivered;
  });
  StartPlugged();
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    const uint8_t report[] = {0x09, 1, 2, 3};
    while (pumping) mouse_->SendInput(ScriptedDevice::kCommandCollection, report);
  });
  // Waiting for 50 deliveries makes sure delivery is running before the stop.
  EXPECT_TRUE(WaitUntil([&] { return delivered >= 50; }));
  HidDevice_StopMonitor(*hid_);
  // Set right after StopMonitor returns, so any callback seen from here on is one that ran after
  // the stop.
  stopReturned = true;
  const int atStop = delivered;
  // Gives a stray callback time to show up before the counts are compared.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  pumping = false;
  pump.join();
  EXPECT_EQ(late, 0);
  // The delivered count must not have grown since the stop.
  EXPECT_EQ(delivered, atStop);
  const Bytes command = {0x07, 0x03, 0x00};
  EXPECT_EQ(HidDevice_WriteReport(*hid_, command_, command), -1);  // the collections closed with the monitor
}

TEST_F(SimBackend, StopFromTheCallbackEndsDelivery) {
  std::atomic<int> delivered{0};
  HidDevice_SetInputCallback(*hid_, [&](uint32_t, std::span<const uint8_t>) {
    // StopMonitor is called from inside the callback on the third report; if that blocked, the
    // test would hang.
    if (++delivered == 3) HidDevice_StopMonitor(*hid_);
  });
  StartPlugged();
  const uint8_t report[] = {0x09, 1};
  // Twenty reports are sent, but only the first three may be delivered.
  for (int i = 0; i < 20; ++i) mouse_->SendInput(ScriptedDevice::kCommandCollection, report);
  ASSERT_TRUE(WaitUntil([&] { return delivered >= 3; }));
  HidDevice_StopMonitor(*hid_);  // joins the thread the callback told to end
  EXPECT_EQ(delivered, 3);
}

TEST_F(SimBackend, ReadFromTheCallbackKeepsLaterReportsInOrder) {
  // The test thread reads these only after WaitReports, whose lock orders them after the
  // callback's writes made under the Recorder's mutex.
  int32_t readResult = 0;
  Bytes readBytes(8, 0);
  HidDevice_SetInputCallback(*hid_, [&](uint32_t id, std::span<const uint8_t> report) {
    // Only the first report (byte 1 is 0) reads synchronously from inside the callback.
    if (report[1] == 0) {
      readBytes = {0x07, 0x84, 0x01, 0x28, 0, 0, 0, 0};
      readResult = HidDevice_ReadReport(*hid_, command_, readBytes);
    }
    recorder_.Record(id, report);
  });
  StartPlugged();
  // The reply is queued before any input, so it is waiting when the first callback reads.
  mouse_->QueueReadReply(ScriptedDevice::kCommandCollection, {0x09, 0xAA, 0xBB});
  for (uint8_t i = 0; i < 40; ++i) {
    const uint8_t report[] = {0x09, i};
    mouse_->SendInput(ScriptedDevice::kCommandCollection, report);
  }
  ASSERT_TRUE(recorder_.WaitReports(40));
  EXPECT_EQ(readResult, 3);
  EXPECT_EQ(Bytes(readBytes.begin(), readBytes.begin() + 3), (Bytes{0x09, 0xAA, 0xBB}));
  const auto reports = recorder_.Reports();
  // Byte 1 matches its position, so the read's reply neither took a report's place nor reordered
  // the reports after it.
  for (size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i].bytes[1], i);
}

TEST_F(SimBackend, ALostHostClosesEveryCollection) {
  StartPlugged();
  // Stopping the host drops the connection, and both announced collections must then be closed.
  host_.Stop();
  ASSERT_TRUE(recorder_.WaitNotices(4));
  const auto notices = recorder_.Notices();
  EXPECT_EQ(notices[2].record.State, kCollectionClosed);
  EXPECT_EQ(notices[3].record.State, kCollectionClosed);
  EXPECT_EQ(HidDevice_GetFirmwareVersion(*hid_), 0u);
}

// With no listener at the path, StartMonitor returns 0 and writes are refused. StopMonitor is
// still called and must cope.
TEST(SimBackendWithoutHost, MonitoringDoesNotStart) {
  test::TempDir dir;
  auto hid = CreateSimHidDevice((dir.path() / "nobody.sock").string());
  EXPECT_EQ(HidDevice_StartMonitor(*hid, 1, WM_HID_NOTIFY, nullptr), 0u);
  const Bytes command = {0x07, 0x03};
  EXPECT_EQ(HidDevice_WriteReport(*hid, 1, command), -1);
  HidDevice_StopMonitor(*hid);
}

// A host played by the test, to send what a real host never would.
TEST(SimBackendAgainstAFakeHost, RefusesMalformedFramesAndKeepsGoing) {
  test::TempDir dir;
  const std::string path = (dir.path() / "fake.sock").string();
  std::string error;
  // The test listens on the socket itself and plays the host byte by byte.
  const int listener = ListenUnixSocket(path, &error);
  ASSERT_GE(listener, 0) << error;
  // Collects the debug log text, which is checked at the end for one message per refusal.
  win::DebugCapture debug;
  Recorder recorder;
  auto hid = CreateSimHidDevice(path);
  // An empty usage list; the test still expects the announced collection's arrival notice.
  HidDevice_SetDeviceFilter(*hid, {0x2E97, 0x2003, {}});
  HidDevice_SetInputCallback(*hid, recorder.Callback());
  ASSERT_NE(HidDevice_StartMonitor(*hid, 1, WM_HID_NOTIFY, recorder.Notifier()), 0u);
  // Blocks until the agent's connection is accepted.
  const int host = accept(listener, nullptr, nullptr);
  ASSERT_GE(host, 0);

  auto send = [&](const Bytes& bytes) { ASSERT_TRUE(SendAll(host, bytes)); };
  // A frame is a four-byte little-endian length followed by its body; this one is length 1 with
  // type byte 0x7F.
  send({1, 0, 0, 0, 0x7F});                                 // unknown type
  send({3, 0, 0, 0, 0x02, 1, 0});                           // truncated removal
  // Announces device 5 with one collection, whose input reports are 4 bytes long.
  send(EncodeSimFrame(SimArrived{5, 0x2E97, 0x2003, 1, {{{1, 0xFF01}, 4, 4, 0}}}));
  send(EncodeSimFrame(SimInput{5, 0, {9, 1, 2, 3, 4}}));  // longer than the collection's 4 bytes
  send(EncodeSimFrame(SimInput{6, 0, {9, 1}}));             // a device never announced
  send(EncodeSimFrame(SimInput{5, 3, {9, 1}}));             // a collection it does not have
  // The only valid input report; it reaches the callback although refused frames came before it.
  send(EncodeSimFrame(SimInput{5, 0, {9, 7}}));
  ASSERT_TRUE(recorder.WaitReports(1));
  ASSERT_TRUE(recorder.WaitNotices(1));
  EXPECT_EQ(recorder.Reports()[0].bytes, (Bytes{9, 7}));

  send({0, 0, 0, 0});  // a zero length: the stream can no longer be trusted
  // After the bad length the agent gives up the stream and closes the announced collection.
  ASSERT_TRUE(recorder.WaitNotices(2));
  EXPECT_EQ(recorder.Notices()[1].record.State, kCollectionClosed);
  HidDevice_StopMonitor(*hid);
  // Still one report, so nothing after the bad length was delivered.
  EXPECT_EQ(recorder.Reports().size(), 1u);
  const std::string text = debug.Text();
  // One log message per kind of refusal, in the agent's own wording.
  EXPECT_NE(text.find("frame refused: unknown frame type"), std::string::npos) << text;
  EXPECT_NE(text.find("frame refused: truncated frame"), std::string::npos) << text;
  EXPECT_NE(text.find("input report of 5 bytes refused"), std::string::npos) << text;
  EXPECT_NE(text.find("malformed frame length"), std::string::npos) << text;
  close(host);
  close(listener);
}

// A second client that breaks the protocol must not stop the host from serving the agent.
TEST_F(SimBackend, TheHostSurvivesAMisbehavingAgent) {
  ASSERT_TRUE(host_.Plug(slot_));
  std::string error;
  const int rogue = ConnectUnixSocket(socket_, &error);
  ASSERT_GE(rogue, 0) << error;
  // Three bad frames: a write to a device that doesn't exist, an unknown type, and a length too
  // large to accept.
  ASSERT_TRUE(SendAll(rogue, EncodeSimFrame(SimWrite{999, 0, SimWriteKind::kReport, {7}})));  // no such device
  ASSERT_TRUE(SendAll(rogue, Bytes{1, 0, 0, 0, 0x55}));                                      // no such type
  ASSERT_TRUE(SendAll(rogue, Bytes{0xFF, 0xFF, 0xFF, 0xFF}));                                // broken length
  // The host drops the rogue (its end reads as closed) and goes on serving the agent.
  uint8_t byte;
  // Reads until the host closes its end, which shows the rogue was dropped.
  while (recv(rogue, &byte, 1, 0) > 0) {
  }
  close(rogue);
  StartPlugged();  // plugged already: arrivals come from the connect
  const Bytes command = {0x07, 0x07, 0x01};
  EXPECT_EQ(HidDevice_WriteReport(*hid_, command_, command), 3);
  ASSERT_TRUE(mouse_->WaitForWrites(1, kWait));
  // The rogue's write to device 999 was not logged, so the log holds only the agent's write.
  EXPECT_EQ(mouse_->WriteLog().size(), 1u);
}

}  // namespace
}  // namespace qm::hid
