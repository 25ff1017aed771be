#include "orlim/base/cancel.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orlim {

namespace detail {
thread_local const std::atomic<bool>* t_stop = nullptr;

void throw_cancelled() { throw Cancelled(); }
}  // namespace detail

namespace {

struct Registry {
  std::mutex mutex;  // guards flags and stopping
  std::condition_variable left;
  std::vector<std::atomic<bool>*> flags;  // one per registered call
  bool stopping = false;
};

// Never destroyed: calls may still be leaving while static objects are torn down at exit.
Registry*& registry_slot() {
  static Registry* r = new Registry;
  return r;
}

Registry& registry() { return *registry_slot(); }

// A child made by fork() has only the thread that forked: the calls of the parent's other
// threads will never leave, and one of them may have held the lock. The child starts over with
// an empty registry (the old one, maybe locked, is left alone).
void after_fork_in_child() {
  Registry*& r = registry_slot();
  const bool stopping = r->stopping;
  r = new Registry;
  r->stopping = stopping;
}

// Registered when the library is loaded, so that no fork can come before it.
[[maybe_unused]] const bool g_fork_handler_registered =
    pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;

}  // namespace

bool enter_call(std::atomic<bool>& stop) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.stopping) return false;
  r.flags.push_back(&stop);
  return true;
}

void leave_call(std::atomic<bool>& stop) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = std::find(r.flags.begin(), r.flags.end(), &stop);
  if (it != r.flags.end()) r.flags.erase(it);
  r.left.notify_all();
}

void stop_calls_and_wait() {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  r.stopping = true;
  for (std::atomic<bool>* flag : r.flags) flag->store(true);
  r.left.wait(lock, [&] { return r.flags.empty(); });
}

bool calls_stopped() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.stopping;
}

}  // namespace orlim
