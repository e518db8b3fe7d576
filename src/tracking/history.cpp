#include "tracking/history.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "service/csv.h"
#include "service/textform.h"

namespace parvel::tracking {
namespace {

// Owns the descriptor of the open history file for the length of one append.
struct FileHandle {
    int fd;
    ~FileHandle() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool writeAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void appendHistory(const std::string &path, const std::vector<Conn> &conns, const Clock &clock) {
    FileHandle file{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
    if (file.fd < 0)
        return;
    const std::string stamp = service::timestampText(clock.wall());
    service::CsvWriter writer([&](const char *data, std::size_t size) { return writeAll(file.fd, data, size); });
    for (const Conn &c : conns) {
        const std::string pid = std::to_string(c.PID);
        writer.writeRecord({stamp, c.Program, pid, c.Protocol, c.RemoteIP, c.RemotePort, c.State, c.Country, c.Org,
                            c.Risk});
    }
    writer.flush();
}

} // namespace parvel::tracking
