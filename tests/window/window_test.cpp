// The web-view host in a real window: page calls through the injected API, the page origin
// rule, script evaluation, native dialogs from other threads, and the self-check on the
// shipped page.
#include "bundle_check/check.hpp"
#include "platform/webview.hpp"
#include "support/testing.hpp"
#include "window/gui_support.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace {

using dubloom::Json;
using dubloom::parse;
using dubloom::platform::WebViewWindow;
using dubloom::testing::TempDir;
using dubloom::testing::write_file;
using namespace std::chrono_literals;
using namespace dubloom::testing::gui;

// The calls the page made, and a way to hold one call until another has arrived.
struct Recorder {
  // Guards calls and threads, because invoke may run on several threads while the test reads the
  // results.
  std::mutex lock;
  // Notified on each arrival, so that a held "slow" looks at the history again.
  std::condition_variable changed;
  std::vector<std::pair<std::string, Json>> calls;
  std::set<std::thread::id> threads;

  // Each call is recorded before it is answered, so even "boom", which throws, leaves an entry.
  // The guard ends before the answers are built, and wait_for gives the mutex up while it waits.
  // Otherwise "fast" could not enter while "slow" is held.
  Json invoke(const std::string& command, const Json& args) {
    bool overlapped = false;
    {
      std::unique_lock<std::mutex> guard(lock);
      calls.emplace_back(command, args);
      threads.insert(std::this_thread::get_id());
      changed.notify_all();
      // The predicate searches the whole history, so a "fast" that came before "slow" satisfies it
      // at once. After 10 s without one, overlapped stays false and the test's comparison fails
      // instead of hanging.
      if (command == "slow")  // answers only once "fast" has been called, or after 10 s
        overlapped = changed.wait_for(guard, 10s, [&] { return count_locked("fast") > 0; });
    }
    // The page test expects this exact text as the message of the rejected promise.
    if (command == "boom") throw std::runtime_error("炸了");
    if (command == "bootstrap") return {{"ok", true}, {"data", {{"authenticated", false}, {"captcha_app_id", ""}}}};
    if (command == "slow") return {{"ok", true}, {"data", {{"command", command}, {"args", args}, {"overlapped", overlapped}}}};
    return {{"ok", true}, {"data", {{"command", command}, {"args", args}}}};
  }
  // The caller must hold lock. This takes no lock itself because the wait predicate runs with the
  // mutex already held, and std::mutex cannot be locked twice by one thread.
  int count_locked(const std::string& command) const {
    int n = 0;
    for (const auto& call : calls) n += call.first == command;
    return n;
  }
  // Takes the lock itself, so it must not be called while the caller holds it.
  std::size_t size() {
    std::lock_guard<std::mutex> guard(lock);
    return calls.size();
  }
};

// The invoke callback keeps a reference to the recorder, which must therefore outlive the window.
// The fixture ensures this: recorder is a member, while each window is a local of the test body.
dubloom::platform::WindowSettings settings_for(const std::filesystem::path& page, Recorder& recorder) {
  dubloom::platform::WindowSettings settings;
  settings.title = "DubLoom 测试";
  settings.page = page;
  // The order counts: a test compares the keys of the injected API object with this list.
  settings.api.commands = {"bootstrap", "fast", "slow", "boom"};
  settings.api.invoke = [&recorder](const std::string& command, const Json& args) {
    return recorder.invoke(command, args);
  };
  return settings;
}

class WindowTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so no window is created without a
  // display.
  void SetUp() override {
    if (!dubloom::platform::display_available()) GTEST_SKIP() << "no display";
    window_thread = std::this_thread::get_id();
  }
  TempDir tmp;
  Recorder recorder;
  // The thread that runs the test body and creates the window. Calls from the page must not be
  // served on it.
  std::thread::id window_thread;
};

