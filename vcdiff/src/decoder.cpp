/*
 * Decodes a VCDIFF delta into target windows as a resumable state machine that does no file access
 * itself. The caller feeds chunks through set_input and calls decode until it asks for something:
 * more input, a block of the source or of the earlier target, or that a finished window be taken.
 * Each window's delta is gathered whole, split into data, instruction and address sections, then
 * run to fill the target buffer. Progress lives in members, so decode continues where it returned.
 * After output the caller uses the bytes and then calls consume_output. An error is final.
 */
#include "vcdiff/decoder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "address_cache.h"
#include "adler32.h"
#include "block_cache.h"
#include "byte_buffer.h"
#include "code_table.h"
#include "lzma_section.h"
#include "span_reader.h"

namespace vcdiff {
namespace {

constexpr std::uint8_t kMagic[3] = {0xD6, 0xC3, 0xC4};  // "VCD" with the high bits set

// File header indicator.
constexpr std::uint8_t kHeaderSecondary = 0x01;  // a secondary compressor id follows
constexpr std::uint8_t kHeaderCodeTable = 0x02;  // a custom code table follows
constexpr std::uint8_t kHeaderAppHeader = 0x04;  // xdelta3: an application header follows
// Window indicator.
constexpr std::uint8_t kWindowSource = 0x01;   // the segment comes from the source
constexpr std::uint8_t kWindowTarget = 0x02;   // the segment comes from the earlier target
constexpr std::uint8_t kWindowAdler32 = 0x04;  // xdelta3: the target's Adler-32 follows
// Delta indicator: which sections went through the secondary compressor.
constexpr std::uint8_t kDataCompressed = 0x01;
constexpr std::uint8_t kInstCompressed = 0x02;
constexpr std::uint8_t kAddrCompressed = 0x04;

// xdelta3's secondary compressor ids.
constexpr int kNoSecondary = -1;
constexpr int kDjw = 1;
constexpr int kLzma = 2;
constexpr int kFgk = 16;

// The delta of a window and each of its decompressed sections may take this much for a window
// of `size` target bytes: honest encoders stay far below, and memory stays a few windows.
std::uint64_t section_limit(std::uint64_t size) { return 4 * size + 1024; }

}  // namespace

const char* to_string(result value) {
  switch (value) {
    case result::need_input:
      return "need_input";
    case result::output:
      return "output";
    case result::need_source_block:
      return "need_source_block";
    case result::got_header:
      return "got_header";
    case result::window_start:
      return "window_start";
    case result::window_finish:
      return "window_finish";
    case result::need_target_block:
      return "need_target_block";
    case result::invalid_input:
      return "invalid_input";
    case result::too_large:
      return "too_large";
    case result::unsupported:
      return "unsupported";
    case result::checksum_mismatch:
      return "checksum_mismatch";
    case result::invalid_use:
      return "invalid_use";
  }
  return "unknown";
}

class decoder::impl {
 public:
  // A block size of 0 is raised to 1 for the cache, as the members are built before the body can
  // record the error. The failed step then keeps decode from reaching the division by the block
  // size in _copy_from_segment.
  explicit impl(const options& limits)
      : options_(limits),
        blocks_(std::max<std::uint32_t>(limits.block_size, 1), limits.cache_blocks),
        lzma_{detail::lzma_section(section_limit(limits.max_window_size)),
              detail::lzma_section(section_limit(limits.max_window_size)),
              detail::lzma_section(section_limit(limits.max_window_size))} {
    if (options_.block_size == 0) _fail(result::invalid_use, "the block size must not be 0");
  }

  // Keeps the pointer and copies nothing, so the chunk must stay valid until decode has used it
  // up. A chunk is refused while bytes of the last one are left, and after the final one. Misuse
  // is recorded here and reported by the next decode, since this returns nothing. An empty final
  // chunk is accepted and just marks the end.
  void set_input(const std::uint8_t* data, std::size_t size, bool final) {
    if (step_ == step::failed) return;
    if (final_) {
      _fail(result::invalid_use, "input after the final chunk");
    } else if (in_size_ != 0) {
      _fail(result::invalid_use, "input replaced before it was used up");
    } else {
      in_ = data;
      in_size_ = size;
      final_ = final;
    }
  }

  result decode();

  std::uint64_t requested_block() const { return requested_; }

  std::uint8_t* block_buffer() { return blocks_.room(); }

