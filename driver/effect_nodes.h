// The headphone-effect nodes: the feature unit's two effect switches as process nodes that run the
// headphone effect or the virtual surround on every render buffer, limit the level of both the
// processed and the unprocessed sound, and cross-fade between them when the switch changes.
//
// Process runs at dispatch level under the engine's spin lock and the node's own spin lock; value
// changes from property requests run at passive level under the node's mutex and reach the
// processing through the change flags, or under the node's spin lock, never inside a block.
#pragma once

#include "driver/process_nodes.h"

class CDspLimiter;
class CHeadphoneEffect;
class CVirtualSurround;

inline constexpr GUID HEADPHONE_NODE_IDENTITY = {0xAC02E636, 0xCB62, 0x42EF, {0xA9, 0x7C, 0x5F, 0x4C, 0x1C, 0xDF, 0xEC, 0x13}};
inline constexpr GUID VIRTUAL_SURROUND_NODE_IDENTITY = {0xC7600B33, 0x1AA6, 0x4383, {0x91, 0x8D, 0x30, 0xD8, 0x48, 0xBB, 0xAD, 0x3E}};

inline constexpr ULONG EFFECT_BUFFER_TAG = PoolTag("VuHP");
inline constexpr ULONG EFFECT_LIMITER_TAG = PoolTag("ZORN");
inline constexpr ULONG EFFECT_BUFFER_CHANNELS = 8;    // channels a buffer set holds
inline constexpr ULONG EFFECT_BUFFER_FRAMES = 512;    // samples per channel buffer

// The fade states.
inline constexpr ULONG EFFECT_FADE_IDLE = 1;
inline constexpr ULONG EFFECT_FADE_TO_PROCESSED = 2;
inline constexpr ULONG EFFECT_FADE_TO_UNPROCESSED = 3;

// The limiters' gains.
inline constexpr float HEADPHONE_WET_GAIN = 2.8183f;
inline constexpr float SURROUND_WET_GAIN = 2.0f;
inline constexpr float EFFECT_DRY_GAIN = 1.0f;
// Added to every sample before the headphone effect so that its feedback never runs denormal.
inline constexpr float HEADPHONE_DENORMAL_GUARD = 1e-12f;

// The virtual-surround node's values.
inline constexpr ULONG SURROUND_VALUE_ROOM = 0;
inline constexpr ULONG SURROUND_VALUE_FLAG = 1;
inline constexpr ULONG SURROUND_VALUE_COUNT = 2;
inline constexpr ULONG SURROUND_MAX_ROOM = 2;

// Down-mix in place into channels 0 (left) and 1 (right) of FL, FR, FC, LFE, BL, BR, SL, SR:
// 8 channels add 0.707 × FC + LFE + back + side, 6 channels 0.707 × FC + LFE + back, 4 channels
// (FL, FR, BL, BR) the backs; any other count is left as it is. The other channels keep their data.
void ChannelConvert(float* const* channels, ULONG channelCount, ULONG frames);

// What the two effect nodes share: two sets of eight channel buffers (A unprocessed, B processed),
// the dry and wet limiters, the active switch value and the cross-fade. The unprocessed set is the
// down-mix (channels 2-7 as they came), or every channel as it came when the node hands on; the
// processed set is the effect in channels 0 and 1 and silence in the channels it took in. Every
// channel moves between the two sets through the fade, which runs over 4 ms of stream time (2 ms
// out, 2 ms in), carries across calls of any size, and, when a switch turns back mid-fade,
// continues from the level it has reached.
class CFadingEffectNode : public CProcessEffectNode {
 public:
  CFadingEffectNode(PUNKNOWN outerUnknown, ULONG id, const GUID& identity);
  // Frees the buffer sets, the limiters and the effect.
  ~CFadingEffectNode() override;

  // The limiters' ResetState.
  NTSTATUS Reset() override;
  // PCM streams of the channels and rate SetFormat kept, in pieces the buffer sets hold; other
  // streams pass untouched. A node whose set-up failed, or whose engine is missing, processes nothing.
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID buffer, ULONG frames) override;

  // Under the node's spin lock: when the pending flag is set it is cleared and the cached switch
  // value becomes the active one.
  void TakePendingSetting();

  // Whether another effect node processes the stream after this one (ChainEffectNodes): the
  // unprocessed set then hands every channel on as it came, and the last node down-mixes.
  void SetHandsOn(bool handsOn);
  // Whether the node processes at all: its set-up is complete and its effect exists.
  bool Runs() const { return m_bReady && HasEngine(); }

  // For tests and the benchmark.
  bool Ready() const { return m_bReady; }
  bool HandsOn() const { return m_bHandsOn; }
  ULONG ActiveValue() const { return m_ulActiveValue; }
  ULONG FadeState() const { return m_ulState; }
  // Samples of the fade done so far (equal to the fade's length once idle).
  ULONG FadePosition() const { return m_ulFadePosition; }
  CDspLimiter* WetLimiter() const { return m_pWetLimiter; }
  CDspLimiter* DryLimiter() const { return m_pDryLimiter; }

 protected:
  // The node's spin lock, taken in stack at whatever level the caller runs.
  class NodeLock {
   public:
    explicit NodeLock(PKSPIN_LOCK lock);
    ~NodeLock();
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

   private:
    KLOCK_QUEUE_HANDLE handle_{};
    bool atDpc_;
  };

  // Allocates the buffer sets and both limiters (gain, threshold 1.0, mode 0); false when any
  // allocation failed (what was made is freed with the node).
  bool CreateBuffersAndLimiters(float wetGain);
  // Gives both limiters the format (nChannels at most 8).
  void SetLimiterFormat(const WAVEFORMATEXTENSIBLE& format);

  // Whether the node can run at all (its effect exists).
  virtual bool HasEngine() const = 0;
  // Whether the effect renders a stream of that many channels; other streams keep the unprocessed
  // sound whatever the switch says.
  virtual bool Renders(ULONG channels) const = 0;
  // Runs the effect in place over the first frames samples of set B.
  virtual void RunEffect(float* const* set, ULONG channels, ULONG frames) = 0;
  // The headphone node adds HEADPHONE_DENORMAL_GUARD to the input; the surround node adds nothing.
  virtual float InputGuard() const { return 0.0f; }

  float* m_pSetA[EFFECT_BUFFER_CHANNELS] = {};
  float* m_pSetB[EFFECT_BUFFER_CHANNELS] = {};
  CDspLimiter* m_pWetLimiter = nullptr;
  CDspLimiter* m_pDryLimiter = nullptr;
  bool m_bReady = false;  // set-up complete

 private:
  // Turns the fade toward the path wanted now.
  void SteerFade(bool wet, ULONG fadeLength);
  // Writes a piece of the output, every channel through the fade.
  void MixOut(float* const* out, ULONG offset, ULONG channels, ULONG frames, ULONG halfFade);

  ULONG m_ulActiveValue = 0;
  bool m_bHandsOn = false;       // another effect node follows on the stream
  bool m_bWet = false;           // the path the fade heads for (or is on)
  ULONG m_ulFadePosition = 0;    // samples of the current fade done; the fade's length when idle
  ULONG m_ulFadeLength = 0;
};

