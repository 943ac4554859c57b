// A Windows program the process tests start: what it does is named by its first argument.
//   args              prints each further argument as UTF-8 on a line of its own
//   exit <n>          exits with status n
//   progress <n>      prints n progress lines "out_time_us=<i>" and "stderr <i>" lines
//   cat               copies standard input to standard output
//   cwd               prints the working directory
//   hang              sleeps for ten minutes
//   spawn <marker>    starts "hang" as a child of its own, writes its process id to marker, hangs
//   -nostdin …        what the media runner starts as FFmpeg: creates the file named by the last
//                     argument, a WAV file whose sound data is every argument as UTF-8, one per
//                     line (so that a test reads back what reached the tool), and ends the
//                     progress stream
//   -v error …        what the client starts as FFprobe: opens the file named by the last
//                     argument and describes it as a 12.5-second video with one audio stream
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void put(HANDLE stream, const std::string& text) {
  DWORD written = 0;
  WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// 16-bit mono PCM at 32 kHz around the given bytes (an even count).
std::string wav_of(const std::string& data) {
  return "RIFF" + le32(static_cast<std::uint32_t>(36 + data.size())) + "WAVEfmt " + le32(16) +
         std::string("\x01\x00\x01\x00", 4) + le32(32000) + le32(64000) + std::string("\x02\x00\x10\x00", 4) +
         "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
}

// Long absolute names as the real tool opens them, with the "\\?\" prefix.
std::wstring long_name(const std::wstring& name) {
  if (name.size() < MAX_PATH || name.size() < 3 || name[1] != L':' || name.rfind(L"\\\\?\\", 0) == 0) return name;
  return L"\\\\?\\" + name;
}

int describe_input(const wchar_t* name) {
  HANDLE file = CreateFileW(long_name(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    put(GetStdHandle(STD_ERROR_HANDLE), utf8(name) + ": No such file or directory\n");
    return 1;
  }
  CloseHandle(file);
  put(GetStdHandle(STD_OUTPUT_HANDLE),
      R"({"streams":[{"index":0,"codec_type":"video"},{"index":1,"codec_type":"audio","codec_name":"aac",)"
      R"("sample_rate":"48000","channels":2}],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"12.5"}})");
  return 0;
}

int echo_into_output(int argc, wchar_t** argv) {
  std::string data;
  for (int i = 1; i < argc; ++i) data += utf8(argv[i]) + "\n";
  if (data.size() % 2) data += "\n";
  HANDLE file = CreateFileW(long_name(argv[argc - 1]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    put(GetStdHandle(STD_ERROR_HANDLE), utf8(argv[argc - 1]) + ": No such file or directory\n");
    return 1;
  }
  put(file, wav_of(data));
  CloseHandle(file);
  put(GetStdHandle(STD_OUTPUT_HANDLE), "progress=end\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"-nostdin") return echo_into_output(argc, argv);
  if (mode == L"-v" && argc > 2) return describe_input(argv[argc - 1]);
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) put(out, utf8(argv[i]) + "\n");
    return 0;
  }
  if (mode == L"exit" && argc > 2) return std::wcstol(argv[2], nullptr, 10);
  if (mode == L"progress" && argc > 2) {
    const long n = std::wcstol(argv[2], nullptr, 10);
    for (long i = 1; i <= n; ++i) {
      put(out, "out_time_us=" + std::to_string(static_cast<long long>(i) * 1000000) + "\nprogress=continue\n");
      put(err, "stderr " + std::to_string(i) + "\n");
    }
    put(out, "progress=end\n");
    return argc > 3 ? std::wcstol(argv[3], nullptr, 10) : 0;
  }
  if (mode == L"cat") {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) put(out, std::string(buffer, got));
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t buffer[4096];
    const DWORD n = GetCurrentDirectoryW(4096, buffer);
    put(out, utf8(std::wstring(buffer, n)) + "\n");
    return 0;
  }
  if (mode == L"hang") {
    put(out, "hanging\n");
    Sleep(600000);
    return 0;
  }
  if (mode == L"spawn" && argc > 2) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" hang";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &created))
      return 3;
    FILE* marker = _wfopen(argv[2], L"w");
    if (!marker) return 4;
    std::fprintf(marker, "%lu", created.dwProcessId);
    std::fclose(marker);
    put(out, "spawned\n");
    Sleep(600000);
    return 0;
  }
  put(err, "unknown mode\n");
  return 2;
}
