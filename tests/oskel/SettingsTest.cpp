#include "HostileJson.h"
#include "Log.h"
#include "Settings.h"
#include "String.h"
#include "TestSupport.h"
#include "VariantMap.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using testsupport::readFile;
using testsupport::tempPath;
using testsupport::writeFile;

void PrintTo(const Variant& value, std::ostream* os)
{
    *os << "Variant(\"" << value.toString() << "\", " << static_cast<int>(value.type()) << ")";
}

namespace {

class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("kelmon-test", true, false);
        Log::setLevel(Log::Debug);
        store.changed.connect([this](const std::string& key) { changes.push_back(key); });
    }

    // Runs action in a child process whose files may not grow past limit
    // bytes, as on a full disk; returns what action returned.
    static bool withFileSizeLimit(rlim_t limit, const std::function<bool()>& action)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &rl);
            ::_exit(action() ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    }

    static std::vector<std::string> folderEntries(const std::string& folder)
    {
        std::vector<std::string> names;
        DIR* dir = ::opendir(folder.c_str());
        while (dirent* entry = dir ? ::readdir(dir) : nullptr)
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        if (dir)
            ::closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    void fillSample()
    {
        store.set("mqtt/url", Variant("localhost:1883"));
        store.set("mqtt/keepAliveSec", Variant(60));
        store.set("update/allowDowngrade", Variant(false));
        store.set("clock/sources/0", Variant("ntp"));
        store.set("clock/sources/1", Variant("tb"));
        changes.clear();
    }

    SettingStore store;
    std::vector<std::string> changes;
};

const char* kSampleJson = "{\n"
                          "    \"clock\": {\n"
                          "        \"sources\": [\n"
                          "            \"ntp\",\n"
                          "            \"tb\"\n"
                          "        ]\n"
                          "    },\n"
                          "    \"mqtt\": {\n"
                          "        \"keepAliveSec\": 60,\n"
                          "        \"url\": \"localhost:1883\"\n"
                          "    },\n"
                          "    \"update\": {\n"
                          "        \"allowDowngrade\": false\n"
                          "    }\n"
                          "}";

} // namespace

TEST_F(SettingsTest, SetEmitsOnlyRealChanges)
{
    store.set("a", Variant(1));
    store.set("a", Variant(1));
    store.set("a", Variant("1", Variant::TypeUInt));
    store.set("b", Variant());
    EXPECT_EQ(changes, (std::vector<std::string>{"a", "a", "b"}));

    store.set("mqtt/base", Variant("keep"));
    store.set("mqtt/port", Variant("1", Variant::TypeUInt));
    changes.clear();
    store.set("mqtt", Variant(VariantMap().fromJson(json::parse(R"({"url":"x","port":1})"))));
    EXPECT_EQ(changes, std::vector<std::string>{"mqtt/url"});
    EXPECT_EQ(store.get("mqtt/base"), Variant("keep"));
    EXPECT_EQ(store.get("mqtt/url"), Variant("x"));

    changes.clear();
    store.set("mqtt", Variant(VariantMap()));
    EXPECT_TRUE(changes.empty());
}

