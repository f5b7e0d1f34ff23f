// The topology filter's property tables and their handlers: volume, tone, mute, AGC and loudness
// reach the node's control interface; device-specific nodes are served by their node kind; the
// filter answers the driver version, jack descriptions and pin identities. The private property
// sets are exchanged with clients outside the system.
#pragma once

#include "platform/portcls/portcls.h"

// The private property sets.
inline constexpr GUID KSPROPSETID_PrivateDriver = {0x1B4400F0, 0x9627, 0x4EE7, {0xA5, 0x93, 0xB3, 0x7C, 0x03, 0x4E, 0xF0, 0xDE}};
inline constexpr GUID KSPROPSETID_PinIdentity = {0xA210D309, 0x0822, 0x456B, {0xBD, 0x3C, 0x21, 0x96, 0x56, 0x7C, 0xAD, 0xA7}};
inline constexpr GUID KSPROPSETID_NodeTypeIdentity = {0x00A34C4A, 0x26E6, 0x4095, {0x98, 0xE9, 0x77, 0xFA, 0xE2, 0xF1, 0x1F, 0xB6}};
inline constexpr GUID KSPROPSETID_TerminalTypeSelect = {0xED76304D, 0xB322, 0x4ECB, {0x9B, 0x9E, 0x8E, 0x13, 0xC1, 0x46, 0x5F, 0x04}};
inline constexpr GUID KSPROPSETID_Kind20Table = {0x561BABB8, 0xE02F, 0x4500, {0x9B, 0xEF, 0xE0, 0xBE, 0x8B, 0x7C, 0x46, 0x30}};
inline constexpr GUID KSPROPSETID_EffectValues = {0x369C31B9, 0x34E6, 0x4640, {0x99, 0xB6, 0xAD, 0xD1, 0x6C, 0xF1, 0x19, 0x94}};

// Ids of the private driver set.
inline constexpr ULONG PRIVATE_ENDPOINT_INFO = 1;   // wave filter, get
inline constexpr ULONG PRIVATE_DRIVER_VERSION = 2;  // topology filter, get
inline constexpr ULONG PRIVATE_LEVEL = 3;           // nodes, set (raises the control-change event)
inline constexpr ULONG PRIVATE_JACK = 4;            // topology pins, get
inline constexpr ULONG PRIVATE_FORMAT_CHECK = 5;    // wave filter, set
inline constexpr ULONG PRIVATE_DRIVER_VERSION_VALUE = 0x30000;

// Identities (and name GUIDs) of the device-specific nodes.
inline constexpr GUID NODE_IDENTITY_INPUT_GAIN_PAD = {0xBAE3AD68, 0x0CB6, 0x4A9A, {0x94, 0xB5, 0x0B, 0xB6, 0x28, 0xC4, 0x1D, 0x7A}};
inline constexpr GUID NODE_IDENTITY_TYPE_SELECT = {0x0D18F5A4, 0x5721, 0x4A07, {0x92, 0xE5, 0x84, 0x30, 0x99, 0xFA, 0x8F, 0xDB}};
inline constexpr GUID NODE_IDENTITY_KIND15 = {0x97491449, 0xE534, 0x4A7E, {0xB1, 0x4F, 0x94, 0x1B, 0x20, 0x7D, 0x58, 0x6D}};
inline constexpr GUID NODE_IDENTITY_KIND16 = {0x2BC31D6A, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
inline constexpr GUID NODE_IDENTITY_KIND17 = {0xA63DF7EA, 0x8A37, 0x450D, {0x83, 0x2C, 0x5B, 0x90, 0x64, 0x23, 0x58, 0x51}};
inline constexpr GUID NODE_IDENTITY_SWITCH = {0xFDA49636, 0xC86D, 0x4E91, {0xA7, 0x07, 0xA1, 0x25, 0x2E, 0x3F, 0x19, 0xE6}};
inline constexpr GUID NODE_IDENTITY_KIND20 = KSPROPSETID_Kind20Table;
inline constexpr GUID NODE_IDENTITY_CHIP_SWITCH = {0xDB357A6F, 0xC4B1, 0x4390, {0x8C, 0x07, 0xCB, 0xDF, 0xA9, 0xD5, 0xC0, 0x47}};
inline constexpr GUID NODE_IDENTITY_EFFECT = KSPROPSETID_EffectValues;
inline constexpr GUID NODE_NAME_MID = {0xA2CBE478, 0xAE84, 0x49A1, {0x8B, 0x72, 0x4A, 0xD0, 0x9B, 0x78, 0xED, 0x34}};

// The property tables (the event item is the control-change event's).
extern const PCAUTOMATION_TABLE AutomationVolume;
extern const PCAUTOMATION_TABLE AutomationTone;
extern const PCAUTOMATION_TABLE AutomationMute;
extern const PCAUTOMATION_TABLE AutomationAgc;
extern const PCAUTOMATION_TABLE AutomationLoudness;
extern const PCAUTOMATION_TABLE AutomationMux;
extern const PCAUTOMATION_TABLE AutomationSingleSelector;
extern const PCAUTOMATION_TABLE AutomationDevSpecific;
extern const PCAUTOMATION_TABLE AutomationTypeSelect;
extern const PCAUTOMATION_TABLE AutomationKind20;
extern const PCAUTOMATION_TABLE AutomationEffect;
extern const PCAUTOMATION_TABLE AutomationTopologyFilter;

// Entry handlers: each checks its set and id, then runs its body.
NTSTATUS PropertyHandlerLevel(PCPROPERTY_REQUEST* request);
NTSTATUS PropertyHandlerSwitch(PCPROPERTY_REQUEST* request);
NTSTATUS PropertyHandlerMuxSource(PCPROPERTY_REQUEST* request);
NTSTATUS PropertyHandlerDevSpecific(PCPROPERTY_REQUEST* request);
NTSTATUS PropertyHandlerPrivate00A3(PCPROPERTY_REQUEST* request);
NTSTATUS PropertyHandlerVersion(PCPROPERTY_REQUEST* request);
NTSTATUS PropertyHandlerPrivate4(PCPROPERTY_REQUEST* request);
NTSTATUS PropertyHandlerJack(PCPROPERTY_REQUEST* request);
NTSTATUS PropertyHandlerPrivateA210(PCPROPERTY_REQUEST* request);
// The control-change event (KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE) of the nodes.
NTSTATUS EventHandlerControlChange(PCEVENT_REQUEST* request);

// --- Reply builders shared with the wave filter's handlers ---

// A basic-support reply: KSPROPERTY_DESCRIPTION (property type set General), then, when
// membersFlags is not 0, one members list of memberCount members of memberSize bytes.
struct DescriptionReply {
  ULONG access;        // KSPROPERTY_TYPE_* flags
  ULONG variantType;   // VT_*
  ULONG membersFlags;  // KSPROPERTY_MEMBER_*; 0: no list
  ULONG memberSize;
  ULONG memberCount;
  ULONG headerFlags;   // KSPROPERTY_MEMBER_FLAG_*
  const void* members;
  bool countListWhenShort;  // a description without its list still counts the list
};
// Below 4 bytes: the full size with STATUS_BUFFER_TOO_SMALL; 4 to 39: the access flags only; below
// the full size: the description alone; else all of it. The value size is what was written.
NTSTATUS ReplyDescription(PCPROPERTY_REQUEST* request, const DescriptionReply& reply);
// A fixed-size value: a shorter buffer is STATUS_INVALID_PARAMETER.
NTSTATUS ReplyFixed(PCPROPERTY_REQUEST* request, const void* data, ULONG size);
