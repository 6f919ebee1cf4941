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
    // The list may have shrunk: the next one starts where its size field now says.
    at += ReadLe32(data + at + kListSizeOffset);
  }
}

// --- The hashed path: the new value's entries in a table keyed by a digest of (type, entry size,
// data), each existing entry looked up once, then one pass that closes the gaps. ---------------

UINT64 MixWord(UINT64 h, UINT64 word) {
  h ^= word;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

// Digest of an entry's signature data under its list's type and entry size; the owner is not
// part of it, as it is not part of the comparison.
UINT32 EntryDigest(const UINT8* listHeader, UINT32 signatureSize, const UINT8* data, UINTN size) {
  UINT64 h = 0xCBF29CE484222325ull ^ signatureSize;
  h = MixWord(h, ReadLe64(listHeader)) * 0x100000001B3ull;
  h = MixWord(h, ReadLe64(listHeader + 8)) * 0x100000001B3ull;
  UINTN i = 0;
  for (; i + 8 <= size; i += 8) h = MixWord(h, ReadLe64(data + i)) * 0x100000001B3ull;
  UINT64 tail = 0;
  for (UINTN k = 0; i + k < size; ++k) tail |= static_cast<UINT64>(data[i + k]) << (8 * k);
  return static_cast<UINT32>(MixWord(h, tail ^ (static_cast<UINT64>(size) << 56)));
}

bool SameEntry(const UINT8* listA, const UINT8* dataA, const UINT8* listB, const UINT8* dataB,
               UINT32 signatureSize) {
  if (CompareMem(listA, listB, sizeof(EFI_GUID)) != 0) return false;
  if (ReadLe32(listA + kSignatureSizeOffset) != ReadLe32(listB + kSignatureSizeOffset)) return false;
  return CompareMem(dataA, dataB, signatureSize - kSignatureOwnerSize) == 0;
}

// Every entry of the new value in order, with its digest, in the table. False when they do not
// fit the area.
bool IndexNewEntries(const UINT8* data, UINTN size, SignatureDedupArea* area) {
  area->EntryCount = 0;
  SetMem(area->Slots, sizeof(area->Slots), 0);
  UINTN at = 0;
  SignatureListView list;
  while (at < size && ReadSignatureList(data + at, size - at, &list)) {
    for (UINTN i = 0; i < list.EntryCount; ++i) {
      if (area->EntryCount == kDedupMaxEntries) return false;
      const UINTN k = area->EntryCount++;
      const UINT8* entry = SignatureEntryData(list, i);
      area->ListAt[k] = static_cast<UINT32>(at);
      area->EntryAt[k] = static_cast<UINT32>(entry - data);
      area->Digest[k] = EntryDigest(data + at, list.SignatureSize, entry,
                                    SignatureEntryDataSize(list));
      area->Duplicate[k] = 0;
      UINTN slot = area->Digest[k] & (kDedupSlots - 1);
      while (area->Slots[slot] != 0) slot = (slot + 1) & (kDedupSlots - 1);
      area->Slots[slot] = static_cast<UINT32>(k + 1);
    }
    at += list.ListSize;
  }
  return true;
}

// Marks every new entry equal to this existing one.
void MarkDuplicatesOf(const UINT8* newData, const UINT8* existingList,
                      const SignatureListView& existing, const UINT8* entry,
                      SignatureDedupArea* area) {
  const UINT32 digest =
      EntryDigest(existingList, existing.SignatureSize, entry, SignatureEntryDataSize(existing));
  for (UINTN slot = digest & (kDedupSlots - 1); area->Slots[slot] != 0;
       slot = (slot + 1) & (kDedupSlots - 1)) {
    const UINTN k = area->Slots[slot] - 1;
    if (area->Digest[k] != digest || area->Duplicate[k] != 0) continue;
    if (SameEntry(newData + area->ListAt[k], newData + area->EntryAt[k], existingList, entry,
                  existing.SignatureSize)) {
      area->Duplicate[k] = 1;
    }
  }
}

// Moves the kept entries of each list down over the marked ones, drops lists left empty and keeps
// what follows the last list as it is. The write position never passes the read position, so
// every byte is read before anything is written over it.
UINTN CloseGaps(UINT8* data, UINTN size, const SignatureDedupArea* area) {
  UINTN read = 0, write = 0, k = 0;
  SignatureListView list;
  while (read < size && ReadSignatureList(data + read, size - read, &list)) {
    const UINTN headerBytes = kSignatureListHeaderSize + list.HeaderSize;
    UINTN kept = 0;
    for (UINTN i = 0; i < list.EntryCount; ++i) kept += area->Duplicate[k + i] == 0;
    const bool emptied = list.EntryCount != 0 && kept == 0;
    if (!emptied) {
      const UINTN listStart = write;
      CopyMem(data + write, data + read, headerBytes);
      write += headerBytes;
      for (UINTN i = 0; i < list.EntryCount; ++i) {
        if (area->Duplicate[k + i] != 0) continue;
        CopyMem(data + write, data + read + headerBytes + i * list.SignatureSize,
                list.SignatureSize);
        write += list.SignatureSize;
      }
      // Bytes after the last whole entry belong to the list and stay with it.
      const UINTN used = headerBytes + list.EntryCount * list.SignatureSize;
      CopyMem(data + write, data + read + used, list.ListSize - used);
      write += list.ListSize - used;
      WriteLe32(data + listStart + kListSizeOffset, static_cast<UINT32>(write - listStart));
    }
    k += list.EntryCount;
    read += list.ListSize;
  }
  CopyMem(data + write, data + read, size - read);
  return write + (size - read);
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
                                     UINTN existingSize, SignatureDedupArea* area) {
  if (existingData == nullptr || existingSize == 0 || newData == existingData) return EFI_SUCCESS;
  const bool hashed = area != nullptr && IndexNewEntries(newData, *newSize, area);
  UINTN at = 0;
  SignatureListView existing;
  while (at < existingSize && ReadSignatureList(existingData + at, existingSize - at, &existing)) {
    for (UINTN i = 0; i < existing.EntryCount && *newSize != 0; ++i) {
      const UINT8* entry = SignatureEntryData(existing, i);
      if (hashed) {
        MarkDuplicatesOf(newData, existingData + at, existing, entry, area);
      } else {
        RemoveEntry(newData, newSize, existing, entry);
      }
    }
    at += existing.ListSize;
  }
  if (hashed) *newSize = CloseGaps(newData, *newSize, area);
  // Bytes after the last list that are no list stay with the lists they follow; on their own
  // they add nothing a database could use.
  if (*newSize != 0 && CheckSignatureLists(newData, *newSize) != EFI_SUCCESS) *newSize = 0;
  return *newSize == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}
