# The keyboard's decoder, gradient and report builders over device and file input.
if(TARGET qm_pl3_protocol)
  qm_fuzz(pl3_protocol_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pl3_protocol_fuzz.cpp DEPS qm_pl3_protocol)
endif()
