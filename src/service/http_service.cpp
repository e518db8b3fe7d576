#include "service/http_service.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "service/embedded.h"
#include "service/json.h"
#include "service/logger.h"
#include "service/settings.h"

namespace parvel::service {
namespace {

constexpr const char *kIndexAsset = "assets/index.html";
constexpr const char *kLogoAsset = "assets/parvel-logo.png";

// The library cannot run without read and write time-outs, so they are set far beyond any real
// exchange with a browser.
constexpr time_t kNoTimeoutSeconds = 24 * 60 * 60;
constexpr time_t kIdleConnectionSeconds = 5;
// Request bodies are never used; this only bounds what a client can make us buffer.
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// Serves every client connection on its own thread, as the service promises: one slow client
// never holds up another. Shutdown waits until every connection thread has finished.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mu_);
            ++active_;
        }
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(mu_);
            if (--active_ == 0)
                idle_.notify_all();
        }).detach();
    }

    void shutdown() override {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [this] { return active_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable idle_;
    std::size_t active_ = 0;
};

// Long waits are taken in slices of this length so that a stop through the library's own
// interface (which does not raise our signal) is still noticed within a second.
constexpr int kWaitSliceMs = 1000;

// platform::waitForSocket, taken in slices up to `limit`, giving up also once `stopping` says so.
platform::SocketWait waitInSlices(socket_t sock, bool forWrite, const platform::StopSignal &stop,
                                  const std::function<bool()> &stopping, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (stopping())
            return platform::SocketWait::Stopped;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return platform::SocketWait::TimedOut;
        const int slice = static_cast<int>(std::min<long long>(left.count(), kWaitSliceMs));
        const auto waited = platform::waitForSocket(static_cast<int>(sock), forWrite, stop, slice);
        if (waited != platform::SocketWait::TimedOut)
            return waited;
    }
}

