// Kernel-streaming types the port-class library and the driver share: identifiers, data formats and
// ranges, pin descriptors and the component id, in the 64-bit layout of the platform (sizes and
// offsets pinned below).
#pragma once

#include <cstddef>

#include "platform/kernel/nt_types.h"

// A property, method or event: its set, its id within the set and request flags.
struct KSIDENTIFIER {
  union {
    struct {
      GUID Set;
      ULONG Id;
      ULONG Flags;
    };
    LONGLONG Alignment;
  };
};
using KSPROPERTY = KSIDENTIFIER;
using KSMETHOD = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
using PKSIDENTIFIER = KSIDENTIFIER*;
static_assert(sizeof(KSIDENTIFIER) == 24);
static_assert(offsetof(KSIDENTIFIER, Id) == 16 && offsetof(KSIDENTIFIER, Flags) == 20);

// A data format, and (the same record) a data range a pin accepts. FormatSize counts the whole
// record with whatever specifier-dependent part follows it.
struct KSDATAFORMAT {
  union {
    struct {
      ULONG FormatSize;
      ULONG Flags;
      ULONG SampleSize;
      ULONG Reserved;
      GUID MajorFormat;
      GUID SubFormat;
      GUID Specifier;
    };
    LONGLONG Alignment;
  };
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATARANGE) == 64);
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16 && offsetof(KSDATAFORMAT, SubFormat) == 32 &&
              offsetof(KSDATAFORMAT, Specifier) == 48);

// A counted list of items that follow the header.
struct KSMULTIPLE_ITEM {
  ULONG Size;
  ULONG Count;
};
using PKSMULTIPLE_ITEM = KSMULTIPLE_ITEM*;

enum KSPIN_DATAFLOW : int32_t { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION : int32_t {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
};

// What a pin offers: interfaces, mediums, data ranges, direction, category and name.
struct KSPIN_DESCRIPTOR {
  ULONG InterfacesCount;
  const KSIDENTIFIER* Interfaces;
  ULONG MediumsCount;
  const KSIDENTIFIER* Mediums;
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  union {
    LONGLONG Reserved;
    struct {
      ULONG ConstrainedDataRangesCount;
      PKSMULTIPLE_ITEM* ConstrainedDataRanges;
    };
  };
};
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88);
static_assert(offsetof(KSPIN_DESCRIPTOR, DataRanges) == 40 && offsetof(KSPIN_DESCRIPTOR, DataFlow) == 48 &&
              offsetof(KSPIN_DESCRIPTOR, Category) == 56 && offsetof(KSPIN_DESCRIPTOR, Name) == 64);

// The identity of a device as its filters report it.
struct KSCOMPONENTID {
  GUID Manufacturer;
  GUID Product;
  GUID Component;
  GUID Name;
  ULONG Version;
  ULONG Revision;
};
using PKSCOMPONENTID = KSCOMPONENTID*;
// The component of every USB audio device: {8F1275F0-26E9-4264-BA4D-39FFF01D94AA}.
inline constexpr GUID KSCOMPONENTID_USBAUDIO = {0x8F1275F0, 0x26E9, 0x4264, {0xBA, 0x4D, 0x39, 0xFF, 0xF0, 0x1D, 0x94, 0xAA}};
static_assert(sizeof(KSCOMPONENTID) == 72);
static_assert(offsetof(KSCOMPONENTID, Name) == 48 && offsetof(KSCOMPONENTID, Version) == 64 &&
              offsetof(KSCOMPONENTID, Revision) == 68);

