#include "ThingsboardStandIn.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

std::atomic<int> g_instances{0};

std::string base64(const std::string& bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace

ThingsboardStandIn::ThingsboardStandIn(const std::vector<std::string>& tokens)
{
    // The pid too: a forked child counts on from its parent's count.
    m_logFile = tempPath("tb-standin-" + std::to_string(::getpid()) + "-" + std::to_string(++g_instances) + ".log");
    std::vector<std::string> argv{"/usr/bin/python3", fixturesDir() + "/tb_standin.py"};
    for (const std::string& token : tokens) {
        argv.push_back("--token");
        argv.push_back(token);
    }
    if (!m_process.start(argv, m_logFile))
        throw std::runtime_error("cannot start the ThingsBoard stand-in");

    bool ready = waitFor(
        [this] {
            std::string log = readFile(m_logFile);
            size_t at = log.find("READY ");
            if (at != std::string::npos && log.find('\n', at) != std::string::npos
                && std::sscanf(log.c_str() + at, "READY mqtt=%d control=%d", &m_port,
                               &m_controlPort) == 2)
                return true;
            return !m_process.running();
        },
        std::chrono::seconds(30));
    if (!ready || m_port <= 0 || m_controlPort <= 0) {
        m_process.stop();
        throw std::runtime_error("the ThingsBoard stand-in did not start; see " + m_logFile);
    }
    connectControl();
}

ThingsboardStandIn::~ThingsboardStandIn()
{
    closeControl();
    m_process.stop();
}

std::string ThingsboardStandIn::url() const
{
    return "tcp://127.0.0.1:" + std::to_string(m_port);
}

void ThingsboardStandIn::connectControl()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error("socket failed");
    // A stand-in that hangs must fail the test, not block it for ever.
    timeval timeout{10, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(m_controlPort));
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        closeControl();
        throw std::runtime_error("cannot reach the stand-in's control port");
    }
}

