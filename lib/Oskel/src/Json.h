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

    // A value as it may stand in a log line: compact (a pretty dump grows
    // with depth times size), invalid UTF-8 replaced, cut by Log::cut. Build
    // it only for a line whose level is on.
    static std::string forLog(const nlohmann::json& value);
};
