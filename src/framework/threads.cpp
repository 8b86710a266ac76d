// Main-thread posting and the async runtime.

#include <condition_variable>
#include <deque>
#include <thread>

#include <glib.h>

#include "framework/framework.h"

namespace ovrel::fw {

namespace {

    std::atomic<std::thread::id> main_thread_id {};

    // A closure on its way to the main thread. The main context's lock already orders
    // the hand-off, but GLib waits on futexes, which ThreadSanitizer cannot see; the
    // flag's release and acquire make the same order visible to it.
    struct Posted {
        std::function<void()> fn;
        std::atomic<bool> published { false };
    };

    gboolean run_posted(gpointer data)
    {
        auto* posted = static_cast<Posted*>(data);
        posted->published.load(std::memory_order_acquire);
        posted->fn();
        return G_SOURCE_REMOVE;
    }

    void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

    // A fixed set of threads serving one queue. Threads are detached: the pool lives
    // until the process ends, and a task never outlives what it captured by value.
    class Pool {
    public:
        Pool(unsigned threads, const char* name)
        {
            for (unsigned i = 0; i < threads; ++i) {
                std::thread([this, name] {
                    pthread_setname_np(pthread_self(), name);
                    serve();
                }).detach();
            }
        }

        void push(std::function<void()> task)
        {
            {
                std::lock_guard lock(m_mutex);
                m_queue.push_back(std::move(task));
            }
            m_ready.notify_one();
        }

    private:
        void serve()
        {
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock lock(m_mutex);
                    m_ready.wait(lock, [this] { return !m_queue.empty(); });
                    task = std::move(m_queue.front());
                    m_queue.pop_front();
                }
                task();
            }
        }

        std::mutex m_mutex;
        std::condition_variable m_ready;
        std::deque<std::function<void()>> m_queue;
    };

    unsigned worker_count()
    {
        unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 4 : std::min(n, 16u);
    }

} // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool is_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn)
{
    // g_idle_add_full attaches to the default main context from any thread and never
    // runs the function inline, unlike g_main_context_invoke on the owning thread.
    auto* posted = new Posted { std::move(fn) };
    posted->published.store(true, std::memory_order_release);
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
}

void spawn(std::function<void()> task)
{
    static Pool* workers = new Pool(worker_count(), "ovrel-worker");
    workers->push(std::move(task));
}

void spawn_blocking_raw(std::function<void()> job)
{
    // Blocking jobs (network, secret store, locks) get their own threads so that they
    // never starve the task commands.
    static Pool* blocking = new Pool(8, "ovrel-blocking");
    blocking->push(std::move(job));
}

} // namespace ovrel::fw
