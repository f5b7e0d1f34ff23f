// The first mouse's key-function files with any content, as its apply sequences take them: the files
// of the current profile's "PX4\Customize\" folder (see profile_files.h for the input's form) are read
// by the agent's own reader, then the whole-profile apply runs over them (each bound record's macro,
// the key table and its button) and the button apply of every button with the restore flag (the
// first record on the button: its macro, the key table, the default buttons, its button). Each report
// goes to the mouse's model, which must take every one and see every upload to its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/core/agent_model.h"
#include "agents/core/key_function.h"
#include "agents/core/profile_store.h"
#include "agents/px4/px4_protocol.h"
#include "fuzz/profile_files.h"
#include "platform/hid/models/px4_model.h"

namespace {

using namespace qm;

// The commands and rows as the connection writes them; pauses, waits and reads are the clock's and
// the device's.
void Send(const px4::Reports& reports, hid::Px4Model& mouse) {
  for (const px4::Report& report : reports) {
    if (report.transfer == px4::Transfer::kCommand && !mouse.WriteReport(report.bytes)) std::abort();
    if (report.transfer == px4::Transfer::kData && !mouse.WriteData(report.bytes)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string_view model = Px4AgentModel().modelCode;
  std::vector<KEY_FUNCTION_DATA> records;
  {
    const fuzz::ScratchRoot scratch;
    fuzz::WriteKeyFiles(scratch, model, std::span(data, size));
    const SettingsRoot root = scratch.Root();
    if (const std::optional<std::u16string> folder = CustomizeFolder(ReadCurrentProfileName(root), model)) {
      records = ReadKeyFunctionFolder(root, *folder);
    }
  }
  hid::Px4Model mouse;
  const px4::Reports keyTable =
      px4::SendKeyAssignments(records, [](uint32_t virtualKey) -> uint32_t { return VirtualKeyToDeviceCode(virtualKey); });
  px4::ButtonSlots slots = px4::DefaultButtonSlots();
  for (const KEY_FUNCTION_DATA& record : records) {
    if (record.KeyID == kNoKey) continue;
    Send(px4::SendMacro(record), mouse);
    Send(keyTable, mouse);
    Send(px4::BuildButtonAssignment(record, record.KeyID, 0, slots).reports, mouse);
  }
  for (int32_t button = 1; button <= static_cast<int32_t>(px4::kButtons); ++button) {
    KEY_FUNCTION_DATA none;
    none.RestoreID = button;
    const KEY_FUNCTION_DATA* record = &none;
    for (const KEY_FUNCTION_DATA& candidate : records) {
      if (candidate.RestoreID == button) {
        record = &candidate;
        break;
      }
    }
    Send(px4::SendMacro(*record), mouse);
    Send(keyTable, mouse);
    Send(px4::SendButtonAssignments(), mouse);
    Send(px4::BuildButtonAssignment(*record, button, 1, slots).reports, mouse);
  }
  if (mouse.State().interrupted != 0 || mouse.State().strayRows != 0) std::abort();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  return qm::fuzz::MutateKeyFiles(data, size, maxSize, seed);
}
