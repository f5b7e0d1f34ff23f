// The stream engine: one USB streaming endpoint as the rest of the driver sees it (direction, stream
// type, formats, the nodes on its path, its wave subdevice) and the software processing that runs
// on its data. CStreamEngine is the base of the USB stream.
#pragma once

#include "driver/miniport_info.h"
#include "driver/mutex_lock.h"
#include "driver/pointer_list.h"
#include "driver/topo_interfaces.h"

// A 40-byte extensible wave format whose subformat is PCM, IEEE float or DSD.
using EngineFormat = WAVEFORMATEXTENSIBLE;
static_assert(sizeof(EngineFormat) == 40);

inline constexpr GUID IID_IStreamEngine = {0x3D64C291, 0x9F42, 0x43E5, {0xA4, 0x68, 0x2C, 0x5D, 0xC9, 0xBB, 0x23, 0x53}};

inline constexpr ULONG STREAM_ENGINE_TAG = PoolTag("Stre");
inline constexpr ULONG ENGINE_DIRECTION_RENDER = 0;
inline constexpr ULONG ENGINE_DIRECTION_CAPTURE = 1;
inline constexpr ULONG ENGINE_NAME_MAX_CHARS = 50;
inline constexpr ULONG ENGINE_CHUNK_FRAMES = 512;  // frames per processing pass
inline constexpr ULONG ENGINE_MAX_CHANNELS = 8;    // channels the processing buffers hold
inline constexpr ULONG ENGINE_WAVE_BRIDGE_PIN = 1; // the wave filter's pin that meets the topology

// The type of a format: its tag, or for WAVE_FORMAT_EXTENSIBLE the first ULONG of its subformat.
ULONG WaveFormatType(const WAVEFORMATEXTENSIBLE* format);

// Creates the callback object named by the format with the address (its "%p"), not permanent: it goes
// with its owner, and an owner at a reused address never meets the registrations of an old one.
NTSTATUS CreateAddressCallback(PCWSTR nameFormat, const void* address, PCALLBACK_OBJECT* object);

// Creates the wave miniport of an engine: (out, class id, outer unknown, pool type, engine index).
using PFNCREATEWAVEMINIPORT = NTSTATUS (*)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                           POOL_TYPE poolType, ULONG engineIndex);

// A client object in one of the engine's two object lists (the USB stream adds them).
class IEngineClientObject : public IUnknown {
 public:
  // Run for objects of the first list; buffer as IProcessNode::Process gets it.
  virtual NTSTATUS ProcessFirst(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) = 0;
  // Run for objects of the second list.
  virtual NTSTATUS ProcessSecond(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) = 0;
};

class IStreamEngine : public IUnknown {
 public:
  // ENGINE_DIRECTION_RENDER or ENGINE_DIRECTION_CAPTURE.
  virtual ULONG GetDirection() = 0;
  // The StreamNameTable index that names the engine's subdevice; see CStreamEngine.
  virtual ULONG GetTypeIndex() = 0;
  // At most ENGINE_NAME_MAX_CHARS characters (else STATUS_INVALID_PARAMETER).
  virtual NTSTATUS SetName(PCWSTR name) = 0;
  // Copies the name into buffer of bufferBytes bytes; STATUS_BUFFER_TOO_SMALL (an empty name stored)
  // when it does not fit.
  virtual NTSTATUS GetName(PWSTR buffer, ULONG bufferBytes) = 0;
  // Render engines of type "HP", "SPDIF", "HeadSet" and "FHP" report the two-channel formats only.
  virtual ULONG GetFormatCount() = 0;
  virtual NTSTATUS GetFormat(ULONG index, EngineFormat* format) = 0;
  virtual ULONG GetNodeCount() = 0;
  // No reference added.
  virtual NTSTATUS GetNode(ULONG index, PTOPONODE* node) = 0;
  virtual NTSTATUS SetMiniportCreator(PFNCREATEWAVEMINIPORT creator, REFCLSID portClassId) = 0;
  // The topology filter's port (counted) and miniport (its IMiniportInfo, not counted).
  virtual NTSTATUS SetPort(PUNKNOWN topologyPort, PUNKNOWN topologyMiniport) = 0;
  // Installs the wave subdevice and its physical connection while the engine's terminal is
  // connected, removes them while it is not.
  virtual NTSTATUS RegisterConnection(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) = 0;
  // Removes the wave subdevice and its connection (success when there is none) and gives back the
  // engine's reference on the topology port.
  virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PVOID unused, PUNKNOWN adapter) = 0;
  // STATUS_NO_MATCH unless the format is in the list; a plain request is rewritten to the match.
  virtual NTSTATUS IsFormatSupported(PWAVEFORMATEX format) = 0;
  virtual NTSTATUS RegisterCallback(PCALLBACK_FUNCTION callbackRoutine, PVOID context, PVOID* registration) = 0;
  virtual NTSTATUS UnregisterCallback(PVOID registration) = 0;
  // Success; callable at dispatch level.
  virtual NTSTATUS SetPowerState(DEVICE_POWER_STATE state) = 0;
  // Runs the processing nodes and client objects over a transfer's data (dispatch level).
  virtual NTSTATUS ProcessBuffer(PVOID data, ULONG bytes) = 0;
  virtual NTSTATUS ProcessNodesPcm(PVOID data, ULONG bytes) = 0;
  virtual NTSTATUS ProcessNodesFloat(PVOID data, ULONG frames, ULONG formatType) = 0;
  virtual NTSTATUS RunClients1Pcm(PVOID data, ULONG bytes) = 0;
  virtual NTSTATUS RunClients1Float(ULONG frames) = 0;
  virtual NTSTATUS RunClients2Pcm(PVOID data, ULONG bytes) = 0;
  virtual NTSTATUS RunClients2Float(ULONG frames) = 0;
  virtual NTSTATUS Init(ULONG direction) = 0;
};
using PSTREAMENGINE = IStreamEngine*;

