// The web-view host on GTK 3 and WebKitGTK (4.1 API).
//
// Page calls travel: page script → main-world API object → DOM event → a script in the
// private script world "dubloom" (which page scripts cannot reach and which alone holds
// the message handler) → script message with reply → a thread of the call pool → the script
// API's invoke → the reply, returned on the window thread → the page's promise. The
// private world adds the frame's real origin to every message; the window thread checks it
// and the main frame's address against the page server's origin before anything runs.
#include "platform/webview.hpp"

#include "common/worker_pool.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace dubloom::platform {

namespace {

// Names the private world both for the relay script in add_scripts and for the handler
// registration in run(). The two must use the same name, or the relay finds no message handler in
// its world.
constexpr const char* WORLD = "dubloom";
// Registered with WebKit in run() and pasted into the relay script as a property name, so it has
// to stay a plain JavaScript identifier.
constexpr const char* HANDLER = "dubloom";
constexpr const char* CLOSED = "窗口已关闭";
constexpr const char* DIALOG_OK = "确定";
// Sent for a wrong origin, a malformed message and a missing invoke function alike.
constexpr const char* REFUSED = "此页面无权调用桌面客户端";

// Guards the single gtk_init_check in display_available, which also fills the two variables below.
std::once_flag gtk_once;
bool gtk_ready = false;
// Set by whichever thread first calls display_available. Until then it is the empty thread id,
// which equals no running thread, so on_window_thread() answers false.
std::thread::id gtk_thread;

bool on_window_thread() { return std::this_thread::get_id() == gtk_thread; }

// Runs fn on the window thread's main context (at once when already there and the loop
// iterates).
void post_to_main(std::function<void()> fn) {
  // A GLib callback carries one pointer, so the function moves to the heap. The destroy notify
  // deletes it after the run, and also if the source is dropped before it ran.
  auto* payload = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the callback one-shot; any other result would run fn again on every loop
        // iteration.
        return G_SOURCE_REMOVE;
      },
      payload, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// "scheme://host[:port]" of an address, lower case, the scheme's default port left out;
// empty for addresses without a host (about:blank, data:).
std::string origin_of(const char* uri) {
  if (!uri) return {};
  // An address that does not parse gives an empty origin, the same as one without a host.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    gchar* s = g_ascii_strdown(scheme, -1);
    gchar* h = g_ascii_strdown(host, -1);
    origin = std::string(s) + "://" + h;
    const int port = g_uri_get_port(parsed);
    const bool default_port = (origin.rfind("http://", 0) == 0 && port == 80) ||
                              (origin.rfind("https://", 0) == 0 && port == 443);
    // g_uri_get_port returns -1 when the address names no port, hence the test for a positive
    // number.
    if (port > 0 && !default_port) origin += ":" + std::to_string(port);
    g_free(s);
    g_free(h);
  }
  g_uri_unref(parsed);
  return origin;
}

// Unlike origin_of this also answers for addresses without a host, such as about: and data:. A
// null or malformed address gives an empty string, which matches none of the schemes
// on_decide_policy lets through.
std::string scheme_of(const char* uri) {
  if (!uri) return {};
  gchar* scheme = g_uri_parse_scheme(uri);
  if (!scheme) return {};
  gchar* lowered = g_ascii_strdown(scheme, -1);
  std::string result = lowered;
  g_free(lowered);
  g_free(scheme);
  return result;
}

// Best effort: a failed launch is dropped, since the callers have nobody to report it to.
void open_in_browser(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    if (error) g_error_free(error);
  }
}

