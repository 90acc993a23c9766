// Digit width and block size of one radix pass: 4-bit digits over blocks of 1024 keys, or in a
// wide pass 8-bit digits over 16384 keys, so that both histograms take the same room. The host
// may ask for larger blocks (flags bits 8-15: log2 of the block's keys), so that the histogram
// of a large sort stays small enough to be summed by the scatter.
struct RadixDigits {
  uint digits;
  uint mask;
  uint blockKeys;
};

RadixDigits radixDigits(uint flags, uint shift) {
  RadixDigits r = (flags & 1u) != 0u ? RadixDigits(256u, 255u, 16384u) : RadixDigits(16u, 15u, 1024u);
  const uint blockBits = (flags >> 8) & 255u;
  if (blockBits != 0u) r.blockKeys = 1u << blockBits;
  return r;
}
