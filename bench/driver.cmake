# The stream engine's processing of render data: conversion, software volume and mute, back.
if(TARGET qm_driver_fake)
  qm_bench(bench_stream_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_engine_bench.cpp DEPS qm_driver_fake)
endif()
