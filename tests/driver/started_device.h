// A fake device started as StartDevice starts one, without the I/O around it: the adapter built
// from a spec, the topology filter installed with the driver's topology miniport, and every engine
// named and connected with the driver's wave miniport. Everything goes again at the end.
#pragma once

#include <string>
#include <vector>

#include "driver/fake/fake_device.h"
#include "driver/fake/fake_usb_stream.h"
#include "driver/miniport_topology.h"
#include "driver/miniport_wavecyclic.h"
#include "platform/portcls/host.h"
#include "tests/driver/driver_fixture.h"

namespace qm::driver_test {

class StartedDevice {
 public:
  // Starts the fake device that `spec` describes on `device` (its node carries the "Settings" key).
  StartedDevice(PDEVICE_OBJECT device, const FakeDeviceSpec& spec) : device_(device) {
    EXPECT_EQ(NewFakeAudioDevice(&adapter_, nullptr, spec), STATUS_SUCCESS);
    Start();
    fake_ = static_cast<CFakeAudioDevice*>(common_);
  }
  // Starts an adapter of the test's own (its one reference is taken over).
  StartedDevice(PDEVICE_OBJECT device, PUNKNOWN adapter) : device_(device), adapter_(adapter) { Start(); }
  ~StartedDevice() { Stop(); }
  StartedDevice(const StartedDevice&) = delete;
  StartedDevice& operator=(const StartedDevice&) = delete;

  // What installing the topology filter came to.
  NTSTATUS status() const { return status_; }

  // Names engine i as StartDevice would and connects it.
  NTSTATUS Connect(ULONG index, PCWSTR name) {
    PSTREAMENGINE engine = nullptr;
    NTSTATUS status = common_->GetStreamEngine(index, &engine);
    if (NT_SUCCESS(status)) status = engine->SetName(name);
    if (NT_SUCCESS(status)) status = engine->SetMiniportCreator(CreateWaveMiniport, CLSID_PortWaveCyclic);
    if (NT_SUCCESS(status)) status = engine->SetPort(topologyPort_, topologyMiniport_);
    if (NT_SUCCESS(status)) status = engine->RegisterConnection(device_, nullptr, adapter_);
    return status;
  }

  // Unregisters every engine's subdevice and the topology filter, and releases the adapter.
  void Stop() {
    if (!adapter_) return;
    for (ULONG i = 0; i < common_->GetStreamEngineCount(); ++i) {
      PSTREAMENGINE engine = nullptr;
      common_->GetStreamEngine(i, &engine);
      EXPECT_EQ(engine->UnregisterSubdevice(device_, nullptr, adapter_), STATUS_SUCCESS);
    }
    if (topologyPort_) {
      PVOID out = nullptr;
      topologyPort_->QueryInterface(IID_IUnregisterSubdevice, &out);
      auto* unregister = static_cast<PUNREGISTERSUBDEVICE>(out);
      unregister->UnregisterSubdevice(device_, topologyPort_);
      unregister->Release();
      topologyPort_->Release();
    }
    if (topologyMiniport_) topologyMiniport_->Release();
    common_->Release();
    adapter_->Release();
    adapter_ = nullptr;
  }

  // A filter of the named subdevice for the test (closed by the caller with KsClose).
  qm::portcls::KsObject* Open(std::u16string_view name) {
    qm::portcls::KsObject* filter = nullptr;
    EXPECT_EQ(qm::portcls::KsOpenFilter(device_, name, &filter), STATUS_SUCCESS);
    return filter;
  }

  CFakeAudioDevice* fake() const { return fake_; }
  PADAPTERCOMMON common() const { return common_; }
  PUNKNOWN adapter() const { return adapter_; }
  CMiniportTopology* topology() const {
    return static_cast<CMiniportTopology*>(static_cast<IMiniportTopology*>(static_cast<IMiniport*>(topologyMiniport_)));
  }
  const PCFILTER_DESCRIPTOR* topologyDescriptor() const {
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    topology()->GetDescription(&descriptor);
    return descriptor;
  }

 private:
  void Start() {
    PVOID out = nullptr;
    EXPECT_EQ(adapter_->QueryInterface(IID_IAdapterCommon, &out), STATUS_SUCCESS);
    common_ = static_cast<PADAPTERCOMMON>(out);
    EXPECT_EQ(common_->Init(nullptr, device_, nullptr, nullptr), STATUS_SUCCESS);
    status_ = InstallTopology();
  }
  NTSTATUS InstallTopology() {
    NTSTATUS status = PcNewPort(&topologyPort_, CLSID_PortTopology);
    if (NT_SUCCESS(status)) status = CreateTopologyMiniport(&topologyMiniport_, CLSID_PortTopology, nullptr, NonPagedPool);
    if (NT_SUCCESS(status)) status = topologyPort_->Init(device_, nullptr, topologyMiniport_, adapter_, nullptr);
    PCWSTR name = nullptr;
    if (NT_SUCCESS(status)) {
      PVOID out = nullptr;
      status = topologyMiniport_->QueryInterface(IID_IMiniportInfo, &out);
      if (NT_SUCCESS(status)) {
        static_cast<PMINIPORTINFO>(out)->GetSubdeviceName(&name);
        static_cast<PMINIPORTINFO>(out)->Release();
      }
    }
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device_, name, topologyPort_);
    return status;
  }

  PDEVICE_OBJECT device_;
  PUNKNOWN adapter_ = nullptr;
  PADAPTERCOMMON common_ = nullptr;
  CFakeAudioDevice* fake_ = nullptr;
  PPORT topologyPort_ = nullptr;
  PUNKNOWN topologyMiniport_ = nullptr;
  NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

// Property requests as bytes.
using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes BytesOf(const T& value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// A node's property: KSNODEPROPERTY, then the instance words (a channel, a table's indexes).
inline Bytes NodeProperty(const GUID& set, ULONG id, ULONG verb, ULONG node, std::vector<ULONG> instance = {}) {
  KSP_NODE p{};
  p.Property.Set = set;
  p.Property.Id = id;
  p.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
  p.NodeId = node;
  Bytes bytes = BytesOf(p);
  for (ULONG word : instance) {
    Bytes more = BytesOf(word);
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  return bytes;
}

// A filter property of one pin (KSP_PIN).
inline Bytes PinProperty(const GUID& set, ULONG id, ULONG verb, ULONG pin) {
  KSP_PIN p{};
  p.Property.Set = set;
  p.Property.Id = id;
  p.Property.Flags = verb;
  p.PinId = pin;
  return BytesOf(p);
}

// A filter property without instance.
inline Bytes FilterProperty(const GUID& set, ULONG id, ULONG verb) {
  KSPROPERTY p{};
  p.Set = set;
  p.Id = id;
  p.Flags = verb;
  return BytesOf(p);
}

template <typename T>
T As(const Bytes& bytes, size_t offset = 0) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace qm::driver_test
