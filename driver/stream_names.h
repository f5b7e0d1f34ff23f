// The stream types: indexes into StreamNameTable, the base names of the wave subdevices
// ("%sIn%02d" / "%sOut%02d"). Every terminal type a node or entity holds is such an index.
#pragma once

#include "platform/kernel/wdm.h"

enum StreamType : ULONG {
  StreamTypeStream = 0,
  StreamTypeSpeaker = 1,
  StreamTypeHeadphones = 2,
  StreamTypeSpdif = 3,
  StreamTypeHdmi = 4,
  StreamTypeDisplayPort = 5,
  StreamTypeLine = 6,
  StreamTypeMic = 7,
  StreamTypeAux = 8,
  StreamTypeCd = 9,
  StreamTypeVideo = 10,
  StreamTypeFrontMic = 11,
  StreamTypeTelephone = 12,
  StreamTypeHandSet = 13,
  StreamTypeHeadSet = 14,
  StreamTypeSpeakerphone = 15,
  StreamTypeStereoMix = 16,
  StreamTypeFrontHeadphones = 17,
  StreamTypeRecord = 18,
};

inline constexpr ULONG STREAM_NAME_COUNT = 19;

// "Stream", "SPK", "HP", "SPDIF", "HDMI", "DisplayPort", "Line", "Mic", "Aux", "CD", "Video", "FMic",
// "Telephone", "HandSet", "HeadSet", "Speakerphone", "StereoMix", "FHP", "Rec".
extern const PCWSTR StreamNameTable[STREAM_NAME_COUNT];
