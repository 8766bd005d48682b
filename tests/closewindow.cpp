// Closes an X client's window the way a window manager does, with a
// WM_DELETE_WINDOW client message.
//
//   closewindow WINDOW-ID
//       closes that window.
//   closewindow --run TITLE PROGRAM [ARGUMENT...]
//       starts the program, closes its window titled TITLE as soon as it is
//       mapped, and exits with the program's exit status.
#include "x11window.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int runAndClose(Display *display, const char *title, char **program)
{
    pid_t child = 0;
    sendDelete(display, startAndWaitForWindow(display, title, program, "closewindow", &child));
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
