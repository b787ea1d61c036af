#include "quven/platform/pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace quven {
namespace {

thread_local ThreadPool* t_current = nullptr;  // set once in each worker, never cleared

// The thread that posts a loop takes part in it, so a pool of n - 1 workers
// keeps n hardware threads busy.
size_t default_size() { return std::max(2u, std::thread::hardware_concurrency()) - 1; }

}  // namespace

// One posted loop. Every taker (the posting thread and any worker) claims
// indices from `next` until it runs past `count`; `done` counts the indices
// that have run, so the loop is over exactly when done == count. Takers hold
// the job by shared_ptr, so one that claims past the end after the caller
// has returned still touches live memory; `body` is only called for claimed
// indices below `count`, all of which finish before the caller returns.
struct ThreadPool::Job {
  Job(size_t count, const std::function<void(size_t)>& body) : count(count), body(body) {}

  // Runs claimed indices until none is left. Never throws.
  void claim_all() {
    for (size_t i = next++; i < count; i = next++) {
      run(i);
      ++done;
    }
  }

  void run(size_t i) {
    try {
      body(i);
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (i < error_index) {
        error_index = i;
        error = std::current_exception();
      }
    }
  }

  bool finished() const { return done == count; }

  // Only once finished(): each error was recorded before its `done` step.
  // The job gives the exception up, so that it lives on the caller's side
  // only and not as long as some worker still holds the job.
  void rethrow() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
  }

  const size_t count;
  const std::function<void(size_t)>& body;
  std::atomic<size_t> next{0};  // overshoots `count` by at most one per taker
  std::atomic<size_t> done{0};
  std::mutex error_mutex;
  size_t error_index = SIZE_MAX;  // lowest failing index so far, with its exception
  std::exception_ptr error;
};

ThreadPool& ThreadPool::global() {
  static ThreadPool* const pool = [] {
    std::unique_ptr<ThreadPool> made = create(0);
    return made ? made.release() : new ThreadPool();
  }();
  return *pool;
}

std::unique_ptr<ThreadPool> ThreadPool::create(size_t threads) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  const size_t n = threads == 0 ? default_size() : threads;
  try {
    for (size_t k = 0; k < n; ++k) pool->workers_.emplace_back([p = pool.get()] { p->work(); });
  } catch (const std::system_error&) {
    return nullptr;  // the destructor joins the workers that did start
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return pool;
}

ThreadPool* ThreadPool::current() { return t_current; }

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::for_each(size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  auto job = std::make_shared<Job>(count, body);
  // A single index, or a pool without workers, gains nothing from posting.
  const bool posted = count > 1 && !workers_.empty();
  if (posted) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
    }
    // The caller takes one index itself; waking more workers than there are
    // other indices would only have them contend for the lock.
    if (count - 1 >= workers_.size())
      work_ready_.notify_all();
    else
      for (size_t k = 0; k < count - 1; ++k) work_ready_.notify_one();
  }
  job->claim_all();
  if (posted) {
    std::unique_lock lock(mutex_);
    retire(job);
    // Other takers may still be running indices they claimed.
    job_done_.wait(lock, [&] { return job->finished(); });
  }
  job->rethrow();
}

void ThreadPool::work() {
  t_current = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to help with
    std::shared_ptr<Job> job = jobs_.front();
    lock.unlock();
    job->claim_all();
    lock.lock();
    retire(job);
  }
}

// Called with mutex_ held by every taker once its claims ran past the end.
// The taker that ran the last index comes here after it, so a caller waiting
// in for_each is always woken.
void ThreadPool::retire(const std::shared_ptr<Job>& job) {
  std::erase(jobs_, job);
  if (job->finished()) job_done_.notify_all();
}

void run_parallel(std::optional<uint64_t> threads, size_t count,
                  const std::function<void(size_t)>& body) {
  if (!threads) {
    ThreadPool* own = ThreadPool::current();
    (own ? *own : ThreadPool::global()).for_each(count, body);
    return;
  }
  if (*threads != 1 && count > 1) {
    // Workers beyond the number of indices would only idle (and a caller may
    // ask for any number).
    // The caller is one of the n threads.
    const size_t workers = *threads == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(*threads, count) - 1);
    if (std::unique_ptr<ThreadPool> pool = ThreadPool::create(workers)) {
      pool->for_each(count, body);
      return;
    }
  }
  // In order on the calling thread, with for_each's rule for exceptions.
  ThreadPool::Job job(count, body);
  job.claim_all();
  job.rethrow();
}

}  // namespace quven
