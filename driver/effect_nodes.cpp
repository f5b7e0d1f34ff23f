/*
 * Runs two switchable audio effects, the headphone effect and the virtual surround, on render
 * buffers, and cross-fades each channel between an unprocessed and a processed copy. Process cuts
 * the stream into pieces of at most 512 frames and copies each piece into set A and set B. Set A
 * is down-mixed unless the node hands on, and passes the dry limiter. Set B runs the effect, is
 * silenced above the stereo pair and passes the wet limiter. MixOut then writes the fade of the
 * two back into the stream. The spin lock held by NodeLock serialises Process with format, reset,
 * switch and value changes. ChainEffectNodes decides which node down-mixes, and the surround
 * node's values are kept in settings under the node's mutex.
 */
#include "driver/effect_nodes.h"

#include <algorithm>
#include <cstring>

#include "driver/common/KTL/DspLimiter.h"
#include "driver/common/KTL/HeadphoneEffect.h"
#include "driver/common/KTL/VirtualSurround.h"
#include "driver/device_nodes.h"
#include "driver/settings.h"

namespace {

// Reads the kernel format structure as raw bytes through the effect library's own parser, so the
// limiters get a format in that library's layout.
qm::ktl::WaveFormatExtensible KtlFormatOf(const WAVEFORMATEXTENSIBLE& format) {
  qm::ktl::WaveFormatExtensible out;
  qm::ktl::ReadWaveFormat(reinterpret_cast<const uint8_t*>(&format), sizeof format, &out);
  return out;
}

// A limiter set up as both effect nodes use it; null when out of memory.
CDspLimiter* NewLimiter(float gain) {
  CDspLimiter* limiter = qm::ktl::PoolNew<CDspLimiter>(EFFECT_LIMITER_TAG);
  if (!limiter) return nullptr;
  // A limiter whose buffers could not be allocated is released at once, so the caller only ever
  // sees a fully set-up limiter or null.
  if (!limiter->Allocate()) {
    limiter->Free();
    qm::ktl::PoolDelete(limiter, EFFECT_LIMITER_TAG);
    return nullptr;
  }
  limiter->SetGain(gain);
  limiter->SetThreshold(1.0f);
  limiter->SetMode(0);
  return limiter;
}

// Takes the pointer by reference and nulls it, so a second call, or the destructor after an
// earlier delete, does nothing.
void DeleteLimiter(CDspLimiter*& limiter) {
  if (!limiter) return;
  limiter->Free();
  qm::ktl::PoolDelete(limiter, EFFECT_LIMITER_TAG);
  limiter = nullptr;
}

constexpr float kCentreMix = 0.707f;

}  // namespace

// Expects ch to hold channelCount pointers, each with at least frames samples. Only the 4-, 6- and
// 8-channel cases touch memory. Channel 1 is read as right only there, so a mono stream never
// dereferences the null right pointer.
void ChannelConvert(float* const* ch, ULONG channelCount, ULONG frames) {
  float* left = ch[0];
  float* right = channelCount > 1 ? ch[1] : nullptr;
  switch (channelCount) {
    case 8:
      for (ULONG i = 0; i < frames; ++i) {
        const float common = kCentreMix * ch[2][i] + ch[3][i];
        left[i] += common + ch[4][i] + ch[6][i];
        right[i] += common + ch[5][i] + ch[7][i];
      }
      break;
    case 6:
      for (ULONG i = 0; i < frames; ++i) {
        const float common = kCentreMix * ch[2][i] + ch[3][i];
        left[i] += common + ch[4][i];
        right[i] += common + ch[5][i];
      }
      break;
    case 4:
      for (ULONG i = 0; i < frames; ++i) {
        left[i] += ch[2][i];
        right[i] += ch[3][i];
      }
      break;
    default: break;
  }
}

// --- CFadingEffectNode ---

CFadingEffectNode::NodeLock::NodeLock(PKSPIN_LOCK lock) : atDpc_(KeGetCurrentIrql() >= DISPATCH_LEVEL) {
  // Uses the at-DPC variant when the caller already runs at dispatch level or above, as Process
  // does. The other paths run at passive level. The queued handle lives in the object, so release
  // pairs with the matching acquire.
  if (atDpc_) KeAcquireInStackQueuedSpinLockAtDpcLevel(lock, &handle_);
  else KeAcquireInStackQueuedSpinLock(lock, &handle_);
}

