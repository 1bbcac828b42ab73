#include "Logger.h"

namespace Oskel {
namespace Core {

namespace {

// Some names carry text from configuration (a source's or an updater's
// name); a "%" in them must not turn into a conversion of the format.
std::string escapeForFormat(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        escaped += c;
        if (c == '%')
            escaped += '%';
    }
    return escaped;
}

} // namespace

Logger::Logger(const std::string& name)
    : m_name(name)
{
}

Logger::~Logger() = default;

void Logger::log(Log::Level level, const char* fmt, ...) const
{
    std::string format = "[" + escapeForFormat(m_name) + "] " + fmt;
    va_list args;
    va_start(args, fmt);
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

} // namespace Core
} // namespace Oskel