  // Answers the one open request; a second call for it is refused, because the first cleared
  // awaiting_block_. A block may be shorter than the block size, as at the end of a file.
  // _copy_from_segment then decides whether the copy needs bytes past that end.
  void provide_block(std::uint64_t number, const std::uint8_t* data, std::size_t size) {
    if (step_ == step::failed) return;
    if (!awaiting_block_ || number != requested_) {
      _fail(result::invalid_use, "block " + std::to_string(number) + " was not requested");
    } else if (size > options_.block_size) {
      _fail(result::invalid_use, "block " + std::to_string(number) + " is longer than the block size");
    } else {
      awaiting_block_ = false;
      // The window a target block was read in: a short one may have grown by the next window.
      // The copy waiting for it reads it next, which is no second request.
      block_ = blocks_.store(requested_from_target_, number, data, size, windows_);
    }
  }

  const std::uint8_t* output_data() const { return step_ == step::output ? target_.data() : nullptr; }
  std::size_t output_size() const { return step_ == step::output ? target_size_ : 0; }

  void consume_output() {
    if (step_ == step::output) {
      step_ = step::finish;
    } else if (step_ != step::failed) {
      _fail(result::invalid_use, "no output to consume");
    }
  }

  std::uint64_t total_out() const { return total_out_; }
  const std::string& message() const { return message_; }

 private:
  // The order follows the bytes of the delta, with window_indicator to finish repeated for each
  // window. Optional header fields have a step too, passed through when absent, so a new chunk
  // resumes at the field that ran short.
  enum class step {
    magic,
    header_indicator,
    secondary_id,
    app_header_size,
    app_header,
    window_indicator,
    segment_size,
    segment_position,
    delta_size,
    delta,
    execute,
    output,
    finish,
    failed,
  };
  enum class fetch { done, starved, overflow };

  // One instruction of an instruction code, its size resolved.
  struct instruction {
    detail::op type = detail::op::noop;
    unsigned mode = 0;
    std::uint64_t size = 0;
  };

  result _fail(result code, std::string text) {
    step_ = step::failed;
    error_ = code;
    message_ = std::move(text);
    return code;
  }

  // _fail for the steps that answer with bool.
  bool _failed(result code, std::string text) {
    _fail(code, std::move(text));
    return false;
  }

  // windows_ is raised before anything else of a window is read, so the first one is reported as
  // window 0.
  std::string _where() const { return "window " + std::to_string(windows_ - 1) + ": "; }

  // Out of input: ask for more, or fail when the final chunk ended inside the file.
  result _starved(const char* inside) {
    if (!final_) return result::need_input;
    return _fail(result::invalid_input, std::string("the delta ends inside ") + inside);
  }

  bool _take_byte(std::uint8_t& value) {
    if (in_size_ == 0) return false;
    value = *in_;
    ++in_;
    --in_size_;
    return true;
  }

  // An integer that may arrive split over chunks; the digits so far are kept in integer_.
  fetch _take_integer(std::uint64_t& value) {
    std::uint8_t digit = 0;
    while (_take_byte(digit)) {
      // Each byte brings seven bits, highest group first, and a set top bit means more follow:
      // 0x81 0x00 gives (1 << 7) | 0 = 128. The check comes before the shift, which would
      // otherwise drop bits off the top.
      if (integer_ > (UINT64_MAX >> 7)) return fetch::overflow;
      integer_ = (integer_ << 7) | (digit & 0x7F);
      if ((digit & 0x80) == 0) {
        value = integer_;
        integer_ = 0;
        return fetch::done;
      }
    }
    return fetch::starved;
  }

  // The steps of a window; those returning bool have failed the decoder when false.
  bool _start_window(std::uint8_t indicator);
  bool _read_delta();
  bool _prepare_sections(detail::span_reader& delta, std::uint8_t delta_indicator);
  result _execute();
  std::optional<result> _copy_from_segment();
  result _end_window();

  options options_;
  step step_ = step::magic;
  result error_ = result::invalid_input;
  std::string message_;

  // The chunk of delta in hand.
  const std::uint8_t* in_ = nullptr;
  std::size_t in_size_ = 0;
  bool final_ = false;
  std::uint64_t integer_ = 0;

  // File header.
  std::size_t magic_read_ = 0;
  std::uint8_t header_indicator_ = 0;
  int secondary_ = kNoSecondary;
  std::uint64_t app_header_left_ = 0;

