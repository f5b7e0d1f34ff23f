# USB audio devices' descriptors through the driver's whole start: the adapter, the identification,
# and the audio-class device objects' parsing into entities, nodes and engines (both class versions),
# with the device answering the requests on the way; nothing may be left behind.
if(TARGET qm_driver_usb)
  qm_fuzz(uac_build_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/uac_build_fuzz.cpp DEPS qm_driver_usb)
endif()
