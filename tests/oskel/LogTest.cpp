#include "Log.h"
#include "Logger.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

// Without a system log daemon, LOG_CONS sends every line to /dev/console.
// The child gets a mount namespace of its own with /dev/null over the
// console, so the test does not write to the machine's console; when that
// is not allowed here, the lines reach the console and nothing else changes.
void keepOffTheConsole()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    ::mount("/dev/null", "/dev/console", nullptr, MS_BIND, nullptr);
}

// Runs body in a child process whose standard error goes to a file, and
// returns that file's lines. The log's state (openlog, mask, start time) is
// process-wide, so each scenario gets a fresh process.
std::vector<std::string> stderrLinesOf(const std::function<void()>& body)
{
    const std::string path = tempPath("child-stderr.txt");
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0)
            ::_exit(3);
        keepOffTheConsole();
        body();
        ::_exit(0);
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The mirror on standard error shows "<ident>: " then the line as logged.
const std::regex kLine(R"(^kelmon: \[([ 0-9]{4}[0-9]\.[0-9]{3})\] (.*)$)");

struct Parsed
{
    double seconds;
    std::string message;
};

std::vector<Parsed> parse(const std::vector<std::string>& lines)
{
    std::vector<Parsed> parsed;
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, kLine)) {
            ADD_FAILURE() << "line not in the log layout: \"" << line << "\"";
            continue;
        }
        parsed.push_back({std::stod(m[1].str()), m[2].str()});
    }
    return parsed;
}

std::vector<std::string> messagesOf(const std::vector<std::string>& lines)
{
    std::vector<std::string> messages;
    for (const Parsed& p : parse(lines))
        messages.push_back(p.message);
    return messages;
}

const char* const ESC = "\x1b";

std::string coloured(const char* colour, const std::string& text)
{
    return std::string(ESC) + colour + text + ESC + "[39m";
}

} // namespace

TEST(Log, LevelSelectsWhatIsWritten)
{
    auto lines = stderrLinesOf([] {
        Log::open("kelmon", true, false);
        for (int level = 0; level <= 5; ++level) {
            Log::setLevel(static_cast<Log::Level>(level));
            Log::error("level %d error", level);
            Log::warning("level %d warning", level);
            Log::info("level %d info", level);
            Log::debug("level %d debug", level);
            // Any other level is written as debug.
            Log::print(static_cast<Log::Level>(7), "level %d other", level);
        }
    });
    struct Row { int level; std::vector<const char*> written; } rows[] = {
        {0, {"error"}},
        {1, {"error", "warning"}},
        {2, {"error", "warning", "info"}},
        {3, {"error", "warning", "info", "debug", "other"}},
        {4, {"error", "warning", "info", "debug", "other"}},
        {5, {"error", "warning", "info", "debug", "other"}},
    };
    std::vector<std::string> expected;
    for (const Row& r : rows)
        for (const char* kind : r.written)
            expected.push_back("level " + std::to_string(r.level) + " " + kind);
    EXPECT_EQ(messagesOf(lines), expected);
}

TEST(Log, PrefixIsSecondsSinceOpen)
{
    auto lines = stderrLinesOf([] {
        Log::open("kelmon", true, false);
        Log::setLevel(Log::Debug);
        Log::info("first");
        ::usleep(20 * 1000);
        Log::info("second");
    });
    auto parsed = parse(lines);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_GE(parsed[0].seconds, 0.0);
    EXPECT_LT(parsed[0].seconds, 5.0);
    EXPECT_GE(parsed[1].seconds - parsed[0].seconds, 0.019);
    // Nine characters for the number: four blanks before "0.xyz".
    EXPECT_EQ(lines[0].substr(0, 14), "kelmon: [    0");
}

TEST(Log, BeforeOpenTheSecondsCountFrom1970)
{
    auto lines = stderrLinesOf([] {
        // The mirror without Log::open, to see a line of a log not yet opened.
        ::openlog("kelmon", LOG_PERROR, LOG_LOCAL1);
        Log::error("early");
    });
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    std::regex wide(R"(^kelmon: \[([0-9]+\.[0-9]{3})\] early$)");
    ASSERT_TRUE(std::regex_match(lines[0], m, wide)) << lines[0];
    EXPECT_NEAR(std::stod(m[1].str()), static_cast<double>(::time(nullptr)), 10.0);
}

TEST(Log, ColoursWrapTheMessageOnly)
{
    auto lines = stderrLinesOf([] {
        Log::open("kelmon", true, true);
        Log::setLevel(static_cast<Log::Level>(4));
        Log::error("e %s", "x");
        Log::warning("w");
        Log::info("i");
        Log::debug("d %d", 3);
        Log::print(static_cast<Log::Level>(7), "other");
        Log::print(Log::Info, std::string("text"));
        Oskel::Core::Logger("Comp").log(Log::Warning, "cw %d", 1);
    });
    EXPECT_EQ(messagesOf(lines), (std::vector<std::string>{
        coloured("[31m", "e x"),
        coloured("[33m", "w"),
        coloured("[39m", "i"),
        coloured("[35m", "d 3"),
        std::string("other") + ESC + "[39m",
        coloured("[39m", "text"),
        coloured("[33m", "[Comp] cw 1"),
    }));
}

