#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace MQTT {

// One received MQTT message, and the one parser of the request/response topic
// convention of the local brokers:
//
//   [base "/"] command ["/" ("request" | "response") "/" rpcId]
//
// The command and the RPC id may both hold "/"; the split falls on the last
// "/request/" or "/response/" that has text on both sides.
class Message
{
public:
    Message(std::string topic, const std::string& payload, int qos, bool retained,
            const std::string& base);

    const std::string& topic() const { return m_topic; }
    const std::string& payload() const { return m_payload; }
    // The payload parsed as JSON; null when the payload is no JSON.
    const nlohmann::json& json() const { return m_json; }

    void setPayload(const std::string& payload);
    // The payload becomes the compact dump of the value.
    void setPayload(const nlohmann::json& value);

    std::string rpcId() const;
    std::string command() const;
    bool isRpc() const;
    bool isRpcRequest() const;
    bool isRpcResponse() const;

    // Capture group `group` of a whole-text match of pattern (ECMAScript);
    // empty when the text does not match, the group does not exist or did not
    // take part in the match.
    static std::string regexExtract(const std::string& text, const std::string& pattern, int group);
    // The topic that answers the message, relative to the base.
    static std::string rpcRespTopic(const Message& message);
    // The reply to a message whose handling failed: {"completed":false,
    // "error":text} on the response topic of an RPC message, the bare text on
    // "error" otherwise.
    static Message makeError(const Message& message, const std::string& text);

    // The longest topic MQTT can carry: its length field holds 16 bits.
    static constexpr std::size_t MaxTopicBytes = 65535;

    // Read directly by the client when it publishes a reply.
    int qos;
    bool retained;

private:
    // The topic without the base and its separator.
    std::string relativeTopic() const;
    // Where the RPC tail starts in the relative topic, or npos when there is none.
    static std::string::size_type rpcSplit(const std::string& text, std::string::size_type* tailStart);

    std::string m_topic;
    std::string m_payload;
    nlohmann::json m_json;
    std::string m_base;
};

} // namespace MQTT
