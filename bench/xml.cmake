# Load+Parse throughput of the XML reader beside pugixml (pugixml is linked here only).
find_package(pugixml QUIET)
if(TARGET qm_xml AND pugixml_FOUND)
  qm_bench(xml_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_bench.cpp ${PROJECT_SOURCE_DIR}/tests/support/counting_heap.cpp DEPS qm_bench_main qm_xml pugixml::pugixml)
endif()