TEST(Log, TextIsWrittenLiterally)
{
    auto lines = stderrLinesOf([] {
        Log::open("kelmon", true, false);
        Log::setLevel(Log::Debug);
        Log::print(Log::Warning, std::string("100% sure: %d %s %n"));
        Log::print(Log::Warning, "formatted %d%%", 42);
    });
    EXPECT_EQ(messagesOf(lines), (std::vector<std::string>{"100% sure: %d %s %n", "formatted 42%"}));
}

TEST(Log, ComponentLoggerPrefixesItsName)
{
    auto lines = stderrLinesOf([] {
        Log::open("kelmon", true, false);
        Log::setLevel(Log::Info);
        struct Component : private Oskel::Core::Logger
        {
            Component() : Oskel::Core::Logger("Thingsboard::Client") {}
            void work() const { log(Log::Error, "ERROR: failed : %s (%d)", "reason", 7); }
        };
        Component().work();
        Oskel::Core::Logger("Update::Installer").log(Log::Debug, "filtered out at info");
        // A name taken from configuration must not become a conversion.
        Oskel::Core::Logger("Update::Source::50%s-off").log(Log::Info, "value %d", 5);
    });
    EXPECT_EQ(messagesOf(lines), (std::vector<std::string>{
        "[Thingsboard::Client] ERROR: failed : reason (7)",
        "[Update::Source::50%s-off] value 5",
    }));
}

// A machine without a system log daemon (a container, a fresh root): the
// lines still reach the mirror, each once, and none is written to the
// console, which on a serial console costs far more than the line itself.
// The child's /dev is a fresh one without the log socket, its console a
// plain file that shows what was written to it.
// Without a system log socket a line costs no connection attempt and, when
// the log is mirrored, no console write; without a mirror the console still
// gets every line, as the C library's fallback gave it.
TEST(Log, WithoutASystemLogLinesGoToTheMirrorOrTheConsole)
{
    const int count = 2000;
    for (const bool mirrored : {true, false}) {
        SCOPED_TRACE(mirrored ? "mirrored" : "not mirrored");
        const std::string outcome = tempPath("console-text");
        auto lines = stderrLinesOf([&outcome, mirrored] {
            // Only in a mount namespace of the child's own, kept from the
            // machine's: the machine's /dev stays as it is.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
                writeFile(outcome, "not allowed here");
                return;
            }
            const int console = ::open("/dev/console", O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (console < 0)
                ::_exit(4);
            ::close(console);
            Log::open("kelmon", mirrored, false);
            Log::setLevel(Log::Info);
            for (int i = 0; i < count; ++i) {
                Log::info("line %d", i);
                Log::print(Log::Warning, "text " + std::to_string(i));
                Log::debug("filtered out at info");
            }
            writeFile(outcome, readFile("/dev/console"));
        });
        const std::string console = readFile(outcome);
        if (console == "not allowed here")
            GTEST_SKIP() << "no mount namespace of our own here";
        std::vector<std::string> consoleLines;
        for (size_t start = 0; start < console.size();) {
            const size_t end = console.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << "a console line without its end";
            // The console line is the message alone, without the mirror's ident.
            consoleLines.push_back("kelmon: " + console.substr(start, end - start));
            start = end + 2;
        }
        const std::vector<std::string> messages = messagesOf(mirrored ? lines : consoleLines);
        EXPECT_TRUE((mirrored ? consoleLines : lines).empty());
        ASSERT_EQ(messages.size(), 2u * count);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(messages[2 * i], "line " + std::to_string(i));
            EXPECT_EQ(messages[2 * i + 1], "text " + std::to_string(i));
        }
    }
}

TEST(Log, LevelNames)
{
    struct Row { int level; const char* name; } rows[] = {
        {0, "error"}, {1, "warn"}, {2, "info"}, {3, "debug"},
        {4, "<unknown-level(4)>"}, {7, "<unknown-level(7)>"}, {-1, "<unknown-level(-1)>"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Log::levelToStr(static_cast<Log::Level>(r.level)), r.name);
}

TEST(Log, EnabledFollowsTheLevel)
{
    const Log::Level levels[] = {Log::Error, Log::Warning, Log::Info, Log::Debug};
    for (int set = 0; set <= 5; ++set) {
        Log::setLevel(static_cast<Log::Level>(set));
        for (int at = 0; at < 4; ++at)
            EXPECT_EQ(Log::enabled(levels[at]), at <= set) << "level " << set << ", line at " << at;
    }
}

TEST(Log, CutKeepsShortTextAndBoundsLongText)
{
    EXPECT_EQ(Log::cut("short"), "short");
    EXPECT_EQ(Log::cut(std::string(4096, 'x')), std::string(4096, 'x'));
    const std::string cut = Log::cut(std::string(1 << 20, 'x'), 10);
    EXPECT_EQ(cut, std::string(10, 'x') + "... (1048566 more bytes)");
}
