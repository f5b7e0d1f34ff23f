// USB descriptors and requests as they travel on the wire: the standard descriptor records (packed,
// little-endian fields), descriptor types, standard, audio-class and vendor request codes.
#pragma once

#include "platform/kernel/nt_types.h"

// --- Descriptor types ---

inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
// Every record below begins with bLength and bDescriptorType, and these codes are what that second
// byte holds. The walk in usbd_lib compares against them to pick records out of a configuration.
inline constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
inline constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
inline constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
inline constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;
inline constexpr UCHAR USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE = 0x06;
inline constexpr UCHAR USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE = 0x07;
inline constexpr UCHAR USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE = 0x0B;
inline constexpr UCHAR USB_BOS_DESCRIPTOR_TYPE = 0x0F;
inline constexpr UCHAR USB_DEVICE_CAPABILITY_DESCRIPTOR_TYPE = 0x10;

// --- Endpoint attributes and addresses ---

inline constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
// Masks for bEndpointAddress. Bit 7 set means IN, and bits 3..0 are the number. For example, 0x81
// gives number 0x81 & 0x0F = 1 and direction IN.
inline constexpr UCHAR USB_ENDPOINT_NUMBER_MASK = 0x0F;
// This mask and the ones below apply to bmAttributes, not to the address. For bmAttributes 0x05,
// 0x05 & 0x03 = 1 is isochronous and 0x05 & 0x0C = 0x04 is asynchronous.
inline constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
inline constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
inline constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
inline constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
inline constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
// Isochronous synchronisation type (bits 3..2) and usage type (bits 5..4) of bmAttributes.
inline constexpr UCHAR USB_ENDPOINT_SYNC_MASK = 0x0C;
// These values are already shifted into bits 3..2, so compare bmAttributes &
// USB_ENDPOINT_SYNC_MASK with them directly.
inline constexpr UCHAR USB_ENDPOINT_SYNC_NONE = 0x00;
inline constexpr UCHAR USB_ENDPOINT_SYNC_ASYNCHRONOUS = 0x04;
inline constexpr UCHAR USB_ENDPOINT_SYNC_ADAPTIVE = 0x08;
inline constexpr UCHAR USB_ENDPOINT_SYNC_SYNCHRONOUS = 0x0C;
inline constexpr UCHAR USB_ENDPOINT_USAGE_MASK = 0x30;
// Also pre-shifted. For bmAttributes 0x11, 0x11 & 0x30 = 0x10 is a feedback endpoint and 0x11 &
// 0x03 = 1 is isochronous.
inline constexpr UCHAR USB_ENDPOINT_USAGE_DATA = 0x00;
inline constexpr UCHAR USB_ENDPOINT_USAGE_FEEDBACK = 0x10;
inline constexpr UCHAR USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK = 0x20;

// Only bit 7 is tested, so the number bits never matter. Address 0 counts as OUT.
constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
// Exactly the negation of USB_ENDPOINT_DIRECTION_IN for every address.
constexpr bool USB_ENDPOINT_DIRECTION_OUT(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) == 0; }

// --- Descriptor records (byte-packed as on the wire; fields little-endian on this machine) ---

#pragma pack(push, 1)

struct USB_COMMON_DESCRIPTOR {
  // bLength counts the whole descriptor, including these two bytes. A walk adds it to reach the
  // next descriptor, and usbd_lib rejects values below 2.
  UCHAR bLength;
  UCHAR bDescriptorType;
};

// Every USHORT here falls on an even offset, so this record is 18 bytes packed or not.
struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};

// Unpacked, the USHORT at offset 2 would give 2-byte alignment and pad this to 10 bytes. pack(1)
// keeps the 9 bytes the static_assert checks.
struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Counts this header plus every interface, endpoint and class-specific descriptor after it.
  // usbd_lib bounds each configuration walk by this value.
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
};

struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  // One bInterfaceNumber appears once per alternate setting, so
  // USBD_ParseConfigurationDescriptorEx uses this field to tell those descriptors apart.
  UCHAR bAlternateSetting;
  // USBD_CreateConfigurationRequestEx sizes each interface record and its pipe array from this
  // count.
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};

struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Read with USB_ENDPOINT_DIRECTION_MASK and USB_ENDPOINT_NUMBER_MASK.
  UCHAR bEndpointAddress;
  // Read with the TYPE, SYNC and USAGE masks above.
  UCHAR bmAttributes;
  // Sits at offset 4. The trailing bInterval would be padded to 8 bytes without packing.
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};

struct USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // bFirstInterface and bInterfaceCount give a run of interface numbers. First 0 with count 2
  // covers interfaces 0 and 1.
  UCHAR bFirstInterface;
  UCHAR bInterfaceCount;
  UCHAR bFunctionClass;
  UCHAR bFunctionSubClass;
  UCHAR bFunctionProtocol;
  UCHAR iFunction;
};

struct USB_DEVICE_QUALIFIER_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  UCHAR bNumConfigurations;
  // Makes the record 10 bytes.
  UCHAR bReserved;
};

// bString holds (bLength - 2) / 2 UTF-16 characters, not terminated.
struct USB_STRING_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // sizeof gives 4 whatever the string holds, so copy by bLength, not by sizeof. A bLength of 2
  // means no characters, and an odd bLength such as 9 leaves its last byte unused.
  WCHAR bString[1];
};

// The eight bytes of a control transfer's setup stage.
struct USB_DEFAULT_PIPE_SETUP_PACKET {
  // Built by ORing a direction, a type and a recipient. For example, 0x80 | 0x20 | 0x01 = 0xA1 is
  // a class read addressed to an interface.
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  // The most bytes the data stage may carry. Zero means there is no data stage.
  USHORT wLength;
};

#pragma pack(pop)

// These records are cast directly over device bytes, so any layout change, such as lost packing,
// fails the build here.
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);
static_assert(sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10);
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4);
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);

using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;
using PUSB_STRING_DESCRIPTOR = USB_STRING_DESCRIPTOR*;

// --- bmRequestType ---

inline constexpr UCHAR USB_REQUEST_DIRECTION_IN = 0x80;
// Type is bits 6..5 and recipient is bits 4..0. 0xA1 & 0x60 = 0x20 is class, and 0xA1 & 0x1F = 1
// is interface.
inline constexpr UCHAR USB_REQUEST_TYPE_MASK = 0x60;
inline constexpr UCHAR USB_REQUEST_TYPE_STANDARD = 0x00;
inline constexpr UCHAR USB_REQUEST_TYPE_CLASS = 0x20;
inline constexpr UCHAR USB_REQUEST_TYPE_VENDOR = 0x40;
inline constexpr UCHAR USB_REQUEST_RECIPIENT_MASK = 0x1F;
inline constexpr UCHAR USB_REQUEST_RECIPIENT_DEVICE = 0x00;
inline constexpr UCHAR USB_REQUEST_RECIPIENT_INTERFACE = 0x01;
inline constexpr UCHAR USB_REQUEST_RECIPIENT_ENDPOINT = 0x02;
inline constexpr UCHAR USB_REQUEST_RECIPIENT_OTHER = 0x03;

// --- Standard requests ---

inline constexpr UCHAR USB_REQUEST_GET_STATUS = 0x00;
inline constexpr UCHAR USB_REQUEST_CLEAR_FEATURE = 0x01;
inline constexpr UCHAR USB_REQUEST_SET_FEATURE = 0x03;
inline constexpr UCHAR USB_REQUEST_SET_ADDRESS = 0x05;
inline constexpr UCHAR USB_REQUEST_GET_DESCRIPTOR = 0x06;
inline constexpr UCHAR USB_REQUEST_SET_DESCRIPTOR = 0x07;
inline constexpr UCHAR USB_REQUEST_GET_CONFIGURATION = 0x08;
inline constexpr UCHAR USB_REQUEST_SET_CONFIGURATION = 0x09;
inline constexpr UCHAR USB_REQUEST_GET_INTERFACE = 0x0A;
inline constexpr UCHAR USB_REQUEST_SET_INTERFACE = 0x0B;
inline constexpr UCHAR USB_REQUEST_SYNC_FRAME = 0x0C;
// Feature selector for SET_FEATURE and CLEAR_FEATURE with an endpoint recipient. wIndex then
// carries the endpoint address.
inline constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0x0000;

