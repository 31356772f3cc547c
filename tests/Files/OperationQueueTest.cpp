// Operations and their queue: order, width, cancellation and completion.

#include "Files/FileOperation.h"
#include "Files/Operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

TEST(OperationQueueTest, SerialQueueRunsInOrderOfAdding) {
    OperationQueue queue(1);
    std::mutex mutex;
    std::vector<int> order;
    for (int i = 0; i < 20; ++i) {
        queue.addBlock([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    }
    queue.waitUntilAllFinished();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
}

TEST(OperationQueueTest, NeverRunsMoreThanItsWidth) {
    OperationQueue queue(3);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::promise<void> gate;
    auto open = gate.get_future().share();
    for (int i = 0; i < 8; ++i) {
        queue.addBlock([&] {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            open.wait();
            --running;
        });
    }
    // Give the queue every chance to start more than three.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(most.load(), 3);
    gate.set_value();
    queue.waitUntilAllFinished();
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, CancelledBeforeStartSkipsItsBlockButCompletes) {
    OperationQueue queue(1);
    std::promise<void> gate;
    queue.addBlock([future = gate.get_future().share()] { future.wait(); });
    std::atomic<bool> ran{false};
    std::atomic<bool> completed{false};
    auto operation = Operation::withBlock([&] { ran = true; });
    operation->setCompletion([&] { completed = true; });
    queue.add(operation);
    operation->cancel();
    gate.set_value();
    operation->waitUntilFinished();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(completed);
    EXPECT_TRUE(operation->isFinished());
    // A completion set afterwards runs at once.
    bool late = false;
    operation->setCompletion([&] { late = true; });
    EXPECT_TRUE(late);
}

TEST(OperationQueueTest, FileOperationCancelledBeforeStartEndsFailed) {
    OperationQueue queue(1);
    std::promise<void> gate;
    queue.addBlock([future = gate.get_future().share()] { future.wait(); });
    auto operation = std::make_shared<FileOperation>(FileOperation::Kind::move, *Url::parse("sftp://h/a"),
                                                     *Url::parse("sftp://h/b"));
    operation->addBlock([&] { operation->succeed(); });
    queue.add(operation);
    operation->cancel();
    gate.set_value();
    operation->waitUntilFinished();
    ASSERT_TRUE(operation->error());
    EXPECT_TRUE(operation->error()->is(SftpError::operationCancelled));
    EXPECT_EQ(operation->sourceState(), FileOperation::FileState::present);
    EXPECT_EQ(operation->destinationState(), FileOperation::FileState::deleted);
}

TEST(OperationQueueTest, DependencyOnAnotherQueueHoldsAnOperationBack) {
    OperationQueue first(1);
    OperationQueue second(4);
    std::promise<void> gate;
    std::mutex mutex;
    std::vector<std::string> order;
    auto before = Operation::withBlock([&, future = gate.get_future().share()] {
        future.wait();
        std::lock_guard lock(mutex);
        order.push_back("before");
    });
    auto after = Operation::withBlock([&] {
        std::lock_guard lock(mutex);
        order.push_back("after");
    });
    after->addDependency(before);
    first.add(before);
    second.add(after);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(after->isFinished());
    gate.set_value();
    after->waitUntilFinished();
    EXPECT_EQ(order, (std::vector<std::string>{"before", "after"}));
}

TEST(OperationQueueTest, AnOperationMayReleaseItsOwnQueue) {
    auto queue = std::make_shared<OperationQueue>(1);
    auto lastReference = std::make_shared<std::shared_ptr<OperationQueue>>(queue);
    std::promise<void> gate;
    std::promise<void> done;
    auto operation = Operation::withBlock([lastReference, future = gate.get_future().share()] {
        future.wait();
        lastReference->reset();
    });
    operation->setCompletion([&] { done.set_value(); });
    queue->add(operation);
    queue.reset();
    gate.set_value();
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace orbilane
