// The agents' part of the demonstration: the simulated mice, keyboard and headset (hidsim), the
// PX4HID, PW6HID, PL3HID and PB8HID agents (the last with the stand-in configuration library's call
// log) and qmsg listeners in their own processes, in a private runtime folder, with every line they
// print shown with the time since the line before.
#include "tools/demo/agent_demo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/core/key_function.h"
#include "agents/core/lighting.h"
#include "agents/core/record_io.h"
#include "agents/core/profile_store.h"
#include "agents/pb8/audio_files.h"
#include "platform/win/ini.h"
#include "platform/win/text.h"
#include "tools/demo/demo_process.h"

namespace qm::demo {

namespace {

namespace fs = std::filesystem;

// Runs a scripted demonstration of device agents against simulated devices, with every child
// process reporting through the one timeline_ member. Main starts the qmsg listeners first. It
// then runs the first mouse, second mouse, keyboard and headset scenarios in that order, each only
// while the one before returned 0, and closes the listeners whatever the outcome. Each scenario
// starts a simulator and its agent through Start, then drives them with hidsim --ctl commands and
// qmsg messages. It prints the settings the agent wrote and ends with Stop. Every environment
// variable set here with setenv is set before the child that reads it is created.
class AgentDemo {
 public:
  // root_ and programs_ keep references, so the caller's SettingsRoot and AgentDemoPrograms must
  // outlive this object; the profile view is copied into an owned string.
  AgentDemo(const SettingsRoot& root, std::u16string_view profile, const AgentDemoPrograms& programs,
            std::string runtime)
      : root_(root), profile_(profile), programs_(programs), runtime_(std::move(runtime)) {}

  // Runs a short-lived program to its end.
  int Run(const std::string& name, std::vector<std::string> argv) {
    Child child(timeline_, name, std::move(argv));
    // Up to 120 s per program; the status is returned unchanged, and WaitForAgent treats 0 as
    // success.
    const int status = child.Wait(std::chrono::seconds(120));
    // Flushed after each program, before the caller's next step.
    timeline_.Flush();
    return status;
  }
  int Sim(const std::string& socket, const std::string& command) {
    // For example, Sim("<runtime>/px4.sock", "press 5") runs hidsim --ctl <socket> "press 5",
    // passing the command as one argument and labelling the output "hidsim --ctl".
    return Run("hidsim --ctl", {programs_.hidsim, "--ctl", socket, command});
  }
  int Qmsg(std::vector<std::string> args) {
    // The label is taken before the program path is put in front. Qmsg({"send", "PX4_HID",
    // "WM_CLOSE"}) is therefore shown as "qmsg send". args.at throws std::out_of_range on an empty
    // list.
    const std::string name = "qmsg " + args.at(0);
    args.insert(args.begin(), programs_.qmsg);
    return Run(name, std::move(args));
  }
  void Settle(int milliseconds) {
    // The sleep gives the running agents time to act on the last command before the next step; the
    // flush comes after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    timeline_.Flush();
  }

  void ShowPlugState(std::u16string_view model) {
    // The cache is flushed before the read because the file is written by the agent process, not
    // by this one.
    win::FlushProfileCache();
    const std::u16string key = std::u16string(model) + u"_Plug";
    // The key for model "PX4" is "PX4_Plug". A missing value reads as -1 and prints "[Setting]
    // PX4_Plug=-1".
    const int plug = CSettingIni(root_, kPlugStateIni).GetInt(u"Setting", key, -1);
    timeline_.Print("settings", "[Setting] " + win::Utf16ToUtf8(key) + "=" + std::to_string(plug));
  }

