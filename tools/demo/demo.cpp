// The suite's demonstration: lays out a sample settings tree in a temporary application-data folder,
// then reads it back through the agents' profile store and prints every record, decoded.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/core/key_function.h"
#include "agents/core/lighting.h"
#include "agents/core/profile_store.h"
#include "agents/core/record_io.h"
#include "agents/core/settings.h"
#include "platform/win/text.h"
#include "platform/win/usage.h"
#if QM_DEMO_MICE
#include "agents/pw6/pw6_lighting.h"
#include "agents/px4/px4_lighting.h"
#endif
#if QM_DEMO_AGENTS
#include "tools/demo/agent_demo.h"
#endif
#if QM_DEMO_FRAME
#include "tools/demo/frame_demo.h"
#endif
#if QM_DEMO_UPDATE
#include "tools/demo/update_demo.h"
#endif
#if QM_DEMO_DRIVER
#include "tools/demo/driver_demo.h"
#endif
#if QM_DEMO_USB
#include "tools/demo/usb_demo.h"
#endif

namespace {

// Passed to AnswerNoArguments at the start of main; when that returns a status, the program ends
// with it before any folder is made.
constexpr char kUsage[] =
    "usage: qm_demo\n"
    "Runs the suite's demonstration in temporary folders (scripts/demo builds and starts it) and prints\n"
    "what each part did; the exit status is 0 when every part succeeded.\n";

using qm::win::Utf16ToUtf8;
namespace fs = std::filesystem;

// The one model the sample profile is written for and read back as. The Customize, Performance and
// Lighting paths in WriteSampleProfile and in main are both built from it, so the two sides find
// the same files.
constexpr std::u16string_view kModel = u"PX4";

// Every UTF-16 string that is printed goes through here, because printf's %s takes UTF-8 bytes.
std::string U8(std::u16string_view text) { return Utf16ToUtf8(text); }

// Turns carriage returns and line feeds into two-character escapes so that a multi-line text
// record prints on one line; for example "a\r\nb" prints as a\r\nb with literal backslashes. Bytes
// of multibyte UTF-8 sequences are never 0x0D or 0x0A, so they pass through unchanged.
std::string Escaped(std::u16string_view text) {
  std::string out;
  for (char c : U8(text)) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Writes one profile named Demo through the settings helpers the agents read with. It writes the
// current-profile choice, a plug state of 1 for the model, three key functions (macro, text,
// launch), a performance file, one device lighting file and one linked effect. main reads each of
// these back, so a section or key name changed here must still match its reader.
void WriteSampleProfile(const qm::SettingsRoot& root) {
  // The device pages make this folder; nothing in the agents creates it.
  qm::CreateFolderIfMissing(root, u"Quellmark\\Setting\\");
  // Makes Demo the current profile; ReloadCurrentProfileName in main picks this up, and main
  // builds every later path from the name it returns.
  qm::CSettingIni(root, qm::kProfileIni).WriteString(u"Profile", u"CurrentProfileName", u"Demo");
  qm::WritePlugState(root, kModel, 1);

  const std::u16string customize = *qm::CustomizeFolder(u"Demo", kModel);
  qm::CreateFolderIfMissing(root, customize);

  qm::KEY_FUNCTION_DATA macro;
  macro.Menu = qm::kKeyFunctionMacro;
  macro.FuncName = u"Hello macro";
  macro.KeyID = 4;
  macro.RestoreID = 4;
  const uint8_t keys[] = {0x0B, 0x08, 0x0F, 0x0F, 0x12};  // h e l l o
  // A flat index over the macro's rows of five words: word / 5 picks the row and word % 5 the
  // slot. Five keys times three events is fifteen words, which fill rows 0 to 2; for example, word
  // 7 lands in row 1, slot 2.
  size_t word = 0;
  for (uint8_t key : keys) {
    // Each key becomes three events: MacroEvent{0, key, 0}, then {0, 0, 30} carrying only a 30 ms
    // delay, then {1, key, 0}. PrintKeyFunction prints these back as down, wait and up.
    qm::SetMacroWord(macro, word / 5, word % 5, qm::MacroEvent{0, key, 0}.ToWord()), ++word;
    qm::SetMacroWord(macro, word / 5, word % 5, qm::MacroEvent{0, 0, 30}.ToWord()), ++word;
    qm::SetMacroWord(macro, word / 5, word % 5, qm::MacroEvent{1, key, 0}.ToWord()), ++word;
  }
  // The file name equals FuncName; main's listing of the Customize folder prints these three
  // names.
  qm::WriteKeyFunctionIni(root, macro, qm::FileInFolder(customize, u"Hello macro"));

  qm::KEY_FUNCTION_DATA text;
  text.Menu = qm::kKeyFunctionText;
  text.FuncName = u"Signature";
  // With the CR LF pair, PrintKeyFunction's two readings can differ: the record's TextStr is
  // printed as the first line, while ReadMacroTextIni reads the text as stored.
  text.TextStr = u"Regards,\r\nthe Quellmark team";
  text.KeyID = 5;
  text.RestoreID = 5;
  qm::WriteKeyFunctionIni(root, text, qm::FileInFolder(customize, u"Signature"));

  qm::KEY_FUNCTION_DATA web;
  web.Menu = qm::kKeyFunctionLaunch;
  web.FuncName = u"Home page";
  // With Website set to 1, PrintKeyFunction prints WebPath as a web page; with 0, it would print
  // ProgramPath as a program.
  web.Website = 1;
  web.WebPath = u"https://quellmark.example/";
  web.KeyID = 6;
  web.RestoreID = 6;
  qm::WriteKeyFunctionIni(root, web, qm::FileInFolder(customize, u"Home page"));

  qm::CSettingIni performance(root, *qm::PerformanceFile(u"Demo", kModel));
  // Only these three keys are written; main prints whatever ReadPerformanceIni returns for the
  // rest (the Y steps, the third X step and the lift height).
  performance.WriteInt(u"SETTING", u"DPI_0_X", 16);
  performance.WriteInt(u"SETTING", u"DPI_1_X", 32);
  performance.WriteInt(u"SETTING", u"mPollingRate", 3);

  const std::u16string lighting = *qm::LightingFolder(u"Demo", kModel);
  qm::CreateFolderIfMissing(root, lighting);
  qm::DEVICE_LIGHTING_DATA device{};
  // The record is zeroed, then given its defaults; of it, only ColorAdded and Speed are written,
  // together with the Name and Mode keys.
  qm::InitDeviceLightingDefaults(device, 3);
  qm::CSettingIni deviceIni(root, qm::FileInFolder(lighting, u"Breathing"));
  deviceIni.WriteString(u"SETTING", u"Name", u"Breathing");
  deviceIni.WriteInt(u"SETTING", u"Mode", 2);
  qm::WriteStructField(deviceIni, u"SETTING", u"ColorAdded", device.ColorAdded);
  qm::WriteStructField(deviceIni, u"SETTING", u"Speed", device.Speed);

  // The linked effect lives in the lighting folder of the model at kLinkModel in g_modelCodes,
  // apart from kModel's own folder above.
  const std::u16string link = *qm::LightingFolder(u"Demo", qm::g_modelCodes[qm::kLinkModel]);
  qm::CreateFolderIfMissing(root, link);
  qm::LIGHTING_EFFECT_DATA effect{};
  qm::InitLightingEffectDefaults(effect);
  // Only the shared entry is changed: three colours and speed 7. The other entries keep the values
  // from InitLightingEffectDefaults.
  effect.ColorCount[qm::kSharedEffectEntry] = 3;
  effect.ColorAdded[qm::kSharedEffectEntry] = {0x0000FF, 0x00FF00, 0xFF0000};
  effect.Speed[qm::kSharedEffectEntry] = 7;
  qm::CSettingIni linkIni(root, qm::FileInFolder(link, u"Rainbow wave"));
  linkIni.WriteString(u"SETTING", u"Name", u"Rainbow wave");
  linkIni.WriteInt(u"SETTING", u"IsEnble", 1);
  linkIni.WriteInt(u"SETTING", u"Synchronize", 1);
  linkIni.WriteInt(u"SETTING", u"SynEffect", 3);
  qm::WriteStructField(linkIni, u"SETTING", u"ColorAdded", effect.ColorAdded);
  qm::WriteStructField(linkIni, u"SETTING", u"ColorCount", effect.ColorCount);
  qm::WriteStructField(linkIni, u"SETTING", u"Speed", effect.Speed);
}

// Reads one key-function file into a fresh record and prints its common fields, then the part that
// its Menu selects. A Menu other than the three handled kinds prints only the first line.
void PrintKeyFunction(const qm::SettingsRoot& root, const std::u16string& folder, const std::u16string& name) {
  qm::KEY_FUNCTION_DATA record;
  const std::u16string file = qm::FileInFolder(folder, name);
  qm::ReadKeyFunctionIni(root, record, file);
  std::printf("  %-12s Menu %u  KeyID %d  RestoreID %d  \"%s\"\n", U8(name).c_str(), record.Menu, record.KeyID,
              record.RestoreID, U8(record.FuncName.view()).c_str());
  switch (record.Menu) {
    case qm::kKeyFunctionMacro:
      std::printf("    macro:");
      // Walks every slot of every row and skips zero words, so unused rows print nothing. One word
      // can print both a key and a wait.
      for (size_t i = 0; i < qm::kMacroEntries * qm::kMacroWordsPerEntry; ++i) {
        uint32_t word = qm::MacroWord(record, i / qm::kMacroWordsPerEntry, i % qm::kMacroWordsPerEntry);
        if (word == 0) continue;
        qm::MacroEvent event = qm::MacroEvent::FromWord(word);
        // A type of 1 prints as a release; any other type prints as a press.
        if (event.key) std::printf(" %s 0x%02X", event.type == 1 ? "up" : "down", event.key);
        if (event.delay) std::printf(" wait %ums", event.delay);
      }
      std::printf("\n");
      break;
    case qm::kKeyFunctionText:
      std::printf("    text (first line): \"%s\"\n", Escaped(record.TextStr.view()).c_str());
      // Reads the file a second time for the stored text; through Escaped, any CR LF in it shows
      // up here even when the first-line reading above stops before it.
      std::printf("    text (raw):        \"%s\"\n", Escaped(qm::ReadMacroTextIni(root, file)).c_str());
      break;
    case qm::kKeyFunctionLaunch:
      std::printf("    %s: %s\n", record.Website ? "web page" : "program",
                  U8(record.Website ? record.WebPath.view() : record.ProgramPath.view()).c_str());
      break;
    default:
      break;
  }
}

}  // namespace

// Points APPDATA at a fresh per-process folder before SettingsRoot::ForCurrentUser is called, so
// the settings root is made below it. main then writes the sample, reads it back, and runs each
// compiled-in part only while the parts before it returned 0. It removes the folder at the end.
int main(int argc, char** argv) {
  if (const auto status = qm::win::AnswerNoArguments(argc, argv, kUsage)) return *status;
  std::error_code ec;
  // The pid in the folder name keeps two runs at once apart. A failure to create the folder is not
  // reported here; it shows up as root.available() being false.
  fs::path appData = fs::temp_directory_path() / ("quellmark-demo-" + std::to_string(::getpid()));
  fs::create_directories(appData, ec);
  ::setenv("APPDATA", appData.c_str(), 1);

  qm::SettingsRoot root = qm::SettingsRoot::ForCurrentUser();
  if (!root.available()) {
    std::fprintf(stderr, "cannot create the settings root below %s\n", appData.c_str());
    return 1;
  }
  std::printf("Settings root: %s\n\n", U8(root.path()).c_str());
  WriteSampleProfile(root);

  qm::PROFILE_TABLE table;
  // Starts from the default table, then ReloadCurrentProfileName takes the current name from the
  // profile ini written above. Every later path uses that name, not the literal Demo.
  qm::InitDefaultProfiles(table, u"/opt/quellmark/");
  qm::ReloadCurrentProfileName(root, table);
  const std::u16string profile = table.Current().Name.str();
  // -1 is printed when PX4_Plug is absent.
  std::printf("Current profile: \"%s\"   PX4_Plug=%d\n\n", U8(profile).c_str(),
              qm::CSettingIni(root, qm::kPlugStateIni).GetInt(u"Setting", u"PX4_Plug", -1));

  std::printf("Key functions (Customize, in listing order):\n");
  const std::u16string customize = *qm::CustomizeFolder(profile, kModel);
  std::vector<std::u16string> files;
  // The same vector is passed again to ListIniFiles for the lighting folder below.
  qm::ListIniFiles(root, files, customize, u".ini", 0);
  for (const std::u16string& name : files) PrintKeyFunction(root, customize, name);

  qm::MOUSE_PERFORMANCE_DATA performance;
  qm::ReadPerformanceIni(root, performance, *qm::PerformanceFile(profile, kModel));
  std::printf("\nPerformance: DPI steps X %u/%u/%u  Y %u/%u/%u  lift %u  polling %u\n", performance.DPI_X[0],
              performance.DPI_X[1], performance.DPI_X[2], performance.DPI_Y[0], performance.DPI_Y[1],
              performance.DPI_Y[2], performance.mLiftHeight, performance.mPollingRate);

  std::printf("\nDevice lighting files:\n");
  const std::u16string lighting = *qm::LightingFolder(profile, kModel);
  qm::ListIniFiles(root, files, lighting, u".ini", 0);
  for (const std::u16string& name : files) {
    qm::DEVICE_LIGHTING_DATA record{};
    qm::InitDeviceLightingDefaults(record, 3);
    qm::ReadLightingEffectIniV1(root, record, qm::FileInFolder(lighting, name));
    // ModeIndex gives the row for the record's Mode, or nothing; without a row, only the name and
    // mode are printed.
    auto m = qm::ModeIndex(record);
    std::printf("  %s: mode %u", U8(record.Name.view()).c_str(), record.Mode);
    if (m) std::printf(", speed %u, %d colours, first 0x%06X", record.Speed[*m], record.ColorCount[*m], record.ColorAdded[*m][0]);
    std::printf("\n");
  }

  qm::LIGHTING_EFFECT_DATA effect = qm::LoadCurrentLightingEffect(root, table);
  std::printf("\nLinked effect: \"%s\" Synchronize %d IsEnble %d SynEffect %d\n", U8(effect.Name.view()).c_str(),
              effect.Synchronize, effect.IsEnble, effect.SynEffect);
#if QM_DEMO_MICE
  // Converts the effect into each mouse's device lighting. The px4 converter returns a record,
  // while the pw6 converter fills one in place.
  qm::DEVICE_LIGHTING_DATA converted = qm::px4::ConvertLightingEffect(effect);
  const size_t m = *qm::ModeIndex(converted);
  std::printf("  as the first mouse's lighting: mode %u, speed %u, colours", converted.Mode, converted.Speed[m]);
  // The count is the effect's own; the row holds at most nine colours.
  for (int32_t i = 0; i < converted.ColorCount[m] && i < int32_t{qm::kDeviceColours}; ++i) {
    std::printf(" 0x%06X", converted.ColorAdded[m][i]);
  }
  std::printf("\n");
  qm::DEVICE_LIGHTING_DATA second{};
  qm::pw6::ConvertLightingEffect(effect, second);
  const size_t s = *qm::ModeIndex(second);
  std::printf("  as the second mouse's lighting: mode %u, speed %u, colours", second.Mode, second.Speed[s]);
  // Same bound as for the first mouse: no more than the effect's count and no more than
  // kDeviceColours.
  for (int32_t i = 0; i < second.ColorCount[s] && i < int32_t{qm::kDeviceColours}; ++i) {
    std::printf(" 0x%06X", second.ColorAdded[s][i]);
  }
  std::printf("\n");
#endif

  // Stays 0 when no part is compiled in. Each later part runs only while result is still 0, so the
  // first failing part's status is returned and the rest are skipped.
  int result = 0;
#if QM_DEMO_AGENTS
#ifndef QM_DEMO_PB8HID
// With no headset program given, the path is empty, which AgentDemoPrograms takes as no headset
// scenario.
#define QM_DEMO_PB8HID ""
#endif
  // The agents get their own scratch folder under appData, which remove_all at the end deletes
  // along with the settings.
  result = qm::demo::RunAgentDemo(
      root, profile, {QM_DEMO_HIDSIM, QM_DEMO_QMSG, QM_DEMO_PX4HID, QM_DEMO_PW6HID, QM_DEMO_PL3HID, QM_DEMO_PB8HID},
      (appData / "scratch").string());
#endif
#if QM_DEMO_FRAME
  if (result == 0) {
    // The pictures go to a folder outside appData so that they survive the removal at the end;
    // main prints where it is.
    const fs::path pictures = fs::temp_directory_path() / ("quellmark-demo-pictures-" + std::to_string(::getpid()));
    result = qm::demo::RunFrameDemo({QM_DEMO_FRAME_PROGRAM, QM_DEMO_PAGE, QM_DEMO_FRAME_QMSG, QM_DEMO_QMREG},
                                    (appData / "frame-scratch").string(), pictures.string());
    std::printf("\nThe frame's pictures are in %s\n", pictures.c_str());
  }
#endif
#if QM_DEMO_UPDATE
  if (result == 0)
    result = qm::demo::RunUpdateDemo({QM_DEMO_UPDATE_PROGRAM, QM_DEMO_HTTPD, QM_DEMO_UPDATE_QMSG, QM_DEMO_QMPACK,
                                      QM_DEMO_UPDATE_PX4HID, QM_DEMO_UPDATE_PW6HID, QM_DEMO_UPDATE_FRAME,
                                      QM_DEMO_UPDATE_PAGE},
                                     (appData / "update-scratch").string());
#endif
#if QM_DEMO_DRIVER
  if (result == 0) {
    // Also outside appData; RunDriverDemo leaves its WAV files and graph there.
    const fs::path driverFiles = fs::temp_directory_path() / ("quellmark-demo-driver-" + std::to_string(::getpid()));
    result = qm::demo::RunDriverDemo(QM_DEMO_DRVHOST, driverFiles.string());
  }
#endif
#if QM_DEMO_USB
  if (result == 0) {
    const fs::path usbFiles = fs::temp_directory_path() / ("quellmark-demo-usb-" + std::to_string(::getpid()));
    result = qm::demo::RunUsbDemo({QM_DEMO_DRVHOST, QM_DEMO_USB_FIXTURES, QM_DEMO_USB_DEVICES}, usbFiles.string());
  }
#endif
  // Removes the settings tree and every scratch folder under it; errors go into ec and do not
  // change the result.
  fs::remove_all(appData, ec);
  return result;
}
