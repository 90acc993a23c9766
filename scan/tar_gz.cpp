/*
 * Unpacks chosen files from a gzip-compressed tar in one pass, without holding the whole archive
 * in memory. Input supplies compressed bytes, Inflater decodes them into a sliding window, and
 * each flush passes the new bytes to a sink, which for extract() is TarWriter::consume(). The
 * writer cuts that stream into headers, data and padding wherever the pieces happen to break, and
 * returning false stops the inflater. After the stream ends, extract() hands unused bytes back to
 * Input and compares the trailer with the CRC and size gathered during the flushes. If extraction
 * then fails, the files opened for writing are removed.
 */
#include "scan/tar_gz.h"

#include "core/text.h"
#include "platform/read_only_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace vesk::TarGz {

namespace {

constexpr std::size_t kInputBuffer = 1 << 20;
// Deflate's longest distance: the last distance code reaches 24577 + 8191 = 32768 bytes back, so
// this much output must survive each flush.
constexpr std::size_t kHistory = 32768;
constexpr std::size_t kFlushAt = (4u << 20) + kHistory;  // 4,227,072
// The position is checked after each symbol, so at most one match of 258 bytes can start just
// below kFlushAt and run past it.
constexpr std::size_t kWindow = kFlushAt + 300;          // room for one match past the mark
// Scanner captures (points, trajectory, data) pack a few times smaller at best; an archive that
// declares more than this many times its size plus a little is a bomb, not a capture.
constexpr std::uint64_t kMostInflation = 200;
constexpr std::uint64_t kInflationSlack = 16u << 20;
// tar pads an archive with zeros to its record: 10 KiB, 8 MiB at a blocking factor of 16384.
// More than that after the end-of-archive block is no capture's, and is refused without
// inflating it to the trailer.
constexpr std::uint64_t kMostAfterEnd = 8u << 20;

// The byte-wise table for gzip's CRC-32 in its reflected form. The function-local static is built
// once, on first use, even with several threads.
const std::array<std::uint32_t, 256>& crcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Where compressed bytes come from: a file through one buffer, or bytes in memory.
class Input {
 public:
  // filled_ and at_ both start at zero, so the first next() triggers a read.
  explicit Input(const ReadOnlyFile* file) : file_(file), buffer_(kInputBuffer) {}
  explicit Input(const std::vector<std::uint8_t>& bytes) : buffer_(bytes), filled_(bytes.size()) {}

  // -1 past the end.
  int next() {
    if (at_ == filled_ && !refill()) return -1;
    return buffer_[at_++];
  }
  // Gives back whole bytes the bit reader took but did not use.
  void unread(std::size_t count) { at_ -= std::min(count, at_); }

 private:
  bool refill() {
    // Bytes in memory are all in the buffer from the start, so running out of them is the end.
    if (!file_) return false;
    filled_ = file_->readAt(offset_, buffer_.data(), buffer_.size());
    offset_ += filled_;
    at_ = 0;
    return filled_ > 0;
  }
  const ReadOnlyFile* file_ = nullptr;
  std::vector<std::uint8_t> buffer_;
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
  std::uint64_t offset_ = 0;
};

// Canonical Huffman decoding by one lookup of the next maxLength bits.
struct HuffmanTable {
  std::vector<std::uint16_t> entries;  // symbol * 16 + code length; 0 = no code
  int maxLength = 0;

