/*
 * Frames descriptor bytes and decodes each descriptor field by field from a table of layouts.
 * DescriptorWalker::Next cuts off one descriptor at a time by its bLength and stops for good at
 * the first bad header. kLayouts keys each field list by descriptor type, by the enclosing
 * interface's class, subclass and protocol, and by bytes 2 and 3. KeyBytesNeeded tells a caller
 * how many header bytes to gather, and FindLayout then picks the first matching row. ReadLayout
 * walks a row's fields, takes counts and widths from fields already read, pulls values from a
 * FieldSource (ByteSource for bytes in memory), and requires the fields to fill bLength exactly.
 */
#include "platform/usb/descriptor_layout.h"

#include <cstdio>

#include "platform/usb/usb_descriptors.h"

namespace qm::usb {

// --- Framing walk ---

bool DescriptorWalker::Next(DescriptorView& out) {
  // Once an error is recorded, every later call returns false and leaves out untouched, so the
  // error and its offset stay those of the first bad descriptor. Stopping exactly at the end
  // returns false with no error, which is the normal finish.
  if (failed() || position_ >= bytes_.size()) return false;
  size_t left = bytes_.size() - position_;
  // One trailing byte cannot hold both bLength and bDescriptorType.
  if (left < 2) {
    error_ = "a descriptor header is cut off (" + std::to_string(left) + " byte left)";
    errorOffset_ = position_;
    return false;
  }
  uint8_t bLength = bytes_[position_];
  // A bLength of 0 would never advance the walk, and 1 would cut off the type byte. At least two
  // bytes are left here, so reading the type for the message stays in range.
  if (bLength < 2) {
    error_ = "bLength " + std::to_string(bLength) + " is below 2 (descriptor type " +
             std::to_string(bytes_[position_ + 1]) + ")";
    errorOffset_ = position_;
    return false;
  }
  // For example, bLength 9 with 7 bytes left fails here at the descriptor's own offset.
  if (bLength > left) {
    error_ = "bLength " + std::to_string(bLength) + " runs past the end (" + std::to_string(left) +
             " bytes left, descriptor type " + std::to_string(bytes_[position_ + 1]) + ")";
    errorOffset_ = position_;
    return false;
  }
  // out is written only on success, and its span aims into the walker's bytes.
  out.offset = position_;
  out.bytes = bytes_.subspan(position_, bLength);
  position_ += bLength;
  return true;
}

// --- Layout tables ---

namespace {

using F = FieldFormat;
using C = FieldCount;

// Short names for the class-specific descriptor types that key the audio rows below.
constexpr uint8_t kCs = USB_AUDIO_CS_INTERFACE;
constexpr uint8_t kCsEp = USB_AUDIO_CS_ENDPOINT;
// In any key column, kAny matches every value; see KeyMatches.
constexpr int16_t kAny = kAnyKey;

// Every layout starts with these.
#define QM_HEAD {"bLength", 1, F::kDecimal}, {"bDescriptorType", 1, F::kDecimal}
// Class-specific descriptors carry a subtype as their third byte.
#define QM_CS_HEAD QM_HEAD, {"bDescriptorSubtype", 1, F::kDecimal}

// Each entry gives a field's name, its width in bytes and how it prints; later columns, where
// present, give the count rule, the field the count comes from, the field the width comes from and
// the group size.
constexpr LayoutField kDevice[] = {QM_HEAD,
                                   {"bcdUSB", 2, F::kBcd},
                                   {"bDeviceClass", 1, F::kDecimal},
                                   {"bDeviceSubClass", 1, F::kDecimal},
                                   {"bDeviceProtocol", 1, F::kDecimal},
                                   {"bMaxPacketSize0", 1, F::kDecimal},
                                   {"idVendor", 2, F::kHex},
                                   {"idProduct", 2, F::kHex},
                                   {"bcdDevice", 2, F::kBcd},
                                   {"iManufacturer", 1, F::kString},
                                   {"iProduct", 1, F::kString},
                                   {"iSerial", 1, F::kString},
                                   {"bNumConfigurations", 1, F::kDecimal}};
// Also used for the other-speed configuration row, which has the same fields.
constexpr LayoutField kConfiguration[] = {QM_HEAD,
                                          {"wTotalLength", 2, F::kHex},
                                          {"bNumInterfaces", 1, F::kDecimal},
                                          {"bConfigurationValue", 1, F::kDecimal},
                                          {"iConfiguration", 1, F::kString},
                                          {"bmAttributes", 1, F::kHex},
                                          {"MaxPower", 1, F::kMilliamps}};
// Only the interface header itself; the endpoints and class descriptors that follow are separate
// descriptors.
constexpr LayoutField kInterface[] = {QM_HEAD,
                                      {"bInterfaceNumber", 1, F::kDecimal},
                                      {"bAlternateSetting", 1, F::kDecimal},
                                      {"bNumEndpoints", 1, F::kDecimal},
                                      {"bInterfaceClass", 1, F::kDecimal},
                                      {"bInterfaceSubClass", 1, F::kDecimal},
                                      {"bInterfaceProtocol", 1, F::kDecimal},
                                      {"iInterface", 1, F::kString}};
// Audio class 1.0 endpoints add bRefresh and bSynchAddress (bLength 9).
constexpr LayoutField kEndpoint[] = {QM_HEAD,
                                     {"bEndpointAddress", 1, F::kHex},
                                     {"bmAttributes", 1, F::kDecimal},
                                     {"wMaxPacketSize", 2, F::kHex},
                                     {"bInterval", 1, F::kDecimal},
                                     {"bRefresh", 1, F::kDecimal, C::kOptional},
                                     {"bSynchAddress", 1, F::kDecimal, C::kOptional}};
// Read with no interface context because its table row names no interface keys.
constexpr LayoutField kInterfaceAssociation[] = {QM_HEAD,
                                                 {"bFirstInterface", 1, F::kDecimal},
                                                 {"bInterfaceCount", 1, F::kDecimal},
                                                 {"bFunctionClass", 1, F::kDecimal},
                                                 {"bFunctionSubClass", 1, F::kDecimal},
                                                 {"bFunctionProtocol", 1, F::kDecimal},
                                                 {"iFunction", 1, F::kString}};
// bReserved is read to fill the byte count but uses the hidden format.
constexpr LayoutField kQualifier[] = {QM_HEAD,
                                      {"bcdUSB", 2, F::kBcd},
                                      {"bDeviceClass", 1, F::kDecimal},
                                      {"bDeviceSubClass", 1, F::kDecimal},
                                      {"bDeviceProtocol", 1, F::kDecimal},
                                      {"bMaxPacketSize0", 1, F::kDecimal},
                                      {"bNumConfigurations", 1, F::kDecimal},
                                      {"bReserved", 1, F::kHidden}};
// Only the BOS header; the capability descriptors that follow are matched by their own rows.
constexpr LayoutField kBos[] = {QM_HEAD, {"wTotalLength", 2, F::kHex}, {"bNumDeviceCaps", 1, F::kDecimal}};
// Here byte 2 is bDevCapabilityType, so the capability rows use it as their subtype key.
constexpr LayoutField kCapUsb2Extension[] = {QM_HEAD,
                                             {"bDevCapabilityType", 1, F::kDecimal},
                                             {"bmAttributes", 4, F::kHex}};
// A fixed 10-byte layout; any other bLength fails the final length check in ReadLayout.
constexpr LayoutField kCapSuperSpeed[] = {QM_HEAD,
                                          {"bDevCapabilityType", 1, F::kDecimal},
                                          {"bmAttributes", 1, F::kHex},
                                          {"wSpeedsSupported", 2, F::kHex},
                                          {"bFunctionalitySupport", 1, F::kDecimal},
                                          {"bU1DevExitLat", 1, F::kDecimal},
                                          {"wU2DevExitLat", 2, F::kDecimal}};
// bConfigurationIndex repeats as many times as field 7, bConfigurationCount, says. A count of 0
// leaves a 10-byte descriptor.
constexpr LayoutField kCapConfigurationSummary[] = {QM_HEAD,
                                                    {"bDevCapabilityType", 1, F::kDecimal},
                                                    {"bcdVersion", 2, F::kBcd},
                                                    {"bClass", 1, F::kDecimal},
                                                    {"bSubClass", 1, F::kDecimal},
                                                    {"bProtocol", 1, F::kDecimal},
                                                    {"bConfigurationCount", 1, F::kDecimal},
                                                    {"bConfigurationIndex(%u)", 1, F::kDecimal, C::kFromField, 7}};
// One (bDescriptorType, wDescriptorLength) pair per class descriptor.
constexpr LayoutField kHid[] = {QM_HEAD,
                                {"bcdHID", 2, F::kBcd},
                                {"bCountryCode", 1, F::kDecimal},
                                {"bNumDescriptors", 1, F::kDecimal},
                                {"bDescriptorType", 1, F::kDecimal, C::kFromField, 4, -1, 2},
                                {"wDescriptorLength", 2, F::kDecimal}};
// bcdDFUVersion is read only when bLength leaves room for it, so both the 7-byte and 9-byte forms
// fit this layout.
constexpr LayoutField kDfu[] = {QM_HEAD,
                                {"bmAttributes", 1, F::kDecimal},
                                {"wDetachTimeout", 2, F::kDecimal},
                                {"wTransferSize", 2, F::kDecimal},
                                {"bcdDFUVersion", 2, F::kBcd, C::kOptional}};

// --- Audio class 1.0 ---

constexpr LayoutField kUac1Header[] = {QM_CS_HEAD,
                                       {"bcdADC", 2, F::kBcd},
                                       {"wTotalLength", 2, F::kHex},
                                       {"bInCollection", 1, F::kDecimal},
                                       {"baInterfaceNr(%u)", 1, F::kDecimal, C::kFromField, 5}};
// All fields are fixed; the layout fits only a 12-byte descriptor.
constexpr LayoutField kUac1InputTerminal[] = {QM_CS_HEAD,
                                              {"bTerminalID", 1, F::kDecimal},
                                              {"wTerminalType", 2, F::kHex},
                                              {"bAssocTerminal", 1, F::kDecimal},
                                              {"bNrChannels", 1, F::kDecimal},
                                              {"wChannelConfig", 2, F::kHex},
                                              {"iChannelNames", 1, F::kString},
                                              {"iTerminal", 1, F::kString}};
// Fixed layout of 9 bytes.
constexpr LayoutField kUac1OutputTerminal[] = {QM_CS_HEAD,
                                               {"bTerminalID", 1, F::kDecimal},
                                               {"wTerminalType", 2, F::kHex},
                                               {"bAssocTerminal", 1, F::kDecimal},
                                               {"bSourceID", 1, F::kDecimal},
                                               {"iTerminal", 1, F::kString}};
// baSourceID repeats bNrInPins (field 4) times. bmControls takes whatever bytes are left before
// iMixer. With 2 input pins and bLength 13, that is 13 - 11 - 1 = 1 bmControls byte.
constexpr LayoutField kUac1Mixer[] = {QM_CS_HEAD,
                                      {"bUnitID", 1, F::kDecimal},
                                      {"bNrInPins", 1, F::kDecimal},
                                      {"baSourceID(%u)", 1, F::kDecimal, C::kFromField, 4},
                                      {"bNrChannels", 1, F::kDecimal},
                                      {"wChannelConfig", 2, F::kHex},
                                      {"iChannelNames", 1, F::kString},
                                      {"bmControls(%u)", 1, F::kHex, C::kFill},
                                      {"iMixer", 1, F::kString}};
// Shared by the audio 1.0 selector row; baSourceID repeats bNrInPins (field 4) times.
constexpr LayoutField kUacSelector[] = {QM_CS_HEAD,
                                        {"bUnitID", 1, F::kDecimal},
                                        {"bNrInPins", 1, F::kDecimal},
                                        {"baSourceID(%u)", 1, F::kDecimal, C::kFromField, 4},
                                        {"iSelector", 1, F::kString}};
// bmaControls has width 0, so each entry is bControlSize (field 5) bytes wide. The entries fill
// the room before iFeature. With bLength 10 and bControlSize 1 there are 10 - 6 - 1 = 3 entries. A
// bControlSize of 0 or above 8 fails in widthOf.
constexpr LayoutField kUac1Feature[] = {QM_CS_HEAD,
                                        {"bUnitID", 1, F::kDecimal},
                                        {"bSourceID", 1, F::kDecimal},
                                        {"bControlSize", 1, F::kDecimal},
                                        {"bmaControls(%u)", 0, F::kHex, C::kFill, -1, 5},
                                        {"iFeature", 1, F::kString}};
// baSourceID repeats bNrInPins (field 5) times and bmControls repeats bControlSize (field 10)
// times. bProcessSpecific comes last, so it takes every remaining byte up to bLength.
constexpr LayoutField kUac1Processing[] = {QM_CS_HEAD,
                                           {"bUnitID", 1, F::kDecimal},
                                           {"wProcessType", 2, F::kHex},
                                           {"bNrInPins", 1, F::kDecimal},
                                           {"baSourceID(%u)", 1, F::kDecimal, C::kFromField, 5},
                                           {"bNrChannels", 1, F::kDecimal},
                                           {"wChannelConfig", 2, F::kHex},
                                           {"iChannelNames", 1, F::kString},
                                           {"bControlSize", 1, F::kDecimal},
                                           {"bmControls(%u)", 1, F::kHex, C::kFromField, 10},
                                           {"iProcessing", 1, F::kString},
                                           {"bProcessSpecific(%u)", 1, F::kHex, C::kFill}};
// Same counting as the processing unit, but with no free-length tail, so the sum must hit bLength
// exactly.
constexpr LayoutField kUac1Extension[] = {QM_CS_HEAD,
                                          {"bUnitID", 1, F::kDecimal},
                                          {"wExtensionCode", 2, F::kHex},
                                          {"bNrInPins", 1, F::kDecimal},
                                          {"baSourceID(%u)", 1, F::kDecimal, C::kFromField, 5},
                                          {"bNrChannels", 1, F::kDecimal},
                                          {"wChannelConfig", 2, F::kHex},
                                          {"iChannelNames", 1, F::kString},
                                          {"bControlSize", 1, F::kDecimal},
                                          {"bmControls(%u)", 1, F::kHex, C::kFromField, 10},
                                          {"iExtension", 1, F::kString}};
// Fixed 7-byte layout.
constexpr LayoutField kUac1AsGeneral[] = {QM_CS_HEAD,
                                          {"bTerminalLink", 1, F::kDecimal},
                                          {"bDelay", 1, F::kDecimal},
                                          {"wFormatTag", 2, F::kHex}};
// tSamFreq entries are 3 bytes and their count comes from bSamFreqType (field 7). A count of 0
// reads two entries printed as tLowerSamFreq and tUpperSamFreq. Both 0 and 2 therefore need
// bLength 8 + 6 = 14.
constexpr LayoutField kUac1FormatTypeI[] = {QM_CS_HEAD,
                                            {"bFormatType", 1, F::kDecimal},
                                            {"bNrChannels", 1, F::kDecimal},
                                            {"bSubframeSize", 1, F::kDecimal},
                                            {"bBitResolution", 1, F::kDecimal},
                                            {"bSamFreqType", 1, F::kDecimal},
                                            {"tSamFreq[%2u]", 3, F::kDecimal, C::kSampleRates, 7}};
// Same sample-rate rule; here bSamFreqType is field 6.
constexpr LayoutField kUac1FormatTypeII[] = {QM_CS_HEAD,
                                             {"bFormatType", 1, F::kDecimal},
                                             {"wMaxBitRate", 2, F::kDecimal},
                                             {"wSamplesPerFrame", 2, F::kDecimal},
                                             {"bSamFreqType", 1, F::kDecimal},
                                             {"tSamFreq[%2u]", 3, F::kDecimal, C::kSampleRates, 6}};
// Fixed 7-byte layout.
constexpr LayoutField kUac1EpGeneral[] = {QM_CS_HEAD,
                                          {"bmAttributes", 1, F::kHex},
                                          {"bLockDelayUnits", 1, F::kDecimal},
                                          {"wLockDelay", 2, F::kHex}};

// --- Audio class 2.0 ---

constexpr LayoutField kUac2Header[] = {QM_CS_HEAD,
                                       {"bcdADC", 2, F::kBcd},
                                       {"bCategory", 1, F::kDecimal},
                                       {"wTotalLength", 2, F::kHex},
                                       {"bmControls", 1, F::kHex}};
// All fields are fixed; bmChannelConfig is 4 bytes here, against 2 in audio 1.0.
constexpr LayoutField kUac2InputTerminal[] = {QM_CS_HEAD,
                                              {"bTerminalID", 1, F::kDecimal},
                                              {"wTerminalType", 2, F::kHex},
                                              {"bAssocTerminal", 1, F::kDecimal},
                                              {"bCSourceID", 1, F::kDecimal},
                                              {"bNrChannels", 1, F::kDecimal},
                                              {"bmChannelConfig", 4, F::kHex},
                                              {"iChannelNames", 1, F::kString},
                                              {"bmControls", 2, F::kHex},
                                              {"iTerminal", 1, F::kString}};
// Fixed 12-byte layout.
constexpr LayoutField kUac2OutputTerminal[] = {QM_CS_HEAD,
                                               {"bTerminalID", 1, F::kDecimal},
                                               {"wTerminalType", 2, F::kHex},
                                               {"bAssocTerminal", 1, F::kDecimal},
                                               {"bSourceID", 1, F::kDecimal},
                                               {"bCSourceID", 1, F::kDecimal},
                                               {"bmControls", 2, F::kHex},
                                               {"iTerminal", 1, F::kString}};
// bmMixerControls fills the room left after the baSourceID entries and before the last two 1-byte
// fields, bmControls and iMixer.
constexpr LayoutField kUac2Mixer[] = {QM_CS_HEAD,
                                      {"bUnitID", 1, F::kDecimal},
                                      {"bNrInPins", 1, F::kDecimal},
                                      {"baSourceID(%u)", 1, F::kDecimal, C::kFromField, 4},
                                      {"bNrChannels", 1, F::kDecimal},
                                      {"bmChannelConfig", 4, F::kHex},
                                      {"iChannelNames", 1, F::kString},
                                      {"bmMixerControls(%u)", 1, F::kHex, C::kFill},
                                      {"bmControls", 1, F::kHex},
                                      {"iMixer", 1, F::kString}};
// baSourceID repeats bNrInPins (field 4) times.
constexpr LayoutField kUac2Selector[] = {QM_CS_HEAD,
                                         {"bUnitID", 1, F::kDecimal},
                                         {"bNrInPins", 1, F::kDecimal},
                                         {"baSourceID(%u)", 1, F::kDecimal, C::kFromField, 4},
                                         {"bmControls", 1, F::kHex},
                                         {"iSelector", 1, F::kString}};
// bmaControls entries are 4 bytes and fill the room before iFeature. With bLength 18, that is 18 -
// 5 - 1 = 12 bytes, so 3 entries; a room of 10 fails as not a whole number of entries.
constexpr LayoutField kUac2Feature[] = {QM_CS_HEAD,
                                        {"bUnitID", 1, F::kDecimal},
                                        {"bSourceID", 1, F::kDecimal},
                                        {"bmaControls(%u)", 4, F::kHex, C::kFill},
                                        {"iFeature", 1, F::kString}};
// Same 4-byte fill as the feature unit, with wEffectType and bSourceID before it.
constexpr LayoutField kUac2Effect[] = {QM_CS_HEAD,
                                       {"bUnitID", 1, F::kDecimal},
                                       {"wEffectType", 2, F::kHex},
                                       {"bSourceID", 1, F::kDecimal},
                                       {"bmaControls(%u)", 4, F::kHex, C::kFill},
                                       {"iEffect", 1, F::kString}};
// baSourceID repeats bNrInPins (field 5) times, and the final bProcessSpecific bytes take whatever
// room is left.
constexpr LayoutField kUac2Processing[] = {QM_CS_HEAD,
                                           {"bUnitID", 1, F::kDecimal},
                                           {"wProcessType", 2, F::kHex},
                                           {"bNrInPins", 1, F::kDecimal},
                                           {"baSourceID(%u)", 1, F::kDecimal, C::kFromField, 5},
                                           {"bNrChannels", 1, F::kDecimal},
                                           {"bmChannelConfig", 4, F::kHex},
                                           {"iChannelNames", 1, F::kString},
                                           {"bmControls", 2, F::kHex},
                                           {"iProcessing", 1, F::kString},
                                           {"bProcessSpecific(%u)", 1, F::kHex, C::kFill}};
// Fixed apart from baSourceID, whose count comes from field 5.
constexpr LayoutField kUac2Extension[] = {QM_CS_HEAD,
                                          {"bUnitID", 1, F::kDecimal},
                                          {"wExtensionCode", 2, F::kHex},
                                          {"bNrInPins", 1, F::kDecimal},
                                          {"baSourceID(%u)", 1, F::kDecimal, C::kFromField, 5},
                                          {"bNrChannels", 1, F::kDecimal},
                                          {"bmChannelConfig", 4, F::kHex},
                                          {"iChannelNames", 1, F::kString},
                                          {"bmControls", 1, F::kHex},
                                          {"iExtension", 1, F::kString}};
// Fixed 8-byte layout.
constexpr LayoutField kUac2ClockSource[] = {QM_CS_HEAD,
                                            {"bClockID", 1, F::kDecimal},
                                            {"bmAttributes", 1, F::kDecimal},
                                            {"bmControls", 1, F::kHex},
                                            {"bAssocTerminal", 1, F::kDecimal},
                                            {"iClockSource", 1, F::kString}};
// baCSourceID repeats bNrInPins (field 4) times.
constexpr LayoutField kUac2ClockSelector[] = {QM_CS_HEAD,
                                              {"bClockID", 1, F::kDecimal},
                                              {"bNrInPins", 1, F::kDecimal},
                                              {"baCSourceID(%u)", 1, F::kDecimal, C::kFromField, 4},
                                              {"bmControls", 1, F::kHex},
                                              {"iClockSelector", 1, F::kString}};
// Fixed 7-byte layout.
constexpr LayoutField kUac2ClockMultiplier[] = {QM_CS_HEAD,
                                                {"bClockID", 1, F::kDecimal},
                                                {"bCSourceID", 1, F::kDecimal},
                                                {"bmControls", 1, F::kHex},
                                                {"iClockMultiplier", 1, F::kString}};
// Fixed 8-byte layout.
constexpr LayoutField kUac2SampleRateConverter[] = {QM_CS_HEAD,
                                                    {"bUnitID", 1, F::kDecimal},
                                                    {"bSourceID", 1, F::kDecimal},
                                                    {"bCSourceInID", 1, F::kDecimal},
                                                    {"bCSourceOutID", 1, F::kDecimal},
                                                    {"iSRC", 1, F::kString}};
// Fixed 16-byte layout.
constexpr LayoutField kUac2AsGeneral[] = {QM_CS_HEAD,
                                          {"bTerminalLink", 1, F::kDecimal},
                                          {"bmControls", 1, F::kHex},
                                          {"bFormatType", 1, F::kDecimal},
                                          {"bmFormats", 4, F::kHex},
                                          {"bNrChannels", 1, F::kDecimal},
                                          {"bmChannelConfig", 4, F::kHex},
                                          {"iChannelNames", 1, F::kString}};
// Chosen by byte 3 in the format-type rows; the format-type III row reuses this layout.
constexpr LayoutField kUac2FormatTypeI[] = {QM_CS_HEAD,
                                            {"bFormatType", 1, F::kDecimal},
                                            {"bSubslotSize", 1, F::kDecimal},
                                            {"bBitResolution", 1, F::kDecimal}};
// Fixed 8-byte layout.
constexpr LayoutField kUac2FormatTypeII[] = {QM_CS_HEAD,
                                             {"bFormatType", 1, F::kDecimal},
                                             {"wMaxBitRate", 2, F::kDecimal},
                                             {"wSlotsPerFrame", 2, F::kDecimal}};
// Fixed 8-byte layout.
constexpr LayoutField kUac2EpGeneral[] = {QM_CS_HEAD,
                                          {"bmAttributes", 1, F::kHex},
                                          {"bmControls", 1, F::kHex},
                                          {"bLockDelayUnits", 1, F::kDecimal},
                                          {"wLockDelay", 2, F::kHex}};

// --- Audio class 3.0 ---

constexpr LayoutField kUac3Header[] = {QM_CS_HEAD,
                                       {"bCategory", 1, F::kDecimal},
                                       {"wTotalLength", 2, F::kHex},
                                       {"bmControls", 4, F::kHex}};
// All fields are fixed; this row is keyed by a literal subtype value in the table.
constexpr LayoutField kUac3InputTerminal[] = {QM_CS_HEAD,
                                              {"bTerminalID", 1, F::kDecimal},
                                              {"wTerminalType", 2, F::kHex},
                                              {"bAssocTerminal", 1, F::kDecimal},
                                              {"bCSourceID", 1, F::kDecimal},
                                              {"bmControls", 4, F::kHex},
                                              {"wClusterDescrID", 2, F::kHex},
                                              {"wExTerminalDescrID", 2, F::kHex},
                                              {"wConnectorsDescrID", 2, F::kHex},
                                              {"wTerminalDescrStr", 2, F::kHex}};
// Fixed layout of the output terminal fields.
constexpr LayoutField kUac3OutputTerminal[] = {QM_CS_HEAD,
                                               {"bTerminalID", 1, F::kDecimal},
                                               {"wTerminalType", 2, F::kHex},
                                               {"bAssocTerminal", 1, F::kDecimal},
                                               {"bSourceID", 1, F::kDecimal},
                                               {"bCSourceID", 1, F::kDecimal},
                                               {"bmControls", 4, F::kHex},
                                               {"wExTerminalDescrID", 2, F::kHex},
                                               {"wConnectorsDescrID", 2, F::kHex},
                                               {"wTerminalDescrStr", 2, F::kHex}};
// bMixerControls fills the room before the last two fields, which take 4 + 2 = 6 bytes.
constexpr LayoutField kUac3Mixer[] = {QM_CS_HEAD,
                                      {"bUnitID", 1, F::kDecimal},
                                      {"bNrInPins", 1, F::kDecimal},
                                      {"baSourceID(%u)", 1, F::kDecimal, C::kFromField, 4},
                                      {"wClusterDescrID", 2, F::kHex},
                                      {"bmMixerControls(%u)", 1, F::kHex, C::kFill},
                                      {"bmControls", 4, F::kHex},
                                      {"wMixerDescrStr", 2, F::kHex}};
// baSourceID repeats bNrInPins (field 4) times.
constexpr LayoutField kUac3Selector[] = {QM_CS_HEAD,
                                         {"bUnitID", 1, F::kDecimal},
                                         {"bNrInPins", 1, F::kDecimal},
                                         {"baSourceID(%u)", 1, F::kDecimal, C::kFromField, 4},
                                         {"bmControls", 4, F::kHex},
                                         {"wSelectorDescrStr", 2, F::kHex}};
// 4-byte bmaControls entries fill the room before the 2-byte wFeatureDescrStr.
constexpr LayoutField kUac3Feature[] = {QM_CS_HEAD,
                                        {"bUnitID", 1, F::kDecimal},
                                        {"bSourceID", 1, F::kDecimal},
                                        {"bmaControls(%u)", 4, F::kHex, C::kFill},
                                        {"wFeatureDescrStr", 2, F::kHex}};
// Fixed layout.
constexpr LayoutField kUac3ClockSource[] = {QM_CS_HEAD,
                                            {"bClockID", 1, F::kDecimal},
                                            {"bmAttributes", 1, F::kDecimal},
                                            {"bmControls", 4, F::kHex},
                                            {"bReferenceTerminal", 1, F::kDecimal},
                                            {"wClockSourceStr", 2, F::kHex}};
// baCSourceID repeats bNrInPins (field 4) times.
constexpr LayoutField kUac3ClockSelector[] = {QM_CS_HEAD,
                                              {"bClockID", 1, F::kDecimal},
                                              {"bNrInPins", 1, F::kDecimal},
                                              {"baCSourceID(%u)", 1, F::kDecimal, C::kFromField, 4},
                                              {"bmControls", 4, F::kHex},
                                              {"wCSelectorDescrStr", 2, F::kHex}};
// The two waRecoveryTime names have no format marker, so they print as written. baEntityID repeats
// bNrEntities (field 6) times.
constexpr LayoutField kUac3PowerDomain[] = {QM_CS_HEAD,
                                            {"bPowerDomainID", 1, F::kDecimal},
                                            {"waRecoveryTime(1)", 2, F::kHex},
                                            {"waRecoveryTime(2)", 2, F::kHex},
                                            {"bNrEntities", 1, F::kDecimal},
                                            {"baEntityID(%u)", 1, F::kDecimal, C::kFromField, 6},
                                            {"wPDomainDescrStr", 2, F::kHex}};
// bmaControls repeats bControlSize (field 10) times as 1-byte entries.
constexpr LayoutField kUac3AsGeneral[] = {QM_CS_HEAD,
                                          {"bTerminalLink", 1, F::kDecimal},
                                          {"bmControls", 4, F::kHex},
                                          {"wClusterDescrID", 2, F::kHex},
                                          {"bmFormats", 8, F::kHex},
                                          {"bSubslotSize", 1, F::kDecimal},
                                          {"bBitResolution", 1, F::kDecimal},
                                          {"bmAuxProtocols", 2, F::kHex},
                                          {"bControlSize", 1, F::kDecimal},
                                          {"bmaControls(%u)", 1, F::kHex, C::kFromField, 10}};
// Fixed layout.
constexpr LayoutField kUac3EpGeneral[] = {QM_CS_HEAD,
                                          {"bmControls", 4, F::kHex},
                                          {"bLockDelayUnits", 1, F::kDecimal},
                                          {"wLockDelay", 2, F::kHex}};

#undef QM_CS_HEAD
#undef QM_HEAD

// Widened to int16_t so they sit in the key columns beside kAny.
constexpr int16_t kAudio = USB_DEVICE_CLASS_AUDIO;
constexpr int16_t kAc = USB_AUDIO_SUBCLASS_AUDIOCONTROL;
constexpr int16_t kAs = USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
constexpr int16_t kUac1 = USB_AUDIO_PROTOCOL_1_0;
constexpr int16_t kUac2 = USB_AUDIO_PROTOCOL_2_0;
constexpr int16_t kUac3 = USB_AUDIO_PROTOCOL_3_0;
// Titles shared by every audio row of the same kind.
constexpr const char* kAcTitle = "AudioControl Interface Descriptor";
constexpr const char* kAsTitle = "AudioStreaming Interface Descriptor";
constexpr const char* kAsEpTitle = "AudioStreaming Endpoint Descriptor";

// Row columns are title, interface class, subclass, protocol, descriptor type, byte-2 key, byte-3
// key and fields. FindLayout takes the first match, so row order settles ties. The audio rows
// share their types and differ by interface context and byte 2. The format-type rows also key on
// byte 3, the bFormatType.
const DescriptorLayout kLayouts[] = {
    {"Device Descriptor", kAny, kAny, kAny, USB_DEVICE_DESCRIPTOR_TYPE, kAny, kAny, kDevice},
    {"Configuration Descriptor", kAny, kAny, kAny, USB_CONFIGURATION_DESCRIPTOR_TYPE, kAny, kAny, kConfiguration},
    {"Other Speed Configuration Descriptor", kAny, kAny, kAny, USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE, kAny,
     kAny, kConfiguration},
    {"Interface Descriptor", kAny, kAny, kAny, USB_INTERFACE_DESCRIPTOR_TYPE, kAny, kAny, kInterface},
    {"Endpoint Descriptor", kAny, kAny, kAny, USB_ENDPOINT_DESCRIPTOR_TYPE, kAny, kAny, kEndpoint},
    {"Interface Association", kAny, kAny, kAny, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, kAny, kAny,
     kInterfaceAssociation},
    {"Device Qualifier (for other device speed)", kAny, kAny, kAny, USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, kAny, kAny,
     kQualifier},
    {"Binary Object Store Descriptor", kAny, kAny, kAny, USB_BOS_DESCRIPTOR_TYPE, kAny, kAny, kBos},
    {"USB 2.0 Extension Device Capability", kAny, kAny, kAny, USB_DEVICE_CAPABILITY_DESCRIPTOR_TYPE, 0x02, kAny,
     kCapUsb2Extension},
    {"SuperSpeed USB Device Capability", kAny, kAny, kAny, USB_DEVICE_CAPABILITY_DESCRIPTOR_TYPE, 0x03, kAny,
     kCapSuperSpeed},
    {"Configuration Summary Device Capability", kAny, kAny, kAny, USB_DEVICE_CAPABILITY_DESCRIPTOR_TYPE, 0x10, kAny,
     kCapConfigurationSummary},
    {"HID Device Descriptor", USB_DEVICE_CLASS_HUMAN_INTERFACE, kAny, kAny, USB_CLASS_FUNCTIONAL_DESCRIPTOR_TYPE, kAny,
     kAny, kHid},
    {"Device Firmware Upgrade Interface Descriptor", USB_DEVICE_CLASS_APPLICATION_SPECIFIC, 0x01, kAny,
     USB_CLASS_FUNCTIONAL_DESCRIPTOR_TYPE, kAny, kAny, kDfu},

    {kAcTitle, kAudio, kAc, kUac1, kCs, UAC_AC_HEADER, kAny, kUac1Header},
    {kAcTitle, kAudio, kAc, kUac1, kCs, UAC_AC_INPUT_TERMINAL, kAny, kUac1InputTerminal},
    {kAcTitle, kAudio, kAc, kUac1, kCs, UAC_AC_OUTPUT_TERMINAL, kAny, kUac1OutputTerminal},
    {kAcTitle, kAudio, kAc, kUac1, kCs, UAC_AC_MIXER_UNIT, kAny, kUac1Mixer},
    {kAcTitle, kAudio, kAc, kUac1, kCs, UAC_AC_SELECTOR_UNIT, kAny, kUacSelector},
    {kAcTitle, kAudio, kAc, kUac1, kCs, UAC_AC_FEATURE_UNIT, kAny, kUac1Feature},
    {kAcTitle, kAudio, kAc, kUac1, kCs, UAC1_AC_PROCESSING_UNIT, kAny, kUac1Processing},
    {kAcTitle, kAudio, kAc, kUac1, kCs, UAC1_AC_EXTENSION_UNIT, kAny, kUac1Extension},
    {kAsTitle, kAudio, kAs, kUac1, kCs, UAC_AS_GENERAL, kAny, kUac1AsGeneral},
    {kAsTitle, kAudio, kAs, kUac1, kCs, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_I, kUac1FormatTypeI},
    {kAsTitle, kAudio, kAs, kUac1, kCs, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_II, kUac1FormatTypeII},
    {kAsTitle, kAudio, kAs, kUac1, kCs, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_III, kUac1FormatTypeI},
    {kAsEpTitle, kAudio, kAs, kUac1, kCsEp, UAC_EP_GENERAL, kAny, kUac1EpGeneral},

    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC_AC_HEADER, kAny, kUac2Header},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC_AC_INPUT_TERMINAL, kAny, kUac2InputTerminal},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC_AC_OUTPUT_TERMINAL, kAny, kUac2OutputTerminal},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC_AC_MIXER_UNIT, kAny, kUac2Mixer},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC_AC_SELECTOR_UNIT, kAny, kUac2Selector},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC_AC_FEATURE_UNIT, kAny, kUac2Feature},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC2_AC_EFFECT_UNIT, kAny, kUac2Effect},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC2_AC_PROCESSING_UNIT, kAny, kUac2Processing},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC2_AC_EXTENSION_UNIT, kAny, kUac2Extension},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC2_AC_CLOCK_SOURCE, kAny, kUac2ClockSource},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC2_AC_CLOCK_SELECTOR, kAny, kUac2ClockSelector},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC2_AC_CLOCK_MULTIPLIER, kAny, kUac2ClockMultiplier},
    {kAcTitle, kAudio, kAc, kUac2, kCs, UAC2_AC_SAMPLE_RATE_CONVERTER, kAny, kUac2SampleRateConverter},
    {kAsTitle, kAudio, kAs, kUac2, kCs, UAC_AS_GENERAL, kAny, kUac2AsGeneral},
    {kAsTitle, kAudio, kAs, kUac2, kCs, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_I, kUac2FormatTypeI},
    {kAsTitle, kAudio, kAs, kUac2, kCs, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_II, kUac2FormatTypeII},
    {kAsTitle, kAudio, kAs, kUac2, kCs, UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_III, kUac2FormatTypeI},
    {kAsEpTitle, kAudio, kAs, kUac2, kCsEp, UAC_EP_GENERAL, kAny, kUac2EpGeneral},

    {kAcTitle, kAudio, kAc, kUac3, kCs, 0x01, kAny, kUac3Header},
    {kAcTitle, kAudio, kAc, kUac3, kCs, 0x02, kAny, kUac3InputTerminal},
    {kAcTitle, kAudio, kAc, kUac3, kCs, 0x03, kAny, kUac3OutputTerminal},
    {kAcTitle, kAudio, kAc, kUac3, kCs, 0x05, kAny, kUac3Mixer},
    {kAcTitle, kAudio, kAc, kUac3, kCs, 0x06, kAny, kUac3Selector},
    {kAcTitle, kAudio, kAc, kUac3, kCs, 0x07, kAny, kUac3Feature},
    {kAcTitle, kAudio, kAc, kUac3, kCs, 0x0B, kAny, kUac3ClockSource},
    {kAcTitle, kAudio, kAc, kUac3, kCs, 0x0C, kAny, kUac3ClockSelector},
    {kAcTitle, kAudio, kAc, kUac3, kCs, 0x10, kAny, kUac3PowerDomain},
    {kAsTitle, kAudio, kAs, kUac3, kCs, UAC_AS_GENERAL, kAny, kUac3AsGeneral},
    {kAsEpTitle, kAudio, kAs, kUac3, kCsEp, UAC_EP_GENERAL, kAny, kUac3EpGeneral},
};

