// Named shared memory (POSIX shm), used to let modules of one process find its log file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class SharedMemory {
 public:
  enum class Result { Created, AlreadyExists, Opened, Failed };
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates a new section of `size` bytes, readable by this user only;
  // AlreadyExists leaves it unopened.
  Result Create(const std::string& name, std::size_t size);
  // Removes a section of that name left by a process that is gone (its id
  // now names this one), then creates it as Create does.
  Result Replace(const std::string& name, std::size_t size);
  // Opens an existing section of this user's for reading.
  Result OpenReadOnly(const std::string& name);
  void Close();

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::uint32_t error() const { return error_; }

 private:
  std::string name_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool owner_ = false;
  std::uint32_t error_ = 0;
};

}  // namespace platform
