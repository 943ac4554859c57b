// C streams with 64-bit offsets (fseeko on Linux, _fseeki64 on Windows) and the standard
// streams in binary mode. Part of the small library below dubloom_common.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace dubloom::platform {

// fseek/ftell with offsets beyond 2 GiB; 0 on success, as fseek.
int seek_c_file(std::FILE* file, std::int64_t offset, int origin);
std::int64_t tell_c_file(std::FILE* file);

// Puts stdin, stdout and stderr in binary mode: bytes pass unchanged (Windows' C runtime
// otherwise turns each line feed into CR LF); nothing to do elsewhere.
void binary_standard_streams();

}  // namespace dubloom::platform