// kAny in the row matches any value; otherwise the value must equal the key.
bool KeyMatches(int16_t key, int value) { return key == kAny || key == value; }

// A row whose three interface keys are all kAny matches anywhere, even outside an interface. A row
// naming any interface key needs context.inInterface, even when its other two keys are kAny.
bool ContextMatches(const DescriptorLayout& row, const DescriptorContext& context) {
  if (row.interfaceClass == kAny && row.interfaceSubClass == kAny && row.interfaceProtocol == kAny) return true;
  if (!context.inInterface) return false;
  return KeyMatches(row.interfaceClass, context.interfaceClass) &&
         KeyMatches(row.interfaceSubClass, context.interfaceSubClass) &&
         KeyMatches(row.interfaceProtocol, context.interfaceProtocol);
}

// The first byte is least significant, so {0x34, 0x12} gives 0x1234. An empty span gives 0, and
// widths up to 8 fit in the result.
uint64_t ReadLittleEndian(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// Reads the fields from the descriptor's own bytes.
class ByteSource final : public FieldSource {
 public:
  // The span must outlive the source; reads start at its first byte.
  explicit ByteSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Ignores the field and index and reads the next width bytes in sequence, so calls must come in
  // layout order, as ReadLayout makes them. offset_ moves only on success, so the subtraction
  // never wraps.
  bool Read(const LayoutField&, size_t, uint8_t width, uint64_t& value, std::string& error) override {
    if (width > bytes_.size() - offset_) {
      error = "runs past the descriptor's bytes";
      return false;
    }
    value = ReadLittleEndian(bytes_.subspan(offset_, width));
    offset_ += width;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  // The next unread byte within bytes_.
  size_t offset_ = 0;
};

}  // namespace

// A view over the whole static table, in match order.
std::span<const DescriptorLayout> AllLayouts() { return kLayouts; }

// Returns 2, 3 or 4: how many header bytes FindLayout needs to choose among the rows that match
// this type and context. It returns 3 when any such row keys on byte 2. It returns 4 when a row
// with a byte-3 key also matches the byte 2 already in head. For an audio streaming format-type
// descriptor, a 2-byte head gives 3, and asking again with 3 bytes gives 4. A caller should repeat
// the call until the answer stops growing.
size_t KeyBytesNeeded(const DescriptorContext& context, std::span<const uint8_t> head) {
  if (head.size() < 2) return 2;
  size_t needed = 2;
  for (const DescriptorLayout& row : kLayouts) {
    if (row.type != head[1] || !ContextMatches(row, context)) continue;
    if (row.subtype != kAny) needed = std::max<size_t>(needed, 3);
    if (row.byte3 != kAny && head.size() >= 3 && KeyMatches(row.subtype, head[2])) needed = 4;
  }
  return needed;
}

// Returns the first row, in table order, whose every keyed byte is present in head and equal. A
// head too short for a row's keys skips that row, so it may yield a looser row or null. The
// pointer aims into the static table.
const DescriptorLayout* FindLayout(const DescriptorContext& context, std::span<const uint8_t> head) {
  if (head.size() < 2) return nullptr;
  for (const DescriptorLayout& row : kLayouts) {
    if (row.type != head[1] || !ContextMatches(row, context)) continue;
    if (row.subtype != kAny && (head.size() < 3 || row.subtype != head[2])) continue;
    if (row.byte3 != kAny && (head.size() < 4 || row.byte3 != head[3])) continue;
    return &row;
  }
  return nullptr;
}

// True when every descriptor matched by b's key also matches a's: same type, and each of a's other
// columns is kAny or equal to b's. Not symmetric; a specific value in a against kAny in b gives
// false.
bool LayoutKeyCovers(const DescriptorLayout& a, const DescriptorLayout& b) {
  auto covers = [](int16_t x, int16_t y) { return x == kAny || x == y; };
  return a.type == b.type && covers(a.interfaceClass, b.interfaceClass) &&
         covers(a.interfaceSubClass, b.interfaceSubClass) && covers(a.interfaceProtocol, b.interfaceProtocol) &&
         covers(a.subtype, b.subtype) && covers(a.byte3, b.byte3);
}

// Sample-rate fields read as a range print as tLowerSamFreq for index 0 and tUpperSamFreq
// otherwise. Other names replace their first %u or %2u with the zero-based index: "baSourceID(%u)"
// with index 1 gives "baSourceID(1)", and "tSamFreq[%2u]" with index 3 gives "tSamFreq[ 3]". Names
// without a percent sign come back as written.
std::string PrintedFieldName(const LayoutField& field, size_t index, bool isArray) {
  if (field.count == FieldCount::kSampleRates && !isArray) return index == 0 ? "tLowerSamFreq" : "tUpperSamFreq";
  std::string name = field.name;
  size_t percent = name.find('%');
  if (percent == std::string::npos) return name;
  char number[16];
  // compare clamps its length at the string's end, so a percent sign near the end cannot read past
  // it.
  bool padded = name.compare(percent, 3, "%2u") == 0;
  std::snprintf(number, sizeof number, padded ? "%2zu" : "%zu", index);
  // Drops the three characters of %2u or the two of %u.
  return name.substr(0, percent) + number + name.substr(percent + (padded ? 3 : 2));
}

std::string LayoutReadResult::FieldName(const FieldValue& value) const {
  return PrintedFieldName(*value.field, value.index, value.isArray);
}

// firstValue holds the first entry's value of each field, by field index. The count and width of
// later fields are looked up there, so they must point at earlier fields; one that points forward
// sees 0. offset counts the bytes read so far.
LayoutReadResult ReadLayout(const DescriptorLayout& layout, uint8_t bLength, FieldSource& source) {
  LayoutReadResult result;
  const auto& fields = layout.fields;
  std::vector<uint64_t> firstValue(fields.size(), 0);
  size_t offset = 0;
  // Returns a copy with the error set and ok still false; the fields read before the failure stay
  // in it.
  auto fail = [&](const std::string& name, const std::string& why) {
    result.error = name + ": " + why;
    return result;
  };
  // A fixed width is used as given; width 0 takes the first value of widthField. Values outside
  // 1..8 come back as -value-1, clamped to 255, so bControlSize 0 gives -1 and 9 gives -10; the
  // caller reverses this for its message.
  auto widthOf = [&](size_t i) -> int {
    const LayoutField& f = fields[i];
    if (f.width != 0) return f.width;
    uint64_t w = firstValue[static_cast<size_t>(f.widthField)];
    return w >= 1 && w <= 8 ? static_cast<int>(w) : -static_cast<int>(w > 255 ? 255 : w) - 1;
  };
  // A group is groupSize consecutive fields read together as one entry and repeated, such as the
  // HID descriptor's bDescriptorType and wDescriptorLength pairs. Single and optional fields are
  // groups of one.
  for (size_t i = 0; i < fields.size();) {
    const LayoutField& f = fields[i];
    size_t group = f.count == FieldCount::kOne || f.count == FieldCount::kOptional ? 1 : f.groupSize;
    // A group size of 0 would never advance i, and a group reaching past the list would index out
    // of range.
    if (group == 0 || i + group > fields.size())
      return fail(PrintedFieldName(f, 0, true), "the layout's group runs past its fields");
    // Bytes in one entry of the group, the unit that fill and bound checks divide by.
    size_t groupBytes = 0;
    for (size_t g = i; g < i + group; ++g) {
      int w = widthOf(g);
      if (w < 0)
        return fail(PrintedFieldName(fields[g], 0, true),
                    "width " + std::to_string(-w - 1) + " taken from " +
                        PrintedFieldName(fields[static_cast<size_t>(fields[g].widthField)], 0, false) +
                        " is outside 1..8");
      groupBytes += static_cast<size_t>(w);
    }
    size_t count = 1;
    bool isArray = true;
    switch (f.count) {
      case FieldCount::kOne:
        isArray = false;
        break;
      // Read only when the whole group still fits within bLength. A 7-byte endpoint skips both
      // optional fields; a 9-byte endpoint reads both.
      case FieldCount::kOptional:
        isArray = false;
        count = offset + groupBytes <= bLength ? 1 : 0;
        break;
      // For example, a bNrInPins of 2 read earlier gives two baSourceID entries.
      case FieldCount::kFromField:
        count = firstValue[static_cast<size_t>(f.countField)];
        break;
      // A count of 0 turns into two entries printed as a lower and upper bound rather than an
      // array.
      case FieldCount::kSampleRates:
        count = firstValue[static_cast<size_t>(f.countField)];
        if (count == 0) {
          count = 2;
          isArray = false;
        }
        break;
      // The tail counts only the single fields after the group and sums their widths. The room
      // left between offset and tail must then hold a whole number of entries. For a 13-byte audio
      // 1.0 mixer with two inputs, offset is 11 and the tail is 1, so there is one entry.
      case FieldCount::kFill: {
        size_t tail = 0;
        for (size_t t = i + group; t < fields.size(); ++t)
          if (fields[t].count == FieldCount::kOne) tail += fields[t].width;
        if (offset + tail > bLength)
          return fail(PrintedFieldName(f, 0, true),
                      "bLength " + std::to_string(bLength) + " leaves no room for the fields after it");
        size_t room = bLength - offset - tail;
        // groupBytes is at least 1 here, because every width passed the 1..8 check and a group
        // holds at least one field.
        if (room % groupBytes != 0)
          return fail(PrintedFieldName(f, 0, true), std::to_string(room) + " bytes are not a whole number of " +
                                                        std::to_string(groupBytes) + "-byte entries");
        count = room / groupBytes;
        break;
      }
    }
    // Bounds counts taken from field values before any read, so a bNrInPins of 200 in a 13-byte
    // descriptor fails here. The min keeps the subtraction from wrapping if offset were past
    // bLength.
    if (count * groupBytes > static_cast<size_t>(bLength) - std::min<size_t>(offset, bLength))
      return fail(PrintedFieldName(f, 0, isArray), std::to_string(count) + " entries run past bLength " +
                                                       std::to_string(bLength));
    // Entries go in order, and within each entry the group's fields go in order, matching the
    // interleaved byte layout.
    for (size_t n = 0; n < count; ++n) {
      for (size_t g = i; g < i + group; ++g) {
        FieldValue v;
        v.field = &fields[g];
        v.index = n;
        v.isArray = isArray;
        v.offset = offset;
        // Every width here already passed the range check above, so the cast keeps 1..8.
        v.width = static_cast<uint8_t>(widthOf(g));
        std::string why;
        // A source failure stops the read with the field's printed name, index included.
        if (!source.Read(fields[g], n, v.width, v.value, why)) return fail(PrintedFieldName(fields[g], n, isArray), why);
        // Only the first entry feeds firstValue, so counts and widths always come from entry 0.
        if (n == 0) firstValue[g] = v.value;
        offset += v.width;
        result.fields.push_back(v);
      }
    }
    i += group;
  }
  // Catches both leftover and missing bytes. A 10-byte interface descriptor reads 9 bytes of
  // fields and fails here.
  if (offset != bLength)
    return fail(layout.title, "fields add up to " + std::to_string(offset) + " bytes, bLength is " +
                                  std::to_string(bLength));
  // Every layout starts with bLength, so this compares the length byte the source gave against the
  // bLength the caller passed.
  if (!result.fields.empty() && result.fields[0].value != bLength)
    return fail("bLength", "reads " + std::to_string(result.fields[0].value) + ", expected " + std::to_string(bLength));
  result.ok = true;
  return result;
}

// The descriptor's own bLength must equal its span length, as the walker's spans do; the read then
// takes its values from those same bytes.
LayoutReadResult ReadLayout(const DescriptorLayout& layout, std::span<const uint8_t> descriptor) {
  if (descriptor.size() < 2 || descriptor[0] != descriptor.size()) {
    LayoutReadResult result;
    result.error = "bLength does not match the descriptor's " + std::to_string(descriptor.size()) + " bytes";
    return result;
  }
  ByteSource source(descriptor);
  return ReadLayout(layout, descriptor[0], source);
}

}  // namespace qm::usb
