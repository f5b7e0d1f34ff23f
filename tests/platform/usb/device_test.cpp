// The simulated audio-class device through the bus: descriptors, configuration, entity state of both
// class versions, scripted requests, stalls and the request log.
#include "tests/platform/usb/bus_fixture.h"

namespace qm::usb::test {
namespace {

using Bytes = std::vector<uint8_t>;

// This is the URB function for class requests addressed to an interface.
constexpr USHORT kClassInterface = URB_FUNCTION_CLASS_INTERFACE;

// The entity ID goes in the high byte of wIndex and the interface in the low byte, so Index(2, 0)
// is 0x0200.
USHORT Index(UCHAR entity, UCHAR interfaceNumber) { return static_cast<USHORT>(entity << 8 | interfaceNumber); }
// The control selector goes in the high byte of wValue and the channel in the low byte. Channel 0
// is the master.
USHORT Value(UCHAR selector, UCHAR channel) { return static_cast<USHORT>(selector << 8 | channel); }

class DeviceTest : public BusTest {};

TEST_F(DeviceTest, ServesDescriptorsAndStrings) {
  PlugDevice(SmallUac1Device());
  Bytes device(18);
  ASSERT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device), STATUS_SUCCESS);
  EXPECT_EQ(device, device_->descriptors().device);
  Bytes head(9);
  ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, head), STATUS_SUCCESS);
  // wTotalLength sits in bytes 2–3 of the configuration head. The second read offers 20 bytes more
  // than that, to show the device returns no more than the total.
  USHORT total = static_cast<USHORT>(head[2] | head[3] << 8);
  Bytes whole(total + 20u);
  ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, whole), STATUS_SUCCESS);
  EXPECT_EQ(whole.size(), total) << "a longer buffer gets exactly wTotalLength bytes";

  Bytes languages(4);
  ASSERT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, languages), STATUS_SUCCESS);
  // This is the language table: length 4, string type 3, then language 0x0409 little-endian.
  EXPECT_EQ(languages, (Bytes{4, 3, 0x09, 0x04}));
  Bytes product(104);
  ASSERT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 2, USB_LANGUAGE_ENGLISH_US, product), STATUS_SUCCESS);
  // String 2 holds 11 UTF-16 characters, so its length is 2 + 22 = 24 bytes, and bLength matches
  // the size.
  ASSERT_EQ(product.size(), 2u + 2 * 11);
  EXPECT_EQ(product[0], product.size());
  EXPECT_EQ(product[2], 'S');

  // A string the device lacks stalls, until a knob adds it.
  Bytes probe(104);
  // Index 0x50 is absent, so the request stalls instead of returning empty data.
  EXPECT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0x50, USB_LANGUAGE_ENGLISH_US, probe), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(lastUsbd_, USBD_STATUS_STALL_PID);
  device_->SetString(0x50, u"Q1A4");
  // The failed read left probe shrunk, so it is given room again before the retry.
  probe.resize(104);
  ASSERT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0x50, USB_LANGUAGE_ENGLISH_US, probe), STATUS_SUCCESS);
  // "Q1A4" in UTF-16LE is four 2-byte characters after the 2-byte header: 10 bytes.
  EXPECT_EQ(probe, (Bytes{10, 3, 'Q', 0, '1', 0, 'A', 0, '4', 0}));

  // The log holds 7 requests: the device descriptor, the configuration head, the whole
  // configuration, languages, the product string, the stalled probe and the good probe. wValue
  // carries the descriptor type in its high byte and the index in its low byte, so 0x0350 is
  // string 0x50.
  auto log = device_->RequestLog();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].setup.bmRequestType, 0x80);
  EXPECT_EQ(log[0].setup.wValue, 0x0100);
  EXPECT_EQ(log[5].setup.wValue, 0x0350);
  EXPECT_TRUE(log[5].stalled);
  EXPECT_EQ(log[6].data.size(), 10u);
}

