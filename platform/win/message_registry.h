// Registered window messages: one id per name (case-blind) in 0xC000-0xFFFF, equal in every process.
// The id is derived from the name (a hash into the range); a name whose id another name holds takes
// the next free one. Between processes the names already given out are kept in one small file of
// the runtime folder, read and extended under an exclusive lock, so two programs that register in
// another order still agree.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/win/window_types.h"

namespace qm::win {

// Upper-cased UTF-8 of the name; empty when it cannot be registered (empty, longer than 255
// characters, or holding a control character).
std::string RegisteredMessageKey(std::u16string_view name);
// Where a key's id is sought first: 0xC000 + FNV-1a(key) mod 0x4000.
UINT PreferredMessageId(std::string_view key);
// The key's id among those given out (key -> id): its own when listed, else the preferred id or the
// next free one after it (wrapping within the range); 0 when the range is full (with a debug line).
UINT AssignMessageId(std::string_view key, const std::map<std::string, UINT>& given);

// One registry file's lines "XXXX KEY" (hex id, space, key). Lines that are malformed, out of range,
// or repeat a key or an id already read are skipped, with one debug line for them all that names
// the source (the file), their count and the first of them.
std::map<std::string, UINT> ParseMessageRegistry(std::string_view text, std::string_view source = "registry");
std::string FormatMessageRegistryLine(std::string_view key, UINT id);

// Looks the key up in the registry file (created with mode 0600), adding it when new, under an
// exclusive lock. When the file cannot be used, the preferred id (with a debug line).
UINT RegisterMessageInFile(const std::string& path, std::string_view key);

}  // namespace qm::win