  // The window in hand.
  std::uint64_t windows_ = 0;
  std::uint8_t window_indicator_ = 0;
  std::uint64_t segment_size_ = 0;
  std::uint64_t segment_position_ = 0;
  std::uint64_t delta_size_ = 0;
  std::uint64_t delta_read_ = 0;
  detail::byte_buffer delta_;
  detail::byte_buffer sections_[3];
  detail::byte_buffer target_{true};
  // Each of the three reads either straight from delta_ or from its buffer in sections_, so
  // neither may be reserved anew while the window runs.
  detail::span_reader data_;
  detail::span_reader inst_;
  detail::span_reader addr_;
  std::uint64_t target_size_ = 0;
  std::uint64_t target_pos_ = 0;
  std::uint32_t checksum_ = 0;
  bool has_checksum_ = false;
  detail::address_cache cache_;
  // The one or two instructions of the last code read. They outlive a return for a block, so the
  // second still runs after the first one's copy is resumed.
  instruction pending_[2];
  unsigned pending_count_ = 0;
  unsigned pending_next_ = 0;
  std::uint64_t copy_offset_ = 0;  // in the segment's file
  std::uint64_t copy_remaining_ = 0;
  std::uint64_t total_out_ = 0;

  // The blocks of source and target at hand, the one the copy in hand reads, and the one asked for.
  detail::block_cache blocks_;
  const detail::block_cache::block* block_ = nullptr;
  bool awaiting_block_ = false;
  bool requested_from_target_ = false;
  std::uint64_t requested_ = 0;

