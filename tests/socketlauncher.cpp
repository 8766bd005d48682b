// Starts a program as systemd's socket activation does: opens listening TCP
// sockets, prints "handing over ADDRESS:PORT" for each (port 0 picks a free
// one, which systemd-socket-activate cannot do), moves them to descriptors
// 3, 4, ..., marks every other descriptor from there up close-on-exec (so
// that only the sockets reach the program, whatever the launcher's own
// parent left open), sets LISTEN_FDS and LISTEN_PID and starts the program.
//
// usage: socketlauncher [--listen-pid-offset N] [--listen-fds TEXT]
//                       [--restart [--start-limit SECONDS:BURST]
//                                  [--trigger-limit SECONDS:BURST]]
//                       ADDRESS:PORT... -- PROGRAM [ARGUMENT...]
// --listen-pid-offset names another process in LISTEN_PID; --listen-fds sets
// LISTEN_FDS to the text given instead of the count: both for testing how
// the program takes what is not meant for it.
//
// Without --restart the program is executed in this same process. With it,
// the launcher stays, as systemd does for a socket unit: it keeps the
// sockets, and whenever the program has ended and a client waits on one of
// them, it starts the program again with the same sockets. It prints
// "started PID" for each start, passes SIGTERM and SIGINT on to the program,
// and ends when the program it passed them to ends, with its status. The
// limits are systemd's StartLimitIntervalSec=/StartLimitBurst= of the
// service and TriggerLimitIntervalSec=/TriggerLimitBurst= of the socket,
// with systemd's defaults (10:5 and 2:20; 0 seconds for none): when one is
// hit, the launcher closes the sockets and ends with status 3, as systemd
// puts the socket into its failed state.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int firstDescriptor = 3;

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "socketlauncher: %s\n", message.c_str());
    std::exit(2);
}

// "127.0.0.1:7273" or "[::1]:7273".
int listenOn(const std::string &address)
{
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        fail("not ADDRESS:PORT: " + address);
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        fail("not a numeric address and port: " + address);
    const int descriptor = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (descriptor < 0)
        fail("cannot make a socket for " + address + ": " + std::strerror(errno));
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (found->ai_family == AF_INET6)
        setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (bind(descriptor, found->ai_addr, found->ai_addrlen) != 0 || listen(descriptor, 128) != 0)
        fail("cannot listen on " + address + ": " + std::strerror(errno));
    freeaddrinfo(found);

    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    char text[INET6_ADDRSTRLEN] = {};
    getsockname(descriptor, reinterpret_cast<sockaddr *>(&bound), &length);
    int boundPort = 0;
    if (bound.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<sockaddr_in *>(&bound);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        boundPort = ntohs(v4->sin_port);
        std::printf("handing over %s:%d\n", text, boundPort);
    } else {
        const auto *v6 = reinterpret_cast<sockaddr_in6 *>(&bound);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        boundPort = ntohs(v6->sin6_port);
        std::printf("handing over [%s]:%d\n", text, boundPort);
    }
    return descriptor;
}

