// The wave-cyclic miniport's stream over a real USB render stream: what the port writes into the
// cyclic buffer reaches the simulated device byte for byte, and the stream comes down cleanly.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "driver/miniport_wavecyclic.h"
#include "driver/stream_names.h"
#include "driver/topo_node.h"
#include "platform/portcls/host.h"
#include "platform/portcls/portcls.h"
#include "tests/driver/usb/stream_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::test::SmallUac1Device;

KSDATAFORMAT_WAVEFORMATEXTENSIBLE DataFormat(const WAVEFORMATEXTENSIBLE& wave) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof f;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatExt = wave;
  return f;
}

class WaveOverUsbTest : public StreamTest {
 protected:
  void TearDown() override {
    if (miniport_) miniport_->Release();
    if (port_) port_->Release();
    if (fdo_) fdo_->DeviceExtension = savedExtension_;
    StreamTest::TearDown();
  }
  // A render engine on interface 1 with its streaming terminal, the device's last engine, and a wave
  // miniport bound to its port.
  CUac1RenderStream* Bind() {
    StartDevice(SmallUac1Device());
    // The test's functional device is no port-class device: the miniport finds no extension to lock.
    savedExtension_ = fdo_->DeviceExtension;
    fdo_->DeviceExtension = nullptr;
    CUac1RenderStream* stream = NewStream<CUac1RenderStream>(ENGINE_DIRECTION_RENDER, 1u, 0u);
    for (ULONG rate : {48000u, 44100u}) {
      EngineFormat f = FakeFormat(rate, 16, 2);
      EXPECT_EQ(stream->AddFormat(&f, 1), STATUS_SUCCESS);
    }
    auto* terminal = NewCountedObject<CInputTerminalNodeBase>(NonPagedPool, PoolTag("Test"), nullptr, 0u);
    const ULONG types[] = {StreamTypeStream};
    EXPECT_EQ(terminal->Init(1, types, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stream->AddNode(terminal), STATUS_SUCCESS);
    static_cast<ITopoNode*>(terminal)->Release();
    EXPECT_EQ(static_cast<CUac1Device*>(adapter_->UacDevice())->AddStreamEngine(stream), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetName(u"SPKOut00"), STATUS_SUCCESS);
    EXPECT_EQ(PcNewPort(&port_, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    // After the engines the device built from its own descriptors.
    const ULONG engine = static_cast<CUac1Device*>(adapter_->UacDevice())->GetStreamEngineCount() - 1;
    EXPECT_EQ(CreateWaveMiniport(&miniport_, CLSID_PortWaveCyclic, nullptr, NonPagedPool, engine), STATUS_SUCCESS);
    EXPECT_EQ(port_->Init(fdo_, nullptr, miniport_, Adapter(), nullptr), STATUS_SUCCESS);
    return stream;
  }
  // A wave stream that is stepped down and let go when it goes out of scope, however the test left
  // it (a failed assertion too): one left open would hold the miniport, whose release waits for it.
  using WaveStream = std::unique_ptr<CMiniportWaveCyclicStream, std::function<void(CMiniportWaveCyclicStream*)>>;

  // A stream of the wave miniport for the client's data format (its DMA channel and service group let
  // go at once); null when the miniport refused it.
  WaveStream NewWaveStream(PKSDATAFORMAT data) {
    IMiniportWaveCyclicStream* created = nullptr;
    IDmaChannel* dma = nullptr;
    IServiceGroup* group = nullptr;
    EXPECT_EQ(wave()->NewStream(&created, nullptr, NonPagedPool, 0, FALSE, data, &dma, &group), STATUS_SUCCESS);
    if (dma) dma->Release();
    if (group) group->Release();
    return WaveStream(static_cast<CMiniportWaveCyclicStream*>(created), [this](CMiniportWaveCyclicStream* stream) {
      for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE}) Blocking([&] { return stream->SetState(s); });
      stream->Release();
    });
  }
  CMiniportWaveCyclic* wave() const {
    return static_cast<CMiniportWaveCyclic*>(static_cast<IMiniportWaveCyclic*>(static_cast<IMiniport*>(miniport_)));
  }

  PPORT port_ = nullptr;
  PUNKNOWN miniport_ = nullptr;
  PVOID savedExtension_ = nullptr;
};

TEST_F(WaveOverUsbTest, TheCyclicBufferReachesTheDeviceByteForByte) {
  CUac1RenderStream* usb = Bind();
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE data = DataFormat(FakeFormat(48000, 16, 2));
  WaveStream stream = NewWaveStream(&data.DataFormat);
  ASSERT_NE(stream.get(), nullptr);
  auto* buffer = static_cast<uint8_t*>(stream->SystemAddress());
  const ULONG size = stream->AllocatedBufferSize();
  for (ULONG i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(i % 251);
  for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
  EXPECT_EQ(usb->RunState(), USB_STREAM_RUNNING);
  // Three transfers of 5 ms went out at the start, copied from behind the stream's copy offset.
  const ULONG start = (stream->CopyOffset() + size - 3 * 960) % size;
  Advance(100);
  const std::vector<uint8_t> sent = device_->ReceivedAudio(0x01);
  ASSERT_GE(sent.size(), 48u * 4 * 50);
  EXPECT_EQ(device_->Sink(0x01).partialFrameBytes, 0u);
  // The device got the cyclic buffer from the stream's first copy offset on, wrapping.
  size_t same = 0;
  while (same < sent.size() && sent[same] == buffer[(start + same) % size]) ++same;
  EXPECT_EQ(same, sent.size());
  for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE}) {
    NTSTATUS status = Blocking([&] { return stream->SetState(s); });
    ASSERT_EQ(status, STATUS_SUCCESS);
  }
  EXPECT_EQ(usb->RunState(), USB_STREAM_IDLE);
  EXPECT_EQ(device_->AlternateSetting(1), 0);
}