TEST_F(DeviceTest, SelectsConfigurationAndInterfacesFillingPipes) {
  PlugDevice(SmallUac1Device());
  config_ = device_->descriptors().configurations[0];
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
  USBD_INTERFACE_LIST_ENTRY list[4] = {};
  // Interfaces 0 to 2 are taken at alternate setting 0. list[3] stays zeroed and ends the list.
  for (UCHAR i = 0; i < 3; ++i) list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1);
  PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
  ASSERT_NE(urb, nullptr);
  Call call;
  call.request.argument1 = urb;
  ASSERT_EQ(Submit(call), STATUS_SUCCESS);
  EXPECT_EQ(call.completions, 1);
  EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
  const USBD_INTERFACE_INFORMATION& control = *list[0].Interface;
  EXPECT_EQ(control.Class, 1);
  EXPECT_EQ(control.SubClass, 1);
  ASSERT_EQ(control.NumberOfPipes, 1u);
  const USBD_PIPE_INFORMATION& status = control.Pipes[0];
  EXPECT_EQ(status.EndpointAddress, 0x83);
  EXPECT_EQ(status.MaximumPacketSize, 2);
  EXPECT_EQ(status.Interval, 32);
  EXPECT_EQ(status.PipeType, UsbdPipeTypeInterrupt);
  EXPECT_NE(status.PipeHandle, nullptr);
  // The pipe's transfer-size limit is checked against 0x400000.
  EXPECT_EQ(status.MaximumTransferSize, 0x400000u) << "the stack's limit for a client's default";
  EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
  // The handle is kept for the SelectInterface helper, which builds its requests from
  // configurationHandle_.
  configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
  ExFreePool(urb);
  EXPECT_EQ(device_->ConfigurationValue(), 1);

  auto pipes = SelectInterface(1, 1);
  ASSERT_EQ(pipes.count(0x01), 1u);
  EXPECT_EQ(device_->AlternateSetting(1), 1);
  NTSTATUS s;
  // Alternate setting 7 does not exist, so no pipes come back.
  EXPECT_TRUE(SelectInterface(1, 7, &s).empty());
  USBD_CONFIGURATION_HANDLE good = configurationHandle_;
  // A bogus configuration handle is refused with STATUS_INVALID_PARAMETER, and interface 2 stays
  // at alternate setting 0.
  configurationHandle_ = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x1);
  SelectInterface(2, 1, &s);
  EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
  configurationHandle_ = good;
  EXPECT_EQ(device_->AlternateSetting(2), 0);
}

