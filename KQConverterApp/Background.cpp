/*
 * Runs each piece of work on its own thread, listed until that thread posts its id home to be
 * joined and erased.
 */
#include "Background.hpp"

#include <algorithm>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kq {

std::shared_ptr<JobControl> Background::spawn(std::function<void(JobControl& stop)> work) {
    Task& task = tasks_.emplace_back();
    task.thread = std::thread([this, stop = task.stop, work = std::move(work)] {
        work(*stop);
        // A finished thread is joined on the main thread, where the list lives.
        post([this, id = std::this_thread::get_id()] { reap(id); });
    });
    return task.stop;
}

void Background::reap(std::thread::id id) {
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.thread.get_id() == id; });
    // stopAll() may already have joined and cleared the task before this posted call runs.
    if (it == tasks_.end()) return;
    it->thread.join();
    tasks_.erase(it);
}

void Background::stopAll() {
    // Cancelling all before the first join lets them wind down together.
    for (Task& task : tasks_) task.stop->cancel();
    for (Task& task : tasks_) task.thread.join();
    tasks_.clear();
}

// Linux keeps nice values per thread, so the thread id confines this to the caller.
void lowerThreadPriority() { ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10); }

} // namespace kq
