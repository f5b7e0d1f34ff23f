// CQ1A2Device: the audio class 1.0 device object of the Q1A2 chip. Before parsing it reads two chip
// bytes, the feature switches and the per-product overrides, and rewrites the chip's fixed
// configuration layout so that disabled inputs, mixing paths and channel layouts disappear from it.
// It keeps six chip registers written through the chip's HID output report, and for one product it
// polls the chip's status bit every 50 ms on its own thread (in place of the status thread) and
// attenuates or mutes playback through a processing object in the render engines.
#pragma once

#include <array>

#include "driver/process_nodes.h"
#include "driver/usb/uac_device.h"

inline constexpr ULONG Q1A2_DEVICE_TAG = PoolTag("Q1A2");
inline constexpr ULONG Q1A2_REGISTER_COUNT = 6;
inline constexpr ULONG Q1A2_WORK_BYTES = 4096;
// The chip's fixed layout ends here; anything after it is dropped by the rewrite.
inline constexpr ULONG Q1A2_LAYOUT_BYTES = 509;
inline constexpr KPRIORITY Q1A2_POLL_THREAD_PRIORITY = 16;
inline constexpr LONG Q1A2_POLL_PERIOD_MS = 50;
inline constexpr ULONG Q1A2_POLL_HISTORY = 30;
// The entity whose switch the poll thread drives.
inline constexpr ULONG Q1A2_POLL_ENTITY = 11;
// The playback output terminal, whose types the chip routes.
inline constexpr UCHAR Q1A2_PLAYBACK_TERMINAL = 3;

// The feature switches, in the order they are read from "Settings".
enum Q1A2Switch : ULONG {
  Q1A2DisableMicInAAUnit,
  Q1A2DisableLineInAAUnit,
  Q1A2DisableMicInRecUnit,
  Q1A2DisableLineInRecUnit,
  Q1A2DisableStereoMixRecUnit,
  Q1A2DisableLineInTerminal,
  Q1A2DisableMicInTerminal,
  Q1A2DisableSpdifInTerminal,
  Q1A2SupportHPOut,
  Q1A2SupportSpdifOut,
  Q1A2Disable2ChOutSupported,
  Q1A2Disable4ChOutSupported,
  Q1A2Disable6ChOutSupported,
  Q1A2Disable8ChOutSupported,
  Q1A2_SWITCH_COUNT
};
using Q1A2Switches = std::array<BYTE, Q1A2_SWITCH_COUNT>;
// The values' names and defaults.
extern const PCWSTR Q1A2SwitchNames[Q1A2_SWITCH_COUNT];
extern const Q1A2Switches Q1A2SwitchDefaults;

// The rewrite of the chip's configuration descriptor (bytes, length), as a pure step: the implied
// switches are applied to switches; the result goes to out (capacity bytes) and *outLength.
// STATUS_UNSUCCESSFUL for 8 and 6 channels both disabled, and for a descriptor that is not the chip's
// layout at any offset a piece is cut from (length, type and subtype checked, and each piece's
// descriptors framing it exactly); then out is not written. STATUS_BUFFER_TOO_SMALL when out cannot
// hold the result.
NTSTATUS RewriteQ1A2Configuration(Q1A2Switches& switches, const UCHAR* bytes, ULONG length, UCHAR* out, ULONG capacity,
                                  PULONG outLength);

// The entity the poll thread drives answers this: its switch is sent again with the extra bits.
inline constexpr GUID IID_IQ1A2SwitchValue = {0x6D1F3A20, 0x44B1, 0x4C5E, {0x9A, 0x0D, 0x51, 0x7E, 0x2B, 0xC4, 0x18, 0x93}};
class IQ1A2SwitchValue : public IUnknown {
 public:
  virtual NTSTATUS SetQ1A2SwitchValue(BYTE extraBits) = 0;
};

// The poll thread's decisions over the last 30 status reads (1: bit 4 clear).
class Q1A2PollMachine {
 public:
  enum Action : ULONG { None, Normal, Attenuate, Mute };
  // The first read, before the timer runs.
  void Begin(bool statusClear);
  // One timer read: what changes (the switch of entity 11 is 1 for Normal, 0 otherwise; the
  // playback processor's mode 0, 1 or 2).
  Action Step(bool statusClear);
  ULONG State() const { return m_ulState; }

