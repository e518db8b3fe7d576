#pragma once

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, serving on a thread of its own, for
// tests that need a web service to talk to. Every request is recorded and answered by a
// replaceable responder; the default answer is 404 with an empty body.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace parvel::test {

struct RecordedRequest {
    std::string Method;
    std::string Target; // path and query exactly as sent
    httplib::Headers Headers;
};

class MockHttpServer {
public:
    using Responder = std::function<void(const httplib::Request &, httplib::Response &)>;

    MockHttpServer() {
        server_.Get(".*", [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            throw std::runtime_error("mock server: cannot bind 127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!server_.is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("mock server: did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~MockHttpServer() { stop(); }
    MockHttpServer(const MockHttpServer &) = delete;
    MockHttpServer &operator=(const MockHttpServer &) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void setResponder(Responder responder) {
        std::lock_guard lock(mu_);
        responder_ = std::move(responder);
    }
    // Answers every request with this status and body.
    void respond(int status, std::string body, std::string contentType = "application/json") {
        setResponder([status, body = std::move(body), contentType = std::move(contentType)](
                         const httplib::Request &, httplib::Response &res) {
            res.status = status;
            res.set_content(body, contentType.c_str());
        });
    }
    // Accepts every request and never answers it, until the server stops.
    void hang() {
        setResponder([this](const httplib::Request &, httplib::Response &res) {
            std::unique_lock lock(mu_);
            released_.wait(lock, [this] { return stopping_; });
            res.status = 503;
        });
    }

    std::size_t requestCount() const {
        std::lock_guard lock(mu_);
        return requests_.size();
    }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    void clearRequests() {
        std::lock_guard lock(mu_);
        requests_.clear();
    }

private:
    void handle(const httplib::Request &req, httplib::Response &res) {
        Responder responder;
        {
            std::lock_guard lock(mu_);
            requests_.push_back({req.method, req.target, req.headers});
            responder = responder_;
        }
        if (responder)
            responder(req, res);
        else
            res.status = 404;
    }

    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        released_.notify_all();
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable released_;
    bool stopping_ = false;
    Responder responder_;
    std::vector<RecordedRequest> requests_;
};

// A loopback port that is bound but not listening, so a connection to it is refused at once.
// Holding the socket keeps another process from taking the port meanwhile.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            if (fd_ >= 0)
                ::close(fd_);
            throw std::runtime_error("cannot reserve a loopback port");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingLoopbackPort() { ::close(fd_); }
    RefusingLoopbackPort(const RefusingLoopbackPort &) = delete;
    RefusingLoopbackPort &operator=(const RefusingLoopbackPort &) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace parvel::test
