// The named character entities that element text may use: the HTML 4.01 set and apos.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm {

// The code point of an entity name (exact case), 0 when it is not in the set.
uint32_t XmlEntityValue(std::u16string_view name);
// The entries of the set, for tests and tools.
size_t XmlEntityCount();
std::string_view XmlEntityName(size_t index, uint32_t* value);

}  // namespace qm
