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
        SignalRecorder<> connected(connector->connected);
        connector->connect();
        if (!connected.waitForCount(1) || !waitFor([this] { return connector->isConnected(); }))
            throw std::runtime_error("the connector did not connect");
    }

    std::unique_ptr<ThingsboardMQTT> source(Package::Type type = Package::Software)
    {
        return std::make_unique<ThingsboardMQTT>(type, connector, config);
    }

    std::string folder(const char* kind = "software") const { return tempPath(std::string("storage/") + kind); }

    ThingsboardStandIn server;
    vorn::Config config;
    std::shared_ptr<Thingsboard::Connector> connector;
};

} // namespace testsupport