// Chains the effect nodes of an engine in the order it processes them (effect nodes join its
// processing list in the order they join its node list): every one that runs, but the last, hands
// on, so that the stream is down-mixed once whichever effects are on and an effect that is on gets
// the channels as they came unless an effect before it has already taken them in.
void ChainEffectNodes(IStreamEngine* engine);

class CHeadphoneNode : public CFadingEffectNode {
 public:
  CHeadphoneNode(PUNKNOWN outerUnknown, ULONG id) : CFadingEffectNode(outerUnknown, id, HEADPHONE_NODE_IDENTITY) {}
  ~CHeadphoneNode() override;

  // The effect node's initialiser, the buffer sets, the headphone effect (cleared) and the limiters
  // (wet 2.8183, dry 1.0). Returns the initialiser's status; a node whose allocations failed keeps
  // it and processes nothing.
  NTSTATUS Init(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);
  using CFadingEffectNode::Init;

  // Keeps the format and gives the effect the rate and channel count − 1 and the limiters the
  // format. Fewer than two or more than eight channels: STATUS_INVALID_PARAMETER, nothing changed.
  NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE* format) override;
  // The effect's Reset and both limiters' Reset.
  NTSTATUS ResetState() override;

  CHeadphoneEffect* Effect() const { return m_pEffect; }

 protected:
  bool HasEngine() const override { return m_pEffect != nullptr; }
  bool Renders(ULONG channels) const override { return channels == 6 || channels == 8; }
  void RunEffect(float* const* set, ULONG channels, ULONG frames) override;
  float InputGuard() const override { return HEADPHONE_DENORMAL_GUARD; }

 private:
  CHeadphoneEffect* m_pEffect = nullptr;  // non-paged "VuHP"
};

class CVirtualSurroundNode : public CFadingEffectNode {
 public:
  CVirtualSurroundNode(PUNKNOWN outerUnknown, ULONG id)
      : CFadingEffectNode(outerUnknown, id, VIRTUAL_SURROUND_NODE_IDENTITY) {}
  ~CVirtualSurroundNode() override;

  // The effect node's initialiser with two values, the buffer sets, the limiters (wet 2.0, dry 1.0)
  // and the virtual surround (44.1 kHz stereo float, enabled, headphone mode, angles 3, crosstalk
  // 0). The values start as the engine's headphone room and flag; stored values replace them when
  // they pass SetValues' checks, and are applied to the engine.
  NTSTATUS Init(PTOPONODE entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);
  using CFadingEffectNode::Init;

  // Keeps the format and a float copy of it (the limiters get the copy); the engine gets the
  // channels and the rate. More than eight channels or none: STATUS_INVALID_PARAMETER.
  NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE* format) override;
  // Both limiters' Reset.
  NTSTATUS ResetState() override;

  // count values from index: index + count above 2 (or no values): STATUS_INVALID_PARAMETER.
  NTSTATUS GetValues(ULONG index, ULONG count, PULONG values) override;
  // count at least 1, index + count at most 2. The room size (value 0) must be 0, 1 or 2 (or the
  // value it already has): any other fails the whole call and nothing is kept. The flag (value 1)
  // sets the engine's flags to (value ≠ 0). Kept values are stored each under its index.
  NTSTATUS SetValues(ULONG index, ULONG count, const ULONG* values) override;

  CVirtualSurround* Surround() const { return m_pSurround; }
  const WAVEFORMATEXTENSIBLE& FloatFormat() const { return m_FloatFormat; }

 protected:
  bool HasEngine() const override;
  bool Renders(ULONG channels) const override { return channels == 2 || channels == 6 || channels == 8; }
  void RunEffect(float* const* set, ULONG channels, ULONG frames) override;

 private:
  // Checks values like SetValues; STATUS_INVALID_PARAMETER when any is refused (nothing changed).
  NTSTATUS CheckValues(ULONG index, ULONG count, const ULONG* values) const;
  // Applies checked values to the engine (under the node's spin lock) and keeps them.
  void ApplyValues(ULONG index, ULONG count, const ULONG* values);

  CVirtualSurround* m_pSurround = nullptr;  // non-paged "ZORN"
  WAVEFORMATEXTENSIBLE m_FloatFormat{};
  ULONG m_ulValues[SURROUND_VALUE_COUNT] = {};
};