  int Main() {
    timeline_.Heading("Starting the listeners (runtime " + runtime_ + ")");
    std::vector<std::unique_ptr<Child>> listeners;
    // Listeners start one at a time, each given 10 s to print "listening". On the first that does
    // not, Main returns 1 without running a scenario or posting WM_CLOSE.
    for (const char* title : kListeners) {
      listeners.push_back(std::make_unique<Child>(timeline_, std::string("[") + title + "]",
                                                  std::vector<std::string>{programs_.qmsg, "listen", title, "--timeout", "600000"}));
      if (!listeners.back()->WaitFor("listening", std::chrono::seconds(10))) return Fail("a listener did not start");
    }
    // Set before any agent is created, so it is already in the environment when each agent is
    // started.
    setenv("QUELLMARK_DESKTOP", "record", 1);
    // The first nonzero result stops the chain. The headset also needs a PB8HID path, the same
    // condition under which RunAgentDemo writes the headset profile.
    int result = FirstMouse();
    if (result == 0) result = SecondMouse();
    if (result == 0) result = Keyboard();
    if (result == 0 && !programs_.pb8hid.empty()) result = Headset();

    timeline_.Heading("Stopping the listeners");
    // Reached on success and failure alike. Each title gets a posted WM_CLOSE, then each listener
    // gets up to 5 s to end.
    for (const char* title : kListeners) Run("qmsg post", {programs_.qmsg, "post", title, "WM_CLOSE"});
    for (auto& listener : listeners) listener->Wait(std::chrono::seconds(5));
    timeline_.Flush();
    return result;
  }

 private:
  // Window titles the listeners take, in start order. The same list drives the WM_CLOSE posts at
  // the end, so an added title is both listened for and closed.
  static constexpr const char* kListeners[] = {"Software Update", "Quellmark_PW6_Software_Hid", "BrontellTorvelDlg",
                                               "Quellmark_Software_MainFrame"};

  // A device model's simulator and its agent, started and stopped around a scenario.
  struct Device {
    // Created first and quit last, after the agent.
    std::unique_ptr<Child> sim;
    // Created only once the simulator has printed "ready".
    std::unique_ptr<Child> agent;
  };
  // Returns nullopt on any failure, and the partly built Device is dropped with it.
  std::optional<Device> Start(const std::string& model, const std::string& socket, const std::string& agent,
                              const std::string& program, const std::string& title) {
    Device device;
    device.sim = std::make_unique<Child>(timeline_, "hidsim " + model,
                                         std::vector<std::string>{programs_.hidsim, "--model", model, "--trace", "--socket", socket});
    if (!device.sim->WaitFor("ready", std::chrono::seconds(10))) return std::nullopt;
    // Overwritten for each scenario and set before the agent is created, so it names this
    // simulator's socket, e.g. "sim:<runtime>/px4.sock".
    setenv("QUELLMARK_HID", ("sim:" + socket).c_str(), 1);
    // The agent gets only its program path, with no arguments.
    device.agent = std::make_unique<Child>(timeline_, agent, std::vector<std::string>{program});
    // The agent counts as up only once its window title answers a qmsg probe.
    if (!WaitForAgent(title)) return std::nullopt;
    return device;
  }
  // Has the simulator run `command` ("plug" or "unplug"), waits out the agent's settle time and
  // shows the plug state the agent wrote (`model`'s).
  void PlugStep(const std::string& heading, const std::string& socket, const char* command, std::u16string_view model,
                int settleMs = 3600) {
    timeline_.Heading(heading);
    Sim(socket, command);
    // The 3600 ms default is the 3 s named in the plug headings plus 600 ms; the keyboard passes
    // 7200 to cover its layout read too.
    Settle(settleMs);
    ShowPlugState(model);
  }
  // Unplugs the device, shows the plug state the agent wrote (`model`'s), then stops the agent.
  void UnplugAndStop(Device& device, const std::string& socket, const std::string& title, std::u16string_view model,
                     const std::string& what) {
    PlugStep("Unplugging the " + what, socket, "unplug", model);
    // Stop's headings follow the unplug step's output.
    Stop(device, socket, title);
  }

  void Stop(Device& device, const std::string& socket, const std::string& title) {
    timeline_.Heading("Stopping: WM_CLOSE to the agent (as the updater does), then the simulator");
    // The agent is closed first while its simulator still runs. Both waits are bounded (10 s, then
    // 5 s) and their results ignored.
    Qmsg({"send", title, "WM_CLOSE"});
    device.agent->Wait(std::chrono::seconds(10));
    Sim(socket, "quit");
    device.sim->Wait(std::chrono::seconds(5));
    timeline_.Flush();
  }

