// Digit width and block size of one radix pass: 4-bit digits over 1024 keys, or in a wide pass
// 8-bit digits over 16384 keys, so that both histograms take the same room.
struct RadixDigits {
  uint digits;
  uint mask;
  uint blockKeys;
};

RadixDigits radixDigits(uint wide, uint shift) {
  return wide != 0u ? RadixDigits(256u, 255u, 16384u) : RadixDigits(16u, 15u, 1024u);
}
