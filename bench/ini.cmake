# INI reads: cached reads of one file, reads of a file that changes between them, and a write followed by reads.
qm_bench(bench_ini SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_bench.cpp DEPS qm_bench_main qm_win)
