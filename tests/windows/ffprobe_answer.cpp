// Stands in for ffprobe.exe where no Windows FFmpeg exists (the console's tests under Wine). It
// knows one command line, the one the client probes a file with:
//   ffprobe.exe -v error -show_format -show_streams -of json <file>
// and answers it with what the real ffprobe printed for that file, recorded beside it as
// "<file>.ffprobe.json" by the test. Anything else fails with status 1 and a message on the
// error stream, as ffprobe does: another command line, a file that cannot be opened, a file
// without a recording (for ffprobe, data it cannot read). Never shipped: tests copy it into a
// temporary application root.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void put(DWORD stream, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int fail(const std::string& message) {
  put(STD_ERROR_HANDLE, message + "\n");
  return 1;
}

bool opens(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// The whole file; false when it cannot be read.
bool read_whole(const std::wstring& path, std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr)) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> expected = {L"-v", L"error", L"-show_format", L"-show_streams", L"-of", L"json"};
  std::vector<std::wstring> given(argv + 1, argv + argc);
  if (given.size() != expected.size() + 1 || !std::equal(expected.begin(), expected.end(), given.begin())) {
    std::string line;
    for (const auto& arg : given) line.append(" ").append(utf8(arg));
    return fail("ffprobe stand-in: unexpected command line:" + line);
  }
  const std::wstring& input = given.back();
  if (!opens(input)) return fail(utf8(input) + ": No such file or directory");
  std::string answer;
  if (!read_whole(input + L".ffprobe.json", answer)) return fail(utf8(input) + ": Invalid data found when processing input");
  put(STD_OUTPUT_HANDLE, answer);
  return 0;
}
