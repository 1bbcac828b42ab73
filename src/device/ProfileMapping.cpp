// The operations of the device profile that put its rows to work: the
// subscription list, topic matching, variables, value lookup and the three
// transforms (application data, shared-attribute writes, RPC requests).
//
// Payloads, topics and RPC params come from outside. They are only ever
// looked at through const access (the JSON library's non-const operator[]
// allocates), and they only ever become text in topics and keys: nothing here
// runs a command.
#include "Profile.h"

#include "Json.h"
#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <set>
#include <stdexcept>
#include <utility>

namespace Device {

using nlohmann::json;

namespace {

// What flattening one payload may cost. Every leaf of a flattened payload
// repeats the names of all the levels above it, so 64 KB holding one long name
// over a long array flattens to gigabytes; beyond this it is not built.
const std::size_t kMaxFlatBytes = 4u << 20;
const std::size_t kMaxFlatLeaves = 50000;

// How much text filling "$params." variables may look through: each value is
// looked up in the text filled so far, and a value can fill in megabytes.
const std::size_t kMaxFillScan = 32u << 20;

// Whether a row key names values of the payload, so that it needs the
// payload flattened; any other key comes out the same without them.
bool namesValues(const std::string& key, const std::string& deviceUuid)
{
    return key.find("$(") != std::string::npos
        || String::replace(key, "$deviceUuid", deviceUuid).find("$params.") != std::string::npos;
}

// The items of a value as the variables see them: members of an object by
// name, elements of an array by decimal index, any other non-null value as
// one item with the empty name.
std::vector<std::pair<std::string, const json*>> itemsOf(const json& values)
{
    std::vector<std::pair<std::string, const json*>> items;
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it)
            items.emplace_back(it.key(), &it.value());
    } else if (values.is_array()) {
        for (std::size_t i = 0; i < values.size(); ++i)
            items.emplace_back(std::to_string(i), &values[i]);
    } else if (!values.is_null()) {
        items.emplace_back(std::string(), &values);
    }
    return items;
}

// The first "$" and what follows it up to the next "/" stand for one level:
// "+" in a subscription, "*" in a pattern.
std::string firstVariableAs(const std::string& topic, const char* wildcard)
{
    const std::string::size_type dollar = topic.find('$');
    if (dollar == std::string::npos)
        return topic;
    const std::string::size_type slash = topic.find('/', dollar);
    std::string result = topic.substr(0, dollar) + wildcard;
    if (slash != std::string::npos)
        result += topic.substr(slash);
    return result;
}

std::string withLeadingSlash(const std::string& path)
{
    return !path.empty() && path[0] == '/' ? path : "/" + path;
}

// A topic we publish on must hold no wildcard: the broker drops a client
// that publishes on one. Text from RPC params can put one there.
bool publishable(const std::string& topic)
{
    return !topic.empty() && topic.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

// The reference tokens of a JSON pointer, unescaped; false for a pointer
// that is not one.
bool pointerTokens(const std::string& pointer, std::vector<std::string>& tokens)
{
    tokens.clear();
    if (pointer.empty())
        return true;
    if (pointer[0] != '/')
        return false;
    std::string token;
    for (std::size_t i = 1; i <= pointer.size(); ++i) {
        if (i == pointer.size() || pointer[i] == '/') {
            tokens.push_back(token);
            token.clear();
        } else if (pointer[i] == '~') {
            if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1'))
                return false;
            token += pointer[++i] == '0' ? '~' : '/';
        } else {
            token += pointer[i];
        }
    }
    return true;
}

// The JSON library's unflatten, with one difference: it starts an array at a
// "0" token and then grows it to whatever index a later token names, so flat
// keys from outside such as "/0" beside "/4294967295" would allocate
// gigabytes. A real array of n elements never flattens to an index at or past
// the number of flat members, so that is the bound here.
bool unflattenBounded(const json& flat, json& out, std::string& why)
{
    const std::size_t limit = flat.size();
    json result;
    std::vector<std::string> tokens;
    for (auto it = flat.begin(); it != flat.end(); ++it) {
        if (!pointerTokens(it.key(), tokens)) {
            why = "invalid pointer " + it.key();
            return false;
        }
        json* current = &result;
        for (const std::string& token : tokens) {
            if (current->is_null()) {
                current = token == "0" ? &(*current)[0] : &(*current)[token];
            } else if (current->is_object()) {
                current = &(*current)[token];
            } else if (current->is_array()) {
                const bool digits = !token.empty()
                    && token.find_first_not_of("0123456789") == std::string::npos
                    && (token == "0" || token[0] != '0');
                if (!digits || token.size() > 9 || std::stoul(token) >= limit) {
                    why = "array index " + token + " out of range";
                    return false;
                }
                current = &(*current)[std::stoul(token)];
            } else {
                why = "values collide at " + it.key();
                return false;
            }
        }
        *current = it.value();
    }
    out = std::move(result);
    return true;
}

} // namespace

