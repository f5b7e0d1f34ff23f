# CPU time per transfer through the USB render path (the stream, its client and its processing).
if(TARGET qm_driver_usb AND TARGET qm_driver_fake)
  qm_bench(bench_usb_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_stream_bench.cpp DEPS qm_bench_main qm_driver_usb qm_driver_fake)
endif()
