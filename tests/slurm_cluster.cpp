/*
 * Builds a one-node Slurm in a folder: writes a munge key and slurm.conf, then forks the daemons
 * one after another and polls until each stage is ready. Order matters, because slurmctld and
 * slurmd authenticate through munged's socket, so they start only once that socket exists. A stage
 * that fails leaves its reason in problem_ together with the logs, and later stages are skipped.
 * Child process ids gather in daemons_, which the destructor walks backwards to stop and reap
 * them.
 */
#include "slurm_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "run_program.h"

namespace {

// A TCP port on the loopback that nothing listens on just now.
int freePort()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The port was left zero for bind, so the kernel picked a free one; getsockname reads back
    // which.
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

std::string shortHostName()
{
    // The last byte stays zero, so the name is terminated even if gethostname truncates it.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    const std::string host = name;
    // "node7.lab" gives "node7"; without a dot, find returns npos and substr keeps the whole name.
    return host.substr(0, host.find('.'));
}

void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the mode changes and before a daemon reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// Tests `done` before looking at the clock, so a condition that already holds returns at once. The
// limit is checked only between calls: a slow `done` can overrun it.
bool waitUntil(const std::function<bool()>& done, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// What `command` prints on standard output, through the shell.
std::string outputOf(const std::string& command)
{
    std::string output;
    // A failed popen gives the same empty string as a command that prints nothing, and the exit
    // status is dropped; callers judge by the text alone.
    if (FILE* const pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got = fread(buffer, 1, sizeof buffer, pipe); got > 0;
             got = fread(buffer, 1, sizeof buffer, pipe)) {
            output.append(buffer, got);
        }
        pclose(pipe);
    }
    return output;
}

}  // namespace

SlurmCluster::SlurmCluster(const std::string& folder) : folder_(folder)
{
    for (const char* part : {"/munge", "/state", "/spool"}) {
        mkdir((folder_ + part).c_str(), 0700);
    }
    // A key of the cluster's own: 1 KiB of random bytes, readable by its owner only, as munged demands.
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string key(1024, '\0');
    random.read(key.data(), static_cast<std::streamsize>(key.size()));
    writeFile(folder_ + "/munge/munge.key", key, 0400);
    // The same path goes into AuthInfo, munged's --socket and the wait below; the three must
    // agree.
    const std::string socket = folder_ + "/munge/munge.socket";

    // Used for the controller, the node, both partitions and slurmd's -N, which must all name the
    // same node.
    const std::string host = shortHostName();
    const unsigned cpus = std::thread::hardware_concurrency();
    writeFile(folder_ + "/slurm.conf",
              "ClusterName=magicseries\n"
              "SlurmctldHost=" +
                  host +
                  "(127.0.0.1)\n"
                  "SlurmctldPort=" +
                  std::to_string(freePort()) +
                  "\n"
                  "SlurmdPort=" +
                  std::to_string(freePort()) +
                  "\n"
                  "SlurmUser=root\n"
                  "SlurmdUser=root\n"
                  "AuthType=auth/munge\n"
                  "AuthInfo=socket=" +
                  socket +
                  // A requeued job waits as long as a credential lives before it starts again: 120 s by default.
                  ",cred_expire=10\n"
                  "StateSaveLocation=" +
                  folder_ +
                  "/state\n"
                  "SlurmdSpoolDir=" +
                  folder_ +
                  "/spool\n"
                  "SlurmctldPidFile=" +
                  folder_ +
                  "/slurmctld.pid\n"
                  "SlurmdPidFile=" +
                  folder_ +
                  "/slurmd.pid\n"
                  "SlurmctldLogFile=" +
                  folder_ +
                  "/slurmctld.log\n"
                  "SlurmdLogFile=" +
                  folder_ +
                  "/slurmd.log\n"
                  "ProctrackType=proctrack/linuxproc\n"
                  "TaskPlugin=task/affinity\n"
                  "SchedulerType=sched/backfill\n"
                  // Requeued jobs wait for the scheduler's next look: every second here, not every half minute.
                  "SchedulerParameters=bf_interval=1,sched_interval=1\n"
                  "SelectType=select/cons_tres\n"
                  "SelectTypeParameters=CR_CPU\n"
                  "SlurmdParameters=config_overrides\n"
                  "ReturnToService=2\n"
                  "MpiDefault=none\n"
                  "JobCompType=jobcomp/none\n"
                  "JobAcctGatherType=jobacct_gather/none\n"
                  "AccountingStorageType=accounting_storage/none\n"
                  "NodeName=" +
                  host + " NodeAddr=127.0.0.1 CPUs=" + std::to_string(cpus) +
                  " State=UNKNOWN\n"
                  // A job of the second partition cancels one of the first that holds the CPUs it needs: a
                  // preemption, after TERM and 30 s of grace.
                  "PreemptType=preempt/partition_prio\n"
                  "PreemptMode=CANCEL\n"
                  "PartitionName=tests Nodes=" +
                  host +
                  " Default=YES MaxTime=INFINITE State=UP PriorityTier=1 GraceTime=30\n"
                  "PartitionName=urgent Nodes=" +
                  host + " MaxTime=INFINITE State=UP PriorityTier=10\n",
              0644);
    // Set before any fork, since children inherit the environment as it is then; the sinfo poll
    // below finds the cluster through it too.
    setenv("SLURM_CONF", (folder_ + "/slurm.conf").c_str(), 1);

    // Running in the foreground keeps the daemon in the forked process, so the id that start()
    // records is the one to signal later.
    start({MUNGED,
           "--foreground",
           "--force",
           "--key-file=" + folder_ + "/munge/munge.key",
           "--socket=" + socket,
           "--pid-file=" + folder_ + "/munge/munged.pid",
           "--log-file=" + folder_ + "/munge/munged.log",
           "--seed-file=" + folder_ + "/munge/munged.seed"},
          "munged.out");
    if (!waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, 30)) {
        problem_ = "munged did not start";
    }
    if (problem_.empty()) {
        start({SLURMCTLD, "-D", "-f", folder_ + "/slurm.conf"}, "slurmctld.out");
        start({SLURMD, "-D", "-f", folder_ + "/slurm.conf", "-N", host}, "slurmd.out");
        // Until the controller answers, sinfo's errors are discarded and its output isn't "idle",
        // so polling goes on. The exact comparison also turns down "idle*", a node that does not
        // respond.
        if (!waitUntil([] { return outputOf("sinfo -h -N -p tests -o %T 2>/dev/null") == "idle\n"; }, 60)) {
            problem_ = "the node did not become idle";
        }
    }
    if (!problem_.empty()) {
        problem_ += "\n" + logs();
    }
}

