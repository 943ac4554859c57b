#include "separation/check.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "separation/separate.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace dubloom::separation {

int check_local_separation(const std::string& source, const std::string& directory) {
  std::string failure;
  try {
    separate(utf8_path(source), utf8_path(directory));
    return 0;
  } catch (const ClientError& error) {
    failure = error.message() + " (" + error.code() + ")";
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // One line: the failure's own text, with any line break in it folded into a space.
  for (char& c : failure) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "本地人声分离检查失败：%s\n", failure.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace dubloom::separation