CFadingEffectNode::NodeLock::~NodeLock() {
  if (atDpc_) KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle_);
  else KeReleaseInStackQueuedSpinLock(&handle_);
}

CFadingEffectNode::CFadingEffectNode(PUNKNOWN outerUnknown, ULONG id, const GUID& identity)
    : CProcessEffectNode(outerUnknown, id, identity) {
  KeInitializeSpinLock(&m_ProcessLock);
}

CFadingEffectNode::~CFadingEffectNode() {
  DeleteLimiter(m_pWetLimiter);
  DeleteLimiter(m_pDryLimiter);
  // Both buffer sets are one allocation starting at set A's channel 0, so freeing that pointer
  // frees set B as well.
  if (m_pSetA[0]) ExFreePoolWithTag(m_pSetA[0], EFFECT_BUFFER_TAG);
}

bool CFadingEffectNode::CreateBuffersAndLimiters(float wetGain) {
  // One block holds both sets: A's eight channels, then B's.
  constexpr size_t kFloats = 2 * size_t{EFFECT_BUFFER_CHANNELS} * EFFECT_BUFFER_FRAMES;
  // 2 × 8 × 512 = 8192 floats, 32 KiB, zeroed, so unused channels read as silence.
  auto* block = static_cast<float*>(ExAllocatePoolZero(NonPagedPool, kFloats * sizeof(float), EFFECT_BUFFER_TAG));
  if (!block) return false;
  for (ULONG c = 0; c < EFFECT_BUFFER_CHANNELS; ++c) {
    // Channel c of set A starts at c × 512 and channel c of set B at (8 + c) × 512. For example,
    // B's channel 0 begins at float 4096.
    m_pSetA[c] = block + size_t{c} * EFFECT_BUFFER_FRAMES;
    m_pSetB[c] = block + size_t{EFFECT_BUFFER_CHANNELS + c} * EFFECT_BUFFER_FRAMES;
  }
  m_pWetLimiter = NewLimiter(wetGain);
  m_pDryLimiter = NewLimiter(EFFECT_DRY_GAIN);
  // If only one limiter was made it stays in its field and the destructor frees it. The caller
  // treats false as a node that never becomes ready.
  return m_pWetLimiter && m_pDryLimiter;
}

void CFadingEffectNode::SetLimiterFormat(const WAVEFORMATEXTENSIBLE& format) {
  const qm::ktl::WaveFormatExtensible ktl = KtlFormatOf(format);
  if (m_pWetLimiter) m_pWetLimiter->SetFormat(ktl);
  if (m_pDryLimiter) m_pDryLimiter->SetFormat(ktl);
}

NTSTATUS CFadingEffectNode::Reset() {
  NodeLock lock(&m_ProcessLock);
  if (m_pWetLimiter) m_pWetLimiter->ResetState();
  if (m_pDryLimiter) m_pDryLimiter->ResetState();
  return STATUS_SUCCESS;
}

void CFadingEffectNode::TakePendingSetting() {
  NodeLock lock(&m_ProcessLock);
  // Clears the pending flag and copies the cached switch value in one atomic step, so a switch
  // change is taken exactly once.
  if (InterlockedCompareExchange(&m_lChanged[1], 0, 1) == 1) m_ulActiveValue = m_bValue;
}

void CFadingEffectNode::SetHandsOn(bool handsOn) {
  NodeLock lock(&m_ProcessLock);
  m_bHandsOn = handsOn;
}

void CFadingEffectNode::SteerFade(bool wet, ULONG fadeLength) {
  // Rescales the position to the new length. For example, 96 of 192 samples done becomes 96 × 176
  // / 192 = 88 of 176. The 64-bit product keeps this from overflowing. A first call, with length
  // 0, starts idle at the full length.
  if (m_ulFadeLength != fadeLength) {
    // A new rate: the fade keeps its share done.
    m_ulFadePosition = m_ulFadeLength ? static_cast<ULONG>(ULONGLONG{m_ulFadePosition} * fadeLength / m_ulFadeLength)
                                      : fadeLength;
    m_ulFadeLength = fadeLength;
  }
  if (wet != m_bWet) {
    // Turning back mid-fade starts the other fade where both paths are at the levels reached.
    m_bWet = wet;
    // Mirrors the position. For example, 60 of 192 samples toward wet becomes 132 of 192 toward
    // dry. A position at or past the end becomes 0, a full fade.
    m_ulFadePosition = fadeLength - std::min(m_ulFadePosition, fadeLength);
  }
  // A position at or beyond the length means no fade is due, so the output is the heard set copied
  // unchanged.
  if (m_ulFadePosition >= fadeLength) m_ulState = EFFECT_FADE_IDLE;
  else m_ulState = wet ? EFFECT_FADE_TO_PROCESSED : EFFECT_FADE_TO_UNPROCESSED;
}

