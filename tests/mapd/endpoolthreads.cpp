// Linked into every test of the service as an object of its own, so that no
// linker leaves it out for want of a symbol: the encoders draw on Qt's
// global thread pool, whose idle threads live on for half a minute.
// LeakSanitizer stops every thread at exit to look for leaks, and a pool
// thread ending meanwhile crashes it ("Tracer caught signal 11"): the threads
// are ended with the application, before that.
#include <QCoreApplication>
#include <QThreadPool>

namespace {

void endPoolThreadsAtExit()
{
    qAddPostRoutine([] { QThreadPool::globalInstance()->waitForDone(); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(endPoolThreadsAtExit)
