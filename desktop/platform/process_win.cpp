// Child processes on Windows: CreateProcessW with a command line quoted for the C runtime's
// parser (no shell), anonymous pipes, and a job object that ends the child and everything it
// started when the Process goes away (also when this program is killed).
//
// Windows has no polite stop for a console child without a console of its parent's:
// terminate() ends it like kill().
#include "platform/process.hpp"

#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace dubloom::platform {

namespace {

// The exit code a killed child reports.
constexpr UINT KILLED = 0xC000013A;  // STATUS_CONTROL_C_EXIT, what Windows shows for a stopped console program

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& argument) {
  if (argument.find(L'\0') != std::wstring::npos) throw std::invalid_argument("argument contains NUL");
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

// The program's full path: a name with a path separator as given, else found on PATH
// (".exe" added when the name has no extension).
std::wstring program_path(const std::string& name) {
  const std::wstring program = win::wide(name);
  if (program.find_first_of(L"\\/:") != std::wstring::npos) {
    const DWORD attributes = GetFileAttributesW(win::system_path(program).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
      win::fail("start " + name, ERROR_FILE_NOT_FOUND);
    return win::system_path(program);
  }
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = SearchPathW(nullptr, program.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) win::fail("start " + name, ERROR_FILE_NOT_FOUND);
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

// The child's working folder as the system takes it: a current folder holds fewer than
// MAX_PATH - 1 characters (room for its final backslash), and a longer one is not refused but
// replaced (Wine starts the child in the Windows folder, where relative outputs would land).
// A longer folder is given by its short name; without one that fits, nothing is started.
std::wstring working_folder(const std::filesystem::path& folder) {
  const std::wstring name = win::system_path(folder);
  if (name.size() < MAX_PATH - 1) return name;
  std::wstring short_name(name.size() + 1, L'\0');
  const DWORD n = GetShortPathNameW(name.c_str(), short_name.data(), static_cast<DWORD>(short_name.size()));
  if (n == 0 || n >= short_name.size()) {
    const DWORD error = n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    win::fail("the working folder " + win::narrow(folder.native()) + " has no short name", error);
  }
  short_name.resize(n);
  if (short_name.rfind(L"\\\\?\\", 0) == 0) short_name.erase(0, 4);
  if (short_name.size() >= MAX_PATH - 1)
    win::fail("the working folder " + win::narrow(folder.native()) + " is too long", ERROR_FILENAME_EXCED_RANGE);
  return short_name;
}

std::size_t read_pipe(HANDLE pipe, char* buffer, std::size_t size) {
  if (!pipe || size == 0) return 0;
  DWORD got = 0;
  const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  if (ReadFile(pipe, buffer, want, &got, nullptr)) return got;
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_INVALID_HANDLE || error == ERROR_OPERATION_ABORTED) return 0;
  win::fail("read from child process", error);
}

// Pipe and process creation run one at a time: a child inherits every inheritable handle
// that exists while it is created, and another child's pipe end held by it would keep that
// pipe from ever reporting its end.
std::mutex& creation_lock() {
  static std::mutex lock;
  return lock;
}

struct Pipe {
  Handle parent;
  Handle child;
  // for_child_input: the child reads and this program writes.
  void open(bool for_child_input) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) win::fail("pipe");
    Handle r(read), w(write);
    parent = for_child_input ? std::move(w) : std::move(r);
    child = for_child_input ? std::move(r) : std::move(w);
    if (!SetHandleInformation(parent.get(), HANDLE_FLAG_INHERIT, 0)) win::fail("pipe");
  }
};

Handle null_device(bool input) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle device(CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr));
  if (!device) win::fail("open NUL");
  return device;
}

class WindowsProcess final : public Process {
 public:
  WindowsProcess(Handle job, Handle process, Handle in, Handle out, Handle err)
      : job_(std::move(job)), process_(std::move(process)), in_(std::move(in)), out_(std::move(out)),
        err_(std::move(err)) {}

  ~WindowsProcess() override {
    // Closing the job ends the child and whatever it started.
    if (!wait_for(std::chrono::milliseconds(0))) {
      kill();
      WaitForSingleObject(process_.get(), INFINITE);
    }
  }

  std::size_t read_stdout(char* buffer, std::size_t size) override { return read_pipe(out_.get(), buffer, size); }
  std::size_t read_stderr(char* buffer, std::size_t size) override { return read_pipe(err_.get(), buffer, size); }