void CFadingEffectNode::MixOut(float* const* out, ULONG offset, ULONG channels, ULONG frames, ULONG halfFade) {
  float* const* heard = m_bWet ? m_pSetB : m_pSetA;
  float* const* left = m_bWet ? m_pSetA : m_pSetB;  // the path the fade leaves
  if (m_ulState == EFFECT_FADE_IDLE) {
    for (ULONG c = 0; c < channels; ++c) std::memcpy(out[c] + offset, heard[c], frames * sizeof(float));
  } else {
    // The path left fades out over the first half, the path heard fades in over the second.
    const float span = static_cast<float>(halfFade > 1 ? halfFade - 1 : 1);
    for (ULONG c = 0; c < channels; ++c) {
      // Each channel restarts from the same stored position, so all channels follow one gain
      // curve. The position advances once, after the loop over channels.
      ULONG position = m_ulFadePosition;
      for (ULONG i = 0; i < frames; ++i, ++position) {
        float value;
        if (position < halfFade) value = (1.0f - static_cast<float>(position) / span) * left[c][i];
        else if (position < 2 * halfFade) value = heard[c][i] * (static_cast<float>(position - halfFade) / span);
        else value = heard[c][i];
        out[c][offset + i] = value;
      }
    }
    // Clamped to the length, so the position equals the length when idle, as FadePosition reports.
    m_ulFadePosition = std::min(m_ulFadeLength, m_ulFadePosition + frames);
    if (m_ulFadePosition >= m_ulFadeLength) m_ulState = EFFECT_FADE_IDLE;
  }
}

NTSTATUS CFadingEffectNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) {
  const bool changed = TakeChange(0);
  if (!m_bReady || !HasEngine()) return STATUS_SUCCESS;
  if (changed) TakePendingSetting();
  // The stream buffer is then used as an array of per-channel float pointers (non-interleaved);
  // other format types pass through untouched.
  if (!format || !buffer || WaveFormatType(format) != WAVE_FORMAT_PCM) return STATUS_SUCCESS;
  const ULONG channels = format->Format.nChannels;

  NodeLock lock(&m_ProcessLock);
  // The effect and the limiters are set up for the format SetFormat kept (1 to 8 channels, and at
  // least 2 for the headphone effect); a stream of another shape passes untouched.
  if (channels != m_Format.Format.nChannels || format->Format.nSamplesPerSec != m_Format.Format.nSamplesPerSec ||
      channels == 0 || channels > EFFECT_BUFFER_CHANNELS)
    return STATUS_SUCCESS;
  // The integer division makes this 2 ms rounded down. At 48 kHz it is 2 × 48 = 96 samples per
  // half and 192 for the whole fade. At 44.1 kHz it is 2 × 44 = 88.
  const ULONG halfFade = 2 * (format->Format.nSamplesPerSec / 1000);
  const bool renders = Renders(channels);
  // The path is wet only when the effect handles this channel count and the active switch value is
  // nonzero. The fade length is set again on every call, so a rate change rescales any fade in
  // progress.
  SteerFade(renders && m_ulActiveValue != 0, 2 * halfFade);
  auto* const* stream = static_cast<float* const*>(buffer);
  const float guard = InputGuard();
  for (ULONG done = 0; done < frames;) {
    // For example, 1200 frames go through as pieces of 512, 512 and 176 frames, with the fade
    // position carried across them.
    const ULONG n = std::min(frames - done, EFFECT_BUFFER_FRAMES);
    for (ULONG c = 0; c < channels; ++c) {
      const float* in = stream[c] + done;
      if (guard != 0.0f) {
        for (ULONG i = 0; i < n; ++i) m_pSetA[c][i] = in[i] + guard;
      } else {
        std::memcpy(m_pSetA[c], in, n * sizeof(float));
      }
      // Set B is filled before the down-mix of set A, so the effect gets the channels as they
      // came.
      std::memcpy(m_pSetB[c], m_pSetA[c], n * sizeof(float));
    }
    // A node that hands on leaves the down-mix to the last effect node of the stream.
    if (!m_bHandsOn) ChannelConvert(m_pSetA, channels, n);
    // The dry limiter runs on every piece, even when the wet path is silent, so its state stays
    // current for a fade back.
    m_pDryLimiter->Process(m_pSetA, n);
    if (renders) {
      RunEffect(m_pSetB, channels, n);
      // The effect took every channel into the pair: the others go on silent, so no node after
      // this one adds them again (and the wet limiter follows only what is heard).
      for (ULONG c = 2; c < channels; ++c) std::memset(m_pSetB[c], 0, n * sizeof(float));
    }
    m_pWetLimiter->Process(m_pSetB, n);
    MixOut(stream, done, channels, n, halfFade);
    done += n;
  }
  return STATUS_SUCCESS;
}

