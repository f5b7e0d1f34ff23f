// The USB stream's shell: construction and Init (callback object, thread), the format table, node
// lookup, packets per millisecond from the descriptors, the valid-alternate-settings check, and the
// four stream classes.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "driver/common/KTL/DspLimiter.h"
#include "driver/fake/fake_device.h"
#include "driver/new_object.h"
#include "driver/topo_node.h"
#include "driver/usb/uac2_stream.h"
#include "driver/usb/usb_device.h"
#include "platform/kernel/pool_check.h"
#include "platform/kernel/timer.h"

namespace {

// Pool tag that every object this test allocates is charged to, so the kernel checks can tell
// these allocations apart.
constexpr ULONG kTestTag = PoolTag("Test");

// An IUsbDevice over a configuration descriptor made by the test; SubmitUrb goes to a handler.
class StubUsbDevice : public IUsbDevice, public CUnknown {
 public:
  // Takes the descriptor bytes by value and keeps them for the device's lifetime, because
  // GetConfigurationDescriptor hands out a pointer straight into this vector.
  explicit StubUsbDevice(std::vector<uint8_t> configuration, bool highSpeed)
      : CUnknown(nullptr), configuration_(std::move(configuration)), highSpeed_(highSpeed) {
    // Writes the vector's length into bytes 2 and 3, low byte first (the configuration
    // descriptor's total-length field), so a parser walks exactly the bytes the test built and no
    // further.
    configuration_[2] = static_cast<uint8_t>(configuration_.size());
    configuration_[3] = static_cast<uint8_t>(configuration_.size() >> 8);
  }
  DECLARE_STD_UNKNOWN()

  PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
  }
  USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return nullptr; }
  BYTE GetControlInterfaceNumber() override { return 0; }
  NTSTATUS SetDeviceReady(BOOLEAN) override { return STATUS_SUCCESS; }
  NTSTATUS CallLowerDriver(PIRP) override { return STATUS_NOT_SUPPORTED; }
  // With no handler installed every URB fails with STATUS_NOT_SUPPORTED, so only tests that set
  // submit see any device traffic.
  NTSTATUS SubmitUrb(PURB urb) override { return submit ? submit(urb) : STATUS_NOT_SUPPORTED; }
  // Always reports frame 1234, giving callers a fixed bus time.
  NTSTATUS QueryBusTime(PULONG frame) override {
    *frame = 1234;
    return STATUS_SUCCESS;
  }
  PIRP AllocateIrp() override { return IoAllocateIrp(2, FALSE); }
  NTSTATUS FreeIrp(PIRP irp) override {
    IoFreeIrp(irp);
    return STATUS_SUCCESS;
  }
  BYTE IsHighSpeed() override { return highSpeed_; }
  BOOLEAN CheckPortStatus() override { return FALSE; }
  BOOLEAN CyclePort() override { return TRUE; }
  PDEVICE_OBJECT GetLowerDeviceObject() override { return nullptr; }
  // Counts streams that hold the device; a test can check it is back to 0 after a refused start.
  LONG AddStreamRef() override { return ++streams; }
  LONG ReleaseStreamRef() override { return --streams; }
  NTSTATUS IdentifyDevice() override { return STATUS_SUCCESS; }

  // Handler for SubmitUrb, set per test; it may fill the URB's buffer and length to fake a device
  // reply.
  std::function<NTSTATUS(PURB)> submit;
  LONG streams = 0;

 private:
  std::vector<uint8_t> configuration_;
  bool highSpeed_;
};

