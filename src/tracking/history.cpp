#include "tracking/history.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "service/csv.h"
#include "service/textform.h"

namespace parvel::tracking {
namespace {

constexpr std::size_t kBufferSize = 4096;
// A torn record is at most one record long; a tail without a line feed in this reach is not one.
constexpr off_t kTornTailReach = 64 * 1024;

// Owns a descriptor for the length of one append.
struct FileHandle {
    int fd;
    ~FileHandle() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The number of bytes that went out before the first failure.
std::size_t writeSome(int fd, const char *data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Where the last whole record of a file of this size ends: the size itself when the file ends
// with a line feed, else just after the last line feed in its last 64 KiB (0 when the file is
// shorter than that and has none). -1 when the tail cannot be read or holds no line feed.
off_t lastRecordEnd(const std::string &path, off_t size) {
    FileHandle file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return -1;
    char buf[kBufferSize];
    off_t end = size;
    while (end > 0 && size - end < kTornTailReach) {
        const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
        const auto want = static_cast<std::size_t>(end - start);
        if (::pread(file.fd, buf, want, start) != static_cast<ssize_t>(want))
            return -1;
        for (std::size_t i = want; i > 0; --i)
            if (buf[i - 1] == '\n')
                return start + static_cast<off_t>(i);
        end = start;
    }
    return end == 0 ? 0 : -1;
}

} // namespace

// Records reach the file whole or not at all. A write that fails part of the way (a full disk
// takes what fits in the file's last block) is cut back to the end of the last whole record, so a
// later append never runs into a torn one. A tail torn by an earlier run that ended mid-append is
// cut off the same way before anything is added.
void appendHistory(const std::string &path, const std::vector<Conn> &conns, const Clock &clock) {
    FileHandle file{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
    if (file.fd < 0)
        return;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return;
    off_t committed = st.st_size;
    std::string chunk;
    chunk.reserve(kBufferSize);
    if (committed > 0) {
        const off_t end = lastRecordEnd(path, committed);
        if (end >= 0 && end < committed && ::ftruncate(file.fd, end) == 0)
            committed = end;
        else if (end != committed)
            chunk += '\n'; // an unreadable or foreign tail: at least start on a line of our own
    }

    const std::string stamp = service::timestampText(clock.wall());
    std::vector<std::size_t> recordEnds; // within chunk
    // Writes the chunk; false after a failure, with the file cut back to its last whole record.
    const auto flush = [&]() -> bool {
        if (chunk.empty())
            return true;
        const std::size_t written = writeSome(file.fd, chunk.data(), chunk.size());
        const bool ok = written == chunk.size();
        std::size_t keep = written;
        if (!ok) {
            keep = 0;
            for (const std::size_t end : recordEnds)
                if (end <= written)
                    keep = end;
            if (keep < written && ::ftruncate(file.fd, committed + static_cast<off_t>(keep)) != 0)
                keep = written;
        }
        committed += static_cast<off_t>(keep);
        chunk.clear();
        recordEnds.clear();
        return ok;
    };

    std::string record;
    for (const Conn &c : conns) {
        const std::string pid = std::to_string(c.PID);
        record.clear();
        bool first = true;
        for (const std::string_view field :
             {std::string_view(stamp), std::string_view(c.Program), std::string_view(pid),
              std::string_view(c.Protocol), std::string_view(c.RemoteIP), std::string_view(c.RemotePort),
              std::string_view(c.State), std::string_view(c.Country), std::string_view(c.Org),
              std::string_view(c.Risk)}) {
            if (!first)
                record += ',';
            first = false;
            service::appendCsvField(record, field);
        }
        record += '\n';
        if (chunk.size() + record.size() > kBufferSize && !flush())
            return;
        chunk += record;
        recordEnds.push_back(chunk.size());
    }
    flush();
}

} // namespace parvel::tracking
