#include "Signal.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace {

// True when the flag was set within the time.
bool waitForFlag(const std::atomic<bool>& flag, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    return flag;
}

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

// Nothing holds a lock across a slot, so a slot may use its own signal: an
// emission from inside runs the slots again, a slot connected from inside
// waits for the next emission, and a slot disconnected from inside (its own
// or another) is not called again, not even later in the same emission.
TEST(Signal, SlotMayUseItsOwnSignal)
{
    Signal<int> signal;
    std::vector<std::string> calls;
    int first = 0;
    first = signal.connect([&](int what) {
        calls.push_back("first " + std::to_string(what));
        if (what == 0)
            signal.emit(1);
        else if (what == 2)
            signal.connect([&](int v) { calls.push_back("late " + std::to_string(v)); });
        else if (what == 3)
            signal.disconnect(first + 1);
        else if (what == 4)
            signal.disconnect(first);
        else if (what == 5)
            signal.disconnectAll();
    });
    signal.connect([&](int what) { calls.push_back("second " + std::to_string(what)); });

    const std::vector<std::pair<int, std::vector<std::string>>> cases = {
        {0, {"first 0", "first 1", "second 1", "second 0"}},
        {2, {"first 2", "second 2"}},
        {7, {"first 7", "second 7", "late 7"}},
        {3, {"first 3", "late 3"}},
        {4, {"first 4", "late 4"}},
        {4, {"late 4"}},
    };
    for (const auto& c : cases) {
        calls.clear();
        signal.emit(c.first);
        EXPECT_EQ(calls, c.second) << "emitting " << c.first;
    }
    drain(signal.semaphore);

    calls.clear();
    signal.connect([&](int what) {
        calls.push_back("all " + std::to_string(what));
        signal.disconnectAll();
    });
    signal.emit(5);
    signal.emit(6);
    EXPECT_EQ(calls, (std::vector<std::string>{"late 5", "all 5"}));
    EXPECT_EQ(drain(signal.semaphore), 2);
}

// The cycle a lock held across the slots would close: one thread is inside a
// slot that needs a lock (the MQTT library's) held by another thread, which
// emits the same signal before it lets the lock go.
TEST(Signal, SlotMayWaitForAThreadThatEmitsMeanwhile)
{
    Signal<bool> signal;
    std::mutex library;
    std::atomic<bool> inside{false};
    std::atomic<bool> held{false};
    std::atomic<bool> gotLock{false};
    signal.connect([&](bool fromLibrary) {
        if (fromLibrary)
            return;
        inside = true;
        while (!held)
            std::this_thread::yield();
        // Bounded, so that the old behaviour fails instead of hanging.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!gotLock && std::chrono::steady_clock::now() < end) {
            if (library.try_lock()) {
                gotLock = true;
                library.unlock();
            }
            std::this_thread::yield();
        }
    });
    std::thread slotThread([&] { signal.emit(false); });
    std::thread libraryThread([&] {
        while (!inside)
            std::this_thread::yield();
        std::lock_guard<std::mutex> lock(library);
        held = true;
        signal.emit(true);
    });
    slotThread.join();
    libraryThread.join();
    EXPECT_TRUE(gotLock);
    EXPECT_EQ(drain(signal.semaphore), 2);
}

// A slot's owner may go once disconnect returns: the slot has finished on
// every other thread and is never called again, and its callable is gone.
// A disconnect from inside the slot does not wait for itself, but still for
// the same slot on other threads; its callable goes with its own emission.
TEST(Signal, DisconnectWaitsForTheSlotOnOtherThreadsOnly)
{
    struct Life
    {
        explicit Life(std::atomic<int>& count) : alive(count) { ++alive; }
        ~Life() { --alive; }
        std::atomic<int>& alive;
    };
    Signal<int> signal;
    std::atomic<int> alive{0};
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    std::atomic<bool> disconnected{false};
    std::atomic<int> afterDisconnect{0};
    int id = 0;
    auto life = std::make_shared<Life>(alive);
    id = signal.connect([&, life](int what) {
        if (disconnected)
            ++afterDisconnect;
        ++inside;
        if (what == 0) {
            while (!release)
                std::this_thread::yield();
        } else {
            signal.disconnect(id);
            // Reached only after the run on the other thread ended.
            if (inside != 1)
                ++afterDisconnect;
        }
        --inside;
    });
    life.reset();
    EXPECT_EQ(alive, 1);

    std::thread blocked([&] { signal.emit(0); });
    while (inside == 0)
        std::this_thread::yield();
    std::thread selfDisconnect([&] {
        signal.emit(1);
        disconnected = true;
    });
    // The disconnect from inside must wait for the blocked run; nothing
    // else here would let it end before the release.
    EXPECT_FALSE(waitForFlag(disconnected, std::chrono::milliseconds(200)));
    release = true;
    blocked.join();
    selfDisconnect.join();
    EXPECT_EQ(afterDisconnect, 0);
    EXPECT_EQ(alive, 0) << "the callable goes with the last emission that held it";
    signal.emit(2);
    EXPECT_EQ(afterDisconnect, 0);

    // From outside: the callable goes before disconnect returns.
    auto other = std::make_shared<Life>(alive);
    const int otherId = signal.connect([other](int) {});
    other.reset();
    EXPECT_EQ(alive, 1);
    signal.disconnect(otherId);
    EXPECT_EQ(alive, 0);
}

// Emissions from several threads run at once; each still calls every slot
// once and posts once.
TEST(Signal, EmissionsFromSeveralThreadsOverlap)
{
    Signal<> signal;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> waited{false};
    std::atomic<long> count{0};
    signal.connect([&] {
        if (++inside > 1)
            overlapped = true;
        // The first emission stays until a second one has come in.
        const auto start = std::chrono::steady_clock::now();
        if (!waited.exchange(true))
            while (!overlapped && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
                std::this_thread::yield();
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
    while (received < 2000 && signal.semaphore.Wait(30000))
        ++received;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(received, 2000);
    EXPECT_EQ(count, 2000);
    EXPECT_TRUE(overlapped);
}
