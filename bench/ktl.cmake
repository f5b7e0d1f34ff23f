# Headphone effects: limiter, headphone effect, virtual surround, their chain, and our partitioned
# convolution beside zita-convolver (used by this benchmark only).
find_library(QM_ZITA_CONVOLVER zita-convolver)
if(TARGET qm_ktl AND QM_ZITA_CONVOLVER)
  qm_bench(ktl_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ktl_bench.cpp DEPS qm_bench_main qm_ktl ${QM_ZITA_CONVOLVER} pthread)
endif()
