#pragma once

// Starts the real parvel executable for a test and waits until it serves.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdlib>
#include <vector>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/raw_http.h"

namespace parvel::test {

inline constexpr int kDashboardPort = 8765;

// True once /api/health answers 200 on the dashboard port, within the limit.
inline bool waitForHealth(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        try {
            if (rawRequest(kDashboardPort, "GET", "/api/health", "127.0.0.1:8765").status == 200)
                return true;
        } catch (const std::exception &) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// PATH for a started service: the given folders first, then fixture browser starters that only
// record what they were asked to open, then the usual PATH.
inline std::string testPath(const std::vector<std::string> &first = {}) {
    std::string path;
    for (const auto &dir : first)
        path += dir + ":";
    path += std::string(PARVEL_SOURCE_DIR) + "/tests/fixtures/browser:";
    const char *current = std::getenv("PATH");
    return path + (current ? current : "/usr/bin:/bin");
}

inline int countOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

inline RawResponse dashboardGet(const std::string &target) {
    return rawRequest(kDashboardPort, "GET", target, "127.0.0.1:8765");
}

} // namespace parvel::test
