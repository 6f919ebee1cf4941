// One-shot digests over lists of fragments: SHA-1, SHA-256, SHA-384, SHA-512 (FIPS 180-4) and MD5
// (RFC 1321). The working context lives on the caller's stack and is wiped before returning; no
// pool memory is used, so these may run without a pool reset.
#pragma once

#include "common/efi_types.h"

constexpr UINTN SHA1_DIGEST_SIZE = 20;
constexpr UINTN SHA256_DIGEST_SIZE = 32;
constexpr UINTN SHA384_DIGEST_SIZE = 48;
constexpr UINTN SHA512_DIGEST_SIZE = 64;
constexpr UINTN MD5_DIGEST_SIZE = 16;
constexpr UINTN MAX_DIGEST_SIZE = SHA512_DIGEST_SIZE;

// Digest codes of the X.509 and PKCS#7 code.
constexpr UINT32 DIGEST_SHA1 = 0;
constexpr UINT32 DIGEST_SHA256 = 1;
constexpr UINT32 DIGEST_SHA384 = 2;
constexpr UINT32 DIGEST_SHA512 = 3;
constexpr UINT32 DIGEST_MD5 = 4;

// The SHA-1 and SHA-256 compression a service runs, chosen once at driver entry: the processor's
// SHA instructions where it has them, portable code otherwise. SHA-384/512 and MD5 are portable.
enum class ShaEngine : UINT8 { Portable = 0, ShaInstructions = 1 };

// The engine this processor supports (CPUID: SHA, SSE4.1 and SSSE3), else Portable.
ShaEngine DetectShaEngine();

// Digest of the `count` fragments concatenated in order; fragment i is the low 32 bits of
// lengths[i] bytes at addresses[i]. A null `digest` computes nothing visible; null arrays hash
// as the empty message and a null fragment address contributes nothing.
// Sha1Digest and Sha256Digest run the portable compression; the *With forms the given engine.
VOID Sha1Digest(UINTN count, const UINT8* const* addresses, const UINTN* lengths, UINT8* digest);
VOID Sha256Digest(UINTN count, const UINT8* const* addresses, const UINTN* lengths, UINT8* digest);
VOID Sha1DigestWith(ShaEngine engine, UINTN count, const UINT8* const* addresses,
                    const UINTN* lengths, UINT8* digest);
VOID Sha256DigestWith(ShaEngine engine, UINTN count, const UINT8* const* addresses,
                      const UINTN* lengths, UINT8* digest);
VOID Sha384Digest(UINTN count, const UINT8* const* addresses, const UINTN* lengths, UINT8* digest);
VOID Sha512Digest(UINTN count, const UINT8* const* addresses, const UINTN* lengths, UINT8* digest);

// MD5 of one fragment (certificate signatures with md5WithRSAEncryption only).
VOID Md5Digest(const UINT8* data, UINTN length, UINT8* digest);

// Digest size of a code, or 0 for an unknown code.
UINTN DigestSizeOfCode(UINT32 code);

// Hashes the one fragment (*data, *length) with the algorithm of `code` into `digest`.
// *expectedSize must equal the code's digest size, else nothing is hashed. 0 or -1.
[[nodiscard]] int DigestByCode(UINT32 code, const UINT8* const* data, const UINTN* length,
                               UINT8* digest, const UINTN* expectedSize);
