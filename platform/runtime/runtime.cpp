#include "platform/runtime/task.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>

#include "platform/os/thread_wait.hpp"

namespace hl::rt {

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace {

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Blocking threads are started on demand up to this many and end after idling this long.
constexpr unsigned kMaxBlockingThreads = 64;
constexpr auto kBlockingIdle = std::chrono::seconds(10);

}  // namespace

namespace detail {

class RuntimeState : public std::enable_shared_from_this<RuntimeState> {
 public:
  // The single-thread hint keeps a handler posted from a worker on that worker instead of
  // waking a sleeping one for it; the context stays fully thread-safe for all workers.
  RuntimeState() : ctx(std::make_shared<asio::io_context>(1)) {}
  ~RuntimeState() {
    if (leak_ctx) keep_forever(std::move(ctx));
  }

  // An io_context that a stuck thread or a suspended task may still reach is never
  // destroyed; it stays reachable here.
  static void keep_forever(std::shared_ptr<asio::io_context> c) {
    static std::mutex m;
    static auto* kept = new std::vector<std::shared_ptr<asio::io_context>>();
    std::lock_guard lock(m);
    kept->push_back(std::move(c));
  }

  // Shared with the continuations of suspended tasks (detail::Resumer): a thread outside
  // the runtime that woke a task may still hold it when shutdown lets go of it.
  std::shared_ptr<asio::io_context> ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  unsigned thread_count = 0;

  std::mutex mutex;
  std::condition_variable changed;
  bool shut_down = false;
  bool leak_ctx = false;
  std::vector<os::BoundedThread> workers;
  std::unordered_map<TaskState*, std::shared_ptr<TaskState>> tasks;

  // Blocking pool, under the same mutex.
  std::deque<Callback<void()>> jobs;
  unsigned blocking_threads = 0;
  unsigned blocking_idle = 0;
  std::condition_variable job_ready;

  void post_job(Callback<void()> job);
  void blocking_loop();
};

thread_local RuntimeState* current_state = nullptr;

std::shared_ptr<void> hold_current_context() {
  RuntimeState* st = current_state;
  if (!st) return nullptr;
  std::lock_guard lock(st->mutex);
  return st->ctx;
}

class CurrentScope {
 public:
  explicit CurrentScope(RuntimeState* s) : previous_(current_state) { current_state = s; }
  ~CurrentScope() { current_state = previous_; }

 private:
  RuntimeState* previous_;
};

class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> outcome;
  WaitSlot joiner;
  // Touched only on the strand (after the task was spawned).
  asio::cancellation_signal signal;
  bool done_on_strand = false;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  std::weak_ptr<RuntimeState> runtime;

  void finish(std::exception_ptr e) {
    done_on_strand = true;
    Status status;
    if (e) {
      status = is_cancellation(e) ? Status(Error::other(kTaskAborted))
                                  : Status(Error::other(kTaskFailedPrefix + exception_text(e)));
    }
    std::unique_lock lock(mutex);
    outcome = std::move(status);
    joiner.wake_all(lock, &changed);
  }

  // Caller holds the runtime's mutex, which keeps the io_context alive.
  void request_abort_locked() {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
    }
    asio::post(*strand, [self = shared_from_this()] {
      if (!self->done_on_strand) self->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

void RuntimeState::post_job(Callback<void()> job) {
  std::unique_lock lock(mutex);
  if (shut_down) return;  // dropped: its promise tells the waiting task
  jobs.push_back(std::move(job));
  if (blocking_idle > 0) {
    job_ready.notify_one();
    return;
  }
  if (blocking_threads >= kMaxBlockingThreads) return;  // queued for the next free thread
  ++blocking_threads;
  lock.unlock();
  try {
    std::thread([self = shared_from_this()] { self->blocking_loop(); }).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --blocking_threads;
    if (blocking_threads == 0) {
      // Nobody could run it: drop it so that the waiting task learns at once.
      auto dropped = std::move(jobs);
      jobs.clear();
      lock.unlock();
    }
  }
}

void RuntimeState::blocking_loop() {
  CurrentScope scope(this);
  std::unique_lock lock(mutex);
  for (;;) {
    if (jobs.empty() && !shut_down) {
      ++blocking_idle;
      job_ready.wait_for(lock, kBlockingIdle, [&] { return !jobs.empty() || shut_down; });
      --blocking_idle;
    }
    if (jobs.empty() || shut_down) break;
    auto job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    job();
    job = {};  // its captures go before the next wait
    lock.lock();
  }
  --blocking_threads;
  changed.notify_all();
}

}  // namespace detail

using detail::RuntimeState;
using detail::TaskState;

void JoinHandle::abort() const {
  if (!state_) return;
  auto runtime = state_->runtime.lock();
  if (!runtime) return;
  std::lock_guard lock(runtime->mutex);
  if (runtime->ctx && !runtime->leak_ctx && runtime->tasks.count(state_.get()) != 0)
    state_->request_abort_locked();
}

Task<Status> JoinHandle::join() const { return join_state(state_); }

Task<Status> JoinHandle::join_state(std::shared_ptr<TaskState> st) {
  if (!st) co_return Status{};
  co_await detail::suspend(st, st->mutex, st->joiner, [&] { return st->outcome.has_value(); });
  std::lock_guard lock(st->mutex);
  co_return *st->outcome;
}

std::optional<Status> JoinHandle::wait_for(Clock::duration limit) const {
  if (!state_) return Status{};
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->outcome.has_value(); });
  return state_->outcome;
}

std::optional<Handle> Handle::current() {
  if (!detail::current_state) return std::nullopt;
  return Handle(detail::current_state->shared_from_this());
}

JoinHandle Handle::spawn(Task<void> task) const {
  auto ts = std::make_shared<TaskState>();
  ts->runtime = state_;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) {
      ts->outcome = Status(Error::other(kTaskAborted));
      return JoinHandle(ts);  // the task is destroyed unstarted
    }
    ts->strand.emplace(asio::make_strand(*state_->ctx));
    strand = ts->strand;
    state_->tasks.emplace(ts.get(), ts);
  }
  std::weak_ptr<RuntimeState> weak = state_;
  // Not under the runtime's lock: called from a worker, co_spawn may run the new task
  // at once on this thread, and the task may spawn or abort in turn.
  asio::co_spawn(*strand, std::move(task),
                 asio::bind_cancellation_slot(
                     ts->signal.slot(), [ts, weak](std::exception_ptr e) {
                       ts->finish(e);
                       if (auto rt = weak.lock()) {
                         std::lock_guard guard(rt->mutex);
                         // A strand must not outlive its io_context; handles may.
                         ts->strand.reset();
                         rt->tasks.erase(ts.get());
                         rt->changed.notify_all();
                       }
                     }));
  // A shutdown between the registration and the start found no slot to cancel yet.
  std::lock_guard lock(state_->mutex);
  if (state_->shut_down && state_->tasks.count(ts.get()) != 0) ts->request_abort_locked();
  return JoinHandle(ts);
}

