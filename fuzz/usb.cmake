# USB descriptors as a device hands them over, and as dump text: the framing walk, the layout
# reading, the driver library's configuration walks, the adapter's own walks, the driver's walk and
# length table of audio-class descriptors (the driver's descriptor helpers are built in) and the
# printer's round trip.
if(TARGET qm_usb)
  qm_fuzz(usb_descriptor_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_descriptor_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/driver/usb/usb_device.cpp ${PROJECT_SOURCE_DIR}/driver/usb/uac_descriptor_check.cpp
          DEPS qm_usb)
endif()
