/*
 * Wraps a pool-allocated CAudioApp engine. Process renders the channel buffers in place through
 * the engine when it is enabled and present, and falls back to PassThroughMix whenever the engine
 * is disabled, missing or returns false. Headphone and speaker settings are stored separately, and
 * only the set chosen by speakerMode is pushed to the engine's fir(). SetSpeakerMode re-applies
 * both the crosstalk and the room and angle. SetFormat sets the channel count used for the
 * buffers, which is 8 until it is called.
 */
#include "driver/common/KTL/VirtualSurround.h"

using qm::ktl::kTagEngine;

// Index 0-3 and its degree value share a base code, and a non-zero flag adds 1: angle 30 with flag
// 1 gives 30, with flag 0 gives 29. 31 gives 31 whatever the flag.
int SpeakerAngleCode(int flag, int angle) {
  const int f = flag ? 1 : 0;
  switch (angle) {
    case 0: case 25: return 24 + f;
    case 1: case 30: return 29 + f;
    case 2: case 35: return 34 + f;
    case 3: case 40: return 39 + f;
    case 31: return 31;
    default: return -1;
  }
}

// When Init fails the engine is deleted and left null, so every later engine call is skipped and
// Process always takes the pass-through mix.
CVirtualSurround::CVirtualSurround() {
  engine_ = qm::ktl::PoolNew<CAudioApp>(kTagEngine);
  if (engine_ && !engine_->Init()) {
    qm::ktl::PoolDelete(engine_, kTagEngine);
    engine_ = nullptr;
  }
}

CVirtualSurround::~CVirtualSurround() { qm::ktl::PoolDelete(engine_, kTagEngine); }

// Any null channel pointer leaves every buffer unchanged. With all channels at 1.0 in 6-channel
// audio, left = 0.707 + 1 + 1 + 1 = 3.707, halved to 1.8535.
void CVirtualSurround::PassThroughMix(float* const* ch, uint32_t channelCount, uint32_t count) {
  if (channelCount != 6 && channelCount != 8) return;
  for (uint32_t c = 0; c < channelCount; ++c)
    if (!ch[c]) return;
  for (uint32_t i = 0; i < count; ++i) {
    const float centre = 0.707f * ch[2][i];
    float left = centre + ch[0][i] + ch[3][i] + ch[4][i];
    float right = centre + ch[1][i] + ch[3][i] + ch[5][i];
    if (channelCount == 8) {
      left += ch[6][i];
      right += ch[7][i];
    }
    ch[0][i] = left * 0.5f;
    ch[1][i] = right * 0.5f;
  }
}

// When the engine's Process returns false, the same buffers go through PassThroughMix.
void CVirtualSurround::Process(float* const* channels, uint32_t count) {
  if (!channels) return;
  if (enable_ && engine_ && engine_->Process(channels, channels_, channels, 2, count)) return;
  PassThroughMix(channels, channels_, count);
}

void CVirtualSurround::SetEnable(int enable) { enable_ = enable ? 1 : 0; }

void CVirtualSurround::SetSpeakerMode(int mode) {
  speakerMode = mode;
  ApplyCrosstalk();
  ApplyRoomAndAngle();
}

void CVirtualSurround::SetFormat(const qm::ktl::WaveFormatExtensible& format) {
  channels_ = format.nChannels;
  if (engine_) engine_->SetFormat(format.nSamplesPerSec, 8, format.nChannels, 256);
}

void CVirtualSurround::ApplyRoomAndAngle() {
  if (!engine_) return;
  if (speakerMode)
    engine_->fir().SetRoomAndAngle(speakerRoom_, SpeakerAngleCode(speakerFlag_, speakerAngle_));
  else
    engine_->fir().SetRoomAndAngle(headphoneRoom_, SpeakerAngleCode(headphoneFlag_, headphoneAngle_));
}

// Headphone mode sends 0 but keeps crosstalkAngle_, so switching back to speaker mode restores the
// stored angle.
void CVirtualSurround::ApplyCrosstalk() {
  if (engine_) engine_->fir().SetCrosstalkAngle(speakerMode ? crosstalkAngle_ : 0);
}

// Each setter always stores its value but applies it only in its own mode; values of the other
// mode wait for SetSpeakerMode.
void CVirtualSurround::SetHeadphoneRoom(int room) {
  headphoneRoom_ = room;
  if (!speakerMode) ApplyRoomAndAngle();
}
void CVirtualSurround::SetHeadphoneAngle(int angle) {
  headphoneAngle_ = angle;
  if (!speakerMode) ApplyRoomAndAngle();
}
void CVirtualSurround::SetHeadphoneFlag(int flag) {
  headphoneFlag_ = flag;
  if (!speakerMode) ApplyRoomAndAngle();
}
void CVirtualSurround::SetSpeakerRoom(int room) {
  speakerRoom_ = room;
  if (speakerMode) ApplyRoomAndAngle();
}
void CVirtualSurround::SetSpeakerAngle(int angle) {
  speakerAngle_ = angle;
  if (speakerMode) ApplyRoomAndAngle();
}
void CVirtualSurround::SetSpeakerFlag(int flag) {
  speakerFlag_ = flag;
  if (speakerMode) ApplyRoomAndAngle();
}

// Index 2 gives 15 degrees; 25 is out of the index range and is stored as 25.
void CVirtualSurround::SetCrosstalkAngle(int index) {
  static const int kDegrees[5] = {5, 10, 15, 20, 30};
  crosstalkAngle_ = index >= 0 && index < 5 ? kDegrees[index] : index;
  ApplyCrosstalk();
}
