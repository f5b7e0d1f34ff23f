/*
 * Runs the main frame under Xvfb and drives it with window messages. Prepare copies the frame and
 * page programs into scratch, writes the skin, the XML files and each device's config.ini, and
 * points the runtime and registry folders into scratch. Main then seeds two devices with qmreg and
 * starts Xvfb, a qmsg listener named as the agent, and the frame. It posts show, plug and two
 * close messages, taking screenshots and replaying the page log between steps. Every helper and
 * output line goes through one Timeline. The result is 0 when skipped or finished and 1 at the
 * first failure.
 */
#include "tools/demo/frame_demo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/win/desktop_linux/x11_window.h"
#include "platform/win/graphics.h"
#include "platform/win/text.h"
#include "tools/demo/demo_process.h"

namespace qm::demo {

namespace {

namespace fs = std::filesystem;

// The window name that qmsg posts to and that the X capture looks for.
constexpr const char* kFrameTitle = "Quellmark_Software_MainFrame";
// Used both as the listener's window name and as HID_WINDOW_NAME in FrameStrings.xml, so what the
// frame sends to its agent reaches the listener.
constexpr const char* kAgentTitle = "PX4_HID";
// The device keys hold each device's install values; the user keys below hold its DevicePlug flag.
constexpr const char* kDeviceKey = "HKLM\\SOFTWARE\\Brontell\\GamingDevice\\Quellmark\\";
constexpr const char* kUserKey = "HKCU\\SOFTWARE\\Brontell\\GamingDevice\\Quellmark\\";

// The sample skin: a dark rounded plate with a notch on a white ground; white is cut away.
std::string SkinPicture(int32_t width, int32_t height) {
  // Four bytes per pixel, all set to 0xFF, so every untouched pixel stays white; plate pixels get
  // 0x2A, 0x24 and 0x22 in their first three bytes and keep 0xFF in the fourth.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0xFF);
  const double radius = 36;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      // Clamping the pixel centre into the rectangle inset by the radius gives its nearest point;
      // a distance greater than the radius lies outside a rounded corner. For example, in 480x300
      // the pixel (0,0) has centre (0.5,0.5), which clamps to (36,36) at a distance of about 50.2,
      // so it is cut.
      const double cx = std::clamp<double>(x + 0.5, radius, width - radius);
      const double cy = std::clamp<double>(y + 0.5, radius, height - radius);
      const bool corner = std::hypot(x + 0.5 - cx, y + 0.5 - cy) > radius;
      // The notch is the bottom 24 rows, for x from 181 to 299 when the width is 480.
      const bool notch = y >= height - 24 && x > width / 2 - 60 && x < width / 2 + 60;
      if (corner || notch) continue;
      uint8_t* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
      p[0] = 0x2A;
      p[1] = 0x24;
      p[2] = 0x22;
    }
  win::HBITMAP bitmap = win::CreateBitmap32(width, height);
  win::SetBitmapBits32(bitmap, pixels);
  // These bytes are what Prepare writes to skins/skin.bmp, the file that BK_MASK names.
  std::string bytes = win::EncodeBmp24(bitmap);
  win::DeleteObject(bitmap);
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  // Without an error_code, create_directories throws if the folder cannot be made.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class FrameDemo {
 public:
  FrameDemo(const FrameDemoPrograms& programs, fs::path scratch, fs::path output)
      : programs_(programs), scratch_(std::move(scratch)), output_(std::move(output)) {}

