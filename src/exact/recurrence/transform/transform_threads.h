// The threads that share the products of one prime: started with its count and kept until it ends, so that no
// thread is made for a product; each pass of a transform, and each step over the values, hands every thread its part
// and waits for all of them. One thread is the caller alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace magic_series {

class TransformThreads {
public:
    explicit TransformThreads(int threads);
    ~TransformThreads();
    TransformThreads(const TransformThreads&) = delete;
    TransformThreads& operator=(const TransformThreads&) = delete;

    int count() const
    {
        return static_cast<int>(workers_.size()) + 1;
    }

    // work(part) for every part from 0 to count() - 1, part 0 on the calling thread; back when all are done.
    template <class Work> void run(const Work& work)
    {
        if (workers_.empty()) {
            work(0);
            return;
        }
        runParts([](const void* w, int part) { (*static_cast<const Work*>(w))(part); }, &work);
    }

private:
    using Part = void (*)(const void* work, int part);
    void runParts(Part part, const void* work);
    void serve(int part);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable finished_;
    Part part_ = nullptr;
    const void* work_ = nullptr;
    unsigned long round_ = 0;  // which work the workers were last given
    int busy_ = 0;             // workers still at it
    bool ending_ = false;
};

// The part of [0, count) of `part` among `parts`, its bounds multiples of `grain` (but the end): each thread's values
// start on a cache line and a whole vector.
struct IndexRange {
    std::size_t from, to;
};
inline IndexRange partOf(std::size_t count, int part, int parts, std::size_t grain)
{
    const std::size_t grains = (count + grain - 1) / grain;
    const auto bound = [&](int k) {
        const std::size_t at = grains * static_cast<std::size_t>(k) / static_cast<std::size_t>(parts) * grain;
        return at < count ? at : count;
    };
    return {bound(part), bound(part + 1)};
}

}  // namespace magic_series
