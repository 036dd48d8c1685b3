/*
 * Builds the payload blocks for the upload: a constructor fills its buffer once from std::rand,
 * and the factory picks the class by the parameters' signature type.
 */
#include "Signature.h"

#include <cstdlib>
#include <cstring>

namespace linegauge {

namespace {
void FillRandom(unsigned char* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(std::rand() & 0xFF);
}
}  // namespace

SignatureNone::SignatureNone() : data_(new unsigned char[kDefaultPayloadLength]) {
  FillRandom(data_.get(), kDefaultPayloadLength);
}

// A length of 0 still allocates one byte, but nothing is filled and Length() reports 0.
SignatureSequence::SignatureSequence(std::size_t length)
    : length_(length), data_(new unsigned char[length > 0 ? length : 1]) {
  FillRandom(data_.get(), length_);
}

SignatureKontiki::SignatureKontiki() : data_(new unsigned char[kDefaultPayloadLength]) {
  std::memcpy(data_.get(), kKontikiHeader, sizeof kKontikiHeader);
  // Filling starts at offset 26 and covers 64,512 - 26 = 64,486 bytes, so it leaves the header
  // intact and stops at the buffer's end.
  FillRandom(data_.get() + sizeof kKontikiHeader, kDefaultPayloadLength - sizeof kKontikiHeader);
}

std::unique_ptr<Signature> MakeSignature(const TestParameters& parameters) {
  switch (parameters.GetSignatureType()) {
    case TestParameters::NONE: return std::make_unique<SignatureNone>();
    case TestParameters::SEQUENCE:
      return std::make_unique<SignatureSequence>(parameters.GetTestFlowData().packetSize);
    case TestParameters::KONTIKI: return std::make_unique<SignatureKontiki>();
    default: return nullptr;
  }
}

}  // namespace linegauge
