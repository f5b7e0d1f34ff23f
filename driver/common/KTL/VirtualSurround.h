// Virtual surround: 2-, 6- or 8-channel float audio rendered to two channels for headphones (or
// two speakers with crosstalk cancellation), run in place on a render buffer.
#pragma once

#include <cstdint>

#include "driver/common/KTL/AudioApp.h"
#include "driver/common/KTL/ktl_common.h"

// Angle code of a speaker angle (index 0-3 or degrees 25/30/35/40, or 31) and flag; −1 when unknown.
int SpeakerAngleCode(int flag, int angle);

class CVirtualSurround {
 public:
  // Creates the engine (tag "KTLP"); engine() is null when that fails.
  CVirtualSurround();
  ~CVirtualSurround();
  CVirtualSurround(const CVirtualSurround&) = delete;
  CVirtualSurround& operator=(const CVirtualSurround&) = delete;

  // Renders in place: enabled and configured → two outputs in channels 0 and 1; otherwise the
  // pass-through mix. Channel counts the engine cannot render pass through unchanged.
  void Process(float* const* channels, uint32_t count);
  void SetEnable(int enable);
  // 0 headphone, 1 speaker (crosstalk cancellation on with the stored angle).
  void SetSpeakerMode(int mode);
  // Keeps the channel count and sets the engine up for the rate.
  void SetFormat(const qm::ktl::WaveFormatExtensible& format);
  void SetHeadphoneRoom(int room);
  void SetHeadphoneAngle(int angle);
  void SetHeadphoneFlag(int flag);
  void SetSpeakerRoom(int room);
  void SetSpeakerAngle(int angle);
  void SetSpeakerFlag(int flag);
  // Index 0-4 → 5, 10, 15, 20, 30 degrees; other values are taken as they are.
  void SetCrosstalkAngle(int index);
  int GetHeadphoneFlag() const { return headphoneFlag_; }
  int GetSpeakerFlag() const { return speakerFlag_; }
  int GetHeadphoneRoom() const { return headphoneRoom_; }
  int GetSpeakerRoom() const { return speakerRoom_; }

  int speakerMode = 0;  // read directly by the node
  CAudioApp* engine() { return engine_; }
  int crosstalkAngle() const { return crosstalkAngle_; }

  // 1 or 2 channels unchanged; 6 or 8 down-mixed into channels 0 and 1.
  static void PassThroughMix(float* const* channels, uint32_t channelCount, uint32_t count);

 private:
  void ApplyRoomAndAngle();
  void ApplyCrosstalk();

  CAudioApp* engine_ = nullptr;
  int enable_ = 0;
  int speakerRoom_ = 1, headphoneRoom_ = 1;
  int speakerAngle_ = 40, headphoneAngle_ = 40;
  int crosstalkAngle_ = 20;
  int speakerFlag_ = 0, headphoneFlag_ = 0;
  uint32_t channels_ = 8;
};
