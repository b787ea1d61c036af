#include "quven/platform/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quven/platform/fatal.h"

namespace quven {
namespace {

using Body = std::function<void(size_t)>;

// One way of running a loop: a pool's for_each or a threads option.
struct Runner {
  std::string name;
  std::function<void(size_t, const Body&)> run;
  bool concurrent;  // at least one thread besides the caller takes part
};

std::vector<Runner> runners() {
  std::vector<Runner> list;
  for (size_t threads : {1u, 2u, 8u}) {
    std::shared_ptr<ThreadPool> pool = ThreadPool::create(threads);
    list.push_back({"pool of " + std::to_string(threads),
                    [pool](size_t count, const Body& body) { pool->for_each(count, body); }, true});
  }
  list.push_back({"threads absent",
                  [](size_t count, const Body& body) { run_parallel(std::nullopt, count, body); },
                  true});
  for (uint64_t threads : {0u, 1u, 3u, 8u}) {
    list.push_back({"threads " + std::to_string(threads),
                    [threads](size_t count, const Body& body) { run_parallel(threads, count, body); },
                    threads != 1});
  }
  return list;
}

// Runs `count` indices and checks that each ran exactly once.
struct HitCounter {
  explicit HitCounter(size_t count) : hits(count) {}
  void operator()(size_t i) { i < hits.size() ? ++hits[i] : ++stray; }
  void expect_each_once(const std::string& where) const {
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], 1) << where << ", index " << i;
    EXPECT_EQ(stray, 0u) << where;
  }
  std::vector<std::atomic<int>> hits;
  std::atomic<size_t> stray{0};
};

TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
  for (const Runner& runner : runners()) {
    for (size_t count : {0u, 1u, 7u, 1000u}) {
      HitCounter counter(count);
      runner.run(count, [&](size_t i) { counter(i); });
      counter.expect_each_once(runner.name + ", count " + std::to_string(count));
    }
  }
}

TEST(ThreadPool, CreateHonoursTheSize) {
  EXPECT_EQ(ThreadPool::create(3)->size(), 3u);
  // The posting thread works too, so the default leaves one hardware thread to it.
  const size_t expected = std::max(2u, std::thread::hardware_concurrency()) - 1;
  EXPECT_EQ(ThreadPool::create(0)->size(), expected);
  EXPECT_EQ(ThreadPool::global().size(), expected);
}

TEST(ThreadPool, LowestFailingIndexSurfacesAfterAllOthersRan) {
  constexpr size_t kCount = 40;
  for (const Runner& runner : runners()) {
    HitCounter counter(kCount);
    std::atomic<bool> five_threw{false};
    try {
      runner.run(kCount, [&](size_t i) {
        counter(i);
        if (i == 3) {
          // Where another thread takes part, let index 5 fail first.
          if (runner.concurrent) five_threw.wait(false);
          throw std::runtime_error("index 3");
        }
        if (i == 5) {
          five_threw = true;
          five_threw.notify_all();
          fatal("index 5");
        }
      });
      ADD_FAILURE() << runner.name << ": nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "index 3") << runner.name;
    }
    counter.expect_each_once(runner.name);
  }
}

TEST(ThreadPool, NestedLoopsOnTheSamePoolFinish) {
  constexpr size_t kOuter = 16, kInner = 16;
  std::shared_ptr<ThreadPool> one = ThreadPool::create(1), two = ThreadPool::create(2);
  for (ThreadPool* pool : {one.get(), two.get(), &ThreadPool::global()}) {
    HitCounter counter(kOuter * kInner);
    pool->for_each(kOuter, [&](size_t o) {
      pool->for_each(kInner, [&](size_t i) { counter(o * kInner + i); });
    });
    counter.expect_each_once("pool of " + std::to_string(pool->size()));
  }
}

// With the threads option absent, a loop started inside a worker stays on
// that worker's pool: every index of it sees that pool as current().
TEST(ThreadPool, NestedRunParallelStaysOnTheWorkersPool) {
  std::shared_ptr<ThreadPool> pool = ThreadPool::create(2);
  HitCounter counter(64 * 8);
  std::atomic<int> strayed{0};
  pool->for_each(64, [&](size_t o) {
    const bool on_worker = ThreadPool::current() == pool.get();
    run_parallel(std::nullopt, 8, [&](size_t i) {
      counter(o * 8 + i);
      if (on_worker && ThreadPool::current() != pool.get()) ++strayed;
    });
  });
  counter.expect_each_once("nested run_parallel");
  EXPECT_EQ(strayed, 0);
}

TEST(ThreadPool, ManyCallersShareTheGlobalPool) {
  constexpr size_t kCallers = 16, kCount = 1000;
  std::vector<std::unique_ptr<HitCounter>> counters;
  for (size_t c = 0; c < kCallers; ++c) counters.push_back(std::make_unique<HitCounter>(kCount));
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      ThreadPool::global().for_each(kCount, [&](size_t i) { (*counters[c])(i); });
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (size_t c = 0; c < kCallers; ++c) counters[c]->expect_each_once("caller " + std::to_string(c));
}

struct SeenCurrent {
  ThreadPool* by_caller = nullptr;
  ThreadPool* by_worker = nullptr;
};

// On a pool of one worker, two indices that each wait for the other to start
// run one on the caller and one on the worker.
SeenCurrent observe_current(ThreadPool& single) {
  const std::thread::id caller = std::this_thread::get_id();
  SeenCurrent seen;
  std::atomic<bool> caller_started{false}, worker_started{false};
  single.for_each(2, [&](size_t) {
    const bool on_caller = std::this_thread::get_id() == caller;
    (on_caller ? seen.by_caller : seen.by_worker) = ThreadPool::current();
    std::atomic<bool>& mine = on_caller ? caller_started : worker_started;
    mine = true;
    mine.notify_all();
    (on_caller ? worker_started : caller_started).wait(false);
  });
  return seen;
}

TEST(ThreadPool, CurrentNamesTheWorkersPool) {
  EXPECT_EQ(ThreadPool::current(), nullptr);
  std::thread([] { EXPECT_EQ(ThreadPool::current(), nullptr); }).join();

  std::shared_ptr<ThreadPool> outer = ThreadPool::create(1), inner = ThreadPool::create(1);
  const SeenCurrent from_outside = observe_current(*inner);
  EXPECT_EQ(from_outside.by_caller, nullptr);
  EXPECT_EQ(from_outside.by_worker, inner.get());

  // The same from a worker of `outer`: its own indices keep its status.
  SeenCurrent from_worker;
  std::atomic<bool> observed{false};
  outer->for_each(2, [&](size_t) {
    if (ThreadPool::current() == outer.get()) {
      from_worker = observe_current(*inner);
      observed = true;
      observed.notify_all();
    } else {
      observed.wait(false);
    }
  });
  EXPECT_EQ(from_worker.by_caller, outer.get());
  EXPECT_EQ(from_worker.by_worker, inner.get());
}

}  // namespace
}  // namespace quven
