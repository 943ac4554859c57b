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

# Paths and text meet only through path_text/utf8_path (common/text.hpp). mingw-w64's library
# widens a std::string byte by byte when it becomes a path (UTF-8 "中" turns into three Latin-1
# characters), and MSVC's goes through the ANSI code page: in the client's own code (modules,
# platform layer, tools) such a conversion, or a path's .string(), fails the build. The check
# is a copy of the library's <bits/fs_path.h> that declares those conversions deprecated, seen
# before the real header by those targets only (dubloom_client_code); when the library's header
# no longer has the shape the copy expects, the check is left out with a message.
function(dubloom_narrow_path_check)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE gcc_include
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(header ${gcc_include}/c++/bits/fs_path.h)
  set(folder ${CMAKE_BINARY_DIR}/narrow-path-check)
  if(NOT EXISTS ${header})
    message(STATUS "Narrow path check left out: no ${header}")
    return()
  endif()
  file(READ ${header} text)
  set(string_member "    std::string    string() const;")
  set(generic_member "    std::string    generic_string() const;")
  set(constructor "    template<typename _InputIterator,\n\t     typename _Require = __detail::_Path2<_InputIterator>>\n      path(_InputIterator __first, _InputIterator __last, format = auto_format)")
  set(after_convert "  /// An iterator for the components of a path")
  foreach(anchor string_member generic_member constructor after_convert)
    string(FIND "${text}" "${${anchor}}" at)
    if(at EQUAL -1)
      message(STATUS "Narrow path check left out: ${header} has changed")
      return()
    endif()
  endforeach()
  set(why "a std::string and a path meet through utf8_path/path_text")
  string(REPLACE "${string_member}" "    [[deprecated(\"${why}\")]] std::string string() const;" text "${text}")
  string(REPLACE "${generic_member}" "    [[deprecated(\"${why}\")]] std::string generic_string() const;" text "${text}")
  string(REPLACE "${constructor}" "    [[deprecated(\"${why}\")]] path(const std::string& __s, format = auto_format);
    [[deprecated(\"${why}\")]] path(std::string_view __s, format = auto_format);
    [[deprecated(\"${why}\")]] path& operator/=(const std::string& __s);
    [[deprecated(\"${why}\")]] path& operator+=(const std::string& __s);
    [[deprecated(\"${why}\")]] path& operator=(const std::string& __s);
${constructor}" text "${text}")
  string(REPLACE "${after_convert}" "  inline path::path(const std::string& __s, format)
  : _M_pathname(_S_convert(__s.data(), __s.data() + __s.size())) { _M_split_cmpts(); }
  inline path::path(std::string_view __s, format)
  : _M_pathname(_S_convert(__s.data(), __s.data() + __s.size())) { _M_split_cmpts(); }
  inline path& path::operator/=(const std::string& __s)
  { return *this /= path(string_type(_S_convert(__s.data(), __s.data() + __s.size()))); }
  inline path& path::operator+=(const std::string& __s)
  { _M_concat(_S_convert(__s.data(), __s.data() + __s.size())); return *this; }
  inline path& path::operator=(const std::string& __s)
  { return *this = path(string_type(_S_convert(__s.data(), __s.data() + __s.size()))); }

${after_convert}" text "${text}")
  file(CONFIGURE OUTPUT ${folder}/bits/fs_path.h CONTENT "${text}" @ONLY)
  set(DUBLOOM_NARROW_PATH_CHECK ${folder} PARENT_SCOPE)
endfunction()
dubloom_narrow_path_check()

# Every program users run carries the application manifest (packaging/windows): run as the
# user, Windows 10 and 11, long paths, UTF-8 for the narrow functions.
enable_language(RC)
set(DUBLOOM_VERSION_FOUR ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
set(DUBLOOM_MANIFEST ${CMAKE_BINARY_DIR}/packaging/dubloom.manifest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/dubloom.manifest ${DUBLOOM_MANIFEST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${CMAKE_BINARY_DIR}/packaging/program.rc @ONLY)
set(DUBLOOM_PROGRAM_RESOURCES ${CMAKE_BINARY_DIR}/packaging/program.rc)