  int Main() {
    // Without Xvfb, the part is skipped and returns 0, so the parts after it still run.
    if (!fs::exists("/usr/bin/Xvfb")) {
      timeline_.Heading("The main frame: skipped (Xvfb is not installed)");
      return 0;
    }
    Prepare();
    timeline_.Heading("Seeding the registry with two installed devices (qmreg)");
    for (const char* device : {"PX4", "PW6"}) {
      const std::string key = std::string(kDeviceKey) + device;
      Reg({"set", key, "Dll", "sz", "Setting.dll"});
      Reg({"set", key, "Name", "sz", std::string("Quellmark ") + device});
      // Points at the page folder that Prepare filled for that device.
      Reg({"set", key, "Path", "sz", (scratch_ / "pages" / device).string()});
      Reg({"set", key, "DeviceType", "sz", "Mouse"});
      Reg({"set", key, "Software Version", "sz", "1.0.0"});
      Reg({"set", std::string(kUserKey) + device, "DevicePlug", "sz", "1"});
    }
    Reg({"get", std::string(kDeviceKey) + "PX4"});

    timeline_.Heading("Starting Xvfb, a listener as the agent \"" + std::string(kAgentTitle) + "\" and the frame");
    if (!StartX()) return Fail("Xvfb did not start");
    // The listener must be listening before the frame starts, since the frame talks to the agent's
    // window name.
    auto listener = std::make_unique<Child>(timeline_, std::string("[") + kAgentTitle + "]",
                                            std::vector<std::string>{programs_.qmsg, "listen", kAgentTitle, "--timeout", "600000"});
    if (!listener->WaitFor("listening", std::chrono::seconds(10))) return Fail("the listener did not start");
    // Set in this process before the frame is spawned, so the frame inherits them through environ;
    // Xvfb and the listener, started earlier, did not get them.
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("QUELLMARK_FRAME_SNAPSHOT", (output_ / "frame-headless.png").c_str(), 1);
    setenv("QUELLMARK_PAGE_LOG", (scratch_ / "page.log").c_str(), 1);
    // Runs the copy in scratch/frame, beside Setting.dll and the XML files that Prepare wrote.
    auto frame = std::make_unique<Child>(timeline_, "frame", std::vector<std::string>{(scratch_ / "frame" / "Quellmark VOX Software").string()});
    // On a failed return, the listener and frame Child destructors wait up to five seconds each,
    // then terminate the processes.
    if (!WaitForFrame()) return Fail("the frame did not come up");
    ShowPageLog();

    timeline_.Heading("WM_FRAME_SHOW (0x6000): the frame shows itself and tells the agent");
    Qmsg({"post", kFrameTitle, "0x6000"});
    Settle(1500);
    const fs::path x11 = output_ / "frame-x11.png";
    if (win::CaptureX11WindowPng(display_, kFrameTitle, win::Utf8ToUtf16(x11.string())))
      timeline_.Print("demo", "screenshot from the X server: " + x11.string());
    else
      timeline_.Print("demo", "no screenshot from the X server");
    if (fs::exists(output_ / "frame-headless.png"))
      timeline_.Print("demo", "the frame's own snapshot (clipped by its region): " + (output_ / "frame-headless.png").string());
    ShowPageLog();

    timeline_.Heading("PX4 is unplugged: WM_DEVICE_PLUG (0x5401) switches the page to PW6");
    // The unplug is written to the device's config.ini and to both DevicePlug values before the
    // message is posted.
    WriteConfig("PX4", 0);
    Reg({"set", std::string(kUserKey) + "PX4", "DevicePlug", "sz", "0"});
    Reg({"set", std::string(kUserKey) + "PW6", "DevicePlug", "sz", "1"});
    Qmsg({"post", kFrameTitle, "0x5401", "3", "0"});
    Settle(1000);
    ShowPageLog();

    timeline_.Heading("A user's close (WM_CLOSE, lParam 0) hides the frame and tells the agent");
    Qmsg({"post", kFrameTitle, "WM_CLOSE", "0", "0"});
    Settle(1000);

    timeline_.Heading("The updater's close (WM_CLOSE, lParam 1) ends the frame; then the listener and Xvfb");
    Qmsg({"post", kFrameTitle, "WM_CLOSE", "0", "1"});
    // A close with lParam 1 ends the frame; if it has not ended after ten seconds, Wait terminates
    // it.
    frame->Wait(std::chrono::seconds(10));
    ShowPageLog();
    Qmsg({"post", kAgentTitle, "WM_CLOSE"});
    listener->Wait(std::chrono::seconds(5));
    // The destructor also calls StopX, which does nothing once xvfb_ has been reset.
    StopX();
    return 0;
  }

  ~FrameDemo() { StopX(); }

 private:
  void Prepare() {
    const fs::path folder = scratch_ / "frame";
    fs::create_directories(folder);
    fs::create_directories(output_);
    fs::copy_file(programs_.frame, folder / "Quellmark VOX Software", fs::copy_options::overwrite_existing);
    fs::copy_file(programs_.page, folder / "Setting.dll", fs::copy_options::overwrite_existing);
    for (const char* device : {"PX4", "PW6"}) {
      fs::create_directories(scratch_ / "pages" / device);
      fs::copy_file(programs_.page, scratch_ / "pages" / device / "Setting.dll", fs::copy_options::overwrite_existing);
      WriteConfig(device, 1);
    }
    WriteFile(folder / "FrameSkins.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Skins>\n  <BASE><BK_MASK>skin.bmp</BK_MASK></BASE>\n"
              "  <DEBUG><DEBUG_NAME>PX4</DEBUG_NAME></DEBUG>\n</Skins>\n");
    WriteFile(folder / "FrameButtons.xml", "<Buttons/>\n");
    WriteFile(folder / "FrameStrings.xml",
              std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Strings>\n  <MAIN><HID_WINDOW_NAME>") + kAgentTitle +
                  "</HID_WINDOW_NAME></MAIN>\n  <TRAYICON><OPEN>Open</OPEN><EXIT>Exit</EXIT></TRAYICON>\n</Strings>\n");
    WriteFile(folder / "skins" / "skin.bmp", SkinPicture(480, 300));
    setenv("QUELLMARK_RUNTIME", (scratch_ / "frame-runtime").c_str(), 1);
    setenv("QUELLMARK_REGISTRY", (scratch_ / "frame-registry").c_str(), 1);
  }

