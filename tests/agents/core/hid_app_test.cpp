// CHidApp and CHidWnd: one instance per user, the window's creation and title, and the answers to
// the firmware-version request and the plug notices (the 3 s settle time runs on the virtual clock).
#include "agents/core/hid_app.h"

#include <gtest/gtest.h>

#include "agents/core/profile_store.h"
#include "platform/win/ini.h"
#include "tests/agents/core/agent_fixture.h"

namespace qm::test {
namespace {

class HidAppTest : public AgentTest {
 protected:
  CHidApp::WindowFactory Factory() {
    return [this](const SettingsRoot& root, const std::u16string& folder) {
      return std::make_unique<CHidWnd>(Px4AgentModel(), root, folder, clock_,
                                       std::make_unique<CUSBDriver>(Px4AgentModel(), DriverServices{device_, clock_, Services()}, root));
    };
  }
  std::u16string ProgramFolder() { return dir_.prefix() + u"program/"; }
  std::string ReadIni(std::string_view file, std::string_view section, std::string_view key) {
    return U8(CSettingIni(root_, U16(file)).GetString(U16(section), U16(key), u"<none>"));
  }
};

TEST_F(HidAppTest, TheSecondInstanceEndsWithoutAWindow) {
  CHidApp first(Px4AgentModel(), Factory(), ProgramFolder());
  ASSERT_TRUE(first.InitInstance());
  ASSERT_NE(first.Window(), nullptr);
  const win::HWND hwnd = first.Window()->GetSafeHwnd();

  CHidApp second(Px4AgentModel(), Factory(), ProgramFolder());
  EXPECT_FALSE(second.InitInstance());
  EXPECT_EQ(second.Window(), nullptr);
  EXPECT_EQ(win::FindWindowW(u"PX4_HID"), hwnd);  // the first keeps its window and title

  first.ExitInstance();
  // The name is free again once the first has ended.
  CHidApp third(Px4AgentModel(), Factory(), ProgramFolder());
  EXPECT_TRUE(third.InitInstance());
  third.ExitInstance();
}

TEST_F(HidAppTest, InitInstancePreparesSettingsStringsAndTheRenamedWindow) {
  dir_.Write("program/Strings.xml", "<?xml version=\"1.0\"?><Strings><Hello>Hi</Hello></Strings>");
  CHidApp app(Px4AgentModel(), Factory(), ProgramFolder());
  ASSERT_TRUE(app.InitInstance());
  EXPECT_TRUE(app.Root().available());
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "Brontell"));
  EXPECT_TRUE(app.Strings().IsWellFormed());
  CHidWnd* wnd = app.Window();
  EXPECT_EQ(app.m_pMainWnd, wnd);
  EXPECT_EQ(wnd->GetWindowTextW(), u"PX4_HID");
  EXPECT_EQ(win::FindWindowW(kAgentCreationTitle), 0u);  // the creation title is gone
  EXPECT_GE(wnd->SyncMessage(), win::kFirstRegisteredMessage);
  EXPECT_TRUE(wnd->MouseKey().IsOpen());
  EXPECT_EQ(device_.notifyWindow, wnd->Driver().GetSafeHwnd());
  EXPECT_EQ(wnd->Profiles().Current().Name.view(), u"Profile1");
  app.ExitInstance();
}

TEST_F(HidAppTest, AMissingStringsFileIsNoReasonToStop) {
  CHidApp app(Px4AgentModel(), Factory(), ProgramFolder());
  EXPECT_TRUE(app.InitInstance());
  app.ExitInstance();
}

TEST_F(HidAppTest, WmCloseEndsTheMessageLoop) {
  CHidApp app(Px4AgentModel(), Factory(), ProgramFolder());
  ASSERT_TRUE(app.InitInstance());
  win::PostMessageW(app.Window()->GetSafeHwnd(), win::WM_CLOSE, 0, 0);
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(app.Window(), nullptr);
}

