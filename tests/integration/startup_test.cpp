/*
 * Starts the service executable as a child process under varied data-folder settings and checks
 * what it serves and writes. It covers the health and snapshot answers, where the log file goes
 * and how it grows across starts, the fallbacks when the data folder is empty or cannot be
 * created, and a clean exit when the dashboard port is already held. Each test builds its
 * environment from the fixture, so every run's data folder, temp folder and fixture folder sit
 * inside one fresh temporary directory.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>

#include "support/parvel_process.h"
#include "support/temp_dir.h"

using namespace parvel::test;
using namespace std::chrono_literals;

namespace {

class StartUp : public ::testing::Test {
protected:
    TempDir tmp;
    // Builds a fresh map on each call, so a test can change or blank one variable without touching
    // the others. A value that is present but empty is set as an empty variable, not removed.
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"ProgramData", tmp.str() + "/ProgramData"},
                {"TMPDIR", tmp.str()},
                {"PARVEL_GEOLOOKUP", "0"},
                {"PARVEL_FIXTURE_DIR", tmp.str()},
                {"PATH", testPath()}};
    }
};

TEST_F(StartUp, WritesItsLogUnderProgramDataAndAppendsOnTheNextStart) {
    const std::string log = "ProgramData/Korvalt/Parvel/parvel.log";
    // Both starts share the same temporary directory, so the log should hold the start line once
    // after the first run and twice after the second, showing that the file is appended to rather
    // than replaced.
    for (int start = 1; start <= 2; ++start) {
        ChildProcess parvel(PARVEL_EXE, {}, env(), tmp.str() + "/stdout.txt");
        ASSERT_TRUE(waitForHealth()) << tmp.read("stdout.txt");
        const auto health = dashboardGet("/api/health");
        EXPECT_EQ(health.body, "{\"product\":\"Parvel\",\"status\":\"ok\",\"version\":\"1.0.14\"}\n");
        const auto snap = dashboardGet("/api/snapshot");
        EXPECT_EQ(snap.header("content-type"), "application/json");
        EXPECT_EQ(snap.body.rfind("{\"name\":\"Parvel\",\"version\":\"1.0.14\",\"vendor\":\"Korvalt\",\"now\":\"", 0), 0u);
        EXPECT_NE(snap.body.find("\"geo_mode\":\"offline estimated GeoIP\""), std::string::npos);
        const auto debug = dashboardGet("/api/debug");
        EXPECT_NE(debug.body.find("\"log_file\":\"" + tmp.str() + "/" + log + "\""), std::string::npos) << debug.body;
        // Stopping first kills and reaps the child, so the log is no longer being written while it
        // is read.
        parvel.stop();

        const std::string text = tmp.read(log);
        EXPECT_EQ(countOf(text, " Parvel Vantorel 1.0.14 starting\n"), start) << text;
        EXPECT_EQ(countOf(text, " Parvel dashboard running on http://127.0.0.1:8765/\n"), start) << text;
        const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Parvel Vantorel 1\.0\.14 starting)");
        EXPECT_TRUE(std::regex_search(text, line)) << text;
        // Standard output carries the same lines.
        EXPECT_NE(tmp.read("stdout.txt").find("Parvel Vantorel 1.0.14 starting"), std::string::npos);
    }
}

TEST_F(StartUp, EmptyProgramDataFallsBackToTheTempFolder) {
    auto vars = env();
    // The variable is set to an empty string rather than removed, and because TMPDIR points at
    // tmp, the log is looked for directly under it.
    vars["ProgramData"] = "";
    ChildProcess parvel(PARVEL_EXE, {}, vars, tmp.str() + "/stdout.txt");
    ASSERT_TRUE(waitForHealth());
    parvel.stop();
    EXPECT_NE(tmp.read("Parvel/parvel.log").find("Parvel Vantorel 1.0.14 starting"), std::string::npos);
}

TEST_F(StartUp, UncreatableDataDirectoryStillServesAndLogsToStandardError) {
    // A plain file takes the place of the data folder, so creating the folder beneath it fails.
    // The debug answer still reports that folder, and the start line is looked for in the captured
    // output instead of a log file.
    tmp.write("blocker", "a file where the ProgramData folder would be");
    auto vars = env();
    vars["ProgramData"] = tmp.str() + "/blocker";
    ChildProcess parvel(PARVEL_EXE, {}, vars, tmp.str() + "/stdout.txt");
    ASSERT_TRUE(waitForHealth());
    EXPECT_NE(dashboardGet("/api/debug").body.find("\"data_dir\":\"" + tmp.str() + "/blocker/Korvalt/Parvel\""),
              std::string::npos);
    parvel.stop();
    EXPECT_NE(tmp.read("stdout.txt").find("Parvel Vantorel 1.0.14 starting"), std::string::npos);
}

TEST_F(StartUp, GivesUpWhenThePortCannotBeTaken) {
    // The test itself holds the port; it is no dashboard, so nothing may stop it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kDashboardPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 4), 0);

    ChildProcess parvel(PARVEL_EXE, {}, env(), tmp.str() + "/stdout.txt");
    // The service must exit on its own within the limit; the port is released only after that, so
    // the service never gets to bind it.
    const auto code = parvel.waitExit(30s);
    ::close(holder);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    const std::string text = tmp.read("ProgramData/Korvalt/Parvel/parvel.log");
    EXPECT_NE(text.find("Port 127.0.0.1:8765 is already in use or unavailable: listen tcp 127.0.0.1:8765: bind: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Could not take port 127.0.0.1:8765 after cleanup: "), std::string::npos) << text;
    EXPECT_EQ(text.find("dashboard running"), std::string::npos);
    EXPECT_EQ(text.find("Stopping process"), std::string::npos);
    // The holder is some other program: it is left alone and the browser is opened at once. The
    // start is not waited for, so its record may land just after the service has exited.
    for (int i = 0; i < 100 && tmp.read("browser-starts").empty(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tmp.read("browser-starts"), "url.dll,FileProtocolHandler http://127.0.0.1:8765/\n");
}

} // namespace
