// The PKCS#1 encodings checked after the RSA public operation: the v1.5 block decode that yields
// the DigestInfo for certificates and SignerInfos, the strict DigestInfo check that follows it,
// the compact v1.5 block check of the raw-key protocol call, and EMSA-PSS with MGF1.
#pragma once

#include "common/efi_types.h"

struct WorkPool;
struct RsaPublicKey;

// Shortest block the v1.5 rules accept.
constexpr UINTN PKCS1_V15_MIN_BLOCK = 27;

// RSA public operation on `signature` (exactly as long as the modulus) into `output` (capacity
// *length), then the v1.5 block rules (block type 1 with 0xFF padding or block type 0 with zero
// padding, at least 8 padding bytes, a 0x00 separator, more than 16 bytes after it). On success the
// payload after the separator is moved to the start of `output` and *length is its size. 0 or -1.
[[nodiscard]] int Pkcs1V15Decode(const RsaPublicKey* key, const UINT8* signature,
                                 UINTN signatureLength, UINT8* output, UINTN* length);

// 0 when `digestInfo` (`size` bytes) is exactly the DER of
//   DigestInfo ::= SEQUENCE { SEQUENCE { OID of the hash of `digestCode`, NULL or nothing },
//                             OCTET STRING digest }
// with `digest` (`digestSize` bytes, the code's size) as its digest, and nothing else; else -1.
// The digest bytes are compared in constant time.
[[nodiscard]] int DigestInfoCheck(const UINT8* digestInfo, UINTN size, UINT32 digestCode,
                                  const UINT8* digest, UINTN digestSize);

// v1.5 decode of `signature` under `key` into a buffer of signatureLength bytes from `pool`,
// then DigestInfoCheck against (digestCode, digest). The buffer is wiped and freed. 0 or -1.
[[nodiscard]] int Pkcs1V15VerifyDigest(WorkPool* pool, const RsaPublicKey* key,
                                       const UINT8* signature, UINTN signatureLength,
                                       UINT32 digestCode, const UINT8* digest, UINTN digestSize);

// Compact v1.5 check of the k-byte block (the RSA output of the raw-key protocol call) against a
// 32-byte SHA-256 or 20-byte SHA-1 digest: the whole block must equal
// 00 01 FF..FF 00 || DigestInfo prefix of the hash || digest, with at least 8 bytes of 0xFF.
// 0 when it matches, else -1.
[[nodiscard]] int Pkcs1V15CompactCheck(const UINT8* block, UINTN blockLength, const UINT8* digest,
                                       UINTN digestLength);

// Status codes of the PSS and MGF1 routines; every non-zero code is a failed verification.
constexpr int PSS_VALID = 0;
constexpr int PSS_DIGEST_MISMATCH = 1;
constexpr int PSS_MALFORMED = 7;
constexpr int PSS_UNSUPPORTED_HASH = 11;
constexpr int PSS_NO_MEMORY = 13;
constexpr int PSS_INCONSISTENT_SIZES = 22;

// EMSA-PSS-VERIFY (RFC 8017 section 9.1.2) of the encoded block `em` (emLen bytes, which must be
// modBits / 8 rounded up) against the message digest (hLen bytes), with salt length sLen. The
// hash of hLen (20 SHA-1, 32 SHA-256, 48 SHA-384, 64 SHA-512) is also the MGF1 hash. Working
// buffers come from `pool`. Returns a PSS_* code.
[[nodiscard]] int PssVerify(WorkPool* pool, const UINT8* digest, UINTN hLen, const UINT8* em,
                            UINTN emLen, UINTN sLen, UINTN modBits);

// RSASSA-PSS verification of a SignerInfo's signature: exactly as long as the modulus (k bytes),
// the public operation into a k-byte pool buffer, then PssVerify with modBits = 8 k. Returns a
// PSS_* code (PSS_MALFORMED for a wrong length or a failed public operation, PSS_NO_MEMORY
// without a buffer).
[[nodiscard]] int PssVerifySignature(WorkPool* pool, const RsaPublicKey* key,
                                     const UINT8* signature, UINTN signatureLength,
                                     const UINT8* digest, UINTN hLen, UINTN sLen);

// MGF1 of RFC 8017 with the hash chosen by the seed length (as in PssVerify) into
// output[0..outputLength). Returns PSS_VALID, PSS_UNSUPPORTED_HASH or PSS_NO_MEMORY.
[[nodiscard]] int Mgf1(WorkPool* pool, const UINT8* seed, UINTN seedLength, UINT8* output,
                       UINTN outputLength);