  int FirstMouse() {
    const std::string socket = runtime_ + "/px4.sock";
    timeline_.Heading("Starting the simulated first mouse and PX4HID");
    std::optional<Device> device = Start("px4", socket, "PX4HID", programs_.px4hid, "PX4_HID");
    if (!device) return Fail("the first mouse or PX4HID did not come up");
    // Read before any plug command, so it shows the 0 that RunAgentDemo wrote unless the agent has
    // already changed it.
    ShowPlugState(u"PX4");

    PlugStep("Plugging the mouse: 0x07 goes out, then after 3 s the plug state and the notices", socket, "plug", u"PX4");

    timeline_.Heading("The updater's firmware-version request (answered to \"Software Update\")");
    Qmsg({"post", "PX4_HID", "0x518"});
    Settle(300);

    timeline_.Heading("WM_AGENT_APPLY_PROFILE (0x50F): the whole profile, then the notice to the main frame");
    // The settle and the state command after each profile message put the simulator's report right
    // after that message's output.
    Qmsg({"send", "PX4_HID", "0x50F", "0", "0", "--timeout", "120000"});
    Settle(200);
    Sim(socket, "state");

    timeline_.Heading("WM_AGENT_LOAD_PROFILE (0x504): the linked lighting effect");
    Qmsg({"send", "PX4_HID", "0x504", "0", "0", "--timeout", "60000"});
    Sim(socket, "state");

    timeline_.Heading("Pressing the text, program and web-page buttons (the agent's desktop is recorded)");
    // Button 7 is the launch record AddLaunchRecord writes with KeyID 7; 5 and 6 are the buttons
    // the heading names.
    Sim(socket, "press 5");
    Sim(socket, "press 7");
    Sim(socket, "press 6");
    // 500 ms lets the presses act before the unplug heading.
    Settle(500);

    UnplugAndStop(*device, socket, "PX4_HID", u"PX4", "mouse");
    return 0;
  }

  int SecondMouse() {
    const std::string socket = runtime_ + "/pw6.sock";
    timeline_.Heading("Starting the simulated second mouse and PW6HID: 264-byte pages, read back and patched");
    std::optional<Device> device = Start("pw6", socket, "PW6HID", programs_.pw6hid, "PW6_HID");
    if (!device) return Fail("the second mouse or PW6HID did not come up");

    PlugStep("Plugging the second mouse: 0x07 goes out, then after 3 s the plug state and the notices", socket, "plug",
             u"PW6");

    timeline_.Heading("WM_AGENT_APPLY_PROFILE (0x50F): reset, each bound button with its macro and settings page, lighting, settings");
    Qmsg({"send", "PW6_HID", "0x50F", "0", "0", "--timeout", "120000"});
    Settle(200);
    Sim(socket, "state");

    // The first mouse took the linked effect; from here the profile's own lighting counts.
    SetLinkedEffectSynchronized(0);
    timeline_.Heading("WM_AGENT_LOAD_PROFILE (0x504) with lighting (wParam 1) and button 4 (lParam 3), the effect not synchronised");
    // Arguments go to qmsg as strings: message, wParam "1", lParam "3", then its timeout option.
    Qmsg({"send", "PW6_HID", "0x504", "1", "3", "--timeout", "60000"});
    Sim(socket, "state");

    timeline_.Heading("WM_AGENT_LOAD_PROFILE (0x504) without lighting and without a button (0, -1): the settings page only");
    Qmsg({"send", "PW6_HID", "0x504", "0", "-1", "--timeout", "60000"});
    Sim(socket, "state");

    timeline_.Heading("Pressing the text button (2), the web-page button (4) and volume up (5, the mouse's own); the device event");
    // Buttons 2, 4 and 5 are the KeyIDs of the Greeting, Support and Louder records in
    // AddSecondMouseProfile; the macro on 3 and the key on 9 are not pressed.
    Sim(socket, "press 2");
    Sim(socket, "press 4");
    Sim(socket, "press 5");
    Sim(socket, "event");
    Settle(500);

    timeline_.Heading("A read that fails: the settings page is not written back");
    // Sent just before the load message, with no state report after it; the scenario goes straight
    // to unplugging.
    Sim(socket, "fail-read");
    Qmsg({"send", "PW6_HID", "0x504", "0", "-1", "--timeout", "60000"});

    UnplugAndStop(*device, socket, "PW6_HID", u"PW6", "second mouse");
    return 0;
  }

