// The wave-cyclic miniport's stream over a real USB render stream: what the port writes into the
// cyclic buffer reaches the simulated device byte for byte, and the stream comes down cleanly.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/miniport_wavecyclic.h"
#include "driver/stream_names.h"
#include "driver/topo_node.h"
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
    EngineFormat f = FakeFormat(48000, 16, 2);
    EXPECT_EQ(stream->AddFormat(&f, 1), STATUS_SUCCESS);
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
  IMiniportWaveCyclicStream* created = nullptr;
  IDmaChannel* dma = nullptr;
  IServiceGroup* group = nullptr;
  ASSERT_EQ(wave()->NewStream(&created, nullptr, NonPagedPool, 0, FALSE, &data.DataFormat, &dma, &group),
            STATUS_SUCCESS);
  dma->Release();
  group->Release();
  auto* stream = static_cast<CMiniportWaveCyclicStream*>(created);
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
  stream->Release();
}

}  // namespace
}  // namespace qm::driver_usb_test
