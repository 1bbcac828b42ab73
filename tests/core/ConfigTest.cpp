#include "Config.h"
#include "HostileJson.h"
#include "Log.h"
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using testsupport::readFile;
using testsupport::tempPath;
using testsupport::writeFile;
using vorn::Config;

namespace {

const char* kDefaults = R"json({
    "clock": {
        "syncSec": 0
    },
    "device": {
        "deviceUuid": "$(cat /etc/serialnumber)",
        "password": "",
        "url": "localhost:1883",
        "username": ""
    },
    "inspector": {
        "logFtpMode": "auto",
        "logUploadIntervalHours": 1,
        "logUploadLevel": 7,
        "logUploadSplitHours": 1,
        "logUploadUrl": "",
        "netstatUpdateIntervalSec": 60,
        "ntpUpdateIntervalSec": 0,
        "staging": "/dev/shm",
        "statsUpdateIntervalSec": 60,
        "storage": "./storage"
    },
    "mqtt": {
        "base": "vorn/device",
        "keepAliveSec": 60,
        "password": "",
        "url": "localhost:1883",
        "username": ""
    },
    "thingsboard": {
        "mqttReconnectDelayMaxSec": 0,
        "profile": "",
        "rebootAfterDisconnectSec": 0,
        "storage": "./storage",
        "txDelayMaxSec": 0,
        "url": "thingsboard.local:1883"
    },
    "update": {
        "allowDowngrade": false,
        "downloadIntervalMin": 0,
        "downloadMaxRetries": 0,
        "ftpIntervalSec": 1800,
        "ftpMode": "auto",
        "ftpTimeoutSec": 300,
        "ftpUrl": "",
        "installOnDownload": false,
        "rebootAfterUpdate": false,
        "staging": "/dev/shm",
        "storage": "./storage"
    }
})json";

class ConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("kelmon-test", true, false);
        Log::setLevel(Log::Debug);
        path = tempPath("kelmon.conf");
    }

    // Records which section signals fired, in order.
    void watch(Config& config)
    {
        config.mqttChanged.connect([this](Config::MqttSettings s) {
            signals.push_back("mqtt");
            lastMqtt = s;
        });
        config.deviceChanged.connect([this](Config::DeviceSettings) { signals.push_back("device"); });
        config.thingsboardChanged.connect([this](Config::ThingsboardSettings) { signals.push_back("thingsboard"); });
        config.updateChanged.connect([this](Config::UpdateSettings s) {
            signals.push_back("update");
            lastUpdate = s;
        });
        config.inspectorChanged.connect([this](Config::InspectorSettings) { signals.push_back("inspector"); });
        config.clockChanged.connect([this](Config::ClockSettings s) {
            signals.push_back("clock");
            lastClock = s;
        });
    }

    std::string path;
    std::vector<std::string> signals;
    Config::MqttSettings lastMqtt;
    Config::UpdateSettings lastUpdate;
    Config::ClockSettings lastClock;
};

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

TEST_F(ConfigTest, MissingFileIsWrittenWithTheDefaults)
{
    testing::internal::CaptureStderr();
    Config config(path);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(path), kDefaults);
    // It will hold the brokers' passwords: nobody else's from the start.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_NE(log.find("[Config] Loading default configuration"), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not read config file"), std::string::npos) << log;
    EXPECT_NE(log.find("[Settings] | mqtt/url"), std::string::npos) << log;

    EXPECT_EQ(config.mqtt().url, "localhost:1883");
    EXPECT_EQ(config.mqtt().keepAliveSec, 60);
    EXPECT_EQ(config.update().ftpIntervalSec, 1800);
    EXPECT_EQ(config.inspector().logUploadLevel, 7);
    EXPECT_EQ(config.device().deviceUuid, "$(cat /etc/serialnumber)");
    EXPECT_TRUE(config.clock().sources.empty());
    EXPECT_EQ(config.toJson(), json::parse(kDefaults));
}

