# The XML reader under libFuzzer: decoding, parsing, navigation and element text.
# The reader itself is instrumented too, so the fuzzer is guided by its branches.
if(TARGET qm_xml)
  target_compile_options(qm_xml PRIVATE -fsanitize=fuzzer-no-link)
  qm_fuzz(xml_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_fuzz.cpp DEPS qm_xml)
endif()