TEST_F(DeviceTest, AudioClassOneEntitiesAnswerCurMinMaxRes) {
  PlugDevice(SmallUac1Device());
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  struct Case {
    bool in;
    UCHAR request;
    USHORT value, index;
    Bytes data;      // OUT: sent; IN: expected
    NTSTATUS status;
  };
  // The cases run in order: SET_CUR writes channel 1's volume, the next GET_CUR reads it back, and
  // channel 2 stays at its own value. Volumes are 1/256 dB little-endian, so 0xC400 is −60 dB,
  // 0xF600 is −10 dB and the resolution 0x0100 is 1 dB.
  const Case cases[] = {
      {true, UAC1_GET_CUR, Value(UAC_FU_MUTE, 0), Index(2, 0), {0}, STATUS_SUCCESS},
      {true, UAC1_GET_MIN, Value(UAC_FU_VOLUME, 1), Index(2, 0), {0x00, 0xC4}, STATUS_SUCCESS},
      {true, UAC1_GET_MAX, Value(UAC_FU_VOLUME, 2), Index(2, 0), {0x00, 0x00}, STATUS_SUCCESS},
      {true, UAC1_GET_RES, Value(UAC_FU_VOLUME, 1), Index(2, 0), {0x00, 0x01}, STATUS_SUCCESS},
      {false, UAC1_SET_CUR, Value(UAC_FU_VOLUME, 1), Index(2, 0), {0x00, 0xF6}, STATUS_SUCCESS},
      {true, UAC1_GET_CUR, Value(UAC_FU_VOLUME, 1), Index(2, 0), {0x00, 0xF6}, STATUS_SUCCESS},
      {true, UAC1_GET_CUR, Value(UAC_FU_VOLUME, 2), Index(2, 0), {0x00, 0x00}, STATUS_SUCCESS},
      {true, UAC1_GET_CUR, Value(UAC_FU_MUTE, 1), Index(2, 0), {}, STATUS_UNSUCCESSFUL},   // mute is on the master
      {true, UAC1_GET_MIN, Value(UAC_FU_MUTE, 0), Index(2, 0), {}, STATUS_UNSUCCESSFUL},   // a switch has no range
      {false, UAC1_SET_CUR, Value(UAC_FU_VOLUME, 1), Index(2, 0), {0x00}, STATUS_UNSUCCESSFUL},  // wrong size
      {true, UAC1_GET_CUR, 0, Index(5, 0), {1}, STATUS_SUCCESS},                            // selector
      {true, UAC1_GET_MAX, 0, Index(5, 0), {1}, STATUS_SUCCESS},
      {true, UAC1_GET_CUR, Value(UAC_FU_MUTE, 0), Index(9, 0), {}, STATUS_UNSUCCESSFUL},   // no such entity
      {true, UAC1_GET_MEM, 0, Index(2, 0), {}, STATUS_UNSUCCESSFUL},                       // no memory
  };
  for (const Case& c : cases) {
    // For IN requests the buffer is sized to the expected reply, or 2 bytes when a stall is
    // expected. For OUT requests the case bytes are sent as they are.
    Bytes data = c.in ? Bytes(c.data.empty() ? 2 : c.data.size()) : c.data;
    ULONG moved = 0;
    EXPECT_EQ(ClassRequest(kClassInterface, c.in, c.request, c.value, c.index, data, &moved), c.status)
        << std::hex << int{c.request} << " " << c.value << " " << c.index;
    if (c.in && c.status == STATUS_SUCCESS) {
      data.resize(moved);
      EXPECT_EQ(data, c.data) << std::hex << int{c.request} << " " << c.value;
    }
    // Every refused request must fail as a stall, not with some other status.
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(lastUsbd_, USBD_STATUS_STALL_PID);
    }
  }

  // Entity memory, read at an offset (the vendor control block).
  device_->SetEntityMemory(0, 2, Bytes{9, 8, 7, 6, 5});
  Bytes mem(3);
  ULONG moved = 0;
  // For GET_MEM, wValue is the offset, so reading 3 bytes at offset 2 of {9, 8, 7, 6, 5} gives {7,
  // 6, 5}.
  ASSERT_EQ(ClassRequest(kClassInterface, true, UAC1_GET_MEM, 2, Index(2, 0), mem, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 3u);
  EXPECT_EQ(mem, (Bytes{7, 6, 5}));

  // The endpoint's sampling frequency accepts the rates the format lists.
  Bytes rate = {0x44, 0xAC, 0x00};
  // For the endpoint request, wValue 0x0100 is control selector 1 and wIndex is endpoint 0x01.
  // 0x00AC44 is 44100 and is accepted. 0x007D00 is 32000, which is not in the list, so it stalls,
  // and the rate stays at 44100.
  EXPECT_EQ(ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, false, UAC1_SET_CUR, 0x0100, 0x01, rate), STATUS_SUCCESS);
  Bytes odd = {0x00, 0x7D, 0x00};
  EXPECT_EQ(ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, false, UAC1_SET_CUR, 0x0100, 0x01, odd), STATUS_UNSUCCESSFUL);
  Bytes back(3);
  ASSERT_EQ(ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, true, UAC1_GET_CUR, 0x0100, 0x01, back), STATUS_SUCCESS);
  EXPECT_EQ(back, rate);
}

