/*
 * Computes MD5 digests with OpenSSL and returns them as hex text. Both entry points feed a
 * DigestContext, which answers a failed set-up or final step with an empty text; GetFileMD5 turns
 * that into E_FAIL.
 */
#include "agent/server/CMD5Checksum.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/errors.h"

namespace {

struct DigestContext {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  // Must stay declared after ctx, because members are initialised in declaration order and this
  // one uses it.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;

  bool Update(const void* data, std::size_t length) {
    return ok && EVP_DigestUpdate(ctx.get(), data, length) == 1;
  }
  std::string HexText() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
      // High half first, so the byte 0xA3 becomes "a3".
      text.push_back(kHex[digest[i] >> 4]);
      text.push_back(kHex[digest[i] & 0xF]);
    }
    return text;
  }
};

}  // namespace

std::string CMD5Checksum::GetMD5(const void* data, std::size_t length) {
  DigestContext context;
  if (!context.Update(data, length)) return {};
  return context.HexText();
}

HRESULT CMD5Checksum::GetFileMD5(const std::string& path, std::string* digest) {
  digest->clear();
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return HResultFromWin32(platform::LastWin32Error());
  DigestContext context;
  char piece[1024];
  for (;;) {
    std::size_t got = std::fread(piece, 1, sizeof piece, file.get());
    if (got > 0 && !context.Update(piece, got)) return E_FAIL;
    // A short read means end of file or an error, told apart by ferror below. A 2048-byte file
    // takes two full reads and a third of 0 bytes.
    if (got < sizeof piece) break;
  }
  if (std::ferror(file.get())) {
    int err = errno != 0 ? errno : EIO;
    return HResultFromWin32(platform::Win32FromErrno(err));
  }
  *digest = context.HexText();
  return digest->empty() ? E_FAIL : S_OK;
}
