#pragma once

// The HTTP side of the service: the route table, its handlers and the server set-up.

#include <functional>
#include <httplib.h>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "service/json.h"
#include "service/records.h"

namespace parvel::service {

inline constexpr const char *kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 8765;

using HttpHandler = std::function<void(const httplib::Request &, httplib::Response &)>;

struct ServiceOptions {
    int port = kListenPort;           // the port the server is bound to; part of the accepted Host
    std::function<Snapshot()> snapshot; // assembles one snapshot per data request
    // The encoded /api/snapshot body (no pieces when unencodable); when unset, snapshot() is encoded.
    std::function<BodyPieces()> snapshotBody;
    std::string dataDir;
    HttpHandler exportCSV;            // "/api/export.csv"; when empty the path serves the page
};

enum class Route { Index, Logo, Health, Snapshot, Debug, ExportCSV };

// Exact, case-sensitive match of the registered paths; every other path is the page.
Route routeFor(std::string_view path, bool hasExport);

// The cleaned form of a request path (no empty, "." or ".." segments, a trailing slash kept).
std::string cleanRequestPath(std::string_view path);

// Host headers naming the dashboard's own authority: 127.0.0.1 or localhost, with or without
// the port. Anything else could be a foreign page reaching us through DNS rebinding.
bool hostAllowed(std::string_view host, int port);

// A plain-text error answer: the status, text/plain, nosniff, the text and a line feed.
void writePlainError(httplib::Response &res, int status, std::string_view text);

std::string healthBody();
// Empty when the snapshot cannot be encoded.
std::string debugBody(const Snapshot &snap, const std::string &dataDir);

// The dashboard's HTTP server: the library's request handling, with the waiting between requests
// done here. The library watched every idle connection by polling it every 10 ms; with hundreds
// of idle connections that polling alone kept the processor busy enough to slow every other
// answer. Here a connection's thread sleeps in one wait until the next request's first byte, the
// idle limit, or stop().
class HttpServer : public httplib::Server {
public:
    // Ends the listener and, at once, every connection that waits for a request or for its
    // client; returns before their threads have finished (listen_after_bind returns after).
    void stop();

private:
    bool process_and_close_socket(socket_t sock) override;
    bool stopping() const;

    platform::StopSignal stop_;
};

// Socket options of the listener; call before binding (configureServer does it too).
void setListenerOptions(httplib::Server &server);

// Registers every route and the request checks on the server, and sets it up to serve each
// client connection on a thread of its own.
void configureServer(HttpServer &server, ServiceOptions options);

} // namespace parvel::service
