#include "service/browser_launch.h"

#include <httplib.h>
#include <thread>

#include "capture/runner.h"

namespace parvel::service {
namespace {

// One GET with a time limit on connecting and on reading; the status, or 0 without an answer.
// The library's client connects directly (it uses no proxy unless told to) and the request
// goes to our own loopback listener.
int healthStatus(const std::string &url, std::chrono::milliseconds limit) {
    const auto schemeEnd = url.find("://");
    const auto pathStart = url.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
    const std::string origin = url.substr(0, pathStart);
    const std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    httplib::Client client(origin);
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    client.set_connection_timeout(0, usec);
    client.set_read_timeout(0, usec);
    client.set_write_timeout(0, usec);
    client.set_follow_location(true);
    const auto res = client.Get(path);
    return res ? res->status : 0;
}

} // namespace

std::string healthURL(const std::string &url) {
    std::string base = url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/api/health";
}

void waitForHealthAndOpen(const std::string &url, const HealthPolling &polling,
                          const std::function<void(const std::string &)> &open) {
    const auto openBrowser = open ? open : openBrowserRobust;
    const std::string health = healthURL(url);
    for (int attempt = 0; attempt < polling.attempts; ++attempt) {
        const int status = healthStatus(health, polling.requestLimit);
        std::this_thread::sleep_for(polling.pause);
        if (status >= 200 && status < 500) {
            openBrowser(url);
            return;
        }
    }
    openBrowser(url);
}

void openBrowserRobust(const std::string &url) {
    if (!capture::startDetached("rundll32", {"url.dll,FileProtocolHandler", url}))
        capture::startDetached("explorer", {url});
}

} // namespace parvel::service