// The page starts three calls at once: one held, one that frees it and one that fails. If calls
// were served one after another, "slow" would wait its full 10 s and answer overlapped false.
TEST_F(WindowTest, PageCallsReachTheApiConcurrentlyAndResolveWithItsValue) {
  write_file(tmp / "index.html", "<!DOCTYPE html><title>DubLoom</title><p>页面</p>");
  auto window = dubloom::platform::create_window(settings_for(tmp / "index.html", recorder));
  run_window(*window, [&] {
    ASSERT_EQ(wait_for(*window, READY), Json(true));
    EXPECT_EQ(window->evaluate("Object.keys(window.dubloom.api)"), Json({"bootstrap", "fast", "slow", "boom"}));
    // "slow" is held until "fast" arrives: both can only finish when served side by side.
    window->evaluate(R"(window.done = [];
      dubloom.api.slow("一").then(v => done.push(["slow", v]));
      dubloom.api.fast(2, {x: [true, null]}, undefined).then(v => done.push(["fast", v]));
      dubloom.api.boom().catch(e => window.boomed = e.message); 0)");
    // The expression stays false until both calls have resolved. Object.fromEntries then turns the
    // pairs into an object keyed by command, so the order in which they finish does not matter.
    const Json done = wait_for(*window, "done.length === 2 && Object.fromEntries(done)");
    ASSERT_TRUE(done.is_object());
    // The call passes three arguments but two arrive: the trailing undefined is dropped, while the
    // null inside the array is kept.
    EXPECT_EQ(done["fast"], Json::parse(R"({"ok":true,"data":{"command":"fast","args":[2,{"x":[true,null]}]}})"));
    EXPECT_EQ(done["slow"], Json::parse(R"({"ok":true,"data":{"command":"slow","args":["一"],"overlapped":true}})"));
    EXPECT_EQ(wait_for(*window, "window.boomed"), "炸了");
  });
  std::lock_guard<std::mutex> guard(recorder.lock);
  // Three entries are "slow", "fast" and "boom". This page has no script of its own, so nothing
  // asks for "bootstrap".
  EXPECT_EQ(recorder.calls.size(), 3u);
  // No call ran on the window's thread, where a held call such as "slow" would stop the window
  // from responding.
  EXPECT_EQ(recorder.threads.count(window_thread), 0u);
}