TEST_F(SettingsTest, GetAndErase)
{
    store.set("a", Variant("top"));
    store.set("a/b", Variant(2));
    store.set("ab", Variant(3));
    store.set("clock/sources/0", Variant("ntp"));
    store.set("clock/sources/1", Variant("tb"));
    store.set("x/y", Variant("z"));
    changes.clear();

    EXPECT_EQ(store.get("a"), Variant("top"));
    EXPECT_EQ(store.get("missing"), Variant());
    EXPECT_EQ(store.get("clock").toString(), R"({"sources":["ntp","tb"]})");
    // A sub-tree's keys are relative to the whole key asked for.
    EXPECT_EQ(store.get("clock/sources").toMap().keys(), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(store.get("clock/sources").toString(), R"(["ntp","tb"])");

    store.erase("a");
    EXPECT_EQ(store.get("a"), Variant());
    EXPECT_EQ(store.get("ab"), Variant(3));
    // A wildcard is no wildcard here: nothing is named "*".
    store.erase("*");
    store.erase("x/*");
    EXPECT_EQ(store.get("x/y"), Variant("z"));
    EXPECT_EQ(store.get("clock/sources/1"), Variant("tb"));
    EXPECT_TRUE(changes.empty());
}

TEST_F(SettingsTest, ComposesJson)
{
    EXPECT_TRUE(store.toJson().is_null());

    store.set("l/0", Variant("a"));
    store.set("l/2", Variant("c"));
    for (int i = 0; i < 12; ++i)
        store.set("big/" + std::to_string(i), Variant(i));
    store.set("m/0/x", Variant(true));
    store.set("s", Variant("{\"p\":[1]}"));
    json big = json::array();
    for (int i = 0; i < 12; ++i)
        big.push_back(i);
    // Gaps close up; more than ten elements keep their index order; an index
    // in the middle of a key is a member name.
    EXPECT_EQ(store.toJson(), json({{"big", big}, {"l", {"a", "c"}}, {"m", {{"0", {{"x", true}}}}}, {"s", {{"p", {1}}}}}));

    struct Case
    {
        std::vector<std::pair<std::string, Variant>> settings;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"a", Variant("x")}, {"a/b", Variant(1)}},
         "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
        {{{"a/0", Variant("x")}, {"a/x", Variant(1)}},
         "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {{{"a/b", Variant(1)}, {"a/b/c", Variant(1)}},
         "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
        {{{"a/b", Variant("x")}, {"a/b/0", Variant(1)}}, "[json.exception.type_error.308] cannot use push_back() with string"},
        {{{"a/b/+c", Variant("x")}, {"a/b/0", Variant(1)}}, "[json.exception.type_error.308] cannot use push_back() with object"},
    };
    for (const auto& c : cases) {
        SettingStore clash;
        for (const auto& entry : c.settings)
            clash.set(entry.first, entry.second);
        try {
            clash.toJson();
            ADD_FAILURE() << "no type_error for " << c.message;
        } catch (const json::type_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(SettingsTest, JsonFileRoundTrip)
{
    fillSample();
    const std::string path = tempPath("settings.json");
    ASSERT_TRUE(store.save(path, SettingStore::FileJSON));
    EXPECT_EQ(readFile(path), kSampleJson);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Settings carry passwords: a new file is its owner's only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing file keeps its mode.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(store.save(path, SettingStore::FileAuto));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(folderEntries(testsupport::tempDir()),
              (std::vector<std::string>{"etc", "fakes", "home", "scratch", "settings.json"}));

    SettingStore loaded;
    std::vector<std::string> loadedKeys;
    loaded.changed.connect([&](const std::string& key) { loadedKeys.push_back(key); });
    loaded.set("stale", Variant(1));
    loadedKeys.clear();
    ASSERT_TRUE(loaded.load(path, SettingStore::FileJSON));
    EXPECT_EQ(loadedKeys, (std::vector<std::string>{"clock/sources/0", "clock/sources/1", "mqtt/keepAliveSec",
                                                    "mqtt/url", "update/allowDowngrade"}));
    EXPECT_EQ(loaded.get("stale"), Variant());
    EXPECT_EQ(loaded.get("mqtt/keepAliveSec"), Variant("60", Variant::TypeUInt));
    EXPECT_EQ(loaded.toJson(), store.toJson());

    SettingStore empty;
    ASSERT_TRUE(empty.save(tempPath("empty.json"), SettingStore::FileJSON));
    EXPECT_EQ(readFile(tempPath("empty.json")), "null");

    // Only the first value of a file counts.
    writeFile(tempPath("trailing.json"), "{\"a\":1} trailing words");
    ASSERT_TRUE(loaded.load(tempPath("trailing.json"), SettingStore::FileAuto));
    EXPECT_EQ(loaded.get("a"), Variant("1", Variant::TypeUInt));
}

TEST_F(SettingsTest, FileTypeFromName)
{
    fillSample();
    EXPECT_TRUE(store.save(tempPath("settings.db"), SettingStore::FileAuto));
    EXPECT_TRUE(store.save(tempPath("x.sqlite3"), SettingStore::FileAuto));
    EXPECT_TRUE(store.save(tempPath("x.json"), SettingStore::FileAuto));
    EXPECT_EQ(readFile(tempPath("x.json")), kSampleJson);
    EXPECT_EQ(readFile(tempPath("settings.db")).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(readFile(tempPath("x.sqlite3")).substr(0, 15), "SQLite format 3");
    EXPECT_FALSE(store.save(tempPath("x.conf"), SettingStore::FileAuto));
    EXPECT_FALSE(store.save(tempPath("noext"), SettingStore::FileAuto));
    EXPECT_FALSE(store.save(tempPath("x.json"), static_cast<SettingStore::FileType>(7)));
    EXPECT_NE(::access(tempPath("x.conf").c_str(), F_OK), 0);
    EXPECT_NE(::access(tempPath("noext").c_str(), F_OK), 0);

    SettingStore loaded;
    EXPECT_TRUE(loaded.load(tempPath("settings.db"), SettingStore::FileAuto));
    EXPECT_EQ(loaded.toJson(), store.toJson());
    EXPECT_FALSE(loaded.load(tempPath("x.conf"), SettingStore::FileAuto));
}

TEST_F(SettingsTest, FailedJsonSaveKeepsTheOldFile)
{
    const std::string path = tempPath("settings.json");
    writeFile(path, "{\"old\": true}");

    // Disk full halfway through: the old bytes stay and no temporary is left.
    for (int i = 0; i < 200; ++i)
        store.set(String::format("section/key%03d", i), Variant(std::string(100, 'v')));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(withFileSizeLimit(4096, [&] { return store.save(path, SettingStore::FileJSON); }));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(path), "{\"old\": true}");
    EXPECT_EQ(folderEntries(testsupport::tempDir()),
              (std::vector<std::string>{"etc", "fakes", "home", "scratch", "settings.json"}));

    // A folder that cannot exist, because its parent is a regular file.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store.save(path + "/inner.json", SettingStore::FileJSON));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Settings] saveJSON(): could not open file '" + path + "/inner.json': Not a directory."),
              std::string::npos)
        << log;

    // A value that does not compose: the error reaches the caller, the file
    // is not touched.
    store.set("bad", Variant("{not json"));
    EXPECT_THROW(store.save(path, SettingStore::FileJSON), json::parse_error);
    EXPECT_EQ(readFile(path), "{\"old\": true}");
}

TEST_F(SettingsTest, FailedJsonLoadKeepsTheSettings)
{
    fillSample();
    const json before = store.toJson();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store.load(tempPath("missing.json"), SettingStore::FileJSON));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Settings] loadJSON(): could not open file '" + tempPath("missing.json") + "'."),
              std::string::npos)
        << log;

    for (const char* text : {"", "{bad", "{\"a\":1"}) {
        writeFile(tempPath("bad.json"), text);
        EXPECT_THROW(store.load(tempPath("bad.json"), SettingStore::FileJSON), json::parse_error) << text;
    }
    EXPECT_EQ(store.toJson(), before);
    EXPECT_TRUE(changes.empty());
}