class CStreamEngine : public IStreamEngine, public CUnknown {
 public:
  // constructionValue: the streaming interface number of a USB stream.
  CStreamEngine(PUNKNOWN outerUnknown, ULONG constructionValue);
  // Releases the nodes, frees the formats and buffers, waits until the client lists are empty,
  // releases the client objects, the callback object and the ports.
  ~CStreamEngine() override;
  DECLARE_STD_UNKNOWN()

  ULONG GetDirection() override { return m_ulDirection; }
  // Capture: the type of the input terminals (S/PDIF only when nothing else feeds the engine;
  // "Rec" for two or more). Render: the last output terminal's type, or a terminal-type
  // selector's current type. 0 ("Stream") when none or beyond StreamNameTable.
  ULONG GetTypeIndex() override;
  NTSTATUS SetName(PCWSTR name) override;
  NTSTATUS GetName(PWSTR buffer, ULONG bufferBytes) override;
  ULONG GetFormatCount() override;
  NTSTATUS GetFormat(ULONG index, EngineFormat* format) override;
  ULONG GetNodeCount() override;
  NTSTATUS GetNode(ULONG index, PTOPONODE* node) override;
  NTSTATUS SetMiniportCreator(PFNCREATEWAVEMINIPORT creator, REFCLSID portClassId) override;
  NTSTATUS SetPort(PUNKNOWN topologyPort, PUNKNOWN topologyMiniport) override;
  NTSTATUS RegisterConnection(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) override;
  NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PVOID unused, PUNKNOWN adapter) override;
  NTSTATUS IsFormatSupported(PWAVEFORMATEX format) override;
  NTSTATUS RegisterCallback(PCALLBACK_FUNCTION callbackRoutine, PVOID context, PVOID* registration) override;
  NTSTATUS UnregisterCallback(PVOID registration) override;
  NTSTATUS SetPowerState(DEVICE_POWER_STATE) override { return STATUS_SUCCESS; }
  NTSTATUS ProcessBuffer(PVOID data, ULONG bytes) override;
  NTSTATUS ProcessNodesPcm(PVOID data, ULONG bytes) override;
  NTSTATUS ProcessNodesFloat(PVOID data, ULONG frames, ULONG formatType) override;
  NTSTATUS RunClients1Pcm(PVOID data, ULONG bytes) override;
  NTSTATUS RunClients1Float(ULONG frames) override;
  NTSTATUS RunClients2Pcm(PVOID data, ULONG bytes) override;
  NTSTATUS RunClients2Float(ULONG frames) override;
  NTSTATUS Init(ULONG direction) override;

  // --- Helpers for the device classes and the USB stream ---

  // Appends a copy (and a second copy to the stereo list for two channels). Refused
  // (STATUS_INVALID_PARAMETER): no format, a PCM format whose block alignment is zero or not
  // channels × bytes per sample.
  NTSTATUS AddFormat(const EngineFormat* format);
  // Adds the node once per id (counted); a node answering IProcessNode also joins the processing list.
  NTSTATUS AddNode(PTOPONODE node);
  // Adds a processing object (counted) that is no node of the engine.
  NTSTATUS AddProcessNode(PPROCESSNODE node);
  // The work buffer and the eight channel buffers that are still missing.
  NTSTATUS AllocateBuffers();
  // The format in use (the USB stream sets it when a client's format is applied).
  void SetCurrentFormat(const EngineFormat& format) { m_CurrentFormat = format; }
  const EngineFormat& CurrentFormat() const { return m_CurrentFormat; }
  // Whether the wave subdevice is installed.
  bool HasWaveSubdevice() const { return m_pWavePort != nullptr; }
  // The engine's callback object (null before Init).
  PCALLBACK_OBJECT CallbackObject() const { return m_pCallbackObject; }
  // The node id of the streaming terminal the engine was built for, when it has one (a USB
  // stream's terminal, which stays outside the engine's nodes when its path ends at a mixer).
  virtual bool StreamingTerminalId(PULONG) { return false; }

 protected:
  // Whether processing may touch data of the format: 1 to 8 channels, and for PCM 16, 24 or 32
  // bits in a block of channels × bytes per sample.
  static bool IsProcessable(const EngineFormat& format, ULONG type);
  // Render engines of the stereo-only types (headphones, S/PDIF, headset) offer their two-channel
  // formats only.
  virtual bool UsesStereoList();
  // Runs the object lists' operation over every object; the first failure ends the walk.
  NTSTATUS RunObjects(CPointerList* list, bool first, PVOID buffer, ULONG frames);
  // The first or second list over interleaved PCM, or over the channel buffers.
  NTSTATUS RunObjectsPcm(bool first, PVOID data, ULONG bytes);
  NTSTATUS RunObjectsFloat(bool first, ULONG frames);
  // Runs, in chunks of ENGINE_CHUNK_FRAMES, the processing nodes and the object lists asked for;
  // PCM through the float buffers. The first failure ends the walk.
  NTSTATUS ProcessChunks(PVOID data, ULONG frames, ULONG type, bool nodes, bool first, bool second);
  // ProcessNodesPcm's and ProcessBuffer's size check: the frames in bytes, or STATUS_UNSUCCESSFUL.
  NTSTATUS FramesIn(ULONG bytes, PULONG frames);
  bool IsConnected();
  NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter);
  NTSTATUS RemoveWaveSubdevice(PDEVICE_OBJECT deviceObject);
  void DropTopologyReference();

  ULONG m_ulConstructionValue;
  ULONG m_ulDirection = ENGINE_DIRECTION_RENDER;
  PWCHAR m_pName = nullptr;            // ENGINE_NAME_MAX_CHARS + 1 characters, paged
  PUNKNOWN m_pWavePort = nullptr;      // counted, while the wave subdevice is installed
  GUID m_PortClassId{};
  PFNCREATEWAVEMINIPORT m_pfnCreateMiniport = nullptr;
  // The topology port: counted from SetPort until UnregisterSubdevice (that breaks the cycle
  // adapter → engine → topology port → miniport → adapter at removal); afterwards kept uncounted
  // for a later RegisterConnection while port-class still holds the port.
  PUNKNOWN m_pTopologyPort = nullptr;
  bool m_bTopologyPortCounted = false;
  PMINIPORTINFO m_pTopologyInfo = nullptr;  // not counted: the topology port keeps the miniport
  ULONG m_ulTopologyBridgePin = 0;
  CPointerList* m_pProcessNodes = nullptr;   // counted IProcessNode
  CPointerList* m_pNodes = nullptr;          // counted ITopoNode
  CPointerList* m_pFormats = nullptr;        // EngineFormat records
  CPointerList* m_pRegisteredClients = nullptr;
  CPointerList* m_pAcquiredClients = nullptr;
  CPointerList* m_pStartedClients = nullptr;
  CPointerList* m_pObjects1 = nullptr;       // counted IEngineClientObject
  CPointerList* m_pObjects2 = nullptr;
  CPointerList* m_pStereoFormats = nullptr;  // EngineFormat records
  float* m_pWorkBuffer = nullptr;            // ENGINE_CHUNK_FRAMES × ENGINE_MAX_CHANNELS interleaved
  float** m_pChannelBuffers = nullptr;       // ENGINE_MAX_CHANNELS × ENGINE_CHUNK_FRAMES
  CMutexLock m_EngineLock;
  CMutexLock m_ConnectionLock;  // RegisterConnection and UnregisterSubdevice, one at a time
  KSPIN_LOCK m_SpinLock = 0;
  PCALLBACK_OBJECT m_pCallbackObject = nullptr;
  EngineFormat m_CurrentFormat{};
};

// PCM to float: 16 bits × 2^-15, packed 24 bits × 2^-23, 32 bits × 2^-31, then split into the
// channel buffers. False (nothing done) for another sample size.
bool ConvertPcmToFloat(const void* data, float* const* channels, float* work, ULONG frames,
                       const WAVEFORMATEXTENSIBLE* format);
// Float to PCM: interleaved from the channel buffers, then saturated: 16 bits × 2^15 and 32 bits
// × 2^31 rounded toward zero, 24 bits × 2^23 rounded to nearest (halves away from zero). False
// (data untouched) for another sample size.
bool ConvertFloatToPcm(void* data, const float* const* channels, float* work, ULONG frames,
                       const WAVEFORMATEXTENSIBLE* format);