  // The device pages keep each device's "config.ini"; the frame's next and previous scans read its Plug.
  void WriteConfig(const char* device, int plug) {
    // APPDATA is the per-run folder that main sets; when it is unset, the file goes under scratch
    // instead.
    const char* appData = std::getenv("APPDATA");
    WriteFile(fs::path(appData ? appData : scratch_.c_str()) / "Kalden" / device / "config.ini",
              "[Setting]\r\nFWVersion=1.02\r\nPlug=" + std::to_string(plug) + "\r\n");
  }

  bool StartX() {
    // Tries display numbers from 90 + pid % 500, in steps of 499 below 1000, so at most two; for
    // example, pid 1234 gives 324, then 823. A number whose socket or lock file already exists is
    // skipped.
    for (int n = 90 + getpid() % 500; n < 1000; n += 499) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      display_ = ":" + std::to_string(n);
      xvfb_ = std::make_unique<Child>(timeline_, "Xvfb", std::vector<std::string>{"/usr/bin/Xvfb", display_, "-screen", "0",
                                                                                  "1280x800x24", "-nolisten", "tcp"});
      // Waits for the socket through up to 100 checks, 50 ms apart, then stops this Xvfb and tries
      // the next number.
      for (int i = 0; i < 100; ++i) {
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
          Settle(200);
          timeline_.Print("demo", "Xvfb serves display " + display_);
          return true;
        }
        Settle(50);
      }
      StopX();
    }
    return false;
  }

  void StopX() {
    if (!xvfb_) return;
    xvfb_->Terminate();
    xvfb_.reset();
  }

  // Each probe is a qmsg send with a one-second timeout; an exit status of 0 means the frame's
  // window answered. There are up to 100 probes, 100 ms apart.
  bool WaitForFrame() {
    for (int i = 0; i < 100; ++i) {
      Child probe(timeline_, "qmsg probe", {programs_.qmsg, "send", kFrameTitle, "0", "--timeout", "1000"});
      if (probe.Wait(std::chrono::seconds(5)) == 0) return true;
      Settle(100);
    }
    return false;
  }

  void ShowPageLog() {
    // The page writes this log to the file named by QUELLMARK_PAGE_LOG. Lines about
    // DllPreTranslateMessage are dropped, and the file is removed so the next call shows only
    // newer lines.
    std::ifstream in(scratch_ / "page.log");
    for (std::string line; std::getline(in, line);) {
      if (line.find("DllPreTranslateMessage") != std::string::npos) continue;
      timeline_.Print("page", line);
    }
    in.close();
    fs::remove(scratch_ / "page.log");
  }

  // Runs one helper to its end, for up to 60 s, and returns its exit status or -1. Reg and Qmsg
  // put the program path first and name the timeline entry after the subcommand, for example
  // "qmreg set".
  int Run(const std::string& name, std::vector<std::string> argv) {
    Child child(timeline_, name, std::move(argv));
    return child.Wait(std::chrono::seconds(60));
  }
  int Reg(std::vector<std::string> args) {
    const std::string name = "qmreg " + args.at(0);
    args.insert(args.begin(), programs_.qmreg);
    return Run(name, std::move(args));
  }
  int Qmsg(std::vector<std::string> args) {
    const std::string name = "qmsg " + args.at(0);
    args.insert(args.begin(), programs_.qmsg);
    return Run(name, std::move(args));
  }
  void Settle(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
  int Fail(const char* why) {
    std::fprintf(stderr, "demo: %s\n", why);
    return 1;
  }

  // Declared before xvfb_, so it is built before the Xvfb Child that prints onto it and destroyed
  // after it.
  Timeline timeline_;
  // A reference: the FrameDemoPrograms passed in must outlive this object, which holds within
  // RunFrameDemo.
  const FrameDemoPrograms& programs_;
  fs::path scratch_;
  fs::path output_;
  std::string display_;
  std::unique_ptr<Child> xvfb_;
};

}  // namespace

int RunFrameDemo(const FrameDemoPrograms& programs, const std::string& scratch, const std::string& output) {
  FrameDemo demo(programs, scratch, output);
  return demo.Main();
}

}  // namespace qm::demo