  // False when some length has more codes than it can hold.
  bool build(const std::uint8_t* lengths, int count) {
    int histogram[16] = {};
    maxLength = 0;
    for (int i = 0; i < count; ++i) {
      ++histogram[lengths[i]];
      maxLength = std::max<int>(maxLength, lengths[i]);
    }
    histogram[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
      // left counts the codes still free at this length. Three codes of length 1 give 2 - 3 = -1
      // and are refused. Codes left unused at the end are allowed; their entries stay 0 and
      // symbol() rejects them if they turn up.
      left = (left << 1) - histogram[len];
      if (left < 0) return false;
    }
    int next[16] = {};
    int code = 0;
    for (int len = 1; len <= 15; ++len) {
      // The first code of each length follows from the shorter ones. For lengths 2, 1, 3, 3 the
      // first codes are 0 for length 1, binary 10 for length 2 and 110 for length 3, so the
      // symbols get 10, 0, 110 and 111.
      code = (code + histogram[len - 1]) << 1;
      next[len] = code;
    }
    entries.assign(std::size_t{1} << maxLength, 0);
    for (int symbol = 0; symbol < count; ++symbol) {
      const int len = lengths[symbol];
      if (!len) continue;
      int c = next[len]++;
      int reversed = 0;
      // Huffman codes arrive with their top bit first while the bit buffer is read from its lowest
      // bit, so the index is the code reversed.
      for (int b = 0; b < len; ++b, c >>= 1) reversed = (reversed << 1) | (c & 1);
      // Bits above the code belong to whatever follows, so each of their values must lead to the
      // same symbol. With maxLength 3, the code 10 reverses to 01 and fills entries 1 and 5.
      for (int fill = reversed; fill < (1 << maxLength); fill += 1 << len)
        entries[static_cast<std::size_t>(fill)] = static_cast<std::uint16_t>(symbol * 16 + len);
    }
    return true;
  }
};

// A match length is the base plus the value of the extra bits: symbol 266 is index 9, base 13 with
// one extra bit, so 13 or 14. The distance tables below work the same way.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {1,   2,   3,   4,    5,    7,    9,    13,   17,    25,
                                             33,  49,  65,  97,   129,  193,  257,  385,  513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

using Sink = std::function<bool(const std::uint8_t*, std::size_t)>;

// Holds its Input by reference, so the Input must outlive it. window_ keeps history and fresh
// output together: bytes below handed_ have gone to the sink, those from handed_ to pos_ have not.
class Inflater {
 public:
  Inflater(Input& input, Sink sink) : input_(input), sink_(std::move(sink)), window_(kWindow, 0) {}

  // True when the final block was decoded (or the sink stopped the stream).
  bool run() {
    bool ok = decode();
    // Output decoded before an error is still passed on, and so is the tail that never reached the
    // flush mark. A stopped sink is not called again.
    if (!stopped_) flush(true);
    return ok || stopped_;
  }
  bool stopped() const { return stopped_; }
  // The running value is kept uninverted between flushes; gzip stores its complement.
  std::uint32_t crc() const { return ~crc_; }
  std::uint64_t size() const { return size_; }
  // Gives back the whole bytes of the bit buffer, so the trailer can be read after the stream.
  void alignToInput() {
    // Bits left in a partly used byte are dropped: with 19 bits buffered, 2 whole bytes go back
    // and 3 bits are lost. Bytes invented past the end never came from the input, so they are
    // subtracted first.
    input_.unread(static_cast<std::size_t>(bitCount_ / 8) - std::min<std::size_t>(beyond_, bitCount_ / 8));
    bits_ = 0;
    bitCount_ = 0;
  }

