// EFI_SIGNATURE_LIST values (PK, KEK and the image security databases): the structure check of a
// new value, the walk over stored lists, and the removal of signatures a database already holds.
#pragma once

#include "common/efi_status.h"
#include "common/efi_types.h"

// EFI_SIGNATURE_LIST header: SignatureType, SignatureListSize, SignatureHeaderSize, SignatureSize.
constexpr UINTN kSignatureListHeaderSize = 28;
constexpr UINTN kSignatureOwnerSize = 16;
// An entry holds its owner and at least one byte of signature data.
constexpr UINTN kSmallestSignatureSize = kSignatureOwnerSize + 1;
constexpr UINTN kSmallestSignatureList = kSignatureListHeaderSize + kSmallestSignatureSize;  // 45
constexpr UINTN kLargestSignatureValue = 0x60000;

// One list as read from a value. Entries is null and EntryCount 0 when the entry size cannot
// hold an owner and data (such a list holds nothing that can be compared or verified).
struct SignatureListView {
  EFI_GUID Type;
  UINT32 ListSize;
  UINT32 HeaderSize;
  UINT32 SignatureSize;
  const UINT8* Entries;
  UINTN EntryCount;  // whole entries that fit in the list; trailing bytes are not an entry
};

// Reads the list at data with remaining bytes left in the value. False when the header does not
// fit, the list is longer than what remains, or shorter than its header and signature header:
// the walk over a value ends there.
bool ReadSignatureList(const UINT8* data, UINTN remaining, SignatureListView* view);
// The signature data of entry i (after its owner) and its size.
const UINT8* SignatureEntryData(const SignatureListView& view, UINTN i);
inline UINTN SignatureEntryDataSize(const SignatureListView& view) {
  return view.SignatureSize - kSignatureOwnerSize;
}

// A new value of a signature database:
//   EFI_SUCCESS             one or more lists of an accepted type, each 45 to 0x60000 bytes with no
//                           signature header and entries that fill it exactly; bytes after the last
//                           list that cannot be a list (their size field reads past the end) stay
//   EFI_SECURITY_VIOLATION  anything else, a value over 0x60000 bytes, or a fragment too short
//                           for a list header after the last list
[[nodiscard]] EFI_STATUS CheckSignatureLists(const UINT8* data, UINTN size);

// A value PK can hold: one list, filling the value, of one entry that names one key, an X.509
// certificate (EFI_CERT_X509_GUID) or a 2048-bit RSA modulus (EFI_CERT_RSA2048_GUID, 256 bytes).
// Anything else (a hash, two keys) would leave a PK that verifies nothing, or more than one owner.
bool IsSinglePlatformKey(const UINT8* data, UINTN size);

// Working memory of RemoveDuplicateSignatures for a new value of up to kDedupLargestNewValue
// bytes: the new entries (where each sits, the list it is in, a digest of its type, size and
// data, whether it is already stored) and an open-addressing table of them by digest.
constexpr UINTN kDedupLargestNewValue = 0x10000;
constexpr UINTN kDedupMaxEntries = kDedupLargestNewValue / kSmallestSignatureSize;
constexpr UINTN kDedupSlots = 0x2000;  // a power of two, at least twice kDedupMaxEntries
static_assert(kDedupSlots >= 2 * kDedupMaxEntries && (kDedupSlots & (kDedupSlots - 1)) == 0);

struct SignatureDedupArea {
  UINTN EntryCount;
  UINT32 EntryAt[kDedupMaxEntries];  // offset of the entry's signature data in the new value
  UINT32 ListAt[kDedupMaxEntries];   // offset of its list
  UINT32 Digest[kDedupMaxEntries];
  UINT8 Duplicate[kDedupMaxEntries];
  UINT32 Slots[kDedupSlots];  // 0 empty, else entry number + 1
};

// Takes out of newData (in place) every entry that existingData already holds (same type, same
// entry size, same signature data whatever the owner). A list left without entries goes too, and
// so does a tail of bytes that are no list once no list is left before it. newData must have
// passed CheckSignatureLists. With an area (and a new value whose entries fit it) the new entries
// are looked up by digest, in time that grows with the entries; without one each stored entry is
// compared with every new entry. Both give the same bytes.
//   EFI_SUCCESS          something is left (or there is nothing to compare with)
//   EFI_ALREADY_STARTED  nothing of the new data is left
[[nodiscard]] EFI_STATUS RemoveDuplicateSignatures(UINT8* newData, UINTN* newSize,
                                                   const UINT8* existingData, UINTN existingSize,
                                                   SignatureDedupArea* area);