std::shared_ptr<asio::io_context> Handle::io_context() const {
  std::lock_guard lock(state_->mutex);
  return state_->ctx;
}

void Handle::post_blocking(detail::Callback<void()> job) const { state_->post_job(std::move(job)); }

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::shared_ptr<RuntimeState> state;
  try {
    state = std::make_shared<RuntimeState>();
  } catch (const std::exception& e) {
    return Error::other(e.what());
  }
  state->work.emplace(state->ctx->get_executor());
  std::unique_ptr<Runtime> runtime(new Runtime(state));
  for (unsigned i = 0; i < threads; ++i) {
    try {
      os::BoundedThread worker([state] {
        detail::CurrentScope scope(state.get());
        for (;;) {
          try {
            state->ctx->run();
            break;
          } catch (const std::exception& e) {
            // A handler threw outside any task; keep serving the others.
            std::fprintf(stderr, "runtime worker: %s\n", e.what());
          }
        }
      });
      std::lock_guard lock(state->mutex);
      state->workers.push_back(std::move(worker));
    } catch (const std::system_error& e) {
      runtime->shutdown();
      return Error::other(e.what());
    }
  }
  state->thread_count = threads;
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

unsigned Runtime::threads() const { return state_->thread_count; }

std::shared_ptr<void> Runtime::enter() const {
  return std::make_shared<detail::CurrentScope>(state_.get());
}

void Runtime::shutdown(Clock::duration limit) {
  auto& st = *state_;
  const auto deadline = Clock::now() + limit;
  const bool on_worker = detail::current_state == &st;
  std::unique_lock lock(st.mutex);
  if (st.shut_down) return;
  st.shut_down = true;
  for (auto& [ptr, task] : st.tasks) task->request_abort_locked();
  st.changed.wait_until(lock, deadline, [&] { return st.tasks.empty(); });
  const bool tasks_done = st.tasks.empty();

  st.work.reset();
  st.ctx->stop();
  auto workers = std::move(st.workers);
  st.workers.clear();
  lock.unlock();
  // A worker that calls this cannot end before it returns.
  bool workers_done = !on_worker;
  for (auto& worker : workers) workers_done = worker.wait_or_leave_until(deadline) && workers_done;
  lock.lock();

  auto dropped = std::move(st.jobs);
  st.jobs.clear();
  st.job_ready.notify_all();
  lock.unlock();
  dropped.clear();  // their promises tell any waiter
  lock.lock();
  st.changed.wait_until(lock, deadline, [&] { return st.blocking_threads == 0; });

  if (tasks_done && workers_done) {
    // No thread is inside the io_context and no task waits anywhere: its remaining
    // handlers can be destroyed, here or by an outside thread that woke a task and still
    // holds it.
    auto ctx = std::move(st.ctx);
    st.ctx = std::make_shared<asio::io_context>(1);  // never null for a late abort
    st.ctx->stop();
    lock.unlock();
    ctx.reset();
  } else {
    st.leak_ctx = true;
  }
}

void detail_no_runtime(const char* what) {
  std::fprintf(stderr, "hl::rt::%s called outside a runtime\n", what);
  std::abort();
}

JoinHandle spawn(Task<void> task) {
  auto h = Handle::current();
  if (!h) detail_no_runtime("spawn");
  return h->spawn(std::move(task));
}

}  // namespace hl::rt
