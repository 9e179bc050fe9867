#include "services/pdf_service/document_buffer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "services/pdf_service/render_pool.h"
#include "common/text.h"

namespace quillfen {
namespace {

// Large enough that writes and digest updates cost nothing per byte, small
// enough to stay in the cache between the copy in and the digest.
constexpr size_t STAGE_BYTES = size_t(1) << 20;
// Blocks waiting for the store thread at most.
constexpr size_t QUEUED_BLOCKS = 4;

std::string hex(const unsigned char* bytes, unsigned size) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return hex(digest, size);
}

struct DocumentBuffer::Digest {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(context); }
};

DocumentBuffer::DocumentBuffer() : digest_(std::make_unique<Digest>()) {
  try {
    memory_ = std::make_unique<platform::SharedMemory>();
  } catch (const std::runtime_error& error) {
    throw PdfError(std::string("PDF 렌더링 준비 실패: ") + error.what());
  }
  if (!digest_->context || EVP_DigestInit_ex(digest_->context, EVP_md5(), nullptr) != 1) {
    throw PdfError(std::string("PDF 렌더링 준비 실패: ") + std::strerror(errno));
  }
  staged_.reserve(STAGE_BYTES);
  store_ = std::thread([this] { store_blocks(); });
}

DocumentBuffer::~DocumentBuffer() { stop_store(); }

void DocumentBuffer::stop_store() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (store_.joinable()) store_.join();
}

bool DocumentBuffer::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void DocumentBuffer::store_blocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queued_.empty() || closing_; });
    if (queued_.empty()) return;
    std::string block = std::move(queued_.front());
    queued_.pop_front();
    busy_ = true;
    const bool skip = failed_;
    lock.unlock();
    bool ok = true;
    if (!skip) {
      EVP_DigestUpdate(digest_->context, block.data(), block.size());
      ok = memory_->append(block);
    }
    block.clear();
    lock.lock();
    if (!ok) failed_ = true;
    busy_ = false;
    spare_.push_back(std::move(block));
    changed_.notify_all();
  }
}

void DocumentBuffer::hand_over() {
  if (staged_.empty()) return;
  std::unique_lock lock(mutex_);
  // A few blocks ahead at most: memory stays bounded when storing falls behind.
  changed_.wait(lock, [this] { return queued_.size() < QUEUED_BLOCKS || failed_; });
  queued_.push_back(std::move(staged_));
  if (!spare_.empty()) {
    staged_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    staged_ = std::string();
    staged_.reserve(STAGE_BYTES);
  }
  lock.unlock();
  changed_.notify_all();
}

bool DocumentBuffer::append(const char* data, size_t size) {
  if (finished_ || failed()) return false;
  size_ += size;
  while (size > 0) {
    const size_t take = std::min(STAGE_BYTES - staged_.size(), size);
    staged_.append(data, take);
    data += take;
    size -= take;
    if (staged_.size() == STAGE_BYTES) hand_over();
  }
  return !failed();
}

void DocumentBuffer::finish() {
  if (finished_) return;
  hand_over();
  {
    // Everything handed over is digested and stored before the end is read.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return (queued_.empty() && !busy_) || failed_; });
  }
  stop_store();
  if (failed_) {
    throw PdfError("업로드된 파일을 메모리에 담지 못했습니다: " + memory_->error());
  }
  finished_ = true;
  // The workers read a document that can no longer change under them.
  memory_->seal();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(digest_->context, digest, &size);
  md5_ = hex(digest, size);
  staged_ = std::string();
  spare_.clear();
}

}  // namespace quillfen