TEST_F(SettingsTest, SqliteRoundTripKeepsTypes)
{
    const std::vector<std::pair<std::string, Variant>> values = {
        {"invalid", Variant("raw", Variant::TypeInvalid)}, {"string", Variant("text")},
        {"int", Variant(-5)},                              {"uint", Variant("7", Variant::TypeUInt)},
        {"double", Variant("0.25", Variant::TypeDouble)},  {"bool", Variant(true)},
    };
    for (const auto& v : values)
        store.set(v.first, v.second);
    const std::string path = tempPath("settings.db");
    ASSERT_TRUE(store.save(path, SettingStore::FileSQLite));
    // Saving again replaces the table.
    store.set("string", Variant("second"));
    ASSERT_TRUE(store.save(path, SettingStore::FileSQLite));

    {
        SQLite::Database db(path);
        EXPECT_EQ(db.execAndGet("SELECT type FROM settings WHERE key = 'double'").getInt(), 4);
        EXPECT_EQ(db.execAndGet("SELECT value FROM settings WHERE key = 'bool'").getString(), "true");
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM settings").getInt(), 6);
    }

    SettingStore loaded;
    std::vector<std::string> loadedKeys;
    loaded.changed.connect([&](const std::string& key) { loadedKeys.push_back(key); });
    loaded.set("other", Variant("kept"));
    loadedKeys.clear();
    ASSERT_TRUE(loaded.load(path, SettingStore::FileSQLite));
    EXPECT_TRUE(loadedKeys.empty());
    EXPECT_EQ(loaded.get("other"), Variant("kept"));
    for (const auto& v : values) {
        if (v.first != "string") {
            EXPECT_EQ(loaded.get(v.first), v.second) << v.first;
        }
    }
    EXPECT_EQ(loaded.get("string"), Variant("second"));
}

