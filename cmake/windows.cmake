# The Windows configuration's dependencies. Windows itself provides HTTPS, digests and the
# credential vault; what the build needs besides comes from Debian's portable packages:
# nlohmann-json's headers and GoogleTest's sources.

# Windows 10 interfaces, UTF-16 ("W") system calls, no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX)
add_link_options(-static)

# nlohmann-json: Debian's headers, seen through a directory that holds nothing else (the rest
# of /usr/include is the Linux system's).
set(DUBLOOM_WIN_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${DUBLOOM_WIN_INCLUDE})
if(NOT EXISTS ${DUBLOOM_WIN_INCLUDE}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${DUBLOOM_WIN_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(dubloom_nlohmann_json INTERFACE)
target_include_directories(dubloom_nlohmann_json SYSTEM INTERFACE ${DUBLOOM_WIN_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS dubloom_nlohmann_json)

# GoogleTest from the sources Debian's googletest package installs.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  target_compile_options(${lib} PRIVATE -w)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# Programs built here run under Wine: CTest, test discovery and custom commands use the
# emulator, with a Wine prefix of this build's own.
set(DUBLOOM_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${DUBLOOM_WINE_PREFIX})
