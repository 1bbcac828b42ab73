#include "Message.h"

#include "Json.h"
#include "Utils.h"

#include <regex>
#include <utility>

namespace MQTT {

namespace {

const char kRequest[] = "/request/";
const char kResponse[] = "/response/";

} // namespace

Message::Message(std::string topic, const std::string& payload, int qos, bool retained,
                 const std::string& base)
    : qos(qos)
    , retained(retained)
    , m_topic(std::move(topic))
    , m_base(base)
{
    setPayload(payload);
}

void Message::setPayload(const std::string& payload)
{
    m_payload = payload;
    // A payload that is no JSON, or nested too deep to handle, is null.
    Json::parse(payload, m_json);
}

void Message::setPayload(const nlohmann::json& value)
{
    m_json = value;
    // Text from outside may hold invalid UTF-8; a reply must still go out.
    m_payload = Json::compact(value);
}

std::string Message::relativeTopic() const
{
    if (m_base.empty() || m_topic.compare(0, m_base.size(), m_base) != 0)
        return m_topic;
    // A topic that is the base alone has nothing left after the cut.
    if (m_topic.size() <= m_base.size() + 1)
        return std::string();
    return m_topic.substr(m_base.size() + 1);
}

// The same split as the whole-text match of ".+/(request|response)/(.+)",
// whose greedy head takes the last marker with text on both sides, but
// without std::regex: its recursion grows with the length of the text, and
// topics come from outside.
std::string::size_type Message::rpcSplit(const std::string& text, std::string::size_type* tailStart)
{
    for (std::string::size_type p = text.size(); p-- > 1;) {
        if (text[p] != '/')
            continue;
        for (const char* marker : {kRequest, kResponse}) {
            const std::string::size_type length = std::char_traits<char>::length(marker);
            if (p + length < text.size() && text.compare(p, length, marker) == 0) {
                *tailStart = p + length;
                return p;
            }
        }
    }
    return std::string::npos;
}

std::string Message::rpcId() const
{
    const std::string text = relativeTopic();
    std::string::size_type tail = 0;
    if (rpcSplit(text, &tail) == std::string::npos)
        return std::string();
    return text.substr(tail);
}

std::string Message::command() const
{
    const std::string text = relativeTopic();
    std::string::size_type tail = 0;
    const std::string::size_type split = rpcSplit(text, &tail);
    if (split == std::string::npos)
        return text;
    return text.substr(0, split);
}

bool Message::isRpc() const
{
    return !rpcId().empty();
}

bool Message::isRpcRequest() const
{
    return isRpc() && m_topic.find(kRequest) != std::string::npos;
}

bool Message::isRpcResponse() const
{
    return isRpc() && m_topic.find(kResponse) != std::string::npos;
}

std::string Message::regexExtract(const std::string& text, const std::string& pattern, int group)
{
    const std::regex expression(pattern, std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(text, match, expression))
        return std::string();
    if (group < 0 || static_cast<std::size_t>(group) >= match.size() || !match[group].matched)
        return std::string();
    return match[group].str();
}

std::string Message::rpcRespTopic(const Message& message)
{
    if (!message.isRpc())
        return message.command();
    return Utils::combinePath(Utils::combinePath(message.command(), kResponse), message.rpcId());
}

Message Message::makeError(const Message& message, const std::string& text)
{
    if (message.isRpc()) {
        Message reply(rpcRespTopic(message), std::string(), 0, false, message.m_base);
        nlohmann::json payload = nlohmann::json::object();
        payload["completed"] = false;
        payload["error"] = text;
        reply.setPayload(payload);
        return reply;
    }
    Message reply("error", std::string(), 0, false, message.m_base);
    reply.setPayload(text);
    return reply;
}

} // namespace MQTT
