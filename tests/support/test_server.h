#pragma once

// Runs a configured service on an ephemeral loopback port for the length of a test.

#include <httplib.h>
#include <stdexcept>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "service/http_service.h"

namespace parvel::test {

class TestServer {
public:
    explicit TestServer(service::ServiceOptions options) {
        service::setListenerOptions(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            throw std::runtime_error("cannot bind a loopback port");
        platform::widenListenBacklog(port_);
        // The options get the port actually bound, since bind_to_any_port chose it.
        options.port = port_;
        service::configureServer(server_, std::move(options));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TestServer() {
        server_.stop();
        thread_.join();
    }
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    service::HttpServer server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace parvel::test