// Answers IUnknown and IUsbDevice with this object and leaves every other interface to CUnknown.
NTSTATUS StubUsbDevice::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IUsbDevice))
    return AnswerInterface(object, static_cast<IUsbDevice*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// A configuration with streaming interface 1: setting 0 without endpoints, then one setting per
// endpoint given as {bmAttributes, bInterval} (a feedback endpoint first when asked).
std::vector<uint8_t> StreamingConfiguration(const std::vector<std::pair<uint8_t, uint8_t>>& endpoints,
                                            bool feedbackFirst = false) {
  std::vector<uint8_t> b = {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,
                            0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
                            0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00};
  uint8_t alternate = 1;
  for (auto [attributes, interval] : endpoints) {
    b.insert(b.end(), {0x09, 0x04, 0x01, alternate++, static_cast<uint8_t>(feedbackFirst ? 2 : 1), 0x01, 0x02, 0x00, 0x00});
    b.insert(b.end(), {0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00});
    if (feedbackFirst) b.insert(b.end(), {0x07, 0x05, 0x81, 0x11, 0x04, 0x00, 0x04});
    b.insert(b.end(), {0x07, 0x05, 0x01, attributes, 0xC4, 0x00, interval});
  }
  return b;
}

// Fixture that owns at most one stub device at a time and builds streams bound to it.
class UsbStreamShellTest : public qm::kernel::KernelCheckedTest {
 protected:
  void TearDown() override {
    // A test that already released the device must set device_ to null, or it would be released
    // twice here.
    if (device_) device_->NonDelegatingRelease();
    while (qm::kernel::RunningSystemThreadCount() > 0) std::this_thread::yield();
    // The base teardown runs only once no system thread is still running, since a stream's thread
    // can outlive the test body briefly.
    KernelCheckedTest::TearDown();
  }
  // Replaces device_ without releasing the previous one, so a caller that builds a second device
  // must release the first.
  StubUsbDevice* Device(std::vector<uint8_t> configuration, bool highSpeed) {
    device_ = NewCountedObject<StubUsbDevice>(NonPagedPool, kTestTag, std::move(configuration), highSpeed);
    return device_;
  }
  // Passes a null outer unknown, then the class's own constructor arguments (interface number,
  // terminal id and, for UAC2, a clock id).
  template <class T, class... Args>
  T* NewStream(ULONG direction, Args... args) {
    T* stream = NewCountedObject<T>(NonPagedPool, kTestTag, nullptr, args...);
    EXPECT_NE(stream, nullptr);
    // Init runs with a null device when the test made none, which is enough for tests that never
    // read descriptors.
    EXPECT_EQ(stream->Init(direction, device_ ? static_cast<IUsbDevice*>(device_) : nullptr), STATUS_SUCCESS);
    return stream;
  }
  // Goes through IUsbStream to pick one Release among the stream's several interfaces.
  static void Release(CUsbStream* stream) { static_cast<IUsbStream*>(stream)->Release(); }

  StubUsbDevice* device_ = nullptr;
};

TEST_F(UsbStreamShellTest, InitMakesACallbackObjectThatGoesWithTheStreamAndAThreadThatEndsWithIt) {
  CUac1RenderStream* stream = NewStream<CUac1RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 7u);
  ASSERT_NE(stream->StreamCallbackObject(), nullptr);
  ASSERT_NE(stream->ThreadObject(), nullptr);
  // The worker thread must run at the stream's own priority, not the creator's.
  EXPECT_EQ(KeQueryPriorityThread(stream->ThreadObject()), USB_STREAM_THREAD_PRIORITY);
  // Exactly one system thread exists per initialized stream; the fixture started none before this.
  EXPECT_EQ(qm::kernel::RunningSystemThreadCount(), 1u);
  EXPECT_EQ(stream->GetDirection(), ENGINE_DIRECTION_RENDER);
  EXPECT_EQ(stream->InterfaceNumber(), 1u);
  EXPECT_EQ(stream->TerminalId(), 7u);
  // A freshly initialized stream starts idle and with the default milliseconds per transfer; no
  // client has changed them yet.
  EXPECT_EQ(stream->MsPerTransfer(), USB_STREAM_MS_PER_TRANSFER);
  EXPECT_EQ(stream->RunState(), USB_STREAM_IDLE);
  ASSERT_NE(stream->Limiter(), nullptr);
  EXPECT_TRUE(stream->Limiter()->allocated());

  // Not permanent: nobody can open it by name, and it leaves with the stream.
  WCHAR name[64];
  // Builds the callback name from this stream's address in the same pattern, so the lookup targets
  // this stream's object.
  RtlStringCchPrintfW(name, 64, u"\\Callback\\CyclicControlAddr%p", stream);
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  PCALLBACK_OBJECT opened = nullptr;
  // Create is FALSE here, so the call only opens an existing object and fails when no permanent
  // object has that name.
  EXPECT_EQ(ExCreateCallback(&opened, &attributes, FALSE, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);

  // Every interface answers; anything else does not.
  PVOID out = nullptr;
  for (REFIID iid : {IID_IUnknown, IID_IStreamEngine, IID_IUsbStream, IID_IUsbStreamContent}) {
    ASSERT_EQ(static_cast<IUsbStream*>(stream)->QueryInterface(iid, &out), STATUS_SUCCESS);
    static_cast<IUnknown*>(out)->Release();
  }
  // An unsupported interface yields STATUS_INVALID_PARAMETER rather than a no-interface status.
  EXPECT_EQ(static_cast<IUsbStream*>(stream)->QueryInterface(IID_IUsbDevice, &out), STATUS_INVALID_PARAMETER);

  Release(stream);
  // Checked right after Release, so dropping the last reference ends the thread before Release
  // returns.
  EXPECT_EQ(qm::kernel::RunningSystemThreadCount(), 0u);
}

TEST_F(UsbStreamShellTest, FourStreamClassesConstruct) {
  CUsbStream* streams[] = {
      NewStream<CUac1RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 2u),
      NewStream<CUac1CaptureStream>(ENGINE_DIRECTION_CAPTURE, 2u, 3u),
      NewStream<CUac2RenderStream>(ENGINE_DIRECTION_RENDER, 3u, 4u, 9u),
      NewStream<CUac2CaptureStream>(ENGINE_DIRECTION_CAPTURE, 4u, 5u, 10u),
  };
  // 0 is render and 1 is capture, matching the directions passed to Init above.
  const ULONG directions[] = {0, 1, 0, 1};
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(streams[i]->GetDirection(), directions[i]);
    EXPECT_EQ(streams[i]->InterfaceNumber(), i + 1);
    EXPECT_EQ(streams[i]->TerminalId(), i + 2);
    EXPECT_EQ(streams[i]->MsPerTransfer(), 10u);
  }
  // The UAC2 classes take one more constructor argument and expose it as the clock id; the UAC1
  // classes have none.
  EXPECT_EQ(static_cast<CUac2RenderStream*>(streams[2])->ClockId(), 9u);
  EXPECT_EQ(static_cast<CUac2CaptureStream*>(streams[3])->ClockId(), 10u);
  // Four live streams mean four threads, one each.
  EXPECT_EQ(qm::kernel::RunningSystemThreadCount(), 4u);
  for (CUsbStream* s : streams) Release(s);
}