  // One LZMA stream per kind of section, running through the windows.
  detail::lzma_section lzma_[3];
};

result decoder::impl::decode() {
  // Failure wins over a block still awaited, so the first error is reported again and not this
  // one.
  if (awaiting_block_ && step_ != step::failed) {
    return _fail(result::invalid_use, "decode called before the requested block was provided");
  }
  for (;;) {
    switch (step_) {
      case step::failed:
        return error_;

      case step::magic: {
        std::uint8_t byte = 0;
        // Three magic bytes, then a version byte of 0. magic_read_ goes up only after a byte
        // passes, so the four may arrive in separate chunks.
        while (magic_read_ < 4) {
          if (!_take_byte(byte)) return _starved("the file header");
          if (magic_read_ < 3 && byte != kMagic[magic_read_]) {
            return _fail(result::invalid_input, "not a VCDIFF delta");
          }
          if (magic_read_ == 3 && byte != 0) {
            return _fail(result::unsupported, "VCDIFF version " + std::to_string(byte) + " is not supported");
          }
          ++magic_read_;
        }
        step_ = step::header_indicator;
        break;
      }

      case step::header_indicator:
        if (!_take_byte(header_indicator_)) return _starved("the file header");
        if ((header_indicator_ & ~(kHeaderSecondary | kHeaderCodeTable | kHeaderAppHeader)) != 0) {
          return _fail(result::invalid_input, "unknown bits in the header indicator");
        }
        if ((header_indicator_ & kHeaderCodeTable) != 0) {
          return _fail(result::unsupported, "custom instruction code tables are not supported");
        }
        step_ = step::secondary_id;
        break;

      case step::secondary_id:
        if ((header_indicator_ & kHeaderSecondary) != 0) {
          std::uint8_t id = 0;
          if (!_take_byte(id)) return _starved("the file header");
          // The djw and fgk ids are accepted here, as a delta may name a compressor and leave its
          // sections plain. Only a section really compressed with them is refused, in
          // _prepare_sections.
          if (id != kDjw && id != kLzma && id != kFgk) {
            return _fail(result::invalid_input, "unknown secondary compressor " + std::to_string(id));
          }
          secondary_ = id;
        }
        step_ = step::app_header_size;
        break;

      case step::app_header_size:
        if ((header_indicator_ & kHeaderAppHeader) != 0) {
          const fetch got = _take_integer(app_header_left_);
          if (got == fetch::starved) return _starved("the file header");
          if (got == fetch::overflow) return _fail(result::invalid_input, "application header size overflows");
        }
        step_ = step::app_header;
        break;

      case step::app_header: {
        // xdelta3 keeps file names there; nothing here needs them.
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(in_size_, app_header_left_));
        in_ += skip;
        in_size_ -= skip;
        app_header_left_ -= skip;
        // With no application header the count is 0 and nothing is skipped, so got_header is still
        // returned. Otherwise the header may span chunks, each taking its part off the count.
        if (app_header_left_ != 0) return _starved("the application header");
        step_ = step::window_indicator;
        return result::got_header;
      }

      case step::window_indicator: {
        std::uint8_t indicator = 0;
        // A window boundary is the one place where the delta may end. The result is need_input
        // either way, so callers tell a complete delta from a hungry decoder by whether they have
        // given the final chunk.
        if (!_take_byte(indicator)) {
          if (final_ && windows_ == 0) return _fail(result::invalid_input, "the delta holds no window");
          return result::need_input;  // after the final chunk: the delta is complete
        }
        if (!_start_window(indicator)) return error_;
        break;
      }

      case step::segment_size:
      case step::segment_position: {
        std::uint64_t& field = step_ == step::segment_size ? segment_size_ : segment_position_;
        const fetch got = _take_integer(field);
        if (got == fetch::starved) return _starved("a window header");
        if (got == fetch::overflow) return _fail(result::invalid_input, _where() + "segment field overflows");
        if (step_ == step::segment_size) {
          step_ = step::segment_position;
          break;
        }
        // With this sum known to fit in 64 bits, the file offsets worked out for copies later
        // cannot wrap.
        if (segment_size_ > UINT64_MAX - segment_position_) {
          return _fail(result::invalid_input, _where() + "segment lies beyond any file");
        }
        // total_out_ covers finished windows only, so the segment cannot reach into the window
        // being decoded. With 5000 bytes out, position 4000 and size 1000 just pass.
        if ((window_indicator_ & kWindowTarget) != 0 && segment_position_ + segment_size_ > total_out_) {
          return _fail(result::invalid_input, _where() + "target segment reaches beyond the target decoded so far");
        }
        step_ = step::delta_size;
        break;
      }

      case step::delta_size: {
        const fetch got = _take_integer(delta_size_);
        if (got == fetch::starved) return _starved("a window header");
        // Checked before memory is reserved for the size the delta claims. With a window limit of
        // 1000 bytes the delta may take 4 * 1000 + 1024 = 5024.
        if (got == fetch::overflow || delta_size_ > section_limit(options_.max_window_size)) {
          return _fail(result::too_large, _where() + "window delta too large for the window size limit");
        }
        delta_.reserve(static_cast<std::size_t>(delta_size_));
        delta_read_ = 0;
        step_ = step::delta;
        break;
      }

      case step::delta: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(in_size_, delta_size_ - delta_read_));
        if (take != 0) {
          std::memcpy(delta_.data() + delta_read_, in_, take);
          in_ += take;
          in_size_ -= take;
          delta_read_ += take;
        }
        if (delta_read_ < delta_size_) return _starved("a window");
        if (!_read_delta()) return error_;
        step_ = step::execute;
        return result::window_start;
      }

      case step::execute:
        return _execute();

      case step::output:
        return _fail(result::invalid_use, "decode called before the output was consumed");

      case step::finish:
        step_ = step::window_indicator;
        return result::window_finish;
    }
  }
}

bool decoder::impl::_start_window(std::uint8_t indicator) {
  ++windows_;
  window_indicator_ = indicator;
  if ((indicator & ~(kWindowSource | kWindowTarget | kWindowAdler32)) != 0) {
    _fail(result::invalid_input, _where() + "unknown bits in the window indicator");
    return false;
  }
  if ((indicator & kWindowSource) != 0 && (indicator & kWindowTarget) != 0) {
    _fail(result::invalid_input, _where() + "segment from both source and target");
    return false;
  }
  // Cleared here because a window without a segment skips both fields. With size 0, no copy
  // address can fall in a segment.
  segment_size_ = 0;
  segment_position_ = 0;
  step_ = (indicator & (kWindowSource | kWindowTarget)) != 0 ? step::segment_size : step::delta_size;
  return true;
}