SlurmCluster::~SlurmCluster()
{
    // Last started, first stopped: munged outlives the two Slurm daemons that authenticate through
    // it.
    for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon) {
        kill(*daemon, SIGTERM);
        // With WNOHANG, waitpid returns 0 while the daemon runs and its id once it has ended,
        // which also reaps it.
        const bool ended = waitUntil([&] { return waitpid(*daemon, nullptr, WNOHANG) == *daemon; }, 20);
        if (!ended) {
            kill(*daemon, SIGKILL);
            waitpid(*daemon, nullptr, 0);
        }
    }
    unsetenv("SLURM_CONF");
}

std::string SlurmCluster::environment() const
{
    return "SLURM_CONF=" + folder_ + "/slurm.conf";
}

pid_t SlurmCluster::start(const std::vector<std::string>& command, const std::string& log)
{
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the test process, however that ends
        // If the parent died between fork and prctl, no death signal would ever come; a changed
        // parent id reveals that.
        if (getppid() != parent) {
            _exit(1);
        }
        const int output = open((folder_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(output, STDOUT_FILENO);
        // Both descriptors share one file offset, so output and errors follow each other instead
        // of overwriting.
        dup2(output, STDERR_FILENO);
        execProgram(command[0].c_str(), std::vector<std::string>(command.begin() + 1, command.end()));
    }
    // A failed fork returns -1, which must stay out of daemons_: kill(-1, ...) would signal every
    // process the caller may signal.
    if (child > 0) {
        daemons_.push_back(child);
    }
    return child;
}

std::string SlurmCluster::logs() const
{
    // In starting order, so the earliest failure comes first; each .out file holds what start()
    // redirected, beside the daemon's own log.
    std::string text;
    for (const char* log :
         {"munged.out", "munge/munged.log", "slurmctld.out", "slurmctld.log", "slurmd.out", "slurmd.log"}) {
        text += "--- " + std::string(log) + "\n" + readFile(folder_ + "/" + log);
    }
    return text;
}
