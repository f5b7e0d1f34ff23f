// The chip variants' render streams. CQ1A2RenderStream sets the Q1A2 chip's rate and data-kind bits
// through its vendor controls when transfers are allocated, and trims or extends its formats by the
// endpoint type it is named for (fixed 96 kHz PCM and IEC 61937 Dolby Digital formats).
// CQ1B1RenderStream carries eight channels on the host side so the effect nodes see the surround
// channels; its limiter runs on the outgoing data and only the first two channels go over USB.
#pragma once

#include "driver/usb/uac1_stream.h"

class CQ1A2Device;

inline constexpr ULONG CHIP_STREAM_MS_PER_TRANSFER = 10;
inline constexpr USHORT WAVE_FORMAT_IEC61937_DOLBY_DIGITAL = 0x0092;
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL = {
    0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The Q1A2 chip's register 0: rate bits (mask 0x7000) and the data-kind bit (mask 2).
inline constexpr USHORT Q1A2_RATE_MASK = 0x7000;
inline constexpr USHORT Q1A2_DATA_KIND_MASK = 0x0002;
// The host side of the Q1B1 stream: eight channels, two of them sent.
inline constexpr USHORT Q1B1_HOST_CHANNELS = 8;
inline constexpr USHORT Q1B1_DEVICE_CHANNELS = 2;
// Front, centre, low frequency, back and side pairs.
inline constexpr ULONG Q1B1_HOST_CHANNEL_MASK = 0x63F;

// The type of a format: its tag, or an extensible format's subformat's first word.
USHORT ChipFormatTag(const WAVEFORMATEXTENSIBLE& format);
// The Q1A2 chip's register-0 bits for a stream format: the rate bits (false for a rate the chip
// does not name: nothing is sent then) and the data-kind bit (0 for PCM, 2 otherwise).
bool Q1A2RateBits(const WAVEFORMATEXTENSIBLE& format, USHORT* rateBits);
USHORT Q1A2DataKindBits(const WAVEFORMATEXTENSIBLE& format);

class CQ1A2RenderStream : public CUac1RenderStream {
 public:
  CQ1A2RenderStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId);

  using CUsbStream::Init;
  // CUsbStream::Init, then keeps the chip device (not counted: it holds the stream).
  NTSTATUS Init(ULONG direction, PUNKNOWN device, CQ1A2Device* chip);
  // The engine's name, then the formats of the endpoint type: speakers lose the Dolby Digital and
  // 96 kHz formats; headphones then get the fixed 96 kHz PCM format; S/PDIF also the Dolby Digital
  // ones. Naming again leaves each format once.
  NTSTATUS SetName(PCWSTR name) override;
  // The UAC1 render allocation, then the chip's rate (44.1, 48 or 96 kHz) and data-kind bits.
  NTSTATUS AllocateTransfers(UsbStreamClient* client, PULONG frame) override;

  NTSTATUS AddPcm96kFormat();
  NTSTATUS AddAc3Formats();
  void RemoveAc3Formats();
  void RemovePcm96kFormats();

 private:
  CQ1A2Device* m_pChip = nullptr;
};

class CQ1B1RenderStream : public CUac1RenderStream {
 public:
  CQ1B1RenderStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId);
  // Refuses any client format but eight channels (the packing halves the channel count by four).
  NTSTATUS AllocateTransfers(UsbStreamClient* client, PULONG frame) override;

 protected:
  // Its formats are eight-channel whatever the output type: a headphone output offers them all
  // (its stereo list would be empty).
  bool UsesStereoList() override { return false; }
  // The endpoint's packet carries two of the eight host channels: in host bytes it holds four times
  // as much (else a packet would be cut to a quarter of its frames).
  ULONG MaxPacketBytes(ULONG alternateSetting, bool in) override {
    return CUac1RenderStream::MaxPacketBytes(alternateSetting, in) * (Q1B1_HOST_CHANNELS / Q1B1_DEVICE_CHANNELS);
  }
  // The limiter over the host data, then the first two channels packed to the front; the packets
  // and the URB shrink with them while the transfer keeps its host byte count for the clients.
  void PrepareRenderTransfer(UsbTransferContext* context) override;

 private:
  void LimitHostData(PUCHAR data, ULONG frames);
};

// Moves channels 0 and 1 of every frame (channels × sampleBytes each) to the front as two-channel
// frames; the packed bytes.
ULONG PackFirstTwoChannels(PUCHAR data, ULONG frames, ULONG channels, ULONG sampleBytes);
