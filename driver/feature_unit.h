// The feature-unit entities' control interfaces, through which the device-backed switch and level
// nodes reach the device. Channels count from 0 over the channels that have the control; levels
// are in 1/65536 dB (LEVEL_MINUS_INFINITY for minus infinity).
#pragma once

#include "driver/topo_interfaces.h"

inline constexpr GUID IID_IFeatureUnitSwitch = {0xAE45E80C, 0xD8A3, 0x4E59, {0xB8, 0xDF, 0xC0, 0xEC, 0x0B, 0x62, 0xF3, 0xCC}};
inline constexpr GUID IID_IFeatureUnitLevel = {0x934E9EE1, 0x3402, 0x4AE4, {0xB5, 0x20, 0xE1, 0xE4, 0x92, 0x5F, 0xAC, 0x8E}};

// Feature-unit control selectors the nodes use.
inline constexpr ULONG FU_MUTE_CONTROL = 0x01;
inline constexpr ULONG FU_VOLUME_CONTROL = 0x02;
inline constexpr ULONG FU_BASS_CONTROL = 0x03;
inline constexpr ULONG FU_MID_CONTROL = 0x04;
inline constexpr ULONG FU_TREBLE_CONTROL = 0x05;
inline constexpr ULONG FU_AGC_CONTROL = 0x07;
inline constexpr ULONG FU_LOUDNESS_CONTROL = 0x0A;
inline constexpr ULONG FU_INPUT_GAIN_PAD_CONTROL = 0x0C;
inline constexpr ULONG FU_VENDOR_VOLUME_CONTROL = 0x82;  // software volume of the UAC 2.0 units
inline constexpr ULONG FU_VENDOR_EFFECT_CONTROL_1 = 0x8B;
inline constexpr ULONG FU_VENDOR_EFFECT_CONTROL_2 = 0x8C;
inline constexpr ULONG FU_VENDOR_SWITCH_CONTROL = 0x90;

// Switch-type (one-byte) controls.
class IFeatureUnitSwitch : public IUnknown {
 public:
  virtual NTSTATUS GetSwitch(ULONG controlSelector, ULONG channel, BYTE* value) = 0;
  virtual NTSTATUS SetSwitch(ULONG controlSelector, ULONG channel, BYTE value) = 0;
  virtual NTSTATUS GetControlChannelCount(ULONG controlSelector, PULONG count) = 0;
  // The entity builds its nodes into the adapter (the UAC device classes' builders call it).
  virtual NTSTATUS BuildNodes(PADAPTERCOMMON adapter) = 0;
};

// Level-type controls.
class IFeatureUnitLevel : public IUnknown {
 public:
  virtual NTSTATUS GetLevel(ULONG controlSelector, ULONG channel, PLONG level) = 0;
  virtual NTSTATUS SetLevel(ULONG controlSelector, ULONG channel, LONG level) = 0;
  virtual NTSTATUS GetRange(ULONG controlSelector, PLONG maximum, PLONG minimum, PLONG step) = 0;
  virtual NTSTATUS GetControlChannelCount(ULONG controlSelector, PULONG count) = 0;
};
