// The child runner against real children, and the capture probes meeting tools that misbehave.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "capture/connections.h"
#include "capture/process_map.h"
#include "capture/runner.h"
#include "capture/traffic.h"
#include "capture_fixture_tools.h"
#include "support/temp_dir.h"

using namespace parvel::capture;
using parvel::test::FixtureTools;
using parvel::test::ScopedPath;
using parvel::test::TempDir;

namespace {

// Runs a script through sh -c with runHidden, so tests can build children that misbehave in exact
// ways.
std::expected<std::string, std::string> sh(const std::string &script, RunOptions opts = {}) {
    return runHidden("sh", {"-c", script}, opts);
}

// True once the process is gone or only a zombie is left of it.
bool processEnded(long pid) {
    // The state letter follows the last ')' and one space, because the command name in parentheses
    // may itself hold spaces or ')'. For "123 (sh) Z ...", ')' is at index 7 and index 9 holds
    // 'Z'. An unreadable or empty file counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty())
        return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Starts the peak resident memory of this process afresh from what it holds now.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident memory of this process since the last reset, in KiB.
long peakResidentKiB() {
    // stol skips the spaces after "VmHWM:" and stops at " kB". It returns -1 when the line is
    // absent.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Polls up to 500 times at 10 ms, so it gives a child about five seconds to end.
bool waitForEnd(long pid) {
    for (int i = 0; i < 500; ++i) {
        if (processEnded(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(RunHidden, KeepsTheOutputBytesAndDropsStandardError) {
    // Carriage returns and a NUL byte must survive in stdout, and the stderr text must not appear
    // in the result.
    const auto out = sh("printf 'a\\r\\nb\\000c'; echo noise >&2; printf 'd'");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, std::string("a\r\nb\0cd", 7));

    // A child that writes only to stderr succeeds with empty output.
    const auto empty = sh("echo only-errors >&2");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "");
}

TEST(RunHidden, AChattyChildNeverBlocks) {
    // Far more than a pipe holds, on both streams, interleaved.
    const auto out = sh(
        "i=0; while [ $i -lt 40 ]; do head -c 50000 /dev/zero >&2; head -c 50000 /dev/zero | tr '\\000' a; "
        "i=$((i+1)); done");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size(), 2000000u);
    EXPECT_EQ(out->find_first_not_of('a'), std::string::npos);
}

TEST(RunHidden, ExitCodesAndSignals) {
    // Any non-zero exit or signal is an error naming the status, and output written before it is
    // dropped.
    EXPECT_EQ(sh("echo partial; exit 1"), std::unexpected(std::string("exit status 1")));
    EXPECT_EQ(sh("exit 3"), std::unexpected(std::string("exit status 3")));
    EXPECT_EQ(sh("exit 255"), std::unexpected(std::string("exit status 255")));
    EXPECT_EQ(sh("kill -9 $$"), std::unexpected(std::string("killed by signal 9")));
    // A crash after some output: the output is not used.
    EXPECT_EQ(sh("echo partial; kill -SEGV $$"), std::unexpected(std::string("killed by signal 11")));
}

// Statuses up to 65535 are decimal and larger ones are lower-case hex. Timeouts use whole seconds
// when they divide evenly and milliseconds otherwise. The defaults are 15 s and 16 MiB.
TEST(RunHidden, ExitStatusText) {
    EXPECT_EQ(exitStatusText(1), "exit status 1");
    EXPECT_EQ(exitStatusText(65535), "exit status 65535");
    EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
    EXPECT_EQ(exitStatusText(0xC0000005), "exit status 0xc0000005");
    EXPECT_EQ(timeoutText(std::chrono::milliseconds(15000)), "timed out after 15s");
    EXPECT_EQ(timeoutText(std::chrono::milliseconds(250)), "timed out after 250ms");
    EXPECT_EQ(RunOptions{}.timeout, std::chrono::seconds(15));
    EXPECT_EQ(outputLimitText(16 * 1024 * 1024), "output exceeds 16 MiB");
    EXPECT_EQ(outputLimitText(1000), "output exceeds 1000 bytes");
    EXPECT_EQ(RunOptions{}.maxOutput, 16u * 1024 * 1024);
}

TEST(RunHidden, OutputBeyondTheLimitIsRefusedWhole) {
    struct Case {
        const char *what;
        std::string script;
        std::size_t limit;
        std::optional<std::size_t> kept; // nullopt: refused
    };
    const std::size_t mib = 1024 * 1024;
    // The limit is inclusive: output of exactly the limit is kept, and one byte more is refused
    // even when the child exits with 0. A limit of 0 still allows empty output.
    const Case cases[] = {
        {"exactly the limit", "head -c 4096 /dev/zero", 4096, 4096},
        {"one byte over", "head -c 4097 /dev/zero", 4096, std::nullopt},
        {"over, then a clean exit status", "head -c 5000 /dev/zero; exit 0", 4096, std::nullopt},
        {"the default limit exactly", "head -c 16777216 /dev/zero", kMaxToolOutput, 16 * mib},
        {"50 MB", "head -c 50000000 /dev/zero", kMaxToolOutput, std::nullopt},
        {"nothing with a limit of nothing", "true", 0, 0},
        {"one byte with a limit of nothing", "printf x", 0, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = sh(c.script, RunOptions{std::chrono::seconds(15), c.limit});
        if (c.kept) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), *c.kept);
        } else {
            EXPECT_EQ(r, std::unexpected(outputLimitText(c.limit)));
        }
    }
}

TEST(RunHidden, AToolThatNeverStopsWritingIsEndedAtTheOutputLimit) {
    // Without the limit this would read at pipe speed for the whole 15 s time limit.
    TempDir dir;
    const std::string pids = dir.str() + "/pids";
    resetPeakResident();
    const long peakBefore = peakResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    // The shell prints its own PID and the background writer's PID to a file, then writes forever
    // itself, so both members of the group must be ended.
    const auto r = sh("cat /dev/zero & echo $$ $! > " + pids + "; cat /dev/zero");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r, std::unexpected(std::string("output exceeds 16 MiB")));
    EXPECT_LT(took, std::chrono::seconds(10));
    const long grewKiB = peakResidentKiB() - peakBefore;
    // Peak resident growth under 64 MiB shows the runner stops reading at the limit instead of
    // holding the whole stream.
    EXPECT_LT(grewKiB, 64 * 1024) << "the output limit must bound what is held";
    std::ifstream in(pids);
    long shellPid = 0, writerPid = 0;
    in >> shellPid >> writerPid;
    ASSERT_GT(writerPid, 0);
    EXPECT_TRUE(waitForEnd(shellPid));
    EXPECT_TRUE(waitForEnd(writerPid)); // the group went with it
    // The timing and memory growth are recorded as test properties for later reading.
    RecordProperty("ended_after_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty("peak_growth_kib", static_cast<int>(grewKiB));
}

TEST(RunHidden, MissingProgram) {
    const auto r = runHidden("parvel-no-such-tool", {});
    ASSERT_FALSE(r);
    // A program absent from PATH fails with an error containing "not found".
    EXPECT_NE(r.error().find("not found"), std::string::npos) << r.error();

    TempDir dir;
    dir.write("not-executable", "#!/bin/sh\necho hi\n", false);
    const ScopedPath path(ScopedPath::prepend(dir.str()));
    // A non-executable file found through PATH, the same file by full path, and a directory must
    // each fail.
    EXPECT_FALSE(runHidden("not-executable", {}));
    EXPECT_FALSE(runHidden(dir.str() + "/not-executable", {}));
    EXPECT_FALSE(runHidden(dir.str(), {}));
}

TEST(RunHidden, AHangingChildIsKilledWithItsGroupAtTheLimit) {
    TempDir dir;
    const std::string pids = dir.str() + "/pids";
    // The shell records its PID and the background sleep's PID before the 300 ms limit. Output
    // printed before the timeout is not returned.
    const auto r = sh("echo $$ > " + pids + "; sleep 60 & echo $! >> " + pids + "; echo output; wait",
                      RunOptions{std::chrono::milliseconds(300)});
    EXPECT_EQ(r, std::unexpected(std::string("timed out after 300ms")));
    std::ifstream in(pids);
    long shellPid = 0, sleepPid = 0;
    in >> shellPid >> sleepPid;
    ASSERT_GT(shellPid, 0);
    ASSERT_GT(sleepPid, 0);
    EXPECT_TRUE(waitForEnd(shellPid));
    EXPECT_TRUE(waitForEnd(sleepPid)); // the grandchild went with its group
}

TEST(RunHidden, AChildThatClosesItsOutputButLingersStillHitsTheLimit) {
    // Closing both streams does not count as finishing; the runner still waits for the exit and
    // times out at 200 ms.
    const auto r = sh("exec >/dev/null 2>&1; sleep 60", RunOptions{std::chrono::milliseconds(200)});
    EXPECT_EQ(r, std::unexpected(std::string("timed out after 200ms")));
}

TEST(RunHidden, StartsCleanInTheParentsWorldWithNothingElseOfIt) {
    TempDir dir;
    // The script echoes an environment variable, its working directory and its arguments. This
    // shows that the child inherits the environment and directory, and that arguments with spaces
    // or quotes arrive unsplit.
    dir.write("mytool", "#!/bin/sh\necho \"mytool $PARVEL_RUNNER_PROBE $(pwd) $*\"\n", true);
    const ScopedPath path(ScopedPath::prepend(dir.str()));
    ::setenv("PARVEL_RUNNER_PROBE", "seen", 1);
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    const auto out = runHidden("mytool", {"two words", "x\"y"});
    ::unsetenv("PARVEL_RUNNER_PROBE");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, std::string("mytool seen ") + cwd + " two words x\"y\n");

    // Standard input is the null device, and a descriptor of ours without close-on-exec stays
    // behind.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // cat reads standard input and adds nothing when that is the null device. "leaked" would be
    // printed if the test's pipe descriptor were open in the child, and the expected output has
    // only the readlink line.
    const auto probe = sh("readlink /proc/self/fd/0; [ -e /proc/self/fd/" + std::to_string(fds[0]) +
                          " ] && echo leaked; cat");
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, "/dev/null\n");

