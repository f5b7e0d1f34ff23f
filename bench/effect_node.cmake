# The render path with an effect node on: engine conversion, process nodes, the effect node and the
# stream's limiter, against real time and against the same path without the effect.
if(TARGET qm_driver_fake AND TARGET qm_driver_usb)
  qm_bench(bench_effect_node SOURCES ${CMAKE_CURRENT_LIST_DIR}/effect_node_bench.cpp DEPS qm_bench_main qm_driver_fake
           qm_driver_usb)
endif()