  int Keyboard() {
    const std::string socket = runtime_ + "/pl3.sock";
    timeline_.Heading("Starting the simulated keyboard and PL3HID: on-board profiles, both key layers, lighting pages");
    std::optional<Device> device = Start("pl3", socket, "PL3HID", programs_.pl3hid, "PL3_HID");
    if (!device) return Fail("the keyboard or PL3HID did not come up");
    // Sent before the plug, so the layout read that follows plugging finds it.
    Sim(socket, "language 1");

    PlugStep("Plugging the keyboard: the plug notices, then the layout read and published (Spanish) to the configuration window",
             socket, "plug", u"PL3", 7200);
    // Read after the 7200 ms plug step, so the layout the agent wrote is in the file.
    ShowProfileLayout();

    // The same apply message is sent twice, first with Synchronize 1 and then 0, so the two state
    // reports differ only by that setting.
    SetLinkedEffectSynchronized(1);
    timeline_.Heading("WM_AGENT_APPLY_PROFILE (0x50F) for on-board profile 1, the linked effect synchronised: select, keys, macros, lighting, the notice, then the shared effect");
    Qmsg({"send", "PL3_HID", "0x50F", "0", "0", "--timeout", "120000"});
    Settle(200);
    Sim(socket, "state");

    SetLinkedEffectSynchronized(0);
    timeline_.Heading("WM_AGENT_APPLY_PROFILE (0x50F) again, the linked effect not synchronised: the keyboard's own lighting stays");
    Qmsg({"send", "PL3_HID", "0x50F", "0", "0", "--timeout", "120000"});
    Settle(200);
    Sim(socket, "state");

    timeline_.Heading("Pressing Q (its web address opens, \"http://\" put in front), then profile 2 chosen on the keyboard");
    // 39 is kQ in AddKeyboardProfile, the key holding the web address written without its scheme.
    Sim(socket, "press 39");
    Sim(socket, "profile 2");
    Settle(500);

    UnplugAndStop(*device, socket, "PL3_HID", u"PL3", "keyboard");
    return 0;
  }

  void ShowProfileLayout() {
    win::FlushProfileCache();
    // Same file as the plug state, section Profile; "(none)" is printed when the value is absent.
    const std::u16string layout = CSettingIni(root_, kPlugStateIni).GetString(u"Profile", u"ProfileLayout", u"(none)");
    timeline_.Print("settings", "[Profile] ProfileLayout=" + win::Utf16ToUtf8(layout));
  }

  int Headset() {
    const std::string socket = runtime_ + "/pb8.sock";
    // The log path is stored and exported before Start, so the agent created there receives it and
    // PrintLibraryLog reads the same file.
    libraryLog_ = runtime_ + "/zebrill.log";
    setenv("QUELLMARK_ZEBRILL_LOG", libraryLog_.c_str(), 1);
    timeline_.Heading("Starting the simulated headset and PB8HID: the configuration library (the stand-in Zebrill.dll) "
                      "is loaded from SDK/x86/vista/ beside the agent, and the headset's devices found");
    std::optional<Device> device = Start("pb8", socket, "PB8HID", programs_.pb8hid, "PB8_HID");
    if (!device) return Fail("the headset or PB8HID did not come up");
    // The first print shows the library calls made while the agent was starting.
    PrintLibraryLog();

    PlugStep("Plugging the headset: after 3 s the plug state and the notices (device kind 0)", socket, "plug", u"PB8");

    timeline_.Heading("WM_AGENT_APPLY_PROFILE (0x50F): the lighting reports, the equaliser on with its ten sliders from the "
                      "active EQ profile, the microphone file (created with its defaults), the notice to the main frame");
    Qmsg({"send", "PB8_HID", "0x50F", "0", "0", "--timeout", "60000"});
    Settle(200);
    Sim(socket, "state");
    PrintLibraryLog();
    ShowMicrophoneFile();

    timeline_.Heading("WM_AGENT_SET_EQ (0x52C): slider 3 to 25 (the library gets 20 - 25)");
    Qmsg({"send", "PB8_HID", "0x52C", "3", "25"});
    PrintLibraryLog();

    timeline_.Heading("WM_AGENT_SET_VOICE_EFFECT (0x530): voice effect 2 (selection 1), then 5 (voice effect and echo off)");
    Qmsg({"send", "PB8_HID", "0x530", "0", "2"});
    Qmsg({"send", "PB8_HID", "0x530", "0", "5"});
    PrintLibraryLog();

    timeline_.Heading("WM_AGENT_RESET_DEVICE (0x50E): the reset command, the equaliser on and all ten sliders again");
    Qmsg({"send", "PB8_HID", "0x50E", "0", "0", "--timeout", "60000"});
    Sim(socket, "state");
    PrintLibraryLog();

    PlugStep("Unplugging the headset; a lighting request while it is gone is dropped (the lighting view stays)", socket,
             "unplug", u"PB8");
    Qmsg({"send", "PB8_HID", "0x504", "0", "0", "--timeout", "60000"});
    Sim(socket, "state");
    Stop(*device, socket, "PB8_HID");
    return 0;
  }

