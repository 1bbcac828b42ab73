#pragma once

#include <cstdarg>
#include <list>
#include <string>
#include <vector>

// Text helpers. Bytes only: no locale beyond the C character classes.
class String
{
public:
    static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static std::string vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

    static std::list<std::string> tokenize(const std::string& text, const std::string& delimiters);
    static std::vector<std::string> tokenizeV(const std::string& text, const std::string& delimiters);
    static std::vector<std::string> split(const std::string& text, const std::string& delimiters);

    static std::string toUpper(const std::string& text);
    static bool toBool(const std::string& text);
    static std::string fromBool(bool value);
    static bool isNumeric(const std::string& text);

    // Strips one final line feed, then one final carriage return.
    static std::string& removeTrailingNewLineChar(std::string& s);

    static std::string& ltrim(std::string& s);
    static std::string& rtrim(std::string& s);
    static std::string& trim(std::string& s);
    static std::string trim(const std::string& text);

    static std::string replace(const std::string& text, const std::string& from, const std::string& to);
    static bool compare(const std::string& a, const std::string& b, bool ignoreCase);

    static std::string interval(unsigned long seconds);
    static std::string bytes(unsigned long count);

    static double toDouble(const std::string& text);
    static std::string fromDouble(double value);

    static std::string join(const std::vector<std::string>& items, const std::string& separator);

    static long long toInteger(const std::string& text, int base = 10);
    static std::string fromInteger(long long value, int base = 10, int width = 1, char fill = '0');
};