    // Signals this process ignores are not ignored by the child.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const auto ignored = sh("grep SigIgn /proc/self/status");
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(ignored) << ignored.error();
    ASSERT_EQ(ignored->rfind("SigIgn:\t", 0), 0u) << *ignored;
    // SigIgn is a hex mask where signal n is bit n-1. On Linux SIGPIPE is 13, so bit 0x1000 must
    // be clear in the child.
    const unsigned long long mask = std::stoull(ignored->substr(8), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << *ignored;
}

TEST(RunHidden, PowerShellAndCmdArguments) {
    TempDir dir;
    // Each fake tool prints every argument in angle brackets, so the exact argument split is
    // visible.
    const std::string echoArgs = "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done\n";
    dir.write("powershell.exe", echoArgs, true);
    dir.write("cmd", echoArgs, true);
    const ScopedPath path(ScopedPath::prepend(dir.str()));
    // The script is passed as a single argument after the fixed options, with pipes and braces
    // left intact.
    EXPECT_EQ(runPowerShell("Get-Thing | Where-Object { $_.X -ne 'y' }"),
              "<-NoProfile><-ExecutionPolicy><Bypass><-Command><Get-Thing | Where-Object { $_.X -ne 'y' }>");
    EXPECT_EQ(runCmd("netstat -ano -p tcp | findstr :8765"), "</C><netstat -ano -p tcp | findstr :8765>");
}

TEST(StartDetached, StartsWithoutWaiting) {
    TempDir dir;
    const std::string marker = dir.str() + "/started";
    // startDetached returns before the child's 0.2 s sleep ends. The test then polls for the
    // marker file the child writes.
    ASSERT_TRUE(startDetached("sh", {"-c", "sleep 0.2; echo $$ > " + marker}));
    std::string pid;
    for (int i = 0; i < 500 && pid.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid = dir.read("started");
    }
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(waitForEnd(std::stol(pid)));
    // A missing program makes startDetached return false.
    EXPECT_FALSE(startDetached("parvel-no-such-tool", {}));
}

// Each probe meets a tool whose output passes the limit: a tool gone wild rather than a busy
// machine. The probe treats it like any failure of that tool and takes its fallback.
TEST(ToolFaults, OutputBeyondTheLimitSendsEachProbeToItsFallback) {
    FixtureTools tools;
    parvel::tracking::LiveState state;
    const parvel::Clock clock;
    std::string flood = "[";
    // Whole records are appended until the size passes kMaxToolOutput. Replacing the final comma
    // with ']' keeps the JSON valid, so size alone sends each probe to its fallback.
    while (flood.size() <= kMaxToolOutput)
        flood +=
            R"({"Id":812,"ProcessName":"app","Path":null,"LocalAddress":"10.0.0.5","LocalPort":1,)"
            R"("RemoteAddress":"203.0.113.7","RemotePort":443,"State":"Established","OwningProcess":812,)"
            R"("Name":"Ethernet","ReceivedBytes":1000,"SentBytes":500},)";
    flood.back() = ']';
    tools.answer("ps-proc", flood);
    tools.answer("ps-tcp", flood);
    tools.answer("ps-adapter", flood);
    tools.answer("tasklist", "\"app.exe\",\"812\"\r\n");
    tools.answer("netstat-tcp", "  TCP    10.0.0.5:50200   192.0.2.44:8443   ESTABLISHED   812\r\n");
    tools.answer("netstat-e", "Bytes   3000 / 4000\r\n");

    // The flooded process query is dropped in favour of the tasklist answer.
    const auto [map, method] = processMap();
    EXPECT_EQ(method, kProcessMapTasklist);
    EXPECT_EQ(map, (ProcessMap{{812, "app.exe"}}));

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Standard output and error are captured so the fallback's log line can be checked.
    const auto conns = collectConnections(state, clock);
    const std::string log =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(conns) << conns.error();
    ASSERT_EQ(conns->size(), 1u);
    EXPECT_EQ((*conns)[0].Remote, "192.0.2.44:8443");
    EXPECT_EQ(state.liveCapture.Method, kCaptureNetstat);
    EXPECT_NE(log.find(" Get-NetTCPConnection fallback: output exceeds 16 MiB\n"), std::string::npos) << log;

    // The adapter counters fall back to netstat -e, whose line gives 3000 received bytes.
    const auto counters = collectInterfaceCounters();
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->method, kTrafficNetstat);
    EXPECT_EQ(counters->counters.received, 3000);

    // The fallback flooding too: the capture fails with that text in its status.
    tools.answer("netstat-tcp", std::string(kMaxToolOutput + 1, ' '));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // When the netstat fallback is also over the limit, the capture fails with the limit text, and
    // that text is stored as the last error in the live state.
    const auto none = collectConnections(state, clock);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(none, std::unexpected(std::string("output exceeds 16 MiB")));
    EXPECT_EQ(state.liveCapture.LastError, "output exceeds 16 MiB");
}

} // namespace