  bool write_stdin(const char* data, std::size_t size) override {
    std::lock_guard<std::mutex> guard(in_lock_);
    if (!in_) return false;
    while (size > 0) {
      DWORD put = 0;
      const DWORD part = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
      if (!WriteFile(in_.get(), data, part, &put, nullptr)) return false;
      data += put;
      size -= put;
    }
    return true;
  }

  void close_stdin() override {
    std::lock_guard<std::mutex> guard(in_lock_);
    in_.reset();
  }

  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    const auto ms = limit.count() <= 0 ? 0 : (limit.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(limit.count()));
    const DWORD waited = WaitForSingleObject(process_.get(), ms);
    if (waited == WAIT_TIMEOUT) return std::nullopt;
    if (waited != WAIT_OBJECT_0) win::fail("wait for child process");
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) win::fail("exit code of child process");
    return static_cast<int>(code);
  }

  int wait() override {
    for (;;) {
      if (auto status = wait_for(std::chrono::hours(1))) return *status;
    }
  }

  void terminate() override { kill(); }

  void kill() override {
    if (job_) TerminateJobObject(job_.get(), KILLED);
    TerminateProcess(process_.get(), KILLED);
  }

 private:
  Handle job_;
  Handle process_;
  std::mutex in_lock_;
  Handle in_;
  Handle out_;
  Handle err_;
};

std::unique_ptr<WindowsProcess> start(const ProcessSpec& spec) {
  if (spec.argv.empty()) throw std::invalid_argument("empty argument list");
  const std::wstring application = program_path(spec.argv.front());
  std::wstring command_line;
  for (std::size_t i = 0; i < spec.argv.size(); ++i) {
    if (i) command_line.push_back(L' ');
    command_line += quoted(win::wide(spec.argv[i]));
  }
  const std::wstring directory = spec.working_directory.empty() ? std::wstring() : working_folder(spec.working_directory);

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) win::fail("job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    win::fail("job object");

  std::lock_guard<std::mutex> guard(creation_lock());
  Pipe in, out, err;
  Handle null_in, null_out, null_err;
  if (spec.pipe_stdin) in.open(true); else null_in = null_device(true);
  if (spec.pipe_stdout) out.open(false); else null_out = null_device(false);
  if (spec.pipe_stderr) err.open(false); else null_err = null_device(false);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = spec.pipe_stdin ? in.child.get() : null_in.get();
  startup.hStdOutput = spec.pipe_stdout ? out.child.get() : null_out.get();
  startup.hStdError = spec.pipe_stderr ? err.child.get() : null_err.get();
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      directory.empty() ? nullptr : directory.c_str(), &startup, &created))
    win::fail("start " + spec.argv.front());
  Handle process(created.hProcess), thread(created.hThread);
  // A job that cannot take the child (an older system's nested jobs) leaves the child on
  // its own; kill() and the destructor still end the child itself.
  if (!AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ResumeThread(thread.get());
  return std::make_unique<WindowsProcess>(std::move(job), std::move(process), std::move(in.parent),
                                          std::move(out.parent), std::move(err.parent));
}

}  // namespace

std::unique_ptr<Process> start_process(const ProcessSpec& spec) { return start(spec); }

Completed run_captured(const ProcessSpec& spec, std::chrono::milliseconds limit) {
  auto child = start(spec);
  child->close_stdin();
  Completed done;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  // Windows pipes have no poll: one reader thread per stream.
  std::mutex lock;
  std::condition_variable ended;
  int open_streams = 2;
  auto reader = [&](std::string& sink, bool error_stream) {
    char buffer[65536];
    try {
      for (;;) {
        const std::size_t n = error_stream ? child->read_stderr(buffer, sizeof buffer)
                                           : child->read_stdout(buffer, sizeof buffer);
        if (n == 0) break;
        sink.append(buffer, n);
      }
    } catch (...) {
    }
    std::lock_guard<std::mutex> guard(lock);
    --open_streams;
    ended.notify_all();
  };
  std::thread out_reader(reader, std::ref(done.out), false);
  std::thread err_reader(reader, std::ref(done.err), true);
  {
    std::unique_lock<std::mutex> guard(lock);
    if (!ended.wait_until(guard, deadline, [&] { return open_streams == 0; })) done.timed_out = true;
  }
  if (!done.timed_out) {
    // Output ended; the child may still be running (it closed its streams early).
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto status = child->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      done.status = *status;
    } else {
      done.timed_out = true;
    }
  }
  if (done.timed_out) {
    child->kill();  // ends the whole job, so the pipes report their end
    done.status = child->wait();
  }
  out_reader.join();
  err_reader.join();
  return done;
}

}  // namespace dubloom::platform