// A client's format as a plain WAVEFORMATEX data format (FormatSize 82), as most programs open a pin.
std::vector<uint8_t> PlainDataFormat(ULONG rate) {
  WAVEFORMATEXTENSIBLE wave = qm::portcls::MakeWaveFormat(rate, 16, 2);
  wave.Format.wFormatTag = WAVE_FORMAT_PCM;
  return qm::portcls::KsClientDataFormat(wave);
}

struct ClientFormatCase {
  const char* name;
  ULONG rate;
  bool plain;
};

// What the client writes once the pin runs reaches the device from its first frame on, for a plain
// and an extensible client format and at a rate that is no whole number of frames per millisecond:
// the first transfers carry only what lies behind the start.
TEST_F(WaveOverUsbTest, WhatTheClientWritesAfterTheStartArrivesWhole) {
  const ClientFormatCase cases[] = {
      {"plain 48 kHz", 48000, true}, {"extensible 48 kHz", 48000, false}, {"plain 44.1 kHz", 44100, true}};
  CUac1RenderStream* usb = Bind();
  for (const ClientFormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = device_->ReceivedAudio(0x01).size();
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE extensible = DataFormat(FakeFormat(c.rate, 16, 2));
    std::vector<uint8_t> plain = PlainDataFormat(c.rate);
    auto* data = c.plain ? reinterpret_cast<PKSDATAFORMAT>(plain.data()) : &extensible.DataFormat;
    WaveStream stream = NewWaveStream(data);
    ASSERT_NE(stream.get(), nullptr);
    EXPECT_EQ(stream->Format().Format.wFormatTag, c.plain ? WAVE_FORMAT_PCM : WAVE_FORMAT_EXTENSIBLE);
    auto* buffer = static_cast<uint8_t*>(stream->SystemAddress());
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
    EXPECT_EQ(usb->RunState(), USB_STREAM_RUNNING);
    EXPECT_EQ(device_->AlternateSetting(1), 1);
    // The client writes from the start on only now, after the first transfers went out: 20 ms, as far
    // ahead as a client keeps.
    const ULONG written = c.rate / 1000 * 4 * 20;
    for (ULONG i = 0; i < written; ++i) buffer[i] = static_cast<uint8_t>(i % 251 + 1);
    Advance(100);
    std::vector<uint8_t> sent = device_->ReceivedAudio(0x01);
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    size_t lead = 0;
    while (lead < sent.size() && sent[lead] == 0) ++lead;
    ASSERT_LT(lead, sent.size());
    EXPECT_EQ(lead % 4, 0u);
    ASSERT_GE(sent.size(), lead + written);
    size_t same = 0;
    while (same < written && sent[lead + same] == buffer[same]) ++same;
    EXPECT_EQ(same, written) << "the device received the client's frame " << same / 4 << " wrong after " << lead / 4
                             << " frames of lead";
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE})
      ASSERT_EQ(Blocking([&] { return stream->SetState(s); }), STATUS_SUCCESS);
    EXPECT_EQ(device_->AlternateSetting(1), 0);
  }
}

// A device that takes no transfer at all stops the USB stream after its bounded recoveries: the wave
// stream hears why and answers its position query with it while it runs, and the pin still steps
// down as usual.
TEST_F(WaveOverUsbTest, AStreamThatCannotRecoverTellsTheWaveStream) {
  Bind();
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE data = DataFormat(FakeFormat(48000, 16, 2));
  WaveStream stream = NewWaveStream(&data.DataFormat);
  ASSERT_NE(stream.get(), nullptr);
  for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
  Advance(20);
  EXPECT_EQ(stream->StreamError(), STATUS_SUCCESS);
  bus_->AddFault({0x01, qm::usb::EndpointFault::Kind::kPacketError, static_cast<ULONG>(USBD_STATUS_XACT_ERROR), 0});
  EXPECT_TRUE(AdvanceUntil([&] { return stream->StreamError() != STATUS_SUCCESS; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(stream->StreamError(), STATUS_UNSUCCESSFUL);
  ULONG position = 0;
  EXPECT_EQ(stream->GetPosition(&position), STATUS_UNSUCCESSFUL) << "the client's position query hears it";
  bus_->ClearFaults();
  for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE})
    ASSERT_EQ(Blocking([&] { return stream->SetState(s); }), STATUS_SUCCESS);
  EXPECT_EQ(stream->GetPosition(&position), STATUS_SUCCESS) << "stopped, the pin answers again";
  EXPECT_EQ(device_->AlternateSetting(1), 0);
}

}  // namespace
}  // namespace qm::driver_usb_test
