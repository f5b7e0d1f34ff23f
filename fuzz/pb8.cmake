# The headset's report builders and its model's report decoding, the library answers the agent
# parses, and its equaliser and microphone files.
if(TARGET qm_pb8_agent AND TARGET qm_hid_models)
  qm_fuzz(pb8_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pb8_fuzz.cpp DEPS qm_pb8_agent qm_hid_models)
endif()
