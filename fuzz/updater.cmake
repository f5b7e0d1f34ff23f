# The updater's outside input under libFuzzer: the version description, the archive listing and
# the unpacking.
if(TARGET qm_updater)
  qm_fuzz(version_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/version_file_fuzz.cpp DEPS qm_updater)
endif()
if(TARGET qm_archive)
  qm_fuzz(archive_list_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_list_fuzz.cpp DEPS qm_archive)
  qm_fuzz(archive_extract_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_extract_fuzz.cpp DEPS qm_archive)
endif()
