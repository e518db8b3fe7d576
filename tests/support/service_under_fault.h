#pragma once

// The real service started for a fault test: a temporary ProgramData, outside lookups off unless
// the test says otherwise, chosen folders first on PATH, and helpers that read every answer as a
// client would and insist that each JSON body parses (strictly: invalid UTF-8 fails too).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/parvel_process.h"
#include "support/temp_dir.h"

namespace parvel::test {

class ServiceUnderFault {
public:
    using Env = std::map<std::string, std::optional<std::string>>;

    TempDir tmp;

    // The ProgramData folder given to the service, and the data directory below it.
    std::string programData() const { return tmp.str() + "/ProgramData"; }
    std::string dataDir() const { return programData() + "/Korvalt/Parvel"; }
    // Where the fixture tools of tests/fixtures look for their answers.
    std::string answersDir() const { return tmp.str() + "/answers"; }

    // Starts the service (through launcher, e.g. {"/usr/bin/setpriv", ...}, when given) and waits
    // until it answers /api/health. extra overrides or adds environment variables.
    ::testing::AssertionResult start(const std::vector<std::string> &firstOnPath, const Env &extra = {},
                                     const std::vector<std::string> &launcher = {}) {
        std::filesystem::create_directories(answersDir());
        Env env{{"ProgramData", programData()},
                {"PARVEL_GEOLOOKUP", "0"},
                {"PARVEL_FIXTURE_DIR", answersDir()},
                {"TZ", "UTC"},
                {"PATH", testPath(firstOnPath)}};
        for (const auto &[k, v] : extra)
            env[k] = v;
        std::string program = PARVEL_EXE;
        std::vector<std::string> args;
        if (!launcher.empty()) {
            program = launcher.front();
            args.assign(launcher.begin() + 1, launcher.end());
            args.push_back(PARVEL_EXE);
        }
        process = std::make_unique<ChildProcess>(program, args, env, tmp.str() + "/stdout.txt");
        if (!waitForHealth())
            return ::testing::AssertionFailure() << "no health answer; output:\n" << tmp.read("stdout.txt");
        return ::testing::AssertionSuccess();
    }

    // Replaces an answer file of the fixture tools in one step, so a tool never reads half of it.
    void answer(const std::string &name, const std::string &content) const {
        std::filesystem::create_directories(answersDir());
        const std::string part = answersDir() + "/." + name + ".part";
        std::ofstream(part, std::ios::binary) << content;
        std::filesystem::rename(part, answersDir() + "/" + name);
    }
    void forget(const std::string &name) const { std::filesystem::remove(answersDir() + "/" + name); }

    // GETs a JSON endpoint; a body that does not parse fails the test and gives null.
    nlohmann::json getJson(const std::string &target) const {
        const RawResponse res = dashboardGet(target);
        EXPECT_EQ(res.status, 200) << target;
        try {
            return nlohmann::json::parse(res.body);
        } catch (const std::exception &e) {
            ADD_FAILURE() << target << " answered no valid JSON: " << e.what() << "\n"
                          << res.body.substr(0, 4000);
            return nlohmann::json();
        }
    }

    // Polls /api/snapshot (and /api/health beside it) until ready holds, parsing every body.
    nlohmann::json snapshotWhen(const std::function<bool(const nlohmann::json &)> &ready,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        nlohmann::json snap;
        while (std::chrono::steady_clock::now() < end) {
            EXPECT_EQ(dashboardGet("/api/health").status, 200);
            snap = getJson("/api/snapshot");
            if (ready(snap))
                return snap;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the snapshot never got ready: "
                      << snap.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return snap;
    }

    // Waits until the log file holds the text; the log text at that moment (or at the limit).
    std::string logWhen(const std::string &needle,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string text;
        while (std::chrono::steady_clock::now() < end) {
            text = readFile(dataDir() + "/parvel.log");
            if (text.find(needle) != std::string::npos)
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the log never said \"" << needle << "\":\n" << text;
        return text;
    }

    // A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or -1.
    long statusKiB(const std::string &field) const {
        std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field + ":", 0) == 0)
                return std::stol(line.substr(field.size() + 1));
        return -1;
    }

    static std::string readFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::unique_ptr<ChildProcess> process;
};

// The connection in a snapshot with this remote ("203.0.113.7:443"), or null.
inline nlohmann::json connectionTo(const nlohmann::json &snap, const std::string &remote) {
    if (snap["connections"].is_array())
        for (const auto &c : snap["connections"])
            if (c["remote"] == remote)
                return c;
    return nullptr;
}

// True when the process is gone or only a zombie is left of it.
inline bool processGone(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

} // namespace parvel::test