// Runs at passive level. A node is linked only if it passes the dynamic cast and Runs reports
// true.
void ChainEffectNodes(IStreamEngine* engine) {
  PAGED_CODE();
  if (!engine) return;
  CFadingEffectNode* previous = nullptr;
  for (ULONG i = 0; i < engine->GetNodeCount(); ++i) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(engine->GetNode(i, &node)) || !node) continue;
    auto* effect = dynamic_cast<CFadingEffectNode*>(node);
    // A node that processes nothing is no link of the chain.
    if (!effect || !effect->Runs()) continue;
    // Each running node starts as the last one. Finding a later one turns the earlier into one
    // that hands on. For example, with nodes X, Y (not running) and Z, X hands on and Z
    // down-mixes.
    if (previous) previous->SetHandsOn(true);
    effect->SetHandsOn(false);
    previous = effect;
  }
}

// --- CHeadphoneNode ---

CHeadphoneNode::~CHeadphoneNode() { qm::ktl::PoolDelete(m_pEffect, EFFECT_BUFFER_TAG); }

NTSTATUS CHeadphoneNode::Init(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  NTSTATUS status = InitSwitchFromFeatureUnit(entity, controlSelector, deviceObject);
  if (!NT_SUCCESS(status)) return status;
  // A failed allocation still returns the initialiser's success status. m_bReady stays false, so
  // Runs is false and Process passes the stream through.
  if (!CreateBuffersAndLimiters(HEADPHONE_WET_GAIN)) return status;
  m_pEffect = qm::ktl::PoolNew<CHeadphoneEffect>(EFFECT_BUFFER_TAG);
  m_bReady = m_pEffect != nullptr;
  return status;
}

NTSTATUS CHeadphoneNode::SetFormat(const WAVEFORMATEXTENSIBLE* format) {
  if (!format || format->Format.nChannels < 2 || format->Format.nChannels > EFFECT_BUFFER_CHANNELS)
    return STATUS_INVALID_PARAMETER;
  // The lock is taken only after the checks, so a refused format leaves the kept format, the
  // effect and the limiters as they were.
  NodeLock lock(&m_ProcessLock);
  m_Format = *format;
  if (m_pEffect) m_pEffect->SetFormat(format->Format.nSamplesPerSec, format->Format.nChannels - 1u);
  SetLimiterFormat(*format);
  return STATUS_SUCCESS;
}

NTSTATUS CHeadphoneNode::ResetState() {
  NodeLock lock(&m_ProcessLock);
  if (m_pEffect) m_pEffect->Reset();
  if (m_pWetLimiter) m_pWetLimiter->Reset();
  if (m_pDryLimiter) m_pDryLimiter->Reset();
  return STATUS_SUCCESS;
}

// Input and output are the same set, so the effect works in place.
void CHeadphoneNode::RunEffect(float* const* set, ULONG, ULONG frames) { m_pEffect->Process(set, set, frames); }

// --- CVirtualSurroundNode ---

CVirtualSurroundNode::~CVirtualSurroundNode() { qm::ktl::PoolDelete(m_pSurround, EFFECT_LIMITER_TAG); }

bool CVirtualSurroundNode::HasEngine() const { return m_pSurround && m_pSurround->engine(); }

