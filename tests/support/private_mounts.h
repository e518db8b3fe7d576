#pragma once

// A small tmpfs for tests that need a file system of their own (one that fills up, say). The
// calling thread first moves into a mount namespace of its own whose mounts never propagate back
// to the machine; children started from it afterwards share that namespace. Needs root (or
// CAP_SYS_ADMIN); where that is missing, the mount reports why and the test skips.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace parvel::test {

// Empty on success, else the reason.
inline std::string enterPrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    return "";
}

// A tmpfs of the given size mounted on a directory (created when missing) for the object's life.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string &dir, std::size_t bytes) : dir_(dir) {
        error_ = enterPrivateMounts();
        if (!error_.empty())
            return;
        std::filesystem::create_directories(dir);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            error_ = "mount tmpfs on " + dir + ": " + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~SmallTmpfs() {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }

private:
    std::string dir_;
    std::string error_;
    bool mounted_ = false;
};

} // namespace parvel::test