TEST_F(UsbStreamShellTest, FormatTableFindsTheAlternateSetting) {
  CUac1RenderStream* stream = NewStream<CUac1RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 0u);
  EngineFormat f16 = FakeFormat(48000, 16, 2);
  EngineFormat f24 = FakeFormat(48000, 24, 2);
  EngineFormat f44 = FakeFormat(44100, 16, 2);
  ASSERT_EQ(stream->AddFormat(&f16, 1), STATUS_SUCCESS);
  ASSERT_EQ(stream->AddFormat(&f24, 2), STATUS_SUCCESS);
  // A second format may map to an alternate setting that is already used; each entry is kept,
  // giving three.
  ASSERT_EQ(stream->AddFormat(&f44, 1), STATUS_SUCCESS);
  EXPECT_EQ(stream->FormatTableCount(), 3u);
  EXPECT_EQ(stream->GetFormatCount(), 3u);

  ULONG setting = 99;
  // Setting starts at 99 so a lookup that left it untouched would show.
  EXPECT_EQ(stream->FindAlternateSetting(&f24, &setting), STATUS_SUCCESS);
  EXPECT_EQ(setting, 2u);
  EXPECT_EQ(stream->FindAlternateSetting(&f44, &setting), STATUS_SUCCESS);
  EXPECT_EQ(setting, 1u);

  // Extensible formats compare their first cbSize + 18 bytes: a difference beyond them matches.
  EngineFormat trimmed = FakeFormat(32000, 16, 2);
  // 6 + 18 = 24 compared bytes: the 18-byte base header, the 2-byte valid-bits field and the
  // 4-byte channel mask, ending just before SubFormat.
  trimmed.Format.cbSize = 6;  // up to the channel mask
  ASSERT_EQ(stream->AddFormat(&trimmed, 3), STATUS_SUCCESS);
  EngineFormat beyond = trimmed;
  // Data1 lies past byte 24, so the lookup below still finds setting 3.
  beyond.SubFormat.Data1 = 0x1234;
  EXPECT_EQ(stream->FindAlternateSetting(&beyond, &setting), STATUS_SUCCESS);
  EXPECT_EQ(setting, 3u);
  // The mask lies inside the 24 bytes, so one flipped bit makes every entry differ.
  beyond.dwChannelMask ^= 1;
  EXPECT_EQ(stream->FindAlternateSetting(&beyond, &setting), STATUS_INVALID_PARAMETER);
  // A cbSize past the 40 bytes reads no further than the format.
  EngineFormat oversized = f24;
  // The comparison stops at the 40-byte format; cbSize is itself inside those bytes, and 0xFFFF
  // matches no stored entry, so the lookup is refused without reading past the end.
  oversized.Format.cbSize = 0xFFFF;
  EXPECT_EQ(stream->FindAlternateSetting(&oversized, &setting), STATUS_INVALID_PARAMETER);
  // A plain format matches on tag, channels, rate and bits: an extensible entry's tag is its
  // SubFormat's first word, so a plain PCM request finds the PCM entry and a float one does not.
  EngineFormat plain = f16;
  plain.Format.wFormatTag = WAVE_FORMAT_PCM;
  plain.Format.cbSize = 0;
  // Reset to 99 so the success below must actually write 1, from the 48000/16/2 entry.
  setting = 99;
  EXPECT_EQ(stream->FindAlternateSetting(&plain, &setting), STATUS_SUCCESS);
  EXPECT_EQ(setting, 1u);
  plain.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  EXPECT_EQ(stream->FindAlternateSetting(&plain, &setting), STATUS_INVALID_PARAMETER);
  // No entry has a 96000 rate, so the lookup fails even though every other field matches.
  EngineFormat other = FakeFormat(96000, 16, 2);
  EXPECT_EQ(stream->FindAlternateSetting(&other, &setting), STATUS_INVALID_PARAMETER);
  // A null result pointer and a null format are each refused before any table search.
  EXPECT_EQ(stream->FindAlternateSetting(&f16, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stream->FindAlternateSetting(nullptr, &setting), STATUS_INVALID_PARAMETER);
  Release(stream);
}

