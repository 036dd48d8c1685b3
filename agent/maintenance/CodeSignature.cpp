/*
 * Checks a file against a detached Ed25519 signature and a public key in PEM form, and computes
 * SHA-256 digests of files. VerifyFile only loads the two files and leaves the decision to
 * VerifyBytes, which can also be called on content already in memory. A refusal carries a code
 * and, if the caller wants it, a readable reason. Sha256OfFile is independent of the signature
 * path.
 */
#include "agent/maintenance/CodeSignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/file_io.h"
#include "platform/paths.h"

namespace codesignature {

namespace {

constexpr std::size_t kEd25519SignatureBytes = 64;

HRESULT Fail(HRESULT code, const char* reason, std::string* why) {
  if (why) *why = reason;
  return code;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A missing file, unreadable PEM and a key of another type all come back as a null key, so the
// caller needs a single test.
KeyPtr ReadPublicKey(const std::string& keyFile) {
  KeyPtr key(nullptr, &EVP_PKEY_free);
  std::FILE* file = std::fopen(keyFile.c_str(), "rb");
  if (!file) return key;
  key.reset(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  return key;
}

}  // namespace

std::string PublisherKeyPath() { return platform::paths::EtcFolder() + "publisher.pem"; }

HRESULT VerifyFile(const std::string& file, const std::string& signatureFile, const std::string& keyFile,
                   std::string* why) {
  std::string signature;
  // An unreadable signature file is treated like an empty one and ends as kNoSignature. The limit
  // of one byte over 64 lets a 65-byte signature be read and then refused as malformed.
  if (!platform::ReadWholeFile(signatureFile, &signature, nullptr, kEd25519SignatureBytes + 1)) signature.clear();
  std::string content;
  // Without a signature the content is not read, because VerifyBytes refuses before it looks at
  // the content.
  if (!signature.empty() && !platform::ReadWholeFile(file, &content, nullptr, kMaxSignedBytes))
    return Fail(kUnreadableFile, "the file cannot be read", why);
  return VerifyBytes(content, signature, keyFile, why);
}

HRESULT VerifyBytes(const std::string& content, const std::string& signature, const std::string& keyFile,
                    std::string* why) {
  // The key is checked first, so when both key and signature are missing the caller hears about
  // the key.
  KeyPtr key = ReadPublicKey(keyFile);
  if (!key) return Fail(kNoPublisherKey, "the publisher key is missing or is no Ed25519 public key", why);
  if (signature.empty()) return Fail(kNoSignature, "the file has no signature", why);
  if (signature.size() != kEd25519SignatureBytes) return Fail(kBadSignature, "the signature is malformed", why);

  // The EVP calls below report errors as 0 or a negative number, so only a result of exactly 1
  // counts as success. A context that could not be allocated also ends as a refusal.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the message itself: no separate digest, one-shot verify.
  const bool valid =
      context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(content.data()), content.size()) == 1;
  if (!valid) return Fail(kBadSignature, "the signature does not match the file and the publisher key", why);
  // Removes a reason left in the string by an earlier call.
  if (why) why->clear();
  return S_OK;
}

std::string Sha256OfFile(const std::string& file) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // An empty result means failure. It cannot be confused with the digest of an empty file, which
  // still has 64 hex digits.
  if (!in || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  // Reading in pieces keeps memory use constant whatever the file's size.
  std::vector<unsigned char> piece(64 * 1024);
  std::size_t got = 0;
  while ((got = std::fread(piece.data(), 1, piece.size(), in.get())) > 0) {
    if (EVP_DigestUpdate(context.get(), piece.data(), got) != 1) return {};
  }
  // fread returns 0 both at the end and on an error; without this test a partly read file would
  // yield a plausible digest.
  if (std::ferror(in.get())) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    // High half first, so the byte 0xA3 becomes "a3".
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace codesignature
