// Start-up of the dashboard service: data directory, log, collector, listener, browser opener,
// then serving until the process ends.

#include <cstdlib>
#include <httplib.h>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "service/http_service.h"
#include "service/logger.h"
#include "service/records.h"
#include "service/settings.h"
#include "tracking/snapshot.h"

using namespace parvel;

int main() {
    platform::addToolStandInsToPath();

    const char *programData = std::getenv("ProgramData");
    service::setDataDir(service::dataDirFor(programData ? std::optional<std::string>(programData) : std::nullopt,
                                            platform::tempDir()));
    const std::string &dir = service::dataDir();
    platform::makeDirectories(dir, 0755);
    service::openLogFile(service::joinPath({dir, "parvel.log"}));
    service::logf("%s %s %s starting", kProductName, kFullProductName, kVersion);

    const std::string listenAddr = std::string(service::kListenHost) + ":" + std::to_string(service::kListenPort);
    const std::string url = "http://" + listenAddr + "/";

    httplib::Server server;
    service::configureServer(server, {service::kListenPort, tracking::snapshot, dir, {}});

    if (!server.bind_to_port(service::kListenHost, service::kListenPort)) {
        const std::string err = platform::listenErrorText(service::kListenHost, service::kListenPort);
        service::logf("Port %s is already in use or unavailable: %s", listenAddr.c_str(), err.c_str());
        service::logf("Could not take port %s after cleanup: %s", listenAddr.c_str(), err.c_str());
        return 0;
    }

    service::logLine("Parvel dashboard running on " + url);
    server.listen_after_bind();
    service::logLine("http: listener failed: " + platform::listenErrorText(service::kListenHost, service::kListenPort));
    return 1;
}