// One client connection as the library reads and writes it. Reads are buffered, because the
// library reads request lines a byte at a time, and the buffer lives as long as the connection,
// so the first bytes of a pipelined next request are kept for it.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, const platform::StopSignal &stop, std::function<bool()> stopping)
        : sock_(sock), stop_(stop), stopping_(std::move(stopping)) {}

    bool hasBuffered() const { return offset_ < filled_; }

    // Waits for the first byte of the next request: false when the connection stayed idle too
    // long or the server stops.
    bool awaitRequest(std::chrono::milliseconds idleLimit) const {
        return hasBuffered() || waitInSlices(sock_, false, stop_, stopping_, idleLimit) == platform::SocketWait::Ready;
    }

    bool is_readable() const override {
        return hasBuffered() || waitInSlices(sock_, false, stop_, stopping_, kIOLimit) == platform::SocketWait::Ready;
    }

    bool is_writable() const override {
        return waitInSlices(sock_, true, stop_, stopping_, kIOLimit) == platform::SocketWait::Ready;
    }

    ssize_t read(char *ptr, size_t size) override {
        if (!hasBuffered()) {
            if (!is_readable())
                return -1;
            offset_ = filled_ = 0;
            if (size >= buffer_.size())
                return receive(ptr, size);
            const ssize_t n = receive(buffer_.data(), buffer_.size());
            if (n <= 0)
                return n;
            filled_ = static_cast<std::size_t>(n);
        }
        const std::size_t count = std::min(size, filled_ - offset_);
        std::memcpy(ptr, buffer_.data() + offset_, count);
        offset_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable())
            return -1;
        for (;;) {
            const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        platform::socketAddress(static_cast<int>(sock_), true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        platform::socketAddress(static_cast<int>(sock_), false, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    static constexpr std::chrono::milliseconds kIOLimit = std::chrono::seconds(kNoTimeoutSeconds);

    ssize_t receive(char *ptr, std::size_t size) {
        for (;;) {
            const ssize_t n = ::recv(sock_, ptr, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    socket_t sock_;
    const platform::StopSignal &stop_;
    std::function<bool()> stopping_;
    std::array<char, 4096> buffer_{};
    std::size_t offset_ = 0;
    std::size_t filled_ = 0;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return out;
}

// Percent-encodes what may not stand in a Location path.
std::string escapePath(std::string_view path) {
    static constexpr std::string_view safe = "-._~!$&'()*+,;=:@/";
    std::string out;
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || safe.find(static_cast<char>(ch)) != std::string_view::npos) {
            out += static_cast<char>(ch);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 0xF];
        }
    }
    return out;
}

// The library compresses every text or JSON body when the client accepts it, with brotli at its
// slowest setting: for a multi-megabyte snapshot that cost far more processor time than the
// request itself, to save bytes on the loopback interface. A body handed over as a content
// provider of known length is sent as it stands, with its Content-Length.
void sendAsIs(httplib::Response &res, std::shared_ptr<const std::string> body, const char *contentType) {
    if (body->empty()) {
        res.set_content(std::string(), contentType);
        return;
    }
    const std::size_t size = body->size();
    res.set_content_provider(size, contentType,
                             [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                 return sink.write(body->data() + offset, length);
                             });
}

void sendAsIs(httplib::Response &res, std::string body, const char *contentType) {
    sendAsIs(res, std::make_shared<const std::string>(std::move(body)), contentType);
}

void sendPieces(httplib::Response &res, BodyPieces pieces, const char *contentType) {
    std::size_t size = 0;
    for (const auto &p : pieces)
        size += p->size();
    if (size == 0) {
        res.set_content(std::string(), contentType);
        return;
    }
    // The library asks for the bytes from an offset on; each call writes the rest of the piece
    // that holds the offset.
    res.set_content_provider(
        size, contentType,
        [pieces = std::move(pieces)](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
            std::size_t start = 0;
            for (const auto &p : pieces) {
                if (offset < start + p->size()) {
                    const std::size_t from = offset - start;
                    return sink.write(p->data() + from, std::min(length, p->size() - from));
                }
                start += p->size();
            }
            return false;
        });
}

// Embedded assets live for the whole process; they are sent without a copy.
void sendEmbedded(httplib::Response &res, std::string_view bytes, const char *contentType) {
    if (bytes.empty()) {
        res.set_content(std::string(), contentType);
        return;
    }
    res.set_content_provider(bytes.size(), contentType,
                             [bytes](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                 return sink.write(bytes.data() + offset, length);
                             });
}

void serveIndex(httplib::Response &res) {
    res.set_header("Content-Type", "text/html; charset=utf-8");
    const auto page = embeddedFile(kIndexAsset);
    if (!page) {
        writePlainError(res, 500, "embedded page missing: " + std::string(kIndexAsset));
        return;
    }
    sendEmbedded(res, std::string_view(page->data(), page->size()), "text/html; charset=utf-8");
}

void serveEmbedded(httplib::Response &res, const char *name, const char *contentType) {
    const auto bytes = embeddedFile(name);
    if (!bytes) {
        writePlainError(res, 404, "404 page not found");
        return;
    }
    sendEmbedded(res, std::string_view(bytes->data(), bytes->size()), contentType);
}

void dispatch(const ServiceOptions &opts, const httplib::Request &req, httplib::Response &res) {
    switch (routeFor(req.path, static_cast<bool>(opts.exportCSV))) {
    case Route::Index:
        serveIndex(res);
        return;
    case Route::Logo:
        serveEmbedded(res, kLogoAsset, "image/png");
        return;
    case Route::Health:
        sendAsIs(res, healthBody(), "application/json");
        return;
    case Route::Snapshot: {
        // A body that cannot be encoded is sent empty, with status 200 and the JSON type.
        if (opts.snapshotBody) {
            sendPieces(res, opts.snapshotBody(), "application/json");
            return;
        }
        auto body = encodeSnapshot(opts.snapshot());
        sendAsIs(res, body ? std::move(*body) : std::string(), "application/json");
        return;
    }
    case Route::Debug:
        sendAsIs(res, debugBody(opts.snapshot(), opts.dataDir), "application/json");
        return;
    case Route::ExportCSV:
        opts.exportCSV(req, res);
        return;
    }
}

} // namespace

Route routeFor(std::string_view path, bool hasExport) {
    if (path == "/assets/parvel-logo.png")
        return Route::Logo;
    if (path == "/api/health")
        return Route::Health;
    if (path == "/api/snapshot")
        return Route::Snapshot;
    if (path == "/api/debug")
        return Route::Debug;
    if (hasExport && path == "/api/export.csv")
        return Route::ExportCSV;
    return Route::Index;
}

std::string cleanRequestPath(std::string_view path) {
    if (path.empty())
        return "/";
    std::string p(path);
    if (p.front() != '/')
        p.insert(p.begin(), '/');
    std::string cleaned = cleanSlashPath(p);
    if (p.back() == '/' && cleaned != "/")
        cleaned += '/';
    return cleaned;
}

bool hostAllowed(std::string_view host, int port) {
    const std::string h = lower(host);
    const std::string withPort = ":" + std::to_string(port);
    for (const char *name : {"127.0.0.1", "localhost"}) {
        if (h == name || h == std::string(name) + withPort)
            return true;
    }
    return false;
}

void writePlainError(httplib::Response &res, int status, std::string_view text) {
    res.status = status;
    res.set_header("X-Content-Type-Options", "nosniff");
    sendAsIs(res, std::string(text) + "\n", "text/plain; charset=utf-8");
}

std::string healthBody() {
    return encodeMap({{"product", {jsonString(kProductName)}},
                      {"status", {jsonString("ok")}},
                      {"version", {jsonString(kVersion)}}});
}

std::string debugBody(const Snapshot &snap, const std::string &dir) {
    const auto snapJson = snapshotJson(snap);
    if (!snapJson)
        return "";
    return encodeMap({
        {"data_dir", {jsonString(dir)}},
        {"log_file", {jsonString(joinPath({dir, "parvel.log"}))}},
        {"snapshot", {*snapJson}},
        {"tips",
         {jsonStringArray({
             "Åpne nettsider eller strøm video for å skape aktive TCP-tilkoblinger.",
             "Hvis total_connections fortsatt er 0: kjør Parvel-console.exe og send loggen.",
             "GeoIP er aktivert som standard. Sett PARVEL_GEOLOOKUP=0 for å slå av eksterne oppslag.",
             "For nøyaktig per-IP trafikkmengde kreves Enhanced Capture-modul.",
         })}},
    });
}

void HttpServer::stop() {
    stop_.raise();
    httplib::Server::stop();
}

bool HttpServer::stopping() const { return stop_.raised() || svr_sock_ == INVALID_SOCKET; }

bool HttpServer::process_and_close_socket(socket_t sock) {
    // An answer is written as a head and then a body; the body's short last piece must not wait
    // for the client's delayed acknowledgement.
    platform::sendWithoutDelay(static_cast<int>(sock));
    bool served = false;
    {
        ConnectionStream stream(sock, stop_, [this] { return stopping(); });
        while (stream.awaitRequest(std::chrono::seconds(kIdleConnectionSeconds))) {
            bool closed = false;
            served = process_request(stream, false, closed, nullptr);
            if (!served || closed)
                break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

void setListenerOptions(httplib::Server &server) {
    // Only SO_REUSEADDR, as is usual for a listener: the library's default, SO_REUSEPORT, would
    // let a second instance bind the port beside a running one instead of failing and taking it
    // over, and the kernel would then share the clients between the two.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

void configureServer(HttpServer &server, ServiceOptions options) {
    setListenerOptions(server);
    server.new_task_queue = [] { return new ThreadPerConnection(); };
    server.set_read_timeout(kNoTimeoutSeconds, 0);
    server.set_write_timeout(kNoTimeoutSeconds, 0);
    // How long a connection may wait for its next request is kIdleConnectionSeconds, kept by
    // HttpServer's own wait; these only keep the library's settings in line with it.
    server.set_keep_alive_timeout(kIdleConnectionSeconds);
    server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());

    // Handlers never read the request, so a request without a body is answered straight from
    // the pre-routing hook: the library would otherwise wait for the body of a POST that comes
    // without a Content-Length. Requests that do carry a body take the regular route, which
    // reads the body off the connection (up to kMaxBodyBytes) before the same dispatch.
    auto respond = [opts = std::move(options)](const httplib::Request &req, httplib::Response &res) {
        if (req.has_header("Host") && !hostAllowed(req.get_header_value("Host"), opts.port)) {
            writePlainError(res, 403, "403 forbidden: this service answers only its own address");
            return;
        }
        const std::string cleaned = cleanRequestPath(req.path);
        if (cleaned != req.path) {
            std::string location = escapePath(cleaned);
            const auto q = req.target.find('?');
            if (q != std::string::npos)
                location += req.target.substr(q);
            res.status = 301;
            res.set_header("Location", location);
            return;
        }
        dispatch(opts, req, res);
    };
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_pre_routing_handler([respond](const httplib::Request &req, httplib::Response &res) {
        const bool hasBody = req.has_header("Transfer-Encoding") ||
                             (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
        if (hasBody)
            return httplib::Server::HandlerResponse::Unhandled;
        respond(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    const char *any = ".*";
    server.Get(any, respond);
    server.Post(any, respond);
    server.Put(any, respond);
    server.Delete(any, respond);
    server.Options(any, respond);
    server.Patch(any, respond);

    server.set_exception_handler([](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            if (ep)
                std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        logf("http: handler for %s failed: %s", req.path.c_str(), what.c_str());
        writePlainError(res, 500, "500 internal server error");
    });
}

} // namespace parvel::service