TEST_F(ConfigTest, UnusableFilesAreReplacedWithTheDefaults)
{
    struct Case
    {
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "[Config] ERROR: Invalid JSON format : [json.exception.parse_error.101]"},
        {"  \n", "[Config] ERROR: Invalid JSON format : [json.exception.parse_error.101]"},
        {"{bad", "[Config] ERROR: Invalid JSON format : [json.exception.parse_error.101]"},
        {"{\"mqtt\": {\"url\": \"x\"", "[Config] ERROR: Invalid JSON format : "},
    };
    for (const auto& c : cases) {
        writeFile(path, c.content);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        testing::internal::CaptureStderr();
        Config config(path);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find("[Config] Loading default configuration"), std::string::npos) << log;
        EXPECT_EQ(readFile(path), kDefaults) << "'" << c.content << "'";
        // Replaced whole, but it keeps its mode: it holds passwords.
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(config.mqtt().url, "localhost:1883");
    }

    // A folder in the file's place can be neither read nor replaced: the
    // defaults serve from memory and the failure is reported.
    const std::string folder = tempPath("folder.conf");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    Config config(folder);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Config] Loading default configuration"), std::string::npos) << log;
    EXPECT_NE(log.find("[Settings] saveJSON(): could not open file '" + folder + "'"), std::string::npos) << log;
    EXPECT_EQ(config.mqtt().base, "vorn/device");
}

TEST_F(ConfigTest, JsonThatIsNoConfigurationIsReportedAndKept)
{
    struct Case
    {
        std::string content;
        std::string message;
        std::string mqttUrl;
        int ftpIntervalSec;
    };
    const std::vector<Case> cases = {
        {"[1,2]", "not a JSON object", "localhost:1883", 1800},
        {"\"text\"", "not a JSON object", "localhost:1883", 1800},
        {"null", "not a JSON object", "localhost:1883", 1800},
        {"{\"mqtt\": 5, \"update\": {\"ftpIntervalSec\": 99}}", "section mqtt is number, not an object",
         "localhost:1883", 99},
        {"{\"mqtt\": [\"a\"], \"update\": {\"ftpIntervalSec\": 98}}", "section mqtt is array, not an object",
         "localhost:1883", 98},
        {"{\"mqtt\": {\"url\": \"{bad\"}}", "[json.exception.parse_error.101]", "localhost:1883", 1800},
        {"{\"mqtt\": {\"url\": \"u\", \"url/x\": 1}}", "[json.exception.type_error.305]", "localhost:1883", 1800},
    };
    for (const auto& c : cases) {
        writeFile(path, c.content);
        testing::internal::CaptureStderr();
        Config config(path);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[Config] ERROR: Invalid configuration in " + path + " : " + c.message), std::string::npos)
            << log;
        EXPECT_EQ(readFile(path), c.content);
        EXPECT_EQ(config.mqtt().url, c.mqttUrl) << c.content;
        EXPECT_EQ(config.update().ftpIntervalSec, c.ftpIntervalSec) << c.content;
        EXPECT_NO_THROW(config.toJson());
    }
}

TEST_F(ConfigTest, LoadedFileReplacesTheDefaultsWhole)
{
    const std::string content = R"({"mqtt": {"url": "broker:1884", "keepAliveSec": "010"}, "extra": {"k": 1}})";
    writeFile(path, content);
    testing::internal::CaptureStderr();
    Config config(path);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Loading default configuration"), std::string::npos) << log;
    EXPECT_EQ(readFile(path), content);
    EXPECT_EQ(config.mqtt().url, "broker:1884");
    EXPECT_EQ(config.mqtt().keepAliveSec, 8);
    EXPECT_EQ(config.mqtt().base, "");
    EXPECT_EQ(config.update().ftpIntervalSec, 0);
    EXPECT_EQ(config.update().ftpMode, "");
    EXPECT_EQ(config.get("extra/k"), Variant("1", Variant::TypeUInt));
}