TEST_F(WindowTest, TheWindowHasItsTitleSizeAndMinimumSize) {
  write_file(tmp / "index.html", "<!DOCTYPE html><title>DubLoom</title>");
  auto window = dubloom::platform::create_window(settings_for(tmp / "index.html", recorder));
  run_window(*window, [&] {
    wait_for(*window, READY);
    // Reads title and size together on the main thread, since GTK may not be used from others.
    // Without a window it yields an empty title and 0 by 0, which fails the comparison instead of
    // crashing.
    auto size = [] {
      return on_main([] {
        GtkWidget* main = find_dialog(GTK_TYPE_WINDOW);
        int width = 0, height = 0;
        if (main) gtk_window_get_size(GTK_WINDOW(main), &width, &height);
        return std::make_tuple(std::string(main ? gtk_window_get_title(GTK_WINDOW(main)) : ""), width, height);
      });
    };
    EXPECT_EQ(size(), std::make_tuple(std::string("DubLoom 测试"), 1440, 940));
    on_main([] {
      // 400 by 300 lies below the minimum in both directions, so the window should stop at 1000 by
      // 720.
      gtk_window_resize(GTK_WINDOW(find_dialog(GTK_TYPE_WINDOW)), 400, 300);
      return 0;
    });
    // The resize takes effect some time after the request. This polls for up to 100 × 20 ms = 2 s
    // and ends as soon as the width is no longer 1440.
    for (int i = 0; i < 100 && std::get<1>(size()) == 1440; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(size(), std::make_tuple(std::string("DubLoom 测试"), 1000, 720));
  });
}

TEST_F(WindowTest, EvaluateReturnsTheExpressionsJsonValue) {
  write_file(tmp / "index.html", "<!DOCTYPE html><title>DubLoom</title>");
  auto window = dubloom::platform::create_window(settings_for(tmp / "index.html", recorder));
  run_window(*window, [&] {
    wait_for(*window, READY);
    EXPECT_EQ(window->evaluate("1 + 1"), Json(2));
    EXPECT_EQ(window->evaluate("({b: '中文', a: [1.5, null, false]})"), Json::parse(R"({"b":"中文","a":[1.5,null,false]})"));
    // A script of several statements gives the value of its last one, here 6 * 7 = 42.
    EXPECT_EQ(window->evaluate("const n = 6; n * 7"), Json(42));
    // JSON has no undefined, so it comes back as null, which is what a default Json holds.
    EXPECT_EQ(window->evaluate("undefined"), Json());
    EXPECT_EQ(window->evaluate("document.title"), "DubLoom");
    // An error raised in the page reaches the C++ caller as an exception, not as a null value.
    EXPECT_THROW(window->evaluate("no_such_name.x"), std::runtime_error);
  });
  EXPECT_THROW(window->evaluate("1"), std::runtime_error);  // the window is gone
}

// The frame reports by postMessage what it could reach, and the recorder shows whether a call got
// through. After that the main frame is asked to leave, first by script and then by link.
TEST_F(WindowTest, OtherOriginsCannotReachTheApiAndTheMainFrameStaysOnThePage) {
  // A page of another origin, framed by ours, tries every way in.
  TempDir other_dir;
  write_file(other_dir / "other.html", R"(<!DOCTYPE html><script>
    const r = {api: typeof window.dubloom,
               handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dubloom)};
    try { r.parent = typeof parent.dubloom.api.fast; } catch (e) { r.parent = "blocked"; }
    try { window.webkit.messageHandlers.dubloom.postMessage({origin: parent.location.origin, command: "fast", args: "[]"}); r.post = "sent"; }
    catch (e) { r.post = "impossible"; }
    document.dispatchEvent(new CustomEvent("dubloom:call", {detail: JSON.stringify({id: 1, command: "fast", args: []})}));
    parent.postMessage(JSON.stringify(r), "*");
  </script>)");
  // A second server makes a real second origin: the same files under another port count as foreign
  // to the page.
  dubloom::platform::PageServer other(other_dir.path());
  other.start();
  write_file(tmp / "index.html", "<!DOCTYPE html><title>DubLoom</title><script>"
                                 "addEventListener('message', e => { if (e.origin === '" + other.origin() +
                                     "') window.framed = JSON.parse(e.data); });</script>"
                                     "<a id=out href='" + other.origin() + other.base() + "other.html'>out</a>"
                                     "<iframe src='" + other.origin() + other.base() + "other.html'></iframe>");
  auto settings = settings_for(tmp / "index.html", recorder);
  std::mutex opened_lock;
  std::vector<std::string> opened;
  // Opened addresses are collected under a lock because the test polls the list while the window
  // may be adding to it. The list and its lock are declared before the window, so they outlive it.
  settings.open_external = [&](const std::string& uri) {
    std::lock_guard<std::mutex> guard(opened_lock);
    opened.push_back(uri);
  };
  auto window = dubloom::platform::create_window(std::move(settings));
  run_window(*window, [&] {
    wait_for(*window, READY);
    const Json framed = wait_for(*window, "window.framed");
    // This is the string that typeof gives for a missing name, not a JSON null.
    EXPECT_EQ(framed["api"], "undefined");
    EXPECT_EQ(framed["handler"], false);
    // Reading a property of a parent from another origin throws in the browser, and the frame's
    // catch turns that into "blocked".
    EXPECT_EQ(framed["parent"], "blocked");
    EXPECT_EQ(framed["post"], "impossible");

    // The page itself cannot leave its origin, by script or by link.
    window->evaluate("location.href = '" + other.origin() + other.base() + "other.html'; 0");
    // A refused navigation gives no event to wait for, so the test allows a fixed time in which a
    // wrong one would have happened.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(window->evaluate("location.origin"), window->origin());
    window->evaluate("document.getElementById('out').click(); 0");
    // Waits up to 100 × 50 ms = 5 s for the link's address to be handed to open_external.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> guard(opened_lock);
        if (!opened.empty()) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    {
      std::lock_guard<std::mutex> guard(opened_lock);
      // The script and the link aim at the same address, yet the list must hold it once: just one
      // of the two attempts was passed on.
      EXPECT_EQ(opened, std::vector<std::string>{other.origin() + other.base() + "other.html"});
    }
    EXPECT_EQ(window->evaluate("location.origin"), window->origin());
    // This must come before the page's own call below, because the recorder counts calls without
    // knowing their origin. It covers both the posted message and the forged "dubloom:call" event.
    EXPECT_EQ(recorder.size(), 0u);  // nothing from the other origin got through
    // The page's own calls still work.
    window->evaluate("dubloom.api.fast().then(v => window.own = v); 0");
    EXPECT_EQ(wait_for(*window, "window.own")["ok"], true);
  });
  // The single entry is the page's own "fast".
  EXPECT_EQ(recorder.size(), 1u);
}

