/*
 * Render streams for two chip variants, plus the helpers they share. A Q1A2 stream rebuilds its
 * format lists for the endpoint type it is named for. After allocation it pushes the rate and
 * data-kind bits of the client format into the chip's register 0 through the device's
 * SetVendorControl. A Q1B1 stream accepts eight host channels. Before each transfer it runs the
 * limiter over them in place, packs the first two channels to the front, and shrinks the URB and
 * its packets to match.
 */
#include "driver/usb/chip_streams.h"

#include <cstring>

#include "driver/common/KTL/DspLimiter.h"
#include "driver/stream_names.h"
#include "driver/usb/q1a2_device.h"
#include "platform/portcls/ks.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

constexpr ULONG kRate44k = 44100;
constexpr ULONG kRate48k = 48000;
constexpr ULONG kRate96k = 96000;
// Register-0 rate field for each accepted rate; every value lies inside Q1A2_RATE_MASK, so the
// masked write leaves the register's other bits alone.
constexpr USHORT kRateBits44k = 0x0000;
constexpr USHORT kRateBits48k = 0x2000;
constexpr USHORT kRateBits96k = 0x6000;
constexpr USHORT kDataKindCompressed = 0x0002;
// Alternate-setting numbers handed to AddFormat: the 44.1 and 48 kHz Dolby Digital formats share
// one, and both 96 kHz formats, PCM and Dolby Digital, share the other.
constexpr ULONG kAc3Setting44k48k = 2;
constexpr ULONG kSetting96k = 5;

// The processor's floating-point state for the limiter: denormals flushed to zero, rounding to
// nearest; the caller's state comes back when the scope ends, on every path.
class ScopedLimiterFpState {
 public:
#if defined(__SSE__) || defined(__x86_64__)
  ScopedLimiterFpState() : m_uSaved(_mm_getcsr()) {
    constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040, kRounding = 0x6000;
    _mm_setcsr((m_uSaved & ~kRounding) | kFlushToZero | kDenormalsAreZero);
  }
  ~ScopedLimiterFpState() { _mm_setcsr(m_uSaved); }

 private:
  unsigned m_uSaved;
#endif
};

// Always 16-bit stereo, so the block is 4 bytes and the byte rate is rate × 4; at 96000 Hz that is
// 384000 bytes per second. Callers pass cbSize 22 for the extensible PCM format and 0 for the
// Dolby Digital ones.
EngineFormat FixedFormat(ULONG rate, USHORT cbSize, ULONG mask, const GUID& subFormat) {
  EngineFormat f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = 2;
  f.Format.nSamplesPerSec = rate;
  f.Format.nAvgBytesPerSec = rate * 4;
  f.Format.nBlockAlign = 4;
  f.Format.wBitsPerSample = 16;
  f.Format.cbSize = cbSize;
  f.Samples.wValidBitsPerSample = 16;
  f.dwChannelMask = mask;
  f.SubFormat = subFormat;
  return f;
}

// Removes the records the predicate picks, freeing each with the tag.
template <class Record, class Pick>
void RemoveRecords(CPointerList* list, ULONG tag, Pick pick) {
  // A stream that lacks one of the lists passes null here, which makes the call a no-op.
  if (!list) return;
  POINTER_LIST_POSITION position = list->GetHeadPosition();
  PVOID item = nullptr;
  for (;;) {
    // The position is saved before GetNext advances it, so RemoveAt drops the item just returned
    // while the walk carries on from the following one.
    POINTER_LIST_POSITION current = position;
    if (!list->GetNext(&position, &item)) break;
    if (!pick(*static_cast<Record*>(item))) continue;
    list->RemoveAt(current);
    ExFreePoolWithTag(item, tag);
  }
}

}  // namespace

USHORT ChipFormatTag(const WAVEFORMATEXTENSIBLE& format) {
  // Data1 is truncated to 16 bits; the Dolby Digital subformat's Data1 of 0x00000092 yields
  // 0x0092, which equals WAVE_FORMAT_IEC61937_DOLBY_DIGITAL.
  if (format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) return static_cast<USHORT>(format.SubFormat.Data1);
  return format.Format.wFormatTag;
}

bool Q1A2RateBits(const WAVEFORMATEXTENSIBLE& format, USHORT* rateBits) {
  switch (format.Format.nSamplesPerSec) {
    case kRate44k: *rateBits = kRateBits44k; return true;
    case kRate48k: *rateBits = kRateBits48k; return true;
    case kRate96k: *rateBits = kRateBits96k; return true;
    default: return false;
  }
}

USHORT Q1A2DataKindBits(const WAVEFORMATEXTENSIBLE& format) {
  return ChipFormatTag(format) == WAVE_FORMAT_PCM ? 0 : kDataKindCompressed;
}

