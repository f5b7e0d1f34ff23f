# Common compile settings and helpers for every target of the suite.

add_library(qm_options INTERFACE)
target_compile_options(qm_options INTERFACE -Wall -Wextra -Werror -Wno-unused-parameter)
target_include_directories(qm_options INTERFACE ${PROJECT_SOURCE_DIR})

if(QM_SANITIZE AND QM_SANITIZE_THREAD)
  message(FATAL_ERROR "QM_SANITIZE and QM_SANITIZE_THREAD cannot be combined: the sanitizers' runtimes exclude each other")
endif()
if(QM_SANITIZE)
  set(QM_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${QM_SAN_FLAGS})
  add_link_options(${QM_SAN_FLAGS})
endif()
if(QM_SANITIZE_THREAD)
  set(QM_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${QM_SAN_FLAGS})
  add_link_options(${QM_SAN_FLAGS})
endif()

if(QM_FUZZ)
  # Every library is instrumented, so the fuzzers are guided by the code they reach, and every program
  # links the coverage callbacks that its libraries call (the sanitizers' runtime has them too). A tool
  # the build runs (qm_build_tool) is left out: no fuzzer reaches it.
  set(QM_FUZZ_COVERAGE "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QM_BUILD_TOOL>>>:-fsanitize=fuzzer-no-link>")
  add_compile_options(${QM_FUZZ_COVERAGE})
  add_link_options(${QM_FUZZ_COVERAGE})
endif()

# qm_build_tool(name): marks a program that the build itself runs (a generator of sources or tables).
function(qm_build_tool name)
  set_target_properties(${name} PROPERTIES QM_BUILD_TOOL ON)
endfunction()

# qm_library(name SOURCES ... [DEPS ...]): a static library of the suite.
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC qm_options ${ARG_DEPS})
endfunction()

# qm_test(name SOURCES ... [DEPS ...]): a GoogleTest program registered with CTest.
# Tests run with QUELLMARK_TEST_ROOT pointing at the shared fixtures when they exist.
function(qm_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qm_options qm_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(QM_SANITIZE OR QM_SANITIZE_THREAD)
    target_link_libraries(${name} PRIVATE qm_sanitizer_options)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QUELLMARK_FIXTURES=${QM_FIXTURES_DIR}")
endfunction()

# qm_bench(name SOURCES ... [DEPS ...]): a Google Benchmark program (not run by CTest).
function(qm_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qm_options ${ARG_DEPS} benchmark::benchmark)
endfunction()

get_filename_component(QM_FIXTURES_DIR ${PROJECT_SOURCE_DIR}/../shared/fixtures ABSOLUTE)

# qm_host_platform(target): the program exports its symbols and carries the whole platform core,
# so the libraries it loads at run time (device pages) call this program's platform: one message
# layer, one set of windows and graphics objects, never a copy of their own.
function(qm_host_platform target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_options(${target} PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:qm_win>" "LINKER:--no-whole-archive")
  add_dependencies(${target} qm_win)
endfunction()

# qm_loadable_library(name OUTPUT file SOURCES ...): a library loaded at run time under the file
# name the programs use ("Setting.dll"). It links no platform: its calls resolve against the
# program that loads it (qm_host_platform).
function(qm_loadable_library name)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qm_options)
  # The platform's headers bring cairo's and glib's include folders along.
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:qm_win,INTERFACE_INCLUDE_DIRECTORIES>)
  get_filename_component(stem ${ARG_OUTPUT} NAME_WE)
  get_filename_component(extension ${ARG_OUTPUT} EXT)
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${stem} SUFFIX ${extension})
endfunction()