TEST_F(UsbStreamShellTest, PlainFormatsMatchOnTagChannelsRateAndBits) {
  CUac1RenderStream* stream = NewStream<CUac1RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 0u);
  EngineFormat plain = FakeFormat(48000, 16, 2);
  plain.Format.wFormatTag = WAVE_FORMAT_PCM;
  plain.Format.cbSize = 0;
  plain.dwChannelMask = 0x3;
  ASSERT_EQ(stream->AddFormat(&plain, 4), STATUS_SUCCESS);
  EngineFormat asked = plain;
  // nAvgBytesPerSec and dwChannelMask both differ from the stored entry, yet it still matches,
  // because a plain format compares only tag, channels, rate and bits.
  asked.Format.nAvgBytesPerSec = 1;  // not compared
  asked.dwChannelMask = 0;
  ULONG setting = 0;
  EXPECT_EQ(stream->FindAlternateSetting(&asked, &setting), STATUS_SUCCESS);
  EXPECT_EQ(setting, 4u);
  // Changing one of the compared fields, here channels 2 to 1, is enough to miss.
  asked.Format.nChannels = 1;
  EXPECT_EQ(stream->FindAlternateSetting(&asked, &setting), STATUS_INVALID_PARAMETER);
  Release(stream);
}

TEST_F(UsbStreamShellTest, FindNodeGivesTheLastNodeWithTheId) {
  CUac1CaptureStream* stream = NewStream<CUac1CaptureStream>(ENGINE_DIRECTION_CAPTURE, 1u, 0u);
  PTOPONODE node = nullptr;
  // On an empty list the lookup fails and leaves the out pointer null.
  EXPECT_EQ(stream->FindNode(5, &node), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(node, nullptr);
  auto* a = NewCountedObject<CTopoNode>(NonPagedPool, kTestTag, nullptr, 5u, 1u);
  auto* b = NewCountedObject<CTopoNode>(NonPagedPool, kTestTag, nullptr, 6u, 1u);
  ASSERT_EQ(stream->AddNode(a), STATUS_SUCCESS);
  ASSERT_EQ(stream->AddNode(b), STATUS_SUCCESS);
  EXPECT_EQ(stream->FindNode(6, &node), STATUS_SUCCESS);
  EXPECT_EQ(node, static_cast<PTOPONODE>(b));
  EXPECT_EQ(stream->FindNode(5, &node), STATUS_SUCCESS);
  EXPECT_EQ(node, static_cast<PTOPONODE>(a));
  // A null out pointer is refused even when a node with the id exists.
  EXPECT_EQ(stream->FindNode(5, nullptr), STATUS_INVALID_PARAMETER);
  // The test holds its own references to both nodes and drops them before the stream, which keeps
  // the stream's own.
  static_cast<ITopoNode*>(a)->Release();
  static_cast<ITopoNode*>(b)->Release();
  Release(stream);
}

TEST_F(UsbStreamShellTest, PacketsPerMillisecondFromTheDataEndpoint) {
  // Settings 1..7: isochronous with bInterval 1, 2, 3, 4, 5 and 0, then an interrupt endpoint.
  const std::vector<std::pair<uint8_t, uint8_t>> endpoints = {{0x05, 1}, {0x09, 2}, {0x0D, 3}, {0x01, 4},
                                                              {0x01, 5}, {0x01, 0}, {0x03, 1}};
  // One row per bus speed, checked against the same descriptors.
  struct Case {
    bool highSpeed;
    ULONG expected[9];  // settings 0..8 (0 and 8 have no data endpoint)
  };
  // At high speed packets per millisecond is 8 >> (bInterval - 1): 1 gives 8, 2 gives 4, 3 gives
  // 2, 4 gives 1, while 5 (one packet every 2 ms) and 0 give 0. Settings 0 and 8 (no data
  // endpoint) and 7 (interrupt) give 1.
  const Case cases[] = {
      {true, {1, 8, 4, 2, 1, 0, 0, 1, 1}},
      {false, {1, 1, 0, 0, 0, 0, 0, 1, 1}},  // one packet a frame: only bInterval 1 is served
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.highSpeed ? "high speed" : "full speed");
    // Each round builds a fresh device and stream, so one speed's results cannot leak into the
    // other.
    Device(StreamingConfiguration(endpoints), c.highSpeed);
    CUac1RenderStream* stream = NewStream<CUac1RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 0u);
    for (ULONG setting = 0; setting < 9; ++setting)
      EXPECT_EQ(stream->PacketsPerMillisecond(setting), c.expected[setting]) << "setting " << setting;
    Release(stream);
    device_->NonDelegatingRelease();
    // Cleared so TearDown does not release this device a second time.
    device_ = nullptr;
  }
}