TEST_F(ConfigTest, SectionSettersSaveAndSignalOnlyChanges)
{
    Config config(path);
    watch(config);

    // Equal settings: no save (the removed file stays away), no signal.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    config.setUpdate(config.update());
    config.setInspector(config.inspector());
    config.setClock(config.clock());
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(signals.empty());

    Config::UpdateSettings update = config.update();
    update.ftpIntervalSec = 60;
    config.setUpdate(update);
    EXPECT_EQ(signals, std::vector<std::string>{"update"});
    EXPECT_EQ(lastUpdate.ftpIntervalSec, 60);
    EXPECT_EQ(json::parse(readFile(path))["update"]["ftpIntervalSec"], 60);
    EXPECT_EQ(json::parse(readFile(path))["update"]["installOnDownload"], false);

    Config::InspectorSettings inspector = config.inspector();
    inspector.logFtpMode = "passive";
    config.setInspector(inspector);
    EXPECT_EQ(signals, (std::vector<std::string>{"update", "inspector"}));
    EXPECT_EQ(json::parse(readFile(path))["inspector"]["logFtpMode"], "passive");
    EXPECT_EQ(config.inspector(), inspector);
}

TEST_F(ConfigTest, TextThatBreaksTheFileIsRefused)
{
    Config config(path);
    watch(config);
    const std::string before = readFile(path);

    Config::UpdateSettings update = config.update();
    update.ftpUrl = "{not json";
    testing::internal::CaptureStderr();
    config.setUpdate(update);
    Config::InspectorSettings inspector = config.inspector();
    inspector.logUploadUrl = "{\"a\":";
    config.setInspector(inspector);
    Config::ClockSettings clock;
    clock.addSource(0, "{gps.host");
    config.setClock(clock);
    config.set("mqtt/url", Variant("{x"));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_NE(log.find("[Config] ERROR: Update settings refused : [json.exception.parse_error.101]"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[Config] ERROR: Inspector settings refused : "), std::string::npos) << log;
    EXPECT_NE(log.find("[Config] ERROR: Clock settings refused : "), std::string::npos) << log;
    EXPECT_NE(log.find("[Config] ERROR: Setting mqtt/url refused : "), std::string::npos) << log;
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(config.update().ftpUrl, "");
    EXPECT_EQ(config.mqtt().url, "localhost:1883");
    EXPECT_EQ(readFile(path), before);

    // Everything still works afterwards.
    EXPECT_EQ(config.toJson(), json::parse(before));
    update.ftpUrl = "ftp://host/";
    config.setUpdate(update);
    EXPECT_EQ(signals, std::vector<std::string>{"update"});
    EXPECT_EQ(json::parse(readFile(path))["update"]["ftpUrl"], "ftp://host/");
}

// A change that cannot be saved (here the file's name leaves no room for the
// temporary that every save writes first, as a full disk would refuse it)
// is refused whole: the settings still read as the file holds them, and no
// section signal goes out.
TEST_F(ConfigTest, ChangesThatCannotBeSavedChangeNothing)
{
    path = tempPath(std::string(245, 'c') + ".conf");
    writeFile(path, kDefaults);
    Config config(path);
    watch(config);
    const std::string before = readFile(path);

    Config::UpdateSettings update = config.update();
    update.ftpIntervalSec = 60;
    Config::InspectorSettings inspector = config.inspector();
    inspector.logFtpMode = "passive";
    Config::ClockSettings clock;
    clock.syncSec = 30;
    clock.addSource(0, "ntp");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config.setUpdate(update));
    EXPECT_FALSE(config.setInspector(inspector));
    EXPECT_FALSE(config.setClock(clock));
    std::string refusal;
    try {
        config.setJson(json{{"mqtt", {{"url", "other:1883"}}}, {"update", {{"ftpMode", "active"}}}});
    } catch (const std::runtime_error& e) {
        refusal = e.what();
    }
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(refusal, "Configuration not saved : File name too long");
    for (const std::string what : {"Update", "Inspector", "Clock"}) {
        const std::string line =
            "[Config] ERROR: " + what + " settings not saved, nothing changed : File name too long";
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(config.toJson(), json::parse(before));
    EXPECT_EQ(readFile(path), before);
    // Equal settings need no save, so they are no failure.
    EXPECT_TRUE(config.setUpdate(config.update()));
}

TEST_F(ConfigTest, SetJsonReplacesSectionsWhole)
{
    Config config(path);
    watch(config);

    config.setJson(json::parse(R"({"mqtt": {"url": "other:1883"}})"));
    EXPECT_EQ(signals, std::vector<std::string>{"mqtt"});
    EXPECT_EQ(lastMqtt.url, "other:1883");
    EXPECT_EQ(lastMqtt.base, "");
    EXPECT_EQ(lastMqtt.keepAliveSec, 0);
    EXPECT_EQ(json::parse(readFile(path))["mqtt"], json::parse(R"({"url": "other:1883"})"));

    signals.clear();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    config.setJson(json::parse(R"({"mqtt": {"url": "other:1883"}})"));
    EXPECT_TRUE(signals.empty());
    EXPECT_NE(::access(path.c_str(), F_OK), 0);

    // Signals go in section order, whatever the request's order.
    config.setJson(json::parse(R"({"update": {"ftpMode": "active"}, "mqtt": {"url": "third"}})"));
    EXPECT_EQ(signals, (std::vector<std::string>{"mqtt", "update"}));
    EXPECT_EQ(config.update().ftpMode, "active");
    EXPECT_EQ(config.update().ftpIntervalSec, 0);

    // A member named below a section removes that key and signals the section.
    signals.clear();
    config.setJson(json::parse(R"({"mqtt/url": "plain"})"));
    EXPECT_EQ(signals, std::vector<std::string>{"mqtt"});
    EXPECT_EQ(config.get("mqtt/url"), Variant());

    // Text holding a JSON object is stored as that object; "{}" stores nothing.
    signals.clear();
    config.setJson(json::parse(R"({"device": {"url": "{\"host\":\"h\"}", "password": "{}"}})"));
    EXPECT_EQ(signals, std::vector<std::string>{"device"});
    EXPECT_EQ(config.get("device/url/host"), Variant("h"));
    EXPECT_EQ(config.get("device/password"), Variant());

    // "*" is a name, not a pattern: nothing else goes.
    signals.clear();
    config.setJson(json::parse(R"({"*": null})"));
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(config.update().ftpMode, "active");
}

TEST_F(ConfigTest, SetJsonRefusesWholeRequestsThatCannotBeWritten)
{
    Config config(path);
    watch(config);
    const std::string before = readFile(path);

    const std::vector<std::string> requests = {
        R"({"mqtt": {"url": "changed"}, "update": {"ftpUrl": "{bad"}})",
        R"({"mqtt": {"url": "changed"}, "a": {"4000000000": 1}})",
        R"({"mqtt": {"url": "changed"}, "mqtt/url/x": {"y": 1}})",
        R"({"mqtt": {"url": "changed"}, "clock": {"sources": {"-1": "ntp"}}})",
    };
    for (const auto& request : requests) {
        // CPU time, which a busy machine does not stretch.
        const double started = testsupport::threadCpuSeconds();
        testing::internal::CaptureStderr();
        EXPECT_THROW(config.setJson(json::parse(request)), json::exception) << request;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_LT(testsupport::threadCpuSeconds() - started, 2.0);
        EXPECT_NE(log.find("[Config] ERROR: Configuration refused : [json.exception."), std::string::npos) << log;
        EXPECT_EQ(log.find("Setting configuration item"), std::string::npos) << log;
    }
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(config.mqtt().url, "localhost:1883");
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(config.toJson(), json::parse(before));
}

TEST_F(ConfigTest, ClockSources)
{
    writeFile(path, R"({"clock": {"syncSec": 30, "sources": ["ntp", "xyz", "tb"]}})");
    Config config(path);
    watch(config);
    Config::ClockSettings clock = config.clock();
    EXPECT_EQ(clock.syncSec, 30);
    ASSERT_EQ(clock.sources.size(), 2u);
    EXPECT_EQ(clock.sources.at(0).source, "ntp");
    EXPECT_EQ(clock.sources.at(2).source, "tb");
    EXPECT_EQ(clock.findSource("tb").priority, 2);
    EXPECT_EQ(clock.findSource("tb").source, "tb");
    EXPECT_EQ(clock.findSource("gps").priority, -1);
    EXPECT_EQ(clock.findSource("gps").source, "");

    struct Case
    {
        std::string source;
        std::string type;
    };
    for (const Case& c : std::vector<Case>{{"mqtt://gps:1883/time", "gps"}, {"gps.local", "gps"}, {"ntp", "ntp"},
                                           {"tb", "tb"}, {"thingsboard", "tb"}, {"NTP", ""}, {"", ""}}) {
        Config::_CS cs;
        cs.priority = 0;
        cs.source = c.source;
        EXPECT_EQ(cs.type(), c.type) << c.source;
        EXPECT_EQ(cs.valid(), !c.type.empty()) << c.source;
    }

    Config::ClockSettings next;
    next.syncSec = 60;
    next.addSource(0, "gps://host:1883/t");
    next.addSource(2, "ntp");
    next.addSource(-1, "tb");
    next.addSource(1, "nothing");
    EXPECT_EQ(next.sources.size(), 2u);
    config.setClock(next);
    EXPECT_EQ(signals, std::vector<std::string>{"clock"});
    EXPECT_EQ(lastClock.sources.size(), 2u);
    EXPECT_EQ(json::parse(readFile(path))["clock"],
              json::parse(R"({"syncSec": 60, "sources": ["gps://host:1883/t", "ntp"]})"));
    // Within the run the priorities stay; after a restart the order does.
    EXPECT_EQ(config.clock().sources.at(2).source, "ntp");
    EXPECT_EQ(config.clock().toString(), std::string(55, '-') + "\n Clock Settings\n" + std::string(55, '-') +
                                             "\n syncSec  : 60\n sources  : 2\n   - [0] gps://host:1883/t\n"
                                             "   - [2] ntp\n" +
                                             std::string(55, '-'));
    Config restarted(path);
    EXPECT_EQ(restarted.clock().sources.at(1).source, "ntp");

    // A lone source keeps its priority too.
    Config::ClockSettings lone;
    lone.addSource(2, "tb");
    config.setClock(lone);
    ASSERT_EQ(config.clock().sources.size(), 1u);
    EXPECT_EQ(config.clock().findSource("tb").priority, 2);
}

TEST_F(ConfigTest, DeviceUuid)
{
    struct Case
    {
        std::string setting;
        std::string uuid;
    };
    const std::vector<Case> cases = {
        {"$(echo abc)", "abc"},
        {"x$(echo abc)y", "abc"},
        {"$(printf '  spaced\\n\\n')", "spaced"},
        {"$(echo a) b)", ""},
        {"$(echo open", "open"},
        {"plain-id", "plain-id"},
        {"NULL", ""},
        {"null", ""},
        {"$(echo null)", ""},
        {"$(false)", ""},
        // Only a command that ran to a normal end gives an id, and only from
        // what it printed on standard output, up to a few KiB.
        {"$(echo id; exit 3)", ""},
        {"$(echo id; echo complaint >&2)", "id"},
        {"$(head -c 4096 /dev/zero | tr '\\0' a)", std::string(4096, 'a')},
        {"$(head -c 100000 /dev/zero | tr '\\0' a)", ""},
    };
    Config config(path);
    for (const auto& c : cases) {
        config.set("device/deviceUuid", Variant(c.setting));
        EXPECT_EQ(config.loadDeviceUuid(), c.uuid) << c.setting;
        EXPECT_EQ(config.device().deviceUuid, c.setting);
    }

    // An empty result is tried again; a good one is kept for good.
    const std::string counter = tempPath("runs");
    config.set("device/deviceUuid", Variant("$(echo run >> " + counter + "; echo null)"));
    EXPECT_EQ(config.deviceUuid(), "");
    EXPECT_EQ(config.deviceUuid(), "");
    EXPECT_EQ(readFile(counter), "run\nrun\n");
    config.set("device/deviceUuid", Variant("$(echo run >> " + counter + "; echo id-1)"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(config.deviceUuid(), "id-1");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Config] Executing command : echo run >> " + counter + "; echo id-1"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[Config] Result : id-1"), std::string::npos) << log;
    config.set("device/deviceUuid", Variant("other"));
    EXPECT_EQ(config.deviceUuid(), "id-1");
    EXPECT_EQ(readFile(counter), "run\nrun\nrun\n");
}

// The server link waits for the id: a command that hangs is given up after
// seconds, and the next caller tries again.
TEST_F(ConfigTest, HungDeviceUuidCommandIsGivenUp)
{
    Config config(path);
    config.set("device/deviceUuid", Variant("$(sleep 30; echo id-late)"));
    {
        testsupport::LimitWatch watch("device UUID command", std::chrono::seconds(10), "command that hangs");
        EXPECT_EQ(config.deviceUuid(), "");
        EXPECT_GE(watch.elapsed(), 9.0);
    }
    config.set("device/deviceUuid", Variant("$(echo id-2)"));
    EXPECT_EQ(config.deviceUuid(), "id-2");
}

TEST_F(ConfigTest, SectionTexts)
{
    Config config(path);
    const std::string rule(55, '-');
    EXPECT_EQ(config.update().toString(),
              rule + "\n Update Settings\n" + rule +
                  "\n storage             : ./storage\n staging             : /dev/shm\n ftpUrl              : \n"
                  " ftpMode             : auto\n ftpIntervalSec      : 1800\n ftpTimeoutSec       : 300\n"
                  " allowDowngrade      : no\n installOnDownload   : no\n rebootAfterUpdate   : no\n"
                  " downloadIntervalMin : 0\n downloadMaxRetries  : 0\n" +
                  rule);
    EXPECT_EQ(config.inspector().toString(),
              rule + "\n Inspector Settings\n" + rule +
                  "\n storage                  : ./storage\n staging                  : /dev/shm\n"
                  " statsUpdateIntervalSec   : 60\n netstatUpdateIntervalSec : 60\n"
                  " ntpUpdateIntervalSec     : 0\n logUploadIntervalHours   : 1\n"
                  " logUploadSplitHours      : 1\n logUploadLevel           : 7\n"
                  " logUploadUrl             : \n logFtpMode               : auto\n" +
                  rule);
}

// A section text is logged as it is: each address in it is masked on its
// own, so an address without a scheme keeps its password hidden beside a
// text that holds "://", which would make a mask of the whole text read it
// as none (and without one, such a mask reads the whole text as one address
// and hides the lines before it).
TEST_F(ConfigTest, SectionTextsHideThePasswordOfEachAddress)
{
    struct Row
    {
        const char* key;
        const char* value;
        const char* besideKey;
        const char* besideValue;
        const char* shown;
    } rows[] = {
        {"update/ftpUrl", "kel:secret@files/in", "update/storage", "./storage", " ftpUrl              : kel:****@files/in"},
        {"update/ftpUrl", "kel:secret@files/in", "update/storage", "file:///data/kelmon",
         " ftpUrl              : kel:****@files/in"},
        {"update/ftpUrl", "ftp://kel:secret@files/in", "update/staging", "/dev/shm",
         " ftpUrl              : ftp://kel:****@files/in"},
        {"inspector/logUploadUrl", "kel:secret@h:21/logs", "inspector/staging", "file:///run/kelmon",
         " logUploadUrl             : kel:****@h:21/logs"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " = " + r.value + ", " + r.besideKey + " = " + r.besideValue);
        Config config(path);
        config.set(r.key, Variant(r.value));
        config.set(r.besideKey, Variant(r.besideValue));
        const std::string section = std::string(r.key).substr(0, std::string(r.key).find('/'));
        const std::string text = section == "update" ? config.update().toString() : config.inspector().toString();
        EXPECT_NE(text.find(std::string(r.shown) + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_NE(text.find(r.besideValue), std::string::npos) << text;
    }
}

TEST_F(ConfigTest, SignalsGoOutAfterTheLockIsReleased)
{
    Config config(path);
    // A slot rebuilds a component and waits for its thread, which reads the
    // configuration too: while a signal is emitted no lock may be held.
    std::vector<std::future<int>> reads;
    std::vector<std::string> answered;
    auto readElsewhere = [&](const std::string& section) {
        reads.push_back(std::async(std::launch::async, [&config] { return config.update().ftpIntervalSec; }));
        if (reads.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            answered.push_back(section);
    };
    config.updateChanged.connect([&](Config::UpdateSettings) { readElsewhere("update"); });
    config.inspectorChanged.connect([&](Config::InspectorSettings) { readElsewhere("inspector"); });
    config.clockChanged.connect([&](Config::ClockSettings) { readElsewhere("clock"); });
    config.mqttChanged.connect([&](Config::MqttSettings) { readElsewhere("mqtt"); });

    Config::UpdateSettings update = config.update();
    update.ftpIntervalSec = 5;
    config.setUpdate(update);
    Config::InspectorSettings inspector = config.inspector();
    inspector.logUploadLevel = 3;
    config.setInspector(inspector);
    Config::ClockSettings clock;
    clock.addSource(0, "ntp");
    config.setClock(clock);
    config.setJson({{"mqtt", {{"url", "elsewhere"}}}});
    for (auto& read : reads)
        read.wait();
    EXPECT_EQ(answered, (std::vector<std::string>{"update", "inspector", "clock", "mqtt"}));
}

TEST_F(ConfigTest, ConcurrentReadersAndWriters)
{
    Config config(path);
    Log::setLevel(Log::Error);
    // Slots read the configuration again on the emitting thread.
    std::atomic<int> slotReads{0};
    config.updateChanged.connect([&](Config::UpdateSettings) { slotReads += config.update().ftpIntervalSec >= 0; });
    config.mqttChanged.connect([&](Config::MqttSettings) { slotReads += !config.toJson().is_null(); });
    config.set("device/deviceUuid", Variant("$(echo concurrent)"));

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            Config::UpdateSettings update = config.update();
            update.ftpIntervalSec = i % 100;
            config.setUpdate(update);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            Config::InspectorSettings inspector = config.inspector();
            inspector.statsUpdateIntervalSec = 1 + i % 50;
            config.setInspector(inspector);
            Config::ClockSettings clock;
            clock.addSource(i % 3, "ntp");
            config.setClock(clock);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i)
            config.setJson({{"mqtt", {{"url", "host" + std::to_string(i % 10)}}}});
    });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!stop) {
                EXPECT_GE(config.inspector().statsUpdateIntervalSec, 0);
                EXPECT_LE(config.clock().sources.size(), 1u);
                EXPECT_TRUE(config.toJson().is_object());
                EXPECT_EQ(config.deviceUuid(), "concurrent");
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& t : threads)
        t.join();

    EXPECT_GT(slotReads.load(), 0);
    // The file on disk is whole and matches memory.
    EXPECT_EQ(json::parse(readFile(path)), config.toJson());
}

// A configuration nested deeper than any configuration could be is a file
// that does not parse: without the limit, 50,000 nested arrays overflowed the
// stack and 40,000 made an allocation failure escape the constructor. Each
// file is loaded in a child, which a crash or a runaway allocation ends
// instead of the test.
// Within the depth limit, but every leaf repeats 250 names of 100
// characters: about 70 KB that would flatten to half a gigabyte of keys.
std::string longNamesOverALongArray()
{
    std::string text = R"({"mqtt":)";
    for (int level = 0; level < 250; ++level)
        text += "{\"" + std::string(100, static_cast<char>('a' + level % 26)) + "\":";
    text += "[0";
    for (int i = 1; i < 20000; ++i)
        text += ",0";
    text += "]" + std::string(250, '}') + "}";
    return text;
}

TEST(ConfigBounds, DeeplyNestedFilesGiveTheDefaults)
{
    using testsupport::nestedArrays;
    struct Case
    {
        const char* what;
        std::string content;
        std::string logLine;
        bool rewritten;   // replaced with the defaults, or kept for whoever wrote it to mend
    };
    const std::string unparsed = "[Config] ERROR: Invalid JSON format : [json.exception.parse_error.101]";
    const Case cases[] = {
        {"100 KB of nested arrays", nestedArrays(50000), unparsed, true},
        {"80 KB of nested arrays", nestedArrays(40000), unparsed, true},
        {"nested arrays in a section", R"({"mqtt":)" + nestedArrays(40000) + "}", unparsed, true},
        {"nested JSON in a setting's text", json{{"mqtt", {{"url", "{\"a\":" + nestedArrays(40000) + "}"}}}}.dump(),
         "[Config] ERROR: Invalid configuration in ", false},
        {"long names over a long array", longNamesOverALongArray(), "[Config] ERROR: Invalid configuration in ",
         false},
    };
    for (const Case& c : cases) {
        const std::string path = tempPath("deep.conf");
        writeFile(path, c.content);
        const auto outcome = testsupport::runBounded([&path, &c] {
            Config config(path);
            if (config.toJson() != json::parse(kDefaults))
                return 2;
            return (readFile(path) == kDefaults) == c.rewritten ? 0 : 3;
        });
        testsupport::expectBounded(outcome, {10, 300}, c.logLine, c.what);
    }
}
