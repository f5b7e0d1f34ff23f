# The keyboard's and the first mouse's key-function files, read by their agents' own reader and built
# into the devices' key assignments, button tables and macros, which the devices' models must take.
if(TARGET qm_pl3_agent AND TARGET qm_hid_models)
  qm_fuzz(pl3_key_files_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pl3_key_files_fuzz.cpp DEPS qm_pl3_agent qm_hid_models)
endif()
if(TARGET qm_px4_agent AND TARGET qm_hid_models)
  qm_fuzz(px4_key_files_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/px4_key_files_fuzz.cpp DEPS qm_px4_agent qm_hid_models)
endif()