 private:
  bool need(int count) {
    while (bitCount_ < count) {
      const int byte = input_.next();
      // A table lookup asks for maxLength bits even if the next code is shorter, so a valid stream
      // can ask for bits past its end. overrun() tolerates a few such bytes and then calls the
      // stream cut short.
      if (byte < 0) ++beyond_;  // reading past the end gives zero bits
      bits_ |= static_cast<std::uint64_t>(byte < 0 ? 0 : byte) << bitCount_;
      bitCount_ += 8;
    }
    return true;
  }
  std::uint32_t take(int count) {
    if (count == 0) return 0;
    need(count);
    const auto v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << count) - 1));
    bits_ >>= count;
    bitCount_ -= count;
    return v;
  }
  std::optional<int> symbol(const HuffmanTable& table) {
    // A table without codes is legal for distances in a block of pure literals; it becomes an
    // error only when a match tries to use it.
    if (table.maxLength == 0) return std::nullopt;
    need(table.maxLength);
    const std::uint16_t e = table.entries[bits_ & ((std::uint64_t{1} << table.maxLength) - 1)];
    const int len = e & 15;
    if (!len) return std::nullopt;
    bits_ >>= len;
    bitCount_ -= len;
    return e >> 4;
  }
  bool overrun() const { return beyond_ > 8; }

  void flush(bool last = false) {
    if (stopped_) return;
    if (pos_ > handed_) {
      const auto& table = crcTable();
      std::uint32_t c = crc_;
      // CRC and size advance only here, over bytes not yet handed on, so each output byte counts
      // once.
      for (std::size_t i = handed_; i < pos_; ++i) c = table[(c ^ window_[i]) & 0xFF] ^ (c >> 8);
      crc_ = c;
      size_ += pos_ - handed_;
      if (!sink_(window_.data() + handed_, pos_ - handed_)) stopped_ = true;
      handed_ = pos_;
    }
    if (!last && pos_ > kHistory) {
      // The last 32 KiB move to the front so later matches can still reach them. Marking them as
      // handed keeps them from being sent to the sink again.
      std::memmove(window_.data(), window_.data() + pos_ - kHistory, kHistory);
      pos_ = handed_ = kHistory;
    }
  }

  bool decode() {
    for (;;) {
      const bool final = take(1) != 0;
      const std::uint32_t type = take(2);
      if (type == 0) {
        // A stored block starts at a byte boundary. Bytes enter the bit buffer whole, so the
        // remainder modulo 8 is exactly what is left of the current byte.
        take(bitCount_ % 8);
        const std::uint32_t len = take(16);
        const std::uint32_t nlen = take(16);
        // The second number must be the bitwise complement of the first, which for two 16-bit
        // values is the same as a sum of 0xFFFF.
        if (len + nlen != 0xFFFF) return false;
        for (std::uint32_t i = 0; i < len && !stopped_; ++i) {
          int byte;
          // Whole bytes read ahead into the bit buffer come first; going straight to the input
          // would skip them.
          if (bitCount_ >= 8) {
            byte = static_cast<int>(take(8));
          } else {
            byte = input_.next();
            if (byte < 0) {
              ++beyond_;
              byte = 0;
              if (overrun()) return false;
            }
          }
          window_[pos_++] = static_cast<std::uint8_t>(byte);
          if (pos_ >= kFlushAt) flush();
        }
      } else if (type == 1) {
        if (!fixedBuilt_) {
          std::uint8_t lengths[288];
          std::fill(lengths, lengths + 144, 8);
          std::fill(lengths + 144, lengths + 256, 9);
          std::fill(lengths + 256, lengths + 280, 7);
          std::fill(lengths + 280, lengths + 288, 8);
          // Symbols 286 and 287 have no meaning but are needed to make the code complete; block()
          // refuses them. The tables are kept for later blocks of this type.
          fixedLiterals_.build(lengths, 288);
          std::uint8_t distances[30];
          std::fill(distances, distances + 30, 5);
          fixedDistances_.build(distances, 30);
          fixedBuilt_ = true;
        }
        if (!block(fixedLiterals_, fixedDistances_)) return false;
      } else if (type == 2) {
        HuffmanTable literals, distances;
        if (!dynamicTables(literals, distances) || !block(literals, distances)) return false;
      } else {
        return false;
      }
      if (overrun()) return false;
      if (stopped_) return true;
      if (final) return true;
    }
  }

  bool dynamicTables(HuffmanTable& literals, HuffmanTable& distances) {
    static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const int hlit = static_cast<int>(take(5)) + 257;
    const int hdist = static_cast<int>(take(5)) + 1;
    const int hclen = static_cast<int>(take(4)) + 4;
    std::uint8_t codeLengths[19] = {};
    for (int i = 0; i < hclen; ++i) codeLengths[kOrder[i]] = static_cast<std::uint8_t>(take(3));
    HuffmanTable lengthCode;
    if (!lengthCode.build(codeLengths, 19)) return false;
    // Room for the largest counts the header can state: 257 + 31 literal and length codes plus 1 +
    // 31 distance codes.
    std::uint8_t lengths[288 + 32] = {};
    int n = 0;
    // Both tables' lengths form one run, so a repeat may cross from the literals into the
    // distances. Symbol 16 with extra bits 3 repeats the previous length 6 times, and 18 with 127
    // writes 138 zeros.
    while (n < hlit + hdist) {
      const std::optional<int> s = symbol(lengthCode);
      if (!s) return false;
      int repeat = 0;
      std::uint8_t value = 0;
      if (*s < 16) {
        lengths[n++] = static_cast<std::uint8_t>(*s);
        continue;
      }
      if (*s == 16) {
        if (n == 0) return false;
        value = lengths[n - 1];
        repeat = 3 + static_cast<int>(take(2));
      } else if (*s == 17) {
        repeat = 3 + static_cast<int>(take(3));
      } else {
        repeat = 11 + static_cast<int>(take(7));
      }
      if (n + repeat > hlit + hdist) return false;
      std::fill(lengths + n, lengths + n + repeat, value);
      n += repeat;
      if (overrun()) return false;
    }
    // Without a code for symbol 256 the block could never end.
    if (lengths[256] == 0) return false;
    return literals.build(lengths, hlit) && distances.build(lengths + hlit, hdist);
  }

  bool block(const HuffmanTable& literals, const HuffmanTable& distances) {
    for (;;) {
      const std::optional<int> s = symbol(literals);
      // Past the end the zero bits can spell a literal for ever.
      if (!s || overrun()) return false;
      if (*s < 256) {
        window_[pos_++] = static_cast<std::uint8_t>(*s);
      } else if (*s == 256) {
        return true;
      } else {
        if (*s > 285) return false;
        const int li = *s - 257;
        const std::size_t length = kLengthBase[li] + take(kLengthExtra[li]);
        const std::optional<int> d = symbol(distances);
        // A dynamic table can define up to 32 distance codes, but only the first 30 have a base.
        if (!d || *d > 29) return false;
        const std::size_t distance = kDistanceBase[*d] + take(kDistanceExtra[*d]);
        // A match may not reach back before the first byte of output; after a flush, pos_ is at
        // least the full 32 KiB of history.
        if (distance > pos_) return false;
        // Copied forward one byte at a time because the distance may be shorter than the length:
        // after "ab", distance 2 and length 5 give "ababa". memmove would read the old bytes
        // instead.
        const std::uint8_t* from = window_.data() + pos_ - distance;
        std::uint8_t* to = window_.data() + pos_;
        for (std::size_t i = 0; i < length; ++i) to[i] = from[i];  // overlapping copies repeat
        pos_ += length;
        if (overrun()) return false;
      }
      if (pos_ >= kFlushAt) {
        flush();
        if (stopped_) return true;
      }
    }
  }

  Input& input_;
  Sink sink_;
  std::vector<std::uint8_t> window_;
  std::size_t pos_ = 0;
  std::size_t handed_ = 0;
  std::uint64_t bits_ = 0;
  int bitCount_ = 0;
  std::size_t beyond_ = 0;
  bool stopped_ = false;
  bool fixedBuilt_ = false;
  HuffmanTable fixedLiterals_, fixedDistances_;
  std::uint32_t crc_ = 0xFFFFFFFFu;
  std::uint64_t size_ = 0;
};

