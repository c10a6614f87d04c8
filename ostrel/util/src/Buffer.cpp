#include "ostrel/util/Buffer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "ostrel/util/Exception.h"
#include "ostrel/util/NullAllocator.h"
#include "ostrel/util/SecureAllocator.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/WindowsUtils.h"

namespace ostrel {
namespace util {

namespace {

[[noreturn]] void ThrowInvalidArgument() {
  OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

void CheckAllocator(const Allocator* allocator) {
  if (allocator == nullptr) ThrowInvalidArgument();
}

// zlib's memory from SecureAllocator, so that compression state and windows holding secrets are
// locked and wiped too. zlib gives no size when it frees, so each block starts with its size.
struct SecureZlibMemory {
  static constexpr std::size_t HEADER = 16;  // keeps the block's alignment

  static voidpf Alloc(voidpf, uInt items, uInt size) {
    std::size_t bytes;
    if (__builtin_mul_overflow(std::size_t{items}, std::size_t{size}, &bytes) ||
        __builtin_add_overflow(bytes, HEADER, &bytes)) {
      return Z_NULL;
    }
    try {
      ui8* block = static_cast<ui8*>(SecureAllocator::Instance().Alloc(bytes));
      std::memcpy(block, &bytes, sizeof bytes);
      return block + HEADER;
    } catch (const Exception&) {
      return Z_NULL;  // zlib reports Z_MEM_ERROR
    }
  }

  static void Free(voidpf, voidpf address) {
    ui8* block = static_cast<ui8*>(address) - HEADER;
    std::size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    try {
      SecureAllocator::Instance().Free(block, bytes);
    } catch (const Exception&) {
      // The block is wiped before the release can fail, and zlib has no way to hear of it.
    }
  }
};

enum class ZlibDirection { Deflate, Inflate };

// The message of a failed zlib call: the stream's own text when it has one, else the result.
[[noreturn]] void ThrowZlibError(const z_stream& stream, int result) {
  if (stream.msg != nullptr) OSTREL_UTIL_THROW_MESSAGE("%s", stream.msg);
  OSTREL_UTIL_THROW_MESSAGE("%d", result);
}

// A buffer of length bytes from allocator, not zeroed: for callers that fill all of it at once.
Buffer Unfilled(Endianness endianness, std::size_t length, Allocator* allocator) {
  Buffer buffer(endianness, 0, 0, 0, allocator);
  buffer.data = static_cast<ui8*>(allocator->Alloc(length));
  buffer.length = length;
  return buffer;
}

// Output gathered in blocks that double in size and are joined once at the end, so every byte
// is written twice at most whatever the compression ratio, and no block is copied to grow.
class ChunkedOutput {
 public:
  // Blocks come from allocator; their sizes start at first and add up to at most limit.
  ChunkedOutput(Allocator* allocator_, std::size_t first, std::size_t limit_)
      : allocator(allocator_), next(std::min(first, limit_)), limit(limit_) {}
  ChunkedOutput(const ChunkedOutput&) = delete;
  ChunkedOutput& operator=(const ChunkedOutput&) = delete;
  ~ChunkedOutput() {
    for (const Chunk& chunk : chunks) {
      try {
        allocator->Free(chunk.data, chunk.capacity);
      } catch (const Exception&) {
        // Only a failed release of locked pages gets here; they were wiped first.
      }
    }
  }

  // Free space at the end: a new block when the last one is full; null once limit is reached.
  ui8* Space(std::size_t& count) {
    if (chunks.empty() || chunks.back().size == chunks.back().capacity) {
      if (next == 0) return nullptr;
      chunks.push_back({static_cast<ui8*>(allocator->Alloc(next)), next, 0});
      reserved += next;
      next = (limit - reserved) / 2 < next ? limit - reserved : next * 2;
    }
    Chunk& last = chunks.back();
    count = last.capacity - last.size;
    return last.data + last.size;
  }
  void Commit(std::size_t count) {
    chunks.back().size += count;
    size += count;
  }
  std::size_t Size() const { return size; }

  // The bytes gathered, all unread, in a block of exactly their size.
  Buffer Join(Endianness endianness) const {
    if (size == 0) return Buffer(endianness, 0, 0, 0, allocator);
    Buffer joined = Unfilled(endianness, size, allocator);
    for (const Chunk& chunk : chunks) {
      std::memcpy(joined.data + joined.writeOffset, chunk.data, chunk.size);
      joined.writeOffset += chunk.size;
    }
    return joined;
  }

 private:
  struct Chunk {
    ui8* data;
    std::size_t capacity;
    std::size_t size;
  };

  Allocator* const allocator;
  std::vector<Chunk> chunks;
  std::size_t next;          // size of the next block
  std::size_t reserved = 0;  // sum of the blocks' sizes
  std::size_t size = 0;      // bytes written
  const std::size_t limit;
};

// Compresses or decompresses source's unread bytes into a new buffer whose block comes from
// allocator and is exactly as long as the result. Decompression fails unless the stream ends
// within maxLength bytes of output.
Buffer RunZlib(ZlibDirection direction, const Buffer& source, Allocator* allocator,
               bool secureMemory, std::size_t maxLength) {
  CheckAllocator(allocator);
  std::size_t inputLeft = source.GetUnreadCount();
  if (inputLeft == 0) return Buffer();

  z_stream stream{};
  if (secureMemory) {
    stream.zalloc = SecureZlibMemory::Alloc;
    stream.zfree = SecureZlibMemory::Free;
  }
  const bool deflating = direction == ZlibDirection::Deflate;
  const int initResult = deflating ? deflateInit(&stream, Z_BEST_COMPRESSION)
                                   : inflateInit(&stream);
  if (initResult != Z_OK) ThrowZlibError(stream, initResult);
  struct End {
    z_stream& stream;
    bool deflating;
    ~End() { deflating ? deflateEnd(&stream) : inflateEnd(&stream); }
  } end{stream, deflating};

  // Room for one more byte than allowed shows whether the stream goes on past the limit, also
  // when it ends right after that byte.
  const std::size_t room = maxLength == Buffer::ALL ? maxLength : maxLength + 1;
  ChunkedOutput output(allocator,
                       deflating ? deflateBound(&stream, inputLeft)
                                 : std::max<std::size_t>(inputLeft, 32) * 2,
                       room);
  const ui8* input = source.data + source.readOffset;
  for (;;) {
    std::size_t space = 0;
    ui8* out = output.Space(space);
    if (out == nullptr) break;  // room is full
    const uInt inputChunk = static_cast<uInt>(std::min<std::size_t>(inputLeft, UINT_MAX));
    const uInt outputChunk = static_cast<uInt>(std::min<std::size_t>(space, UINT_MAX));
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = inputChunk;
    stream.next_out = out;
    stream.avail_out = outputChunk;
    const int result = deflating ? deflate(&stream, inputLeft == 0 ? Z_FINISH : Z_NO_FLUSH)
                                 : inflate(&stream, Z_NO_FLUSH);
    input += inputChunk - stream.avail_in;
    inputLeft -= inputChunk - stream.avail_in;
    output.Commit(outputChunk - stream.avail_out);
    if (result == Z_STREAM_END) break;
    // Output space was given, so no progress on inflation means the input ran out early.
    if (result == Z_BUF_ERROR && !deflating && inputLeft == 0) {
      OSTREL_UTIL_THROW_MESSAGE("Truncated zlib stream.");
    }
    if (result != Z_OK) ThrowZlibError(stream, result);
  }
  // Past the limit whether the stream goes on or ended on the extra byte.
  if (output.Size() > maxLength) {
    OSTREL_UTIL_THROW_MESSAGE("Inflated data exceeds %zu bytes.", maxLength);
  }
  return output.Join(source.endianness);
}

}  // namespace

Buffer::Buffer() noexcept : allocator(&DefaultAllocator::Instance()) {}

Buffer::Buffer(Endianness endianness_, std::size_t length_, std::size_t readOffset_,
               std::size_t writeOffset_, Allocator* allocator_)
    : Serializer(endianness_), allocator(allocator_) {
  CheckAllocator(allocator_);
  if (readOffset_ > writeOffset_ || writeOffset_ > length_) ThrowInvalidArgument();
  Resize(length_, allocator_);
  readOffset = readOffset_;
  writeOffset = writeOffset_;
}

Buffer::Buffer(Endianness endianness_, const ui8* begin, const ui8* end, std::size_t readOffset_,
               std::size_t writeOffset_, Allocator* allocator_)
    : Serializer(endianness_), allocator(allocator_) {
  CheckAllocator(allocator_);
  if (begin == nullptr || end < begin) ThrowInvalidArgument();
  const std::size_t count = static_cast<std::size_t>(end - begin);
  if (writeOffset_ == ALL) writeOffset_ = count;
  if (readOffset_ > writeOffset_ || writeOffset_ > count) ThrowInvalidArgument();
  data = static_cast<ui8*>(allocator_->Alloc(count));
  length = count;
  if (count != 0) std::memcpy(data, begin, count);
  readOffset = readOffset_;
  writeOffset = writeOffset_;
}

Buffer::Buffer(Buffer&& other) noexcept : Buffer() { swap(other); }

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Buffer previous(std::move(other));
    swap(previous);
  }
  return *this;
}

Buffer::~Buffer() {
  try {
    Buffer::Resize(0, allocator);
  } catch (const Exception&) {
    // Only a failed release of locked pages gets here; they were wiped first.
  }
}

void Buffer::swap(Buffer& other) noexcept {
  std::swap(endianness, other.endianness);
  std::swap(data, other.data);
  std::swap(length, other.length);
  std::swap(readOffset, other.readOffset);
  std::swap(writeOffset, other.writeOffset);
  std::swap(allocator, other.allocator);
}

Buffer Buffer::FromHexBuffer(Endianness endianness, const char* hexBuffer, std::size_t hexLength,
                             Allocator* allocator) {
  if (hexBuffer == nullptr || hexLength == 0 || hexLength % 2 != 0) ThrowInvalidArgument();
  Buffer buffer(endianness, hexLength / 2, 0, 0, allocator);
  buffer.writeOffset = HexDecodeBuffer(hexBuffer, hexLength, buffer.data);
  return buffer;
}

std::size_t Buffer::Read(void* buffer, std::size_t count) {
  if (buffer == nullptr || count == 0) ThrowInvalidArgument();
  const std::size_t n = std::min(count, GetUnreadCount());
  if (n != 0) std::memcpy(buffer, data + readOffset, n);
  readOffset += n;
  return n;
}

std::size_t Buffer::Write(const void* buffer, std::size_t count) {
  if (buffer == nullptr || count == 0) ThrowInvalidArgument();
  const std::size_t n = std::min(count, GetFreeCount());
  // memmove: the bytes may come from this very block (Append of a buffer to itself).
  if (n != 0) std::memmove(data + writeOffset, buffer, n);
  writeOffset += n;
  return n;
}

std::size_t Buffer::AdvanceReadOffset(std::size_t count) noexcept {
  const std::size_t n = std::min(count, GetUnreadCount());
  readOffset += n;
  return n;
}

std::size_t Buffer::AdvanceWriteOffset(std::size_t count) noexcept {
  const std::size_t n = std::min(count, GetFreeCount());
  writeOffset += n;
  return n;
}

Buffer& Buffer::Append(const Buffer& source) {
  const std::size_t count = source.GetUnreadCount();
  if (count == 0) return *this;
  if (GetFreeCount() < count) Resize(writeOffset + count, &DefaultAllocator::Instance());
  Write(source.data + source.readOffset, count);
  return *this;
}

std::string Buffer::ToString() const {
  return std::string(reinterpret_cast<const char*>(data) + readOffset, GetUnreadCount());
}

void Buffer::Resize(std::size_t length_, Allocator* allocator_) {
  CheckAllocator(allocator_);
  if (length_ == length) return;
  ui8* block = nullptr;
  if (length_ != 0) {
    block = static_cast<ui8*>(allocator_->Alloc(length_));
    const std::size_t kept = std::min(length, length_);
    if (kept != 0) std::memcpy(block, data, kept);
    // Never-written bytes are zero: the forms write the whole block.
    std::memset(block + kept, 0, length_ - kept);
  }
  ui8* const oldData = data;
  const std::size_t oldLength = length;
  Allocator* const oldAllocator = allocator;
  data = block;
  length = length_;
  readOffset = std::min(readOffset, length_);
  writeOffset = std::min(writeOffset, length_);
  allocator = allocator_;
  oldAllocator->Free(oldData, oldLength);
}

Buffer Buffer::Clone(Allocator* allocator_) const {
  CheckAllocator(allocator_);
  Buffer clone = Unfilled(endianness, length, allocator_);
  if (length != 0) std::memcpy(clone.data, data, length);
  clone.readOffset = readOffset;
  clone.writeOffset = writeOffset;
  return clone;
}

Buffer Buffer::Subset(std::size_t offset, std::size_t count, Allocator* allocator_) const {
  if (offset >= length || count == 0) ThrowInvalidArgument();
  CheckAllocator(allocator_);
  const std::size_t copied = std::min(count, length - offset);
  Buffer subset = Unfilled(endianness, copied, allocator_);
  std::memcpy(subset.data, data + offset, copied);
  subset.writeOffset = copied;
  return subset;
}

Buffer Buffer::Deflate(Allocator* allocator_) const {
  return RunZlib(ZlibDirection::Deflate, *this, allocator_, false, ALL);
}

Buffer Buffer::Inflate(Allocator* allocator_, std::size_t maxLength) const {
  return RunZlib(ZlibDirection::Inflate, *this, allocator_, false, maxLength);
}

winsys::hglobal Buffer::ToHGLOBAL(ui32 flags) const {
  const std::size_t count = GetUnreadCount();
  if (count == 0) return nullptr;
  const winsys::hglobal handle = winsys::global_alloc(flags, count);
  if (handle == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  HGLOBALPtr block;
  block.Attach(handle, true);
  std::memcpy(block.GetPtr(), data + readOffset, count);
  return block.Release();
}

std::size_t Buffer::GetSize() const {
  const std::size_t nameLength = std::strlen(allocator->GetSerializedName());
  return 1 + SizeT::Size(length) + SizeT::Size(readOffset) + SizeT::Size(writeOffset) +
         SizeT::Size(nameLength) + nameLength + length;
}

SecureBuffer::SecureBuffer(Endianness endianness_, std::size_t length_, std::size_t readOffset_,
                           std::size_t writeOffset_)
    : Buffer(endianness_, length_, readOffset_, writeOffset_, &SecureAllocator::Instance()) {}

void SecureBuffer::Resize(std::size_t length_, Allocator*) {
  Buffer::Resize(length_, &SecureAllocator::Instance());
}

Buffer SecureBuffer::Clone(Allocator*) const { return Buffer::Clone(&SecureAllocator::Instance()); }

Buffer SecureBuffer::Subset(std::size_t offset, std::size_t count, Allocator*) const {
  return Buffer::Subset(offset, count, &SecureAllocator::Instance());
}

Buffer SecureBuffer::Deflate(Allocator*) const {
  return RunZlib(ZlibDirection::Deflate, *this, &SecureAllocator::Instance(), true, ALL);
}

Buffer SecureBuffer::Inflate(Allocator*, std::size_t maxLength) const {
  return RunZlib(ZlibDirection::Inflate, *this, &SecureAllocator::Instance(), true, maxLength);
}

TenantReadBuffer::TenantReadBuffer(Endianness endianness_, const void* data_, std::size_t length_)
    : Buffer(endianness_) {
  if (data_ == nullptr && length_ != 0) ThrowInvalidArgument();
  allocator = &NullAllocator::Instance();
  data = static_cast<ui8*>(const_cast<void*>(data_));  // never written: Write throws
  length = length_;
  writeOffset = length_;
}

std::size_t TenantReadBuffer::Write(const void*, std::size_t) {
  OSTREL_UTIL_THROW_MESSAGE("TenantReadBuffer can't Write.");
}

TenantWriteBuffer::TenantWriteBuffer(Endianness endianness_, void* data_, std::size_t length_)
    : Buffer(endianness_) {
  if (data_ == nullptr && length_ != 0) ThrowInvalidArgument();
  allocator = &NullAllocator::Instance();
  data = static_cast<ui8*>(data_);
  length = length_;
}

}  // namespace util
}  // namespace ostrel
