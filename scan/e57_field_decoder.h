#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesk {

// One child of a point cloud's prototype: how its bytestream holds values.
struct E57Field {
  std::string name;
  std::int32_t kind = 1;      // 0 float32, 1 float64, 2 bit-packed integer
  std::int32_t width = 0;     // bits per integer value; 0 for floats and constant integers
  std::int64_t minimum = 0;   // smallest raw integer value
  double scale = 1.0;         // scaled integers: value = raw * scale + offset
  double offset = 0.0;
  double maximumValue = 1.0;  // the largest value the field can hold
  bool unreadable = false;    // integer limits past 64 bits, refused when the points are read
};

// Decodes one field's bytestream across packets, keeping partial values between feeds.
class E57FieldDecoder {
 public:
  explicit E57FieldDecoder(E57Field field) : field_(std::move(field)) {}

  // Appends the values of the bytes to `values`, never past `limit` values delivered in all.
  void feed(const std::uint8_t* bytes, std::size_t count, std::uint64_t limit,
            std::vector<double>& values);
  // The same, calling back with (record index, value).
  void feed(const std::uint8_t* bytes, std::size_t count, std::uint64_t limit,
            const std::function<void(std::uint64_t, double)>& sink);

  std::uint64_t delivered() const { return delivered_; }
  const E57Field& field() const { return field_; }

 private:
  E57Field field_;
  std::uint64_t delivered_ = 0;
  std::uint64_t bits_ = 0;   // bits not yet used, least significant first
  int bitCount_ = 0;
  std::vector<std::uint8_t> pending_;  // float bytes of a value split across packets
};

}  // namespace vesk