// Each dialog call blocks until it is answered, so it runs in a std::async task while this thread
// finds the dialog and answers it. The four calls follow one another, each finished before the
// next begins.
TEST_F(WindowTest, NativeDialogsAnswerCallersOnOtherThreads) {
  write_file(tmp / "index.html", "<!DOCTYPE html><title>DubLoom</title>");
  write_file(tmp / "clip.mp4", "x");
  auto window = dubloom::platform::create_window(settings_for(tmp / "index.html", recorder));
  run_window(*window, [&] {
    wait_for(*window, READY);
    const std::vector<dubloom::platform::FileFilter> videos = {{"视频 (*.mp4;*.mov)", {"*.mp4", "*.mov"}}};

    // Open: the dialog shows the title and filter; the chosen file comes back.
    auto opened = std::async(std::launch::async, [&] { return window->open_file("选择视频", videos); });
    GtkWidget* dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(dialog, nullptr);
    on_main([&] {
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "选择视频");
      // The filter belongs to the chooser and is not freed here. A missing one is compared as an
      // empty string, so the check fails with a readable message.
      GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
      EXPECT_STREQ(filter ? gtk_file_filter_get_name(filter) : "", "视频 (*.mp4;*.mov)");
      return 0;
    });
    accept_open(dialog, tmp / "clip.mp4");
    EXPECT_EQ(opened.get(), std::optional<std::filesystem::path>(tmp / "clip.mp4"));

    // Save: the suggested name is offered in the user's videos folder, else the home folder,
    // not in the program's working directory; cancelling answers nothing.
    auto saved = std::async(std::launch::async, [&] { return window->save_file("保存视频", "成片.mp4", videos); });
    dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(dialog, nullptr);
    on_main([&] {
      // GTK returns a new string for the name, and for the folder below, so both are released with
      // g_free. The videos folder belongs to GLib and must not be freed.
      gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
      EXPECT_STREQ(name, "成片.mp4");
      g_free(name);
      gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
      const gchar* user_videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
      // The videos folder may be unset or may name a directory that does not exist. In both cases
      // the home folder is expected.
      const bool has_videos = user_videos && g_file_test(user_videos, G_FILE_TEST_IS_DIR);
      EXPECT_STREQ(folder, has_videos ? user_videos : g_get_home_dir());
      g_free(folder);
      // Cancelling ends the waiting save_file call, whose answer is then nullopt.
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return 0;
    });
    EXPECT_EQ(saved.get(), std::nullopt);

    // Confirmation: blocks its caller until answered.
    auto confirmed = std::async(std::launch::async, [&] { window->confirm("标题", "正文"); });
    dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    // After 200 ms the call must still be waiting, which shows that confirm does not return as
    // soon as the dialog is up.
    EXPECT_EQ(confirmed.wait_for(200ms), std::future_status::timeout);
    // Its one button carries the program's own Chinese label, whatever the locale.
    EXPECT_EQ(on_main([&] {
                GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
                return std::string(ok && GTK_IS_BUTTON(ok) ? gtk_button_get_label(GTK_BUTTON(ok)) : "");
              }),
              "确定");
    answer_message(dialog, "标题", "正文", GTK_RESPONSE_OK);
    confirmed.get();

    // A dialog still open when the window goes away releases its caller.
    auto orphan = std::async(std::launch::async, [&] { return window->open_file("选择视频", videos); });
    ASSERT_NE(wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);
    // Destroys the window while open_file is still waiting. Were that caller not released,
    // orphan.get() would block for good.
    window->destroy();
    EXPECT_THROW(orphan.get(), std::runtime_error);
  });
}

