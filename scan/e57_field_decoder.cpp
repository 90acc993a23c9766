/*
 * Turns one field's bytes into doubles by one of three routes, picked from the field's kind and
 * width: whole floats, a constant, or bit-packed integers. Input split between packets is held in
 * the object until the next feed completes the value, so packets must be fed in file order.
 */
#include "scan/e57_field_decoder.h"

#include <cstring>

namespace vesk {

void E57FieldDecoder::feed(const std::uint8_t* bytes, std::size_t count, std::uint64_t limit,
                           std::vector<double>& values) {
  if (field_.kind == 0 || field_.kind == 1) {
    const std::size_t size = field_.kind == 0 ? 4 : 8;
    pending_.insert(pending_.end(), bytes, bytes + count);
    std::size_t used = 0;
    while (delivered_ < limit && pending_.size() - used >= size) {
      double value;
      if (size == 4) {
        float f;
        std::memcpy(&f, pending_.data() + used, 4);
        value = f;
      } else {
        std::memcpy(&value, pending_.data() + used, 8);
      }
      values.push_back(value);
      ++delivered_;
      used += size;
    }
    // Only the tail of a split value stays: 10 bytes of float32 give two values and leave 2 bytes
    // for the next feed.
    if (delivered_ >= limit) used = pending_.size();  // past the last record: nothing to keep
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return;
  }
  const int w = field_.width;
  // A zero width stores no bits, so a single feed, even of no bytes, delivers the minimum for each
  // record up to the limit.
  if (w <= 0 || w >= 64) {
    const double constant = static_cast<double>(field_.minimum) * field_.scale + field_.offset;
    for (; delivered_ < limit; ++delivered_) values.push_back(constant);
    return;
  }
  // 128 bits hold a value of up to 63 bits left over plus the next byte.
  __extension__ typedef unsigned __int128 Wide;
  __extension__ typedef __int128 WideSigned;
  Wide bits = bits_;
  const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
  for (std::size_t i = 0; i < count && delivered_ < limit; ++i) {
    // The new byte goes above the leftover bits. With w = 3, the byte 0xB5 gives 5, then 6, and
    // leaves two bits for the next byte.
    bits |= static_cast<Wide>(bytes[i]) << bitCount_;
    bitCount_ += 8;
    while (bitCount_ >= w && delivered_ < limit) {
      // Summed wide: a raw value past the range can carry a minimum near 2^63 beyond 64 bits.
      const Wide raw = static_cast<std::uint64_t>(bits) & mask;
      const auto sum = static_cast<WideSigned>(raw) + field_.minimum;
      values.push_back(static_cast<double>(sum) * field_.scale + field_.offset);
      ++delivered_;
      bits >>= w;
      bitCount_ -= w;
    }
  }
  bits_ = static_cast<std::uint64_t>(bits);  // fewer than w < 64 bits remain
}

void E57FieldDecoder::feed(const std::uint8_t* bytes, std::size_t count, std::uint64_t limit,
                           const std::function<void(std::uint64_t, double)>& sink) {
  // Taken before the inner feed moves the count, so indices go on from the previous call.
  const std::uint64_t first = delivered_;
  std::vector<double> values;
  feed(bytes, count, limit, values);
  for (std::size_t i = 0; i < values.size(); ++i) sink(first + i, values[i]);
}

}  // namespace vesk