// Worked case with 8 channels of 2 bytes: in = 16 and out = 4, so frame 1's bytes 16–19 move to
// 4–7, and the call returns frames × 4. Frame 0 is copied onto itself, which is why memmove is
// used.
ULONG PackFirstTwoChannels(PUCHAR data, ULONG frames, ULONG channels, ULONG sampleBytes) {
  const ULONG in = channels * sampleBytes;
  const ULONG out = Q1B1_DEVICE_CHANNELS * sampleBytes;
  // Forward in place: each frame's destination lies at or before its source.
  for (ULONG f = 0; f < frames; ++f) std::memmove(data + f * out, data + f * in, out);
  return frames * out;
}

// --- Q1A2 ---

CQ1A2RenderStream::CQ1A2RenderStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId)
    : CUac1RenderStream(outerUnknown, interfaceNumber, terminalId) {
  m_ulMsPerTransfer = CHIP_STREAM_MS_PER_TRANSFER;
}

NTSTATUS CQ1A2RenderStream::Init(ULONG direction, PUNKNOWN device, CQ1A2Device* chip) {
  PAGED_CODE();
  NTSTATUS status = CUsbStream::Init(direction, device);
  // The chip pointer is stored only after the base Init succeeds; while it is null,
  // AllocateTransfers writes no vendor controls.
  if (NT_SUCCESS(status)) m_pChip = chip;
  return status;
}

NTSTATUS CQ1A2RenderStream::AddPcm96kFormat() {
  const EngineFormat f = FixedFormat(kRate96k, 22, 3, KSDATAFORMAT_SUBTYPE_PCM);
  return AddFormat(&f, kSetting96k);
}

