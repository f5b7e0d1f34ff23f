// Pins of wave-cyclic filters: creation through the miniport's intersection, instance limits,
// states one step at a time, and the pump between the cyclic buffer and a source or sink.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "platform/kernel/pool_check.h"
#include "tests/platform/portcls/test_wave_miniport.h"

namespace {

using qm::portcls::KsObject;
using qm::portcls_test::CTestStream;
using qm::portcls_test::CTestWaveMiniport;
using qm::portcls_test::TestSubdevice;

// Bytes 0, 1, 2 ... (mod 251, so no period divides the buffer) for a source.
std::vector<uint8_t> Ramp(size_t size) {
  // Values run from 1 to 251 and are never 0, so a zero byte in the cyclic buffer marks where the
  // pump stopped writing. For example, i = 250 gives 251 and i = 251 starts again at 1.
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251 + 1);
  return bytes;
}

// Each test gets a fresh test subdevice with one open "Wave" filter. A pin the test opens is kept
// in pin_ so that TearDown closes it.
class KsPinTest : public qm::kernel::KernelCheckedTest {
 protected:
  void SetUp() override {
    KernelCheckedTest::SetUp();
    subdevice_ = std::make_unique<TestSubdevice>();
    ASSERT_EQ(qm::portcls::KsOpenFilter(subdevice_->device(), u"Wave", &filter_), STATUS_SUCCESS);
  }
  void TearDown() override {
    qm::portcls::KsClose(pin_);
    qm::portcls::KsClose(filter_);
    subdevice_.reset();
    KernelCheckedTest::TearDown();
  }
  // Only the pin id and the rate of the offered range vary. The tests expect the default 48000 to
  // match the miniport's format and 44100 to match none.
  NTSTATUS Create(KsObject** pin, ULONG pinId = 0, ULONG rate = 48000) {
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    KSDATARANGE_AUDIO range = qm::portcls_test::TestRange(rate);
    return qm::portcls::KsCreatePin(filter_, &connect, &range.DataRange, pin);
  }
  CTestStream* stream() { return subdevice_->miniport()->lastStream; }
  // What the stream's transfer completion does: move the position and notify the port.
  void Complete(ULONG position) {
    // Positions are byte offsets in the cyclic buffer. A position lower than the last one means
    // the device went round the end, as the capture test's move from 9000 to 480 shows.
    stream()->position = position;
    subdevice_->miniport()->port->Notify(stream()->serviceGroup);
  }

  std::unique_ptr<TestSubdevice> subdevice_;
  KsObject* filter_ = nullptr;
  KsObject* pin_ = nullptr;
};