std::string Profile::replaceVariables(const std::string& text, const json& values) const
{
    std::string result = String::replace(text, "$deviceUuid", m_deviceUuid);

    // Values can only be filled in where the text names one to begin with.
    if (result.find("$params.") != std::string::npos) {
        std::size_t scanned = 0;
        for (const auto& item : itemsOf(values)) {
            scanned += result.size();
            if (scanned > kMaxFillScan)
                throw std::length_error("the values to fill in are too large");
            const std::string variable = "$params." + item.first;
            if (result.find(variable) != std::string::npos)
                result = String::replace(result, variable, Json::compact(*item.second));
        }
    }

    // Looked up in the text as given: a value filled in above cannot open a
    // variable of its own.
    const std::string::size_type open = text.find("$(");
    if (open != std::string::npos && values.is_object()) {
        const std::string::size_type close = text.find(')', open + 2);
        if (close != std::string::npos) {
            const std::string name = text.substr(open + 2, close - open - 2);
            auto it = values.find(name);
            if (it != values.end())
                result = String::replace(result, "$(" + name + ")", Json::compact(*it));
        }
    }
    return result;
}

std::vector<std::string> Profile::topics() const
{
    std::set<std::string> unique;
    const std::shared_ptr<const Entries> snapshot = rows();
    for (const Entry& row : *snapshot) {
        std::string topic = firstVariableAs(replaceVariables(row.topic, json()), "+");
        if (row.kind == "rpc")
            topic += "/response/+";
        unique.insert(topic);
    }
    return std::vector<std::string>(unique.begin(), unique.end());
}

std::vector<Profile::Entry> Profile::matchTopic(const std::string& topic) const
{
    if (Log::enabled(Log::Debug))
        Log::debug("[Profile] Matching topic : %s ", Log::cut(topic).c_str());
    std::vector<Entry> matches;
    const std::shared_ptr<const Entries> snapshot = rows();
    for (const Entry& row : *snapshot) {
        // A "$" level left after the device UUID is subscribed as "+", so it
        // matches any level here too, whatever "+" the row has besides.
        std::string pattern = firstVariableAs(replaceVariables(row.topic, json()), "*");
        pattern = String::replace(pattern, "+", "*");
        pattern = String::replace(pattern, "#", "*");
        if (Utils::match(topic, pattern))
            matches.push_back(row);
    }
    return matches;
}

template <class Predicate>
Profile::Entry Profile::firstRow(Predicate accepts) const
{
    const std::shared_ptr<const Entries> snapshot = rows();
    for (const Entry& row : *snapshot)
        if (accepts(row))
            return row;
    return Entry();
}

Profile::Entry Profile::matchAttrb(const std::string& name) const
{
    if (Log::enabled(Log::Debug))
        Log::debug("[Profile] Matching attrib : %s ", Log::cut(name).c_str());
    return firstRow([&name](const Entry& row) {
        return row.key == name && row.kind == "shared_attribute" && row.topic.find_first_of("+#") == std::string::npos;
    });
}

Profile::Entry Profile::matchRpc(const std::string& method) const
{
    if (Log::enabled(Log::Debug))
        Log::debug("[Profile] Matching rpc : %s ", Log::cut(method).c_str());
    return firstRow([&method](const Entry& row) { return row.key == method && row.kind == "rpc"; });
}

json Profile::dataValue(const json& payload, const std::string& path) const
{
    // Compact, not indented: indentation grows with depth on every line, and
    // a deep payload of 100 KB would print as many megabytes.
    const bool debug = Log::enabled(Log::Debug);
    if (debug)
        Log::debug("[Profile] Retrieving value for key '%s' in : %s", Log::cut(path).c_str(),
                   Json::forLog(payload).c_str());
    static const json missing;
    const json* current = &payload;
    for (const std::string& segment : String::split(path, "/")) {
        if (current->is_array()) {
            // Any number a segment may spell, negative and huge ones
            // included, is checked against the array before it is used.
            const long long index = String::toInteger(segment, 0);
            if (index < 0 || static_cast<unsigned long long>(index) >= current->size())
                current = &missing;
            else
                current = &(*current)[static_cast<std::size_t>(index)];
        } else if (current->is_object()) {
            auto it = current->find(segment);
            current = it == current->end() ? &missing : &*it;
        } else if (!current->is_null()) {
            // A string, number or boolean has no members: the library's own
            // type error, thrown before anything is allocated.
            json scalar = *current;
            scalar[segment];
        }
    }
    if (debug)
        Log::debug("[Profile] Retrieved value is : %s", Log::cut(Json::compact(*current)).c_str());
    return *current;
}