// Major format, subtypes and specifiers of audio data.
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Direct-stream digital data, as the device streams it.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DSD = {0x00000D8C, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The analog connection of a bridge pin.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// The subtypes of the wave format tags: the tag is the subtype's first 16-bit word.
constexpr GUID WaveSubtype(USHORT formatTag) {
  return GUID{formatTag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

// --- Requests: properties, events, their request flags and instance headers ---

// The verb and target bits of KSPROPERTY::Flags.
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_SETSUPPORT = 0x00000100;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSPROPERTY_TYPE_RELATIONS = 0x00000400;
// The request names a node of the filter (KSP_NODE, KSNODEPROPERTY).
inline constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

// The verb and target bits of KSEVENT::Flags.
inline constexpr ULONG KSEVENT_TYPE_ENABLE = 0x00000001;
inline constexpr ULONG KSEVENT_TYPE_ONESHOT = 0x00000002;
inline constexpr ULONG KSEVENT_TYPE_SETSUPPORT = 0x00000100;
inline constexpr ULONG KSEVENT_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSEVENT_TYPE_TOPOLOGY = 0x10000000;

// A property of one node of the filter.
struct KSP_NODE {
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
};
using KSNODEPROPERTY = KSP_NODE;
static_assert(sizeof(KSP_NODE) == 32 && offsetof(KSP_NODE, NodeId) == 24);

// A property of one pin type of the filter.
struct KSP_PIN {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
};
static_assert(sizeof(KSP_PIN) == 32 && offsetof(KSP_PIN, PinId) == 24);

// An event of one node of the filter.
struct KSE_NODE {
  KSEVENT Event;
  ULONG NodeId;
  ULONG Reserved;
};
static_assert(sizeof(KSE_NODE) == 32 && offsetof(KSE_NODE, NodeId) == 24);

// --- Basic-support replies ---

struct KSPROPERTY_DESCRIPTION {
  ULONG AccessFlags;      // KSPROPERTY_TYPE_* the property supports
  ULONG DescriptionSize;  // the whole reply with its member lists
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
static_assert(offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet) == 8 && offsetof(KSPROPERTY_DESCRIPTION, MembersListCount) == 32);

struct KSPROPERTY_MEMBERSHEADER {
  ULONG MembersFlags;  // KSPROPERTY_MEMBER_*
  ULONG MembersSize;   // bytes of one member
  ULONG MembersCount;
  ULONG Flags;         // KSPROPERTY_MEMBER_FLAG_*
};
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

inline constexpr ULONG KSPROPERTY_MEMBER_RANGES = 0x00000001;
inline constexpr ULONG KSPROPERTY_MEMBER_STEPPEDRANGES = 0x00000002;
inline constexpr ULONG KSPROPERTY_MEMBER_VALUES = 0x00000003;
inline constexpr ULONG KSPROPERTY_MEMBER_FLAG_DEFAULT = 0x00000001;
inline constexpr ULONG KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL = 0x00000002;
inline constexpr ULONG KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM = 0x00000004;

struct KSPROPERTY_BOUNDS_LONG {
  union {
    struct {
      LONG SignedMinimum;
      LONG SignedMaximum;
    };
    struct {
      ULONG UnsignedMinimum;
      ULONG UnsignedMaximum;
    };
  };
};
static_assert(sizeof(KSPROPERTY_BOUNDS_LONG) == 8);

struct KSPROPERTY_STEPPING_LONG {
  ULONG SteppingDelta;
  ULONG Reserved;
  KSPROPERTY_BOUNDS_LONG Bounds;
};
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16 && offsetof(KSPROPERTY_STEPPING_LONG, Bounds) == 8);

// The property-type set of the descriptions, and the variant types they name.
inline constexpr GUID KSPROPTYPESETID_General = {0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr ULONG VT_I4 = 3;
inline constexpr ULONG VT_BOOL = 11;
inline constexpr ULONG VT_UI4 = 19;

// --- Events ---

// How an enabled event is signalled.
inline constexpr ULONG KSEVENTF_EVENT_HANDLE = 0x00000001;
inline constexpr ULONG KSEVENTF_SEMAPHORE_HANDLE = 0x00000002;
inline constexpr ULONG KSEVENTF_EVENT_OBJECT = 0x00000004;
inline constexpr ULONG KSEVENTF_SEMAPHORE_OBJECT = 0x00000008;
inline constexpr ULONG KSEVENTF_DPC = 0x00000010;
inline constexpr ULONG KSEVENTF_WORKITEM = 0x00000020;
inline constexpr ULONG KSEVENTF_KSWORKITEM = 0x00000080;

// What a client enables an event with; its address identifies the event again when it is disabled.
struct KSEVENTDATA {
  ULONG NotificationType;  // KSEVENTF_*
  union {
    struct {
      HANDLE Event;  // of the requesting process
      ULONG_PTR Reserved[2];
    } EventHandle;
    struct {
      HANDLE Semaphore;
      ULONG Reserved;
      LONG Adjustment;
    } SemaphoreHandle;
    struct {
      PVOID Event;  // a kernel event object (kernel callers)
      KPRIORITY Increment;
      ULONG_PTR Reserved;
    } EventObject;
    struct {
      PVOID Semaphore;
      KPRIORITY Increment;
      LONG Adjustment;
    } SemaphoreObject;
    struct {
      ULONG_PTR Unused;
      LONG_PTR Alignment[2];
    } Alignment;
  };
};
using PKSEVENTDATA = KSEVENTDATA*;
static_assert(sizeof(KSEVENTDATA) == 32 && offsetof(KSEVENTDATA, EventHandle) == 8);

struct KSEVENT_SET;
struct KSEVENT_ITEM;
struct FILE_OBJECT;

// One enabled event as the filter keeps it until it is disabled or its file is closed.
struct KSEVENT_ENTRY {
  LIST_ENTRY ListEntry;
  PVOID Object;
  PVOID DpcItem;
  PKSEVENTDATA EventData;  // the client's record (identifies the entry)
  ULONG NotificationType;
  const KSEVENT_SET* EventSet;
  const KSEVENT_ITEM* EventItem;
  FILE_OBJECT* FileObject;
  ULONG SemaphoreAdjustment;
  ULONG Reserved;
  ULONG Flags;
};
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;
static_assert(sizeof(KSEVENT_ENTRY) == 88);
static_assert(offsetof(KSEVENT_ENTRY, Object) == 16 && offsetof(KSEVENT_ENTRY, EventData) == 32 &&
              offsetof(KSEVENT_ENTRY, NotificationType) == 40 && offsetof(KSEVENT_ENTRY, EventSet) == 48 &&
              offsetof(KSEVENT_ENTRY, FileObject) == 64 && offsetof(KSEVENT_ENTRY, Flags) == 80);

// --- Pins, their state and their creation ---

enum KSSTATE : int32_t { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };
static_assert(sizeof(KSSTATE) == 4);

using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;

struct KSPRIORITY {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
};
inline constexpr ULONG KSPRIORITY_NORMAL = 0x40000000;

// What a pin is created with; the data format follows it.
struct KSPIN_CONNECT {
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;  // null: the pin connects to a client, not to another pin
  KSPRIORITY Priority;
};
static_assert(sizeof(KSPIN_CONNECT) == 72);
static_assert(offsetof(KSPIN_CONNECT, PinId) == 48 && offsetof(KSPIN_CONNECT, PinToHandle) == 56 &&
              offsetof(KSPIN_CONNECT, Priority) == 64);

// The data format's attribute list follows it (aligned to 8 bytes).
inline constexpr ULONG KSDATAFORMAT_ATTRIBUTES = 0x00000002;

// Sets, interfaces and names of the kernel-streaming objects.
inline constexpr GUID KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Connection = {0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Topology = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSINTERFACESETID_Standard = {0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSMEDIUMSETID_Standard = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
// The file-name component that asks a filter for a new pin: "\{146F1A80-...}" then the connect.
inline constexpr GUID KSNAME_Pin = {0x146F1A80, 0x4791, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr ULONG KSINTERFACE_STANDARD_STREAMING = 0;
inline constexpr ULONG KSMEDIUM_TYPE_ANYINSTANCE = 0;

// KSPROPSETID_Pin ids.
inline constexpr ULONG KSPROPERTY_PIN_CINSTANCES = 0;
inline constexpr ULONG KSPROPERTY_PIN_CTYPES = 1;
inline constexpr ULONG KSPROPERTY_PIN_DATAFLOW = 2;
inline constexpr ULONG KSPROPERTY_PIN_DATARANGES = 3;
inline constexpr ULONG KSPROPERTY_PIN_DATAINTERSECTION = 4;
inline constexpr ULONG KSPROPERTY_PIN_COMMUNICATION = 7;
inline constexpr ULONG KSPROPERTY_PIN_CATEGORY = 11;
// KSPROPSETID_Connection ids.
inline constexpr ULONG KSPROPERTY_CONNECTION_STATE = 0;

// What KSPROPERTY_PIN_CINSTANCES answers.
struct KSPIN_CINSTANCES {
  ULONG PossibleCount;
  ULONG CurrentCount;
};

// Wildcards and specifiers of data ranges.
inline constexpr GUID KSDATAFORMAT_TYPE_WILDCARD = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_WILDCARD = KSDATAFORMAT_TYPE_WILDCARD;
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WILDCARD = KSDATAFORMAT_TYPE_WILDCARD;
inline constexpr GUID GUID_NULL = KSDATAFORMAT_TYPE_WILDCARD;
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};

// --- Control codes of kernel-streaming objects (no buffering: the handler captures what it reads) ---

inline constexpr ULONG FILE_DEVICE_KS_CODE = 0x2F;
inline constexpr ULONG IOCTL_KS_PROPERTY = (FILE_DEVICE_KS_CODE << 16) | (0x000 << 2) | 3;
inline constexpr ULONG IOCTL_KS_ENABLE_EVENT = (FILE_DEVICE_KS_CODE << 16) | (0x001 << 2) | 3;
inline constexpr ULONG IOCTL_KS_DISABLE_EVENT = (FILE_DEVICE_KS_CODE << 16) | (0x002 << 2) | 3;
static_assert(IOCTL_KS_PROPERTY == 0x002F0003 && IOCTL_KS_ENABLE_EVENT == 0x002F0007 &&
              IOCTL_KS_DISABLE_EVENT == 0x002F000B);
