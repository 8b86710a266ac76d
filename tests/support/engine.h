#pragma once
// A real WebKit engine for tests: the framework built in-process under the test
// session's X server, with helpers to load pages under a chosen address and to run
// page scripts whose promises the test awaits by spinning the main loop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/framework.h"

typedef struct _WebKitWebView WebKitWebView;

namespace ovrel::test {

// The framework application shared by every engine test of one test binary. Built on
// first use with the shell's real context; the handler can be swapped per test.
struct Engine {
    static Engine& get();

    std::shared_ptr<fw::App> app;
    // The command handler the framework calls; tests set it, nullptr answers "not found".
    std::function<bool(fw::Invoke&)> handler;

    // Spins the main loop until `done` is true or the time runs out. True when done.
    bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    void spin_for(std::chrono::milliseconds time);

    // Opens a window whose top document is `html`, shown under the address `url`
    // (the view's address and the page's origin become `url`).
    fw::Window open(const std::string& label, const std::string& url, const std::string& html,
        std::vector<std::string> init_scripts = {});
    // Loads `html` under `url` in an existing window and waits for the load to finish.
    void load(fw::Window& window, const std::string& url, const std::string& html);
    void close(fw::Window& window);

    // Runs `body` as the body of an async function in the page and gives back the JSON
    // text of its result (or "throw:" + the thrown value as a string).
    std::string run(
        fw::Window& window, const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The same in the script world of the page API's private half, where the IPC
    // message handler is: for tests that post raw messages to it.
    std::string run_private(
        fw::Window& window, const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(20));
};

// Skips the test when there is no display (the test command always provides one).
#define OVREL_REQUIRE_DISPLAY()                                                                                        \
    do {                                                                                                               \
        if (!std::getenv("DISPLAY"))                                                                                   \
            GTEST_SKIP() << "no X display: run the tests through scripts/test";                                        \
    } while (0)

} // namespace ovrel::test