  // The library's calls since the last time, one line each.
  void PrintLibraryLog() {
    // Waits 100 ms first, giving the library time to append its lines.
    Settle(100);
    std::ifstream in(libraryLog_);
    std::string line;
    for (size_t n = 0; std::getline(in, line); ++n) {
      if (n >= libraryLines_) timeline_.Print("Zebrill", line);
      libraryLines_ = std::max(libraryLines_, n + 1);
    }
    timeline_.Flush();
  }

  void ShowMicrophoneFile() {
    win::FlushProfileCache();
    const std::optional<std::u16string> file = MicrophoneFile(profile_, u"PB8");
    // No microphone file location for the profile means nothing is printed.
    if (!file) return;
    pb8::MICROPHONE_DATA microphone;
    pb8::ReadMicrophoneIni(root_, microphone, *file);
    timeline_.Print("settings", "Microphone.ini: MicValue=" + std::to_string(microphone.MicValue) +
                                    " MicSampling=" + std::to_string(microphone.MicSampling) +
                                    " MicEcho=" + std::to_string(microphone.MicEcho) +
                                    " MicSpecial=" + std::to_string(microphone.MicSpecial));
    timeline_.Flush();
  }

  void SetLinkedEffectSynchronized(int value) {
    // The folder belongs to the linked model (g_modelCodes[kLinkModel]), not the scenario's model;
    // if there is none, nothing changes.
    const std::optional<std::u16string> link = LightingFolder(profile_, g_modelCodes[kLinkModel]);
    if (!link) return;
    std::vector<std::u16string> files;
    ListIniFiles(root_, files, *link, u".ini", 0);
    for (const std::u16string& file : files) {
      // Each .ini file listed gets [SETTING] Synchronize=value; an empty folder changes nothing.
      CSettingIni(root_, FileInFolder(*link, file)).WriteInt(u"SETTING", u"Synchronize", value);
    }
  }

  bool WaitForAgent(const std::string& title) {
    // Up to 100 probes, each a qmsg send of message 0 with "--timeout 1000", waited at most 5 s.
    // An exit status of 0 means the window answered; otherwise 100 ms pass before the next try.
    for (int i = 0; i < 100; ++i) {
      Child probe(timeline_, "qmsg probe", {programs_.qmsg, "send", title, "0", "--timeout", "1000"});
      if (probe.Wait(std::chrono::seconds(5)) == 0) return true;
      Settle(100);
    }
    return false;
  }
  int Fail(const char* why) {
    // The timeline is flushed before the message goes to stderr. The 1 returned lets a scenario
    // hand it straight back to Main.
    timeline_.Flush();
    std::fprintf(stderr, "demo: %s\n", why);
    return 1;
  }