// The language of every string descriptor the suite reads (English, United States).
inline constexpr USHORT USB_LANGUAGE_ENGLISH_US = 0x0409;

// --- Audio class ---

inline constexpr UCHAR USB_DEVICE_CLASS_AUDIO = 0x01;
// Codes compared with bDeviceClass, bInterfaceClass or bFunctionClass.
inline constexpr UCHAR USB_DEVICE_CLASS_HUMAN_INTERFACE = 0x03;
inline constexpr UCHAR USB_DEVICE_CLASS_APPLICATION_SPECIFIC = 0xFE;
inline constexpr UCHAR USB_AUDIO_SUBCLASS_AUDIOCONTROL = 0x01;
inline constexpr UCHAR USB_AUDIO_SUBCLASS_AUDIOSTREAMING = 0x02;
// Read from bInterfaceProtocol to tell the audio class version. Descriptor layouts and request
// forms below depend on it.
inline constexpr UCHAR USB_AUDIO_PROTOCOL_1_0 = 0x00;
inline constexpr UCHAR USB_AUDIO_PROTOCOL_2_0 = 0x20;
inline constexpr UCHAR USB_AUDIO_PROTOCOL_3_0 = 0x30;

// Class-specific descriptors sit among the standard ones in a configuration, so
// USBD_ParseDescriptors can find them by these types. Their subtype is the third byte.
inline constexpr UCHAR USB_AUDIO_CS_INTERFACE = 0x24;
inline constexpr UCHAR USB_AUDIO_CS_ENDPOINT = 0x25;
// A class-specific descriptor of HID or DFU interfaces (the interface class tells which).
inline constexpr UCHAR USB_CLASS_FUNCTIONAL_DESCRIPTOR_TYPE = 0x21;

// AudioControl descriptor subtypes, audio class 1.0 and 2.0 (2.0 adds 7 and 10-13).
inline constexpr UCHAR UAC_AC_HEADER = 0x01;
// The numbering shifts between versions: 0x07 is a processing unit in 1.0 but an effect unit in
// 2.0. Read a subtype together with the interface's protocol.
inline constexpr UCHAR UAC_AC_INPUT_TERMINAL = 0x02;
inline constexpr UCHAR UAC_AC_OUTPUT_TERMINAL = 0x03;
inline constexpr UCHAR UAC_AC_MIXER_UNIT = 0x04;
inline constexpr UCHAR UAC_AC_SELECTOR_UNIT = 0x05;
inline constexpr UCHAR UAC_AC_FEATURE_UNIT = 0x06;
inline constexpr UCHAR UAC1_AC_PROCESSING_UNIT = 0x07;
inline constexpr UCHAR UAC1_AC_EXTENSION_UNIT = 0x08;
inline constexpr UCHAR UAC2_AC_EFFECT_UNIT = 0x07;
inline constexpr UCHAR UAC2_AC_PROCESSING_UNIT = 0x08;
inline constexpr UCHAR UAC2_AC_EXTENSION_UNIT = 0x09;
inline constexpr UCHAR UAC2_AC_CLOCK_SOURCE = 0x0A;
inline constexpr UCHAR UAC2_AC_CLOCK_SELECTOR = 0x0B;
inline constexpr UCHAR UAC2_AC_CLOCK_MULTIPLIER = 0x0C;
inline constexpr UCHAR UAC2_AC_SAMPLE_RATE_CONVERTER = 0x0D;

