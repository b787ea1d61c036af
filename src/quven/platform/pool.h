#pragma once
// A work-sharing thread pool for data-parallel loops. A loop is posted as a
// job; workers and the posting thread claim its indices from one atomic
// counter, so the caller never idles and a worker may post a loop to its own
// pool without deadlock. Several threads may post jobs to one pool at once.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quven {

class ThreadPool {
 public:
  // The process-wide pool, sized to the machine and created on first use. It
  // is never destroyed: its workers sleep through process exit instead of
  // being joined while static objects are torn down. Should no thread at all
  // be available it has no workers and every loop runs on its caller.
  static ThreadPool& global();
  // A pool of `threads` workers (0: the default size, one fewer than the
  // hardware threads, since a posting thread works too), or nullptr when the
  // threads cannot be started.
  static std::unique_ptr<ThreadPool> create(size_t threads);
  // The pool whose worker is the calling thread, or nullptr.
  static ThreadPool* current();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();  // joins the workers; no loop may be running on the pool

  size_t size() const { return workers_.size(); }

  // Runs body(i) once for every i in [0, count) and returns when all are
  // done; the calling thread runs indices too. An index that throws does not
  // stop the others; once all have run, the exception of the lowest failing
  // index is rethrown here.
  void for_each(size_t count, const std::function<void(size_t)>& body);

 private:
  struct Job;
  // Runs a Job on its caller alone when no pool is to be used.
  friend void run_parallel(std::optional<uint64_t>, size_t, const std::function<void(size_t)>&);

  ThreadPool() = default;
  void work();
  void retire(const std::shared_ptr<Job>& job);

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a job was posted, or stop_ was set
  std::condition_variable job_done_;    // some job ran its last index
  // Jobs that may have unclaimed indices, oldest first. A job leaves the
  // queue as soon as one of its takers finds it exhausted.
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// Runs body(i) for every i in [0, count) where the threads option says:
// absent, on the pool the caller works for, else on the process-wide pool;
// 1, in order on the calling thread; any other n, on n threads (the caller
// and a pool of n - 1 workers; 0: the caller and a pool of the default size)
// made for this call, or in order on the calling thread if that pool cannot
// be made. Exceptions behave as in for_each.
void run_parallel(std::optional<uint64_t> threads, size_t count,
                  const std::function<void(size_t)>& body);

}  // namespace quven
