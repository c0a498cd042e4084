#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace engine {
class World;
}

namespace engine::detail {

// The World's deferred commands. A frame queues hundreds of small closures and applies them
// all; each one in a heap block of its own made the queue's allocations a visible part of
// a frame, so they are placed in blocks kept from one apply to the next. A placed closure never
// moves, so commands may queue more while the queue is being applied.
class CommandQueue {
public:
    CommandQueue() = default;
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;
    ~CommandQueue() {
        destroy(0, ops_.size());
    }

    template <class F>
    void push(F&& command) {
        using C = std::decay_t<F>;
        static_assert(std::is_invocable_v<C&, World&>, "a command takes the World");
        void* at = place(sizeof(C), alignof(C));
        ::new (at) C(std::forward<F>(command));
        ops_.push_back(Op{[](void* c, World& w) { (*static_cast<C*>(c))(w); },
                          std::is_trivially_destructible_v<C> ? nullptr : +[](void* c) { static_cast<C*>(c)->~C(); }, at});
    }

    bool empty() const { return taken_ == ops_.size(); }

    // Runs the queued commands in order through `run(invoke)`, in batches: what they queue goes
    // after the batch that queued it, and a batch's closures are destroyed once it has run.
    template <class Run>
    void apply(World& world, Run&& run) {
        ++depth_;
        while (taken_ < ops_.size()) {
            const std::size_t begin = taken_, end = ops_.size();
            taken_ = end;
            for (std::size_t i = begin; i < end; ++i) {
                const Op op = ops_[i];  // the vector may grow while the command runs
                run([&] { op.invoke(op.closure, world); });
            }
            destroy(begin, end);
        }
        if (--depth_ == 0) reset();
    }

private:
    struct Op {
        void (*invoke)(void*, World&);
        void (*drop)(void*);
        void* closure;
    };
    struct Block {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size = 0;
    };
    static constexpr std::size_t block_size = 64 * 1024;

    void* place(std::size_t size, std::size_t align) {
        if (align > alignof(std::max_align_t)) {
            // Not expected of a closure; given a block of its own, aligned by hand.
            return own_block(size, align);
        }
        while (current_ < blocks_.size()) {
            Block& b = blocks_[current_];
            const std::size_t at = (used_ + align - 1) & ~(align - 1);
            if (at + size <= b.size) {
                used_ = at + size;
                return b.bytes.get() + at;
            }
            ++current_;
            used_ = 0;
        }
        if (size > block_size) return own_block(size, align);
        blocks_.push_back(Block{std::make_unique<std::byte[]>(block_size), block_size});
        used_ = size;
        return blocks_.back().bytes.get();
    }

    // A block for one closure, after the shared ones so that they stay in use.
    void* own_block(std::size_t size, std::size_t align) {
        std::size_t space = align > alignof(std::max_align_t) ? size + align : size;
        auto bytes = std::make_unique<std::byte[]>(space);
        void* p = bytes.get();
        std::align(align, size, p, space);
        oversize_.push_back(std::move(bytes));
        return p;
    }

    void destroy(std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (ops_[i].drop) ops_[i].drop(ops_[i].closure);
    }

    void reset() {
        ops_.clear();
        taken_ = 0;
        current_ = 0;
        used_ = 0;
        oversize_.clear();
    }

    std::vector<Op> ops_;
    std::size_t taken_ = 0;  // ops before it are applied or being applied
    std::vector<Block> blocks_;
    std::size_t current_ = 0, used_ = 0;  // the block being filled, and how far
    std::vector<std::unique_ptr<std::byte[]>> oversize_;
    int depth_ = 0;  // apply calls running (a command may apply the queue itself)
};

}  // namespace engine::detail
