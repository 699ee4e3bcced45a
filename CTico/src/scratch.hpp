#pragma once
// Large working buffers (coefficient sets, wavelet rows) kept between calls: a
// frame's buffers are hundreds of megabytes, and faulting in fresh pages for every
// frame costs more than decoding it.
#include <cstddef>
#include <cstdint>

namespace tico {

class Scratch {
public:
    explicit Scratch(size_t bytes);  // data() is null when the memory cannot be had
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    template <class T>
    T* as() const {
        return static_cast<T*>(data_);
    }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace tico
