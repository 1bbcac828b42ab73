#include "String.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <iomanip>
#include <sstream>

std::string String::format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string result = vformat(fmt, args);
    va_end(args);
    return result;
}

std::string String::vformat(const char* fmt, va_list args)
{
    // Most texts (every log prefix) fit the stack buffer: one pass, one allocation.
    char buffer[512];
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(buffer, sizeof(buffer), fmt, args);

    std::string result;
    if (length > 0 && length < static_cast<int>(sizeof(buffer))) {
        result.assign(buffer);
    } else if (length >= static_cast<int>(sizeof(buffer))) {
        result.resize(static_cast<size_t>(length) + 1);
        int second = vsnprintf(&result[0], result.size(), fmt, again);
        if (second < 0)
            result.clear();
        else
            result.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return result;
}

std::vector<std::string> String::tokenizeV(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> tokens;
    std::string::size_type offset = 0;
    while (true) {
        std::string::size_type pos = delimiters.empty() ? std::string::npos
                                                        : text.find_first_of(delimiters, offset);
        if (pos == std::string::npos)
            break;
        if (pos > offset)
            tokens.push_back(text.substr(offset, pos - offset));
        offset = pos + 1;
    }
    if (offset < text.size())
        tokens.push_back(text.substr(offset));
    return tokens;
}

std::list<std::string> String::tokenize(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> v = tokenizeV(text, delimiters);
    return std::list<std::string>(v.begin(), v.end());
}

std::vector<std::string> String::split(const std::string& text, const std::string& delimiters)
{
    return tokenizeV(text, delimiters);
}

std::string String::toUpper(const std::string& text)
{
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    return result;
}

bool String::toBool(const std::string& text)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    return lower == "on" || lower == "true" || lower == "high" || lower == "1"
           || (!lower.empty() && lower[0] == 'y');
}

std::string String::fromBool(bool value)
{
    return value ? "true" : "false";
}

bool String::isNumeric(const std::string& text)
{
    if (text.empty())
        return false;
    char first = text[0];
    if (first != '+' && first != '-' && !::isdigit(static_cast<unsigned char>(first)))
        return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    (void)::strtol(begin, &end, 10);
    return end != begin && *end == '\0' && static_cast<size_t>(end - begin) == text.size();
}

std::string& String::removeTrailingNewLineChar(std::string& s)
{
    // Only line ends at the very end go: output read mid-stream may hold
    // several lines, and gluing them together would corrupt it.
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    if (!s.empty() && s.back() == '\r')
        s.pop_back();
    return s;
}

namespace {
bool isBlank(char c)
{
    return c == '\0' || ::isspace(static_cast<unsigned char>(c));
}
} // namespace

std::string& String::ltrim(std::string& s)
{
    std::string::size_type i = 0;
    while (i < s.size() && isBlank(s[i]))
        ++i;
    s.erase(0, i);
    return s;
}

std::string& String::rtrim(std::string& s)
{
    std::string::size_type n = s.size();
    while (n > 0 && isBlank(s[n - 1]))
        --n;
    s.erase(n);
    return s;
}

std::string& String::trim(std::string& s)
{
    return rtrim(ltrim(s));
}

std::string String::trim(const std::string& text)
{
    std::string copy(text);
    return trim(copy);
}

std::string String::replace(const std::string& text, const std::string& from, const std::string& to)
{
    std::string result(text);
    std::string::size_type pos = result.find(from);
    if (pos != std::string::npos)
        result.replace(pos, from.size(), to);
    return result;
}

bool String::compare(const std::string& a, const std::string& b, bool ignoreCase)
{
    if (a.size() != b.size())
        return false;
    for (std::string::size_type i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (ignoreCase ? ::tolower(x) != ::tolower(y) : x != y)
            return false;
    }
    return true;
}

std::string String::interval(unsigned long seconds)
{
    const double s = static_cast<double>(seconds);
    if (s / 2592000.0 > 1)
        return format("%.1f months", s / 2592000.0);
    if (s / 86400.0 > 1)
        return format("%.1f days", s / 86400.0);
    if (s / 3600.0 > 1)
        return format("%.1f hours", s / 3600.0);
    if (s / 60.0 > 1)
        return format("%.1f mins", s / 60.0);
    return format("%lu secs", seconds);
}

std::string String::bytes(unsigned long count)
{
    const double c = static_cast<double>(count);
    if (c / 1e9 > 1)
        return format("%.1f GB", c / 1e9);
    if (c / 1e6 > 1)
        return format("%.1f MB", c / 1e6);
    return format("%.1f KB", c / 1000.0);
}

double String::toDouble(const std::string& text)
{
    std::istringstream stream(text);
    double value = 0;
    if (!(stream >> value))
        return 0;
    return value;
}

std::string String::fromDouble(double value)
{
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

std::string String::join(const std::vector<std::string>& items, const std::string& separator)
{
    std::string result;
    for (std::vector<std::string>::size_type i = 0; i < items.size(); ++i) {
        if (i > 0)
            result += separator;
        result += items[i];
    }
    return result;
}

long long String::toInteger(const std::string& text, int base)
{
    std::string digits(text);
    if (base == 0) {
        if (!text.empty() && text[0] == '0') {
            if (text.size() > 1 && text[1] == 'x') {
                base = 16;
                digits = text.substr(2);
            } else {
                base = 8;
                digits = text.substr(1);
            }
        } else {
            base = 10;
        }
    }
    std::istringstream stream(digits);
    if (base == 8)
        stream >> std::oct;
    else if (base == 16)
        stream >> std::hex;
    else
        stream >> std::dec;
    long long value = 0;
    stream >> value;
    // A failed read leaves 0, an overflow the stream's clamped limit.
    return value;
}

std::string String::fromInteger(long long value, int base, int width, char fill)
{
    std::ostringstream stream;
    if (base == 16)
        stream << std::hex;
    stream << std::setw(width) << std::setfill(fill) << value;
    return stream.str();
}
