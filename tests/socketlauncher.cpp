// Starts a program as systemd's socket activation does: opens listening TCP
// sockets, prints "handing over ADDRESS:PORT" for each (port 0 picks a free
// one, which systemd-socket-activate cannot do), moves them to descriptors
// 3, 4, ..., sets LISTEN_FDS and LISTEN_PID and executes the program in this
// same process.
//
// usage: socketlauncher [--listen-pid-offset N] [--listen-fds TEXT]
//                       ADDRESS:PORT... -- PROGRAM [ARGUMENT...]
// --listen-pid-offset names another process in LISTEN_PID; --listen-fds sets
// LISTEN_FDS to the text given instead of the count: both for testing how
// the program takes what is not meant for it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

} // namespace

int main(int argc, char **argv)
{
    long pidOffset = 0;
    const char *listenFds = nullptr;
    std::vector<std::string> addresses;
    int index = 1;
    for (; index < argc && std::strcmp(argv[index], "--") != 0; ++index) {
        if (std::strcmp(argv[index], "--listen-pid-offset") == 0 && index + 1 < argc)
            pidOffset = std::strtol(argv[++index], nullptr, 10);
        else if (std::strcmp(argv[index], "--listen-fds") == 0 && index + 1 < argc)
            listenFds = argv[++index];
        else
            addresses.emplace_back(argv[index]);
    }
    if (index + 1 >= argc)
        fail("usage: socketlauncher [--listen-pid-offset N] [--listen-fds TEXT] ADDRESS:PORT... "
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
    }

    const std::string count = listenFds ? listenFds : std::to_string(sockets.size());
    setenv("LISTEN_FDS", count.c_str(), 1);
    setenv("LISTEN_PID", std::to_string(long(getpid()) + pidOffset).c_str(), 1);
    unsetenv("LISTEN_FDNAMES");
    execv(argv[index + 1], argv + index + 1);
    fail(std::string("cannot run ") + argv[index + 1] + ": " + std::strerror(errno));
}
