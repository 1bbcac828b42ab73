#pragma once

#include "Variant.h"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// A flattened JSON document: every leaf under the "/"-joined path of its
// segments (mqtt/url, clock/sources/0), in byte-wise key order.
class VariantMap
{
public:
    VariantMap() = default;
    virtual ~VariantMap() = default;

    size_t size() const { return m_entries.size(); }
    std::vector<std::string> keys() const;

    // Inserts Variant() for a missing key.
    Variant& operator[](const std::string& key);
    bool operator!=(const VariantMap& other) const;

    // A TypeMap value is spread out below key; entries below key that it does
    // not name stay.
    void set(const std::string& key, const Variant& value);
    // The entry under key, else the sub-tree below it as a TypeMap value,
    // else Variant(). key is a pattern: '*' and '?' are wildcards.
    Variant get(const std::string& key) const;

    VariantMap& fromJson(const nlohmann::json& document);
    // Throws the JSON library's type_error when keys clash or an array index
    // is out of range, and its parse_error for bad embedded JSON.
    nlohmann::json toJson() const;

    // The walk of fromJson, handing every leaf to sink: object members under
    // their names, array elements under their indices, a top-level scalar
    // under "", a top-level null nowhere.
    static void flatten(const nlohmann::json& document,
                        const std::function<void(const std::string&, const Variant&)>& sink);
    // get over any entries keyed as a VariantMap's (the settings store's too).
    static Variant lookup(const std::map<std::string, Variant>& entries, const std::string& key);
    // The JSON value of one leaf: a string beginning with "{" and a map are
    // parsed as JSON (throwing on bad text), TypeInvalid is null.
    static nlohmann::json jsonValue(const Variant& value);

private:
    std::map<std::string, Variant> m_entries;
};
