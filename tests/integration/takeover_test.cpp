/*
 * Checks that starting the service while an earlier instance holds the dashboard port ends the
 * earlier one, after which the new instance serves. The log and the browser-start records must
 * show both starts.
 */
#include <gtest/gtest.h>

#include "support/parvel_process.h"
#include "support/temp_dir.h"

using namespace parvel::test;
using namespace std::chrono_literals;

namespace {

TEST(Takeover, ASecondStartReplacesTheFirst) {
    TempDir tmp;
    const std::map<std::string, std::optional<std::string>> env = {
        {"ProgramData", tmp.str()}, {"PARVEL_GEOLOOKUP", "0"}, {"PARVEL_FIXTURE_DIR", tmp.str()}, {"PATH", testPath()}};
    ChildProcess first(PARVEL_EXE, {}, env, tmp.str() + "/first.txt");
    ASSERT_TRUE(waitForHealth());
    // Waits, up to about five seconds, for the first instance's browser-start record before the
    // second start.
    for (int i = 0; i < 100 && tmp.read("browser-starts").empty(); ++i)
        std::this_thread::sleep_for(50ms);
    // The first instance holds the port with a browser-like connection open to it.
    const int keepAlive = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kDashboardPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(keepAlive, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    ChildProcess second(PARVEL_EXE, {}, env, tmp.str() + "/second.txt");
    const auto firstEnd = first.waitExit(20s);
    ASSERT_TRUE(firstEnd.has_value()) << "the first instance is still running";
    // waitExit reports a death by signal as 128 plus the signal number, so this shows the first
    // instance was killed rather than exiting by itself.
    EXPECT_EQ(*firstEnd, 128 + SIGKILL);
    ::close(keepAlive);
    ASSERT_TRUE(waitForHealth());
    EXPECT_TRUE(second.running());

    const std::string log = tmp.read("Korvalt/Parvel/parvel.log");
    // pidAtStart is used because the first child has already been reaped, and pid() now returns
    // -1.
    const std::string stopping = "Stopping process on Parvel port 8765: PID " + std::to_string(first.pidAtStart()) + "\n";
    EXPECT_GE(countOf(log, stopping), 1) << log;
    EXPECT_EQ(countOf(log, "Port 127.0.0.1:8765 is already in use or unavailable: "), 1) << log;
    EXPECT_EQ(countOf(log, "Could not take port"), 0) << log;
    EXPECT_EQ(countOf(log, "Parvel dashboard running on http://127.0.0.1:8765/\n"), 2) << log;
    // Each start opened the browser once.
    for (int i = 0; i < 100 && countOf(tmp.read("browser-starts"), "\n") < 2; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tmp.read("browser-starts"), "url.dll,FileProtocolHandler http://127.0.0.1:8765/\n"
                                          "url.dll,FileProtocolHandler http://127.0.0.1:8765/\n");
}

} // namespace
