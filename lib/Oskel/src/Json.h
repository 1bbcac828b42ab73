#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <istream>
#include <string>

// The one way outside JSON text (payloads from the server and from local
// publishers, state and configuration files) becomes a value. Copying,
// comparing, dumping and flattening a value recurse once per level, so a
// text nested deeper than any peer or file of the agent ever writes is
// refused before it is parsed, like a text that is no JSON at all; the check
// is one pass over the text.
class Json
{
public:
    // Deeper than any payload or file of the agent's peers.
    static const int MaxDepth = 256;

    // The value of a text that holds one whole JSON value. Throws
    // nlohmann::json::parse_error when it does not or when it nests deeper
    // than MaxDepth.
    static nlohmann::json parse(const std::string& text);
    // The same without exceptions: false, with the reason in error when given.
    static bool parse(const std::string& text, nlohmann::json& value, std::string* error = nullptr);
    // The first JSON value of the stream; what follows it is ignored. Throws
    // like parse.
    static nlohmann::json parseFirst(std::istream& in);

    // Whether flattening the value (one entry per leaf, keyed by the path of
    // names above it) stays within maxBytes of keys and string values and
    // maxLeaves leaves. Every leaf repeats the names of all the levels above
    // it, so a short text with one long name over a long array flattens to
    // gigabytes; callers check before they flatten.
    static bool flattenFits(const nlohmann::json& value, std::size_t maxBytes, std::size_t maxLeaves);

    // The compact text of a value. Text from outside may hold invalid UTF-8:
    // it is replaced, so that a message or a log line never fails on it.
    static std::string compact(const nlohmann::json& value);
    static std::string compact(const nlohmann::ordered_json& value);

    // A value as it may stand in a log line: compact (a pretty dump grows
    // with depth times size), invalid UTF-8 replaced, secrets masked (the
    // log is uploaded), cut by Log::cut. Build
    // it only for a line whose level is on.
    static std::string forLog(const nlohmann::json& value);
};
