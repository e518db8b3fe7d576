#pragma once

// The few primitives that differ between operating systems. Each OS has its own
// implementation file (*_posix.cpp, *_windows.cpp); nothing else in the program is OS-specific.

#include <atomic>
#include <cstdint>
#include <string>

namespace parvel::platform {

std::int64_t ownPid();

// The system's temporary-files directory ($TMPDIR or /tmp on POSIX).
std::string tempDir();

// The folder that holds the running executable, or empty when it cannot be found.
std::string executableDir();

// The file name of the running executable ("parvel", "Parvel.exe"), or empty when unknown.
std::string executableName();

char pathSeparator();
char pathListSeparator();

// Creates the directory and its missing parents with the given permission bits.
bool makeDirectories(const std::string &path, unsigned mode);

// On systems without the Windows tools, appends the folder of our stand-ins
// (<executable folder>/shims) to PATH, so tools placed earlier on PATH still win.
void addToolStandInsToPath();

// Raises the accept backlog of this process's listening TCP sockets on the port to the system's
// maximum. The HTTP library listens with a backlog of 5, which drops connection attempts (and
// makes clients wait a second or more to retry) when many arrive at once.
void widenListenBacklog(int port);

// The reason a TCP listener on host:port cannot be bound right now, in the form
// "listen tcp 127.0.0.1:8765: bind: address already in use"; empty when a bind succeeds.
std::string listenErrorText(const std::string &host, int port);

// A flag that threads waiting on sockets (waitForSocket) notice at once when it is raised.
// Once raised it stays raised.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;

    void raise();
    bool raised() const { return raised_.load(); }
    // What waitForSocket watches beside the socket.
    int handle() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
    std::atomic<bool> raised_{false};
};

enum class SocketWait { Ready, TimedOut, Stopped };

// Blocks until the socket can be read (or, with forWrite, written), the stop signal is raised,
// or timeoutMs passes, without waking up in between. An error or hang-up on the socket counts as
// ready: the read or write that follows reports it.
SocketWait waitForSocket(int sock, bool forWrite, const StopSignal &stop, int timeoutMs);

// The numeric address and port of a connected socket's peer (or of its own end); false when
// the socket has none.
bool socketAddress(int sock, bool peer, std::string &ip, int &port);

// Sends each write at once instead of holding a short last piece back until the peer has
// acknowledged what went before (which a peer that delays its acknowledgements answers only
// after tens of milliseconds).
void sendWithoutDelay(int sock);

} // namespace parvel::platform
