// Whole-service figures over real HTTP on the dashboard port.
//
//   parvel_service_probe startup PARVEL_EXE
//       starts the service, prints the milliseconds from exec until /api/health answers 200,
//       then ends it.
//   parvel_service_probe wait-health SECONDS
//       exits 0 once /api/health answers, 1 when it does not within SECONDS.
//   parvel_service_probe load TARGET CLIENTS SECONDS
//       CLIENTS threads, each on its own kept-alive connection, request TARGET back to back for
//       SECONDS; prints the request count, failures, median and p99 latency in milliseconds. A
//       failure is an error, a status other than 200 or a body shorter or longer than announced.
//       The client reads each answer in 1 MiB pieces and keeps only its length.

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Ms = std::chrono::duration<double, std::milli>;
constexpr int kPort = 8765;

bool healthy() {
    httplib::Client client("127.0.0.1", kPort);
    client.set_connection_timeout(0, 200000);
    client.set_read_timeout(2, 0);
    const auto res = client.Get("/api/health");
    return res && res->status == 200;
}

int startup(const char *exe) {
    pid_t pid = 0;
    char *const argv[] = {const_cast<char *>(exe), nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    bool up = false;
    while (!up && Ms(std::chrono::steady_clock::now() - t0).count() < 20000) {
        up = healthy();
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double ms = Ms(std::chrono::steady_clock::now() - t0).count();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!up) {
        std::fprintf(stderr, "no health answer within 20 s\n");
        return 1;
    }
    std::printf("startup_ms=%.1f\n", ms);
    return 0;
}

// One kept-alive connection that asks for a target and reads the answer in large pieces,
// keeping nothing of the body but its length: the client shares the machine's two cores with the
// service, so the less it does per byte, the less of its own work it measures.
class LeanClient {
public:
    LeanClient() : buffer_(1 << 20) {}
    ~LeanClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LeanClient(const LeanClient &) = delete;
    LeanClient &operator=(const LeanClient &) = delete;

    // The body's length, or -1 when the request failed, the status was not 200 or the body was
    // not as long as announced.
    long get(const std::string &target) {
        if (fd_ < 0 && !connectLoopback())
            return -1;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                                    "\r\nConnection: keep-alive\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return drop();
        std::string head;
        std::size_t bodyStart = std::string::npos;
        std::size_t got = 0;
        while (bodyStart == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n <= 0)
                return drop();
            head.append(buffer_.data(), static_cast<std::size_t>(n));
            if (const std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
                bodyStart = end + 4;
                got = head.size() - bodyStart;
            }
        }
        if (!head.starts_with("HTTP/1.1 200 "))
            return drop();
        const long length = contentLength(std::string_view(head).substr(0, bodyStart));
        if (length < 0 || got > static_cast<std::size_t>(length))
            return drop();
        while (got < static_cast<std::size_t>(length)) {
            const ssize_t n = ::recv(fd_, buffer_.data(),
                                     std::min(buffer_.size(), static_cast<std::size_t>(length) - got), 0);
            if (n <= 0)
                return drop();
            got += static_cast<std::size_t>(n);
        }
        return length;
    }

private:
    bool connectLoopback() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
            return true;
        drop();
        return false;
    }

    long drop() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return -1;
    }

    static long contentLength(std::string_view head) {
        static constexpr std::string_view name = "\r\ncontent-length:";
        for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
            if (head.size() - at < name.size())
                break;
            bool match = true;
            for (std::size_t i = 0; i < name.size() && match; ++i)
                match = std::tolower(static_cast<unsigned char>(head[at + i])) == name[i];
            if (!match)
                continue;
            std::size_t i = at + name.size();
            while (i < head.size() && head[i] == ' ')
                ++i;
            long value = 0;
            const auto [end, ec] = std::from_chars(head.data() + i, head.data() + head.size(), value);
            return ec == std::errc() && end != head.data() + i ? value : -1;
        }
        return -1;
    }

    int fd_ = -1;
    std::vector<char> buffer_;
};

int load(const std::string &target, int clients, double seconds) {
    std::mutex mu;
    std::vector<double> all;
    std::atomic<long> failures{0};
    std::atomic<long> bytes{0};
    const auto end = std::chrono::steady_clock::now() + Ms(seconds * 1000);
    // PARVEL_PROBE_TRACE=FILE: each request's start (ms since the load began) and latency, to see
    // when the slow ones come.
    const char *tracePath = std::getenv("PARVEL_PROBE_TRACE");
    std::vector<std::pair<double, double>> trace;
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            LeanClient client;
            std::vector<double> mine;
            std::vector<std::pair<double, double>> started;
            while (std::chrono::steady_clock::now() < end) {
                const auto t0 = std::chrono::steady_clock::now();
                const long received = client.get(target);
                const double ms = Ms(std::chrono::steady_clock::now() - t0).count();
                if (received < 0) {
                    ++failures;
                    continue;
                }
                bytes += received;
                mine.push_back(ms);
                started.emplace_back(Ms(t0 - begin).count(), ms);
            }
            std::lock_guard lock(mu);
            all.insert(all.end(), mine.begin(), mine.end());
            trace.insert(trace.end(), started.begin(), started.end());
        });
    }
    for (auto &t : threads)
        t.join();
    if (tracePath) {
        std::sort(trace.begin(), trace.end());
        if (FILE *f = std::fopen(tracePath, "w")) {
            // The load's start on the monotonic clock, to line requests up with other traces.
            std::fprintf(f, "# begin_monotonic_ms=%.3f\n",
                         Ms(begin.time_since_epoch()).count());
            for (const auto &[at, ms] : trace)
                std::fprintf(f, "%.1f %.1f\n", at, ms);
            std::fclose(f);
        }
    }
    std::sort(all.begin(), all.end());
    if (all.empty()) {
        std::fprintf(stderr, "no successful request\n");
        return 1;
    }
    const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
    std::printf("requests=%zu failures=%ld body_kb=%.0f median_ms=%.1f p99_ms=%.1f max_ms=%.1f\n", all.size(),
                failures.load(), static_cast<double>(bytes.load()) / all.size() / 1024, at(0.5), at(0.99),
                all.back());
    return failures.load() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "startup" && argc == 3)
        return startup(argv[2]);
    if (mode == "wait-health" && argc == 3) {
        const auto end = std::chrono::steady_clock::now() + Ms(std::atof(argv[2]) * 1000);
        while (std::chrono::steady_clock::now() < end) {
            if (healthy())
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 1;
    }
    if (mode == "load" && argc == 5)
        return load(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
    std::fprintf(stderr, "usage: parvel_service_probe startup EXE | wait-health SECONDS | "
                         "load TARGET CLIENTS SECONDS\n");
    return 2;
}
