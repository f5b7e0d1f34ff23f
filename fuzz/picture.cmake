# Picture decoding and the skin's region building under libFuzzer.
if(TARGET qm_frame_skin)
  qm_fuzz(picture_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_fuzz.cpp DEPS qm_frame_skin)
endif()