TEST_F(KsPinTest, PinsAreMadeFromTheIntersectionWithinTheirLimits) {
  ASSERT_EQ(Create(&pin_), STATUS_SUCCESS);
  EXPECT_EQ(subdevice_->miniport()->newStreamFormatSize, sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
      << "the stream gets the miniport's format";
  EXPECT_FALSE(subdevice_->miniport()->newStreamCapture) << "a render filter's streaming pin takes data in";
  EXPECT_EQ(qm::portcls::KsPinFormat(pin_).Format.nSamplesPerSec, 48000u);

  KsObject* second = nullptr;
  EXPECT_EQ(Create(&second), STATUS_INSUFFICIENT_RESOURCES) << "one instance per filter";
  // A second filter of the same subdevice shares the limit, so its pin is refused too.
  KsObject* other = nullptr;
  ASSERT_EQ(qm::portcls::KsOpenFilter(subdevice_->device(), u"Wave", &other), STATUS_SUCCESS);
  KSPIN_CONNECT connect{};
  KSDATARANGE_AUDIO range = qm::portcls_test::TestRange();
  EXPECT_EQ(qm::portcls::KsCreatePin(other, &connect, &range.DataRange, &second), STATUS_INSUFFICIENT_RESOURCES)
      << "and one in all";
  qm::portcls::KsClose(other);

  EXPECT_EQ(Create(&second, 1), STATUS_INVALID_DEVICE_REQUEST) << "the bridge pin takes no instances";
  EXPECT_EQ(Create(&second, 7), STATUS_INVALID_DEVICE_REQUEST);
  const int destroyed = CTestStream::destroyed;
  qm::portcls::KsClose(pin_);
  // Cleared so that TearDown does not close the pin a second time.
  pin_ = nullptr;
  EXPECT_EQ(CTestStream::destroyed, destroyed + 1) << "closing the pin releases the stream";
  // Tried while no pin is open, so the failure can only come from the 44100 rate, not from the
  // instance limit.
  EXPECT_EQ(Create(&second, 0, 44100), STATUS_NO_MATCH) << "no format of the miniport";
  EXPECT_EQ(Create(&pin_), STATUS_SUCCESS) << "the instance is free again";
}

TEST_F(KsPinTest, StatesChangeOneStepAtATime) {
  ASSERT_EQ(Create(&pin_), STATUS_SUCCESS);
  EXPECT_EQ(qm::portcls::KsSetPinState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(qm::portcls::KsSetPinState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
  // Going from STOP to RUN passes through ACQUIRE and PAUSE, and the way back passes through the
  // same states in reverse.
  EXPECT_EQ(stream()->states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                                    KSSTATE_ACQUIRE, KSSTATE_STOP}));
  stream()->states.clear();
  // From STOP, the next RUN takes the pin to ACQUIRE and then fails at PAUSE, so the pin is left
  // in ACQUIRE.
  stream()->failState = KSSTATE_PAUSE;
  EXPECT_EQ(qm::portcls::KsSetPinState(pin_, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(qm::portcls::KsPinState(pin_), KSSTATE_ACQUIRE) << "the state reached before the failing step";

  // The connection set's state property says the same.
  KSPROPERTY state{};
  state.Set = KSPROPSETID_Connection;
  state.Id = KSPROPERTY_CONNECTION_STATE;
  state.Flags = KSPROPERTY_TYPE_GET;
  // The value buffer is four bytes, the size of a KSSTATE.
  std::vector<uint8_t> request(sizeof state), value(4);
  std::memcpy(request.data(), &state, sizeof state);
  EXPECT_EQ(qm::portcls::KsProperty(pin_, request, value).status, STATUS_SUCCESS);
  EXPECT_EQ(value[0], KSSTATE_ACQUIRE);
  stream()->failState = static_cast<KSSTATE>(-1);
  state.Flags = KSPROPERTY_TYPE_SET;
  std::memcpy(request.data(), &state, sizeof state);
  value = {KSSTATE_STOP, 0, 0, 0};
  EXPECT_EQ(qm::portcls::KsProperty(pin_, request, value).status, STATUS_SUCCESS);
  EXPECT_EQ(qm::portcls::KsPinState(pin_), KSSTATE_STOP);
  EXPECT_EQ(qm::portcls::KsProperty(filter_, request, value).status, STATUS_NOT_FOUND) << "a pin's set, not the filter's";
}

TEST_F(KsPinTest, TheRenderPumpKeepsItsLeadAheadOfTheDevice) {
  ASSERT_EQ(Create(&pin_), STATUS_SUCCESS);
  const std::vector<uint8_t> data = Ramp(12000);
  qm::portcls::KsSetPinSource(pin_, std::make_shared<qm::portcls::MemorySource>(data));
  ASSERT_EQ(qm::portcls::KsSetPinState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
  const uint8_t* buffer = stream()->buffer;
  // 10 ms at 192000 bytes a second before the device takes anything.
  EXPECT_EQ(std::memcmp(buffer, data.data(), 1920), 0);
  // Ramp bytes are never zero, so a zero here shows the write stopped at exactly 1920.
  EXPECT_EQ(buffer[1920], 0);

  // With the device at 960, the pump fills up to 960 + 1920 = 2880.
  Complete(960);
  EXPECT_EQ(std::memcmp(buffer, data.data(), 2880), 0) << "the lead moves with the device";
  EXPECT_EQ(buffer[2880], 0);

  // Round the buffer: the rest of the source, then silence where it ran dry.
  for (ULONG position = 1920; position <= 9600 + 4800; position += 960) Complete(position % 9600);
  const qm::portcls::PinStatistics stats = qm::portcls::KsPinStatistics(pin_);
  EXPECT_EQ(stats.sourceBytes, 12000u);
  EXPECT_EQ(stats.silenceBytes, 4800u + 1920u - (12000u - 9600u));
  EXPECT_EQ(stats.overruns, 0u);
  // The second turn starts at buffer offset 0 with source bytes 9600 to 11999, followed by
  // silence.
  EXPECT_EQ(std::memcmp(buffer, data.data() + 9600, 2400), 0) << "the second turn";
  EXPECT_EQ(buffer[2400], 0);

  // A device that jumps past what was written counts an overrun.
  Complete(4800 + 2 * 1920);
  EXPECT_EQ(qm::portcls::KsPinStatistics(pin_).overruns, 1u);
}

TEST_F(KsPinTest, TheCapturePumpDrainsUpToTheDevice) {
  // Turning pin 0's data flow outward makes it a capture pin, which the next line checks through
  // the stream the miniport was asked for.
  subdevice_->miniport()->pins[0].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;  // a capture filter
  ASSERT_EQ(Create(&pin_), STATUS_SUCCESS);
  EXPECT_TRUE(subdevice_->miniport()->newStreamCapture);
  auto recorder = std::make_shared<qm::portcls::Recorder>();
  qm::portcls::KsSetPinSink(pin_, recorder);
  ASSERT_EQ(qm::portcls::KsSetPinState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
  const std::vector<uint8_t> data = Ramp(9600);
  // Fills the whole 9600-byte buffer, as the device would.
  std::memcpy(stream()->buffer, data.data(), data.size());
  Complete(960);
  // The two moves hand the sink bytes 0 to 960 and then 960 to 9000, in order.
  Complete(9000);
  EXPECT_EQ(recorder->Bytes(), std::vector<uint8_t>(data.begin(), data.begin() + 9000));
  Complete(480);  // round the end of the buffer
  // After the wrap, the sink has bytes 9000 to 9600 from the end and 0 to 480 from the start: the
  // whole ramp, then its first 480 bytes.
  std::vector<uint8_t> expected(data);
  expected.insert(expected.end(), data.begin(), data.begin() + 480);
  EXPECT_EQ(recorder->Bytes(), expected);
}

}  // namespace
