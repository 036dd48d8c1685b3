// Payload signatures: the data the upload writes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "LineGauge.h"

namespace linegauge {

class Signature {
 public:
  virtual std::string Name() const = 0;
  virtual unsigned char* Data() = 0;
  virtual std::size_t Length() const = 0;
  virtual ~Signature() = default;
};

inline constexpr std::size_t kDefaultPayloadLength = 64'512;
inline constexpr unsigned char kKontikiHeader[26] = {
    2, 5, 4, 0, 60, 90, 77, 101, 115, 115, 97, 103, 101, 32, 116, 97, 114, 103, 101, 116, 61, 0x94,
    90, 66, 66, 80};

// 64,512 random bytes (low 8 bits of std::rand, never seeded by the library).
class SignatureNone : public Signature {
 public:
  SignatureNone();
  std::string Name() const override { return "NONE"; }
  unsigned char* Data() override { return data_.get(); }
  std::size_t Length() const override { return kDefaultPayloadLength; }

 private:
  std::unique_ptr<unsigned char[]> data_;
};

// packetSize random bytes.
class SignatureSequence : public Signature {
 public:
  explicit SignatureSequence(std::size_t length);
  std::string Name() const override { return "SEQUENCE"; }
  unsigned char* Data() override { return data_.get(); }
  std::size_t Length() const override { return length_; }

 private:
  std::size_t length_;
  std::unique_ptr<unsigned char[]> data_;
};

// 64,512 bytes: the fixed 26-byte Kontiki header, then random bytes.
class SignatureKontiki : public Signature {
 public:
  SignatureKontiki();
  std::string Name() const override { return "KONTIKI"; }
  unsigned char* Data() override { return data_.get(); }
  std::size_t Length() const override { return kDefaultPayloadLength; }

 private:
  std::unique_ptr<unsigned char[]> data_;
};

// DoTest step 3: by signature type; null for any other value.
std::unique_ptr<Signature> MakeSignature(const TestParameters& parameters);

}  // namespace linegauge