// AudioStreaming descriptor subtypes and the class-specific endpoint's.
inline constexpr UCHAR UAC_AS_GENERAL = 0x01;
// UAC_AS_ GENERAL and UAC_EP_GENERAL share 0x01. The descriptor type, CS_INTERFACE or CS_ENDPOINT,
// tells them apart.
inline constexpr UCHAR UAC_AS_FORMAT_TYPE = 0x02;
inline constexpr UCHAR UAC_EP_GENERAL = 0x01;
inline constexpr UCHAR UAC_FORMAT_TYPE_I = 0x01;
inline constexpr UCHAR UAC_FORMAT_TYPE_II = 0x02;
inline constexpr UCHAR UAC_FORMAT_TYPE_III = 0x03;

// Audio class 1.0 requests.
inline constexpr UCHAR UAC1_SET_CUR = 0x01;
// In 1.0, bit 7 of the code marks a read, so UAC1_GET_CUR is UAC1_SET_CUR | 0x80.
inline constexpr UCHAR UAC1_SET_MIN = 0x02;
inline constexpr UCHAR UAC1_SET_MAX = 0x03;
inline constexpr UCHAR UAC1_SET_RES = 0x04;
inline constexpr UCHAR UAC1_SET_MEM = 0x05;
inline constexpr UCHAR UAC1_GET_CUR = 0x81;
inline constexpr UCHAR UAC1_GET_MIN = 0x82;
inline constexpr UCHAR UAC1_GET_MAX = 0x83;
inline constexpr UCHAR UAC1_GET_RES = 0x84;
inline constexpr UCHAR UAC1_GET_MEM = 0x85;
// Audio class 2.0 request attributes (the direction comes from bmRequestType).
inline constexpr UCHAR UAC2_CUR = 0x01;
// In 2.0, reading or writing CUR uses the same code, with USB_REQUEST_DIRECTION_IN set or clear in
// bmRequestType.
inline constexpr UCHAR UAC2_RANGE = 0x02;
inline constexpr UCHAR UAC2_MEM = 0x03;

// Feature unit control selectors (both class versions).
inline constexpr UCHAR UAC_FU_MUTE = 0x01;
// Control selectors travel in the high byte of wValue.
inline constexpr UCHAR UAC_FU_VOLUME = 0x02;
inline constexpr UCHAR UAC_FU_BASS = 0x03;
inline constexpr UCHAR UAC_FU_MID = 0x04;
inline constexpr UCHAR UAC_FU_TREBLE = 0x05;
inline constexpr UCHAR UAC_FU_GRAPHIC_EQUALIZER = 0x06;
inline constexpr UCHAR UAC_FU_AUTOMATIC_GAIN = 0x07;
inline constexpr UCHAR UAC_FU_DELAY = 0x08;
inline constexpr UCHAR UAC_FU_BASS_BOOST = 0x09;
inline constexpr UCHAR UAC_FU_LOUDNESS = 0x0A;
// These three exist only in audio class 2.0.
inline constexpr UCHAR UAC2_FU_INPUT_GAIN = 0x0B;
inline constexpr UCHAR UAC2_FU_INPUT_GAIN_PAD = 0x0C;
inline constexpr UCHAR UAC2_FU_PHASE_INVERTER = 0x0D;
// Other control selectors the suite sends.
inline constexpr UCHAR UAC1_EP_SAMPLING_FREQ = 0x01;
inline constexpr UCHAR UAC1_EP_PITCH = 0x02;
inline constexpr UCHAR UAC2_CS_SAM_FREQ = 0x01;
inline constexpr UCHAR UAC2_CS_CLOCK_VALID = 0x02;
inline constexpr UCHAR UAC2_CX_CLOCK_SELECTOR = 0x01;
inline constexpr UCHAR UAC2_TE_CONNECTOR = 0x02;
inline constexpr UCHAR UAC2_AS_ACT_ALT_SETTING = 0x01;
inline constexpr UCHAR UAC2_AS_VAL_ALT_SETTINGS = 0x02;
inline constexpr UCHAR UAC_SU_SELECTOR = 0x01;
