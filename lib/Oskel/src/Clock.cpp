#include "Clock.h"

#include "Date.h"
#include "SystemPaths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

int realSetter(const struct timespec& ts)
{
    return ::clock_settime(CLOCK_REALTIME, &ts);
}

std::mutex g_setterMutex;
Clock::Setter g_setter = realSetter;

Clock::Setter currentSetter()
{
    std::lock_guard<std::mutex> lock(g_setterMutex);
    return g_setter;
}

} // namespace

double Clock::millis()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<double>(ts.tv_sec) * 1000000000.0 + static_cast<double>(ts.tv_nsec)) / 1000000.0;
}

double Clock::elapsedMillis(double since)
{
    return millis() - since;
}

struct tm Clock::getTime()
{
    return BrokenDownTime::local(::time(nullptr));
}

struct tm Clock::getTimeUTC()
{
    return BrokenDownTime::utc(::time(nullptr));
}

bool Clock::setTime(const struct tm& local)
{
    struct tm copy = local;
    struct timespec ts {};
    ts.tv_sec = BrokenDownTime::fromLocal(copy);
    ts.tv_nsec = 0;
    // Copied out of the lock so that a setter may itself replace the setter.
    Setter setter = currentSetter();
    errno = 0;
    if (setter(ts) != 0) {
        int error = errno;
        std::fprintf(stderr, "ERROR: Clock::setTime() failed : %s\n", std::strerror(error));
        std::fflush(stderr);
        return false;
    }
    return true;
}

Clock::Setter Clock::setSetter(Setter setter)
{
    std::lock_guard<std::mutex> lock(g_setterMutex);
    Setter previous = g_setter;
    g_setter = setter ? std::move(setter) : Setter(realSetter);
    return previous;
}

std::string Clock::timezone()
{
    std::ifstream in(SystemPaths::get(SystemPaths::Timezone));
    if (!in.is_open())
        return "Unknown";
    std::string line;
    std::getline(in, line);
    size_t end = line.find_last_not_of(" \n\r\t");
    line.erase(end == std::string::npos ? 0 : end + 1);
    return line;
}
