// The management commands: the command table, the dispatch of a queued
// message and the handlers.
#include "Manager.h"

#include "Json.h"
#include "String.h"
#include "Utils.h"
#include "device/Profile.h"
#include "mqtt/Client.h"
#include "mqtt/Message.h"

#include <stdexcept>

namespace vorn {

void Manager::initCommands()
{
    // Walked in key order: the first key that matches a command selects its
    // handler.
    commands = {
        {"clock/get", &Manager::handleClockGetCommand},
        {"clock/ntp/config/get", &Manager::handleUnsupportedCommand},
        {"clock/ntp/config/set", &Manager::handleUnsupportedCommand},
        {"clock/ntp/status/get", &Manager::handleUnsupportedCommand},
        {"clock/ntp/sync", &Manager::handleUnsupportedCommand},
        {"config/get", &Manager::handleConfigGetCommand},
        {"config/set", &Manager::handleConfigSetCommand},
        {"info/get", &Manager::handleInfoGetCommand},
        {"logs/upload", &Manager::handleUnsupportedCommand},
        {"profile/get", &Manager::handleProfileGetCommand},
        {"profile/set", &Manager::handleProfileSetCommand},
        {"stats/+/get", &Manager::handleUnsupportedCommand},
        {"stats/get", &Manager::handleUnsupportedCommand},
        {"status/get", &Manager::handleStatusGetCommand},
        {"update/+/check", &Manager::handleUnsupportedCommand},
        {"update/+/install", &Manager::handleUnsupportedCommand},
    };
}

void Manager::onMessage(const MQTT::Message& message)
{
    log(Log::Info, "Management MQTT message received (rpcId=%s, isRpc=%s) : %s", Log::cut(message.rpcId()).c_str(),
        message.isRpc() ? "yes" : "no", Log::cut(message.topic()).c_str());
    const auto entry = matchTopic(message.command());
    if (entry == commands.end()) {
        handleError(message, -1, "Unsupported command");
        return;
    }
    try {
        entry->second(this, message);
    } catch (const std::exception& e) {
        handleError(message, -1, e.what());
    }
}

std::map<std::string, Manager::Handler>::const_iterator Manager::matchTopic(const std::string& command) const
{
    for (auto it = commands.begin(); it != commands.end(); ++it) {
        std::string pattern = it->first;
        // The first "+" and the first "#" become the wildcard of Utils::match.
        for (const char* wildcard : {"+", "#"}) {
            const std::string::size_type at = pattern.find(wildcard);
            if (at != std::string::npos)
                pattern.replace(at, 1, "*");
        }
        if (Utils::match(command, pattern))
            return it;
    }
    return commands.end();
}

void Manager::handleError(const MQTT::Message& message, int code, const std::string& desc)
{
    log(Log::Error, "ERROR: (%d) %s", code, Log::cut(desc).c_str());
    const json error = {{"code", code}, {"desc", desc}};
    if (message.isRpcRequest())
        publish(message.command() + "/response/" + message.rpcId(), json{{"completed", false}, {"error", error}},
                false);
    else
        publish("error", error, false);
}

void Manager::reply(const MQTT::Message& message, const json& data, const std::function<void()>& publishPlain)
{
    if (message.isRpc()) {
        if (const auto client = take(mqtt))
            client->publishRPCOk(message.command(), message.rpcId(), data);
    } else if (publishPlain) {
        publishPlain();
    }
}

void Manager::handleInfoGetCommand(const MQTT::Message& message)
{
    reply(message, makeInfoMessage(), [this] { publishInfo(); });
}

void Manager::handleStatusGetCommand(const MQTT::Message& message)
{
    reply(message, makeStatusMessage(), [this] { publishStatus(); });
}

void Manager::handleConfigGetCommand(const MQTT::Message& message)
{
    reply(message, config.toJson(), [this] { publishConfig(); });
}

void Manager::handleConfigSetCommand(const MQTT::Message& message)
{
    // The section slots run here, on the main thread, before the reply: a
    // new management link answers through the new connection.
    config.setJson(message.json());
    reply(message, config.toJson(), [this] { publishConfig(); });
}

void Manager::handleProfileGetCommand(const MQTT::Message& message)
{
    if (!profile)
        throw std::runtime_error("Profile does not exist");
    reply(message, profile->toJson(), [this] { publishProfile(); });
}

void Manager::handleProfileSetCommand(const MQTT::Message& message)
{
    if (!profile)
        throw std::runtime_error("Profile does not exist");
    profile->fromJson(message.json());
    reply(message, profile->toJson(), [this] { publishProfile(); });
}

void Manager::handleClockGetCommand(const MQTT::Message& message)
{
    if (!take(clock))
        throw std::runtime_error("No clock instance. Cannot complete request.");
    log(Log::Info, "Getting Clock status");
    reply(message, makeClockMessage(), [this] { publishClock(); });
}

void Manager::handleUnsupportedCommand(const MQTT::Message& message)
{
    handleError(message, -1, "Unsupported command");
}

} // namespace vorn
