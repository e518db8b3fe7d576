/*
 * Speaks HTTP/1.1 to a loopback port over a plain TCP socket. rawRequest builds the request text,
 * and rawExchange sends it and reads until the server closes the connection or a read times out.
 * rawExchange then splits the bytes into status, headers and body, calling dechunk for a chunked
 * body. Header names are stored in lower case, so has and header need lower-case names.
 */
#pragma once

// A deliberately plain HTTP/1.1 client over a real socket: it sends the request text exactly as
// given and returns what the server wrote, so tests see status lines, headers and bodies as a
// browser would receive them.

#include <arpa/inet.h>
#include <cctype>
#include <map>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace parvel::test {

struct RawResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body;                                // de-chunked when chunked
    std::string raw;

    bool has(const std::string &name) const { return headers.count(name) > 0; }
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        // An empty result does not tell an absent header from one sent with an empty value; has
        // does.
        return it == headers.end() ? "" : it->second;
    }
};

// Each chunk is a hex size line, that many bytes and a CRLF: "5\r\nhello\r\n0\r\n\r\n" gives
// "hello" and stops at the zero size. Input with no further line end ends the walk with what was
// gathered so far.
inline std::string dechunk(const std::string &data) {
    std::string out;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const auto eol = data.find("\r\n", pos);
        if (eol == std::string::npos)
            break;
        const std::size_t len = std::stoul(data.substr(pos, eol - pos), nullptr, 16);
        if (len == 0)
            break;
        out += data.substr(eol + 2, len);
        pos = eol + 2 + len + 2;
    }
    return out;
}

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1.
inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the request and reads until the server closes the connection (send Connection: close).
inline RawResponse rawExchange(int port, const std::string &request, int timeoutSeconds = 10) {
    const int fd = connectLoopback(port);
    if (fd < 0)
        throw std::runtime_error("connect failed");
    // SO_RCVTIMEO bounds each recv rather than the whole exchange, so a silent server ends the
    // read after timeoutSeconds.
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    RawResponse res;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the server's close and a negative value a timeout or error; both end the read.
        if (n <= 0)
            break;
        res.raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto headEnd = res.raw.find("\r\n\r\n");
    // Without the blank line that ends the headers, status stays 0 and only raw is filled.
    if (headEnd == std::string::npos)
        return res;
    const std::string head = res.raw.substr(0, headEnd);
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
    res.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    // Starting at the status line's CRLF, each turn takes the text up to the next CRLF, so only
    // header lines reach the colon split.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        const auto next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto &ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(value.begin());
            res.headers.emplace(name, value);
        }
        pos = next;
    }
    res.body = res.raw.substr(headEnd + 4);
    // The comparison is exact, so a value such as "gzip, chunked" leaves the body as received.
    if (res.header("transfer-encoding") == "chunked")
        res.body = dechunk(res.body);
    return res;
}

inline RawResponse rawRequest(int port, const std::string &method, const std::string &target,
                              const std::string &host = "127.0.0.1:8765") {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    // An empty host leaves out the Host header, letting a test send a request without one.
    if (!host.empty())
        req += "Host: " + host + "\r\n";
    req += "Connection: close\r\n\r\n";
    return rawExchange(port, req);
}

} // namespace parvel::test