TEST_F(SettingsTest, SqliteErrorsAreReportedAndKeepTheData)
{
    const std::string path = tempPath("settings.db");
    fillSample();
    ASSERT_TRUE(store.save(path, SettingStore::FileSQLite));

    // No settings table.
    {
        SQLite::Database db(tempPath("other.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE x (a)");
    }
    SettingStore loaded;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loaded.load(tempPath("other.db"), SettingStore::FileSQLite));
    EXPECT_FALSE(loaded.load(tempPath("missing.db"), SettingStore::FileSQLite));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Settings] loadSQLite(): no such table: settings"), std::string::npos) << log;
    EXPECT_NE(log.find("[Settings] loadSQLite(): unable to open database file"), std::string::npos) << log;
    EXPECT_TRUE(loaded.toJson().is_null());

    // Unknown type codes are skipped, the other rows load.
    {
        SQLite::Database db(tempPath("other.db"), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
        db.exec("INSERT INTO settings VALUES ('good', '1', 2), ('bad', 'x', 99), ('neg', 'y', -1), (NULL, NULL, 1)");
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loaded.load(tempPath("other.db"), SettingStore::FileSQLite));
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("setting 'bad' has the unknown type 99"), std::string::npos) << log;
    EXPECT_EQ(loaded.get("good"), Variant(1));
    EXPECT_EQ(loaded.get("bad"), Variant());
    EXPECT_EQ(loaded.get(""), Variant(""));

    // A database locked by another writer: save and load fail, the table stays.
    store.set("mqtt/url", Variant("changed"));
    {
        SQLite::Database other(path, SQLite::OPEN_READWRITE);
        other.exec("BEGIN EXCLUSIVE");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(store.save(path, SettingStore::FileSQLite));
        EXPECT_FALSE(loaded.load(path, SettingStore::FileSQLite));
        log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[Settings] saveSQLite(): database is locked"), std::string::npos) << log;
        EXPECT_NE(log.find("[Settings] loadSQLite(): database is locked"), std::string::npos) << log;
        other.exec("ROLLBACK");
    }
    SettingStore check;
    ASSERT_TRUE(check.load(path, SettingStore::FileSQLite));
    EXPECT_EQ(check.get("mqtt/url"), Variant("localhost:1883"));

    // The disk fills up while the new rows go in: the old table survives.
    const off_t size = static_cast<off_t>(readFile(path).size());
    for (int i = 0; i < 200; ++i)
        store.set(String::format("bulk/key%03d", i), Variant(std::string(1000, 'v')));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(withFileSizeLimit(static_cast<rlim_t>(size) * 3, [&] { return store.save(path, SettingStore::FileSQLite); }));
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Settings] saveSQLite(): "), std::string::npos) << log;
    SettingStore after;
    ASSERT_TRUE(after.load(path, SettingStore::FileSQLite));
    EXPECT_EQ(after.get("mqtt/url"), Variant("localhost:1883"));
    EXPECT_EQ(after.get("clock/sources/1"), Variant("tb"));
}