// Reads a 12-byte size field, either binary or octal text, and gives nothing when the number would
// not fit in 64 bits. The text "00000001750" is 1000; a blank field is 0.
std::optional<std::uint64_t> tarSize(const std::uint8_t* field) {
  if (field[0] & 0x80) {  // GNU base-256, for members of 8 GiB and more
    std::uint64_t v = field[0] & 0x7F;
    for (int i = 1; i < 12; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | field[i];
    }
    return v;
  }
  std::uint64_t v = 0;
  int i = 0;
  while (i < 12 && field[i] == ' ') ++i;
  for (; i < 12 && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  return v;
}

std::string fieldText(const std::uint8_t* field, std::size_t size) {
  // A field filled to its last byte has no terminator, so the search for one is bounded by the
  // field's size.
  return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), size));
}

// The inflated bytes read as ustar records, regular files written as they arrive.
class TarWriter {
 public:
  TarWriter(std::string destination, const std::function<bool(const std::string&)>& filter, std::uint64_t archiveBytes)
      : destination_(std::move(destination)), filter_(filter),
        mostDeclared_(archiveBytes > (UINT64_MAX - kInflationSlack) / kMostInflation
                          ? UINT64_MAX
                          : archiveBytes * kMostInflation + kInflationSlack) {}

