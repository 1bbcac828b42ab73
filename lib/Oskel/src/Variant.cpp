#include "Variant.h"

#include "Json.h"
#include "String.h"
#include "VariantMap.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

Variant::Variant() : m_type(TypeInvalid) {}

Variant::Variant(const std::string& text) : m_text(text), m_type(TypeString) {}

Variant::Variant(const char* text) : m_text(text != nullptr ? text : ""), m_type(TypeString) {}

Variant::Variant(const std::string& text, Type type) : m_text(text), m_type(type) {}

Variant::Variant(int value) : m_text(String::fromInteger(value, 10, 1)), m_type(TypeInt) {}

Variant::Variant(bool value) : m_text(String::fromBool(value)), m_type(TypeBool) {}

Variant::Variant(const VariantMap& map) : m_text(map.toJson().dump()), m_type(TypeMap) {}

Variant& Variant::operator=(const std::string& text)
{
    m_text = text;
    m_type = TypeString;
    return *this;
}

Variant& Variant::operator=(const char* text)
{
    return *this = std::string(text != nullptr ? text : "");
}

Variant& Variant::operator=(int value)
{
    return *this = static_cast<long>(value);
}

Variant& Variant::operator=(long value)
{
    m_text = String::fromInteger(value, 10, 1);
    m_type = TypeInt;
    return *this;
}

Variant& Variant::operator=(unsigned long value)
{
    m_text = std::to_string(value);
    m_type = TypeUInt;
    return *this;
}

Variant& Variant::operator=(double value)
{
    m_text = String::fromDouble(value);
    m_type = TypeDouble;
    return *this;
}

Variant& Variant::operator=(bool value)
{
    m_text = String::fromBool(value);
    m_type = TypeBool;
    return *this;
}

int64_t Variant::toInt() const
{
    return String::toInteger(m_text, 0);
}

uint64_t Variant::toUInt() const
{
    const int64_t value = toInt();
    if (value != LLONG_MAX)
        return static_cast<uint64_t>(value);
    // The signed reading stops at its limit; an unsigned value above it (as
    // the JSON reader gives for big literals) must survive a save and a load.
    size_t begin = 0;
    while (begin < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[begin])))
        ++begin;
    if (begin < m_text.size() && m_text[begin] >= '1' && m_text[begin] <= '9') {
        errno = 0;
        const unsigned long long wide = std::strtoull(m_text.c_str() + begin, nullptr, 10);
        if (errno == 0)
            return wide;
    }
    return static_cast<uint64_t>(value);
}

Variant::operator int() const
{
    // Clamped rather than wrapped: 4294967297 seconds must not become 1.
    const int64_t value = toInt();
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

double Variant::toDouble() const
{
    return String::toDouble(m_text);
}

bool Variant::toBool() const
{
    return String::toBool(m_text);
}

VariantMap Variant::toMap() const
{
    VariantMap map;
    if (m_type == TypeMap)
        map.fromJson(Json::parse(m_text));
    return map;
}

bool operator==(const Variant& a, const Variant& b)
{
    return a.type() == b.type() && a.toString() == b.toString();
}

bool operator!=(const Variant& a, const Variant& b)
{
    return !(a == b);
}
