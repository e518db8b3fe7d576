#pragma once

// Fixture tools for the capture tests: small powershell.exe and cmd scripts in a temp folder put
// first on PATH, so every probe runs through real child processes. Each tool recognises which
// query it was given, logs the call, prints the answer file for it and exits with its code.
// A query nobody answered exits with 1.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace parvel::test {

// Sets PATH for the lifetime of the object and restores it afterwards.
class ScopedPath {
public:
    explicit ScopedPath(const std::string &path) {
        const char *old = std::getenv("PATH");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() {
        if (had_)
            ::setenv("PATH", old_.c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    ScopedPath(const ScopedPath &) = delete;
    ScopedPath &operator=(const ScopedPath &) = delete;

    static std::string prepend(const std::string &dir) {
        const char *old = std::getenv("PATH");
        return old && *old ? dir + ":" + old : dir;
    }

private:
    bool had_ = false;
    std::string old_;
};

class FixtureTools {
public:
    // Query kinds: ps-tcp, ps-proc, ps-adapter, netstat-tcp, tasklist, netstat-e.
    FixtureTools() : path_(ScopedPath::prepend(dir_.str())) {
        const std::string d = dir_.str();
        const std::string tail = "printf '%s\\t' \"$k\" \"$@\" >> '" + d +
                                 "/calls.log'\n"
                                 "printf '\\n' >> '" +
                                 d +
                                 "/calls.log'\n"
                                 "[ -f '" +
                                 d + "/'$k.out ] && cat '" + d +
                                 "/'$k.out\n"
                                 "[ -f '" +
                                 d + "/'$k.rc ] && exit $(cat '" + d +
                                 "/'$k.rc)\n"
                                 "echo \"no answer for $k\" >&2\n"
                                 "exit 1\n";
        dir_.write("powershell.exe",
                   "#!/bin/sh\n"
                   "case \"$5\" in\n"
                   "  *Get-NetTCPConnection*) k=ps-tcp ;;\n"
                   "  *Get-Process*) k=ps-proc ;;\n"
                   "  *Get-NetAdapterStatistics*) k=ps-adapter ;;\n"
                   "  *) k=ps-other ;;\n"
                   "esac\n" +
                       tail,
                   true);
        dir_.write("cmd",
                   "#!/bin/sh\n"
                   "case \"$2\" in\n"
                   "  'netstat -ano -p tcp') k=netstat-tcp ;;\n"
                   "  'tasklist /fo csv /nh') k=tasklist ;;\n"
                   "  'netstat -e') k=netstat-e ;;\n"
                   "  *) k=cmd-other ;;\n"
                   "esac\n" +
                       tail,
                   true);
    }

    // The answer to one kind of query: what the tool prints and its exit code.
    void answer(const std::string &kind, const std::string &output, int exitCode = 0) const {
        dir_.write(kind + ".out", output);
        dir_.write(kind + ".rc", std::to_string(exitCode) + "\n");
    }
    void fail(const std::string &kind, int exitCode = 1, const std::string &output = "") const {
        answer(kind, output, exitCode);
    }

    // Every call so far: the kind, then the arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::istringstream log(dir_.read("calls.log"));
        std::string line;
        while (std::getline(log, line)) {
            std::vector<std::string> fields;
            std::size_t start = 0, tab;
            while ((tab = line.find('\t', start)) != std::string::npos) {
                fields.push_back(line.substr(start, tab - start));
                start = tab + 1;
            }
            out.push_back(std::move(fields));
        }
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto &c : calls())
            out.push_back(c.empty() ? "" : c[0]);
        return out;
    }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    ScopedPath path_;
};

} // namespace parvel::test
