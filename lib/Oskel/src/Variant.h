#pragma once

#include <cstdint>
#include <string>

class VariantMap;

// One typed value held as text: what a settings file or database row holds,
// read back as whatever type the reader asks for. Equality looks at the text
// and the type code, so 60 typed TypeInt differs from 60 typed TypeUInt.
class Variant
{
public:
    enum Type : int32_t
    {
        TypeInvalid = 0,
        TypeString = 1,
        TypeInt = 2,
        TypeUInt = 3,
        TypeDouble = 4,
        TypeBool = 5,
        // A whole VariantMap as compact JSON.
        TypeMap = 6
    };

    Variant();
    Variant(const std::string& text);
    Variant(const char* text);
    // For values read back with their stored type code.
    Variant(const std::string& text, Type type);
    Variant(int value);
    Variant(bool value);
    // Throws the JSON library's errors when the map does not compose.
    Variant(const VariantMap& map);
    Variant(const Variant& other) = default;

    Variant& operator=(const Variant& other) = default;
    Variant& operator=(const std::string& text);
    // Without these a literal would pick the bool overload (pointer to bool)
    // or be ambiguous between the number overloads.
    Variant& operator=(const char* text);
    Variant& operator=(int value);
    Variant& operator=(long value);
    Variant& operator=(unsigned long value);
    Variant& operator=(double value);
    Variant& operator=(bool value);

    Type type() const { return m_type; }
    const std::string& toString() const { return m_text; }
    operator std::string() const { return m_text; }

    // Integers read with base 0: "0x" hexadecimal, another leading "0" octal.
    // Text that does not start with a number reads as 0.
    int64_t toInt() const;
    // The bits of toInt(), so -1 is the largest value; decimal text beyond
    // the signed range still reads as itself.
    uint64_t toUInt() const;
    operator int() const;
    double toDouble() const;
    bool toBool() const;
    // Only a TypeMap value gives entries; throws the JSON parse error when its
    // text is not valid JSON.
    VariantMap toMap() const;

private:
    std::string m_text;
    Type m_type;
};

bool operator==(const Variant& a, const Variant& b);
bool operator!=(const Variant& a, const Variant& b);
