// Helpers for tests that drive a real window: the loop with a test body on its started
// thread, polling the page, and reaching GTK dialogs from the test thread.
#pragma once

#include "common/json.hpp"
#include "platform/webview.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace dubloom::testing::gui {

using namespace std::chrono_literals;

// Runs the window's loop with body on the started thread; the window is destroyed after it.
inline void run_window(platform::WebViewWindow& window, const std::function<void()>& body) {
  dubloom::platform::LoopSettings loop;
  loop.started = [&window, body] {
    try {
      body();
    } catch (const std::exception& failure) {
      ADD_FAILURE() << "unexpected failure: " << failure.what();
    }
    window.destroy();
  };
  window.run(loop);
}

// Evaluates expression until it yields something other than null or false.
inline Json wait_for(platform::WebViewWindow& window, const std::string& expression, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Json value = window.evaluate(expression);
    if (!value.is_null() && value != Json(false)) return value;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "timed out waiting for " << expression;
  return nullptr;
}

inline const char* const READY = "document.readyState === 'complete' && !!window.dubloom";

// Runs fn on the window thread and waits for it.
template <class F>
auto on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::packaged_task<R()> task(std::move(fn));
  auto result = task.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<R()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &task);
  return result.get();
}

// The first top-level dialog of the given type that is showing, or null (window thread).
inline GtkWidget* find_dialog(GType type) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item; item = item->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_WIDGET(item->data);
  g_list_free(windows);
  return found;
}

inline GtkWidget* wait_for_dialog(GType type) {
  for (int i = 0; i < 400; ++i) {
    if (GtkWidget* dialog = on_main([type] { return find_dialog(type); })) return dialog;
    std::this_thread::sleep_for(25ms);
  }
  ADD_FAILURE() << "no dialog appeared";
  return nullptr;
}

// Checks a message dialog's title and text, then answers it with response.
inline void answer_message(GtkWidget* dialog, const char* title, const char* text, int response) {
  on_main([&] {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), title);
    gchar* secondary = nullptr;
    g_object_get(dialog, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(secondary, text);
    g_free(secondary);
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    return 0;
  });
}

// Answers an open-file chooser with the file once the chooser has taken the selection.
inline void accept_open(GtkWidget* dialog, const std::filesystem::path& file) {
  on_main([&] {
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), file.c_str());
    return 0;
  });
  // The chooser takes the selection once it has read the folder.
  for (int i = 0; i < 200; ++i) {
    const bool selected = on_main([&] {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      const bool same = name && file == name;
      g_free(name);
      return same;
    });
    if (selected) break;
    std::this_thread::sleep_for(25ms);
  }
  on_main([&] {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return 0;
  });
}

// Answers a save chooser with the folder and the typed name; returns the name it suggested.
inline std::string accept_save(GtkWidget* dialog, const std::filesystem::path& folder, const std::string& name) {
  return on_main([&] {
    gchar* suggested = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    std::string out = suggested ? suggested : "";
    g_free(suggested);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return out;
  });
}

}  // namespace dubloom::testing::gui
