// Port-class as its callers outside the driver see it, for tests and the driver host: filters
// opened on a registered subdevice, pins created on them, property and event requests, the pins'
// states, and the pump that plays a source into a render pin or records a capture pin. The files
// of the I/O manager reach the same objects.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/process.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/wave_io.h"

namespace qm::portcls {

class KsObject;  // a filter or a pin

// What a request came to: its status and the bytes it returned (or, for a size query or a buffer
// too small, the size needed).
struct KsReply {
  NTSTATUS status;
  ULONG_PTR information;
};

// What a pin's pump has done.
struct PinStatistics {
  ULONGLONG sourceBytes;   // render: bytes taken from the source; capture: bytes given to the sink
  ULONGLONG silenceBytes;  // render: bytes of silence written because the source had no more
  ULONG overruns;          // times the device passed the pump (the bytes in between were not served)
  ULONG services;          // notifications the pin received
};

// Opens the subdevice registered under the name (case-blind) on the device as a filter.
// STATUS_OBJECT_NAME_NOT_FOUND when there is none; STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS KsOpenFilter(PDEVICE_OBJECT device, std::u16string_view name, KsObject** filter);
// Creates a pin of connect->PinId on the filter. range is the client's data range (FormatSize
// bytes; an audio range is a KSDATARANGE_AUDIO): the pin's format is the intersection the miniport
// makes of it with the pin's own ranges. STATUS_INVALID_DEVICE_REQUEST for a pin that takes no
// instances or a filter that is no wave-cyclic filter; STATUS_INSUFFICIENT_RESOURCES when the pin's
// instance limit is reached; STATUS_NO_MATCH when no format intersects.
NTSTATUS KsCreatePin(KsObject* filter, const KSPIN_CONNECT* connect, const KSDATARANGE* range, KsObject** pin);
// The same with the client's own data format (FormatSize bytes, e.g. a KSDATAFORMAT followed by a
// WAVEFORMATEX or a WAVEFORMATEXTENSIBLE), as a program opens a pin for the format it plays: one of
// the pin's ranges must take it (STATUS_NO_MATCH), and the miniport gets it as it is.
NTSTATUS KsCreatePinWithFormat(KsObject* filter, const KSPIN_CONNECT* connect, const KSDATAFORMAT* format,
                               KsObject** pin);
// The data format a program creates a pin with for a wave format: a KSDATAFORMAT followed by the
// WAVEFORMATEX (a plain format) or the WAVEFORMATEXTENSIBLE, as the format is.
std::vector<uint8_t> KsClientDataFormat(const WAVEFORMATEXTENSIBLE& wave);
// The data range a client asks for one format with: its subformat, channels, bits (valid bits of an
// extensible format) and rate, each its own minimum and maximum.
KSDATARANGE_AUDIO KsClientRange(const WAVEFORMATEXTENSIBLE& wave);
// The pin's data intersection of the client's range (KSPROPERTY_PIN_DATAINTERSECTION on the
// filter, as a client asks before it opens a pin): the format the pin makes of it into *format, or
// the request's failure (STATUS_NO_MATCH when the pin takes none).
NTSTATUS KsPinIntersection(KsObject* filter, ULONG pinId, const KSDATARANGE_AUDIO& range,
                           KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format);
// Closes a filter or pin (a filter's pins hold it until they are closed).
void KsClose(KsObject* object);

// A property request (KSPROPERTY, KSP_PIN or KSNODEPROPERTY and its instance) on a filter or pin.
// For a set the value is the data to set; otherwise it receives information bytes.
KsReply KsProperty(KsObject* object, std::span<const uint8_t> property, std::span<uint8_t> value,
                   PIRP irp = nullptr);
// Enables an event (KSEVENT, or KSE_NODE with KSEVENT_TYPE_TOPOLOGY); data is the client's record
// and identifies the event until it is disabled. KSEVENTF_EVENT_OBJECT and KSEVENTF_EVENT_HANDLE.
KsReply KsEnableEvent(KsObject* object, std::span<const uint8_t> event, PKSEVENTDATA data, PIRP irp = nullptr);
KsReply KsDisableEvent(KsObject* object, PKSEVENTDATA data, PIRP irp = nullptr);

// The device interface link under which the named subdevice is registered for the category (its
// name as reference string), or empty.
std::u16string SubdeviceLink(PDEVICE_OBJECT device, std::u16string_view name, const GUID& category);

// --- Files of a user process (qm::kernel::CreateFile on a subdevice's interface) ---

// The file name after a filter's link that creates a pin: "\{146F1A80-4791-11D0-A5D6-28DB04C10000}"
// then the KSPIN_CONNECT and the client's data range as raw bytes.
std::u16string PinCreateName(const KSPIN_CONNECT& connect, const KSDATARANGE* range);
// The filter or pin an open file handle of the process stands for; null for any other handle.
KsObject* KsObjectOfFile(PEPROCESS process, HANDLE file);

// --- Pins ---

// Moves a pin to the state one step at a time (KSPROPERTY_CONNECTION_STATE).
NTSTATUS KsSetPinState(KsObject* pin, KSSTATE state);
KSSTATE KsPinState(KsObject* pin);
// The format the pin was created with.
WAVEFORMATEXTENSIBLE KsPinFormat(KsObject* pin);
// What a render pin plays (silence once it runs dry) and where a capture pin's data goes.
void KsSetPinSource(KsObject* pin, std::shared_ptr<WaveSource> source);
void KsSetPinSink(KsObject* pin, std::shared_ptr<WaveSink> sink);
// How far ahead of the device's position a render pin keeps its buffer filled (default 10 ms; at
// most half the buffer).
void KsSetPinLead(KsObject* pin, ULONG milliseconds);
PinStatistics KsPinStatistics(KsObject* pin);

// --- The library's own knobs and records ---

// The version IPortClsVersion reports (11 unless set).
void SetPortClsVersion(DWORD version);
// What PcForwardContentToDeviceObject was asked, oldest first.
struct ForwardedContent {
  ULONG contentId;
  DRMFORWARD forward;
};
std::vector<ForwardedContent> ForwardedContentLog();
void ClearForwardedContentLog();

}  // namespace qm::portcls
