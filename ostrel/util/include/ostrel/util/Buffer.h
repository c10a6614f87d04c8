#pragma once
// Buffer: an in-memory byte stream over a block from a named allocator, with a read and a write
// position (readOffset <= writeOffset <= length). It is the Serializer that binary forms are
// built in and parsed from, and it can copy, cut, compress (zlib) and decompress itself.
// SecureBuffer keeps every block in secure memory; the tenant buffers view memory owned by
// someone else. No lock: a buffer belongs to one thread at a time.

#include <cstddef>
#include <limits>
#include <string>

#include "ostrel/util/Allocator.h"
#include "ostrel/util/DefaultAllocator.h"
#include "ostrel/util/Serializer.h"
#include "ostrel/util/Types.h"
#include "winsys/global_memory.h"

namespace ostrel {
namespace util {

class Buffer : public Serializer {
 public:
  // A count that stands for "up to the end".
  static constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();

  ui8* data = nullptr;  // null when length is 0
  std::size_t length = 0;
  std::size_t readOffset = 0;   // next byte to read
  std::size_t writeOffset = 0;  // next byte to write
  Allocator* allocator;         // owns data; never null

  // Empty: no block, offsets 0, HostEndian, the default allocator.
  Buffer() noexcept;
  // A zeroed block of length bytes from allocator. 87 for a null allocator or offsets that
  // break readOffset <= writeOffset <= length.
  explicit Buffer(Endianness endianness_, std::size_t length_ = 0, std::size_t readOffset_ = 0,
                  std::size_t writeOffset_ = 0,
                  Allocator* allocator_ = &DefaultAllocator::Instance());
  // A copy of [begin, end); a writeOffset of ALL stands for the copy's length (all unread).
  // The same 87 checks, and for a null or reversed range of bytes.
  Buffer(Endianness endianness_, const ui8* begin, const ui8* end, std::size_t readOffset_ = 0,
         std::size_t writeOffset_ = ALL, Allocator* allocator_ = &DefaultAllocator::Instance());
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Returns the block to its allocator.
  ~Buffer() override;

  // Exchanges all fields, the byte order included.
  void swap(Buffer& other) noexcept;

  // Decodes hexadecimal text (either case) into a buffer of length / 2 bytes, all unread.
  // 87 for null text, a zero or odd length or a null allocator; HexDecodeBuffer's errors apply.
  static Buffer FromHexBuffer(Endianness endianness, const char* hexBuffer,
                              std::size_t hexLength,
                              Allocator* allocator = &DefaultAllocator::Instance());

  // Copies up to count unread bytes out and moves readOffset past them; 0 when none are left.
  // 87 for a null pointer or a count of 0.
  std::size_t Read(void* buffer, std::size_t count) override;
  // Copies up to count bytes into the free space and moves writeOffset; 0 when full.
  // 87 for a null pointer or a count of 0.
  std::size_t Write(const void* buffer, std::size_t count) override;
  // Unread bytes, and free bytes after writeOffset.
  std::size_t GetUnreadCount() const noexcept override {
    return readOffset < writeOffset ? writeOffset - readOffset : 0;
  }
  std::size_t GetFreeCount() const noexcept {
    return writeOffset < length ? length - writeOffset : 0;
  }
  // Moves an offset forward by at most count within its limit; returns the distance moved.
  std::size_t AdvanceReadOffset(std::size_t count) noexcept;
  std::size_t AdvanceWriteOffset(std::size_t count) noexcept;

  // Appends source's unread bytes (source is not changed), first growing the block with the
  // default allocator to writeOffset + that count when the free space is short.
  Buffer& Append(const Buffer& source);
  // A copy of the unread bytes; the offsets do not move.
  std::string ToString() const;

  // A new block of length bytes from allocator keeping the first bytes (new bytes zeroed);
  // offsets above length come down to it; length 0 frees the block. The same length does
  // nothing, not even change the allocator. 87 for a null allocator.
  virtual void Resize(std::size_t length_, Allocator* allocator_);
  // A copy of the whole block with the same offsets and byte order. 87 for a null allocator.
  virtual Buffer Clone(Allocator* allocator_) const;
  // A copy of count bytes from offset (ALL, or more than there are: to the end), all unread.
  // 87 when offset >= length, count is 0 or the allocator is null.
  virtual Buffer Subset(std::size_t offset, std::size_t count, Allocator* allocator_) const;
  // The unread bytes as a zlib stream (RFC 1950, level 9), all unread, in a block from
  // allocator; an empty buffer when nothing is unread. 87 for a null allocator.
  virtual Buffer Deflate(Allocator* allocator_) const;
  // The unread bytes decompressed from a zlib stream, the same way. A stream that is corrupt,
  // cut short, or would grow past maxLength bytes throws -1; bytes after its end are ignored.
  virtual Buffer Inflate(Allocator* allocator_, std::size_t maxLength = ALL) const;

  // A new global-memory block holding a copy of the unread bytes, owned by the caller; null
  // when nothing is unread. A failed allocation throws the system's code.
  winsys::hglobal ToHGLOBAL(ui32 flags) const;

  // Bytes of the binary form (BufferForms.h): byte order, three SizeT, the allocator's name
  // and the whole block.
  std::size_t GetSize() const;
};

inline void swap(Buffer& a, Buffer& b) noexcept { a.swap(b); }

// A Buffer whose blocks, and those of the buffers it makes, come from SecureAllocator (locked,
// left out of core dumps, wiped when freed); zlib's own memory is taken the same way.
class SecureBuffer : public Buffer {
 public:
  explicit SecureBuffer(Endianness endianness_ = HostEndian, std::size_t length_ = 0,
                        std::size_t readOffset_ = 0, std::size_t writeOffset_ = 0);

  // The allocator arguments are ignored.
  void Resize(std::size_t length_, Allocator* allocator_) override;
  Buffer Clone(Allocator* allocator_) const override;
  Buffer Subset(std::size_t offset, std::size_t count, Allocator* allocator_) const override;
  Buffer Deflate(Allocator* allocator_) const override;
  Buffer Inflate(Allocator* allocator_, std::size_t maxLength = ALL) const override;
};

// A read-only view of length bytes owned by the caller, all unread; the memory must outlive
// the view, which never frees it. Write always throws. 87 for null data with a length.
class TenantReadBuffer : public Buffer {
 public:
  TenantReadBuffer(Endianness endianness_, const void* data_, std::size_t length_);

  // Throws -1 "TenantReadBuffer can't Write.".
  std::size_t Write(const void* buffer, std::size_t count) override;
};

// A writable view of length bytes owned by the caller, all free; the memory must outlive the
// view, which never frees it. 87 for null data with a length.
class TenantWriteBuffer : public Buffer {
 public:
  TenantWriteBuffer(Endianness endianness_, void* data_, std::size_t length_);
};

}  // namespace util
}  // namespace ostrel
