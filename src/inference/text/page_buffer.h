#pragma once

// Scratch floats in large pages where the system gives them. A prefill's buffers are tens of
// megabytes written once per call: in a vector they would be cleared on one thread and faulted
// in four kilobytes at a time; here they are not cleared, and their pages come two megabytes a
// fault, on whichever thread first writes them.

#include <cstddef>

namespace korvel::text {

class PageBuffer {
public:
    PageBuffer() = default;
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // Room for count floats, 64-byte aligned. Growing loses what the buffer held; the caller
    // writes every value before reading it.
    float* floats(std::size_t count);
    std::size_t capacity() const { return capacity_; }

    // Maps the pages of a range of other memory about to be written, in one call rather than a
    // fault per page (each fault costs microseconds, far more under a hypervisor). Best effort:
    // a system without the call leaves the writes to fault the pages in.
    static void prefault(void* data, std::size_t bytes);

private:
    void release();

    void* mapping_ = nullptr; // the allocation, which data_ starts inside
    float* data_ = nullptr;
    std::size_t capacity_ = 0;
};

} // namespace korvel::text