// systemd closes whatever it does not hand over; the launcher cannot close
// what it does not know, but it can keep all of it from the program.
void keepFromProgram(int first)
{
    if (close_range(unsigned(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC.
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        fail(std::string("cannot list the open descriptors: ") + std::strerror(errno));
    while (const dirent *entry = readdir(folder)) {
        const int descriptor = std::atoi(entry->d_name);
        if (descriptor >= first && descriptor != dirfd(folder))
            fcntl(descriptor, F_SETFD, fcntl(descriptor, F_GETFD) | FD_CLOEXEC);
    }
    closedir(folder);
}

// systemd's rate limit: at most burst events in each interval, counted from
// the first event of the interval; no limit for an interval of 0.
struct Limit {
    const char *name;
    double interval;
    int burst;
    double begin = 0;
    int count = 0;

    bool allows(double now)
    {
        if (interval <= 0 || burst <= 0)
            return true;
        if (count == 0 || now - begin > interval) {
            begin = now;
            count = 0;
        }
        return ++count <= burst;
    }
};

void parseLimit(const char *text, Limit *limit)
{
    char *end = nullptr;
    limit->interval = std::strtod(text, &end);
    if (end == text || *end != ':')
        fail(std::string("not SECONDS:BURST: ") + text);
    limit->burst = int(std::strtol(end + 1, &end, 10));
    if (*end != '\0')
        fail(std::string("not SECONDS:BURST: ") + text);
}

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Launch {
    char **program;
    std::string listenFds;
    long pidOffset;
};

[[noreturn]] void execute(const Launch &launch)
{
    setenv("LISTEN_FDS", launch.listenFds.c_str(), 1);
    setenv("LISTEN_PID", std::to_string(long(getpid()) + launch.pidOffset).c_str(), 1);
    unsetenv("LISTEN_FDNAMES");
    execv(launch.program[0], launch.program);
    fail(std::string("cannot run ") + launch.program[0] + ": " + std::strerror(errno));
}

int exitStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void supervise(const Launch &launch, const std::vector<int> &sockets, Limit startLimit,
                            Limit triggerLimit)
{
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGTERM, SIGINT, SIGCHLD})
        sigaddset(&handled, signal);
    sigset_t original;
    sigprocmask(SIG_BLOCK, &handled, &original);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
    if (signals < 0)
        fail(std::string("signalfd: ") + std::strerror(errno));
    const pid_t launcher = getpid();

    pid_t child = -1;
    bool stopping = false;
    const auto start = [&] {
        const double now = monotonicSeconds();
        for (Limit *limit : {&triggerLimit, &startLimit}) {
            if (!limit->allows(now)) {
                std::fprintf(stderr, "socketlauncher: %s limit hit: the sockets are closed\n",
                             limit->name);
                for (const int descriptor : sockets)
                    close(descriptor);
                std::exit(3);
            }
        }
        std::fflush(stdout);
        child = fork();
        if (child < 0)
            fail(std::string("fork: ") + std::strerror(errno));
        if (child == 0) {
            sigprocmask(SIG_SETMASK, &original, nullptr);
            // A launcher killed outright takes the program along.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != launcher)
                _exit(2);
            execute(launch);
        }
        std::printf("started %ld\n", long(child));
        std::fflush(stdout);
    };

    start();
    std::vector<pollfd> watched;
    for (;;) {
        watched.assign(1, pollfd{signals, POLLIN, 0});
        // Only while the program is not running: then the sockets are its own.
        if (child < 0) {
            for (const int descriptor : sockets)
                watched.push_back(pollfd{descriptor, POLLIN, 0});
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            fail(std::string("poll: ") + std::strerror(errno));
        }
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) != ssize_t(sizeof info))
                continue;
            if (info.ssi_signo == SIGCHLD) {
                int status = 0;
                while (child > 0 && waitpid(child, &status, WNOHANG) == child) {
                    child = -1;
                    if (stopping)
                        std::exit(exitStatus(status));
                }
            } else if (child > 0) {
                stopping = true;
                kill(child, int(info.ssi_signo));
            } else {
                std::exit(0);
            }
            continue;
        }
        if (child < 0) {
            for (std::size_t index = 1; index < watched.size(); ++index) {
                if (watched[index].revents & POLLIN) {
                    start();
                    break;
                }
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    long pidOffset = 0;
    const char *listenFds = nullptr;
    bool restart = false;
    Limit startLimit{"start", 10, 5};
    Limit triggerLimit{"trigger", 2, 20};
    std::vector<std::string> addresses;
    int index = 1;
    for (; index < argc && std::strcmp(argv[index], "--") != 0; ++index) {
        if (std::strcmp(argv[index], "--listen-pid-offset") == 0 && index + 1 < argc)
            pidOffset = std::strtol(argv[++index], nullptr, 10);
        else if (std::strcmp(argv[index], "--listen-fds") == 0 && index + 1 < argc)
            listenFds = argv[++index];
        else if (std::strcmp(argv[index], "--restart") == 0)
            restart = true;
        else if (std::strcmp(argv[index], "--start-limit") == 0 && index + 1 < argc)
            parseLimit(argv[++index], &startLimit);
        else if (std::strcmp(argv[index], "--trigger-limit") == 0 && index + 1 < argc)
            parseLimit(argv[++index], &triggerLimit);
        else
            addresses.emplace_back(argv[index]);
    }
    if (index + 1 >= argc)
        fail("usage: socketlauncher [--listen-pid-offset N] [--listen-fds TEXT] [--restart "
             "[--start-limit SECONDS:BURST] [--trigger-limit SECONDS:BURST]] ADDRESS:PORT... "
             "-- PROGRAM [ARGUMENT...]");

    // All sockets first, then the moves: a socket made later could otherwise
    // land on a descriptor that an earlier move has filled.
    std::vector<int> sockets;
    for (const std::string &address : addresses)
        sockets.push_back(listenOn(address));
    std::fflush(stdout);
    // Parked above every target first, so that no move overwrites a socket
    // still to be moved.
    const int parking = firstDescriptor + int(sockets.size());
    for (int &descriptor : sockets) {
        const int parked = fcntl(descriptor, F_DUPFD_CLOEXEC, parking);
        if (parked < 0)
            fail(std::string("cannot move a socket: ") + std::strerror(errno));
        close(descriptor);
        descriptor = parked;
    }
    for (std::size_t n = 0; n < sockets.size(); ++n) {
        const int target = firstDescriptor + int(n);
        // dup2 leaves the copy without close-on-exec: the program gets it.
        if (dup2(sockets[n], target) != target)
            fail(std::string("cannot move a socket: ") + std::strerror(errno));
        close(sockets[n]);
        sockets[n] = target;
    }
    keepFromProgram(firstDescriptor + int(sockets.size()));

    const Launch launch{argv + index + 1, listenFds ? listenFds : std::to_string(sockets.size()),
                        pidOffset};
    if (restart)
        supervise(launch, sockets, startLimit, triggerLimit);
    execute(launch);
}