// A notification service on the session bus, as a desktop runs one: it notes every notice.
class NotificationService {
 public:
  // Publishes the object on the main thread, then waits there no longer: the poll for the name
  // runs on the calling thread, up to 200 × 10 ms = 2 s. Inside on_main it would hold up the loop
  // that has to deliver the callback.
  NotificationService() {
    on_main([this] {
      // Without a session bus this is null. Nothing is registered then, owned_ stays false and
      // ready() tells the test.
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (!bus_) return 0;
      static const char* const XML =
          "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
          "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
          "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
          "</method></interface></node>";
      info_ = g_dbus_node_info_new_for_xml(XML, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              GDBusMethodInvocation* invocation, gpointer data) {
            const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
            // Takes just the application name, summary and body; the nulls skip the other
            // arguments. The "&s" strings are borrowed from parameters, so they are copied into
            // seen_ before the handler returns.
            g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                          nullptr);
            auto* self = static_cast<NotificationService*>(data);
            {
              std::lock_guard<std::mutex> guard(self->lock_);
              self->seen_.push_back(std::string(app) + "|" + summary + "|" + body);
            }
            // Every Notify needs a reply, or its sender would wait for a time-out. The reply's
            // type must match the "u" declared in the XML.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          },
          nullptr, nullptr, {}};
      // Registered before the name is requested, so the object is already there when the first
      // notice arrives under that name.
      object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info_->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
      // The replace flag takes the name from an owner that permits it. Otherwise the request waits
      // in the queue and ready() stays false.
      owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                            +[](GDBusConnection*, const gchar*, gpointer data) {
                                              static_cast<NotificationService*>(data)->owned_ = true;
                                            },
                                            nullptr, this, nullptr);
      return 0;
    });
    for (int i = 0; i < 200 && !owned_; ++i) std::this_thread::sleep_for(10ms);
  }
  // Gives back the name first, then the object, then the data they rest on. Each step is guarded
  // because the constructor may have stopped without a bus. The callbacks hold this, so they must
  // be unregistered before the members go.
  ~NotificationService() {
    on_main([this] {
      if (owner_) g_bus_unown_name(owner_);
      if (object_) g_dbus_connection_unregister_object(bus_, object_);
      if (info_) g_dbus_node_info_unref(info_);
      if (bus_) g_object_unref(bus_);
      return 0;
    });
  }
  bool ready() const { return owned_; }
  // Returns a copy made under the lock, because the handler may add an entry while the test
  // compares.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  // Written by the name callback on the main loop and polled by the constructor on another thread.
  std::atomic<bool> owned_{false};
  std::mutex lock_;
  std::vector<std::string> seen_;
};

