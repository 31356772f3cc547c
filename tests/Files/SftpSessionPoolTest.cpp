// The session pool over in-memory sessions: logins side by side, lending in arrival order, dead
// sessions, a pool left with nothing, and shutdown.

#include "Files/SftpSessionPool.h"
#include "MemorySftpSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

namespace orbilane {
namespace {

using testing::MemorySftpServer;
using testing::MemorySftpSession;
using Acquired = SftpSessionPool::Acquired;

template <class F>
bool eventually(F&& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(SftpSessionPoolTest, SessionsLogInSideBySideAndTheFirstCallerTakesTheFirstThatIsUp) {
    MemorySftpServer server;
    // Each login waits until all six are under way: one after the other, none would finish.
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    auto inner = server.connector();
    SftpConnector together = [&](const SftpEndpoint& endpoint) {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return started == 6; });
        return inner(endpoint);
    };
    auto pool = SftpSessionPool::create({}, 6, together);
    auto first = pool->acquire();
    ASSERT_TRUE(first);
    EXPECT_EQ(started, 6);
    pool->release(*first);
    ASSERT_TRUE(eventually([&] { return pool->idleCount() == 6u; }));
    EXPECT_EQ(pool->openingCount(), 0u);
    EXPECT_EQ(server.opened, 6);
}

TEST(SftpSessionPoolTest, SeventhCallerWaitsForTheFirstRelease) {
    MemorySftpServer server;
    auto pool = SftpSessionPool::create({}, 6, server.connector());
    ASSERT_TRUE(eventually([&] { return pool->idleCount() == 6u; }));
    std::vector<std::shared_ptr<SftpSession>> lent;
    for (int i = 0; i < 6; ++i) {
        auto session = pool->acquire();
        ASSERT_TRUE(session);
        lent.push_back(*session);
    }
    auto seventh = std::async(std::launch::async, [&] { return pool->acquire(); });
    ASSERT_TRUE(eventually([&] { return pool->waiterCount() == 1; }));
    pool->release(lent[0]);
    auto got = seventh.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, lent[0]);
    EXPECT_EQ(pool->idleCount(), 0u);
    EXPECT_EQ(server.opened, 6);
}

TEST(SftpSessionPoolTest, DeadSessionsAreDroppedOrReplaced) {
    MemorySftpServer server;
    auto pool = SftpSessionPool::create({}, 2, server.connector());
    ASSERT_TRUE(eventually([&] { return pool->idleCount() == 2u; }));
    // A dead idle session is passed over (whichever logged in first).
    server.sessions[0]->active = false;
    auto first = pool->acquire();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, server.sessions[1]);

    // Returned dead with a caller waiting: the caller gets a new one.
    auto waiting = std::async(std::launch::async, [&] { return pool->acquire(); });
    ASSERT_TRUE(eventually([&] { return pool->waiterCount() == 1; }));
    server.sessions[1]->active = false;
    pool->release(*first);
    auto replaced = waiting.get();
    ASSERT_TRUE(replaced);
    EXPECT_NE(*replaced, server.sessions[1]);
    EXPECT_EQ(server.opened, 3);

    // Returned dead with nobody waiting and the server refusing: the pool shrinks.
    std::static_pointer_cast<MemorySftpSession>(*replaced)->active = false;
    server.refuse = true;
    pool->release(*replaced);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pool->idleCount(), 0u);
}

TEST(SftpSessionPoolTest, APoolWithNothingOpensForTheFirstCallerOrFailsIt) {
    MemorySftpServer server;
    server.refuse = true;
    auto pool = SftpSessionPool::create({}, 6, server.connector());
    // Waits for the logins under way; when the last fails, it fails too.
    auto refused = pool->acquire();
    EXPECT_EQ(pool->idleCount(), 0u);
    EXPECT_EQ(pool->openingCount(), 0u);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(SftpError::connectionFailed));
    server.refuse = false;
    auto opened = pool->acquire();
    ASSERT_TRUE(opened);
    pool->release(*opened);
    EXPECT_EQ(pool->idleCount(), 1u);

    auto empty = SftpSessionPool::create({}, 0, server.connector());
    EXPECT_EQ(server.opened, 1);
}

TEST(SftpSessionPoolTest, ShutdownFailsWaitersAndClosesReturnedSessions) {
    MemorySftpServer server;
    auto pool = SftpSessionPool::create({}, 1, server.connector());
    ASSERT_TRUE(eventually([&] { return pool->idleCount() == 1u; }));
    auto lent = pool->acquire();
    ASSERT_TRUE(lent);
    auto a = std::async(std::launch::async, [&] { return pool->acquire(); });
    auto b = std::async(std::launch::async, [&] { return pool->acquire(); });
    ASSERT_TRUE(eventually([&] { return pool->waiterCount() == 2; }));
    pool->shutdown();
    for (auto* waiter : {&a, &b}) {
        auto result = waiter->get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(SftpError::connectionFailed));
    }
    pool->release(*lent);
    EXPECT_TRUE(eventually([&] { return server.sessions[0]->closed.load(); }));
    EXPECT_FALSE(pool->acquire());
}

}  // namespace
}  // namespace orbilane