// A feature unit's vendor controls: the block read with GET_MEM, the marked controls answering vendor
// requests with one byte each; unmarked ones and class requests for them stall.
TEST_F(DeviceTest, VendorControlBlockAndItsControls) {
  PlugDevice(SmallUac1Device());
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  // Set bit n of a mask names selector 0x81 + n: 0x0C00 (bits 10 and 11) gives 0x8B and 0x8C, and
  // 0x0002 (bit 1) gives 0x82.
  device_->SetVendorControls(0, 2, {0x0C00, 0x0002}, 1);  // master: 0x8B and 0x8C; channel 1: 0x82
  Bytes length(2);
  // The two bytes at offset 0x10 are the block's length, 23.
  ASSERT_EQ(ClassRequest(kClassInterface, true, UAC1_GET_MEM, 0x0010, Index(2, 0), length), STATUS_SUCCESS);
  EXPECT_EQ(length, (Bytes{23, 0}));
  Bytes block(23);
  ASSERT_EQ(ClassRequest(kClassInterface, true, UAC1_GET_MEM, 0, Index(2, 0), block), STATUS_SUCCESS);
  // From offset 16 the block holds its length 23, the mask count 2, then the masks 0x0C00 and
  // 0x0002, little-endian.
  EXPECT_EQ(Bytes(block.begin() + 16, block.end()), (Bytes{23, 0, 2, 0x00, 0x0C, 0x02, 0x00}));

  Bytes byte(1);
  ASSERT_EQ(ClassRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_GET_CUR, Value(0x8B, 0), Index(2, 0), byte),
            STATUS_SUCCESS);
  // A marked control starts at 1. The SET_CUR of 0 below is checked through the device's own
  // control state.
  EXPECT_EQ(byte, Bytes{1});
  Bytes off = {0};
  ASSERT_EQ(ClassRequest(URB_FUNCTION_VENDOR_INTERFACE, false, UAC1_SET_CUR, Value(0x8C, 0), Index(2, 0), off),
            STATUS_SUCCESS);
  EXPECT_EQ(device_->Control({ControlTarget::Kind::kInterface, 0, 2}, 0x8C, 0)->cur, Bytes{0});
  ASSERT_EQ(ClassRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_GET_CUR, Value(0x82, 1), Index(2, 0), byte),
            STATUS_SUCCESS);
  // 0x8B is marked on the master only, so channel 1 stalls.
  EXPECT_EQ(ClassRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_GET_CUR, Value(0x8B, 1), Index(2, 0), byte),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ClassRequest(URB_FUNCTION_VENDOR_INTERFACE, true, UAC1_GET_CUR, Value(UAC_FU_MUTE, 0), Index(2, 0), byte),
            STATUS_UNSUCCESSFUL) << "vendor requests reach the vendor controls only";
}

TEST_F(DeviceTest, ScriptedRegistersAnswerChipRequests) {
  PlugDevice(SmallUac1Device());
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  Bytes byte(1);
  // Until a register is scripted, the request stalls. 0xC3 is the bmRequestType for IN, vendor,
  // recipient other.
  EXPECT_EQ(ClassRequest(URB_FUNCTION_VENDOR_OTHER, true, 2, 0x0051, 0, byte), STATUS_UNSUCCESSFUL);
  device_->SetRegister(0xC3, 2, 0x0051, 0, {0x1F});
  ASSERT_EQ(ClassRequest(URB_FUNCTION_VENDOR_OTHER, true, 2, 0x0051, 0, byte), STATUS_SUCCESS);
  EXPECT_EQ(byte, Bytes{0x1F});

  // The chip's jack information: a 9-byte read gives the count, a longer one the records.
  Bytes jacks = {1, 0x03, 0, 0, 0, 0x00, 0x41, 0x01, 0x00};
  // 0xC1 is IN, vendor, interface. The 9-byte read returns the scripted bytes unchanged.
  device_->SetRegister(0xC1, 0x81, 0x02FF, Index(3, 0), jacks);
  Bytes head(9);
  ASSERT_EQ(ClassRequest(URB_FUNCTION_VENDOR_INTERFACE, true, 0x81, 0x02FF, Index(3, 0), head), STATUS_SUCCESS);
  EXPECT_EQ(head, jacks);
  // The output type: written with OUT, read back with IN.
  device_->SetRegister(0x41, 0x81, 0x0800, Index(3, 0), {0x02, 0x03});
  Bytes type = {0x01, 0x03};
  // Although scripted as {0x02, 0x03} under OUT type 0x41, the IN read below returns what this
  // write stored.
  ASSERT_EQ(ClassRequest(URB_FUNCTION_VENDOR_INTERFACE, false, 0x81, 0x0800, Index(3, 0), type), STATUS_SUCCESS);
  Bytes now(2);
  ASSERT_EQ(ClassRequest(URB_FUNCTION_VENDOR_INTERFACE, true, 0x81, 0x0800, Index(3, 0), now), STATUS_SUCCESS);
  EXPECT_EQ(now, (Bytes{0x01, 0x03}));
  // A read-only register refuses a write.
  device_->SetRegister(0x41, 0x86, 0x0800, Index(3, 0), {2, 0}, false);
  Bytes write = {3, 0};
  // The trailing false on the SetRegister call above makes the register refuse this write.
  EXPECT_EQ(ClassRequest(URB_FUNCTION_VENDOR_INTERFACE, false, 0x86, 0x0800, Index(3, 0), write), STATUS_UNSUCCESSFUL);
}