NTSTATUS CVirtualSurroundNode::Init(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  m_ulValueCount = SURROUND_VALUE_COUNT;
  NTSTATUS status = InitSwitchFromFeatureUnit(entity, controlSelector, deviceObject);
  if (!NT_SUCCESS(status)) return status;
  if (!CreateBuffersAndLimiters(SURROUND_WET_GAIN)) return status;
  // m_bReady is set only at the end of Init, so a node missing its surround object never
  // processes.
  m_pSurround = qm::ktl::PoolNew<CVirtualSurround>(EFFECT_LIMITER_TAG);
  if (!m_pSurround) return status;

  qm::ktl::WaveFormatExtensible start;
  start.wFormatTag = qm::ktl::WAVE_FORMAT_IEEE_FLOAT;
  start.nChannels = 2;
  start.nSamplesPerSec = 44100;
  // 176400 = 44100 samples × block align 4.
  start.nAvgBytesPerSec = 176400;
  start.nBlockAlign = 4;
  start.wBitsPerSample = 16;
  m_pSurround->SetFormat(start);
  m_pSurround->SetEnable(1);
  m_pSurround->SetSpeakerMode(0);
  m_pSurround->SetHeadphoneAngle(3);
  m_pSurround->SetSpeakerAngle(3);
  m_pSurround->SetCrosstalkAngle(0);
  m_ulValues[SURROUND_VALUE_ROOM] = static_cast<ULONG>(m_pSurround->GetHeadphoneRoom());
  m_ulValues[SURROUND_VALUE_FLAG] = static_cast<ULONG>(m_pSurround->GetHeadphoneFlag());

  WCHAR name[NODE_VALUE_PREFIX_CHARS];
  if (m_pDeviceObject && NodeSettingName(m_ulId, name, NODE_VALUE_PREFIX_CHARS)) {
    for (ULONG index = 0; index < SURROUND_VALUE_COUNT; ++index) {
      ULONG stored = 0;
      // Each index is read separately. A value that is absent or cannot be read leaves the
      // engine's starting value for that index.
      if (!NT_SUCCESS(AccessSettingsBinaryIndexed(m_pDeviceObject, SETTINGS_READ, &stored, sizeof stored, name, index)))
        continue;
      // A stored value that SetValues would refuse is dropped.
      if (NT_SUCCESS(CheckValues(index, 1, &stored))) ApplyValues(index, 1, &stored);
    }
  }
  m_bReady = true;
  return status;
}

NTSTATUS CVirtualSurroundNode::SetFormat(const WAVEFORMATEXTENSIBLE* format) {
  if (!format || format->Format.nChannels == 0 || format->Format.nChannels > EFFECT_BUFFER_CHANNELS)
    return STATUS_INVALID_PARAMETER;
  const USHORT channels = format->Format.nChannels;
  WAVEFORMATEXTENSIBLE floats = *format;
  floats.Format.wBitsPerSample = 32;
  // For example, 6 channels at 48 kHz give a block align of 24 and 1,152,000 bytes per second.
  floats.Format.nBlockAlign = static_cast<USHORT>(4 * channels);
  floats.Format.nAvgBytesPerSec = format->Format.nSamplesPerSec * floats.Format.nBlockAlign;
  // An extensible format keeps its tag and switches its subformat to float. A plain format gets
  // the float tag instead, and cbSize 0 because it carries no extension.
  if (format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    floats.Samples.wValidBitsPerSample = 32;
    floats.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  } else {
    floats.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    floats.Format.cbSize = 0;
  }

  qm::ktl::WaveFormatExtensible engine;
  engine.wFormatTag = qm::ktl::WAVE_FORMAT_IEEE_FLOAT;
  engine.nChannels = channels;
  engine.nSamplesPerSec = format->Format.nSamplesPerSec;
  engine.wBitsPerSample = format->Format.wBitsPerSample;
  // The engine's block size comes from the incoming sample width. For example, 24-bit 6-channel
  // gives 18 bytes.
  engine.nBlockAlign = static_cast<uint16_t>(engine.wBitsPerSample * channels / 8);
  engine.nAvgBytesPerSec = engine.nSamplesPerSec * engine.nBlockAlign;

  NodeLock lock(&m_ProcessLock);
  m_Format = *format;
  m_FloatFormat = floats;
  if (m_pSurround) m_pSurround->SetFormat(engine);
  SetLimiterFormat(floats);
  return STATUS_SUCCESS;
}