TEST_F(UsbStreamShellTest, PacketsPerMillisecondSkipsTheFeedbackEndpoint) {
  Device(StreamingConfiguration({{0x05, 2}}, true), true);
  CUac2RenderStream* stream = NewStream<CUac2RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 0u, 0u);
  // Setting 1's data endpoint has bInterval 2, giving 8 >> 1 = 4 at high speed; the feedback
  // endpoint ahead of it is passed over, not measured.
  EXPECT_EQ(stream->PacketsPerMillisecond(1), 4u);
  Release(stream);
}

TEST_F(UsbStreamShellTest, SettingsWithoutAPacketEveryMillisecondAreRefusedBeforeAnyDivision) {
  // Setting 1: bInterval 5 at high speed (every 2 ms); setting 2: bInterval 1.
  Device(StreamingConfiguration({{0x05, 5}, {0x05, 1}}), true);
  CUac1RenderStream* stream = NewStream<CUac1RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 0u);
  auto* s = static_cast<IUsbStream*>(stream);
  EngineFormat slow = FakeFormat(48000, 16, 2);
  EngineFormat fast = FakeFormat(44100, 16, 2);
  ASSERT_EQ(stream->AddFormat(&slow, 1), STATUS_SUCCESS);
  ASSERT_EQ(stream->AddFormat(&fast, 2), STATUS_SUCCESS);
  struct Case {
    const EngineFormat* format;
    ULONG msPerTransfer;
  };
  // The 48000 format maps to setting 1, with 0 packets per millisecond at bInterval 5; the 44100
  // one asks for 0 ms per transfer. Both would divide by zero if they got that far.
  for (const Case& c : {Case{&slow, 10}, Case{&fast, 0}}) {
    UsbStreamClient* client = nullptr;
    auto callback = [](PVOID, PVOID, PVOID) {};
    ASSERT_EQ(s->RegisterClient(3, c.format, c.msPerTransfer, 10, callback, nullptr, &client), STATUS_SUCCESS);
    ULONG ms = 0, frame = 0;
    // Acquiring must fail at this check, before the stream leaves idle or takes a reference on the
    // device.
    EXPECT_EQ(s->AcquireClient(client->registration, &ms, &frame), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream->RunState(), USB_STREAM_IDLE);
    EXPECT_EQ(device_->streams, 0);
    // Unregistering succeeds only because the refused client was put back on the registered list.
    EXPECT_EQ(s->UnregisterClient(client->registration), STATUS_SUCCESS) << "back in the registered list";
  }
  Release(stream);
}

