// The window program's click to map on screen, in a real X server: starts the
// program, waits until its window is mapped and painted, clicks its button
// with the XTEST extension (real input, as a user's), and takes the time until
// the window's top-left pixel shows the map instead of the background. Each
// run is a fresh process, as a user's first click after starting it; the
// program must find its position and its map host in its environment.
//
//   bench_click RUNS PROGRAM [ARGUMENT...]
//
// Prints the median and the 99th percentile (nearest rank) in milliseconds.
#include "x11window.h"

#include <X11/extensions/XTest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Where the form puts the button's middle, in window coordinates.
constexpr int buttonX = 90;
constexpr int buttonY = 101;
// The pixel that turns from background to map; no control covers it.
constexpr int probeX = 2;
constexpr int probeY = 2;
// Between two looks at the pixel: short beside any map's time, long enough
// that the looking does not keep the X server from the program's drawing.
constexpr auto pollInterval = std::chrono::microseconds(250);
// The window counts as painted once its pixel has held for this many looks.
constexpr int steadyLooks = 40;
constexpr auto giveUp = std::chrono::seconds(30);

unsigned long pixelAt(Display *display, Window window, int x, int y)
{
    XImage *image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
}

// Milliseconds from the click's release to the map on screen; negative if
// it never came.
double clickToMap(Display *display, char **program)
{
    pid_t child = 0;
    const Window window =
        startAndWaitForWindow(display, "Meridane", program, "bench_click", &child);
    XSelectInput(display, DefaultRootWindow(display), NoEventMask);

    unsigned long background = 0;
    for (int same = 0; same < steadyLooks;) {
        const unsigned long now = pixelAt(display, window, probeX, probeY);
        same = (now == background && now != 0) ? same + 1 : 0;
        background = now;
        std::this_thread::sleep_for(pollInterval);
    }

    int rootX = 0, rootY = 0;
    Window ignored;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), buttonX, buttonY, &rootX,
                          &rootY, &ignored);
    XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    const Clock::time_point clicked = Clock::now();

    double elapsed = -1;
    while (Clock::now() - clicked < giveUp) {
        if (pixelAt(display, window, probeX, probeY) != background) {
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - clicked).count();
            break;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    // Off the window again, for the next run's first look.
    XTestFakeMotionEvent(display, -1, 0, 0, CurrentTime);
    sendDelete(display, window);
    int status = 0;
    waitpid(child, &status, 0);
    return elapsed;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(fraction * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc >= 3 ? std::atoi(argv[1]) : 0;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: bench_click RUNS PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!display || !XTestQueryExtension(display, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "bench_click: no display with the XTEST extension\n");
        return 1;
    }
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const double elapsed = clickToMap(display, argv + 2);
        if (elapsed < 0) {
            std::fprintf(stderr, "bench_click: no map on screen after a click\n");
            return 1;
        }
        times.push_back(elapsed);
    }
    XCloseDisplay(display);
    std::printf("{\"median\":%.3f,\"p99\":%.3f,\"runs\":%d}\n", percentile(times, 0.5),
                percentile(times, 0.99), runs);
    return 0;
}