  // Takes the stream in pieces of any size and keeps its place in remaining_, padding_ and
  // headerFill_, so a header or file may span several calls. Once done_ is set the loop is skipped
  // and the rest is merely counted. Returning false stops the inflater, with the reason in
  // error().
  bool consume(const std::uint8_t* data, std::size_t size) {
    while (size > 0 && !done_ && error_.empty()) {
      if (remaining_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
        if (out_) out_->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
        if (collecting_) extension_.append(reinterpret_cast<const char*>(data), n);
        remaining_ -= n;
        data += n;
        size -= n;
        if (remaining_ == 0) endEntry();
        continue;
      }
      if (padding_ > 0) {
        const std::size_t n = std::min<std::size_t>(padding_, size);
        padding_ -= n;
        data += n;
        size -= n;
        continue;
      }
      const std::size_t n = std::min(size, 512 - headerFill_);
      std::memcpy(header_ + headerFill_, data, n);
      headerFill_ += n;
      data += n;
      size -= n;
      if (headerFill_ == 512) {
        headerFill_ = 0;
        startEntry();
      }
    }
    // What follows the end-of-archive block is inflated only to reach the trailer; zeros there
    // inflate as fast as a bomb's, so they count against the same bound, and at most a record's.
    if (done_ && error_.empty() && countInflation(size)) {
      afterEnd_ += size;
      if (afterEnd_ > kMostAfterEnd)
        error_ = "it goes on for more than " + formatByteSize(kMostAfterEnd) +
                 " after its last file, which no scanner's capture does";
    }
    return error_.empty();
  }

  void close() {
    if (out_) {
      out_->close();
      out_.reset();
    }
  }
  bool done() const { return done_; }
  // Padding does not count, since by then the file's data is complete.
  bool insideEntry() const { return remaining_ > 0 || headerFill_ > 0; }
  const std::string& error() const { return error_; }
  std::vector<std::string>& written() { return written_; }