TEST_F(DeviceTest, AudioClassTwoClockFeatureUnitAndStreamingControls) {
  PlugDevice(SmallUac2Device());
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  // get returns an empty vector when the request fails, and reports the status only if asked.
  auto get = [&](UCHAR request, USHORT value, USHORT index, size_t length, NTSTATUS* status = nullptr) {
    Bytes data(length);
    ULONG moved = 0;
    NTSTATUS s = ClassRequest(kClassInterface, true, request, value, index, data, &moved);
    if (status) *status = s;
    data.resize(NT_SUCCESS(s) ? moved : 0);
    return data;
  };
  auto set = [&](UCHAR request, USHORT value, USHORT index, Bytes data) {
    return ClassRequest(kClassInterface, false, request, value, index, data);
  };
  // The clock's rates: wNumSubRanges first, then {min, max, res} of 4 bytes each.
  Bytes head = get(UAC2_RANGE, Value(UAC2_CS_SAM_FREQ, 0), Index(10, 0), 14);
  // A 14-byte read holds wNumSubRanges plus one 12-byte subrange. The full table is 2 + 6 × 12 =
  // 74 bytes, and the first minimum is 44100.
  ASSERT_EQ(head.size(), 14u);
  EXPECT_EQ(head[0], 6);
  Bytes all = get(UAC2_RANGE, Value(UAC2_CS_SAM_FREQ, 0), Index(10, 0), 2 + 6 * 12);
  ASSERT_EQ(all.size(), 74u);
  EXPECT_EQ(all[2] | all[3] << 8 | all[4] << 16, 44100);
  EXPECT_EQ(get(UAC2_CUR, Value(UAC2_CS_SAM_FREQ, 0), Index(10, 0), 4), (Bytes{0x80, 0xBB, 0, 0}));
  // 0x017700 is 96000, which is listed. 0x003039 is 12345, which is refused until the continuous
  // range below admits it.
  EXPECT_EQ(set(UAC2_CUR, Value(UAC2_CS_SAM_FREQ, 0), Index(10, 0), {0x00, 0x77, 0x01, 0x00}), STATUS_SUCCESS);
  EXPECT_EQ(set(UAC2_CUR, Value(UAC2_CS_SAM_FREQ, 0), Index(10, 0), {0x39, 0x30, 0x00, 0x00}), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(get(UAC2_CUR, Value(UAC2_CS_SAM_FREQ, 0), Index(10, 0), 4), (Bytes{0x00, 0x77, 0x01, 0x00}));
  EXPECT_EQ(get(UAC2_CUR, Value(UAC2_CS_CLOCK_VALID, 0), Index(10, 0), 1), Bytes{1});
  EXPECT_EQ(set(UAC2_CUR, Value(UAC2_CS_CLOCK_VALID, 0), Index(10, 0), {0}), STATUS_UNSUCCESSFUL) << "read-only";

  // A continuous range from a knob.
  device_->SetClockRates(0, 10, {{8000, 192000, 1}});
  // With one range from 8000 to 192000 and resolution 1, any rate in it, 12345 included, is
  // accepted.
  Bytes continuous = get(UAC2_RANGE, Value(UAC2_CS_SAM_FREQ, 0), Index(10, 0), 14);
  ASSERT_EQ(continuous.size(), 14u);
  EXPECT_EQ(continuous[0], 1);
  EXPECT_EQ(set(UAC2_CUR, Value(UAC2_CS_SAM_FREQ, 0), Index(10, 0), {0x39, 0x30, 0x00, 0x00}), STATUS_SUCCESS);

  // The feature unit: mute on the master, volume on both channels with one subrange.
  EXPECT_EQ(get(UAC2_CUR, Value(UAC_FU_MUTE, 0), Index(2, 0), 1), Bytes{0});
  // This is the volume range: wNumSubRanges 1, then minimum 0xC400, maximum 0 and resolution
  // 0x0100, two bytes each.
  EXPECT_EQ(get(UAC2_RANGE, Value(UAC_FU_VOLUME, 1), Index(2, 0), 8), (Bytes{1, 0, 0x00, 0xC4, 0, 0, 0x00, 0x01}));
  NTSTATUS s;
  get(UAC2_CUR, Value(UAC_FU_MUTE, 1), Index(2, 0), 1, &s);
  // Mute exists only on the master, so channel 1 stalls.
  EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(set(UAC2_CUR, Value(UAC_FU_VOLUME, 2), Index(2, 0), {0x00, 0xFA}), STATUS_SUCCESS);
  // The output terminal's connector: what is plugged, as a cluster.
  EXPECT_EQ(get(UAC2_CUR, Value(UAC2_TE_CONNECTOR, 0), Index(3, 0), 6).size(), 6u);

  // The streaming interface's valid alternate settings: all by default, a knob per rate.
  EXPECT_EQ(get(UAC2_CUR, Value(UAC2_AS_VAL_ALT_SETTINGS, 0), Index(0, 1), 5), (Bytes{1, 0x03}));
  // The answer is bControlSize 1, then a bitmap. 0x03 means settings 0 and 1. The knob names
  // 12345, the rate set above, and the answer then has only bit 0.
  device_->SetValidAlternateSettings(1, 12345, {0x01});
  EXPECT_EQ(get(UAC2_CUR, Value(UAC2_AS_VAL_ALT_SETTINGS, 0), Index(0, 1), 5), (Bytes{1, 0x01}));
  // Only the configuration was selected, so interface 1 is still at alternate setting 0.
  EXPECT_EQ(get(UAC2_CUR, Value(UAC2_AS_ACT_ALT_SETTING, 0), Index(0, 1), 1), Bytes{0});

  // Memory and an unknown request.
  device_->SetEntityMemory(0, 2, Bytes(20, 0x5A));
  EXPECT_EQ(get(UAC2_MEM, 0x0010, Index(2, 0), 2), (Bytes{0x5A, 0x5A}));
  get(0x05, 0, Index(2, 0), 2, &s);
  // Request code 0x05 is not one the device serves, so it stalls.
  EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
}

TEST_F(DeviceTest, FixtureDevicesAnswerTheirOwnEntities) {
  auto anker = Fixture("anker_hi-res_audio_0572-1b08_uac1.txt");
  auto smsl = Fixture("smsl_d6s_thesycon_152a-85dd_uac2.txt");
  if (!anker || !smsl) GTEST_SKIP() << "no fixture folder";
  PlugDevice(*anker);
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  Bytes volume(2);
  // Feature unit 5: mute on the master, volume on channels 1 and 2.
  EXPECT_EQ(ClassRequest(kClassInterface, true, UAC1_GET_MIN, Value(UAC_FU_VOLUME, 2), Index(5, 0), volume), STATUS_SUCCESS);
  // The volume is on channels 1 and 2 only, so asking for it on the master stalls.
  EXPECT_EQ(ClassRequest(kClassInterface, true, UAC1_GET_CUR, Value(UAC_FU_VOLUME, 0), Index(5, 0), volume),
            STATUS_UNSUCCESSFUL);

  // The first device is unplugged before the next one is plugged in.
  bus_->Unplug();
  PlugDevice(*smsl);
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  // The clock reached through selector 40 is source 41.
  Bytes rate(4);
  EXPECT_EQ(ClassRequest(kClassInterface, true, UAC2_CUR, Value(UAC2_CS_SAM_FREQ, 0), Index(41, 0), rate), STATUS_SUCCESS);
  Bytes selected(1);
  EXPECT_EQ(ClassRequest(kClassInterface, true, UAC2_CUR, Value(UAC2_CX_CLOCK_SELECTOR, 0), Index(40, 0), selected),
            STATUS_SUCCESS);
  // The selector's current input is pin 1, the path to clock source 41.
  EXPECT_EQ(selected, Bytes{1});
}

}  // namespace
}  // namespace qm::usb::test
