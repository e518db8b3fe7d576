// The stand-ins on real sockets. The test makes two network namespaces of its own, joined by a
// veth pair (10.78.0.1 / fd78::1 here, 10.78.0.2 / fd78::2 on the peer), so every connection and
// every byte of traffic stays inside namespaces it created. Namespaces belong to threads, so
// each side lives on a thread of its own and the rest of the test binary is left alone.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture/connections.h"
#include "capture/process_map.h"
#include "capture/runner.h"
#include "capture/traffic.h"
#include "capture_fixture_tools.h"
#include "support/temp_dir.h"

// Handed to posix_spawn so that the spawned copy of sleep inherits this process's environment.
extern char **environ;

using namespace parvel;
using namespace parvel::capture;

namespace {

const std::string kShims = std::string(PARVEL_BINARY_DIR) + "/shims";

// Move-only owner of one descriptor, where -1 means none; the destructor closes whatever it holds.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(Socket &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    // Swaps rather than closes: the descriptor this object held goes to o and is closed when o is
    // destroyed, as with the temporary in listener4 = listenOn(...).
    Socket &operator=(Socket &&o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string ownProgramName() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string() + ".exe";
}

// Binds a listener on address (IPv4 or IPv6 text) with an ephemeral port.
Socket listenOn(const std::string &address, std::uint16_t &port) {
    const bool v6 = address.find(':') != std::string::npos;
    Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed storage leaves the port at 0, so bind lets the kernel pick one.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    // On failure an empty Socket comes back with port untouched; the half-made descriptor is
    // closed when s goes out of scope.
    if (::bind(s.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(s.get(), 8) != 0)
        return Socket();
    // Reads back the port the kernel chose; len already holds the size for this family.
    if (::getsockname(s.get(), reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return Socket();
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return s;
}

// Connects, retrying for a while: a fresh veth link takes a moment to carry traffic.
Socket connectTo(const std::string &address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    // Up to 100 tries 50 ms apart, about five seconds, with a new socket each time; the failed one
    // is closed at the end of the iteration.
    for (int attempt = 0; attempt < 100; ++attempt) {
        Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
            rc = ::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            rc = ::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        if (rc == 0)
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Socket();
}

// An ASSERT here returns only from run, so callers check HasFatalFailure themselves to stop.
void run(const std::string &program, const std::vector<std::string> &args) {
    const auto r = runHidden(program, args);
    ASSERT_TRUE(r) << program << ": " << r.error();
}

// First connection whose remote IP text and string port both match, or nullptr; port 8080 matches
// RemotePort "8080".
const Conn *findConn(const std::vector<Conn> &conns, const std::string &ip, std::uint16_t port) {
    for (const auto &c : conns)
        if (c.RemoteIP == ip && c.RemotePort == std::to_string(port))
            return &c;
    return nullptr;
}

// The peer host: a thread in a namespace of its own that runs jobs on request.
class PeerHost {
public:
    // Blocks until the new thread has moved into its own network namespace or failed, so tid is
    // final on return.
    PeerHost() {
        std::promise<long> started;
        // started lives on the constructor's stack; this is sound only because the constructor
        // waits on its future before it returns.
        thread_ = std::thread([this, &started] {
            if (::unshare(CLONE_NEWNET) != 0) {
                started.set_value(-errno);
                return;
            }
            started.set_value(::gettid());
            // The thread holds mu_ except while waiting, so a job runs under the lock and no
            // second job can be posted until job_ is cleared.
            std::unique_lock lock(mu_);
            for (;;) {
                // stop_ is checked first, so a job still pending at destruction is dropped rather
                // than run.
                cv_.wait(lock, [this] { return job_ || stop_; });
                if (stop_)
                    return;
                job_();
                // Clearing job_ is the signal that inside() waits for.
                job_ = nullptr;
                cv_.notify_all();
            }
        });
        // gettid value, needed by netnsPath and by "ip link ... netns <tid>", which moves a link
        // into this thread's namespace.
        tid = started.get_future().get();
    }
    ~PeerHost() {
        {
            std::lock_guard lock(mu_);
            // Set under the lock so the waiting thread cannot check its predicate and miss the
            // wake-up.
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Runs f on the peer's thread, inside its namespace, and waits for it.
    void inside(std::function<void()> f) {
        // The caller waits until job_ is cleared, so f may capture the caller's locals by
        // reference.
        std::unique_lock lock(mu_);
        job_ = std::move(f);
        cv_.notify_all();
        cv_.wait(lock, [this] { return !job_; });
    }
    // A namespace belongs to the thread, so its own task entry names it; nsenter --net uses this
    // path for as long as the thread lives.
    std::string netnsPath() const {
        return "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid) + "/ns/net";
    }

    long tid = 0; // negative errno when the namespace could not be made

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool stop_ = false;
    std::thread thread_;
};

void checkSocketsAndTraffic(PeerHost &peer) {
    const std::string ns = "--net=" + peer.netnsPath();
    run("ip", {"link", "set", "lo", "up"});
    // va stays here and vb is moved into the peer's namespace through its thread id.
    run("ip", {"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", std::to_string(peer.tid)});
    run("ip", {"addr", "add", "10.78.0.1/24", "dev", "va"});
    run("ip", {"-6", "addr", "add", "fd78::1/64", "dev", "va", "nodad"});
    run("ip", {"link", "set", "va", "up"});
    run("nsenter", {ns, "ip", "link", "set", "lo", "up"});
    run("nsenter", {ns, "ip", "addr", "add", "10.78.0.2/24", "dev", "vb"});
    run("nsenter", {ns, "ip", "-6", "addr", "add", "fd78::2/64", "dev", "vb", "nodad"});
    run("nsenter", {ns, "ip", "link", "set", "vb", "up"});
    // Failures inside run only leave run; this ends the check.
    if (::testing::Test::HasFatalFailure())
        return;

    std::uint16_t port4 = 0, port6 = 0;
    Socket listener4, listener6;
    // The listeners are created on the peer thread, so they belong to its namespace, but their
    // descriptors still work from this thread.
    peer.inside([&] {
        listener4 = listenOn("10.78.0.2", port4);
        listener6 = listenOn("fd78::2", port6);
    });
    ASSERT_GE(listener4.get(), 0);
    ASSERT_GE(listener6.get(), 0);

    const test::ScopedPath path(test::ScopedPath::prepend(kShims));
    const std::int64_t pid = ::getpid();
    const std::string program = ownProgramName();

    // No connection in this namespace yet: PowerShell prints nothing.
    const auto none = runPowerShell(kGetNetTCPConnectionScript);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, "");

    // One connection: a bare object.
    Socket client4 = connectTo("10.78.0.2", port4);
    ASSERT_GE(client4.get(), 0) << std::strerror(errno);
    // The accepted end belongs to the listener's namespace, the peer's, so only the client end is
    // listed here, giving one row.
    Socket server4(::accept4(listener4.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const auto one = runPowerShell(kGetNetTCPConnectionScript);
    ASSERT_TRUE(one) << one.error();
    // A single row comes out as a bare object rather than a one-element array, and decodeJSONRows
    // must take both.
    ASSERT_EQ(one->substr(0, 1), "{") << *one;
    const auto oneRow = decodeJSONRows<psTCP>(*one);
    ASSERT_TRUE(oneRow) << oneRow.error();
    ASSERT_EQ(oneRow->rows.size(), 1u);
    const psTCP &row = oneRow->rows[0];
    EXPECT_EQ(row.LocalAddress, "10.78.0.1");
    EXPECT_EQ(row.RemoteAddress, "10.78.0.2");
    EXPECT_EQ(toInt(row.RemotePort), port4);
    EXPECT_EQ(jsonValueText(row.State), "Established");
    EXPECT_EQ(toInt(row.OwningProcess), pid);

    // Two connections: an array.
    Socket client6 = connectTo("fd78::2", port6);
    ASSERT_GE(client6.get(), 0) << std::strerror(errno);
    Socket server6(::accept4(listener6.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const auto two = runPowerShell(kGetNetTCPConnectionScript);
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->substr(0, 1), "[") << *two;

    // netstat lists both, with brackets on IPv6, and the listener-less namespace has no other line.
    const auto netstat = runCmd(kNetstatTCPCommand);
    ASSERT_TRUE(netstat) << netstat.error();
    const auto lines = connsFromNetstat(*netstat, {});
    // Two rows: the IPv4 and IPv6 client ends; the listeners and accepted ends live in the peer's
    // namespace.
    EXPECT_EQ(lines.rawRows, 2) << *netstat;
    const Conn *n4 = findConn(lines.conns, "10.78.0.2", port4);
    ASSERT_TRUE(n4) << *netstat;
    EXPECT_EQ(n4->State, "ESTABLISHED");
    EXPECT_EQ(n4->PID, pid);
    const Conn *n6 = findConn(lines.conns, "fd78::2", port6);
    ASSERT_TRUE(n6) << *netstat;
    // IPv6 peers come in netstat's bracketed form, e.g. "[fd78::2]:" followed by the port.
    EXPECT_EQ(n6->Remote, "[fd78::2]:" + std::to_string(port6));
    EXPECT_EQ(n6->PID, pid);

    // The whole capture names the owner.
    tracking::LiveState state;
    const Clock clock;
    // Uses the PowerShell route first, and records which route and how many raw rows it used in
    // state.liveCapture.
    const auto conns = collectConnections(state, clock);
    ASSERT_TRUE(conns) << conns.error();
    ASSERT_EQ(conns->size(), 2u);
    for (const auto &[ip, port] :
         {std::pair<std::string, std::uint16_t>{"10.78.0.2", port4}, {"fd78::2", port6}}) {
        const Conn *c = findConn(*conns, ip, port);
        ASSERT_TRUE(c) << ip;
        EXPECT_EQ(c->PID, pid);
        EXPECT_EQ(c->Program, program);
        EXPECT_EQ(c->State, "Established");
    }
    EXPECT_EQ(state.liveCapture.Method, "PowerShell Get-NetTCPConnection");
    EXPECT_EQ(state.liveCapture.ProcessMapMethod, "PowerShell Get-Process");
    EXPECT_EQ(state.liveCapture.RawRows, 2);

    // The fallbacks name it alike.
    const auto viaNetstat = collectNetstatTCP(state);
    ASSERT_TRUE(viaNetstat) << viaNetstat.error();
    ASSERT_TRUE(findConn(viaNetstat->conns, "10.78.0.2", port4));
    EXPECT_EQ(findConn(viaNetstat->conns, "10.78.0.2", port4)->Program, program);
    const auto tasklist = processMapTasklist();
    ASSERT_TRUE(tasklist.count(pid));
    EXPECT_EQ(tasklist.at(pid), program);

    // A user who may not look into this process still sees the connections, without an owner.
    const auto nobody = runHidden("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                              kShims + "/powershell.exe", "-NoProfile", "-ExecutionPolicy",
                                              "Bypass", "-Command", kGetNetTCPConnectionScript});
    ASSERT_TRUE(nobody) << nobody.error();
    const auto nobodyRows = decodeJSONRows<psTCP>(*nobody);
    ASSERT_TRUE(nobodyRows) << nobodyRows.error();
    ASSERT_EQ(nobodyRows->rows.size(), 2u);
    for (const auto &r : nobodyRows->rows)
        EXPECT_EQ(toInt(r.OwningProcess), 0);

    // Traffic: counters of the veth end, growing by what is sent across it.
    const SampleTime t0{std::chrono::system_clock::now(), MonoTime{std::chrono::seconds(100)}};
    updateTrafficStats(state, t0);
    EXPECT_EQ(state.liveTraffic.Mode, "PowerShell Get-NetAdapterStatistics");
    const std::int64_t sent0 = state.liveTraffic.TotalUploaded;
    const std::int64_t received0 = state.liveTraffic.TotalDownloaded;
    // Above zero already, since the handshakes of both connections crossed va.
    EXPECT_GT(sent0, 0);

    // 1 MiB, that is 1,048,576 bytes.
    constexpr std::size_t kBytes = 1 << 20;
    // Drains the peer end while the main thread writes, so the writes never stall on full buffers;
    // it stops at kBytes or on end of stream or error.
    std::thread reader([fd = server4.get()] {
        std::vector<char> buf(65536);
        std::size_t total = 0;
        while (total < kBytes) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0)
                break;
            total += static_cast<std::size_t>(n);
        }
    });
    const std::vector<char> payload(kBytes, 'x');
    std::size_t written = 0;
    // write may send only part, so the loop continues from the offset until all bytes are out or
    // it fails.
    while (written < kBytes) {
        const ssize_t n = ::write(client4.get(), payload.data() + written, kBytes - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    reader.join();
    ASSERT_EQ(written, kBytes);

    const SampleTime t1{std::chrono::system_clock::now(), t0.mono + std::chrono::seconds(2)};
    updateTrafficStats(state, t1);
    const std::int64_t sent1 = state.liveTraffic.TotalUploaded;
    // At least the payload, since packet headers are counted as well.
    EXPECT_GE(sent1 - sent0, static_cast<std::int64_t>(kBytes));
    EXPECT_GT(state.liveTraffic.TotalDownloaded, received0); // the peer's acknowledgements
    // Integer division of the byte difference by the 2-second span.
    EXPECT_EQ(state.liveTraffic.UploadBps, (sent1 - sent0) / 2);
    EXPECT_EQ(state.liveTraffic.SampleSeconds, 2);

    // netstat -e reads the same counters.
    const auto netstatE = collectNetstatE();
    ASSERT_TRUE(netstatE);
    // Read after t1, so at least sent1, with up to 100,000 bytes allowed for traffic in between.
    EXPECT_GE(netstatE->sent, sent1);
    EXPECT_LT(netstatE->sent, sent1 + 100000);
}

// The peer thread is created first and its tid tells whether namespaces can be made. The local
// side unshares on a thread of its own, so the test's main thread keeps its namespace.
TEST(StandIns, RealSocketsInNamespacesOfTheirOwn) {
    PeerHost peer;
    if (peer.tid < 0)
        GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(static_cast<int>(-peer.tid));
    int unshareError = 0;
    // unshareError is read only after join, so the two threads never touch it at once.
    std::thread local([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            unshareError = errno;
            return;
        }
        checkSocketsAndTraffic(peer);
    });
    local.join();
    if (unshareError)
        GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(unshareError);
}

TEST(StandIns, OddProgramNamesKeepTheOutputReadable) {
    test::TempDir dir;
    // A space, a double quote, a backslash and the byte 0xff, which is not valid UTF-8, all in one
    // file name.
    const std::string odd = "odd \"name\\\xff";
    const std::string copy = dir.str() + "/" + odd;
    std::filesystem::copy_file("/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    // argv[0] is the odd path, so the process is named after that file.
    char *argv[] = {const_cast<char *>(copy.c_str()), const_cast<char *>("30"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, copy.c_str(), nullptr, nullptr, argv, environ), 0);
    // Kills and reaps the child on every way out of the test, failed ASSERTs included.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};

    const test::ScopedPath path(test::ScopedPath::prepend(kShims));
    const auto ps = runPowerShell(kGetProcessScript);
    ASSERT_TRUE(ps) << ps.error();
    const auto rows = decodeJSONRows<psProc>(*ps);
    ASSERT_TRUE(rows) << rows.error();
    const psProc *mine = nullptr;
    for (const auto &r : rows->rows)
        if (r.Id == child)
            mine = &r;
    ASSERT_TRUE(mine);
    // In the JSON output the quote and backslash survive decoding, while the invalid byte becomes
    // U+FFFD in UTF-8.
    EXPECT_EQ(mine->ProcessName, "odd \"name\\\xef\xbf\xbd"); // the stray byte as U+FFFD
    EXPECT_EQ(mine->Path, dir.str() + "/odd \"name\\\xef\xbf\xbd");

    const auto csv = runCmd(kTasklistCommand);
    ASSERT_TRUE(csv) << csv.error();
    const auto names = processMapFromTasklistCSV(*csv);
    ASSERT_TRUE(names.count(child));
    // The tasklist CSV keeps the raw bytes, and the parsed name is the original file name plus
    // ".exe".
    EXPECT_EQ(names.at(child), odd + ".exe");
    EXPECT_EQ(names.at(::getpid()), ownProgramName());
}

// Each call differs from an accepted one in a single point: flags missing, another script, a
// trailing space, an extra argument, chained or split commands, /K, or upper case.
TEST(StandIns, RefuseWhatTheyAreNotBuiltFor) {
    const std::string ps = kShims + "/powershell.exe";
    const std::string cmd = kShims + "/cmd";
    const std::vector<std::vector<std::string>> psCalls = {
        {},
        {"-Command", kGetProcessScript},
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", "Get-ChildItem"},
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(kGetProcessScript) + " "},
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", kGetProcessScript, "extra"},
    };
    for (const auto &args : psCalls)
        EXPECT_EQ(runHidden(ps, args), std::unexpected(std::string("exit status 1"))) << args.size();
    const std::vector<std::vector<std::string>> cmdCalls = {
        {},
        {"/C"},
        {"/C", "dir"},
        {"/C", "netstat -ano -p tcp & echo hi"},
        {"/C", "netstat -ano -p tcp; touch /tmp/x"},
        {"/C", "netstat", "-e"},
        {"/K", "netstat -e"},
        {"/C", "NETSTAT -E"},
    };
    for (const auto &args : cmdCalls)
        EXPECT_EQ(runHidden(cmd, args), std::unexpected(std::string("exit status 1"))) << args.size();
}

} // namespace