NTSTATUS CVirtualSurroundNode::ResetState() {
  NodeLock lock(&m_ProcessLock);
  if (m_pWetLimiter) m_pWetLimiter->Reset();
  if (m_pDryLimiter) m_pDryLimiter->Reset();
  return STATUS_SUCCESS;
}

void CVirtualSurroundNode::RunEffect(float* const* set, ULONG, ULONG frames) { m_pSurround->Process(set, frames); }

NTSTATUS CVirtualSurroundNode::GetValues(ULONG index, ULONG count, PULONG values) {
  PAGED_CODE();
  // Written as count ≤ 2 − index so that index + count cannot overflow. For example, index 1 with
  // count 2 is refused. A count of 0 with null values succeeds and copies nothing.
  if (index > SURROUND_VALUE_COUNT || count > SURROUND_VALUE_COUNT - index || (count && !values))
    return STATUS_INVALID_PARAMETER;
  m_Lock.Lock();
  for (ULONG i = 0; i < count; ++i) values[i] = m_ulValues[index + i];
  m_Lock.Unlock();
  return STATUS_SUCCESS;
}

NTSTATUS CVirtualSurroundNode::CheckValues(ULONG index, ULONG count, const ULONG* values) const {
  if (!values || count == 0 || index > SURROUND_VALUE_COUNT || count > SURROUND_VALUE_COUNT - index)
    return STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < count; ++i) {
    // A room value is refused only when it differs from the kept one and exceeds 2. A value equal
    // to the current room passes even when it is larger. The flag accepts any value.
    if (index + i == SURROUND_VALUE_ROOM && values[i] != m_ulValues[SURROUND_VALUE_ROOM] && values[i] > SURROUND_MAX_ROOM)
      return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

void CVirtualSurroundNode::ApplyValues(ULONG index, ULONG count, const ULONG* values) {
  NodeLock lock(&m_ProcessLock);
  for (ULONG i = 0; i < count; ++i) {
    const ULONG value = values[i];
    if (index + i == SURROUND_VALUE_ROOM) {
      const int room = static_cast<int>(value);
      // The room goes to the speaker room when the engine is in speaker mode and to the headphone
      // room otherwise. It is set only when it differs from the engine's current value.
      if (m_pSurround && m_pSurround->speakerMode) {
        if (m_pSurround->GetSpeakerRoom() != room) m_pSurround->SetSpeakerRoom(room);
      } else if (m_pSurround && m_pSurround->GetHeadphoneRoom() != room) {
        m_pSurround->SetHeadphoneRoom(room);
      }
    } else if (value != m_ulValues[SURROUND_VALUE_FLAG] && m_pSurround) {
      // Any nonzero value counts as on. For example, 7 sets both engine flags to 1, while
      // m_ulValues keeps 7.
      const int flag = value != 0;
      if (m_pSurround->GetSpeakerFlag() != flag) m_pSurround->SetSpeakerFlag(flag);
      if (m_pSurround->GetHeadphoneFlag() != flag) m_pSurround->SetHeadphoneFlag(flag);
    }
    // The value is kept even when there is no surround object.
    m_ulValues[index + i] = value;
  }
}

NTSTATUS CVirtualSurroundNode::SetValues(ULONG index, ULONG count, const ULONG* values) {
  PAGED_CODE();
  m_Lock.Lock();
  // Checks, applies and stores under the mutex, so concurrent SetValues and GetValues calls see
  // whole updates. A refused call changes nothing.
  NTSTATUS status = CheckValues(index, count, values);
  if (NT_SUCCESS(status)) {
    ApplyValues(index, count, values);
    WCHAR name[NODE_VALUE_PREFIX_CHARS];
    if (m_pDeviceObject && NodeSettingName(m_ulId, name, NODE_VALUE_PREFIX_CHARS)) {
      for (ULONG i = 0; i < count; ++i) {
        ULONG value = values[i];
        // A failed write is ignored: the value stays applied, and the returned status reflects
        // only the check.
        AccessSettingsBinaryIndexed(m_pDeviceObject, SETTINGS_WRITE, &value, sizeof value, name, index + i);
      }
    }
  }
  m_Lock.Unlock();
  return status;
}