 private:
  void startEntry() {
    // One block of zeros ends the archive here; a second one, which tar normally writes, falls
    // under the bytes after the end.
    if (std::all_of(header_, header_ + 512, [](std::uint8_t b) { return b == 0; })) {
      done_ = true;
      return;
    }
    std::string name = fieldText(header_, 100);
    const std::string prefix = fieldText(header_ + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
    const char type = static_cast<char>(header_[156]);
    const std::optional<std::uint64_t> size = tarSize(header_ + 124);
    if (!size) {
      error_ = "its data is damaged";
      return;
    }
    const bool extension = type == 'x' || type == 'g' || type == 'L';
    std::uint64_t bytes = *size;
    // A size from a pax header replaces the one in the fixed field. Using the wrong one would lose
    // the place of the next header.
    if (!extension && nextSize_) bytes = *nextSize_;
    if (!extension && nextName_) name = *nextName_;
    // Counted from the header, before any data is inflated, so an excessive size is refused at
    // once.
    if (!countInflation(bytes)) return;
    remaining_ = bytes;
    // Data is filled up to a multiple of 512: 1000 bytes are followed by 24, and 1024 by none.
    padding_ = static_cast<std::size_t>((512 - bytes % 512) % 512);
    collecting_ = false;
    if (type == 'x' || type == 'L') {  // pax extended header or GNU long name for the next entry
      // Longer extension data is passed over without being kept, which bounds the memory it can
      // take.
      collecting_ = bytes <= (1u << 20);
      extension_.clear();
      extensionType_ = type;
      if (remaining_ == 0) endEntry();
      return;
    }
    nextSize_.reset();
    nextName_.reset();
    const std::size_t slash = name.find_last_of("/\\");
    // Folders inside the archive are dropped and the filter sees just the last part of the name.
    // Two members with the same last part share a path, and the later one replaces the earlier.
    const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    // Names that are absolute or climb out are never written, even flattened.
    const bool unsafe = name.empty() || name[0] == '/' || name[0] == '\\' || name.find("..") != std::string::npos;
    const bool regular = type == '\0' || type == '0';
    // A colon can name a drive or an alternate stream on Windows, so such names are skipped.
    // Entries that fail any of these tests still have their data consumed, with out_ left empty.
    if (regular && !unsafe && !file.empty() && file[0] != '.' && file.find(':') == std::string::npos &&
        filter_(file)) {
      std::string path;
      try {
        path = utf8FromPath(pathFromUtf8(destination_) / pathFromUtf8(file));
      } catch (const std::system_error&) {
        if (remaining_ == 0) endEntry();
        return;  // a name that is not UTF-8 is skipped with its data
      }
      std::error_code spaceError;
      const std::filesystem::space_info space = std::filesystem::space(pathFromUtf8(destination_), spaceError);
      // If the free space cannot be determined, unpacking goes ahead and a full disk shows up as a
      // write failure instead.
      if (!spaceError && bytes > space.available) {
        error_ = file + " needs " + formatByteSize(bytes) + " and only " + formatByteSize(space.available) +
                 " is free where it is unpacked";
        return;
      }
      out_ = std::make_unique<std::ofstream>(pathFromUtf8(path), std::ios::binary | std::ios::trunc);
      if (!*out_) {
        out_.reset();
        error_ = file + " could not be written";
        return;
      }
      // Listed as soon as it is open, before its data arrives, so a failure part way through
      // removes the partial file as well.
      written_.push_back(path);
    }
    // consume() ends an entry when its last data byte passes, which never happens for an empty
    // file, so it is closed here.
    if (remaining_ == 0) endEntry();
  }

  // False, with the error, once the archive inflates to more than a capture could.
  bool countInflation(std::uint64_t bytes) {
    // Adds with saturation, because a declared size near the 64-bit limit could otherwise wrap the
    // total back under the bound. For an archive of 1 MiB that bound is 200 + 16 = 216 MiB.
    declared_ = bytes > UINT64_MAX - declared_ ? UINT64_MAX : declared_ + bytes;
    if (declared_ <= mostDeclared_) return true;
    error_ = "it would inflate to more than " + std::to_string(kMostInflation) +
             " times its size, which no scanner's capture does";
    return false;
  }

  void endEntry() {
    if (out_) {
      out_->close();
      // Tested after close(), since buffered bytes may reach the disk only then; earlier write
      // errors are still set on the stream.
      const bool failed = out_->fail();
      out_.reset();
      if (failed) error_ = "a file could not be written";
    }
    if (collecting_) {
      collecting_ = false;
      if (extensionType_ == 'L') {
        // A GNU long name ends in a zero byte, and going through c_str() cuts the text there.
        nextName_ = std::string(extension_.c_str());
      } else {
        parsePax();
      }
    }
  }

  // Records "<length> <key>=<value>\n": "path" and "size" apply to the next entry.
  void parsePax() {
    std::size_t at = 0;
    while (at < extension_.size()) {
      const std::size_t space = extension_.find(' ', at);
      if (space == std::string::npos) break;
      std::uint64_t length = 0;
      // Stopping once length reaches the size of the data keeps the number from overflowing; the
      // check below then refuses a record that is too long.
      for (std::size_t i = at; i < space && length < extension_.size(); ++i) {
        if (extension_[i] < '0' || extension_[i] > '9') return;
        length = length * 10 + static_cast<std::uint64_t>(extension_[i] - '0');
      }
      if (length <= space - at || at + length > extension_.size()) return;
      // The length covers its own digits, the space and the newline. In "11 path=ab\n" the space
      // is at 2, so 11 - 2 - 2 = 7 characters are taken: "path=ab".
      const std::string record = extension_.substr(space + 1, at + length - space - 2);
      const std::size_t equals = record.find('=');
      if (equals != std::string::npos) {
        const std::string key = record.substr(0, equals);
        const std::string value = record.substr(equals + 1);
        if (key == "path") nextName_ = value;
        if (key == "size") {
          std::uint64_t v = 0;
          bool ok = !value.empty();
          for (char c : value) {
            // The limit is tested before multiplying, so the value cannot wrap. A malformed size
            // is ignored and the header's own field applies.
            if (c < '0' || c > '9' || v > UINT64_MAX / 10 - 9) ok = false;
            else v = v * 10 + static_cast<std::uint64_t>(c - '0');
          }
          if (ok) nextSize_ = v;
        }
      }
      at += static_cast<std::size_t>(length);
    }
  }

  std::string destination_;
  // Held by reference: the caller's filter has to outlive the writer.
  const std::function<bool(const std::string&)>& filter_;
  std::uint64_t mostDeclared_;   // bytes all entries may declare, and follow the end, together
  std::uint64_t declared_ = 0;
  std::uint64_t afterEnd_ = 0;   // inflated bytes after the end-of-archive block
  std::uint8_t header_[512] = {};
  std::size_t headerFill_ = 0;
  std::uint64_t remaining_ = 0;
  std::size_t padding_ = 0;
  bool done_ = false;
  bool collecting_ = false;
  char extensionType_ = 0;
  std::string extension_;
  std::optional<std::string> nextName_;
  std::optional<std::uint64_t> nextSize_;
  std::unique_ptr<std::ofstream> out_;
  std::string error_;
  std::vector<std::string> written_;
};

}  // namespace

