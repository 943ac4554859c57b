// The shipped page on a real bridge in a real window: a fixture that skips without a display
// or a credential vault, starts the program's bridge afresh when asked, and shows the page
// with the bridge as its script API.
#pragma once

#include "bridge/bridge.hpp"
#include "platform/webview.hpp"
#include "support/testing.hpp"
#include "window/gui_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace dubloom::testing::gui {

class ShippedPageTest : public ::testing::Test {
 protected:
  // Derived fixtures set the service addresses in their members, before this runs.
  void SetUp() override {
    if (!platform::display_available()) GTEST_SKIP() << "no display";
    start_program();
    try {
      bridge->session().backend();
      bridge->session().clear();
    } catch (const std::exception& failure) {
      GTEST_SKIP() << "no credential vault: " << failure.what();
    }
  }
  void TearDown() override {
    if (bridge) {
      bridge->wait_for_jobs();
      try {
        bridge->session().clear();
      } catch (...) {
      }
    }
  }

  // A start of the program: a new bridge, nothing in memory.
  void start_program() {
    if (bridge) bridge->wait_for_jobs();
    bridge = std::make_unique<bridge::Bridge>();
  }

  // The shipped page with the bridge as its script API; body runs once the loop is up.
  void show_page(const std::function<void(platform::WebViewWindow&)>& body,
                 const std::filesystem::path& page = source_dir() / "frontend" / "desktop" / "index.html",
                 const char* ready = READY) {
    platform::WindowSettings settings;
    settings.title = "DubLoom";
    settings.page = page;
    settings.api.commands = bridge::Bridge::command_names();
    settings.api.invoke = [this](const std::string& command, const Json& args) { return bridge->invoke(command, args); };
    auto window = platform::create_window(std::move(settings));
    bridge->_set_window(window.get());
    run_window(*window, [&] {
      wait_for(*window, ready);
      body(*window);
    });
    bridge->_set_window(nullptr);
  }

  std::unique_ptr<bridge::Bridge> bridge;
};

}  // namespace dubloom::testing::gui