TEST_F(WindowTest, NotificationsAppearOnlyWhileTheWindowIsInTheBackground) {
  write_file(tmp / "index.html", "<!DOCTYPE html><title>DubLoom</title>");
  auto window = dubloom::platform::create_window(settings_for(tmp / "index.html", recorder));
  run_window(*window, [&] {
    wait_for(*window, READY);
    // Lives inside the callback, so its destructor's on_main call is made before run_window
    // returns.
    NotificationService service;
    if (!service.ready()) {
      ADD_FAILURE() << "no session bus to own the notification service on";
      return;
    }
    // Looked up before the second window exists, so the search by type cannot find that one
    // instead.
    GtkWidget* main_window = on_main([] { return find_dialog(GTK_TYPE_WINDOW); });
    ASSERT_NE(main_window, nullptr);
    auto active = [&] { return on_main([&] { return gtk_window_is_active(GTK_WINDOW(main_window)) == TRUE; }); };
    // In front: nothing is sent.
    on_main([&] {
      gtk_window_present(GTK_WINDOW(main_window));
      return 0;
    });
    for (int i = 0; i < 100 && !active(); ++i) std::this_thread::sleep_for(20ms);
    // A desktop may refuse to bring the window to the front. This half is then left out, since a
    // notice would be right in that case.
    if (active()) {
      window->notify("成片已完成", "访谈.mp4");
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(service.seen().empty());
    }
    // Behind another window: the notice reaches the desktop's service.
    GtkWidget* other = on_main([] {
      GtkWidget* front = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_widget_show(front);
      gtk_window_present(GTK_WINDOW(front));
      return front;
    });
    // Focus moves some time after the other window is presented. Sending the notice sooner could
    // still count as being in front.
    for (int i = 0; i < 100 && active(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(active());
    window->notify("成片已完成", "访谈.mp4：视频已合成，可另存为");
    for (int i = 0; i < 200 && service.seen().empty(); ++i) std::this_thread::sleep_for(20ms);
    // Entries read "application|summary|body". Comparing the whole list also catches a late notice
    // from the first half.
    EXPECT_EQ(service.seen(), (std::vector<std::string>{"DubLoom|成片已完成|访谈.mp4：视频已合成，可另存为"}));
    on_main([&] {
      gtk_widget_destroy(other);
      return 0;
    });
  });
}

TEST_F(WindowTest, SelfCheckProbeSeesWhatThePageHas) {
  write_file(tmp / "index.html", "<!DOCTYPE html><title>Other</title><link rel=stylesheet href=missing.css>"
                                 "<link rel=stylesheet href=good.css>");
  write_file(tmp / "good.css", "body { color: red; }");
  write_file(tmp / "b.html", "<!DOCTYPE html><title>DubLoom B</title><link rel='icon' href='x.png'>"
                             "<link rel=stylesheet href=good.css><div id=app>视频译制工作台<span hidden>隐藏</span></div>");
  auto window = dubloom::platform::create_window(settings_for(tmp / "index.html", recorder));
  run_window(*window, [&] {
    wait_for(*window, READY);
    // One of the two stylesheets does not exist, and that alone makes styled false although
    // good.css loads.
    EXPECT_EQ(window->evaluate(dubloom::bundle_check::PROBE_EXPRESSION),
              Json::parse(R"({"title":"Other","text":"","bridge":true,"styled":false})"));
    window->evaluate("location.href = 'b.html'; 0");
    // Waits for the new title as well as for the loaded state: the old page is also complete, so
    // the state alone could be true too early.
    wait_for(*window, "document.title === 'DubLoom B' && document.readyState === 'complete'");
    // The text of the hidden span is left out, and the missing icon does not count against styled,
    // since it is no stylesheet.
    EXPECT_EQ(window->evaluate(dubloom::bundle_check::PROBE_EXPRESSION),
              Json::parse(R"({"title":"DubLoom B","text":"视频译制工作台","bridge":true,"styled":true})"));
  });
}

TEST_F(WindowTest, SelfCheckPassesOnTheShippedPage) {
  const auto page = dubloom::testing::source_dir() / "frontend" / "desktop" / "index.html";
  auto window = dubloom::platform::create_window(settings_for(page, recorder));
  const auto report = tmp / "report.json";
  // Old content in the report file shows that the check replaces it.
  write_file(report, "old");
  dubloom::platform::LoopSettings loop;
  const auto start = std::chrono::steady_clock::now();
  // The check starts once the loop is running and gets the name of the credential store from a
  // callback, so the test needs no real store.
  loop.started = [&] { dubloom::bundle_check::check_window(*window, report, [] { return std::string("Secret Service"); }); };
  window->run(loop);  // returns because the check destroys the window
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  const std::string text = dubloom::testing::read_file(report);
  const Json result = parse(text);
  EXPECT_EQ(result["ok"], true) << text;
  EXPECT_EQ(result["title"], "DubLoom 视频译制工作台");
  EXPECT_NE(result["text"].get<std::string>().find("视频译制工作台"), std::string::npos);
  EXPECT_EQ(result["credential_backend"], "Secret Service");
  // The keys are not in alphabetical order, so this holds the report to the order in which they
  // were written.
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "text", "bridge", "styled", "credential_backend", "ok"}));
  EXPECT_EQ(text, dubloom::bundle_check::report_text(result));
  // A search from position 0 that must answer 0 is a prefix test: the file starts with this line,
  // indented by two spaces, with the Chinese text unescaped.
  EXPECT_EQ(text.rfind("{\n  \"title\": \"DubLoom 视频译制工作台\",\n", 0), 0u) << text;
  // The page asked the bridge how to start.
  std::lock_guard<std::mutex> guard(recorder.lock);
  // Stops the test here if nothing was called, because front() of an empty vector is undefined.
  ASSERT_FALSE(recorder.calls.empty());
  EXPECT_EQ(recorder.calls.front().first, "bootstrap");
}

}  // namespace
