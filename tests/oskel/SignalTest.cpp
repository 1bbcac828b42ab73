#include "Signal.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int drain(Semaphore& semaphore)
{
    int taken = 0;
    while (semaphore.Wait(0))
        ++taken;
    return taken;
}

struct Base
{
    virtual ~Base() = default;
    virtual void onValue(int value) { seen.push_back("base " + std::to_string(value)); }
    void onConst(int value) const { constSeen += value; }
    void onText(const std::string& text) { seen.push_back(text); }
    std::vector<std::string> seen;
    mutable int constSeen = 0;
};

struct Derived : Base
{
    void onValue(int value) override { seen.push_back("derived " + std::to_string(value)); }
};

} // namespace

TEST(Signal, IdsRunInOrderAndAreNeverReused)
{
    Signal<int> signal;
    std::vector<std::string> calls;
    auto slot = [&calls](const char* name) {
        return [&calls, name](int value) { calls.push_back(name + std::to_string(value)); };
    };
    EXPECT_EQ(signal.connect(slot("a")), 1);
    EXPECT_EQ(signal.connect(slot("b")), 2);
    EXPECT_EQ(signal.connect(slot("c")), 3);
    signal.disconnect(2);
    for (int unknown : {2, 0, -1, 99})
        signal.disconnect(unknown);
    EXPECT_EQ(signal.connect(slot("d")), 4);

    signal.emit(7);
    EXPECT_EQ(calls, (std::vector<std::string>{"a7", "c7", "d7"}));

    signal.disconnectAll();
    calls.clear();
    signal.emit(8);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(signal.connect(slot("e")), 5);
    signal.emit(9);
    EXPECT_EQ(calls, (std::vector<std::string>{"e9"}));
}

TEST(Signal, MemberSlotsDispatchVirtually)
{
    Derived object;
    Signal<int> signal;
    EXPECT_EQ(signal.connect_member(&object, &Base::onValue), 1);
    EXPECT_EQ(signal.connect_member(static_cast<const Base*>(&object), &Base::onConst), 2);
    signal.emit(3);
    EXPECT_EQ(object.seen, (std::vector<std::string>{"derived 3"}));
    EXPECT_EQ(object.constSeen, 3);

    // A slot may take by const reference what the signal passes by value.
    Signal<std::string> text;
    text.connect_member(&object, &Derived::onText);
    text.emit("four");
    EXPECT_EQ(object.seen, (std::vector<std::string>{"derived 3", "four"}));
}

TEST(Signal, ValueArgumentsAreCopiedPerSlotReferencesShared)
{
    Signal<std::string> byValue;
    std::vector<std::string> seen;
    byValue.connect([&](std::string text) { text += "!"; seen.push_back(text); });
    byValue.connect([&](std::string text) { seen.push_back(text); });
    const std::string original = "hello";
    byValue.emit(original);
    EXPECT_EQ(seen, (std::vector<std::string>{"hello!", "hello"}));
    EXPECT_EQ(original, "hello");

    Signal<const std::string&> byReference;
    std::vector<const std::string*> addresses;
    byReference.connect([&](const std::string& text) { addresses.push_back(&text); });
    byReference.connect([&](const std::string& text) { addresses.push_back(&text); });
    byReference.emit(original);
    EXPECT_EQ(addresses, (std::vector<const std::string*>{&original, &original}));
}

TEST(Signal, EmissionsPileUpOnTheSemaphore)
{
    Signal<> signal;
    signal.emit(); // no slots: still posts
    EXPECT_EQ(drain(signal.semaphore), 1);

    signal.emit();
    signal.emit();
    signal.emit();
    EXPECT_TRUE(signal.semaphore.Wait(0));
    EXPECT_TRUE(signal.semaphore.Wait(0));
    EXPECT_TRUE(signal.semaphore.Wait(0));
    EXPECT_FALSE(signal.semaphore.Wait(0));

    signal.emit();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(signal.semaphore.Wait(-1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Signal, ThrowingSlotStopsEmissionButStillPosts)
{
    struct NotStd {};
    Signal<int> signal;
    std::vector<int> calls;
    signal.connect([&](int v) { calls.push_back(1); if (v == 1) throw std::runtime_error("slot failed"); });
    signal.connect([&](int v) { calls.push_back(2); if (v == 2) throw NotStd(); });
    signal.connect([&](int) { calls.push_back(3); });

    EXPECT_THROW(signal.emit(1), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<int>{1}));
    EXPECT_EQ(drain(signal.semaphore), 1);

    // A waiter must not hang on an emission whose slot threw something odd.
    calls.clear();
    EXPECT_THROW(signal.emit(2), NotStd);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(drain(signal.semaphore), 1);

    // The mutex was released: the signal works as before.
    calls.clear();
    signal.emit(0);
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(drain(signal.semaphore), 1);

    // A slot that holds no callable.
    Signal<> empty;
    empty.connect(std::function<void()>());
    EXPECT_THROW(empty.emit(), std::bad_function_call);
    EXPECT_EQ(drain(empty.semaphore), 1);
}

TEST(Signal, SlotUsingItsOwnSignalFailsInsteadOfHanging)
{
    Signal<int> signal;
    std::vector<std::string> failures;
    int id = 0;
    id = signal.connect([&](int what) {
        try {
            if (what == 0)
                signal.emit(1);
            else if (what == 1)
                signal.connect([](int) {});
            else if (what == 2)
                signal.disconnect(id);
            else
                signal.disconnectAll();
        } catch (const std::logic_error&) {
            failures.push_back(std::to_string(what));
        }
    });
    for (int what : {0, 1, 2, 3})
        signal.emit(what);
    EXPECT_EQ(failures, (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(signal.connect([](int) {}), 2);
}

TEST(Signal, EmissionsFromSeveralThreadsNeverInterleave)
{
    Signal<> signal;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    long count = 0; // guarded by the signal's own mutex
    signal.connect([&] {
        if (++inside != 1)
            overlapped = true;
        ++count;
        --inside;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                signal.emit();
        });

    // Meanwhile another thread waits for emissions one by one.
    int received = 0;
    while (received < 2000 && signal.semaphore.Wait(5000))
        ++received;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(received, 2000);
    EXPECT_EQ(count, 2000);
    EXPECT_FALSE(overlapped);
}