// Reads the window's delta, held whole in delta_: sizes, checksum and the three sections.
bool decoder::impl::_read_delta() {
  detail::span_reader delta(delta_.data(), static_cast<std::size_t>(delta_size_));
  std::uint8_t delta_indicator = 0;
  if (!delta.integer(target_size_) || !delta.byte(delta_indicator)) {
    return _failed(result::invalid_input, _where() + "window header cut short");
  }
  if (target_size_ > options_.max_window_size) {
    return _failed(result::too_large, _where() + "target window of " + std::to_string(target_size_) +
                                        " bytes exceeds the limit of " +
                                        std::to_string(options_.max_window_size));
  }
  // The subtraction cannot wrap: total_out_ grows only by windows that passed this check, so it
  // never exceeds the limit.
  if (target_size_ > options_.max_target_size - total_out_) {
    return _failed(result::too_large, "the output would exceed its limit of " +
                                        std::to_string(options_.max_target_size) + " bytes");
  }
  // Copy addresses number the segment first and the target window after it, so the sum of both
  // sizes must fit.
  if (segment_size_ > UINT64_MAX - target_size_) {
    return _failed(result::invalid_input, _where() + "segment too large");
  }
  if ((delta_indicator & ~(kDataCompressed | kInstCompressed | kAddrCompressed)) != 0) {
    return _failed(result::invalid_input, _where() + "unknown bits in the delta indicator");
  }
  if (delta_indicator != 0 && secondary_ == kNoSecondary) {
    return _failed(result::invalid_input, _where() + "compressed sections without a secondary compressor");
  }
  if (!_prepare_sections(delta, delta_indicator)) return false;

  // The positions and the address cache start afresh for each window. block_ is not cleared: a
  // block read for one window may serve the next, and _copy_from_segment checks it before use.
  target_pos_ = 0;
  cache_.reset();
  pending_count_ = 0;
  pending_next_ = 0;
  copy_remaining_ = 0;
  target_.reserve(static_cast<std::size_t>(target_size_));
  return true;
}

// Points data_, inst_ and addr_ at the sections, decompressing those the indicator names.
bool decoder::impl::_prepare_sections(detail::span_reader& delta, std::uint8_t delta_indicator) {
  std::uint64_t sizes[3] = {};
  for (std::uint64_t& size : sizes) {
    if (!delta.integer(size)) return _failed(result::invalid_input, _where() + "window header cut short");
  }
  // The checksum, highest byte first, sits between the section sizes and the sections, so it has
  // to be taken before what is left is measured.
  has_checksum_ = (window_indicator_ & kWindowAdler32) != 0;
  if (has_checksum_) {
    const std::uint8_t* bytes = delta.take(4);
    if (bytes == nullptr) return _failed(result::invalid_input, _where() + "window header cut short");
    checksum_ = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                (std::uint32_t(bytes[2]) << 8) | bytes[3];
  }
  const std::uint64_t left = delta.remaining();
  // The sections must fill the rest exactly. Subtracting step by step avoids a sum that could
  // wrap: with 10 bytes left and sizes 3 and 4, the last must be 10 - 3 - 4 = 3.
  if (sizes[0] > left || sizes[1] > left - sizes[0] || sizes[2] != left - sizes[0] - sizes[1]) {
    return _failed(result::invalid_input, _where() + "section sizes do not match the window's length");
  }

  static const char* const kNames[3] = {"data", "instructions", "addresses"};
  const std::uint8_t compressed[3] = {kDataCompressed, kInstCompressed, kAddrCompressed};
  detail::span_reader* readers[3] = {&data_, &inst_, &addr_};
  for (int i = 0; i < 3; ++i) {
    const std::size_t size = static_cast<std::size_t>(sizes[i]);
    detail::span_reader section(delta.take(size), size);
    if ((delta_indicator & compressed[i]) == 0) {
      *readers[i] = section;
      continue;
    }
    if (secondary_ != kLzma) {
      // xdelta3's own Huffman coders; its deltas use LZMA unless told otherwise.
      return _failed(result::unsupported, _where() + kNames[i] + " section compressed with " +
                                              (secondary_ == kDjw ? "djw" : "fgk") +
                                              ", which is not supported");
    }
    std::uint64_t plain_size = 0;
    if (!section.integer(plain_size)) {
      return _failed(result::invalid_input, _where() + kNames[i] + " section cut short");
    }
    if (plain_size > section_limit(target_size_)) {
      return _failed(result::too_large, _where() + kNames[i] + " section decompresses to too many bytes");
    }
    // Read first: take() uses up the section, and the order in which call arguments are evaluated
    // is not fixed.
    const std::size_t packed_size = section.remaining();
    std::uint8_t* plain = sections_[i].reserve(static_cast<std::size_t>(plain_size));
    std::string why;
    if (!lzma_[i].decode(section.take(packed_size), packed_size, plain,
                      static_cast<std::size_t>(plain_size), why)) {
      return _failed(result::invalid_input, _where() + kNames[i] + " section: " + why);
    }
    *readers[i] = detail::span_reader(plain, static_cast<std::size_t>(plain_size));
  }
  return true;
}

