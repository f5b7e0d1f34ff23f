// The low-latency interface end to end: a client process opens "QZASIOPrivateInterface" of the
// driver started on a simulated USB device (its device object the fake headset, whose engines are
// fake USB streams), asks what the device offers, creates the shared buffers, starts, streams both
// ways, stops, suspends and resumes, and closes; and the interface's arithmetic as tables.
#include "driver/asio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/fake/fake_asio.h"
#include "platform/kernel/pool_check.h"
#include "platform/kernel/registry.h"
#include "platform/portcls/wave_io.h"

namespace {

using qm::kernel::IoResult;

// --- The arithmetic ---

TEST(AsioArithmeticTest, LatenciesBufferSizesAndTransferSplitFollowTheirTables) {
  // Each row gives the mode, rate and latency index, then the expected input and output latencies
  // in frames. Index 0 is the 4 ms step and index 4 the 20 ms step. So 48000 at index 4 gives 48
  // frames per ms x 20 = 960. Index 7 and any index past the table use the 50 ms step, so 192000
  // gives 192 x 50 = 9600. In every row the output latency is twice the input.
  struct LatencyCase {
    ULONG mode, rate, index, input, output;
  };
  const LatencyCase latencies[] = {
      {ASIO_MODE_PCM, 48000, 4, 960, 1920},       // 20 ms
      {ASIO_MODE_PCM, 44100, 0, 176, 352},        // 44 frames per ms (rounded down) x 4 ms
      {ASIO_MODE_PCM, 192000, 7, 9600, 19200},
      {ASIO_MODE_PCM, 500, 4, 0, 0},              // less than a frame per ms: no division by zero
      {ASIO_MODE_PCM, 48000, 99, 2400, 4800},     // an index past the table counts as the last step
      {ASIO_MODE_DSD, 2000000, 2, 8 * 2816, 8 * 5632},
      {ASIO_MODE_DSD, 2822400, 1, 64 * 6 * 44, 2 * 64 * 6 * 44},
      {ASIO_MODE_DSD, 3072000, 1, 64 * 6 * 48, 2 * 64 * 6 * 48},
  };
  // The streamed mode, rate and index name the failing row, since one loop checks every row.
  for (const LatencyCase& c : latencies) {
    ULONG out[2];
    AsioLatencies(c.mode, c.rate, c.index, out);
    EXPECT_EQ(out[0], c.input) << c.mode << " " << c.rate << " " << c.index;
    EXPECT_EQ(out[1], c.output) << c.mode << " " << c.rate << " " << c.index;
  }

  // Rows give the mode, rate, index and expected status, then four words: minimum, maximum,
  // preferred and granularity. For PCM 48000 at index 4 these are 48 x 4 = 192, 48 x 50 = 2400, 48
  // x 20 = 960, and 1. The DSD rows start at 6 ms even at index 0. Their granularity is the rate
  // over 44100 or 48000: 2822400 / 44100 = 64 and 6144000 / 48000 = 128. Rates outside those
  // families, such as 2000000 or 2822401, are refused.
  struct SizeCase {
    ULONG mode, rate, index;
    NTSTATUS status;
    ULONG sizes[4];
  };
  const SizeCase sizes[] = {
      {ASIO_MODE_PCM, 48000, 4, STATUS_SUCCESS, {192, 2400, 960, 1}},
      {ASIO_MODE_PCM, 44100, 0, STATUS_SUCCESS, {176, 2200, 176, 1}},
      {ASIO_MODE_DSD, 2822400, 0, STATUS_SUCCESS, {64 * 6 * 44, 64 * 50 * 44, 64 * 6 * 44, 64}},
      {ASIO_MODE_DSD, 6144000, 3, STATUS_SUCCESS, {128 * 6 * 48, 128 * 50 * 48, 128 * 10 * 48, 128}},
      {ASIO_MODE_DSD, 2000000, 3, STATUS_INVALID_PARAMETER, {}},
      {ASIO_MODE_DSD, 2822401, 3, STATUS_INVALID_PARAMETER, {}},
  };
  for (const SizeCase& c : sizes) {
    // Zeroed so a refused row leaves no stale words; the words are only compared when the row
    // expects success.
    ULONG out[4] = {};
    EXPECT_EQ(AsioBufferSizes(c.mode, c.rate, c.index, out), c.status) << c.rate;
    if (NT_SUCCESS(c.status)) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.sizes[i]) << c.rate << " word " << i;
    }
  }

  // Rows give the buffer length in ms, then the expected ms per transfer and transfer count. For
  // example, 8 ms gives three 2 ms transfers and 25 ms gives four 5 ms transfers. The split stops
  // growing past that: 40 and 1000 ms give the same four 5 ms transfers. Zero ms still yields two
  // 1 ms transfers.
  struct SplitCase {
    ULONG ms, msPerTransfer, transfers;
  };
  const SplitCase splits[] = {
      {0, 1, 2}, {1, 1, 2}, {2, 1, 2}, {3, 1, 2}, {4, 1, 3}, {7, 1, 6}, {8, 2, 3}, {15, 2, 6},
      {16, 4, 3}, {19, 4, 3}, {20, 5, 3}, {24, 5, 3}, {25, 5, 4}, {40, 5, 4}, {1000, 5, 4},
  };
  for (const SplitCase& c : splits) {
    ULONG ms = 0, transfers = 0;
    AsioTransferSplit(c.ms, &ms, &transfers);
    EXPECT_EQ(ms, c.msPerTransfer) << c.ms;
    EXPECT_EQ(transfers, c.transfers) << c.ms;
  }
  // 480 frames at 48 frames per ms is 10 ms. For DSD the frame rate is rate / 64, so 2822400 gives
  // 44 whole frames per ms and 2048 / 44 ms. A rate under 1000 has zero frames per ms, and the
  // call returns 0 instead of dividing by it.
  EXPECT_EQ(AsioBufferMs(ASIO_MODE_PCM, 48000, 480), 10u);
  EXPECT_EQ(AsioBufferMs(ASIO_MODE_DSD, 2822400, 2048), 2048u / 44);
  EXPECT_EQ(AsioBufferMs(ASIO_MODE_PCM, 999, 480), 0u);

  // Rows give a sample type code, its bytes per sample, and the container and valid bit counts.
  // Codes 24 to 27 are all 4-byte, 32-bit containers, differing only in valid bits (16, 18, 20,
  // 24). Codes 19 and 33 are unknown: 0 bytes, and AsioSampleBits returns false.
  struct TypeCase {
    ULONG type, bytes;
    USHORT bits, valid;
  };
  const TypeCase types[] = {{16, 2, 16, 16}, {17, 3, 24, 24}, {18, 4, 32, 32}, {24, 4, 32, 16},
                            {25, 4, 32, 18}, {26, 4, 32, 20}, {27, 4, 32, 24}, {33, 0, 0, 0}, {19, 0, 0, 0}};
  for (const TypeCase& c : types) {
    USHORT bits = 0, valid = 0;
    EXPECT_EQ(AsioBytesPerSample(c.type), c.bytes) << c.type;
    EXPECT_EQ(AsioSampleBits(c.type, &bits, &valid), c.bytes != 0) << c.type;
    if (c.bytes) {
      // Both widths are packed into one number, so a single failure message shows the container
      // and valid bits together.
      EXPECT_EQ(bits * 100 + valid, c.bits * 100 + c.valid) << c.type;
    }
  }
}

