#include "auth/signature_lists.h"

#include "common/endian.h"
#include "common/guid.h"
#include "common/guids.h"
#include "common/memory.h"

namespace {

constexpr UINTN kListSizeOffset = 16;
constexpr UINTN kHeaderSizeOffset = 20;
constexpr UINTN kSignatureSizeOffset = 24;

const EFI_GUID* const AcceptedSignatureTypes[] = {
    &EFI_CERT_X509_SHA256_GUID, &EFI_CERT_X509_SHA384_GUID,    &EFI_CERT_X509_SHA512_GUID,
    &EFI_CERT_SHA256_GUID,      &EFI_CERT_X509_GUID,           &EFI_CERT_RSA2048_GUID,
    &EFI_CERT_RSA2048_SHA256_GUID, &EFI_CERT_RSA2048_SHA1_GUID, &EFI_CERT_EXTERNAL_MANAGEMENT_GUID,
};

bool IsAcceptedType(const EFI_GUID& type) {
  for (const EFI_GUID* accepted : AcceptedSignatureTypes) {
    if (GuidEquals(&type, accepted)) return true;
  }
  return false;
}

// A new list must be one the walks read the same way everywhere: no signature header, entries
// large enough for an owner and data, and no partial entry at its end.
bool IsAcceptableNewList(const SignatureListView& list) {
  if (!IsAcceptedType(list.Type) || list.HeaderSize != 0) return false;
  if (list.ListSize < kSmallestSignatureList || list.ListSize > kLargestSignatureValue) {
    return false;
  }
  if (list.EntryCount == 0) return false;
  return (list.ListSize - kSignatureListHeaderSize) % list.SignatureSize == 0;
}

// Closes the gap of `length` bytes at `at` in a value of *size bytes.
void CutBytes(UINT8* data, UINTN* size, UINTN at, UINTN length) {
  CopyMem(data + at, data + at + length, *size - at - length);
  *size -= length;
}

// Takes the entries whose data equals `entry` out of the new list at offset `at`. True when the
// whole list went (the next list moved into its place).
bool RemoveFromList(UINT8* data, UINTN* size, UINTN at, const UINT8* entry) {
  SignatureListView list;
  if (!ReadSignatureList(data + at, *size - at, &list)) return false;
  const UINTN n = list.EntryCount;
  const UINTN dataSize = SignatureEntryDataSize(list);
  const UINTN firstEntry = at + kSignatureListHeaderSize + list.HeaderSize;
  UINTN index = 0;
  UINTN left = n;
  for (UINTN comparison = 0; comparison < n; ++comparison) {
    const UINTN entryAt = firstEntry + index * list.SignatureSize;
    if (CompareMem(data + entryAt + kSignatureOwnerSize, entry, dataSize) != 0) {
      ++index;
      continue;
    }
    if (left == 1) {
      // The last entry goes with its list: an empty list is no list a database should keep.
      CutBytes(data, size, at, list.ListSize);
      return true;
    }
    CutBytes(data, size, entryAt, list.SignatureSize);
    list.ListSize -= list.SignatureSize;
    WriteLe32(data + at + kListSizeOffset, list.ListSize);
    --left;
  }
  return false;
}

void RemoveEntry(UINT8* data, UINTN* size, const SignatureListView& existing,
                 const UINT8* entry) {
  UINTN at = 0;
  SignatureListView list;
  while (at < *size && ReadSignatureList(data + at, *size - at, &list)) {
    const bool comparable = GuidEquals(&list.Type, &existing.Type) &&
                            list.SignatureSize == existing.SignatureSize && list.EntryCount != 0;
    if (comparable && RemoveFromList(data, size, at, entry)) continue;
    at += list.ListSize;
  }
}

}  // namespace

bool ReadSignatureList(const UINT8* data, UINTN remaining, SignatureListView* view) {
  if (data == nullptr || remaining < kSignatureListHeaderSize) return false;
  CopyMem(&view->Type, data, sizeof(EFI_GUID));
  view->ListSize = ReadLe32(data + kListSizeOffset);
  view->HeaderSize = ReadLe32(data + kHeaderSizeOffset);
  view->SignatureSize = ReadLe32(data + kSignatureSizeOffset);
  if (view->ListSize > remaining || view->ListSize < kSignatureListHeaderSize) return false;
  const UINTN body = view->ListSize - kSignatureListHeaderSize;
  if (view->HeaderSize > body) return false;
  view->Entries = nullptr;
  view->EntryCount = 0;
  if (view->SignatureSize >= kSmallestSignatureSize) {
    view->Entries = data + kSignatureListHeaderSize + view->HeaderSize;
    view->EntryCount = (body - view->HeaderSize) / view->SignatureSize;
  }
  return true;
}

const UINT8* SignatureEntryData(const SignatureListView& view, UINTN i) {
  return view.Entries + i * view.SignatureSize + kSignatureOwnerSize;
}

EFI_STATUS CheckSignatureLists(const UINT8* data, UINTN size) {
  if (data == nullptr || size == 0 || size > kLargestSignatureValue) return EFI_SECURITY_VIOLATION;
  EFI_STATUS result = EFI_SECURITY_VIOLATION;
  UINTN at = 0;
  while (at < size) {
    const UINTN remaining = size - at;
    // A fragment too short for a list header would misalign every list appended after it.
    if (remaining < kSignatureListHeaderSize) return EFI_SECURITY_VIOLATION;
    if (ReadLe32(data + at + kListSizeOffset) > remaining) return result;
    SignatureListView list;
    if (!ReadSignatureList(data + at, remaining, &list) || !IsAcceptableNewList(list)) {
      return EFI_SECURITY_VIOLATION;
    }
    result = EFI_SUCCESS;
    at += list.ListSize;
  }
  return result;
}

bool IsSinglePlatformKey(const UINT8* data, UINTN size) {
  constexpr UINTN kRsa2048ModulusSize = 256;
  SignatureListView list;
  if (data == nullptr || !ReadSignatureList(data, size, &list) || list.ListSize != size) return false;
  if (!IsAcceptableNewList(list) || list.EntryCount != 1) return false;
  if (list.ListSize != kSignatureListHeaderSize + list.SignatureSize) return false;
  if (GuidEquals(&list.Type, &EFI_CERT_X509_GUID)) return true;
  return GuidEquals(&list.Type, &EFI_CERT_RSA2048_GUID) &&
         SignatureEntryDataSize(list) == kRsa2048ModulusSize;
}

EFI_STATUS RemoveDuplicateSignatures(UINT8* newData, UINTN* newSize, const UINT8* existingData,
                                     UINTN existingSize) {
  if (existingData == nullptr || existingSize == 0 || newData == existingData) return EFI_SUCCESS;
  UINTN at = 0;
  SignatureListView existing;
  while (at < existingSize && ReadSignatureList(existingData + at, existingSize - at, &existing)) {
    for (UINTN i = 0; i < existing.EntryCount && *newSize != 0; ++i) {
      RemoveEntry(newData, newSize, existing, SignatureEntryData(existing, i));
    }
    at += existing.ListSize;
  }
  // Bytes after the last list that are no list stay with the lists they follow; on their own
  // they add nothing a database could use.
  if (*newSize != 0 && CheckSignatureLists(newData, *newSize) != EFI_SUCCESS) *newSize = 0;
  return *newSize == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}