// The search resumes behind the inserted text, so a replacement that contains its own marker is
// not expanded again. In "a@X@b" with "@X@" becoming "12" the match is at 1 and the next search
// starts at 3. The marker must not be empty, because an empty string matches at every position.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The API object in the page's own script world.
const char* const PAGE_SCRIPT = R"JS((() => {
  const ORIGIN = @ORIGIN@;
  const COMMANDS = @COMMANDS@;
  if (window.top !== window || location.origin !== ORIGIN || window.dubloom) return;
  const pending = new Map();
  let next = 0;
  document.addEventListener("dubloom:reply", (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (!reply.ok) { waiter.reject(new Error(reply.error)); return; }
    try { waiter.resolve(JSON.parse(reply.value)); } catch (e) { waiter.reject(e); }
  });
  const call = (command, args) => new Promise((resolve, reject) => {
    while (args.length && args[args.length - 1] === undefined) args.pop();
    const id = ++next;
    pending.set(id, { resolve, reject });
    let detail;
    try { detail = JSON.stringify({ id, command, args }); }
    catch (e) { pending.delete(id); reject(e); return; }
    document.dispatchEvent(new CustomEvent("dubloom:call", { detail }));
  });
  const api = {};
  for (const name of COMMANDS) api[name] = (...args) => call(name, args);
  Object.defineProperty(window, "dubloom", {
    value: Object.freeze({ api: Object.freeze(api) }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

// The relay in the private world, the only holder of the message handler.
const char* const RELAY_SCRIPT = R"JS((() => {
  const ORIGIN = @ORIGIN@;
  if (window.top !== window || location.origin !== ORIGIN) return;
  const answer = (reply) =>
    document.dispatchEvent(new CustomEvent("dubloom:reply", { detail: JSON.stringify(reply) }));
  document.addEventListener("dubloom:call", (event) => {
    let request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!request || typeof request.id !== "number") return;
    const id = request.id;
    window.webkit.messageHandlers.@HANDLER@.postMessage({
      origin: location.origin,
      command: String(request.command),
      args: JSON.stringify(Array.isArray(request.args) ? request.args : []),
    }).then((value) => answer({ id, ok: true, value }),
            (error) => answer({ id, ok: false, error: String((error && error.message) || error) }));
  });
})();)JS";

// Lets Host keep waiters of different result types in one list and fail them together when the
// window goes.
struct WaiterBase {
  virtual ~WaiterBase() = default;
  virtual void fail(const std::string& error) = 0;
};

// A one-shot result passed from the window thread to a caller. The first finish or fail decides
// and later ones are ignored, so a dialog or script that answers after the window closed changes
// nothing.
template <class T>
struct Waiter : WaiterBase {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  // Empty after done means failure. For file dialogs T is itself an optional, so a cancelled
  // dialog is a set value holding an empty path, which await returns instead of throwing.
  std::optional<T> value;
  std::string error;

  void finish(T result) {
    std::lock_guard<std::mutex> guard(lock);
    if (done) return;
    value = std::move(result);
    done = true;
    changed.notify_all();
  }
  void fail(const std::string& message) override {
    std::lock_guard<std::mutex> guard(lock);
    if (done) return;
    error = message;
    done = true;
    changed.notify_all();
  }
  // Takes the lock because await polls this between loop iterations without holding it.
  bool is_done() {
    std::lock_guard<std::mutex> guard(lock);
    return done;
  }
};

// State shared by the window object, the GTK signal handlers and the posted tasks. Signal handlers
// get a raw pointer, while tasks that may outlive the window object hold a shared_ptr, so a Host
// has to be created through make_shared for shared_from_this to work.
struct Host : std::enable_shared_from_this<Host> {
  WindowSettings settings;
  // A borrowed pointer that on_destroy sets back to null. Tasks posted to the window thread test
  // it first, because the window can go between posting and running.
  GtkWidget* window = nullptr;
  // Null until run() has built the view, and null again once the window is destroyed.
  WebKitWebView* view = nullptr;
  // Borrowed: run() gives up its own reference once the view holds one. Kept here so that
  // on_destroy can disconnect the message handler, which carries a raw Host pointer.
  WebKitUserContentManager* content = nullptr;
  // Handed to each script evaluation, so that closed() can end those still running.
  GCancellable* cancellable = nullptr;
  std::unique_ptr<PageServer> server;
  std::string origin;  // written before the loop runs
  // Asked by on_delete whether the window may close; true allows it. When unset, closing is
  // allowed.
  std::function<bool()> closing;