// --- End to end ---

EngineFormat DsdFormat(ULONG rate, USHORT channels) {
  // A DSD format is described as rate / 64 frames per second of 64-bit samples with the DSD
  // subformat. For example, 2822400 becomes 44100 frames of 64 bits.
  EngineFormat format = FakeFormat(rate / 64, 64, channels);
  format.SubFormat = KSDATAFORMAT_SUBTYPE_DSD;
  return format;
}

// Each test starts and ends with an empty simulated registry. TearDown destroys the clients before
// the host they opened. It then waits for queued work items, so none is still running when the
// base class runs its kernel checks.
class AsioTest : public qm::kernel::KernelCheckedTest {
 protected:
  void SetUp() override {
    KernelCheckedTest::SetUp();
    qm::kernel::RegistryReset();
  }
  void TearDown() override {
    clients_.clear();
    host_.reset();
    qm::kernel::WaitForWorkItems();
    qm::kernel::RegistryReset();
    KernelCheckedTest::TearDown();
  }

  // Options are moved into the host; the host must expose a non-empty interface link, or no client
  // could open it.
  void StartHost(FakeAsioOptions options = {}) {
    host_ = std::make_unique<FakeAsioHost>(clock_, std::move(options));
    ASSERT_EQ(host_->Start(), STATUS_SUCCESS);
    ASSERT_FALSE(host_->AsioLink().empty());
  }
  // Clients are named by their index, as client0.exe, client1.exe and so on. The returned
  // reference stays valid as more clients are added, because the vector holds pointers and never
  // moves the clients themselves.
  AsioUserClient& NewClient(bool is32Bit = false) {
    clients_.push_back(std::make_unique<AsioUserClient>(u"client" + std::u16string(1, u'0' + clients_.size()) + u".exe",
                                                        is32Bit));
    EXPECT_EQ(clients_.back()->Open(host_->AsioLink()), STATUS_SUCCESS);
    return *clients_.back();
  }
  void StoreSetting(const char16_t* name, ULONG value) {
    // Writes a 4-byte REG_DWORD under the default driver key's Settings subkey. Tests call it
    // before StartHost, so the value is already there when the host starts.
    qm::kernel::RegistryWrite(FakeAsioOptions{}.driverKey + u"\\Settings", name, REG_DWORD, AsioUlongs({value}));
  }
  std::optional<ULONG> StoredSetting(const char16_t* name) {
    // A missing value, or one that is not exactly 4 bytes, yields nullopt, so a comparison with an
    // expected number fails instead of reading partial data.
    auto value = qm::kernel::RegistryRead(host_->SettingsKey(), name);
    if (!value || value->data.size() != 4) return std::nullopt;
    return AsioUlongAt(value->data, 0);
  }

  // CREATE_BUFFERS for the channels (input flag, number) with the buffer frames; the addresses.
  IoResult Create(AsioUserClient& client, std::vector<std::pair<ULONG, ULONG>> channels, ULONG frames,
                  std::vector<ULONG64>* addresses, ULONG outputBytes = 0) {
    // Request layout as 32-bit words: 0, the entry count, the buffer frames, then one (input flag,
    // channel number) pair per entry. The default output has room for two pointer-width addresses,
    // one per engine. Tests pass outputBytes only to try sizes that should be refused.
    std::vector<uint8_t> request = AsioUlongs({0, static_cast<ULONG>(channels.size()), frames});
    for (auto [input, number] : channels) {
      std::vector<uint8_t> entry = AsioUlongs({input, number});
      request.insert(request.end(), entry.begin(), entry.end());
    }
    const ULONG width = client.Is32Bit() ? 4 : 8;
    std::vector<uint8_t> out(outputBytes ? outputBytes : 2 * width);
    IoResult result = client.Control(IOCTL_ASIO_CREATE_BUFFERS, request, out);
    if (addresses) {
      addresses->clear();
      // Addresses are read only on success, and only as far as the reported information, so a
      // short reply yields fewer addresses.
      for (size_t at = 0; NT_SUCCESS(result.status) && at + width <= result.information; at += width) {
        ULONG64 address = 0;
        // The target is zeroed first, so copying only 4 bytes from a 32-bit caller's slot leaves
        // the upper half zero.
        std::memcpy(&address, out.data() + at, width);
        addresses->push_back(address);
      }
    }
    return result;
  }
  // An empty view means the address is not mapped into the client, for example after dispose, and
  // is returned as nullptr.
  static const AsioBufferHeader* Header(AsioUserClient& client, ULONG64 address) {
    std::span<uint8_t> view = client.View(address, ASIO_HEADER_BYTES);
    return view.empty() ? nullptr : reinterpret_cast<const AsioBufferHeader*>(view.data());
  }
  // The data length is read from the shared header, so it reflects whatever is currently written
  // there.
  static std::span<uint8_t> Data(AsioUserClient& client, ULONG64 address) {
    const AsioBufferHeader* header = Header(client, address);
    return header ? client.View(address + ASIO_HEADER_BYTES, header->dataLength) : std::span<uint8_t>();
  }
  // START carries the event handle encoded at the caller's pointer width, with no output.
  NTSTATUS StartWith(AsioUserClient& client, HANDLE event) {
    std::vector<uint8_t> none;
    return client.Control(IOCTL_ASIO_START, client.HandleBytes(event), none).status;
  }
  NTSTATUS Simple(AsioUserClient& client, ULONG code) {
    std::vector<uint8_t> none;
    return client.Control(code, {}, none).status;
  }
  CAsioService& Service() { return host_->Adapter()->Asio(); }

  std::unique_ptr<FakeAsioHost> host_;
  std::vector<std::unique_ptr<AsioUserClient>> clients_;
};

