// What audio class 2.0 control requests return, decoded where it differs from class 1.0: the clock's
// sampling-frequency ranges and the input terminal's type. The decoders are pure: they read a reply
// only as far as it arrived and write no more than their room. Jacks and levels decode as for the
// class 1.0 entities (uac1_entities.h).
#pragma once

#include "platform/kernel/wdm.h"
#include "platform/usb/usb_descriptors.h"

inline constexpr ULONG UAC2_ENTITY_TAG = PoolTag("UA20");

// The chip's vendor control of an output terminal: its current USB terminal type (CUR) and the
// types it can switch between (RANGE, one subrange per type).
inline constexpr UCHAR UAC2_TE_TYPE_CONTROL = 0x08;
// Channel number of the connector control's jack information.
inline constexpr UCHAR UAC2_JACK_INFO_CHANNEL = 0xFF;
// Offset (wValue) of a feature unit's extended control block length.
inline constexpr USHORT UAC2_EXTENDED_BLOCK_LENGTH_OFFSET = 0x0010;

// RANGE replies: wNumSubRanges, then the subranges. The request length must fit 16 bits, which caps
// the subranges a device may report.
inline constexpr ULONG UAC2_RATE_SUBRANGE_BYTES = 12;
inline constexpr ULONG UAC2_MAX_RATE_SUBRANGES = (0xFFFF - 2) / UAC2_RATE_SUBRANGE_BYTES;
inline constexpr ULONG UAC2_TYPE_SUBRANGE_BYTES = 6;
// Jacks a terminal keeps per type; a device that reports more is read up to this many.
inline constexpr ULONG UAC2_MAX_JACKS = 16;
inline constexpr ULONG UAC2_JACK_BYTES = 8;

// The rates of a sampling-frequency RANGE reply of `received` bytes, at most capacity of them, in
// the order of the subranges (duplicates dropped). A single-rate subrange (MIN = MAX, RES 0) is its
// rate; any other subrange offers the standard rates inside it (on its RES grid when RES is set), or
// its lower limit when none is.
// *subranges gets the subranges that arrived whole.
ULONG Uac2RatesFromRange(const UCHAR* reply, ULONG received, PULONG rates, ULONG capacity, PULONG subranges);

// The stream type of an input terminal's USB terminal type (a headset input counts as a handset).
ULONG Uac2InputTypeIndex(USHORT terminalType);
// The channel mask of a connector-control CUR reply (bNrChannels, bmChannelConfig, iChannelNames);
// 0 for a reply too short to hold it.
ULONG Uac2ConnectedMask(const UCHAR* reply, ULONG received);
