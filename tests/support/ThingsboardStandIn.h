#pragma once

#include "TestSupport.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The ThingsBoard stand-in (tests/fixtures/tb_standin.py) as a child process,
// steered over its control channel; the command reference is at the top of
// that script. Every method throws std::runtime_error when the stand-in
// cannot be reached or refuses the command, so a wrong fixture call fails the
// test loudly.
class ThingsboardStandIn
{
public:
    using json = nlohmann::json;
    using Predicate = std::function<bool(const json&)>;

    explicit ThingsboardStandIn(const std::vector<std::string>& tokens = {});
    ~ThingsboardStandIn();
    ThingsboardStandIn(const ThingsboardStandIn&) = delete;
    ThingsboardStandIn& operator=(const ThingsboardStandIn&) = delete;

    int port() const { return m_port; }
    int controlPort() const { return m_controlPort; }
    std::string url() const;                  // tcp://127.0.0.1:PORT
    pid_t pid() const { return m_process.pid(); }
    std::string logFile() const { return m_logFile; }

    // One raw control command: {"cmd":...} in, the answer out.
    json call(const json& request);

    void setTokens(const std::vector<std::string>& tokens);
    void addToken(const std::string& token);

    // Provisioning answer: {"mode":"success","token":T} / {"mode":"failure",
    // "error":TEXT} / {"mode":"silence"} / {"mode":"raw","payload":TEXT},
    // optionally with the expected "key" and "secret".
    void setProvisionAnswer(const json& answer);
    void setProvisionSuccess(const std::string& token);
    void setProvisionFailure(const std::string& text);
    void setProvisionSilence();

    // Shared attributes; with push the given ones are also sent to connected
    // devices on v1/devices/me/attributes.
    void setSharedAttributes(const json& attributes, bool push = false, bool replace = false);
    void deleteSharedAttributes(const std::vector<std::string>& keys, bool push = false);
    json attributes();                         // {"shared":{...},"client":{...}}

    // Package behind the chunk requests of kind "fw" or "sw"; returns
    // {"size","md5","sha256"} of the bytes.
    json setPackage(const std::string& kind, const std::string& bytes);
    void clearPackage(const std::string& kind);
    // {"kind","fault" (error|empty|short|delay|silence|drop), "chunk",
    //  "text", "length", "delay_ms", "times"}
    void setChunkFault(const json& fault);
    void clearChunkFaults();

    void setRpcAnswer(const std::string& method, const json& params);
    void setRpcSilence(const std::string& method);
    void setRpcDefault(const std::string& method);
    // {"attributes":bool,"rpc":bool,"chunks":bool,"qos":0|1}
    void setAutoAnswer(const json& settings);

    // Sends TOPIC to connected devices (default: all but provisioning
    // connections; target may hold "conn", "client_id" or "username").
    // Returns how many sessions it was sent to.
    int push(const std::string& topic, const std::string& payload, int qos = 0,
             const json& target = json::object());
    // The same with several text payloads, written to each session in one go
    // so that they reach the device back to back, in this order.
    int pushBurst(const std::string& topic, const std::vector<std::string>& payloads, int qos = 0,
                  const json& target = json::object());

    // Every event so far, oldest first (see the script for their members).
    json trace();
    void clearTrace();
    // The first event (after seq `after`) that satisfies the predicate.
    std::optional<json> waitForTrace(const Predicate& predicate,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                     long long after = 0);
    // The first "publish" event on TOPIC (after seq `after`).
    std::optional<json> waitForPublish(const std::string& topic,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                       long long after = 0);
    // Events whose "type" is TYPE.
    std::vector<json> events(const std::string& type);

    json connections();
    int drop(const json& target = json::object());
    void refuseNextConnects(int count, int code = 3, bool closeOnly = false);
    void withholdConnack(int count = 0);       // 0: until normalConnack()
    void delayConnack(int delayMs, int count = 0);
    void normalConnack();
    int releaseConnacks();

private:
    void connectControl();
    void closeControl();
    std::string readLine();
    // payload holds the push's payload member(s).
    int pushPayloads(const std::string& topic, const json& payload, int qos, const json& target);

    ChildProcess m_process;
    std::string m_logFile;
    int m_port = 0;
    int m_controlPort = 0;
    std::mutex m_mutex;       // one request/answer at a time on the channel
    std::mutex m_traceMutex;  // the events fetched so far
    int m_fd = -1;
    std::string m_buffer;
    json m_events = json::array();
    long long m_lastSeq = 0;
};

} // namespace testsupport
