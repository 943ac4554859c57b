# Helpers shared by every module's CMakeLists.txt.

# dubloom_module(<name> SOURCES ... [LIBS ...])
# A static library target dubloom_<name> with the desktop/ directory on its include path,
# so that headers are included as "module/header.hpp".
function(dubloom_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(dubloom_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dubloom_${name} PUBLIC ${PROJECT_SOURCE_DIR}/desktop)
  target_link_libraries(dubloom_${name} PUBLIC ${ARG_LIBS})
endfunction()

# dubloom_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds])
# A GoogleTest executable registered with CTest case by case. Labels used by ./test.sh:
#   tsan   — also built and run under ThreadSanitizer
#   torch  — needs the libtorch engine (left out of sanitizer builds)
#   gui    — needs a display (Xvfb is provided by ./test.sh)
#   slow   — real encoding or whole flows; run in the normal build only, not under ASan
function(dubloom_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/desktop ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} dubloom_testing GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_LABELS)
    set(ARG_LABELS plain)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "DUBLOOM_SOURCE_DIR=${PROJECT_SOURCE_DIR}\\;DUBLOOM_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
