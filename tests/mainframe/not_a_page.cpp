// A library in a page library's place that is no page: it exports none of the page's entry points.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t NotAPage() { return 1; }
