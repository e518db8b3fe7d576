#include "service/logger.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "service/textform.h"

namespace parvel::service {
namespace {

std::mutex logMu;
int logFileFd = -1;      // guarded by logMu
std::string logFilePath; // guarded by logMu

int openForAppend(const std::string &path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// When the log file has been removed or replaced since it was opened (deleted by hand, moved
// aside), lines written to the open descriptor would reach nobody. Opens the path afresh then;
// when that fails (the folder is gone too), keeps the old descriptor and tries again next line.
void reopenIfRemoved() {
    struct stat named {};
    struct stat held {};
    if (::stat(logFilePath.c_str(), &named) == 0 && ::fstat(logFileFd, &held) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return;
    const int fd = openForAppend(logFilePath);
    if (fd < 0)
        return;
    ::close(logFileFd);
    logFileFd = fd;
}

// Writes the whole buffer; stops quietly at the first failure of this output.
void writeAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void logLine(std::string_view message) {
    std::string line = logTimeText(std::chrono::system_clock::now());
    line += ' ';
    line += message;
    if (line.back() != '\n')
        line += '\n';
    std::lock_guard lock(logMu);
    if (logFileFd < 0) {
        writeAll(STDERR_FILENO, line);
        return;
    }
    writeAll(STDOUT_FILENO, line);
    reopenIfRemoved();
    writeAll(logFileFd, line);
}

void logf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int len = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> buf(len > 0 ? static_cast<std::size_t>(len) + 1 : 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    logLine(std::string_view(buf.data(), buf.size() - 1));
}

bool openLogFile(const std::string &path) {
    const int fd = openForAppend(path);
    if (fd < 0)
        return false;
    std::lock_guard lock(logMu);
    if (logFileFd >= 0)
        ::close(logFileFd);
    logFileFd = fd;
    logFilePath = path;
    return true;
}

} // namespace parvel::service