NTSTATUS CQ1A2RenderStream::AddAc3Formats() {
  const struct {
    ULONG rate, setting;
  } formats[] = {{kRate44k, kAc3Setting44k48k}, {kRate48k, kAc3Setting44k48k}, {kRate96k, kSetting96k}};
  for (const auto& entry : formats) {
    const EngineFormat f = FixedFormat(entry.rate, 0, 0, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL);
    NTSTATUS status = AddFormat(&f, entry.setting);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

void CQ1A2RenderStream::RemoveAc3Formats() {
  auto ac3 = [](const EngineFormat& f) { return ChipFormatTag(f) == WAVE_FORMAT_IEC61937_DOLBY_DIGITAL; };
  RemoveRecords<EngineFormat>(m_pFormats, STREAM_ENGINE_TAG, ac3);
  RemoveRecords<EngineFormat>(m_pStereoFormats, STREAM_ENGINE_TAG, ac3);
  RemoveRecords<UsbStreamFormatEntry>(m_pFormatTable, USB_STREAM_TAG,
                                      [&](const UsbStreamFormatEntry& e) { return ac3(e.format); });
}

void CQ1A2RenderStream::RemovePcm96kFormats() {
  auto pcm96k = [](const EngineFormat& f) {
    return ChipFormatTag(f) == WAVE_FORMAT_PCM && f.Format.nSamplesPerSec == kRate96k;
  };
  RemoveRecords<EngineFormat>(m_pFormats, STREAM_ENGINE_TAG, pcm96k);
  RemoveRecords<EngineFormat>(m_pStereoFormats, STREAM_ENGINE_TAG, pcm96k);
  // The table loses the PCM entries too, so a 96 kHz PCM format added afterwards is the only one.
  RemoveRecords<UsbStreamFormatEntry>(m_pFormatTable, USB_STREAM_TAG, [&](const UsbStreamFormatEntry& e) {
    return e.format.Format.nSamplesPerSec == kRate96k &&
           (pcm96k(e.format) || ChipFormatTag(e.format) == WAVE_FORMAT_IEC61937_DOLBY_DIGITAL);
  });
}

NTSTATUS CQ1A2RenderStream::SetName(PCWSTR name) {
  PAGED_CODE();
  NTSTATUS status = CStreamEngine::SetName(name);
  if (!NT_SUCCESS(status)) return status;
  // Any other stream type keeps the formats the engine already has.
  const ULONG type = GetTypeIndex();
  if (type != StreamTypeSpeaker && type != StreamTypeHeadphones && type != StreamTypeSpdif) return status;
  // Removal runs before adding, so naming a stream again does not duplicate entries. Speakers end
  // with removal only. S/PDIF gets the Dolby Digital formats and then 96 kHz PCM. Headphones get
  // 96 kHz PCM only. The first add that fails stops the sequence and its status is returned.
  RemoveAc3Formats();
  RemovePcm96kFormats();
  if (type == StreamTypeSpdif) status = AddAc3Formats();
  if (NT_SUCCESS(status) && type != StreamTypeSpeaker) status = AddPcm96kFormat();
  return status;
}

NTSTATUS CQ1A2RenderStream::AllocateTransfers(UsbStreamClient* client, PULONG frame) {
  PAGED_CODE();
  NTSTATUS status = CUac1RenderStream::AllocateTransfers(client, frame);
  if (!NT_SUCCESS(status) || !m_pChip) return status;
  // The chip keeps its previous mode when a control fails; nothing here depends on it.
  USHORT rateBits = 0;
  // Only 44.1, 48 and 96 kHz send rate bits, while the data-kind bit is always sent. For 48 kHz
  // PCM the chip gets 0x2000 under mask 0x7000, then 0 under mask 0x0002.
  if (Q1A2RateBits(client->format, &rateBits)) m_pChip->SetVendorControl(0, rateBits, Q1A2_RATE_MASK);
  m_pChip->SetVendorControl(0, Q1A2DataKindBits(client->format), Q1A2_DATA_KIND_MASK);
  return status;
}

// --- Q1B1 ---

CQ1B1RenderStream::CQ1B1RenderStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId)
    : CUac1RenderStream(outerUnknown, interfaceNumber, terminalId) {
  m_ulMsPerTransfer = CHIP_STREAM_MS_PER_TRANSFER;
}

NTSTATUS CQ1B1RenderStream::AllocateTransfers(UsbStreamClient* client, PULONG frame) {
  PAGED_CODE();
  // Checked before the format is read; the base allocation runs only for eight-channel clients.
  if (!client) return STATUS_INVALID_PARAMETER;
  if (client->format.Format.nChannels != Q1B1_HOST_CHANNELS) return STATUS_INVALID_PARAMETER;
  return CUac1RenderStream::AllocateTransfers(client, frame);
}

void CQ1B1RenderStream::LimitHostData(PUCHAR data, ULONG frames) {
  // Does nothing without a limiter, its buffers or a PCM format, in which case the data goes out
  // unlimited.
  if (!m_pLimiter || !m_pLimiter->allocated() || !m_pChannelBuffers || !m_pWorkBuffer) return;
  const WAVEFORMATEXTENSIBLE& f = m_CurrentFormat;
  if (ChipFormatTag(f) != WAVE_FORMAT_PCM) return;
  const ULONG blockAlign = f.Format.nBlockAlign;
  // The AtDpcLevel lock calls require the caller to run at DISPATCH_LEVEL already; the lock keeps
  // the limiter and shared buffers to one transfer at a time.
  KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
  {
    // Scoped inside the lock, so the caller's floating-point state is restored before the lock is
    // released.
    ScopedLimiterFpState fpState;
    for (ULONG done = 0; done < frames;) {
      // The work buffers hold one engine chunk at a time; with a 256-frame chunk, 600 frames would
      // go through as 256, 256 and 88.
      const ULONG piece = std::min(frames - done, ENGINE_CHUNK_FRAMES);
      PUCHAR at = data + done * blockAlign;
      // A failed conversion stops the loop, and the remaining frames are sent unlimited.
      if (!ConvertPcmToFloat(at, m_pChannelBuffers, m_pWorkBuffer, piece, &f)) break;
      m_pLimiter->Process(m_pChannelBuffers, piece);
      ConvertFloatToPcm(at, m_pChannelBuffers, m_pWorkBuffer, piece, &f);
      done += piece;
    }
  }
  KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
}

void CQ1B1RenderStream::PrepareRenderTransfer(UsbTransferContext* context) {
  const WAVEFORMATEX& f = m_CurrentFormat.Format;
  // Allocation admits eight channels only; anything else is sent as it is.
  if (f.nChannels != Q1B1_HOST_CHANNELS || f.nBlockAlign % Q1B1_HOST_CHANNELS) return;
  auto& t = context->urb->UrbIsochronousTransfer;
  const ULONG hostBytes = t.TransferBufferLength;
  // Worked case: a 7680-byte host buffer of 16-byte frames holds 480 frames. The ratio is 8 / 2 =
  // 4, so packing leaves 1920 bytes and every packet's offset and length are divided by 4.
  const ULONG frames = hostBytes / f.nBlockAlign;
  LimitHostData(context->data, frames);
  const ULONG ratio = f.nChannels / Q1B1_DEVICE_CHANNELS;
  const ULONG packed = PackFirstTwoChannels(context->data, frames, f.nChannels, f.nBlockAlign / f.nChannels);
  for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
    t.IsoPacket[i].Offset /= ratio;
    t.IsoPacket[i].Length /= ratio;
  }
  t.TransferBufferLength = packed;
  // context->bytes stays in host bytes: the completion reports what the clients' positions advance by.
}
