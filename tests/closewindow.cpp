// Closes an X client's window the way a window manager does, with a
// WM_DELETE_WINDOW client message.
//
//   closewindow WINDOW-ID
//       closes that window.
//   closewindow --run TITLE PROGRAM [ARGUMENT...]
//       starts the program, closes its window titled TITLE as soon as it is
//       mapped, and exits with the program's exit status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool sendDelete(Display *display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return sent != 0;
}

bool hasTitle(Display *display, Window window, const char *title)
{
    char *name = nullptr;
    if (!XFetchName(display, window, &name) || !name)
        return false;
    const bool same = std::strcmp(name, title) == 0;
    XFree(name);
    return same;
}

int runAndClose(Display *display, const char *title, char **program)
{
    // Listen before the program starts, so that its map cannot be missed.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    const pid_t child = fork();
    if (child == 0) {
        execvp(program[0], program);
        std::perror("closewindow: cannot start the program");
        _exit(127);
    }
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && hasTitle(display, event.xmap.window, title)) {
            sendDelete(display, event.xmap.window);
            break;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    const bool run = argc >= 4 && std::strcmp(argv[1], "--run") == 0;
    if (argc != 2 && !run) {
        std::fprintf(stderr,
                     "usage: closewindow WINDOW-ID\n"
                     "       closewindow --run TITLE PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "closewindow: cannot open the display\n");
        return 1;
    }
    const int result = run ? runAndClose(display, argv[2], argv + 3)
                           : (sendDelete(display, std::strtoul(argv[1], nullptr, 0)) ? 0 : 1);
    XCloseDisplay(display);
    return result;
}