class HidWndTest : public HidAppTest {
 protected:
  void SetUp() override {
    // The pages make the settings folder; the agent only writes into it.
    WriteSetting("Quellmark\\Setting\\Profile.ini", "[Profile]\r\nCurrentProfileName=P1\r\n");
    ASSERT_TRUE(app_.InitInstance());
    agent_ = app_.Window()->GetSafeHwnd();
  }
  void TearDown() override { app_.ExitInstance(); }

  CHidApp app_{Px4AgentModel(), Factory(), ProgramFolder()};
  win::HWND agent_ = 0;
};

TEST_F(HidWndTest, FirmwareVersionGoesToEachAnswerWindowThatExists) {
  const win::HWND updater = Listen(u"Software Update");
  const win::HWND dialog2 = Listen(u"BrontellTorvelDlg2");
  win::PostMessageW(agent_, WM_FIRMWARE_VERSION, 0, 0);
  Pump();
  const std::vector<Heard> answer = {{WM_FIRMWARE_VERSION, 0x0105, 3}};
  EXPECT_EQ(HeardBy(updater), answer);
  EXPECT_EQ(HeardBy(dialog2), answer);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(HidWndTest, FirmwareVersionWithNoAnswerWindowPostsNothing) {
  win::PostMessageW(agent_, WM_FIRMWARE_VERSION, 0, 0);
  Pump();  // nothing to look at but that nothing breaks
}

TEST_F(HidWndTest, DevicePlugWaitsThenPublishesTheStateAndTellsTheWindows) {
  struct Case {
    win::LPARAM plugged;
    const char* stored;
  };
  const win::HWND configuration = Listen(kAgentCreationTitle);
  const win::HWND dialog = Listen(u"BrontellTorvelDlg");
  for (const Case& c : {Case{1, "1"}, Case{0, "0"}}) {
    SCOPED_TRACE(c.plugged);
    Listeners::Log().clear();
    clock_.ClearSleeps();
    const auto start = clock_.Now();
    EXPECT_EQ(win::SendMessageW(agent_, WM_DEVICE_PLUG, 3, c.plugged), 1);
    EXPECT_EQ(clock_.Sleeps(), (std::vector<win::Milliseconds>{win::Milliseconds(3000)}));
    EXPECT_EQ(clock_.Now() - start, win::Milliseconds(3000));
    EXPECT_EQ(app_.Window()->LastPlugState(), c.plugged);
    win::FlushProfileCache();
    EXPECT_EQ(ReadIni("Quellmark\\Setting\\profile.ini", "Setting", "PX4_Plug"), c.stored);
    Pump();
    EXPECT_EQ(HeardBy(configuration), (std::vector<Heard>{{WM_DEVICE_PLUG, 3, 0}}));
    EXPECT_EQ(HeardBy(dialog), (std::vector<Heard>{{WM_FIRMWARE_VERSION, 0x0105, 3}}));
  }
}

TEST_F(HidWndTest, APlugStateThatCannotBeStoredIsStoredLater) {
  // The first plug state is stored; the next finds no descriptor left in the process.
  EXPECT_EQ(win::SendMessageW(agent_, WM_DEVICE_PLUG, 3, 1), 1);
  win::LRESULT handled = 0;
  bool lowered = false;
  {
    NoDescriptorLeft exhausted;
    lowered = exhausted.lowered();
    handled = win::SendMessageW(agent_, WM_DEVICE_PLUG, 3, 0);
  }
  ASSERT_TRUE(lowered);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(app_.Window()->LastPlugState(), 0);
  win::FlushProfileCache();
  EXPECT_EQ(ReadIni("Quellmark\\Setting\\profile.ini", "Setting", "PX4_Plug"), "1");

  // Descriptors are back: the retry stores it.
  clock_.Advance(win::Milliseconds(kSettingsRetryMs));
  Pump();
  win::FlushProfileCache();
  EXPECT_EQ(ReadIni("Quellmark\\Setting\\profile.ini", "Setting", "PX4_Plug"), "0");
  // Once stored, the timer is gone: a later change of the file is not overwritten.
  WriteSetting("Quellmark\\Setting\\profile.ini", "[Setting]\r\nPX4_Plug=7\r\n");
  clock_.Advance(win::Milliseconds(5 * kSettingsRetryMs));
  Pump();
  win::FlushProfileCache();
  EXPECT_EQ(ReadIni("Quellmark\\Setting\\profile.ini", "Setting", "PX4_Plug"), "7");
}

TEST_F(HidWndTest, ArrivalReachesOnDevicePlugThroughTheQueue) {
  device_.Notice(1, 1, {0x0001, 0xFF01});
  device_.Notice(1, 2, {0xFF00, 0xFF03});
  clock_.ClearSleeps();
  Pump();  // the notices, then the driver's WM_DEVICE_PLUG (3, 1) to the agent window
  EXPECT_EQ(app_.Window()->LastPlugState(), 1);
  EXPECT_EQ(ReadIni("Quellmark\\Setting\\profile.ini", "Setting", "PX4_Plug"), "1");
}

// A model's window as the later agents make theirs: a hook between opening the device and the
// default profiles, and further message numbers of its own.
class HookedWnd final : public CHidWnd {
 public:
  using CHidWnd::CHidWnd;
  std::vector<std::string> events;
  std::vector<Heard> taken;

 protected:
  void OnDeviceOpened() override {
    // The device is open (its monitor started), the profile table not filled yet.
    events.push_back(Driver().MonitorHandle() != 0 ? "opened" : "not opened");
    events.push_back(Profiles().Profiles[0].Name.empty() ? "no profiles" : "profiles");
  }
  std::optional<win::LRESULT> OnModelMessage(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override {
    if (message != 0x5502 && message != 0x52C) return std::nullopt;
    taken.push_back({message, wParam, lParam});
    return message == 0x5502 ? 7 : 0;
  }
};

TEST_F(HidAppTest, AModelWindowHooksItsCreationAndRoutesFurtherMessages) {
  HookedWnd* hooked = nullptr;
  CHidApp app(Pl3AgentModel(), [&](const SettingsRoot& root, const std::u16string& folder) {
    auto wnd = std::make_unique<HookedWnd>(Pl3AgentModel(), root, folder, clock_,
                                           std::make_unique<CUSBDriver>(Pl3AgentModel(), DriverServices{device_, clock_, Services()}, root));
    hooked = wnd.get();
    return wnd;
  }, ProgramFolder());
  ASSERT_TRUE(app.InitInstance());
  ASSERT_NE(hooked, nullptr);
  EXPECT_EQ(hooked->events, (std::vector<std::string>{"opened", "no profiles"}));
  EXPECT_EQ(hooked->ProgramFolder(), ProgramFolder());
  const win::HWND hwnd = hooked->GetSafeHwnd();
  EXPECT_EQ(win::SendMessageW(hwnd, 0x5502, 1, 2), 7);
  EXPECT_EQ(win::SendMessageW(hwnd, 0x52C, 3, 4), 0);
  win::SendMessageW(hwnd, 0x52D, 5, 6);  // not the model's: default processing
  EXPECT_EQ(hooked->taken, (std::vector<Heard>{{0x5502, 1, 2}, {0x52C, 3, 4}}));
  // The core's own messages still reach the core.
  const win::HWND updater = Listen(u"Software Update");
  win::SendMessageW(hwnd, WM_FIRMWARE_VERSION, 0, 0);
  Pump();
  EXPECT_EQ(HeardBy(updater), (std::vector<Heard>{{WM_FIRMWARE_VERSION, 0x0105, 1}}));
  app.ExitInstance();
}

}  // namespace
}  // namespace qm::test
