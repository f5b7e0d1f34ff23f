// A declarative fake audio device on CAudioHal, for the tests and the driver host; never part of the
// driver. A FakeDeviceSpec lists the nodes (kind, sources, types, jacks, channels, ranges, rates,
// how they are backed) and the stream engines (direction, formats, nodes, endpoint information);
// Init builds them as a device class builds them from descriptors, device-backed nodes over
// scriptable fake entities. It also answers IUacDevice.
#pragma once

#include <vector>

#include "driver/audio_hal.h"
#include "driver/fake/fake_entity.h"
#include "driver/usb/uac_device.h"

inline constexpr ULONG FAKE_DEVICE_TAG = PoolTag("FkDv");
// The fake entity of a device-backed node has the node's id plus this.
inline constexpr ULONG FAKE_ENTITY_ID_BASE = 100;

// How a node is built.
enum class FakeBacking {
  Plain,    // the family's base class with its in-memory behaviour
  Device,   // the device-backed class over a fake entity (values reach the entity and the store)
  Process,  // the software-processing class (mute, volume, effect)
};

struct FakeNodeSpec {
  ULONG kind = NodeKindMute;
  std::vector<ULONG> sources{};  // ids (indexes in the spec) of the nodes that feed it
  FakeBacking backing = FakeBacking::Plain;
  ULONG channels = 1;          // switches and levels
  LONG maximum = 0;            // levels, 1/65536 dB
  LONG minimum = 0;
  LONG step = 0;
  LONG value = 0;              // the device's value of every channel
  ULONG control = 0;           // feature-unit control; 0: the kind's own
  std::vector<ULONG> types{};    // terminals and type selectors: StreamType indexes, first current
  std::vector<JackRecord> jacks{};
  std::vector<ULONG> rates{};    // clocks
  GUID effect{};               // effect nodes' name
};

struct FakeEngineSpec {
  ULONG direction = ENGINE_DIRECTION_RENDER;
  std::vector<EngineFormat> formats{};
  std::vector<ULONG> nodes{};    // ids of the nodes on its path
  EndpointInfo endpoint{};
};

struct FakeDeviceSpec {
  std::vector<FakeNodeSpec> nodes{};
  std::vector<FakeEngineSpec> engines{};
  EndpointInfo endpoint{};     // what GetEndpointInfo answers
};

// An extensible PCM (or float, float = true) format.
EngineFormat FakeFormat(ULONG rate, USHORT bits, USHORT channels, bool isFloat = false);
// The fake headset: speaker render (streaming terminal, device volume and mute, a software volume,
// speaker terminal with a connected jack) and microphone capture (microphone terminal, device mute,
// streaming terminal); 48 kHz and 44.1 kHz 16- and 24-bit stereo render, 48 kHz 16-bit mono capture.
FakeDeviceSpec FakeHeadsetSpec();

class CFakeUsbStream;

class CFakeAudioDevice : public IUacDevice, public CAudioHal {
 public:
  CFakeAudioDevice(PUNKNOWN outerUnknown, const FakeDeviceSpec& spec) : CAudioHal(outerUnknown), m_Spec(spec) {}
  // Releases the entities.
  ~CFakeAudioDevice() override;
  DECLARE_STD_UNKNOWN()

  // Builds the described nodes and engines; the type selectors get their mode listeners.
  NTSTATUS InitDeviceSpecific() override;
  // The described endpoint of the engine.
  NTSTATUS GetEngineInfo(ULONG engineIndex, EndpointInfo* info) override;
  NTSTATUS GetEndpointInfo(ULONG direction, ULONG typeIndex, EndpointInfo* info) override;

  // --- IUacDevice ---
  // Counts the call, clears the engines' changed type selectors and answers the scripted status.
  NTSTATUS RegisterEngines(ULONG unused) override;
  NTSTATUS GetCallbackObject(PCALLBACK_OBJECT* callbackObject) override;
  // The device description already holds the whole topology: the builders have nothing to add.
  NTSTATUS BuildControlTopology(PUSB_INTERFACE_DESCRIPTOR, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR, ULONG) override {
    return STATUS_SUCCESS;
  }
  NTSTATUS InitVendorControls() override { return STATUS_SUCCESS; }

  // --- For tests ---
  // The fake entity behind a device-backed node, or null.
  CFakeEntity* Entity(ULONG nodeId);
  // The node of the id, no reference added; null when none.
  PTOPONODE Node(ULONG nodeId);
  CStreamEngine* Engine(ULONG index);
  // The engine as the fake USB stream it is.
  CFakeUsbStream* Stream(ULONG index);
  ULONG RegisterEnginesCalls() const { return m_ulRegisterEnginesCalls; }
  void SetRegisterEnginesStatus(NTSTATUS status) { m_RegisterEnginesStatus = status; }

 private:
  NTSTATUS BuildNode(ULONG id, const FakeNodeSpec& node);
  NTSTATUS BuildEngine(ULONG index, const FakeEngineSpec& engine);
  NTSTATUS NewEntity(ULONG nodeId, const FakeNodeSpec& node, CFakeEntity** entity);
  void AddModeListeners();

  FakeDeviceSpec m_Spec;
  std::vector<CFakeEntity*> m_Entities;  // counted; by node id (null for the others)
  ULONG m_ulRegisterEnginesCalls = 0;
  NTSTATUS m_RegisterEnginesStatus = STATUS_SUCCESS;
};

// A new fake device as `spec` describes it: its non-delegating IUnknown (the IAdapterCommon) with one reference.
NTSTATUS NewFakeAudioDevice(PUNKNOWN* unknown, PUNKNOWN outerUnknown, const FakeDeviceSpec& spec);
