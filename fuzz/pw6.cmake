# The second mouse's decoder and page builders over device and file input.
if(TARGET qm_pw6_protocol)
  qm_fuzz(pw6_protocol_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pw6_protocol_fuzz.cpp DEPS qm_pw6_protocol)
endif()