// The whole table runs once for a 64-bit and once for a 32-bit caller. Each pass uses a fresh
// client and closes it at the end, while the host and its stored settings persist between passes.
TEST_F(AsioTest, EveryControlCodeWithShortExactAndLongBuffersFromBothKindsOfCaller) {
  StartHost();
  for (bool is32Bit : {false, true}) {
    SCOPED_TRACE(is32Bit ? "32-bit caller" : "64-bit caller");
    AsioUserClient& client = NewClient(is32Bit);
    struct Case {
      ULONG code;
      std::vector<uint8_t> input;
      ULONG output;
      NTSTATUS status;
      ULONG_PTR information;
      std::vector<ULONG> words;  // what the output starts with
    };
    // Channel info requests are 13 words (52 bytes): the channel number, then the input flag, then
    // fields the reply overwrites. This is the reverse of the pair order in CREATE_BUFFERS. The 9s
    // show that the reply replaces the request's contents. The reply's word 4 is the sample type,
    // and from byte 20 comes a 32-byte name field.
    std::vector<uint8_t> info = AsioUlongs({1, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});  // output channel 1
    // Rows with a zero-byte output and STATUS_BUFFER_OVERFLOW report the size needed in
    // information. One byte less than that gives STATUS_BUFFER_TOO_SMALL. The settings rows near
    // the end put the latency index, format mode and sample type back to their defaults. The
    // second pass expects the same replies, and stored settings outlive the client.
    const Case cases[] = {
        {IOCTL_ASIO_GET_DRIVER_NAME, {}, 0, STATUS_BUFFER_OVERFLOW, 12, {}},
        {IOCTL_ASIO_GET_DRIVER_NAME, {}, 11, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {IOCTL_ASIO_GET_DRIVER_NAME, {}, 64, STATUS_SUCCESS, 12, {}},
        {IOCTL_ASIO_GET_CHANNELS, {}, 12, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_ASIO_GET_CHANNELS, {}, 16, STATUS_SUCCESS, 16, {2, 2, 1, 0}},
        {IOCTL_ASIO_GET_CHANNELS, {}, 20, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_ASIO_GET_CHANNEL_INFO, info, 52, STATUS_SUCCESS, 52, {1, 0, 0, 0, 16}},
        {IOCTL_ASIO_GET_CHANNEL_INFO, AsioUlongs({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 52,
         STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_ASIO_GET_CHANNEL_INFO, AsioUlongs({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 52,
         STATUS_INVALID_PARAMETER, 0, {}},  // one input channel only
        {IOCTL_ASIO_GET_CHANNEL_INFO, info, 48, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 0, STATUS_BUFFER_OVERFLOW, 12, {}},
        {IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 8, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 12, STATUS_SUCCESS, 12, {16, 1, 16}},
        {IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 40, STATUS_SUCCESS, 12, {16, 1, 16}},
        {IOCTL_ASIO_GET_LATENCY_TABLE, {}, 0, STATUS_BUFFER_OVERFLOW, 40, {}},
        {IOCTL_ASIO_GET_LATENCY_TABLE, {}, 39, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {IOCTL_ASIO_GET_LATENCY_TABLE, {}, 44, STATUS_SUCCESS, 40, {4, 8, 4, 6, 8, 10, 20, 30, 40, 50}},
        {IOCTL_ASIO_GET_LATENCIES, {}, 4, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {IOCTL_ASIO_GET_LATENCIES, {}, 8, STATUS_SUCCESS, 8, {960, 1920}},
        {IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4, STATUS_SUCCESS, 4, {48000}},
        {IOCTL_ASIO_GET_BUFFER_SIZE, {}, 15, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {IOCTL_ASIO_GET_BUFFER_SIZE, {}, 16, STATUS_SUCCESS, 16, {192, 2400, 960, 1}},
        {IOCTL_ASIO_GET_BUFFERS_CREATED, {}, 0, STATUS_BUFFER_OVERFLOW, 4, {}},
        {IOCTL_ASIO_GET_BUFFERS_CREATED, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {IOCTL_ASIO_GET_BUFFERS_CREATED, {}, 8, STATUS_SUCCESS, 4, {0}},
        {IOCTL_ASIO_GET_FORMAT_MODE, {}, 4, STATUS_SUCCESS, 4, {0}},
        {IOCTL_ASIO_CAN_SAMPLE_RATE, AsioUlongs({48000}), 0, STATUS_SUCCESS, 0, {}},
        {IOCTL_ASIO_CAN_SAMPLE_RATE, AsioUlongs({44100}), 0, STATUS_UNSUCCESSFUL, 0, {}},  // not the microphone
        {IOCTL_ASIO_CAN_SAMPLE_RATE, {0, 0}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_ASIO_CAN_SAMPLE_RATE, AsioUlongs({0}), 0, STATUS_UNSUCCESSFUL, 0, {}},
        {IOCTL_ASIO_SET_SAMPLE_RATE, AsioUlongs({0}), 0, STATUS_UNSUCCESSFUL, 0, {}},
        {IOCTL_ASIO_SET_SAMPLE_RATE, AsioUlongs({96000}), 0, STATUS_UNSUCCESSFUL, 0, {}},
        {IOCTL_ASIO_CAN_FORMAT_MODE, AsioUlongs({1}), 0, STATUS_UNSUCCESSFUL, 0, {}},  // no DSD formats
        {IOCTL_ASIO_SET_FORMAT_MODE, AsioUlongs({2}), 0, STATUS_UNSUCCESSFUL, 0, {}},
        {IOCTL_ASIO_SET_FORMAT_MODE, AsioUlongs({0}), 0, STATUS_SUCCESS, 0, {}},
        {IOCTL_ASIO_SET_LATENCY, AsioUlongs({8}), 0, STATUS_INVALID_PARAMETER, 0, {}},
        // A refused latency is refused whatever room the output has, and the index stays.
        {IOCTL_ASIO_SET_LATENCY, AsioUlongs({8}), 8, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_ASIO_GET_LATENCY_TABLE, {}, 40, STATUS_SUCCESS, 40, {4}},
        {IOCTL_ASIO_SET_LATENCY, AsioUlongs({2}), 8, STATUS_SUCCESS, 8, {384, 768}},
        {IOCTL_ASIO_SET_LATENCY, AsioUlongs({4}), 0, STATUS_SUCCESS, 0, {}},
        {IOCTL_ASIO_SET_SAMPLE_TYPE, AsioUlongs({33}), 0, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_ASIO_SET_SAMPLE_TYPE, AsioUlongs({16}), 0, STATUS_SUCCESS, 0, {}},
        {IOCTL_ASIO_CLEAR_NOTIFY_EVENT, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},  // none set
        {IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},     // not the owner
        {IOCTL_ASIO_STOP, {}, 0, STATUS_SUCCESS, 0, {}},                          // nothing runs
        {0x1D6FFC, {}, 4, STATUS_NOT_SUPPORTED, 0, {}},
    };
    // The trace names the code in hex and the output size, because the same code appears in
    // several rows.
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.code << std::dec << " out " << c.output);
      std::vector<uint8_t> out(c.output);
      IoResult result = client.Control(c.code, c.input, out);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.information, c.information);
      // Words are checked even on failure, but failing rows list no words.
      for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(AsioUlongAt(out, 4 * i), c.words[i]) << "word " << i;
      if (c.code == IOCTL_ASIO_GET_DRIVER_NAME && NT_SUCCESS(result.status)) {
        EXPECT_STREQ(reinterpret_cast<const char*>(out.data()), "PB8 Headset");
      }
      if (c.code == IOCTL_ASIO_GET_CHANNEL_INFO && NT_SUCCESS(result.status)) {
        // The channel name starts at byte 20 of the 52-byte reply.
        EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 20), "SPKOut00_01 ch");
      }
    }
    // Event handles: this process's own, 4 bytes from a 32-bit caller and 8 otherwise, with the
    // right to signal them; every operation that takes one checks the same.
    HANDLE waitOnly = client.NewEvent(SYNCHRONIZE);
    for (ULONG code : {IOCTL_ASIO_SET_NOTIFY_EVENT, IOCTL_ASIO_START}) {
      std::vector<uint8_t> none;
      EXPECT_EQ(client.Control(code, client.HandleBytes(waitOnly), none).status, STATUS_ACCESS_DENIED) << code;
      EXPECT_EQ(client.Control(code, client.HandleBytes(nullptr), none).status, STATUS_INVALID_PARAMETER) << code;
      std::vector<uint8_t> wrongWidth(is32Bit ? 8 : 4, 0);
      EXPECT_EQ(client.Control(code, wrongWidth, none).status, STATUS_INVALID_PARAMETER) << code;
    }
    std::vector<uint8_t> none;
    // A handle number the client never had.
    EXPECT_NE(client.Control(IOCTL_ASIO_SET_NOTIFY_EVENT, client.HandleBytes(reinterpret_cast<HANDLE>(0x7FF0)), none)
                  .status,
              STATUS_SUCCESS);
    // A real event of the client's own is accepted once. A second set is refused until
    // CLEAR_NOTIFY_EVENT removes the first.
    HANDLE notify = client.NewEvent();
    EXPECT_EQ(client.Control(IOCTL_ASIO_SET_NOTIFY_EVENT, client.HandleBytes(notify), none).status, STATUS_SUCCESS);
    EXPECT_EQ(client.Control(IOCTL_ASIO_SET_NOTIFY_EVENT, client.HandleBytes(notify), none).status,
              STATUS_INVALID_PARAMETER)
        << "one notification event per client";
    EXPECT_EQ(Simple(client, IOCTL_ASIO_CLEAR_NOTIFY_EVENT), STATUS_SUCCESS);
    client.Close();
  }
}

TEST_F(AsioTest, CapabilitiesAreWhatEveryLowLatencyEngineOffers) {
  FakeAsioOptions options;
  FakeDeviceSpec& spec = options.spec;
  // Speaker: 16, 24 and 32-in-24 bits, and DSD; microphone: 16 and 24 bits, and DSD.
  spec.engines[0].formats = {FakeFormat(48000, 16, 2), FakeFormat(48000, 24, 2), FakeFormat(48000, 32, 2),
                             DsdFormat(2822400, 2)};
  // The third speaker format becomes a 32-bit container holding 24 valid bits.
  spec.engines[0].formats[2].Samples.wValidBitsPerSample = 24;
  spec.engines[1].formats = {FakeFormat(48000, 16, 1), FakeFormat(48000, 24, 1), DsdFormat(2822400, 2)};
  StartHost(options);
  AsioUserClient& client = NewClient();
  std::vector<uint8_t> out(28);
  // Only types that every engine can run are offered. The speaker has 16, 24 and 32-in-24 bits and
  // the microphone 16 and 24, so the common set is 16 and 24 bits. These are type codes 16 and 17,
  // after the stored type in word 0 and the count in word 1.
  ASSERT_EQ(client.Control(IOCTL_ASIO_GET_SAMPLE_TYPES, {}, out).status, STATUS_SUCCESS);
  EXPECT_EQ(AsioUlongAt(out, 4), 2u);
  EXPECT_EQ(AsioUlongAt(out, 8), 16u);
  EXPECT_EQ(AsioUlongAt(out, 12), 17u);

  // DSD: the mode first, then a DSD rate, which only then passes.
  EXPECT_EQ(client.SetUlong(IOCTL_ASIO_SET_SAMPLE_RATE, 2822400), STATUS_UNSUCCESSFUL) << "a DSD rate in PCM mode";
  // After CAN_FORMAT_MODE 1 succeeds, the mode reads back as 1. From then on only DSD rates pass,
  // and the accepted rate is written to the registry.
  EXPECT_EQ(client.SetUlong(IOCTL_ASIO_CAN_FORMAT_MODE, 1), STATUS_SUCCESS);
  EXPECT_EQ(client.GetUlong(IOCTL_ASIO_GET_FORMAT_MODE), 1u);
  EXPECT_EQ(client.SetUlong(IOCTL_ASIO_SET_SAMPLE_RATE, 48000), STATUS_UNSUCCESSFUL) << "a PCM rate in DSD mode";
  EXPECT_EQ(client.SetUlong(IOCTL_ASIO_SET_SAMPLE_RATE, 2822400), STATUS_SUCCESS);
  EXPECT_EQ(StoredSetting(ASIO_SETTING_RATE), 2822400u);
  std::vector<uint8_t> channels(16);
  ASSERT_EQ(client.Control(IOCTL_ASIO_GET_CHANNELS, {}, channels).status, STATUS_SUCCESS);
  EXPECT_EQ(AsioUlongAt(channels, 8), 2u) << "the microphone's DSD format has two channels";
  // Input flag 1, channel 0: the microphone's first channel, reported with the DSD 8-bit sample
  // type.
  std::vector<uint8_t> info = AsioUlongs({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(client.Control(IOCTL_ASIO_GET_CHANNEL_INFO, info, info).status, STATUS_SUCCESS);
  EXPECT_EQ(AsioUlongAt(info, 16), ASIO_TYPE_DSD_INT8);
  std::vector<uint8_t> sizes(16);
  ASSERT_EQ(client.Control(IOCTL_ASIO_GET_BUFFER_SIZE, {}, sizes).status, STATUS_SUCCESS);
  // The granularity word matches the AsioBufferSizes row for 2822400: 64.
  EXPECT_EQ(AsioUlongAt(sizes, 12), 64u);

  // DSD buffers: 40 ms of rate/64 frames of 8 bytes per channel, with the idle pattern.
  std::vector<ULONG64> addresses;
  // One speaker channel and one microphone channel, so one buffer per engine.
  ASSERT_EQ(Create(client, {{0, 0}, {1, 0}}, 2048, &addresses).status, STATUS_SUCCESS);
  ASSERT_EQ(addresses.size(), 2u);
  const AsioBufferHeader* speaker = Header(client, addresses[0]);
  ASSERT_NE(speaker, nullptr);
  // Each frame is 2 channels x 8 bytes = 16 bytes. At 44100 frames per second, 40 ms is 44100 x 16
  // x 40 / 1000 = 28224 bytes, rounded down to whole 16-byte frames. The requested 2048 frames do
  // not set this length.
  EXPECT_EQ(speaker->dataLength, 44100u * 16 * 40 / 1000 / 16 * 16);
  EXPECT_EQ(Data(client, addresses[0])[0], ASIO_DSD_FILL_CREATED);

  // A PCM client: the microphone has no 44.1 kHz format.
  AsioUserClient& second = NewClient();
  EXPECT_EQ(second.SetUlong(IOCTL_ASIO_CAN_SAMPLE_RATE, 44100), STATUS_UNSUCCESSFUL);
}

TEST_F(AsioTest, BuffersCarryAudioBothWaysWhileTheOwnerRuns) {
  StartHost();
  AsioUserClient& client = NewClient();
  auto speakerSink = std::make_shared<qm::portcls::Recorder>();
  host_->Stream(0)->SetDeviceSink(speakerSink);
  // 48 frames per ms x 2 bytes, mono 16-bit, x 200 gives 200 ms of microphone input. The i * 7 + 3
  // pattern lets each captured byte be matched to its offset.
  std::vector<uint8_t> spoken(48 * 2 * 200);
  for (size_t i = 0; i < spoken.size(); ++i) spoken[i] = static_cast<uint8_t>(i * 7 + 3);
  host_->Stream(1)->SetDeviceSource(std::make_shared<qm::portcls::MemorySource>(spoken));

  std::vector<ULONG64> addresses;
  // Two speaker channels and one microphone channel still give two addresses, one buffer per
  // engine, with the channels grouped in it.
  ASSERT_EQ(Create(client, {{0, 0}, {0, 1}, {1, 0}}, 480, &addresses).status, STATUS_SUCCESS);
  ASSERT_EQ(addresses.size(), 2u);
  const AsioBufferHeader* out = Header(client, addresses[0]);
  const AsioBufferHeader* in = Header(client, addresses[1]);
  ASSERT_TRUE(out && in);
  // The speaker buffer holds 2 channels of 16 bits, so 40 ms at 48 kHz is 48000 x 4 x 40 / 1000 =
  // 7680 bytes. The mono microphone buffer is half that, 3840 bytes.
  EXPECT_EQ((std::vector<ULONG>{out->active, out->direction, out->channels, out->firstChannel, out->dataLength,
                                out->signalling}),
            (std::vector<ULONG>{1, 0, 2, 0, 48000 * 4 * 40 / 1000, 0}));
  EXPECT_EQ((std::vector<ULONG>{in->active, in->direction, in->channels, in->firstChannel, in->dataLength,
                                in->signalling}),
            (std::vector<ULONG>{1, 1, 1, 0, 48000 * 2 * 40 / 1000, 1}))
      << "the last active input signals";
  EXPECT_EQ(client.GetUlong(IOCTL_ASIO_GET_BUFFERS_CREATED), 1u);
  EXPECT_EQ(host_->Stream(0)->RegisteredClients(), 1u);

  std::span<uint8_t> render = Data(client, addresses[0]);
  // The render buffer is filled before start, so the very first transfers already carry known
  // bytes.
  for (size_t i = 0; i < render.size(); ++i) render[i] = static_cast<uint8_t>(i * 13 + 1);
  HANDLE bufferEvent = client.NewEvent();
  ASSERT_EQ(StartWith(client, bufferEvent), STATUS_SUCCESS);
  EXPECT_TRUE(Service().Running());
  // 48 frames x 4 bytes per ms, x 2 ms, x 4 parts = 1536 bytes.
  EXPECT_EQ(out->amount, 4u * 2 * 48 * 4) << "10 ms in four 2-ms parts in flight";
  EXPECT_EQ(StartWith(client, bufferEvent), STATUS_INVALID_PARAMETER) << "started already";
  // 100 ms of transfers.
  for (int ms = 0; ms < 100; ++ms) host_->Advance(std::chrono::milliseconds(1));
  EXPECT_GT(in->completed, 40u);
  EXPECT_EQ(KeReadStateEvent(client.Event(bufferEvent)), 1) << "the signalling engine's transfers signal it";
  std::vector<uint8_t> received = speakerSink->Bytes();
  ASSERT_GE(received.size(), render.size() + 100);
  // Checking 100 bytes past one buffer length shows the speaker read the buffer as a ring and
  // wrapped back to its start.
  for (size_t i = 0; i < render.size() + 100; ++i)
    ASSERT_EQ(received[i], render[i % render.size()]) << "byte " << i << " of what the speaker received";
  std::span<uint8_t> captured = Data(client, addresses[1]);
  // The first 200 captured bytes must equal the first 200 bytes the microphone source produced.
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(captured[i], spoken[i]) << "captured byte " << i;

  // Stop: the streams stop and the buffers hold silence.
  EXPECT_EQ(Simple(client, IOCTL_ASIO_STOP), STATUS_SUCCESS);
  EXPECT_FALSE(Service().Running());
  EXPECT_EQ(host_->Stream(0)->RunState(), 0u);
  // Byte 5 was 5 x 13 + 1 = 66 before start, so reading 0 shows that stop filled the buffer with
  // silence.
  EXPECT_EQ(render[5], 0);
  // The service gave up its own reference to the event when it stopped.
  EXPECT_EQ(qm::kernel::ObjectReferenceCount(client.Event(bufferEvent)), 1) << "only the client's handle holds it";
  // Dispose: the streams let go of the path and the views are gone.
  EXPECT_EQ(Simple(client, IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
  EXPECT_EQ(host_->Stream(0)->RegisteredClients(), 0u);
  EXPECT_TRUE(client.View(addresses[0], 4).empty());
  EXPECT_EQ(client.GetUlong(IOCTL_ASIO_GET_BUFFERS_CREATED), 0u);
}

TEST_F(AsioTest, TheBufferServiceNeverTrustsWhatTheClientWroteIntoTheHeader) {
  StartHost();
  AsioUserClient& client = NewClient();
  auto speakerSink = std::make_shared<qm::portcls::Recorder>();
  host_->Stream(0)->SetDeviceSink(speakerSink);
  std::vector<ULONG64> addresses;
  ASSERT_EQ(Create(client, {{0, 0}, {1, 0}}, 480, &addresses).status, STATUS_SUCCESS);
  std::span<uint8_t> render = Data(client, addresses[0]);
  const ULONG length = static_cast<ULONG>(render.size());
  // The period 251 differs from the buffer length, so a wrap at any other length would break the
  // expected pattern.
  for (size_t i = 0; i < render.size(); ++i) render[i] = static_cast<uint8_t>(i % 251);
  ASSERT_EQ(StartWith(client, client.NewEvent()), STATUS_SUCCESS);
  for (ULONG64 address : addresses) {
    auto* header = reinterpret_cast<AsioBufferHeader*>(client.View(address, ASIO_HEADER_BYTES).data());
    // The headers are overwritten only after start, while the driver is already publishing into
    // them.
    std::memset(header, 0xFF, ASIO_HEADER_BYTES);  // lengths, positions, counters, flags: all garbage
  }
  for (int ms = 0; ms < 60; ++ms) host_->Advance(std::chrono::milliseconds(1));
  for (ULONG64 address : addresses) {
    const AsioBufferHeader* header = Header(client, address);
    EXPECT_LT(header->position, header->dataLength) << "published again from the driver's own copies";
    EXPECT_LT(header->completed, 100u);
  }
  EXPECT_EQ(Header(client, addresses[0])->dataLength, length);
  std::vector<uint8_t> received = speakerSink->Bytes();
  ASSERT_GE(received.size(), 2000u);
  // The expected byte wraps the offset by the length the driver set at create, then applies the
  // 251 pattern.
  for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(received[i], static_cast<uint8_t>((i % length) % 251)) << i;
}

TEST_F(AsioTest, CreateBuffersIsCheckedAndAFailurePartWayUnwinds) {
  StartHost();
  AsioUserClient& owner = NewClient();
  AsioUserClient& other = NewClient();
  // Requests that do not hold what they claim, and outputs that do not fit the engines.
  std::vector<uint8_t> none(16);
  // Two entries are claimed, but only one (input, number) pair follows the three leading words.
  EXPECT_EQ(owner.Control(IOCTL_ASIO_CREATE_BUFFERS, AsioUlongs({0, 2, 480, 0, 0}), none).status,
            STATUS_INVALID_PARAMETER)
      << "two entries claimed, one given";
  // At 8 bytes per entry, 0x20000000 entries come to exactly 2^32 bytes.
  EXPECT_EQ(owner.Control(IOCTL_ASIO_CREATE_BUFFERS, AsioUlongs({0, 0x20000000, 480}), none).status,
            STATUS_INVALID_PARAMETER)
      << "an entry count whose size overflows 32 bits";
  // A 64-bit caller must give exactly two 8-byte address slots: 8 and 24 bytes are both refused.
  EXPECT_EQ(Create(owner, {{0, 0}}, 480, nullptr, 8).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Create(owner, {{0, 0}}, 480, nullptr, 24).status, STATUS_INVALID_PARAMETER);

  // The second mapping fails: the first is undone, nothing is owned, and the next try works.
  qm::kernel::FailNthUserMapping(2);
  EXPECT_EQ(Create(owner, {{0, 0}, {1, 0}}, 480, nullptr).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(owner.GetUlong(IOCTL_ASIO_GET_BUFFERS_CREATED), 0u);
  EXPECT_FALSE(Service().HasOwner());

  std::vector<ULONG64> addresses;
  // Even with only a speaker channel, the reply holds two addresses; the second is the
  // microphone's inactive header.
  ASSERT_EQ(Create(owner, {{0, 0}}, 480, &addresses).status, STATUS_SUCCESS);
  // Once buffers exist, neither the owner nor any other client can create again, and only the
  // owner may dispose.
  EXPECT_EQ(Create(owner, {{0, 0}}, 480, nullptr).status, STATUS_INVALID_PARAMETER) << "a second create by the owner";
  EXPECT_EQ(Create(other, {{0, 0}}, 480, nullptr).status, STATUS_INVALID_PARAMETER) << "not the owner";
  EXPECT_EQ(Simple(other, IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Header(owner, addresses[1])->active, 0u) << "no microphone channel was asked for";
  EXPECT_EQ(host_->Stream(1)->RegisteredClients(), 0u) << "an inactive engine's stream is not asked";
}

TEST_F(AsioTest, AStoredRateAnEngineCannotRunFailsTheRegistrationAndTakesBackTheOthers) {
  StoreSetting(ASIO_SETTING_RATE, 44100);  // the speaker has 44.1 kHz, the microphone not
  StartHost();
  AsioUserClient& owner = NewClient();
  // 441 frames is 10 ms at 44.1 kHz. The speaker's stream could take the stored rate, but the
  // microphone's cannot. The whole create fails, and the speaker's registration is withdrawn too.
  EXPECT_EQ(Create(owner, {{0, 0}, {1, 0}}, 441, nullptr).status, STATUS_NO_MATCH);
  EXPECT_EQ(host_->Stream(0)->RegisteredClients(), 0u);
  EXPECT_EQ(host_->Stream(1)->RegisteredClients(), 0u);
  EXPECT_FALSE(Service().HasOwner());
}

TEST_F(AsioTest, AStartThatFailsPartWayUnwindsAndKeepsNoEvent) {
  StartHost();
  AsioUserClient& owner = NewClient();
  ASSERT_EQ(Create(owner, {{0, 0}, {1, 0}}, 480, nullptr).status, STATUS_SUCCESS);
  HANDLE event = owner.NewEvent();
  // The injected failure is on the speaker's stream only. The retry below succeeds without
  // clearing it.
  host_->Stream(0)->FailRun(STATUS_DEVICE_NOT_READY);  // the speaker, started after the microphone
  EXPECT_EQ(StartWith(owner, event), STATUS_DEVICE_NOT_READY);
  EXPECT_FALSE(Service().Running());
  EXPECT_EQ(host_->Stream(1)->RunState(), 0u) << "the microphone that had started stopped again";
  // After the failed start, only the client's handle still references the event, and the service
  // holds no signal event.
  EXPECT_EQ(qm::kernel::ObjectReferenceCount(owner.Event(event)), 1);
  EXPECT_EQ(Service().SignalEvent(), nullptr);
  // The same start works once the stream does.
  EXPECT_EQ(StartWith(owner, event), STATUS_SUCCESS);
  EXPECT_TRUE(Service().Running());
}

TEST_F(AsioTest, DisposeOrCloseWhileRunningStopsTheStreamsFirst) {
  StartHost();
  {
    AsioUserClient& owner = NewClient();
    ASSERT_EQ(Create(owner, {{0, 0}, {1, 0}}, 480, nullptr).status, STATUS_SUCCESS);
    ASSERT_EQ(StartWith(owner, owner.NewEvent()), STATUS_SUCCESS);
    host_->Advance(std::chrono::milliseconds(10));
    EXPECT_EQ(Simple(owner, IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
    EXPECT_FALSE(Service().Running());
    EXPECT_EQ(host_->Stream(0)->RunState(), 0u);
    // Time runs on after dispose, so any transfer still queued would land after the buffers were
    // freed.
    host_->Advance(std::chrono::milliseconds(10));  // no transfer reaches the freed buffers
  }
  AsioUserClient& owner = NewClient();
  // The type set here is only stored; it is written back, and checked below, when this client
  // closes.
  ASSERT_EQ(owner.SetUlong(IOCTL_ASIO_SET_SAMPLE_TYPE, ASIO_TYPE_INT16), STATUS_SUCCESS);
  ASSERT_EQ(Create(owner, {{0, 0}, {1, 0}}, 480, nullptr).status, STATUS_SUCCESS);
  ASSERT_EQ(StartWith(owner, owner.NewEvent()), STATUS_SUCCESS);
  host_->Advance(std::chrono::milliseconds(10));
  // The owner closes its handle while running: the cleanup, in its process, stops and unmaps;
  // the close writes the bit depth back.
  owner.Close();
  EXPECT_FALSE(Service().Running());
  EXPECT_FALSE(Service().HasOwner());
  EXPECT_EQ(host_->Stream(0)->RegisteredClients(), 0u);
  EXPECT_EQ(StoredSetting(ASIO_SETTING_SAMPLE_TYPE), ASIO_TYPE_INT16);
  EXPECT_EQ(Service().ClientCount(), 1u) << "the first client's file is still open";
  host_->Advance(std::chrono::milliseconds(10));
}

TEST_F(AsioTest, SuspendAndResumeWithARunningClient) {
  StartHost();
  AsioUserClient& owner = NewClient();
  ASSERT_EQ(Create(owner, {{0, 0}, {1, 0}}, 480, nullptr).status, STATUS_SUCCESS);
  HANDLE event = owner.NewEvent();
  ASSERT_EQ(StartWith(owner, event), STATUS_SUCCESS);
  // While running, the event is referenced by the client's handle and by the service's record for
  // the owner, a count of 2.
  PKEVENT kernelEvent = owner.Event(event);
  host_->Advance(std::chrono::milliseconds(10));

  // Suspend: the streams stop, the service stops signalling, and the owner's client record keeps
  // its one reference on the event across the suspend.
  host_->SetPower(PowerDeviceD3);
  EXPECT_FALSE(Service().Running());
  EXPECT_TRUE(Service().RunningBeforeSuspend());
  EXPECT_EQ(Service().SignalEvent(), nullptr);
  EXPECT_EQ(qm::kernel::ObjectReferenceCount(kernelEvent), 2);
  // Resume: the streams run again and signal the same event.
  host_->SetPower(PowerDeviceD0);
  EXPECT_TRUE(Service().Running());
  EXPECT_EQ(Service().SignalEvent(), kernelEvent);
  // The microphone's completion counter must grow after resume, showing that transfers really run
  // again.
  const ULONG before = Service().Channel(1)->completed;
  host_->Advance(std::chrono::milliseconds(20));
  EXPECT_GT(Service().Channel(1)->completed, before);

  // A Stop while suspended waits for the device; a second one is refused; resuming completes it.
  host_->SetPower(PowerDeviceD3);
  // Begin issues STOP without waiting. While the device is in D3, the request stays pending and
  // Done stays false.
  auto pending = owner.Begin(IOCTL_ASIO_STOP, {}, 0);
  EXPECT_FALSE(pending->Done());
  EXPECT_EQ(Simple(owner, IOCTL_ASIO_STOP), STATUS_INVALID_PARAMETER);
  host_->SetPower(PowerDeviceD0);
  EXPECT_EQ(pending->Wait().status, STATUS_SUCCESS);
  EXPECT_FALSE(Service().Running());
  // After the completed stop, only the client's handle still references the event.
  EXPECT_EQ(qm::kernel::ObjectReferenceCount(kernelEvent), 1);

  // A pending Stop can be cancelled, and is completed by its file's cleanup and by removal.
  host_->SetPower(PowerDeviceD3);
  auto cancelled = owner.Begin(IOCTL_ASIO_STOP, {}, 0);
  EXPECT_TRUE(cancelled->Cancel());
  EXPECT_EQ(cancelled->Wait().status, STATUS_CANCELLED);
  EXPECT_FALSE(Service().HasPendingStop());
  // The owner's close cancels its own pending stop. A stop from a new client is cancelled by
  // surprise removal, since the device never resumes.
  auto closing = owner.Begin(IOCTL_ASIO_STOP, {}, 0);
  owner.Close();
  EXPECT_EQ(closing->Wait().status, STATUS_CANCELLED);
  AsioUserClient& late = NewClient();
  auto removed = late.Begin(IOCTL_ASIO_STOP, {}, 0);
  EXPECT_FALSE(removed->Done());
  host_->SurpriseRemove();
  EXPECT_EQ(removed->Wait().status, STATUS_CANCELLED);
}

TEST_F(AsioTest, ChoicesAreStoredAndToldToEveryClient) {
  StartHost();
  AsioUserClient& first = NewClient();
  AsioUserClient& second = NewClient();
  HANDLE notify = second.NewEvent();
  std::vector<uint8_t> none;
  // Only the second client registers a notification event, so it is told of choices the first
  // client makes.
  ASSERT_EQ(second.Control(IOCTL_ASIO_SET_NOTIFY_EVENT, second.HandleBytes(notify), none).status, STATUS_SUCCESS);
  PKEVENT told = second.Event(notify);
  EXPECT_EQ(first.SetUlong(IOCTL_ASIO_SET_LATENCY, 6), STATUS_SUCCESS);
  // KeResetEvent returns the previous state: 1 means the change signalled the event, and the reset
  // prepares the next check.
  EXPECT_EQ(KeResetEvent(told), 1);
  EXPECT_EQ(StoredSetting(ASIO_SETTING_LATENCY), 6u);
  EXPECT_EQ(first.SetUlong(IOCTL_ASIO_SET_SAMPLE_TYPE, ASIO_TYPE_INT24), STATUS_SUCCESS);
  EXPECT_EQ(KeResetEvent(told), 1);
  EXPECT_EQ(Service().StoredSampleType(), ASIO_TYPE_INT24);
  // The chosen type is stored at once but becomes the active type only when the choosing client
  // closes.
  EXPECT_EQ(Service().ActiveSampleType(), ASIO_TYPE_INT16) << "the active type changes only at close";
  // A rate change of a client without buffers is not told.
  EXPECT_EQ(first.SetUlong(IOCTL_ASIO_SET_SAMPLE_RATE, 48000), STATUS_SUCCESS);
  EXPECT_EQ(KeResetEvent(told), 0);
  EXPECT_EQ(StoredSetting(ASIO_SETTING_RATE), 48000u);
  first.Close();
  EXPECT_EQ(StoredSetting(ASIO_SETTING_SAMPLE_TYPE), ASIO_TYPE_INT24);
  EXPECT_EQ(Service().ActiveSampleType(), ASIO_TYPE_INT24);
}

TEST_F(AsioTest, SettingsAndTheVendorRequestOfTheListedDevices) {
  FakeAsioOptions options;
  // These ids select a device with its own fixed driver name and default sample type. The empty
  // product string leaves only the ids to pick it.
  options.vendorId = 0x0B05;
  options.productId = 0x17A8;
  options.product = u"";
  StartHost(options);
  EXPECT_EQ(Service().ActiveSampleType(), ASIO_TYPE_INT32_24) << "this device's own default";
  EXPECT_EQ(StoredSetting(ASIO_SETTING_SAMPLE_TYPE), ASIO_TYPE_INT32_24);
  AsioUserClient& client = NewClient();
  std::vector<uint8_t> name(8);
  IoResult result = client.Control(IOCTL_ASIO_GET_DRIVER_NAME, {}, name);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  // For this device, an 8-byte output succeeds with 7 characters and a terminating NUL. The
  // default device instead refused an output shorter than its name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data())), "Ravonix") << "the fixed name cut to the buffer";
  // The device has no 32-bit formats: the stored type makes no stream format.
  EXPECT_EQ(client.SetUlong(IOCTL_ASIO_SET_SAMPLE_TYPE, ASIO_TYPE_INT16), STATUS_SUCCESS);
  std::vector<uint8_t> types(12);
  ASSERT_EQ(client.Control(IOCTL_ASIO_GET_SAMPLE_TYPES, {}, types).status, STATUS_SUCCESS);
  EXPECT_EQ(AsioUlongAt(types, 0), ASIO_TYPE_INT16) << "the stored type comes first";
  ASSERT_EQ(Create(client, {{0, 0}, {1, 0}}, 480, nullptr).status, STATUS_SUCCESS);
  // The log is cleared after create, so only requests sent by start and stop are counted.
  host_->UsbDevice().ClearRequestLog();
  ASSERT_EQ(StartWith(client, client.NewEvent()), STATUS_SUCCESS);
  ASSERT_EQ(Simple(client, IOCTL_ASIO_STOP), STATUS_SUCCESS);
  std::vector<USHORT> values;
  for (const qm::usb::ControlRequestRecord& r : host_->UsbDevice().RequestLog())
    if (r.setup.bmRequestType == 0x40 && r.setup.bRequest == 0x07) values.push_back(r.setup.wValue);
  EXPECT_EQ(values, (std::vector<USHORT>{1, 0}));
}

TEST_F(AsioTest, StoredValuesNoClientCouldHaveSetAreTakenBackToTheDefaults) {
  // Each stored value is out of range: 5 is not a known sample type, 99 is past the 8-step latency
  // table, and rate 0 is not usable. Startup replaces all three with the defaults.
  StoreSetting(ASIO_SETTING_SAMPLE_TYPE, 5);
  StoreSetting(ASIO_SETTING_LATENCY, 99);
  StoreSetting(ASIO_SETTING_RATE, 0);
  StartHost();
  EXPECT_EQ(Service().ActiveSampleType(), ASIO_DEFAULT_SAMPLE_TYPE);
  EXPECT_EQ(Service().LatencyIndex(), ASIO_DEFAULT_LATENCY);
  EXPECT_EQ(Service().SampleRate(), ASIO_DEFAULT_RATE);
  AsioUserClient& client = NewClient();
  std::vector<uint8_t> table(40);
  ASSERT_EQ(client.Control(IOCTL_ASIO_GET_LATENCY_TABLE, {}, table).status, STATUS_SUCCESS);
  EXPECT_EQ(AsioUlongAt(table, 0), ASIO_DEFAULT_LATENCY);
}

TEST_F(AsioTest, AChannelNameIsBoundedToItsFieldAndTerminated) {
  StartHost();
  // The name is longer than the 32-byte name field in the channel info reply.
  ASSERT_EQ(host_->Stream(0)->SetName(u"AVeryLongSpeakerEngineNameThatRunsFarPastTheField"), STATUS_SUCCESS);
  AsioUserClient& client = NewClient();
  std::vector<uint8_t> info = AsioUlongs({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(client.Control(IOCTL_ASIO_GET_CHANNEL_INFO, info, info).status, STATUS_SUCCESS);
  const std::string name(reinterpret_cast<const char*>(info.data() + 20), 32);
  // Exactly 31 characters are copied and byte 31 holds the terminating NUL, so the field is always
  // terminated.
  EXPECT_EQ(name.find('\0'), 31u);
  EXPECT_EQ(name.substr(0, 31), "AVeryLongSpeakerEngineNameThatR");
}

TEST_F(AsioTest, ThirtyTwoBitCallersGetAddressesTheyCanHold) {
  StartHost();
  AsioUserClient& client = NewClient(true);
  std::vector<ULONG64> addresses;
  IoResult result = Create(client, {{0, 0}, {1, 0}}, 480, &addresses);
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  // A 32-bit caller gets two 4-byte addresses, 8 bytes in all.
  EXPECT_EQ(result.information, 8u);
  ASSERT_EQ(addresses.size(), 2u);
  for (ULONG64 address : addresses) {
    // Each header must lie wholly below the highest address a 32-bit process can use.
    EXPECT_LE(address + 40, ULONG64{MM_HIGHEST_USER_ADDRESS_WOW64});
    ASSERT_NE(Header(client, address), nullptr);
    EXPECT_EQ(Header(client, address)->active, 1u);
  }
}

}  // namespace
