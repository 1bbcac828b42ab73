#include "SystemPaths.h"

#include <mutex>

namespace {

const char* const g_defaults[SystemPaths::Count] = {
    "/proc",
    "/sys/class/net",
    "/etc/timezone",
    "/etc/systemd/timesyncd.conf",
    "/tmp",
};

std::mutex g_mutex;
std::string g_paths[SystemPaths::Count] = {
    g_defaults[0], g_defaults[1], g_defaults[2], g_defaults[3], g_defaults[4],
};

bool valid(SystemPaths::Path which)
{
    return which >= 0 && which < SystemPaths::Count;
}

} // namespace

std::string SystemPaths::get(Path which)
{
    if (!valid(which))
        return std::string();
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_paths[which];
}

void SystemPaths::set(Path which, const std::string& value)
{
    if (!valid(which))
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_paths[which] = value;
}

void SystemPaths::reset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int i = 0; i < Count; ++i)
        g_paths[i] = g_defaults[i];
}

std::string SystemPaths::proc(const std::string& relative)
{
    std::string root = get(Proc);
    if (relative.empty())
        return root;
    if (!root.empty() && root.back() == '/')
        root.pop_back();
    return relative.front() == '/' ? root + relative : root + "/" + relative;
}
