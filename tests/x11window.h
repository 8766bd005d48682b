#pragma once

// What the window tools (closewindow, bench_click) do with X windows, as a
// window manager does it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Whether the window's title is this one.
inline bool hasTitle(Display *display, Window window, const char *title)
{
    char *name = nullptr;
    if (!XFetchName(display, window, &name) || !name)
        return false;
    const bool same = std::strcmp(name, title) == 0;
    XFree(name);
    return same;
}

// Asks the window to close with a WM_DELETE_WINDOW client message; false
// where it could not be sent.
inline bool sendDelete(Display *display, Window window)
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

// Starts the program (its name first, as execvp takes it) and waits until
// its window of that title is mapped: that window, the child's process in
// *child. The root window's maps are listened to from before the start, so
// that the program's cannot be missed; they stay selected. tool names the
// caller in the message of a program that cannot start.
inline Window startAndWaitForWindow(Display *display, const char *title, char **program,
                                    const char *tool, pid_t *child)
{
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    *child = fork();
    if (*child == 0) {
        execvp(program[0], program);
        std::fprintf(stderr, "%s: cannot start the program: %s\n", tool, std::strerror(errno));
        _exit(127);
    }
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && hasTitle(display, event.xmap.window, title))
            return event.xmap.window;
    }
}