TEST(ValidAlternateSettingReply, ExactAtItsBoundAndNeverPastTheReply) {
  struct Case {
    std::vector<UCHAR> reply;
    ULONG received, setting;
    bool valid;
  };
  // Byte 0 is the bitmap size in bytes; setting n is bit n % 8 of byte 1 + n / 8. For example {2,
  // 0xFF, 0x01} with setting 8 reads byte 2, bit 0, which is set. Setting 8 against {1, 0xFF,
  // 0xFF} lies past 1 × 8 bits even though a byte was received. With {4, ...} only 2 bytes
  // arrived, so byte 2 is never read. A size of 0 or an empty reply validates nothing.
  const Case cases[] = {
      {{1, 0x02}, 2, 1, true},
      {{1, 0x02}, 2, 2, false},
      {{1, 0xFF}, 2, 7, true},
      {{1, 0xFF, 0xFF}, 3, 8, false},      // bControlSize × 8 is past the last setting
      {{2, 0xFF, 0x01}, 3, 8, true},
      {{4, 0xFF, 0xFF, 0, 0}, 2, 8, false},  // the reply ended before the byte
      {{0, 0xFF}, 2, 1, false},
      {{}, 0, 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValidAlternateSettingInReply(c.reply.data(), c.received, c.setting), c.valid)
        << "setting " << c.setting << " received " << c.received;
}

TEST_F(UsbStreamShellTest, Uac2StreamsAskTheDeviceForValidSettings) {
  Device(StreamingConfiguration({{0x05, 1}, {0x05, 1}}, true), true);
  // Bits 0 and 2 of 0x05 are set: settings 0 and 2 are valid, setting 1 is not.
  std::vector<uint8_t> reply = {1, 0x05};  // settings 0 and 2
  int requests = 0;
  device_->submit = [&](PURB urb) {
    auto& r = urb->UrbControlVendorClassRequest;
    ++requests;
    EXPECT_EQ(r.Hdr.Function, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(r.Request, 0x01);
    EXPECT_EQ(r.Value, 0x0200);
    EXPECT_EQ(r.Index, 1);
    // The stream asks for 5 bytes; the handler copies no more than that and reports the count
    // actually returned, as a short device reply would.
    EXPECT_EQ(r.TransferBufferLength, 5u);
    EXPECT_TRUE(r.TransferFlags & USBD_TRANSFER_DIRECTION_IN);
    const ULONG n = std::min<ULONG>(static_cast<ULONG>(reply.size()), r.TransferBufferLength);
    std::memcpy(r.TransferBuffer, reply.data(), n);
    r.TransferBufferLength = n;
    return STATUS_SUCCESS;
  };
  CUac2RenderStream* render = NewStream<CUac2RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 0u, 0u);
  CUac2CaptureStream* capture = NewStream<CUac2CaptureStream>(ENGINE_DIRECTION_CAPTURE, 1u, 0u, 0u);
  // Setting 0 is accepted without asking the device at all, as the zero request count shows.
  EXPECT_TRUE(render->IsAlternateSettingValid(0, 48000));
  EXPECT_EQ(requests, 0);
  EXPECT_TRUE(render->IsAlternateSettingValid(2, 48000));
  EXPECT_FALSE(render->IsAlternateSettingValid(1, 48000));
  // The reply's bitmap holds one byte, so setting 8 is past it and refused.
  EXPECT_FALSE(capture->IsAlternateSettingValid(8, 48000));
  device_->submit = [](PURB) { return STATUS_UNSUCCESSFUL; };
  // When the request itself fails the setting counts as invalid rather than assumed valid.
  EXPECT_FALSE(capture->IsAlternateSettingValid(2, 48000));
  // The audio class 1.0 streams accept every setting.
  CUac1RenderStream* uac1 = NewStream<CUac1RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 0u);
  EXPECT_TRUE(uac1->IsAlternateSettingValid(5, 48000));
  for (CUsbStream* s : std::initializer_list<CUsbStream*>{render, capture, uac1}) Release(s);
}

}  // namespace