  std::mutex lock;  // guards alive and waiters
  bool alive = true;
  // Weak, so the list does not extend a finished call's waiter; closed() skips the entries whose
  // waiter is gone.
  std::vector<std::weak_ptr<WaiterBase>> waiters;

  ~Host() {
    if (cancellable) g_object_unref(cancellable);
  }

  // Testing alive and adding to the list happen under the lock that closed() takes. A waiter is
  // therefore either in the list that gets failed or refused here, and no caller is left waiting
  // on a closed window.
  bool enlist(const std::shared_ptr<WaiterBase>& waiter) {
    std::lock_guard<std::mutex> guard(lock);
    if (!alive) return false;
    waiters.push_back(waiter);
    return true;
  }

  // Runs start on the window thread and waits until it finishes the waiter. On the window
  // thread itself the main context keeps iterating meanwhile.
  template <class T>
  T await(std::function<void(const std::shared_ptr<Host>&, const std::shared_ptr<Waiter<T>>&)> start) {
    auto waiter = std::make_shared<Waiter<T>>();
    if (!enlist(waiter)) throw std::runtime_error(CLOSED);
    // The posted task keeps the Host alive even if the window object is deleted before the task
    // runs.
    auto self = shared_from_this();
    post_to_main([self, waiter, start] {
      // The window can be destroyed after enlist succeeded, so it is tested again on the window
      // thread. This is why the start functions may use host->window without a test of their own.
      if (!self->window) {
        waiter->fail(CLOSED);
        return;
      }
      start(self, waiter);
    });
    // The answer arrives as an event of this same loop, so blocking on the condition here would
    // hang. Other events are handled meanwhile, including a close of the window, which fails the
    // waiter and so ends the loop.
    if (on_window_thread()) {
      while (!waiter->is_done()) g_main_context_iteration(nullptr, TRUE);
    } else {
      std::unique_lock<std::mutex> guard(waiter->lock);
      // The predicate reads done under the lock, so a result that came before the wait started is
      // not missed.
      waiter->changed.wait(guard, [&] { return waiter->done; });
    }
    std::lock_guard<std::mutex> guard(waiter->lock);
    // A missing value means fail() ran; its text becomes the exception the caller sees.
    if (!waiter->value) throw std::runtime_error(waiter->error);
    return std::move(*waiter->value);
  }

  // The window is gone: every caller still waiting is released.
  void closed() {
    std::vector<std::weak_ptr<WaiterBase>> released;
    {
      std::lock_guard<std::mutex> guard(lock);
      alive = false;
      // The list is taken out under the lock and the waiters are failed after it is released, so a
      // waiter's own lock is not taken while the Host lock is held.
      released.swap(waiters);
    }
    for (auto& weak : released)
      if (auto waiter = weak.lock()) waiter->fail(CLOSED);
    // Cancelled after the waiters were failed. The evaluation callbacks still come, but their
    // error is ignored because the waiter is done, and callers see the closed-window text rather
    // than a cancellation message.
    if (cancellable) g_cancellable_cancel(cancellable);
  }

  // A web address the user follows away from the page.
  void open_external(const std::string& uri) const {
    // A handler from the settings replaces the system browser entirely.
    if (settings.open_external) settings.open_external(uri);
    else open_in_browser(uri);
  }

  // The main frame shows the page server's origin.
  bool showing_own_page() const {
    // The empty test matters: before run() sets the origin it is empty, and so is origin_of for
    // about:blank, so the two would otherwise compare equal.
    return view && !origin.empty() && origin_of(webkit_web_view_get_uri(view)) == origin;
  }
};

// ---- signal handlers --------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  // FALSE lets GTK go on and destroy the window, which leads to on_destroy; TRUE keeps it open.
  if (!host->closing) return FALSE;
  bool allow = true;
  try {
    allow = host->closing();
  } catch (...) {
    // A handler that throws must not leave a window that cannot be closed, and the exception must
    // not travel through GTK's C frames.
    allow = true;
  }
  return allow ? FALSE : TRUE;
}

