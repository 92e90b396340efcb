// The threads of one prime's products, waiting on a condition between passes rather than spinning, so that the CPU
// time a count takes is its work.
#include "exact/recurrence/transform/transform_threads.h"

namespace magic_series {

TransformThreads::TransformThreads(int threads)
{
    // Part 0 is the caller's, so 4 threads start workers 1, 2 and 3, and 1 starts none.
    for (int part = 1; part < threads; ++part) {
        workers_.emplace_back([this, part] { serve(part); });
    }
}

TransformThreads::~TransformThreads()
{
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so that no worker can test it, find it false and then sleep through
        // the notification.
        ending_ = true;
    }
    started_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void TransformThreads::runParts(Part part, const void* work)
{
    {
        const std::lock_guard lock(mutex_);
        part_ = part;
        work_ = work;
        busy_ = static_cast<int>(workers_.size());
        // A worker that first runs only after this still takes the work, as round 1 differs from
        // its own 0.
        ++round_;
    }
    started_.notify_all();
    part(work, 0);
    std::unique_lock lock(mutex_);
    // The work object is the caller's and must outlive every part; waiting also keeps the next
    // round from overwriting this one before each worker has taken it.
    finished_.wait(lock, [this] { return busy_ == 0; });
}

void TransformThreads::serve(int part)
{
    unsigned long done = 0;
    for (;;) {
        Part work = nullptr;
        const void* argument = nullptr;
        {
            std::unique_lock lock(mutex_);
            started_.wait(lock, [&] { return ending_ || round_ != done; });
            if (ending_) {
                return;
            }
            done = round_;
            work = part_;
            argument = work_;
        }
        // Called without the lock, so that the parts run at the same time.
        work(argument, part);
        bool last = false;
        {
            const std::lock_guard lock(mutex_);
            last = --busy_ == 0;
        }
        if (last) {
            finished_.notify_one();
        }
    }
}

}  // namespace magic_series
