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
}

DocumentBuffer::~DocumentBuffer() = default;

bool DocumentBuffer::flush() {
  if (staged_.empty()) return true;
  EVP_DigestUpdate(digest_->context, staged_.data(), staged_.size());
  if (!memory_->append(staged_)) return false;
  staged_.clear();
  return true;
}

bool DocumentBuffer::append(const char* data, size_t size) {
  if (failed_ || finished_) return false;
  size_ += size;
  while (size > 0) {
    const size_t room = STAGE_BYTES - staged_.size();
    if (staged_.empty() && size >= STAGE_BYTES) {
      // A large block goes straight in, without passing through the stage.
      EVP_DigestUpdate(digest_->context, data, size);
      if (!memory_->append(std::string_view(data, size))) failed_ = true;
      return !failed_;
    }
    const size_t take = std::min(room, size);
    staged_.append(data, take);
    data += take;
    size -= take;
    if (staged_.size() == STAGE_BYTES && !flush()) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

void DocumentBuffer::finish() {
  if (finished_) return;
  if (failed_ || !flush()) {
    failed_ = true;
    throw PdfError("업로드된 파일을 메모리에 담지 못했습니다: " + memory_->error());
  }
  finished_ = true;
  memory_->seal();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(digest_->context, digest, &size);
  md5_ = hex(digest, size);
  staged_ = std::string();
}

}  // namespace quillfen