void ThingsboardStandIn::closeControl()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::string ThingsboardStandIn::readLine()
{
    while (true) {
        size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        char chunk[65536];
        ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("the stand-in's control channel closed or timed out");
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

ThingsboardStandIn::json ThingsboardStandIn::call(const json& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0)
        throw std::runtime_error("the stand-in's control channel is closed");
    std::string line = request.dump() + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        ssize_t n = ::send(m_fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot write to the stand-in's control channel");
        sent += static_cast<size_t>(n);
    }
    json answer = json::parse(readLine());
    if (!answer.value("ok", false))
        throw std::runtime_error("stand-in refused " + request.dump() + ": "
                                 + answer.value("error", std::string("?")));
    return answer;
}

void ThingsboardStandIn::setTokens(const std::vector<std::string>& tokens)
{
    call({{"cmd", "set_tokens"}, {"tokens", tokens}});
}

void ThingsboardStandIn::addToken(const std::string& token)
{
    call({{"cmd", "add_token"}, {"token", token}});
}

void ThingsboardStandIn::setProvisionAnswer(const json& answer)
{
    json request = answer;
    request["cmd"] = "set_provision";
    call(request);
}

void ThingsboardStandIn::setProvisionSuccess(const std::string& token)
{
    setProvisionAnswer({{"mode", "success"}, {"token", token}});
}

void ThingsboardStandIn::setProvisionFailure(const std::string& text)
{
    setProvisionAnswer({{"mode", "failure"}, {"error", text}});
}

void ThingsboardStandIn::setProvisionSilence()
{
    setProvisionAnswer({{"mode", "silence"}});
}

void ThingsboardStandIn::setSharedAttributes(const json& attributes, bool push, bool replace)
{
    call({{"cmd", "set_shared"}, {"attributes", attributes}, {"push", push}, {"replace", replace}});
}

void ThingsboardStandIn::deleteSharedAttributes(const std::vector<std::string>& keys, bool push)
{
    call({{"cmd", "delete_shared"}, {"keys", keys}, {"push", push}});
}

ThingsboardStandIn::json ThingsboardStandIn::attributes()
{
    json answer = call({{"cmd", "attributes"}});
    return {{"shared", answer["shared"]}, {"client", answer["client"]}};
}

ThingsboardStandIn::json ThingsboardStandIn::setPackage(const std::string& kind,
                                                        const std::string& bytes)
{
    json answer = call({{"cmd", "set_package"}, {"kind", kind}, {"data_b64", base64(bytes)}});
    return {{"size", answer["size"]}, {"md5", answer["md5"]}, {"sha256", answer["sha256"]}};
}

void ThingsboardStandIn::clearPackage(const std::string& kind)
{
    call({{"cmd", "set_package"}, {"kind", kind}, {"clear", true}});
}

void ThingsboardStandIn::setChunkFault(const json& fault)
{
    json request = fault;
    request["cmd"] = "set_chunk_fault";
    call(request);
}

void ThingsboardStandIn::clearChunkFaults()
{
    call({{"cmd", "clear_chunk_faults"}});
}

void ThingsboardStandIn::setRpcAnswer(const std::string& method, const json& params)
{
    call({{"cmd", "set_rpc_answer"}, {"method", method}, {"params", params}});
}

void ThingsboardStandIn::setRpcSilence(const std::string& method)
{
    call({{"cmd", "set_rpc_answer"}, {"method", method}, {"silence", true}});
}

void ThingsboardStandIn::setRpcDefault(const std::string& method)
{
    call({{"cmd", "set_rpc_answer"}, {"method", method}, {"default", true}});
}

void ThingsboardStandIn::setAutoAnswer(const json& settings)
{
    json request = settings;
    request["cmd"] = "set_auto_answer";
    call(request);
}

int ThingsboardStandIn::push(const std::string& topic, const std::string& payload, int qos,
                             const json& target)
{
    return pushPayloads(topic, {{"payload_b64", base64(payload)}}, qos, target);
}

int ThingsboardStandIn::pushBurst(const std::string& topic, const std::vector<std::string>& payloads, int qos,
                                  const json& target)
{
    return pushPayloads(topic, {{"payloads", payloads}}, qos, target);
}

int ThingsboardStandIn::pushPayloads(const std::string& topic, const json& payload, int qos, const json& target)
{
    json request = target.is_object() ? target : json::object();
    request.update(payload);
    request["cmd"] = "push";
    request["topic"] = topic;
    request["qos"] = qos;
    return call(request)["sent"].get<int>();
}

ThingsboardStandIn::json ThingsboardStandIn::trace()
{
    std::lock_guard<std::mutex> lock(m_traceMutex);
    json answer = call({{"cmd", "trace"}, {"since", m_lastSeq}});
    for (json& event : answer["events"])
        m_events.push_back(std::move(event));
    m_lastSeq = answer["last"].get<long long>();
    return m_events;
}

void ThingsboardStandIn::clearTrace()
{
    std::lock_guard<std::mutex> lock(m_traceMutex);
    call({{"cmd", "clear_trace"}});
    m_events = json::array();
}

std::optional<ThingsboardStandIn::json> ThingsboardStandIn::waitForTrace(
    const Predicate& predicate, std::chrono::milliseconds timeout, long long after)
{
    std::optional<json> found;
    waitFor(
        [&] {
            for (const json& event : trace()) {
                if (event.value("seq", 0LL) <= after)
                    continue;
                try {
                    if (predicate(event)) {
                        found = event;
                        return true;
                    }
                } catch (const std::exception&) {
                    // A predicate that reads a member this event lacks: not a match.
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<ThingsboardStandIn::json> ThingsboardStandIn::waitForPublish(
    const std::string& topic, std::chrono::milliseconds timeout, long long after)
{
    return waitForTrace(
        [&topic](const json& e) {
            return e.value("type", "") == "publish" && e.value("topic", "") == topic;
        },
        timeout, after);
}

std::vector<ThingsboardStandIn::json> ThingsboardStandIn::events(const std::string& type)
{
    std::vector<json> out;
    for (const json& event : trace())
        if (event.value("type", "") == type)
            out.push_back(event);
    return out;
}

ThingsboardStandIn::json ThingsboardStandIn::connections()
{
    return call({{"cmd", "connections"}})["connections"];
}

int ThingsboardStandIn::drop(const json& target)
{
    json request = target.is_object() ? target : json::object();
    request["cmd"] = "drop";
    return call(request)["dropped"].get<int>();
}

void ThingsboardStandIn::refuseNextConnects(int count, int code, bool closeOnly)
{
    call({{"cmd", "refuse_next_connects"}, {"count", count}, {"code", code}, {"close", closeOnly}});
}

void ThingsboardStandIn::withholdConnack(int count)
{
    call({{"cmd", "set_connack"}, {"mode", "withhold"}, {"count", count}});
}

void ThingsboardStandIn::delayConnack(int delayMs, int count)
{
    call({{"cmd", "set_connack"}, {"mode", "delay"}, {"delay_ms", delayMs}, {"count", count}});
}

void ThingsboardStandIn::normalConnack()
{
    call({{"cmd", "set_connack"}, {"mode", "normal"}});
}

int ThingsboardStandIn::releaseConnacks()
{
    return call({{"cmd", "release_connacks"}})["released"].get<int>();
}

} // namespace testsupport
