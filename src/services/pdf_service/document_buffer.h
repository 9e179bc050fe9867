#pragma once
// An uploaded document kept once, in shared memory that the render workers
// map read-only: the bytes are written in as they arrive and digested on the way, so no
// second copy and no second pass over them is needed. Digesting and storing
// run on a thread of their own, beside the receiving one: the digest costs
// about as much as receiving, and the upload's thread does nothing but take
// bytes off the connection.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/shared_memory.h"

namespace quillfen {

class DocumentBuffer {
 public:
  // Throws PdfError when the in-memory file cannot be made.
  DocumentBuffer();
  ~DocumentBuffer();
  DocumentBuffer(const DocumentBuffer&) = delete;
  DocumentBuffer& operator=(const DocumentBuffer&) = delete;

  // Adds the next bytes; false once memory for them has run out (the buffer
  // stays unusable from then on).
  bool append(const char* data, size_t size);
  bool append(std::string_view bytes) { return append(bytes.data(), bytes.size()); }
  // Ends the document; afterwards fd() holds all of it and md5() its digest.
  // Throws PdfError when the last bytes cannot be stored.
  void finish();

  bool failed() const;
  uint64_t size() const { return size_; }
  const platform::SharedMemory& memory() const { return *memory_; }
  // The MD5 of every byte appended, 32 lowercase hexadecimal digits.
  const std::string& md5() const { return md5_; }

 private:
  // Hands the staged block to the store thread, waiting while it is behind.
  void hand_over();
  void store_blocks();
  void stop_store();

  std::unique_ptr<platform::SharedMemory> memory_;
  uint64_t size_ = 0;
  bool finished_ = false;
  std::string md5_;
  std::string staged_;  // bytes not yet handed over: one write per large block
  struct Digest;
  std::unique_ptr<Digest> digest_;

  // Between the receiving thread and the store thread.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;  // full blocks, oldest first
  std::vector<std::string> spare_;  // emptied blocks, reused
  bool busy_ = false;               // the store thread holds a block
  bool closing_ = false;
  bool failed_ = false;
  std::thread store_;
};

// The MD5 of `bytes`, 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view bytes);

}  // namespace quillfen
