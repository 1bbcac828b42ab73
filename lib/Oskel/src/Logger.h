#pragma once

#include "Log.h"

#include <string>

namespace Oskel {
namespace Core {

// Base of named components: their log lines carry "[name] " in front.
class Logger
{
public:
    explicit Logger(const std::string& name);
    virtual ~Logger();

    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

protected:
    const std::string& loggerName() const { return m_name; }

private:
    std::string m_name;
};

} // namespace Core
} // namespace Oskel
