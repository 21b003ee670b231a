#pragma once
// A byte string taken at its exact length from a memory resource and given back on destruction.
// The logger and the timestamp use it because they promise exact-length texts.

#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <string_view>
#include <utility>

namespace vell {

class AllocatedString {
 public:
  AllocatedString() = default;
  // Throws std::bad_alloc when the resource cannot allocate.
  AllocatedString(std::pmr::memory_resource& resource, std::size_t size)
      : resource_(&resource), data_(static_cast<char*>(resource.allocate(size, 1))), size_(size) {}
  AllocatedString(std::pmr::memory_resource& resource, std::string_view text) : AllocatedString(resource, text.size()) {
    if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  }
  AllocatedString(AllocatedString&& other) noexcept
      : resource_(std::exchange(other.resource_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  AllocatedString& operator=(AllocatedString&& other) noexcept {
    if (this != &other) {
      release();
      resource_ = std::exchange(other.resource_, nullptr);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  AllocatedString(const AllocatedString&) = delete;
  AllocatedString& operator=(const AllocatedString&) = delete;
  ~AllocatedString() { release(); }

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  void release() noexcept {
    if (resource_ != nullptr && data_ != nullptr) resource_->deallocate(data_, size_, 1);
    data_ = nullptr;
    size_ = 0;
  }

  std::pmr::memory_resource* resource_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vell
