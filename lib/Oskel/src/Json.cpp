#include "Json.h"

#include "Log.h"

#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

namespace {

// Where the first value of text gets deeper than limit, or npos. Counts the
// brackets outside strings and stops where the first value ends, so that a
// caller who reads only the first value is not refused for what follows it.
// In a text that is JSON this is the nesting of its value; in one that is
// not, the parse fails anyway.
std::string::size_type tooDeepAt(const std::string& text, int limit)
{
    int depth = 0;
    bool inString = false;
    // The parser skips a byte order mark in front, and so must the count.
    const std::string::size_type start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (std::string::size_type i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            // A string as the first value holds no nesting.
            if (depth == 0)
                return std::string::npos;
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return i;
        } else if (c == ']' || c == '}') {
            if (--depth <= 0)
                return std::string::npos;
        } else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            // A number or a literal as the first value.
            return std::string::npos;
        }
    }
    return std::string::npos;
}

nlohmann::json::parse_error tooDeep(std::string::size_type at)
{
    return nlohmann::json::parse_error::create(
        101, at + 1,
        "syntax error while parsing value - nested deeper than " + std::to_string(Json::MaxDepth) + " levels",
        nullptr);
}

void refuseDeep(const std::string& text)
{
    const std::string::size_type at = tooDeepAt(text, Json::MaxDepth);
    if (at != std::string::npos)
        throw tooDeep(at);
}

} // namespace

nlohmann::json Json::parse(const std::string& text)
{
    refuseDeep(text);
    return nlohmann::json::parse(text);
}

bool Json::parse(const std::string& text, nlohmann::json& value, std::string* error)
{
    value = nullptr;
    const std::string::size_type at = tooDeepAt(text, MaxDepth);
    if (at != std::string::npos) {
        if (error != nullptr)
            *error = tooDeep(at).what();
        return false;
    }
    if (error == nullptr) {
        // Without exceptions: binary chunks and plain texts arrive all the time.
        nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded())
            return false;
        value = std::move(parsed);
        return true;
    }
    try {
        value = nlohmann::json::parse(text);
        return true;
    } catch (const nlohmann::json::exception& e) {
        *error = e.what();
    }
    return false;
}

nlohmann::json Json::parseFirst(std::istream& in)
{
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    refuseDeep(text);
    std::istringstream stream(text);
    nlohmann::json value;
    stream >> value;
    return value;
}

std::string Json::compact(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Json::compact(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The value with every secret hidden (see Log::isSecretName, Log::maskSecrets).
nlohmann::json masked(const nlohmann::json& value)
{
    if (value.is_string())
        return Log::maskSecrets(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value)
            out.push_back(masked(item));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = Log::isSecretName(it.key()) && !it.value().is_null() ? nlohmann::json(Log::Masked)
                                                                                   : masked(it.value());
        return out;
    }
    return value;
}

} // namespace

std::string Json::forLog(const nlohmann::json& value)
{
    return Log::cut(compact(masked(value)));
}

namespace {

using nlohmann::json;

std::size_t decimalDigits(std::size_t value)
{
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// A name as a JSON pointer token: "~" and "/" are escaped with two characters.
std::size_t tokenLength(const std::string& name)
{
    std::size_t length = name.size();
    for (char c : name)
        if (c == '~' || c == '/')
            ++length;
    return length;
}

} // namespace

// Walks the value once without building anything and stops as soon as the
// budget is exceeded. The walk keeps its own stack, one frame per level, so
// depth costs no call stack.

bool Json::flattenFits(const json& value, std::size_t maxBytes, std::size_t maxLeaves)
{
    std::size_t bytes = 0;
    std::size_t leaves = 0;
    const auto leafFits = [&](const json& leaf, std::size_t keyLength) {
        bytes += keyLength + (leaf.is_string() ? leaf.get_ref<const std::string&>().size() : 0);
        return ++leaves <= maxLeaves && bytes <= maxBytes;
    };
    // An empty object or array flattens to one null leaf.
    const auto branches = [](const json& node) { return node.is_structured() && !node.empty(); };
    if (!branches(value))
        return leafFits(value, 0);

    struct Frame
    {
        json::const_iterator next;
        json::const_iterator end;
        bool members;
        std::size_t index;
        std::size_t keyLength;
    };
    std::vector<Frame> stack{{value.cbegin(), value.cend(), value.is_object(), 0, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.end) {
            stack.pop_back();
            continue;
        }
        const std::size_t keyLength
            = top.keyLength + 1 + (top.members ? tokenLength(top.next.key()) : decimalDigits(top.index));
        const json& child = *top.next;
        ++top.next;
        ++top.index;
        if (branches(child))
            stack.push_back({child.cbegin(), child.cend(), child.is_object(), 0, keyLength});
        else if (!leafFits(child, keyLength))
            return false;
    }
    return true;
}
