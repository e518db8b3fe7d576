// Start-up of the dashboard service: data directory, log, collector, listener, browser opener,
// then serving until the process ends.

#include <chrono>
#include <cstdlib>
#include <httplib.h>
#include <optional>
#include <string>
#include <thread>

#include "geo/http_client.h"
#include "platform/platform.h"
#include "service/browser_launch.h"
#include "service/csv_export.h"
#include "service/http_service.h"
#include "service/logger.h"
#include "service/port_takeover.h"
#include "service/records.h"
#include "service/settings.h"
#include "tracking/collector.h"
#include "tracking/snapshot.h"

using namespace parvel;

namespace {

// Binds the listener; the error text when that fails.
std::string bindListener(httplib::Server &server) {
    if (server.bind_to_port(service::kListenHost, service::kListenPort)) {
        // Only after a successful bind is there a listening socket on the port for the backlog to
        // be widened on.
        platform::widenListenBacklog(service::kListenPort);
        return "";
    }
    std::string err = platform::listenErrorText(service::kListenHost, service::kListenPort);
    // The fallback text keeps a failure with no platform reason from looking like success, since
    // callers read an empty string as bound.
    return err.empty() ? "bind failed" : err;
}

} // namespace

int main() {
    platform::addToolStandInsToPath();
    // Done before the collector and opener threads start, as initHttpClient requires.
    geo::initHttpClient();

    // With ProgramData unset, dataDirFor gets nullopt and still receives the temporary directory
    // to choose from.
    const char *programData = std::getenv("ProgramData");
    service::setDataDir(service::dataDirFor(programData ? std::optional<std::string>(programData) : std::nullopt,
                                            platform::tempDir()));
    const std::string &dir = service::dataDir();
    platform::makeDirectories(dir, 0755);
    service::openLogFile(service::joinPath({dir, "parvel.log"}));
    service::logf("%s %s %s starting", kProductName, kFullProductName, kVersion);

    // The collector is detached and never joined; it runs until the process exits.
    std::thread(tracking::collectorLoop).detach();

    const std::string listenAddr = std::string(service::kListenHost) + ":" + std::to_string(service::kListenPort);
    const std::string url = "http://" + listenAddr + "/";

    service::HttpServer server;
    service::configureServer(server, {.port = service::kListenPort,
                                      .snapshot = tracking::snapshot,
                                      .snapshotBody = tracking::snapshotBody,
                                      .dataDir = dir,
                                      .exportCSV = [](const httplib::Request &req, httplib::Response &res) {
                                          service::exportCSV(tracking::snapshot, req, res);
                                      }});

    std::string err = bindListener(server);
    if (!err.empty()) {
        service::logf("Port %s is already in use or unavailable: %s", listenAddr.c_str(), err.c_str());
        // Only when processes on the port were killed is one retry made, after a 900 ms pause.
        if (service::killPIDsOnPort(std::to_string(service::kListenPort))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
            err = bindListener(server);
        }
        if (!err.empty()) {
            service::logf("Could not take port %s after cleanup: %s", listenAddr.c_str(), err.c_str());
            // Even without a listener the browser is still opened at the dashboard URL before
            // exiting with status 0.
            service::openBrowserRobust(url);
            // The collector thread ends with the process; nothing is torn down under it.
            std::_Exit(0);
        }
    }

    // The opener runs on its own thread so its health check can reach the server once
    // listen_after_bind begins serving below.
    std::thread([url] { service::waitForHealthAndOpen(url); }).detach();
    service::logLine("Parvel dashboard running on " + url);
    // Blocks while serving; a return means the listener stopped, so the process exits with status
    // 1.
    server.listen_after_bind();
    service::logLine("http: serving stopped: listener failed");
    std::_Exit(1);
}
