# The updater's install-over check on deep paths, beside the check as it was (each part of each path
# looked up from the install folder).
if(TARGET qm_archive)
  qm_bench(bench_install_over SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_over_bench.cpp DEPS qm_bench_main qm_archive)
endif()
