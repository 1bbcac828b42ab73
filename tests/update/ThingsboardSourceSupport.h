#pragma once

#include "update/Package.h"
#include "update/sources/ThingsboardMQTT.h"

#include "../thingsboard/SignalRecorder.h"
#include "Config.h"
#include "TestSupport.h"
#include "ThingsboardStandIn.h"
#include "thingsboard/Connector.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

using Update::Package;
using Update::Sources::ThingsboardMQTT;

using SourceResult = SignalRecorder<Update::Source*, std::shared_ptr<Package>, bool, const std::string&>;
using SourceProgress = SignalRecorder<Update::Source*, std::shared_ptr<Package>, int, const std::string&>;

// Bytes that differ from chunk to chunk, so a shifted or repeated chunk
// never verifies.
inline std::string packageBytes(size_t size, unsigned seed = 7)
{
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (auto& c : bytes) {
        value = value * 1103515245u + 12345u;
        c = static_cast<char>(value >> 16);
    }
    return bytes;
}

// The shared attributes that offer a package stored on the server, with
// prefix p ("sw_" or "fw_") and info as setPackage returned it.
inline nlohmann::json storedOffer(const std::string& p, const std::string& version, const nlohmann::json& info)
{
    return {{p + "title", "Release " + version},
            {p + "version", version},
            {p + "checksum_algorithm", "SHA256"},
            {p + "checksum", info["sha256"]},
            {p + "size", info["size"]}};
}

// Chunk ids asked for on kind's request topic, in order.
inline std::vector<int> chunkIds(ThingsboardStandIn& server, const std::string& kind = "sw")
{
    std::vector<int> ids;
    for (const auto& p : publishes(server, "v2/" + kind + "/request/")) {
        const std::string& topic = std::get<0>(p);
        ids.push_back(std::stoi(topic.substr(topic.rfind('/') + 1)));
    }
    return ids;
}

// The stand-in, a connector to it (held the way the manager hands it out:
// shared) and the configuration the sources read, with short time-outs.
struct TbSourceFixture
{
    explicit TbSourceFixture(int timeoutSec = 2) : server({"tok-1"}), config(tempPath("kelmon.json"))
    {
        vorn::Config::UpdateSettings update = config.update();
        update.storage = tempPath("storage");
        update.ftpTimeoutSec = timeoutSec;
        config.setUpdate(update);
        newConnector();
    }

    void newConnector()
    {
        connector = std::make_shared<Thingsboard::Connector>();
        connector->setUrl(server.url());
        connector->setToken("tok-1");
    }

    void connect()
    {
        // The recorder stays connected to the link's signal, which a later
        // reconnection emits again: it lives as long as the fixture.
        connectedRecorders.push_back(std::make_unique<SignalRecorder<>>(connector->connected));
        connector->connect();
        if (!connectedRecorders.back()->waitForCount(1) || !waitFor([this] { return connector->isConnected(); }))
            throw std::runtime_error("the connector did not connect");
    }

    std::unique_ptr<ThingsboardMQTT> source(Package::Type type = Package::Software)
    {
        return std::make_unique<ThingsboardMQTT>(type, connector, config);
    }

    std::string folder(const char* kind = "software") const { return tempPath(std::string("storage/") + kind); }

    ThingsboardStandIn server;
    vorn::Config config;
    // Before the connector, so that they go after it.
    std::vector<std::unique_ptr<SignalRecorder<>>> connectedRecorders;
    std::shared_ptr<Thingsboard::Connector> connector;
};

} // namespace testsupport