// Decodes a bare deflate stream with no gzip header or trailer, so no checksum is compared. The
// result is also true when the sink itself ended the decoding.
bool inflate(const std::vector<std::uint8_t>& input, const Sink& sink) {
  Input in(input);
  Inflater inflater(in, sink);
  return inflater.run();
}

std::vector<std::string> extract(const std::string& archivePath, const std::string& destination,
                                 const std::function<bool(const std::string&)>& filter) {
  const std::string name = fileNameOf(archivePath);
  const auto fail = [&](const std::string& reason) {
    return FJDCapture::Failure(name + " could not be unpacked: " + reason + ".");
  };
  ReadOnlyFile file(archivePath);
  if (!file.isOpen()) throw fail("it could not be opened");
  Input input(&file);
  int header[10];
  for (int& b : header) b = input.next();
  // Two gzip signature bytes, then method 8 for deflate. A file too short for a header yields -1
  // here and is refused the same way.
  if (header[0] != 31 || header[1] != 139 || header[2] != 8) throw fail("it is not gzip");
  const int flags = header[3];
  // The optional fields have to be skipped in the order gzip stores them: extra data, name,
  // comment, header checksum. The extra data's length is little-endian, so bytes 6 and 1 mean 262.
  if (flags & 4) {
    const int lo = input.next(), hi = input.next();
    const int length = (lo < 0 ? 0 : lo) | ((hi < 0 ? 0 : hi) << 8);
    for (int i = 0; i < length; ++i) input.next();
  }
  // The name and the comment each run to a zero byte; b > 0 also ends the loop at the end of the
  // file.
  for (int field : {8, 16})
    if (flags & field)
      for (int b = input.next(); b > 0; b = input.next()) {
      }
  if (flags & 2) {
    input.next();
    input.next();
  }
  std::error_code ignored;
  // Must be asked before the folder is created, so that a failure removes the folder only if this
  // call made it.
  const bool existed = std::filesystem::exists(pathFromUtf8(destination), ignored);
  std::filesystem::create_directories(pathFromUtf8(destination), ignored);

  TarWriter writer(destination, filter, file.size());
  // A failed extraction takes back what it wrote, so no part of the archive stays behind.
  const auto failed = [&](const std::string& reason) {
    // Closed before removal, because Windows does not normally delete a file that is still open.
    writer.close();
    for (const std::string& written : writer.written()) std::filesystem::remove(pathFromUtf8(written), ignored);
    if (!existed) std::filesystem::remove(pathFromUtf8(destination), ignored);  // only when empty
    return fail(reason);
  };
  // The writer keeps taking bytes after the end-of-archive block (and drops them, within the
  // bound), so the stream is inflated to its end and its trailer can be checked.
  Inflater inflater(input, [&](const std::uint8_t* data, std::size_t size) { return writer.consume(data, size); });
  const bool inflated = inflater.run();
  writer.close();
  // The writer's own error comes first: it stops the inflater, which then reports success, and its
  // reason is the more exact one.
  if (!writer.error().empty()) throw failed(writer.error());
  if ((inflated || writer.done()) && writer.insideEntry()) throw failed("it ends part way through a file");
  if (!inflated) throw failed("its data is damaged");
  inflater.alignToInput();
  std::uint32_t crc = 0, size = 0;
  // The trailer is the CRC and then the size, both little-endian. A missing byte reads as zero; if
  // the CRC is cut short the size is missing too, so watching the second loop alone is enough.
  for (int i = 0; i < 4; ++i) crc |= static_cast<std::uint32_t>(std::max(0, input.next())) << (8 * i);
  bool whole = true;
  for (int i = 0; i < 4; ++i) {
    const int b = input.next();
    whole = whole && b >= 0;
    size |= static_cast<std::uint32_t>(std::max(0, b)) << (8 * i);
  }
  // gzip stores the size modulo 2^32, hence the cast: an archive of 5 GiB is recorded as 1 GiB.
  if (!whole || crc != inflater.crc() || size != static_cast<std::uint32_t>(inflater.size()))
    throw failed("its data is damaged");
  // written() returns a reference, so without the move the list would be copied.
  return std::move(writer.written());
}

}  // namespace vesk::TarGz