// Runs the window's instructions, resuming a copy that waited for a block.
result decoder::impl::_execute() {
  // pending_next_ is already past the waiting copy, so once that ends the loop goes on with the
  // instruction after it. A copy across several blocks may wait here more than once.
  if (copy_remaining_ != 0) {
    if (const std::optional<result> wait = _copy_from_segment()) return *wait;
  }
  const auto& table = detail::default_code_table();
  std::uint8_t* const target = target_.data();
  for (;;) {
    while (pending_next_ < pending_count_) {
      const instruction& next = pending_[pending_next_++];
      // This one check bounds the writes of add, run and copy alike. With 10 bytes of room left, a
      // size of 11 fails before any of it is written.
      if (next.size > target_size_ - target_pos_) {
        return _fail(result::invalid_input, _where() + "instruction reaches beyond the target window");
      }
      const std::size_t size = static_cast<std::size_t>(next.size);
      switch (next.type) {
        case detail::op::noop:
          break;
        case detail::op::add: {
          const std::uint8_t* bytes = data_.take(size);
          if (bytes == nullptr) return _fail(result::invalid_input, _where() + "data section exhausted");
          if (size != 0) std::memcpy(target + target_pos_, bytes, size);
          target_pos_ += size;
          break;
        }
        case detail::op::run: {
          std::uint8_t byte = 0;
          if (!data_.byte(byte)) return _fail(result::invalid_input, _where() + "data section exhausted");
          if (size != 0) std::memset(target + target_pos_, byte, size);
          target_pos_ += size;
          break;
        }
        case detail::op::copy: {
          std::uint64_t address = 0;
          // Addresses run through the segment and then the window. With a segment of 100 bytes,
          // address 30 lies in the segment and address 130 is byte 30 of the target. The address
          // is decoded even for size 0, which keeps addr_ and the cache in step.
          if (!cache_.decode(segment_size_ + target_pos_, next.mode, addr_, address)) {
            return _fail(result::invalid_input, _where() + "copy address missing or not before the copy");
          }
          if (address < segment_size_) {
            // A copy may not run on from the segment into the window: with a segment of 100 bytes,
            // address 98 allows 2 bytes at most.
            if (next.size > segment_size_ - address) {
              return _fail(result::invalid_input, _where() + "copy reaches beyond its segment");
            }
            copy_offset_ = segment_position_ + address;
            copy_remaining_ = next.size;
            if (const std::optional<result> wait = _copy_from_segment()) return *wait;
          } else {
            // From earlier in this window; overlapping copies repeat the bytes between.
            std::size_t from = static_cast<std::size_t>(address - segment_size_);
            std::size_t to = static_cast<std::size_t>(target_pos_);
            std::size_t left = size;
            // from stays put while the finished stretch grows, so the steps get longer: with from
            // 0, to 3 and 10 bytes to copy they are 3, 6 and 1. A step is at most to - from, so
            // memcpy never sees overlapping ranges. from must be below to, or the steps would be 0
            // and the loop would not end.
            while (left != 0) {
              const std::size_t step = std::min(left, to - from);
              std::memcpy(target + to, target + from, step);
              to += step;
              left -= step;
            }
            target_pos_ += size;
          }
          break;
        }
      }
    }
    std::uint8_t index = 0;
    // The end of the instructions section is what ends the window; whether the target is full is
    // left to _end_window.
    if (!inst_.byte(index)) break;
    const detail::code& code = table[index];
    pending_count_ = 0;
    pending_next_ = 0;
    for (const detail::half_code* half : {&code.first, &code.second}) {
      if (half->type == detail::op::noop) continue;
      instruction& next = pending_[pending_count_++];
      next.type = half->type;
      next.mode = half->mode;
      next.size = half->size;
      // Code 19 has size 0 in the table and reads it here, while code 20 copies 4 bytes outright.
      // Both halves get their sizes before either runs.
      if (next.size == 0 && !inst_.integer(next.size)) {
        return _fail(result::invalid_input, _where() + "instructions section cut short");
      }
    }
  }
  return _end_window();
}

