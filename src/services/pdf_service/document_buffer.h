#pragma once
// An uploaded document kept once, in shared memory that the render workers
// map read-only: the bytes are written in as they arrive and digested on the way, so no
// second copy and no second pass over them is needed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
  // Ends the document; afterwards memory() holds all of it and md5() its digest.
  // Throws PdfError when the last bytes cannot be stored.
  void finish();

  bool failed() const { return failed_; }
  uint64_t size() const { return size_; }
  const platform::SharedMemory& memory() const { return *memory_; }
  // The MD5 of every byte appended, 32 lowercase hexadecimal digits.
  const std::string& md5() const { return md5_; }

 private:
  bool flush();

  std::unique_ptr<platform::SharedMemory> memory_;
  uint64_t size_ = 0;
  bool failed_ = false;
  bool finished_ = false;
  std::string md5_;
  std::string staged_;  // bytes not yet in the file: one write per large block
  struct Digest;
  std::unique_ptr<Digest> digest_;
};

// The MD5 of `bytes`, 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view bytes);

}  // namespace quillfen
