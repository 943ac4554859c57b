# Helpers shared by every module's CMakeLists.txt.

# Precompiled headers: what nearly every source of a module includes is compiled once per
# build. The module libraries share one (made with dubloom_common); the test programs share
# another (made with dubloom_test_headers): position-independent code for libraries and for
# programs are different settings, and one precompiled header serves only one of them.
# A source whose settings differ from its owner's (the libtorch engine) simply reads the headers.
set(DUBLOOM_MODULE_HEADERS <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <cstdint>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <utility> <vector>)
set(DUBLOOM_TEST_HEADERS ${DUBLOOM_MODULE_HEADERS} <gtest/gtest.h> <gmock/gmock.h> <httplib.h>
    <condition_variable> <fstream> <future> <regex>)
if(WIN32)
  list(REMOVE_ITEM DUBLOOM_TEST_HEADERS <httplib.h>)
endif()

# dubloom_module(<name> SOURCES ... [LIBS ...])
# A static library target dubloom_<name> with the desktop/ directory on its include path,
# so that headers are included as "module/header.hpp".
# dubloom_client_code(<target>): the client's own code, which the Windows build compiles with
# its narrow path check (cmake/windows.cmake); nothing elsewhere.
function(dubloom_client_code target)
  if(DUBLOOM_NARROW_PATH_CHECK)
    target_include_directories(${target} SYSTEM BEFORE PRIVATE ${DUBLOOM_NARROW_PATH_CHECK})
    target_compile_options(${target} PRIVATE -Werror=deprecated-declarations)
  endif()
endfunction()

# dubloom_program(<target>): a program users run; on Windows it carries the application
# manifest (cmake/windows.cmake).
function(dubloom_program target)
  if(DUBLOOM_PROGRAM_RESOURCES)
    target_sources(${target} PRIVATE ${DUBLOOM_PROGRAM_RESOURCES})
    set_source_files_properties(${DUBLOOM_PROGRAM_RESOURCES} PROPERTIES OBJECT_DEPENDS ${DUBLOOM_MANIFEST})
  endif()
endfunction()

function(dubloom_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(dubloom_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dubloom_${name} PUBLIC ${PROJECT_SOURCE_DIR}/desktop)
  dubloom_client_code(dubloom_${name})
  target_link_libraries(dubloom_${name} PUBLIC ${ARG_LIBS})
  if(name STREQUAL "common")
    target_precompile_headers(dubloom_common PRIVATE ${DUBLOOM_MODULE_HEADERS})
  else()
    target_precompile_headers(dubloom_${name} REUSE_FROM dubloom_common)
  endif()
endfunction()

# Which tests a build defines and runs (DUBLOOM_TEST_SET):
#   all          — every test (the default)
#   unsanitized  — only those the sanitizer builds leave out: labels torch, slow and browser
#   sanitized    — all the others (./test.sh runs them under AddressSanitizer + UBSan)
#   tsan         — those labelled tsan (./test.sh runs them under ThreadSanitizer)
# A test outside the set is still defined (so its CMakeLists can add to it) but not built or run.
set(DUBLOOM_TEST_SET all CACHE STRING "Tests to build and run: all, unsanitized, sanitized or tsan")
set_property(CACHE DUBLOOM_TEST_SET PROPERTY STRINGS all unsanitized sanitized tsan)
if(NOT DUBLOOM_TEST_SET MATCHES "^(all|unsanitized|sanitized|tsan)$")
  message(FATAL_ERROR "DUBLOOM_TEST_SET must be all, unsanitized, sanitized or tsan, not '${DUBLOOM_TEST_SET}'")
endif()

# dubloom_test_wanted(<out-var> <labels>...): whether a test with these labels is in the set.
function(dubloom_test_wanted out)
  set(unsanitized FALSE)
  foreach(label torch slow browser)
    if(label IN_LIST ARGN)
      set(unsanitized TRUE)
    endif()
  endforeach()
  if(DUBLOOM_TEST_SET STREQUAL "all")
    set(wanted TRUE)
  elseif(DUBLOOM_TEST_SET STREQUAL "unsanitized")
    set(wanted ${unsanitized})
  elseif(DUBLOOM_TEST_SET STREQUAL "sanitized")
    if(unsanitized)
      set(wanted FALSE)
    else()
      set(wanted TRUE)
    endif()
  elseif("tsan" IN_LIST ARGN)
    set(wanted TRUE)
  else()
    set(wanted FALSE)
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# Test support and test programs: test code gets AddressSanitizer but not UBSan in the
# address build (the modules under test keep both); compiling the tests' templates with UBSan
# doubled the build's time without checking any code of the client.
function(dubloom_test_settings target)
  if(DUBLOOM_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# The program that owns the tests' precompiled header; it is never run.
function(dubloom_test_headers)
  add_executable(dubloom_test_headers ${PROJECT_SOURCE_DIR}/tests/support/headers_main.cpp)
  target_link_libraries(dubloom_test_headers PRIVATE dubloom_testing GTest::gtest GTest::gmock)
  target_precompile_headers(dubloom_test_headers PRIVATE ${DUBLOOM_TEST_HEADERS})
  dubloom_test_settings(dubloom_test_headers)
endfunction()

# dubloom_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds] [PROPERTIES name value ...])
# A GoogleTest executable registered with CTest case by case. Labels used by ./test.sh:
#   tsan   — also built and run under ThreadSanitizer
#   torch  — needs the libtorch engine (left out of sanitizer builds)
#   gui    — needs a display (Xvfb is provided by ./test.sh)
#   slow   — real encoding or whole flows; run in the normal build only, not under ASan
#   windows — every test of the Windows build (run under Wine), its only label there
# PROPERTIES are further CTest properties of every case (FIXTURES_REQUIRED, RESOURCE_LOCK).
function(dubloom_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS plain)
  endif()
  if(WIN32)
    set(ARG_LABELS windows)
  endif()
  dubloom_test_wanted(wanted ${ARG_LABELS})
  if(wanted)
    add_executable(${name} ${ARG_SOURCES})
    add_dependencies(dubloom_tests ${name})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/desktop ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} dubloom_testing GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_precompile_headers(${name} REUSE_FROM dubloom_test_headers)
  dubloom_test_settings(${name})
  if(NOT wanted)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES}
               ENVIRONMENT "DUBLOOM_SOURCE_DIR=${PROJECT_SOURCE_DIR}\\;DUBLOOM_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# dubloom_host_links(<fixture> <folder>): a CTest set-up test (the fixture) that runs this
# directory's make_links.cmake to make <folder> afresh before each run. The Windows tests use
# links the host makes: Wine shows a host's link to a folder as a reparse point, while its own
# CreateSymbolicLinkW makes nothing.
function(dubloom_host_links fixture folder)
  add_test(NAME ${fixture} COMMAND ${CMAKE_COMMAND} -DLINKS_DIR=${folder} -P ${CMAKE_CURRENT_SOURCE_DIR}/make_links.cmake)
  set_tests_properties(${fixture} PROPERTIES FIXTURES_SETUP ${fixture} LABELS windows)
endfunction()
