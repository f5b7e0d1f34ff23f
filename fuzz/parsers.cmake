# The other parsers of outside input under libFuzzer: INI documents, registry hives, message frames
# (alone, and on a window's socket through to its procedure),
# HID report descriptors, the first mouse's input reports and the driver's INI file.
if(TARGET qm_win)
  qm_fuzz(ini_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_fuzz.cpp DEPS qm_win)
  qm_fuzz(hive_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/hive_fuzz.cpp DEPS qm_win)
  qm_fuzz(message_frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_frame_fuzz.cpp DEPS qm_win)
  qm_fuzz(window_socket_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_socket_fuzz.cpp DEPS qm_win)
endif()
if(TARGET qm_hid)
  qm_fuzz(report_descriptor_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_descriptor_fuzz.cpp DEPS qm_hid)
endif()
if(TARGET qm_px4_protocol)
  qm_fuzz(px4_input_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/px4_input_fuzz.cpp DEPS qm_px4_protocol)
endif()
if(TARGET qm_driver)
  qm_fuzz(driver_ini_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_ini_fuzz.cpp DEPS qm_driver)
endif()