  const SettingsRoot& root_;
  const std::u16string profile_;
  const AgentDemoPrograms& programs_;
  const std::string runtime_;
  Timeline timeline_;
  // Empty until Headset sets it.
  std::string libraryLog_;
  // Count of log lines already printed; it only grows.
  size_t libraryLines_ = 0;
};

// Each key pressed, held `holdMs` and released, as the macro's event words from word 0 on.
void SetTypedMacro(KEY_FUNCTION_DATA& macro, std::initializer_list<uint8_t> keys, uint16_t holdMs) {
  // Runs across keys, so two keys fill words 0 to 5. Words past the last key are left as they
  // were.
  size_t word = 0;
  for (uint8_t key : keys) {
    // Three words per key, in order: press, hold of holdMs, release.
    for (const MacroEvent event : {MacroEvent{2, key, 0}, MacroEvent{0, 0, holdMs}, MacroEvent{1, key, 0}}) {
      // Word n goes to entry n / kMacroWordsPerEntry at position n % kMacroWordsPerEntry, so a
      // sequence may span entries.
      SetMacroWord(macro, word / kMacroWordsPerEntry, word % kMacroWordsPerEntry, event.ToWord());
      ++word;
    }
  }
}

// A lighting file's name and mode, enabled.
void WriteEnabledLighting(const CSettingIni& ini, std::u16string_view name, int32_t mode) {
  ini.WriteString(u"SETTING", u"Name", name);
  ini.WriteInt(u"SETTING", u"Mode", mode);
  // 1 marks the lighting file enabled.
  ini.WriteInt(u"SETTING", u"IsEnble", 1);
}

// A program launch on a button of its own, for the press below.
void AddLaunchRecord(const SettingsRoot& root, std::u16string_view profile) {
  const std::optional<std::u16string> customize = CustomizeFolder(profile, u"PX4");
  // If there is no customize folder for PX4, no record is written.
  if (!customize) return;
  KEY_FUNCTION_DATA launch;
  launch.Menu = kKeyFunctionLaunch;
  launch.FuncName = u"Notes";
  launch.ProgramPath = u"/usr/bin/gnome-text-editor";
  // 7 is the button FirstMouse presses with "press 7"; RestoreID is set to the same value.
  launch.KeyID = 7;
  launch.RestoreID = 7;
  WriteKeyFunctionIni(root, launch, FileInFolder(*customize, u"Notes"));
}

// The second mouse's part of the sample profile: a text, a web page, a recorded macro, a key on
// button 9 (which the mouse takes as a macro), volume up, performance and an enabled lighting file.
void AddSecondMouseProfile(const SettingsRoot& root, std::u16string_view profile) {
  constexpr std::u16string_view kModel = u"PW6";
  const std::optional<std::u16string> customize = CustomizeFolder(profile, kModel);
  const std::optional<std::u16string> lighting = LightingFolder(profile, kModel);
  const std::optional<std::u16string> performance = PerformanceFile(profile, kModel);
  // All three locations are required; if any is missing, none of this model's files are written.
  if (!customize || !lighting || !performance) return;
  CreateFolderIfMissing(root, *customize);
  // Sets KeyID and RestoreID to the same button; fields not set here keep KEY_FUNCTION_DATA's
  // defaults.
  auto record = [&](std::u16string_view name, uint8_t menu, uint8_t subMenu, int32_t button) {
    KEY_FUNCTION_DATA r;
    r.Menu = menu;
    r.SubMenu = subMenu;
    r.FuncName = name;
    r.KeyID = button;
    r.RestoreID = button;
    return r;
  };
  KEY_FUNCTION_DATA text = record(u"Greeting", kKeyFunctionText, 0, 2);
  text.TextStr = u"Hello from the second mouse";
  WriteKeyFunctionIni(root, text, FileInFolder(*customize, u"Greeting"));
  KEY_FUNCTION_DATA macro = record(u"Hi", kKeyFunctionMacro, 0, 3);
  SetTypedMacro(macro, {0x0B, 0x0C}, 60);  // h i
  WriteKeyFunctionIni(root, macro, FileInFolder(*customize, u"Hi"));
  KEY_FUNCTION_DATA web = record(u"Support", kKeyFunctionLaunch, 0, 4);
  web.Website = 1;
  web.WebPath = u"https://quellmark.example/support";
  WriteKeyFunctionIni(root, web, FileInFolder(*customize, u"Support"));
  WriteKeyFunctionIni(root, record(u"Louder", kKeyFunctionMedia, 0, 5), FileInFolder(*customize, u"Louder"));
  // Key records carry the key in SubMenu (0x41 here); the button is 9.
  WriteKeyFunctionIni(root, record(u"Key A", kKeyFunctionKey, 0x41, 9), FileInFolder(*customize, u"Key A"));

  CSettingIni perf(root, *performance);
  perf.WriteInt(u"SETTING", u"DPI_0_X", 12);
  perf.WriteInt(u"SETTING", u"DPI_1_X", 24);
  perf.WriteInt(u"SETTING", u"DPI_2_X", 48);
  perf.WriteInt(u"SETTING", u"mPollingRate", 3);

  CreateFolderIfMissing(root, *lighting);
  DEVICE_LIGHTING_DATA device{};
  InitDeviceLightingDefaults(device, 2);
  // The count 3 matches the three colours put in ColorAdded[1]; slot 1 is the only slot edited
  // after the defaults for 2.
  device.ColorCount[1] = 3;
  device.ColorAdded[1] = {0x0000FF, 0x00FF00, 0xFF0000};
  CSettingIni ini(root, FileInFolder(*lighting, u"Breathing"));
  WriteEnabledLighting(ini, u"Breathing", 2);
  // Whole arrays are written, so the slots left at their defaults are stored too.
  WriteStructField(ini, u"SETTING", u"ColorAdded", device.ColorAdded);
  WriteStructField(ini, u"SETTING", u"ColorCount", device.ColorCount);
  WriteStructField(ini, u"SETTING", u"Speed", device.Speed);
}

// The keyboard's part of the sample profile: a web address on Q (without its scheme), a macro on
// Esc, mute on Fn+F1, its keyboard settings, and a lighting file with a light bar of three colours,
// a strip of five, all keys in one colour and W, A, S, D in red.
void AddKeyboardProfile(const SettingsRoot& root, std::u16string_view profile) {
  constexpr std::u16string_view kModel = u"PL3";
  const std::optional<std::u16string> customize = CustomizeFolder(profile, kModel);
  const std::optional<std::u16string> lighting = LightingFolder(profile, kModel);
  const std::optional<std::u16string> performance = PerformanceFile(profile, kModel);
  if (!customize || !lighting || !performance) return;
  CreateFolderIfMissing(root, *customize);
  // Unlike the mouse's lambda, this one sets Fn and leaves RestoreID at its default.
  auto record = [&](std::u16string_view name, uint8_t menu, uint8_t subMenu, int32_t keyId, int32_t fn) {
    KEY_FUNCTION_DATA r;
    r.Menu = menu;
    r.SubMenu = subMenu;
    r.FuncName = name;
    r.KeyID = keyId;
    r.Fn = fn;
    return r;
  };
  // Key ids the records use; kQ is the 39 that Keyboard presses.
  constexpr int32_t kEsc = 1, kF1 = 2, kQ = 39;
  KEY_FUNCTION_DATA web = record(u"Keyboard page", kKeyFunctionLaunch, 0, kQ, 0);
  web.Website = 1;
  web.WebPath = u"quellmark.example/keyboard";
  WriteKeyFunctionIni(root, web, FileInFolder(*customize, u"Keyboard page"));
  KEY_FUNCTION_DATA macro = record(u"Ok", kKeyFunctionMacro, 0, kEsc, 0);
  SetTypedMacro(macro, {0x12, 0x0E}, 40);  // o k
  WriteKeyFunctionIni(root, macro, FileInFolder(*customize, u"Ok"));
  // Mute is a media record with SubMenu 2 on F1 with Fn 1.
  WriteKeyFunctionIni(root, record(u"Mute", kKeyFunctionMedia, 2, kF1, 1), FileInFolder(*customize, u"Mute"));

  CSettingIni perf(root, *performance);
  perf.WriteInt(u"SETTING", u"RepeatDelay", 20);
  perf.WriteInt(u"SETTING", u"N_KEY", 1);

  CreateFolderIfMissing(root, *lighting);
  LIGHTING_EFFECT_DATA effect{};
  InitLightingEffectDefaults(effect);
  // Each ColorCount matches the colours set in its slot: 3 in slot 0 and 5 in slot 2.
  effect.ColorCount[0] = 3;
  effect.ColorAdded[0] = {0x0000FF, 0x00FF00, 0xFF0000};
  effect.ColorCount[2] = 5;
  effect.ColorAdded[2] = {0x0000FF, 0x0080FF, 0x00FFFF, 0x00FF00, 0xFF0000};
  effect.ColorAdded[9][0] = 0x402010;
  LIGHTING_ZONE_DATA& wasd = effect.zones[0];
  wasd.Color = 0x0000FF;
  wasd.Effect = 1;
  // Marks positions 39, 59, 60 and 61 in zone 0's button array; each int is cast to size_t to
  // index it.
  for (int32_t position : {39, 59, 60, 61}) wasd.button[static_cast<size_t>(position)] = 1;  // W A S D
  CSettingIni ini(root, FileInFolder(*lighting, u"Gradient"));
  WriteEnabledLighting(ini, u"Gradient", 2);
  WriteStructField(ini, u"SETTING", u"ColorAdded", effect.ColorAdded);
  WriteStructField(ini, u"SETTING", u"ColorCount", effect.ColorCount);
  WriteStructField(ini, u"SETTING", u"Brightness", effect.Brightness);
  WriteStructField(ini, u"SETTING", u"Speed", effect.Speed);
  // The zone goes into its own section, Zones_Data_0, apart from SETTING.
  ini.WriteInt(u"Zones_Data_0", u"Color", wasd.Color);
  ini.WriteInt(u"Zones_Data_0", u"Effect", wasd.Effect);
  WriteStructField(ini, u"Zones_Data_0", u"button", wasd.button);
}

// The headset's part of the sample profile: an enabled lighting file (mode 3, four colours, fast,
// reversed) and an enabled equaliser profile of its own values beside a disabled preset one; no
// microphone file, so the agent creates it.
void AddHeadsetProfile(const SettingsRoot& root, std::u16string_view profile) {
  constexpr std::u16string_view kModel = u"PB8";
  const std::optional<std::u16string> lighting = LightingFolder(profile, kModel);
  const std::optional<std::u16string> eq = EqProfileFolder(profile, kModel);
  if (!lighting || !eq) return;
  CreateFolderIfMissing(root, *lighting);
  DEVICE_LIGHTING_DATA device{};
  InitDeviceLightingDefaults(device, 0);
  // Only slot 2 is edited after the defaults for 0: four colours with the count 4 to match, speed
  // 2 and direction 1.
  device.ColorCount[2] = 4;
  device.ColorAdded[2] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF};
  device.Speed[2] = 2;
  device.Direction[2] = 1;
  CSettingIni ini(root, FileInFolder(*lighting, u"Wave"));
  WriteEnabledLighting(ini, u"Wave", 3);
  WriteStructField(ini, u"SETTING", u"ColorAdded", device.ColorAdded);
  WriteStructField(ini, u"SETTING", u"ColorCount", device.ColorCount);
  WriteStructField(ini, u"SETTING", u"Speed", device.Speed);
  WriteStructField(ini, u"SETTING", u"Direction", device.Direction);