 private:
  std::array<BYTE, Q1A2_POLL_HISTORY> m_History{};
  ULONG m_ulNext = 1;
  ULONG m_ulState = 0;  // 0 normal, 1 attenuated, 2 muted
};

class CQ1A2Device : public CUac1Device {
 public:
  CQ1A2Device(PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);
  // Stops a running poll thread and releases the playback processor.
  ~CQ1A2Device() override;

  // --- IAdapterCommon ---
  // Chip bytes, switches, overrides, the rewrite, the parsing, the vendor controls.
  NTSTATUS InitDeviceSpecific() override;
  // The poll thread, when the product polls; no status thread.
  NTSTATUS Start() override;
  NTSTATUS Stop() override;

  // --- IUacDevice ---
  NTSTATUS BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                    PUSB_INTERFACE_DESCRIPTOR firstStreamingInterface, ULONG bytes) override;
  // Register 5's two bits toggled, then registers 0 to 4 that are marked.
  NTSTATUS InitVendorControls() override;

  // Writes register index (0 to 5; else STATUS_UNSUCCESSFUL) through the HID output report: the
  // bits of mask from value, the others as stored; mask 0 sends nothing. The request's status.
  NTSTATUS SetVendorControl(ULONG index, USHORT value, USHORT mask);
  // Rewrites d in place (its new length in wTotalLength); d is left alone on any failure.
  NTSTATUS RewriteConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR d);

  // --- For the entities and tests ---
  USHORT RegisterValue(ULONG index) const { return index < Q1A2_REGISTER_COUNT ? m_Registers[index].value : 0; }
  BYTE RegisterFlags(ULONG index) const { return index < Q1A2_REGISTER_COUNT ? m_Registers[index].flags : 0; }
  const Q1A2Switches& Switches() const { return m_Switches; }
  BYTE Switch(Q1A2Switch s) const { return m_Switches[s]; }
  bool PollEnabled() const { return m_bPollEnabled; }
  bool PollRunning() const { return m_bPollRunning; }
  CQ1A2StreamHelper* PlaybackProcessor() const { return m_pPlaybackProcessor; }
  // Timer reads the poll thread has finished.
  ULONG PollCount() const { return __atomic_load_n(&m_ulPollCount, __ATOMIC_ACQUIRE); }
  USHORT VendorId() const { return m_usVendorId; }
  USHORT ProductId() const { return m_usProductId; }

 protected:
  ULONG EntityTag() const override { return Q1A2_DEVICE_TAG; }
  // The chip's own entity classes, by the unit's id and the product: the input terminals, the
  // playback output terminal (3) with the output switches, the selector, and the feature units
  // (2, 8, 15 by product; 9 and 11; the master 13; the S/PDIF-in unit 16). The rest are the class's.
  NTSTATUS CreateEntity(const UCHAR* descriptor, ULONG bytes, CUacEntity** entity) override;
  // A render interface gets the chip's render stream, a capture interface the class's.
  NTSTATUS CreateStreamEngine(ULONG direction, ULONG interfaceNumber, ULONG terminalNode,
                              CUsbStream** engine) override;
  // The entity's change handling (for a terminal: every engine's connection) after each renaming.
  NTSTATUS AfterEngineRenamed(PSTREAMENGINE, ULONG entityId) override { return OnEntityChanged(entityId); }
  static void PollThread(PVOID context);
  // GET_REPORT of the chip's 3-byte input report; *statusClear: bit 4 of its first byte clear.
  NTSTATUS ReadStatus(IUsbDevice* usb, bool* statusClear);
  // Sets the switch of entity 11 with the extra bits (nothing when it has no such switch).
  void SetPollSwitch(BYTE extraBits);
  void ReadSwitches();
  void ApplyOverrides(UCHAR chipT, UCHAR chipU);
  void StopPollThread();

  struct ChipRegister {
    USHORT value;
    BYTE flags;  // bit 1: written by InitVendorControls; bit 0: cleared when the value was sent
    BYTE spare;
  };
  std::array<ChipRegister, Q1A2_REGISTER_COUNT> m_Registers{};
  bool m_bPollEnabled = false;
  bool m_bPollRunning = false;
  KTIMER m_PollTimer;
  Q1A2Switches m_Switches{};
  CQ1A2StreamHelper* m_pPlaybackProcessor = nullptr;  // counted
  PVOID m_pPollThread = nullptr;                      // referenced thread object
  ULONG m_ulPollCount = 0;
};

NTSTATUS NewQ1A2Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);
