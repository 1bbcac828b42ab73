#include "VariantMap.h"

#include "Json.h"
#include "String.h"
#include "Utils.h"

#include <list>
#include <stdexcept>

namespace {

// Array elements that one composition may create beyond one per entry. Keys
// name array indices, and a key with a huge index would otherwise make the
// composition allocate that many elements (four billion from one short
// request). A little slack keeps sparse arrays working: clock sources written
// under priorities 0 and 2, or only 2, compose with nulls in the gaps.
const int64_t kSpareArrayElements = 1024;

// What one document may flatten to. Each entry's key repeats the names of all
// the levels above it, so a file of a few hundred KB with long names over a
// long array would flatten to gigabytes; settings and configuration files are
// a few KB.
const std::size_t kMaxFlatBytes = 16u << 20;
const std::size_t kMaxFlatLeaves = 100000;

void parse(const std::function<void(const std::string&, const Variant&)>& sink,
           const std::string& path, const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::object:
        for (auto it = value.begin(); it != value.end(); ++it)
            parse(sink, path + "/" + it.key(), it.value());
        break;
    case nlohmann::json::value_t::array:
        for (size_t i = 0; i < value.size(); ++i)
            parse(sink, path + "/" + std::to_string(i), value[i]);
        break;
    case nlohmann::json::value_t::string:
        sink(path, Variant(value.get_ref<const std::string&>()));
        break;
    case nlohmann::json::value_t::boolean:
        sink(path, Variant(value.get<bool>()));
        break;
    case nlohmann::json::value_t::number_integer: {
        Variant v;
        v = static_cast<long>(value.get<int64_t>());
        sink(path, v);
        break;
    }
    case nlohmann::json::value_t::number_unsigned: {
        Variant v;
        v = static_cast<unsigned long>(value.get<uint64_t>());
        sink(path, v);
        break;
    }
    case nlohmann::json::value_t::number_float: {
        Variant v;
        v = value.get<double>();
        sink(path, v);
        break;
    }
    default:
        sink(path, Variant());
        break;
    }
}

class Composer
{
public:
    explicit Composer(size_t entries)
        : m_budget(static_cast<int64_t>(entries) + kSpareArrayElements)
    {
    }

    void compose(nlohmann::json& node, std::list<std::string>& segments, const Variant& value)
    {
        const std::string segment = segments.front();
        segments.pop_front();
        nlohmann::json* child;
        if (String::isNumeric(segment)) {
            if (node.is_null())
                node = nlohmann::json::array();
            if (!node.is_array())
                throw nlohmann::json::type_error::create(
                    305, "cannot use operator[] with a numeric argument with " + std::string(node.type_name()),
                    &node);
            const int64_t index = String::toInteger(segment, 0);
            const int64_t size = static_cast<int64_t>(node.size());
            // Compared without "+ 1": the index may be the largest integer.
            if (index < 0 || (index >= size && index - size >= m_budget))
                throw nlohmann::json::type_error::create(
                    305, "cannot use operator[] with the out-of-range index " + segment, &node);
            if (index >= size)
                m_budget -= index - size + 1;
            // An index past the end grows the array, the new elements null.
            child = &node[static_cast<size_t>(index)];
        } else {
            if (node.is_null())
                node = nlohmann::json::object();
            if (!node.is_object())
                throw nlohmann::json::type_error::create(
                    305, "cannot use operator[] with a string argument with " + std::string(node.type_name()),
                    &node);
            child = &node[segment];
        }
        if (segments.empty())
            *child = VariantMap::jsonValue(value);
        else
            compose(*child, segments, value);
    }

private:
    int64_t m_budget;
};

} // namespace

std::vector<std::string> VariantMap::keys() const
{
    std::vector<std::string> result;
    result.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        result.push_back(entry.first);
    return result;
}

Variant& VariantMap::operator[](const std::string& key)
{
    return m_entries[key];
}

bool VariantMap::operator!=(const VariantMap& other) const
{
    return m_entries != other.m_entries;
}

void VariantMap::set(const std::string& key, const Variant& value)
{
    if (value.type() != Variant::TypeMap) {
        m_entries[key] = value;
        return;
    }
    const VariantMap map = value.toMap();
    for (const auto& entry : map.m_entries)
        set(key + "/" + entry.first, entry.second);
}

Variant VariantMap::get(const std::string& key) const
{
    return lookup(m_entries, key);
}

Variant VariantMap::lookup(const std::map<std::string, Variant>& entries, const std::string& key)
{
    auto found = entries.find(key);
    if (found != entries.end())
        return found->second;

    const std::string pattern = key + "/*";
    const size_t keySegments = String::tokenizeV(key, "/").size();
    VariantMap subtree;
    for (const auto& entry : entries) {
        if (!Utils::match(entry.first, pattern))
            continue;
        std::string rest;
        const size_t at = entry.first.find(key + "/");
        if (at != std::string::npos) {
            rest = entry.first.substr(at + key.size() + 1);
        } else {
            // The key held wildcards and does not occur literally: cut off as
            // many segments as it has.
            size_t pos = 0;
            for (size_t i = 0; i < keySegments && pos != std::string::npos; ++i) {
                pos = entry.first.find('/', pos);
                if (pos != std::string::npos)
                    ++pos;
            }
            rest = pos == std::string::npos ? std::string() : entry.first.substr(pos);
        }
        subtree.set(rest, entry.second);
    }
    if (subtree.size() == 0)
        return Variant();
    return Variant(subtree);
}

VariantMap& VariantMap::fromJson(const nlohmann::json& document)
{
    m_entries.clear();
    flatten(document, [this](const std::string& key, const Variant& value) { m_entries[key] = value; });
    return *this;
}

nlohmann::json VariantMap::toJson() const
{
    nlohmann::json document;
    Composer composer(m_entries.size());
    for (const auto& entry : m_entries) {
        std::list<std::string> segments = String::tokenize(entry.first, "/");
        if (!segments.empty())
            composer.compose(document, segments, entry.second);
    }
    return document;
}

void VariantMap::flatten(const nlohmann::json& document,
                         const std::function<void(const std::string&, const Variant&)>& sink)
{
    if (!Json::flattenFits(document, kMaxFlatBytes, kMaxFlatLeaves))
        throw std::length_error("document too large to flatten");
    switch (document.type()) {
    case nlohmann::json::value_t::object:
        for (auto it = document.begin(); it != document.end(); ++it)
            parse(sink, it.key(), it.value());
        break;
    case nlohmann::json::value_t::array:
        for (size_t i = 0; i < document.size(); ++i)
            parse(sink, std::to_string(i), document[i]);
        break;
    case nlohmann::json::value_t::null:
        break;
    default:
        parse(sink, std::string(), document);
        break;
    }
}

nlohmann::json VariantMap::jsonValue(const Variant& value)
{
    switch (value.type()) {
    case Variant::TypeString:
        if (!value.toString().empty() && value.toString()[0] == '{')
            return Json::parse(value.toString());
        return value.toString();
    case Variant::TypeInt:
        return value.toInt();
    case Variant::TypeUInt:
        return value.toUInt();
    case Variant::TypeDouble:
        return value.toDouble();
    case Variant::TypeBool:
        return value.toBool();
    case Variant::TypeMap:
        return Json::parse(value.toString());
    default:
        return nullptr;
    }
}
