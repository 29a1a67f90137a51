#include "inference/text/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace korvel::text {

namespace {
constexpr std::size_t largePage = std::size_t(2) << 20;
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)), data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0))
{
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept
{
    if (this != &other) {
        release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

float* PageBuffer::floats(std::size_t count)
{
    if (count <= capacity_)
        return data_;
    release();
    const std::size_t bytes = (count * sizeof(float) + largePage - 1) / largePage * largePage;
    // A large page more than asked for, so the start can move to a large-page boundary: only
    // whole aligned large pages can be backed by one. From the allocator rather than a mapping
    // of its own, so that freeing it moves the allocator's threshold for mappings as the
    // vectors it replaces did: the key-value caches a request copies are then reused from the
    // heap rather than mapped and faulted in afresh.
    void* memory = std::malloc(bytes + largePage);
    if (!memory)
        throw std::bad_alloc();
    const std::uintptr_t start = (std::uintptr_t(memory) + largePage - 1) / largePage * largePage;
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
#endif
    mapping_ = memory;
    data_ = reinterpret_cast<float*>(start);
    capacity_ = bytes / sizeof(float);
    return data_;
}

void PageBuffer::prefault(void* data, std::size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    if (bytes == 0)
        return;
    const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = std::uintptr_t(data) / page * page;
    const std::uintptr_t end = (std::uintptr_t(data) + bytes + page - 1) / page * page;
    // Pages already there are left as they are.
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

void PageBuffer::release()
{
    std::free(mapping_);
    mapping_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
}

} // namespace korvel::text
