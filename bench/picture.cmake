# Pictures and the skin's region: JPEG loads beside the loader as it was, and the region of
# checkerboard masks of growing side beside the batches joined in turn.
if(TARGET qm_frame_skin)
  qm_bench(picture_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_bench.cpp DEPS qm_bench_main qm_frame_skin)
endif()
