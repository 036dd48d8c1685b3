// Authenticity of downloaded program files: a detached Ed25519 signature
// "F.sig" over the whole file, checked against the publisher's public key.
#pragma once
#include <cstdint>
#include <string>

#include "platform/types.h"

namespace codesignature {

// Results as the code-trust checks number them.
constexpr HRESULT kNoSignature = static_cast<HRESULT>(0x800B0100u);    // TRUST_E_NOSIGNATURE
constexpr HRESULT kBadSignature = static_cast<HRESULT>(0x80096010u);   // TRUST_E_BAD_DIGEST
constexpr HRESULT kNoPublisherKey = static_cast<HRESULT>(0x80096002u); // TRUST_E_NO_SIGNER_CERT
constexpr HRESULT kUnreadableFile = static_cast<HRESULT>(0x80070002u); // file not found

// Program files larger than this are not read for checking.
constexpr std::uint64_t kMaxSignedBytes = 512ull << 20;

// $ROOT/etc/quorlane/publisher.pem
std::string PublisherKeyPath();

// 0 when `signatureFile` holds a valid Ed25519 signature of the bytes of
// `file` under the PEM public key in `keyFile`; otherwise one of the codes above,
// with a short reason in `why`.
HRESULT VerifyFile(const std::string& file, const std::string& signatureFile, const std::string& keyFile,
                   std::string* why = nullptr);
// The same check over bytes already in memory, the signature given as its bytes.
HRESULT VerifyBytes(const std::string& content, const std::string& signature, const std::string& keyFile,
                    std::string* why = nullptr);

// Lowercase hex SHA-256 of the file's bytes, read in pieces; empty when it cannot be read.
std::string Sha256OfFile(const std::string& file);

}  // namespace codesignature
