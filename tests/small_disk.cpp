/*
 * Runs programs against a tmpfs of limited size that the calling process itself does not have
 * mounted. The constructor forks a holder, which enters a mount namespace, mounts the tmpfs there
 * and reports over a pipe; the parent reads to the end of the pipe, so the mount has succeeded or
 * failed by the time the constructor returns. After that the holder's process id is what the
 * methods share: one joins its namespaces, one names paths through its root in /proc, and the
 * destructor kills it. They reach a disk only while problem() is empty.
 */
#include "small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "run_program.h"

namespace {

std::string failed(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// In the holder: a mount namespace of its own, made private so that nothing mounted there is seen outside; without
// root, inside a user namespace of its own, where it is root.
std::string ownMountNamespace(uid_t uid, gid_t gid)
{
    if (unshare(CLONE_NEWNS) == 0) {
        return "";
    }
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return failed("cannot make a mount namespace, as root or in a user namespace");
    }
    // The kernel refuses an unprivileged gid_map until setgroups is denied. With uid 1000 the map
    // reads "0 1000 1": root in here is user 1000 outside, and no other id is mapped.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return "";
}

ino_t namespaceOf(const std::string& process, const char* kind)
{
    struct stat status {};
    return stat(("/proc/" + process + "/ns/" + kind).c_str(), &status) == 0 ? status.st_ino : 0;
}

}  // namespace

SmallDisk::SmallDisk(const std::string& mountPoint, std::size_t bytes)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        problem_ = failed("pipe");
        return;
    }
    // Taken before the fork: after unshare the holder would read the overflow ids of a namespace
    // without maps.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const pid_t parent = getpid();
    holder_ = fork();
    if (holder_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the test process, however that ends
        close(ready[0]);
        // A parent that died before prctl took effect sends no signal, so a changed parent id has
        // to be caught here.
        std::string problem = getppid() == parent ? ownMountNamespace(uid, gid) : "the test ended";
        if (problem.empty() && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            problem = failed("cannot make the mounts private");
        }
        const std::string size = "size=" + std::to_string(bytes);
        if (problem.empty() && mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            problem = failed("cannot mount a tmpfs on " + mountPoint);
        }
        (void)!write(ready[1], problem.data(), problem.size());
        // On success nothing was written, so the parent meets the end of the pipe with problem_
        // still empty.
        close(ready[1]);
        if (!problem.empty()) {
            _exit(1);
        }
        // The mount namespace lasts only while something holds it, so the holder sleeps until it
        // is killed.
        for (;;) {
            pause();
        }
    }
    // While this copy of the write end stayed open, the read below would never see the end of the
    // pipe.
    close(ready[1]);
    if (holder_ < 0) {
        problem_ = failed("fork");
    }
    char buffer[512];
    for (ssize_t got = read(ready[0], buffer, sizeof buffer); got > 0; got = read(ready[0], buffer, sizeof buffer)) {
        problem_.append(buffer, static_cast<std::size_t>(got));
    }
    close(ready[0]);
}

SmallDisk::~SmallDisk()
{
    // After a failed pipe or fork holder_ is -1, and kill(-1) would signal every process this one
    // may signal.
    if (holder_ > 0) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
}

std::string SmallDisk::seen(const std::string& path) const
{
    return "/proc/" + std::to_string(holder_) + "/root" + path;
}

pid_t SmallDisk::start(const char* program, const std::vector<std::string>& arguments, const std::string& errors) const
{
    const std::string holder = std::to_string(holder_);
    // setns refuses to enter the user namespace a process is already in, so that step is left out
    // when the inodes match.
    const bool ownUsers = namespaceOf(holder, "user") != namespaceOf("self", "user");
    const pid_t child = fork();
    if (child == 0) {
        const int out = open("/dev/null", O_WRONLY);
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int users = open(("/proc/" + holder + "/ns/user").c_str(), O_RDONLY);
        const int mounts = open(("/proc/" + holder + "/ns/mnt").c_str(), O_RDONLY);
        // Entering a mount namespace moves the root to the namespace's own: in a chroot (a freshly bootstrapped
        // system, say) the program and its folders would be out of sight. Its root and folder are taken back.
        const int root = open(("/proc/" + holder + "/root").c_str(), O_RDONLY | O_DIRECTORY);
        const int folder = open(".", O_RDONLY | O_DIRECTORY);
        std::string problem;
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            _exit(127);
        }
        if (users < 0 || mounts < 0 || root < 0 || folder < 0) {
            // The user namespace comes first, since joining it gives the capabilities that
            // entering its mount namespace needs.
            problem = failed("cannot open the namespaces of the disk's holder");
        } else if ((ownUsers && setns(users, CLONE_NEWUSER) != 0) || setns(mounts, CLONE_NEWNS) != 0) {
            problem = failed("cannot enter the disk's mount namespace");
        } else if (fchdir(root) != 0 || chroot(".") != 0 || fchdir(folder) != 0) {
            problem = failed("cannot take back the root in the disk's mount namespace");
        }
        if (!problem.empty()) {
            problem = cannotStart + problem + "\n";
            (void)!write(STDERR_FILENO, problem.data(), problem.size());
            _exit(127);
        }
        execProgram(program, arguments);
    }
    return child;
}