// The end of every way of closing the window. The pointers are cleared before closed() releases
// the waiting callers, so tasks that run afterwards already find no window.
void on_destroy(GtkWidget*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (host->content) g_signal_handlers_disconnect_by_data(host->content, host);
  host->window = nullptr;
  host->view = nullptr;
  host->closed();
  // The window can also be destroyed before run() or after its loop has ended, when there is no
  // main loop to quit.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Returning TRUE means the decision was made here, FALSE leaves it to WebKit. The response type is
// dealt with first because it is a different decision class and would not survive the navigation
// cast below.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Nothing is downloaded into the page's window.
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string scheme = scheme_of(uri);
  const bool web = scheme == "http" || scheme == "https";
  // The port counts: with the page server on port 8123, the same host on port 9000 is web but not
  // own.
  const bool own = web && origin_of(uri) == host->origin;
  const bool gesture = webkit_navigation_action_is_user_gesture(action) ||
                       webkit_navigation_action_get_navigation_type(action) ==
                           WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: web links the user opens go to the system browser.
    if (web && !own && gesture) host->open_external(uri);
    // Ignored in every case, so a new-window request for the page's own origin opens nothing at
    // all.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (own) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Tests for a clicked link alone, not for gesture. A navigation that a script or form starts
  // falls through to the rule below, so frames keep working after the user clicks inside them.
  if (web && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    host->open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other web addresses may load into frames of the page (a sign-in captcha); the main
  // frame is held on the page's origin by on_load_changed. Local files and other schemes
  // never load.
  if (web || scheme == "about" || scheme == "data" || scheme == "blob") {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Reached by file: addresses, by application schemes and by addresses with no readable scheme.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED && event != WEBKIT_LOAD_COMMITTED)
    return;
  // load-changed reports the main frame, so frames inside the page are not affected. Started and
  // redirected loads can still be stopped; after a commit the foreign document is already in place
  // and the page server's address has to be loaded again.
  if (!host->showing_own_page()) {
    webkit_web_view_stop_loading(view);
    if (event == WEBKIT_LOAD_COMMITTED)  // too late to stop: back to the page
      webkit_web_view_load_uri(view, (host->origin + host->server->base()).c_str());
  }
}

// A crashed page comes back instead of leaving an empty window.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // A termination requested through the API is intended, and reloading would undo it.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

// The threads that run page calls: a fixed number, the other calls wait in line. They live as
// long as the process and never keep it from ending.
WorkerPool& call_pool() {
  // Created on the first page call and not deleted, so no destructor runs at process exit while
  // its threads may still be working.
  static auto* pool = new WorkerPool(WorkerPool::CALL_THREADS, true);
  return *pool;
}

// The longest page call read: far above any command's arguments.
constexpr std::size_t MAX_CALL_BYTES = 16u << 20;  // 16 MiB

// Checks a message on the window thread, runs the call on the pool and returns to the window
// thread to reply. Each path gives exactly one reply, since the page's promise stays pending
// without one.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* host = static_cast<Host*>(data);
  std::string command;
  Json args;
  bool valid = false;
  // The view's address is tested before the message is read, so nothing from another page is even
  // parsed.
  if (host->showing_own_page() && jsc_value_is_object(value)) {
    gchar* text = jsc_value_to_json(value, 0);
    try {
      JsonLimits limits;
      limits.max_bytes = MAX_CALL_BYTES;
      const Json message = text ? parse(text, limits) : Json();
      // A missing origin reads as JSON null, which does not equal the origin string, so it is
      // refused like a wrong one.
      if (message.is_object() && message.value("origin", Json()) == host->origin &&
          message.contains("command") && message["command"].is_string() && message.contains("args") &&
          message["args"].is_string()) {
        command = message["command"].get<std::string>();
        // The arguments are JSON text inside the message and need a second parse: a call with "a"
        // and 1 arrives as the string ["a",1] and becomes an array of two. If this parse throws,
        // valid is still false even though command is already filled.
        args = parse(message["args"].get<std::string>(), limits);
        valid = args.is_array();
      }
    } catch (...) {
      valid = false;
    }
    g_free(text);
  }
  if (!valid || !host->settings.api.invoke) {
    webkit_script_message_reply_return_error_message(reply, REFUSED);
    return TRUE;
  }
  // The reply outlives this handler, so it is referenced here and released in the posted task once
  // it has been answered.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  // jsc_value_get_context lends the context; the reference keeps it until the answer string has
  // been built in it.
  g_object_ref(context);
  // Keeps settings.api alive while the call runs, even when the window object is deleted
  // meanwhile.
  auto self = host->shared_from_this();
  call_pool().post([self, command = std::move(command), args = std::move(args), reply, context] {
    std::optional<std::string> answer;
    // What the page is told when the call throws something that is not a std::exception.
    std::string error = "操作未完成";
    try {
      // The result travels as JSON text, which the page script parses back. If invoke or dump
      // throws, answer stays empty and the error is sent instead.
      answer = dump(self->settings.api.invoke(command, args));
    } catch (const std::exception& failure) {
      error = failure.what();
    } catch (...) {
    }
    // Back to the window thread, where the script objects and the reply are used and released.
    post_to_main([answer = std::move(answer), error, reply, context] {
      if (answer) {
        JSCValue* result = jsc_value_new_string(context, answer->c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  return TRUE;
}

// ---- the window -------------------------------------------------------------------------

GtkFileChooserNative* file_chooser(GtkWidget* parent, GtkFileChooserAction action, const std::string& title,
                                   const std::vector<FileFilter>& filters) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(parent), action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "保存" : "打开",
      "取消");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  for (const auto& filter : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(f, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);  // takes the floating ref
  }
  return chooser;
}

using PathWaiter = Waiter<std::optional<std::filesystem::path>>;

void show_chooser(GtkFileChooserNative* chooser, const std::shared_ptr<PathWaiter>& waiter) {
  // The signal carries one pointer, so the shared_ptr is copied to the heap. The closure's destroy
  // notify deletes it when the handler goes away with the dialog.
  auto* held = new std::shared_ptr<PathWaiter>(waiter);
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto& waiter = *static_cast<std::shared_ptr<PathWaiter>*>(data);
        std::optional<std::filesystem::path> chosen;
        // Cancelling or closing the dialog leaves chosen empty, which is a normal answer and not
        // an error.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
          }
        }
        waiter->finish(chosen);
        // Comes last: it gives up the reference from file_chooser, and with the dialog goes the
        // closure data that waiter refers to.
        g_object_unref(dialog);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PathWaiter>*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// A desktop notification through the session bus's notification service (the freedesktop
// interface every Linux desktop offers). Best effort: without a session bus or a service the
// notice is dropped, as a notification the user never looked at would be.
void send_notification(const std::string& title, const std::string& body) {
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;  // no autolaunch of a bus of our own
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  GVariantBuilder actions;
  // The element types are stated because the list of actions stays empty and offers nothing to
  // infer a type from. g_variant_new consumes both builders, so they need no clearing.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The notification interface defines this hint as a byte; a plain integer would be a different
  // D-Bus type.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // Without a callback the call is sent and its reply discarded, so the window thread does not
  // wait for the service to answer.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "DubLoom", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

// Shows a notice and returns at once. The waiter may be null, as for confirm on the window thread.
// The dialog destroys itself on a response or goes with its parent; in the second case no response
// comes, and closed() releases the waiter.
GtkWidget* show_message(GtkWidget* parent, const std::string& title, const std::string& text,
                        std::shared_ptr<Waiter<bool>> waiter) {
  // The texts go through "%s" so that a title such as "50% done" is not read as a format string.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(parent),
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", title.c_str());
  // The program's own label: GTK's stock "OK" stays English where no Chinese locale exists.
  gtk_dialog_add_button(GTK_DIALOG(dialog), DIALOG_OK, GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  auto* held = new std::shared_ptr<Waiter<bool>>(std::move(waiter));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
        auto& waiter = *static_cast<std::shared_ptr<Waiter<bool>>*>(data);
        // Any response counts as seen, including closing the dialog without the button.
        if (waiter) waiter->finish(true);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Waiter<bool>>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
  return dialog;
}

// Built in two steps: the constructor makes the bare window, and run() adds the page server and
// the view and then loops. Methods that need an answer go through Host::await and can be called
// from any thread; request_close, notify and destroy only post their work.
class GtkWebViewWindow final : public WebViewWindow {
 public:
  explicit GtkWebViewWindow(WindowSettings settings) : host_(std::make_shared<Host>()) {
    host_->settings = std::move(settings);
    host_->cancellable = g_cancellable_new();
    const auto& s = host_->settings;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    host_->window = window;
    gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
    GdkGeometry geometry{};
    geometry.min_width = s.min_width;
    geometry.min_height = s.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    GtkCssProvider* css = gtk_css_provider_new();
    // Colours the window itself, so the chosen background shows before the view is added.
    const std::string rule = "window { background-color: " + s.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The handlers get a raw Host pointer. It stays valid because the destructor destroys the
    // window while host_ still holds the Host.
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), host_.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), host_.get());
  }

  ~GtkWebViewWindow() override {
    // The weak pointer would write to notice_ when the dialog is finalised, which could be after
    // this object is gone.
    if (notice_) g_object_remove_weak_pointer(G_OBJECT(notice_), reinterpret_cast<gpointer*>(&notice_));
    // Runs on_destroy, which releases the callers still waiting.
    if (host_->window) gtk_widget_destroy(host_->window);
    // run() stops the server after its loop; this also covers a run that was left by an exception.
    if (host_->server) host_->server->stop();
  }

  // Stored without a lock and read on the window thread, so set it before the loop runs or from
  // that thread.
  void on_closing(std::function<bool()> handler) override { host_->closing = std::move(handler); }

  // Empty until run() has started the page server.
  std::string origin() const override { return host_->origin; }

  // Takes the same way as the user's close button, so the closing handler can still refuse;
  // destroy() does not ask it.
  void request_close() override {
    auto host = host_;
    post_to_main([host] {
      if (host->window) gtk_window_close(GTK_WINDOW(host->window));
    });
  }

  // Must be called on the window thread and blocks until the window is destroyed. The server
  // starts first, because the scripts and the navigation rules both need its origin, which is
  // known only then.
  void run(const LoopSettings& loop) override {
    if (!host_->window) return;
    const auto& s = host_->settings;
    host_->server = std::make_unique<PageServer>(s.page.parent_path());
    host_->server->start();
    host_->origin = host_->server->origin();

    // The ephemeral context comes with a reference of its own while the default one is borrowed,
    // so the latter is referenced and one unref below fits both.
    WebKitWebContext* context =
        loop.private_mode ? webkit_web_context_new_ephemeral() : WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    host_->content = content;
    add_scripts(content);
    // Connected before the handler is registered, so no message can arrive with nobody there to
    // answer it.
    g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_script_message), host_.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, WORLD);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, loop.debug);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, loop.debug);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // The context and the content manager can be given to a view only at construction, which is
    // why it is built through g_object_new.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(context);
    host_->view = view;
    GdkRGBA background;
    if (gdk_rgba_parse(&background, s.background.c_str())) webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), host_.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), host_.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    // The container takes over the view's floating reference, so host_->view is a borrowed pointer
    // that is valid as long as the window.
    gtk_container_add(GTK_CONTAINER(host_->window), GTK_WIDGET(view));
    gtk_widget_show_all(host_->window);

    // The file name becomes part of an address, so "page 1.html" is sent as "page%201.html";
    // characters outside ASCII are escaped too.
    gchar* escaped = g_uri_escape_string(s.page.filename().string().c_str(), nullptr, FALSE);
    const std::string address = host_->origin + host_->server->base() + escaped;
    g_free(escaped);
    webkit_web_view_load_uri(view, address.c_str());
    g_object_unref(content);  // the view holds it

    if (loop.started) {
      // Copied because the detached thread may still use it after the caller's settings are gone.
      // On a thread of its own, the function can make blocking calls such as evaluate without
      // stalling the loop.
      auto started = loop.started;
      post_to_main([started] { std::thread(started).detach(); });
    }
    // Returns when on_destroy quits the loop.
    gtk_main();
    host_->server->stop();
  }

  // Waits for the user. An empty result means the dialog was cancelled, and a window that closes
  // meanwhile throws instead.
  std::optional<std::filesystem::path> open_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override {
    return host_->await<std::optional<std::filesystem::path>>(
        [title, filters](const std::shared_ptr<Host>& host, const std::shared_ptr<PathWaiter>& waiter) {
          show_chooser(file_chooser(host->window, GTK_FILE_CHOOSER_ACTION_OPEN, title, filters), waiter);
        });
  }

  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested_name,
                                                 const std::vector<FileFilter>& filters) override {
    return host_->await<std::optional<std::filesystem::path>>(
        [title, suggested_name, filters](const std::shared_ptr<Host>& host, const std::shared_ptr<PathWaiter>& waiter) {
          GtkFileChooserNative* chooser = file_chooser(host->window, GTK_FILE_CHOOSER_ACTION_SAVE, title, filters);
          // GTK asks about an existing file before it accepts, so a returned path has the user's
          // consent to be overwritten.
          gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
          // The user's videos folder (else the home folder), not whatever directory the
          // program was started in.
          const gchar* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
          const gchar* folder = videos && g_file_test(videos, G_FILE_TEST_IS_DIR) ? videos : g_get_home_dir();
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder);
          if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name.c_str());
          show_chooser(chooser, waiter);
        });
  }

  // Shown only while the window is not the one the user works in: a notice about what they
  // are looking at anyway would be noise.
  void notify(const std::string& title, const std::string& body) override {
    auto host = host_;
    post_to_main([host, title, body] {
      // Asked on the window thread when the task runs, so it reflects the window's state then and
      // not at the time of the call.
      if (!host->window || gtk_window_is_active(GTK_WINDOW(host->window))) return;
      send_notification(title, body);
    });
  }

  void confirm(const std::string& title, const std::string& text) override {
    if (on_window_thread()) {
      // The window thread (the closing guard) never waits for the answer. A second close
      // while the notice is up brings it forward instead of stacking another.
      if (!host_->window) return;
      if (notice_) {
        gtk_window_present(GTK_WINDOW(notice_));
        return;
      }
      // No waiter is passed, as nobody waits for this notice.
      notice_ = show_message(host_->window, title, text, nullptr);
      // Sets notice_ back to null when the dialog is gone, so the next call shows a new notice
      // instead of presenting a dead one.
      g_object_add_weak_pointer(G_OBJECT(notice_), reinterpret_cast<gpointer*>(&notice_));
      return;
    }
    // On other threads the call waits until the notice is answered, and throws if the window
    // closes first.
    host_->await<bool>([title, text](const std::shared_ptr<Host>& host, const std::shared_ptr<Waiter<bool>>& waiter) {
      show_message(host->window, title, text, waiter);
    });
  }

  // Runs in the page's own world. For 1+1 the script yields the text "2", which parses to the
  // number 2; an undefined result comes back as a null value, which is not a string and leaves the
  // Json as default-built.
  Json evaluate(const std::string& expression) override {
    return host_->await<Json>([expression](const std::shared_ptr<Host>& host, const std::shared_ptr<Waiter<Json>>& waiter) {
      // await has checked the window but not the view, which is missing until run() has created
      // it.
      if (!host->view) {
        waiter->fail("页面尚未打开");
        return;
      }
      auto* held = new std::shared_ptr<Waiter<Json>>(waiter);
      // The value is written as JSON text in the page: values carried across as objects lose
      // their members' order.
      const std::string script = "(() => { const value = (0, eval)(" + Json(expression).dump() +
                                 "); return value === undefined ? null : JSON.stringify(value); })()";
      webkit_web_view_evaluate_javascript(
          host->view, script.c_str(), -1, nullptr, nullptr, host->cancellable,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership of the heap copy first, so each return below frees it.
            std::unique_ptr<std::shared_ptr<Waiter<Json>>> held(static_cast<std::shared_ptr<Waiter<Json>>*>(data));
            auto& waiter = *held;
            GError* error = nullptr;
            // Null when the script threw or the evaluation was cancelled; the error text goes to
            // the caller.
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
              waiter->fail(error ? error->message : "页面脚本没有结果");
              if (error) g_error_free(error);
              return;
            }
            Json json;
            if (jsc_value_is_string(value)) {
              gchar* text = jsc_value_to_string(value);
              try {
                // A parse failure is caught here because an exception must not pass through
                // WebKit's C code, and the text and value are released before the waiter fails.
                json = parse(text);
              } catch (const std::exception& failure) {
                g_free(text);
                g_object_unref(value);
                waiter->fail(failure.what());
                return;
              }
              g_free(text);
            }
            g_object_unref(value);
            waiter->finish(std::move(json));
          },
          held);
    });
  }

  // Closes without asking the closing handler, since gtk_widget_destroy sends no delete-event.
  void destroy() override {
    auto host = host_;
    if (on_window_thread()) {
      if (host->window) gtk_widget_destroy(host->window);
      return;
    }
    post_to_main([host] {
      if (host->window) gtk_widget_destroy(host->window);
    });
  }

 private:
  void add_scripts(WebKitUserContentManager* content) {
    const auto& s = host_->settings;
    // Written as JSON, the origin comes out quoted and escaped, so it can be pasted into the
    // scripts as a string literal. The command list becomes an array literal in the same way.
    const std::string origin = Json(host_->origin).dump();
    std::string page = PAGE_SCRIPT;
    replace_all(page, "@ORIGIN@", origin);
    replace_all(page, "@COMMANDS@", Json(s.api.commands).dump());
    std::string relay = RELAY_SCRIPT;
    replace_all(relay, "@ORIGIN@", origin);
    replace_all(relay, "@HANDLER@", HANDLER);
    // The pattern names the host but not the port, so both scripts compare location.origin with
    // the full origin before they do anything.
    const std::string pattern = "http://127.0.0.1/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* page_script = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    WebKitUserScript* relay_script = webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, WORLD,
        allow, nullptr);
    // The relay is added before the page script, so its listener is there before the page can make
    // a call. An event sent without a listener would be lost and its promise would not settle.
    webkit_user_content_manager_add_script(content, relay_script);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_script_unref(relay_script);
    webkit_user_script_unref(page_script);
    if (!s.text_select) {
      WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
          "html, body { -webkit-user-select: none; user-select: none; }", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(content, sheet);
      webkit_user_style_sheet_unref(sheet);
    }
  }

  std::shared_ptr<Host> host_;
  GtkWidget* notice_ = nullptr;  // the window thread's notice while it is open
};

}  // namespace

// The first caller's thread becomes the window thread for the rest of the process, and the outcome
// is remembered, so a failed start is not tried again.
bool display_available() {
  std::call_once(gtk_once, [] {
    gtk_thread = std::this_thread::get_id();
    // Returns false without a display, where gtk_init would end the program.
    gtk_ready = gtk_init_check(nullptr, nullptr);
  });
  return gtk_ready;
}

// Call it on the thread that first called display_available, as the constructor creates GTK
// widgets directly.
std::unique_ptr<WebViewWindow> create_window(WindowSettings settings) {
  if (!display_available()) throw std::runtime_error("无法打开窗口：没有可用的显示");
  return std::make_unique<GtkWebViewWindow>(std::move(settings));
}

}  // namespace dubloom::platform
