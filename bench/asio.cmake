# The low-latency path's buffer service per buffer switch, beside a plain copy of the same bytes.
if(TARGET qm_driver_fake_asio)
  qm_bench(asio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/asio_bench.cpp DEPS qm_bench_main qm_driver_fake_asio)
endif()
