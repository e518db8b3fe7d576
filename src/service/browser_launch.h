#pragma once

// Opening the dashboard in the user's browser once the service answers.

#include <chrono>
#include <functional>
#include <string>

namespace parvel::service {

struct HealthPolling {
    std::chrono::milliseconds requestLimit{350};
    int attempts = 40;
    std::chrono::milliseconds pause{250};
};

// "http://127.0.0.1:8765///" gives "http://127.0.0.1:8765/api/health".
std::string healthURL(const std::string &url);

// Asks the health endpoint until it answers with a status from 200 to 499, then opens the
// browser; after the last failed attempt it opens the browser all the same. Exactly one open
// per call. `open` defaults to openBrowserRobust.
void waitForHealthAndOpen(const std::string &url, const HealthPolling &polling = {},
                          const std::function<void(const std::string &)> &open = {});

// Starts "rundll32 url.dll,FileProtocolHandler URL", or "explorer URL" when that cannot start.
// Never waits for the browser.
void openBrowserRobust(const std::string &url);

} // namespace parvel::service