  CreateFolderIfMissing(root, *eq);
  // Two EQ files: this one disabled (IsEQEnble 0), the next enabled with its own ten values.
  CSettingIni preset(root, FileInFolder(*eq, u"A Rock"));
  preset.WriteString(u"SETTING", u"Name", u"Rock");
  preset.WriteInt(u"SETTING", u"EQFunction", 3);
  preset.WriteInt(u"SETTING", u"IsEQEnble", 0);
  CSettingIni own(root, FileInFolder(*eq, u"B Bass"));
  own.WriteString(u"SETTING", u"Name", u"Bass");
  own.WriteInt(u"SETTING", u"EQFunction", 7);
  own.WriteInt(u"SETTING", u"IsEQEnble", 1);
  const int32_t values[] = {28, 26, 24, 22, 20, 20, 19, 18, 18, 17};
  // Keys EQValue1 to EQValue10 take values[0] to values[9], e.g. n = 10 gives "EQValue10"=17. The
  // decimal digits are widened one char at a time, which holds because they are ASCII.
  for (int n = 1; n <= 10; ++n) {
    const std::string digits = std::to_string(n);
    own.WriteInt(u"SETTING", u"EQValue" + std::u16string(digits.begin(), digits.end()), values[n - 1]);
  }
}

}  // namespace

int RunAgentDemo(const SettingsRoot& root, std::u16string_view profile, const AgentDemoPrograms& programs,
                 const std::string& scratch) {
  const std::string runtime = scratch + "/run";
  // create_directories throws std::filesystem::error on failure. The permissions then replace any
  // others with read, write and search for the owner only.
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // Exported before any child process is created.
  setenv("QUELLMARK_RUNTIME", runtime.c_str(), 1);
  setenv("QUELLMARK_REGISTRY", (scratch + "/registry").c_str(), 1);
  // The sample profile is complete before any agent starts.
  AddLaunchRecord(root, profile);
  AddSecondMouseProfile(root, profile);
  AddKeyboardProfile(root, profile);
  if (!programs.pb8hid.empty()) AddHeadsetProfile(root, profile);
  // Unplugged until the simulator says otherwise, so the agents' changes show.
  WritePlugState(root, u"PX4", 0);
  WritePlugState(root, u"PW6", 0);
  WritePlugState(root, u"PL3", 0);
  WritePlugState(root, u"PB8", 0);
  // The runtime path is copied into the demo.
  AgentDemo demo(root, profile, programs, runtime);
  return demo.Main();
}

}  // namespace qm::demo