TEST_F(SettingsTest, PrintsATable)
{
    store.set("a", Variant("1"));
    store.set("a-much-longer-key", Variant("value"));
    testing::internal::CaptureStderr();
    store.print();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string rule = "+" + std::string(19, '-') + "+" + std::string(12, '-') + "+";
    for (const std::string& line :
         {rule, std::string("| SETTING           | VALUE      |"), std::string("| a                 : 1          |"),
          std::string("| a-much-longer-key : value      |")})
        EXPECT_NE(log.find("[Settings] " + line), std::string::npos) << line << "\n" << log;

    SettingStore small;
    small.set("k", Variant("v"));
    testing::internal::CaptureStderr();
    small.print();
    const std::string smallLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(smallLog.find("[Settings] +------------+------------+\n"), std::string::npos) << smallLog;

    // One long value from a file does not widen every row: cells are cut.
    SettingStore wide;
    for (int i = 0; i < 100; ++i)
        wide.set("k" + std::to_string(i), Variant("v"));
    wide.set("long", Variant(std::string(100000, 'x')));
    testing::internal::CaptureStderr();
    wide.print();
    const std::string wideLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(wideLog.find("| long       : xxxx"), std::string::npos) << wideLog.substr(0, 2000);
    EXPECT_LT(wideLog.size(), 64u * 1024) << wideLog.substr(0, 2000);
}

// A settings file nested deeper than any settings could be does not parse:
// without the limit, 50,000 nested arrays overflowed the stack. Each file is
// loaded in a child, which a crash or a runaway allocation ends instead of
// the test; the store keeps what it held.
TEST(SettingsBounds, DeeplyNestedFilesDoNotParse)
{
    using testsupport::nestedArrays;
    struct Case
    {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"100 KB of nested arrays", nestedArrays(50000)},
        {"80 KB of nested arrays", nestedArrays(40000)},
        {"nested arrays in a member", R"({"a":)" + nestedArrays(40000) + "}"},
        {"nested objects", std::string(40000, '{') + std::string(40000, '}')},
    };
    for (const Case& c : cases) {
        const std::string path = tempPath("deep.json");
        writeFile(path, c.content);
        const auto outcome = testsupport::runBounded([&path] {
            SettingStore store;
            store.set("kept", Variant(1));
            try {
                store.load(path, SettingStore::FileJSON);
                return 2;
            } catch (const json::parse_error& e) {
                if (std::string(e.what()).find("nested deeper than 256 levels") == std::string::npos)
                    return 3;
            }
            return store.toJson() == json{{"kept", 1}} ? 0 : 4;
        });
        testsupport::expectBounded(outcome, {10, 300}, "", c.what);
    }

    // A setting's text that holds JSON is parsed with the same limit when the
    // settings are composed.
    const std::string path = tempPath("deep-text.json");
    writeFile(path, json{{"a", "{\"b\":" + nestedArrays(40000) + "}"}}.dump());
    const auto outcome = testsupport::runBounded([&path] {
        SettingStore store;
        if (!store.load(path, SettingStore::FileJSON))
            return 2;
        try {
            store.toJson();
        } catch (const json::parse_error&) {
            return 0;
        }
        return 3;
    });
    testsupport::expectBounded(outcome, {10, 300}, "", "nested JSON in a setting's text");
}
