#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// A unit of work queued for a message service. Every message built in the
// process gets the next id, whether or not it is ever queued.
class BaseMessage
{
public:
    explicit BaseMessage(const std::string& name = std::string())
        : m_name(name)
        , m_id(getUniqueId())
    {
    }
    BaseMessage(const BaseMessage&) = default;
    BaseMessage& operator=(const BaseMessage&) = delete;
    virtual ~BaseMessage() = default;

    // A copy keeps the id of its original.
    virtual BaseMessage* clone() const { return new BaseMessage(*this); }
    virtual void handler() const {}

    const std::string& name() const { return m_name; }
    long id() const { return m_id; }

    // Called from every thread that builds messages.
    static long getUniqueId()
    {
        static std::atomic<int64_t> global_id(0);
        return static_cast<long>(++global_id);
    }

private:
    std::string m_name;
    long m_id;
};

// Carries a copy of the payload to the receiving service, whose onMessage
// overload for P runs on the service's own thread. That overload must be
// reachable from here (public, or this class a friend of the receiver).
template <class P, class T>
class Message : public BaseMessage
{
public:
    Message(const P& payload, T* target)
        : m_payload(payload)
        , m_target(target)
    {
    }
    Message(const Message&) = default;
    ~Message() override = default;

    BaseMessage* clone() const override { return new Message(*this); }
    void handler() const override { m_target->onMessage(m_payload); }

    const P& payload() const { return m_payload; }
    T* target() const { return m_target; }

private:
    P m_payload;
    T* m_target;
};
