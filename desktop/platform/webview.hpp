// The desktop web-view host: one main window showing a static page from a built-in HTTP
// server on the loopback interface, with the program's commands exposed to the page's
// scripts as promise-returning calls.
//
// Page scripts call `window.dubloom.api.<command>(...args)`; each call is delivered to the
// script API's `invoke` on a thread of its own (concurrent calls run concurrently) and the
// promise resolves with the JSON value `invoke` returns. Only the page's own origin
// (http://127.0.0.1:<port>) reaches the API; the main frame never leaves it (http(s) links
// go to the system browser).
//
// This header is free of toolkit types; the GTK/WebKitGTK implementation lives in
// webview_gtk.cpp and the page server in page_server_linux.cpp (target dubloom_webview).
#pragma once

#include "common/json.hpp"
#include "platform/window.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dubloom::platform {

// Where the injected API object lives in the page's scripts.
inline constexpr const char* SCRIPT_API_OBJECT = "window.dubloom.api";

// What the page's scripts may call.
struct ScriptApi {
  std::vector<std::string> commands;  // the method names of the API object
  // Runs one call (command name, positional arguments as a JSON array) and returns the
  // value the page's promise resolves with. Called on a thread of its own for every call;
  // must not throw.
  std::function<Json(const std::string& command, const Json& args)> invoke;
};

struct WindowSettings {
  std::string title;
  int width = 1440;
  int height = 940;
  int min_width = 1000;
  int min_height = 720;
  std::string background = "#f6f7fb";  // shown before the page paints
  bool text_select = true;             // text selection in the page
  // The page to show, a local file; its directory is what the HTTP server serves.
  std::filesystem::path page;
  ScriptApi api;
  // Opens a web address the user follows away from the page; empty: the system browser.
  std::function<void(const std::string& uri)> open_external;
};

struct LoopSettings {
  bool private_mode = true;  // no cookies, storage or cache persist beyond the window
  bool debug = false;        // developer extras (the page inspector)
  // Run on a thread of its own once the event loop is running (may be empty).
  std::function<void()> started;
};

// The main window. Window's operations may be called from any thread; dialogs and
// evaluation are carried out on the window thread and block the caller until answered.
class WebViewWindow : public Window {
 public:
  // The handler of the cancellable closing event (user closes the window). It runs on the
  // window thread and returns true to let the window close. Without a handler the window
  // closes.
  virtual void on_closing(std::function<bool()> handler) = 0;

  // Asks the window to close as its close button does: the closing handler decides.
  virtual void request_close() = 0;

  // Runs the event loop on the calling thread (the process's main thread) until the window
  // is destroyed. Serves the page directory, loads the page and starts `started`.
  virtual void run(const LoopSettings& settings) = 0;

  // The page's origin, "http://127.0.0.1:<port>", once run() has started the server; empty
  // before.
  virtual std::string origin() const = 0;
};

// Whether a display can be opened (initialises the toolkit on first use).
bool display_available();

// Creates the main window (not yet shown). Throws std::runtime_error without a display.
std::unique_ptr<WebViewWindow> create_window(WindowSettings settings);

// The built-in HTTP server: serves the files of one directory to the loopback interface,
// under a secret path drawn at each start (base()): "<base>x.css" is the directory's x.css,
// a connection that asks for anything else is dropped without an answer.
// GET and HEAD only; "<base>" is the directory's index.html; no directory listing; any path
// with a "." or ".." segment, a back-slash or a NUL is refused, and so is a file that
// resolves (through links) outside the directory. Requests from other addresses are
// refused as well.
class PageServer {
 public:
  explicit PageServer(std::filesystem::path directory);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving on a thread of its own; returns the
  // port. Throws std::runtime_error when no port can be bound.
  int start();
  void stop();
  int port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"
  const std::string& base() const;  // "/<secret>/", the start of every path served

  // The content type served for a file name.
  static std::string content_type(const std::filesystem::path& file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace dubloom::platform
