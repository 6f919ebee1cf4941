// Small readers shared by the SignedData and SignerInfo parsers.
#include "common/memory.h"
#include "sigverify/pkcs7_parse_internal.h"
#include "sigverify/work_pool.h"

namespace pkcs7_parse {

// A context-specific element that wraps other elements ([n] EXPLICIT, or IMPLICIT over a
// SEQUENCE or SET): its encoding must say constructed.
int ExpectContext(DerCursor* c, UINT32 tag, DerElement* e) {
  if (DerExpect(c, DER_CLASS_CONTEXT, tag, e) != 0) return -1;
  return e->Constructed != 0 ? 0 : DerFail(c);
}

int ExpectExplicit(DerCursor* c, UINT32 tag, UINT32 universalTag, DerElement* e) {
  DerElement wrapper;
  if (ExpectContext(c, tag, &wrapper) != 0) return -1;
  DerCursor w = DerCursorInside(&wrapper);
  if (DerExpectUniversal(&w, universalTag, e) != 0 || DerFinish(&w) != 0) return DerFail(c);
  return 0;
}

void* AllocateZeroed(WorkPool* pool, UINTN size) {
  void* p = PoolAllocate(pool, size);
  if (p != nullptr) ZeroMem(p, size);
  return p;
}

UINT8* CopyToPool(WorkPool* pool, const UINT8* bytes, UINTN size) {
  UINT8* copy = static_cast<UINT8*>(PoolAllocate(pool, size));
  if (copy != nullptr) CopyMem(copy, bytes, size);
  return copy;
}

// A universal INTEGER read as an unsigned 32-bit value (at most four content bytes).
int ReadSmallInteger(DerCursor* c, UINT32* value) {
  DerElement e;
  if (DerExpectUniversal(c, DER_TAG_INTEGER, &e) != 0) return -1;
  if (e.Length == 0 || e.Length > 4) return DerFail(c);
  UINT32 v = 0;
  for (UINT32 i = 0; i < e.Length; ++i) v = (v << 8) | e.Content[i];
  *value = v;
  return 0;
}

// version INTEGER of length 1 with the given value.
int ExpectVersionByte(DerCursor* c, UINT8 expected) {
  DerElement e;
  if (DerExpectUniversal(c, DER_TAG_INTEGER, &e) != 0) return -1;
  if (e.Length != 1 || e.Content[0] != expected) return DerFail(c);
  return 0;
}

// AlgorithmIdentifier whose parameters are absent or NULL (any OID).
int ReadAlgorithmWithoutParameters(DerCursor* c, ObjectIdentifier* oid) {
  DerElement seq;
  if (DerExpectUniversal(c, DER_TAG_SEQUENCE, &seq) != 0) return -1;
  DerCursor in = DerCursorInside(&seq);
  if (ReadOid(&in, oid) != 0) return DerFail(c);
  if (!DerAtEnd(&in)) {
    DerElement null;
    if (DerExpectUniversal(&in, DER_TAG_NULL, &null) != 0 || null.Length != 0) return DerFail(c);
  }
  return DerFinish(&in) == 0 ? 0 : DerFail(c);
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID (a SHA digest), parameters NULL OPTIONAL }
int ReadShaAlgorithm(DerCursor* c, ObjectIdentifier* oid) {
  if (ReadAlgorithmWithoutParameters(c, oid) != 0) return -1;
  return OidIsShaDigest(oid) ? 0 : DerFail(c);
}

}  // namespace pkcs7_parse
