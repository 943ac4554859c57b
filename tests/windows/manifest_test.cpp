// The programs users run carry the application manifest Windows reads before they start:
// long paths, UTF-8 for the narrow functions, run as the user who started them.
#include "platform/windows_support.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The manifest resource of a program file, read without running it.
std::string manifest_of(const std::string& program) {
  HMODULE module = LoadLibraryExW(dubloom::platform::win::wide(program).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return "(cannot load " + program + ")";
  std::string text;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (HGLOBAL loaded = LoadResource(module, found))
      text.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
  }
  FreeLibrary(module);
  return text;
}

TEST(ProgramManifest, EveryProgramAsksForLongPathsUtf8AndTheUsersOwnRights) {
  for (const char* program : {DUBLOOM_TOOL_PATH, DUBLOOM_CONSOLE_PATH}) {
    const std::string manifest = manifest_of(program);
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<"),
              std::string::npos)
        << program << ": " << manifest;
    EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos) << program;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << program;
    EXPECT_NE(manifest.find("version=\"0."), std::string::npos) << program;  // the project's version
  }
}

}  // namespace
