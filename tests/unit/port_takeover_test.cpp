/*
 * Checks the helpers that find and stop earlier instances of this program holding the service
 * port. portHolderPIDs turns netstat lines into the PIDs listening on or serving the port.
 * sameProgram compares executable names. killPIDsOnPort combines them through TakeoverTools, whose
 * callbacks run command lines and look up process names. FakeTools records every command line and
 * answers the netstat query from a string, so the tests check the exact commands issued and their
 * order.
 */
#include <gtest/gtest.h>

#include <map>

#include "service/port_takeover.h"

using namespace parvel::service;

namespace {

// The local address must end in exactly ":8765", so 87650 does not match. IPv6 lines and both CRLF
// and bare LF endings are accepted, and the last line needs no line ending.
TEST(PortTakeover, HolderLines) {
    const std::string output = "  TCP    127.0.0.1:8765         0.0.0.0:0              LISTENING       4100\r\n"
                               "  TCP    127.0.0.1:8765         127.0.0.1:51000        ESTABLISHED     4100\r\n"
                               "  TCP    127.0.0.1:51000        127.0.0.1:8765         ESTABLISHED     5200\r\n"
                               "  TCP    127.0.0.1:8765         127.0.0.1:51001        TIME_WAIT       0\r\n"
                               "  TCP    127.0.0.1:8765         127.0.0.1:51002        ESTABLISHED     777\r\n"
                               "  TCP    127.0.0.1:8765         127.0.0.1:51003        ESTABLISHED\r\n"
                               "  TCP    127.0.0.1:87650        0.0.0.0:0              LISTENING       4300\r\n"
                               "  TCP    [::1]:8765             [::]:0                 LISTENING       4100\n"
                               "  TCP    127.0.0.1:8765         0.0.0.0:0              LISTENING       abc\n"
                               "  TCP    127.0.0.1:8765         0.0.0.0:0              LISTENING       4400";
    // The browser's own line (foreign address :8765), PID 0, our own PID 777, short lines,
    // another port and a non-numeric PID are skipped; no de-duplication.
    EXPECT_EQ(portHolderPIDs(output, "8765", 777), (std::vector<std::int64_t>{4100, 4100, 4100, 4400}));
    // Empty output gives no PIDs.
    EXPECT_TRUE(portHolderPIDs("", "8765", 1).empty());
}

// Names compare without regard to case and with an optional ".exe" suffix. Any other difference,
// including an empty name, is no match.
TEST(PortTakeover, SameProgramIgnoresCaseAndExe) {
    EXPECT_TRUE(sameProgram("parvel.exe", "parvel"));
    EXPECT_TRUE(sameProgram("Parvel.EXE", "parvel.exe"));
    EXPECT_TRUE(sameProgram("parvel", "PARVEL"));
    EXPECT_FALSE(sameProgram("nginx.exe", "parvel"));
    EXPECT_FALSE(sameProgram("parvel2.exe", "parvel"));
    EXPECT_FALSE(sameProgram("", "parvel"));
}

// names maps PID to image name, query and queryOk are the netstat answer, and commands collects
// each line passed to runCmd.
struct FakeTools {
    std::map<std::int64_t, std::string> names;
    std::string query;
    bool queryOk = true;
    std::vector<std::string> commands;

    TakeoverTools tools() {
        TakeoverTools t;
        t.ownPid = 1;
        t.ownName = "parvel";
        // An unknown PID gets an empty name, which sameProgram never matches.
        t.programName = [this](std::int64_t pid) { return names.count(pid) ? names[pid] : std::string(); };
        t.runCmd = [this](const std::string &line, std::string &out) {
            commands.push_back(line);
            if (line.starts_with("netstat")) {
                out = query;
                return queryOk;
            }
            return false; // kill commands fail quietly
        };
        return t;
    }
};

// PID 4100 appears on two lines and is killed twice, since holders are not de-duplicated; 4200 is
// another program and is left alone. The result is true even though each taskkill returns false.
TEST(PortTakeover, KillsOnlyInstancesOfThisProgram) {
    FakeTools fake;
    fake.names = {{4100, "parvel.exe"}, {4200, "nginx.exe"}};
    fake.query = "  TCP    127.0.0.1:8765  0.0.0.0:0  LISTENING  4100\n"
                 "  TCP    127.0.0.1:8765  127.0.0.1:51000  ESTABLISHED  4100\n"
                 "  TCP    127.0.0.1:8765  0.0.0.0:0  LISTENING  4200\n";
    EXPECT_TRUE(killPIDsOnPort("8765", fake.tools()));
    EXPECT_EQ(fake.commands, (std::vector<std::string>{"netstat -ano -p tcp | findstr :8765", "taskkill /PID 4100 /F",
                                                        "taskkill /PID 4100 /F"}));
}

// A failed query, whitespace-only output and a port held only by another program each give false.
// In the first and last cases only the query command runs.
TEST(PortTakeover, NothingToStop) {
    FakeTools failed;
    failed.queryOk = false; // findstr found nothing
    EXPECT_FALSE(killPIDsOnPort("8765", failed.tools()));
    EXPECT_EQ(failed.commands.size(), 1u);

    FakeTools blank;
    blank.query = " \r\n\t";
    EXPECT_FALSE(killPIDsOnPort("8765", blank.tools()));

    FakeTools foreign;
    foreign.names = {{4200, "nginx.exe"}};
    foreign.query = "  TCP    127.0.0.1:8765  0.0.0.0:0  LISTENING  4200\n";
    EXPECT_FALSE(killPIDsOnPort("8765", foreign.tools()));
    EXPECT_EQ(foreign.commands.size(), 1u);
}

} // namespace