// Copies copy_remaining_ bytes of the segment's file from copy_offset_. Empty when done, else
// the block request or the error to report.
std::optional<result> decoder::impl::_copy_from_segment() {
  const bool from_target = (window_indicator_ & kWindowTarget) != 0;
  const std::uint64_t block_size = options_.block_size;
  std::uint8_t* const target = target_.data();
  while (copy_remaining_ != 0) {
    // With 1000-byte blocks, 2000 bytes from offset 2500 take 500 from block 2, 1000 from block 3
    // and 500 from block 4, one block per round.
    const std::uint64_t number = copy_offset_ / block_size;
    // Saves a lookup while copies stay in one block. block_ may still point at a block the cache
    // no longer holds, hence the test of held.
    if (block_ == nullptr || !block_->held || block_->from_target != from_target || block_->number != number) {
      block_ = blocks_.find(from_target, number);
    }
    const std::uint64_t within = copy_offset_ - number * block_size;
    // The stamp is the window the block was stored in. Say block 1 came with 500 of 1000 bytes and
    // the target has since grown: a copy from offset 1700 needs byte 700, so the block is dropped
    // and asked for again. With the current stamp the target cannot have grown, and asking again
    // could go on forever.
    if (block_ != nullptr && within >= block_->size && from_target && block_->stamp != windows_) {
      // A short block of the target, read before the target grew.
      blocks_.forget(from_target, number);
      block_ = nullptr;
    }
    if (block_ == nullptr) {
      requested_ = number;
      requested_from_target_ = from_target;
      awaiting_block_ = true;
      return from_target ? result::need_target_block : result::need_source_block;
    }
    // A block just provided has the current stamp and ends up here if it is too short. For the
    // target that is the caller's mistake, as the segment was checked against total_out_; for the
    // source, the delta asks for bytes past its end.
    if (within >= block_->size) {
      return _fail(from_target ? result::invalid_use : result::invalid_input,
                   _where() + (from_target ? "target block shorter than the target written"
                                           : "copy reaches beyond the end of the source"));
    }
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(copy_remaining_, block_->size - within));
    std::memcpy(target + target_pos_, block_->bytes + within, step);
    target_pos_ += step;
    copy_offset_ += step;
    copy_remaining_ -= step;
  }
  return std::nullopt;
}

result decoder::impl::_end_window() {
  // The target buffer is not cleared when reserved, so a gap would hand out leftover bytes.
  if (target_pos_ != target_size_) {
    return _fail(result::invalid_input, _where() + "instructions fill " + std::to_string(target_pos_) +
                                            " of the window's " + std::to_string(target_size_) + " bytes");
  }
  // inst_ needs no check, as running out of it is what led here.
  if (data_.remaining() != 0 || addr_.remaining() != 0) {
    return _fail(result::invalid_input, _where() + "unused bytes in the data or addresses section");
  }
  // Adler-32 starts from 1. The check comes before step_ changes to output, so a window that fails
  // it is not handed out.
  if (has_checksum_ && options_.verify_checksums) {
    if (detail::adler32(1, target_.data(), static_cast<std::size_t>(target_size_)) != checksum_) {
      return _fail(result::checksum_mismatch, _where() + "Adler-32 checksum mismatch");
    }
  }
  // Raised before the caller has taken the window, so total_out already includes the bytes on
  // offer.
  total_out_ += target_size_;
  step_ = step::output;
  return result::output;
}

decoder::decoder(const options& limits) : impl_(new impl(limits)) {}
// Defined here because impl must be a complete type where it is destroyed.
decoder::~decoder() = default;
void decoder::set_input(const std::uint8_t* data, std::size_t size, bool final) {
  impl_->set_input(data, size, final);
}
result decoder::decode() { return impl_->decode(); }
std::uint64_t decoder::requested_block() const { return impl_->requested_block(); }
std::uint8_t* decoder::block_buffer() { return impl_->block_buffer(); }
void decoder::provide_block(std::uint64_t number, const std::uint8_t* data, std::size_t size) {
  impl_->provide_block(number, data, size);
}
const std::uint8_t* decoder::output_data() const { return impl_->output_data(); }
std::size_t decoder::output_size() const { return impl_->output_size(); }
void decoder::consume_output() { impl_->consume_output(); }
std::uint64_t decoder::total_out() const { return impl_->total_out(); }
const std::string& decoder::message() const { return impl_->message(); }

}  // namespace vcdiff
