// The keyboard's key-function files with any content, as its key uploads take them: the files of the
// current profile's "PL3\Customize\" folder (see profile_files.h for the input's form) are read by the
// agent's own reader, then both layers' key assignments and the macros of the keys that play one are
// built from them, and each report goes to the keyboard's model, which must take every one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "agents/core/key_function.h"
#include "agents/pl3/pl3_files.h"
#include "agents/pl3/pl3_protocol.h"
#include "fuzz/profile_files.h"
#include "platform/hid/models/pl3_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  std::vector<pl3::KeyFile> files;
  {
    const fuzz::ScratchRoot scratch;
    fuzz::WriteKeyFiles(scratch, pl3::kModel, std::span(data, size));
    files = pl3::ReadKeyFiles(scratch.Root());
  }
  constexpr uint8_t kProfileNumber = 1;
  const pl3::KeyAssignments keys = pl3::BuildKeyAssignments(
      kProfileNumber, files, [](uint32_t virtualKey) -> uint32_t { return VirtualKeyToDeviceCode(virtualKey); });
  hid::Pl3Model keyboard;
  if (!keyboard.WriteReport(keys.page)) std::abort();
  for (const pl3::MacroUpload& upload : pl3::BuildKeyMacros(kProfileNumber, keys.macroKeys, files)) {
    if (!keyboard.WriteReport(upload.page)) std::abort();
  }
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  return qm::fuzz::MutateKeyFiles(data, size, maxSize, seed);
}