json Profile::transform(const std::string& topic, const json& payload) const
{
    const std::vector<Entry> matches = matchTopic(topic);
    if (matches.empty())
        return json();

    // Flattened once, and only for a row whose key names payload values.
    enum class Flat { NotYet, Built, TooLarge } flatState = Flat::NotYet;
    json flat;
    json result;
    for (const Entry& row : matches) {
        // One row that does not fit the payload is skipped; the others
        // still map. Nothing may leave: this runs on the MQTT library's thread.
        try {
            std::string key;
            if (namesValues(row.key, m_deviceUuid)) {
                if (flatState == Flat::NotYet) {
                    flatState = Json::flattenFits(payload, kMaxFlatBytes, kMaxFlatLeaves) ? Flat::Built : Flat::TooLarge;
                    if (flatState == Flat::Built)
                        flat = payload.flatten();
                }
                if (flatState == Flat::TooLarge) {
                    Log::error("[Profile] ERROR: Row '%s' not mapped for topic %s : the payload flattens to more "
                               "than %zu bytes or %zu values",
                               row.key.c_str(), Log::cut(topic).c_str(), kMaxFlatBytes, kMaxFlatLeaves);
                    continue;
                }
                key = replaceVariables(row.key, flat);
            } else {
                key = replaceVariables(row.key, json());
            }
            json value = dataValue(payload, withLeadingSlash(row.path));
            if (row.kind == "client_attribute" && value.is_null())
                value = "";
            result[row.kind][key] = std::move(value);
        } catch (const json::exception& e) {
            Log::warning("[Profile] WARN: Row '%s' skipped for topic %s : %s", row.key.c_str(),
                         Log::cut(topic).c_str(), e.what());
        } catch (const std::exception& e) {
            Log::error("[Profile] ERROR: Row '%s' not mapped for topic %s : %s", row.key.c_str(),
                       Log::cut(topic).c_str(), e.what());
        }
    }
    return result;
}

json Profile::transform(const json& attributes) const
{
    json flatDocs;
    for (const auto& item : itemsOf(attributes)) {
        // One attribute that cannot be written is skipped; the others still
        // are. Nothing may leave: this runs on the MQTT library's thread.
        try {
            const Entry row = matchAttrb(item.first);
            if (row.kind.empty())
                continue;
            const std::string target = replaceVariables(row.topic, json()) + "/set";
            if (!publishable(target)) {
                Log::warning("[Profile] WARN: Attribute '%s' not written, invalid topic : %s",
                             Log::cut(item.first).c_str(), target.c_str());
                continue;
            }
            const std::string pointer = withLeadingSlash(row.path);
            const json& value = *item.second;
            const bool structured = value.is_object() || value.is_array();
            if (structured && !Json::flattenFits(value, kMaxFlatBytes, kMaxFlatLeaves)) {
                Log::error("[Profile] ERROR: Attribute '%s' not written to %s : its value flattens to more than "
                           "%zu bytes or %zu values",
                           Log::cut(item.first).c_str(), target.c_str(), kMaxFlatBytes, kMaxFlatLeaves);
                continue;
            }
            json& doc = flatDocs[target];
            if (structured) {
                const json flat = value.flatten();
                for (auto it = flat.begin(); it != flat.end(); ++it)
                    doc[pointer + it.key()] = it.value();
            } else {
                doc[pointer] = value;
            }
        } catch (const std::exception& e) {
            Log::error("[Profile] ERROR: Attribute '%s' not written : %s", Log::cut(item.first).c_str(), e.what());
        }
    }
    if (flatDocs.is_null())
        return json();

    // Each topic on its own: one whose pointers collide or would build a
    // huge array is dropped, the others are still written.
    json result;
    for (auto it = flatDocs.begin(); it != flatDocs.end(); ++it) {
        std::string why;
        json nested;
        bool built = false;
        try {
            built = unflattenBounded(it.value(), nested, why);
        } catch (const std::exception& e) {
            why = e.what();
        }
        if (built)
            result[it.key()] = std::move(nested);
        else
            Log::error("[Profile] ERROR: Attributes for %s not written : %s", it.key().c_str(),
                       Log::cut(why).c_str());
    }
    return result;
}

json Profile::transformRpc(const std::string& method, const std::string& rpcId, const json& params) const
{
    const Entry row = matchRpc(method);
    if (row.kind.empty())
        return json();
    std::string target;
    try {
        target = replaceVariables(row.topic, params) + "/request/" + rpcId;
    } catch (const std::length_error& e) {
        Log::error("[Profile] ERROR: RPC '%s' not sent : %s", Log::cut(method).c_str(), e.what());
        return json();
    }
    if (!publishable(target)) {
        Log::error("[Profile] ERROR: RPC '%s' not sent, invalid topic : %s", Log::cut(method).c_str(),
                   Log::cut(target).c_str());
        return json();
    }
    json result = json::object();
    result[target] = params;
    return result;
}

} // namespace Device
