#include "store/record_writer.h"

#include "common/endian.h"
#include "common/guid.h"
#include "common/memory.h"
#include "common/ucs2.h"

namespace {

constexpr UINTN kMaxNameUnits = kNvarMaxRecordSize;

// Programs the fields of one record in order. The first failure ends the sequence; Reached is
// the end of the last range tried inside the record area (what RecoverFreePointer looks at).
struct FieldProgrammer {
  StoreOps* Ops;
  UINT8* Reached;
  bool Ok;

  void Program(UINT8* address, UINTN length, const void* source) {
    if (!Ok || length == 0) return;
    if (address + length > Reached) Reached = address + length;
    if (!Ops->ProgramRange(Ops, address, length, source)) Ok = false;
  }
  // A range outside the record area (the GUID table) does not move Reached.
  void ProgramOutside(UINT8* address, UINTN length, const void* source) {
    if (!Ok || length == 0) return;
    if (!Ops->ProgramRange(Ops, address, length, source)) Ok = false;
  }
};

UINT8 RecordFlagsFor(UINT32 attributes) {
  UINT8 flags = NVAR_F_VALID;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) flags |= NVAR_F_RUNTIME;
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) flags |= NVAR_F_HW_ERROR;
  if ((attributes & kAuthWriteAttributes) != 0) flags |= NVAR_F_AUTH_WRITE | NVAR_F_EXT_HEADER;
  return flags;
}

// Characters of a caller's name (terminator excluded) and whether all of them fit one byte.
// False when no terminator lies within the largest name a record can hold.
bool MeasureName(const CHAR16* name, UINTN* units, bool* singleByte) {
  *singleByte = true;
  for (UINTN i = 0; i < kMaxNameUnits; ++i) {
    UINT16 unit = NameCodeUnit(name, i);
    if (unit == 0) {
      *units = i;
      return true;
    }
    if (unit >= 0x100) *singleByte = false;
  }
  return false;
}

// Slot of guid among the slots in use, or GuidCount when it is not there.
UINTN FindGuidSlot(const VariableStore* store, const EFI_GUID* guid) {
  UINTN count = store->GuidCount > 0 ? static_cast<UINTN>(store->GuidCount) : 0;
  for (UINTN i = 0; i < count; ++i) {
    const UINT8* slot = GuidSlotAddress(store, i);
    if (slot != nullptr && GuidEquals(slot, guid)) return i;
  }
  return count;
}

// The header with its signature left erased and no successor.
void BuildErasedHeader(UINT8* header, UINTN total, UINT8 flags) {
  SetMem(header, kNvarHeaderSize, 0xFF);
  WriteLe16(header + 4, static_cast<UINT16>(total));
  header[9] = flags;
}

// The header without its signature: the signature reads erased until it is programmed last, so
// programming its erased bytes first would only wear the part.
void ProgramHeaderFields(FieldProgrammer* p, UINT8* record, const UINT8* header) {
  constexpr UINTN kSignatureSize = sizeof(kNvarSignature);
  p->Program(record + kSignatureSize, kNvarHeaderSize - kSignatureSize, header + kSignatureSize);
}

void ProgramName(FieldProgrammer* p, UINT8* at, const CHAR16* name, UINTN units, bool singleByte) {
  for (UINTN i = 0; i <= units; ++i) {
    UINT16 unit = NameCodeUnit(name, i);
    if (singleByte) {
      UINT8 byte = static_cast<UINT8>(unit);
      p->Program(at + i, 1, &byte);
    } else {
      UINT8 bytes[2];
      WriteLe16(bytes, unit);
      p->Program(at + 2 * i, 2, bytes);
    }
  }
}

bool AddAll(UINTN* total, const UINTN* parts, UINTN count) {
  UINTN sum = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (AddOverflows(sum, parts[i], &sum)) return false;
  }
  *total = sum;
  return true;
}

// A view of the store whose record area reaches over the record at FreePtr, so that record can
// be judged as readers will see it once FreePtr moves past it.
VariableStore ViewIncluding(const VariableStore* store, UINTN recordSize) {
  VariableStore view = *store;
  UINTN room = static_cast<UINTN>(store->Base + store->Size - store->FreePtr);
  view.FreePtr = store->FreePtr + (recordSize < room ? recordSize : room);
  return view;
}

bool AttributesMatchVariable(const NvarRecord* header, const VariableStore* store,
                             UINT32 attributes) {
  UINT8 flags = RecordFlags(header);
  bool runtime = (attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
  bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  bool hwError = (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
  bool auth = (attributes & kAuthWriteAttributes) != 0;
  return runtime == ((flags & NVAR_F_RUNTIME) != 0) &&
         nonVolatile == ((store->Flags & STORE_NV) != 0) &&
         hwError == ((flags & NVAR_F_HW_ERROR) != 0) && auth == ((flags & NVAR_F_AUTH_WRITE) != 0);
}

// First byte of a valid record's extension, or null without one.
const UINT8* ExtensionStart(const NvarRecord* record) {
  if (record == nullptr) return nullptr;
  UINTN ext = RecordExtSize(record);
  if (ext == 0) return nullptr;
  return reinterpret_cast<const UINT8*>(record) + RecordSize(record) - ext;
}

// An authenticated variable's value written again with a new freshness must still be written:
// the stored freshness is what refuses the updates signed before it.
bool KeepsFreshness(const NvarRecord* header, const NvarRecord* end,
                    const VariableAuthInfo* authInfo) {
  if ((RecordFlags(header) & NVAR_F_AUTH_WRITE) == 0 || authInfo == nullptr) return true;
  const UINT8* ext = ExtensionStart(end);
  if (ext == nullptr || RecordExtSize(end) < kNvarDataExtSize) return false;
  return ReadLe64(ext + 1) == authInfo->Freshness;
}

void FinishWrite(VariableStore* store, const FieldProgrammer& p, UINTN total,
                 NvarRecord* chainRecord, EFI_STATUS* status) {
  if (p.Ok) {
    store->FreePtr += total;
    store->LastWriteSize = static_cast<UINT16>(total);
    *status = EFI_SUCCESS;
    return;
  }
  RecoverFreePointer(store, p.Reached, total, chainRecord);
  *status = EFI_DEVICE_ERROR;
}

// The link in two programs (see kNvarLinkPendingBit): whatever part of either a power cut lets
// land, the chain end reads as having no successor until the last bit is cleared.
void ProgramLink(FieldProgrammer* p, NvarRecord* chainEnd, UINTN distance) {
  UINT8 pending[3];
  WriteLe24(pending, static_cast<UINT32>(distance) | kNvarLinkPendingBit);
  p->ProgramOutside(chainEnd->Next, sizeof(pending), pending);
  UINT8 top = static_cast<UINT8>(distance >> 16);
  p->ProgramOutside(chainEnd->Next + 2, 1, &top);
}

// One record on its way into a store.
struct RecordPlan {
  VariableStore* Store;
  StoreOps* Ops;
  UINTN Total;
  UINT8 Flags;
  const UINT8* NewGuidSlot;  // the GUID slot the record fills first, or null
  NvarRecord* LinkFrom;      // the chain end an update is linked after, or null
  UINTN LinkDistance;
  NvarRecord* ChainRecord;  // the chain RecoverFreePointer judges a failed record by
};

// Every byte the record will program must still read erased: a program over cleared bits would
// leave their AND in flash. Anything else there means the free space is not usable as it stands.
bool PlannedSpaceErased(const RecordPlan& plan) {
  const UINT8* record = plan.Store->FreePtr;
  for (UINTN i = 0; i < plan.Total; ++i) {
    if (record[i] != 0xFF) return false;
  }
  if (plan.NewGuidSlot != nullptr) {
    for (UINTN i = 0; i < kNvarGuidSlotSize; ++i) {
      if (plan.NewGuidSlot[i] != 0xFF) return false;
    }
  }
  return true;
}

// The one order both writers follow, on which power-cut safety rests: the header with its
// signature left erased, the body (programBody, given the programmer and the body's start), the
// signature, and for an update the link. A refused BeginAccess still gets its EndAccess, like
// any other failure after it. EFI_OUT_OF_RESOURCES, nothing written, when the space is not
// erased; EFI_DEVICE_ERROR when a step fails (FreePtr as RecoverFreePointer leaves it).
template <typename Body>
EFI_STATUS ProgramRecord(const RecordPlan& plan, Body programBody) {
  VariableStore* store = plan.Store;
  StoreOps* ops = plan.Ops;
  if (!PlannedSpaceErased(plan)) return EFI_OUT_OF_RESOURCES;
  UINT8* record = store->FreePtr;
  FieldProgrammer p{ops, record, true};
  if (ops->BeginAccess(ops, store->Base, store->Size)) {
    UINT8 header[kNvarHeaderSize];
    BuildErasedHeader(header, plan.Total, plan.Flags);
    ProgramHeaderFields(&p, record, header);
    programBody(&p, record + kNvarHeaderSize);
    p.Program(record, sizeof(kNvarSignature), kNvarSignature);
    // An update takes effect here, and only here.
    if (plan.LinkFrom != nullptr) ProgramLink(&p, plan.LinkFrom, plan.LinkDistance);
  } else {
    p.Ok = false;
  }
  ops->EndAccess(ops, store->Base, store->Size);
  EFI_STATUS status = EFI_SUCCESS;
  FinishWrite(store, p, plan.Total, plan.ChainRecord, &status);
  return status;
}

// The extension of an authenticated record: ExtFlags, Freshness, KeyDigest (header records
// only) and ExtSize in the record's last two bytes.
void ProgramExtension(FieldProgrammer* p, UINT8* at, UINT8* recordEnd, UINT8 extFlags,
                      const VariableAuthInfo* authInfo, bool withDigest, UINTN extSize) {
  UINT8 freshness[8];
  WriteLe64(freshness, authInfo != nullptr ? authInfo->Freshness : 0);
  UINT8 extLength[2];
  WriteLe16(extLength, static_cast<UINT16>(extSize));
  p->Program(at, 1, &extFlags);
  p->Program(at + 1, sizeof(freshness), freshness);
  if (withDigest) {
    UINT8 digest[kNvarKeyDigestSize] = {};
    if (authInfo != nullptr) CopyMem(digest, authInfo->KeyDigest, sizeof(digest));
    p->Program(at + 1 + sizeof(freshness), sizeof(digest), digest);
  }
  p->Program(recordEnd - 2, sizeof(extLength), extLength);
}

}  // namespace

bool RecordFits(const VariableStore* store, UINTN total, bool newGuidSlot) {
  if (store == nullptr || total > kNvarMaxRecordSize) return false;
  if (store->FreePtr < store->Base || store->GuidCount < 0) return false;
  UINTN used = static_cast<UINTN>(store->FreePtr - store->Base);
  UINTN table = (static_cast<UINTN>(store->GuidCount) + 1) * kNvarGuidSlotSize;
  UINTN parts[] = {used, total, newGuidSlot ? kNvarGuidSlotSize : 0, table, kStoreTailReserve};
  UINTN need = 0;
  return AddAll(&need, parts, sizeof(parts) / sizeof(parts[0])) && need <= store->Size;
}

EFI_STATUS WriteNewRecord(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                          UINTN dataSize, const void* data, VariableStore* store,
                          const NvarRecord* templateRecord, const VariableAuthInfo* authInfo,
                          const void* prefix, UINTN prefixSize) {
  if (store == nullptr || store->Ops == nullptr) return EFI_UNSUPPORTED;
  if (name == nullptr || guid == nullptr || (data == nullptr && dataSize != 0) ||
      (prefix == nullptr && prefixSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 flags = RecordFlagsFor(attributes);
  UINTN slot = FindGuidSlot(store, guid);
  UINTN slotsInUse = store->GuidCount > 0 ? static_cast<UINTN>(store->GuidCount) : 0;
  bool knownGuid = slot < slotsInUse;
  bool inlineGuid = (templateRecord != nullptr &&
                     (RecordFlags(templateRecord) & NVAR_F_GUID_INLINE) != 0) ||
                    (slotsInUse >= kNvarMaxGuidSlots && !knownGuid);
  bool newSlot = !inlineGuid && !knownGuid;
  if (inlineGuid) flags |= NVAR_F_GUID_INLINE;

  UINTN units = 0;
  bool singleByte = true;
  if (!MeasureName(name, &units, &singleByte)) return EFI_OUT_OF_RESOURCES;
  if (singleByte) flags |= NVAR_F_ASCII_NAME;
  UINTN nameSize = singleByte ? units + 1 : 2 * (units + 1);
  UINTN guidSize = inlineGuid ? kNvarInlineGuidSize : kNvarGuidIndexSize;
  UINTN extSize = (flags & NVAR_F_EXT_HEADER) != 0 ? kNvarHeaderExtSize : 0;
  UINTN parts[] = {kNvarHeaderSize, guidSize, nameSize, prefixSize, dataSize, extSize};
  UINTN total = 0;
  if (!AddAll(&total, parts, sizeof(parts) / sizeof(parts[0])) ||
      !RecordFits(store, total, newSlot)) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT8* slotAddress = newSlot ? GuidSlotAddress(store, slot) : nullptr;
  if (newSlot && slotAddress == nullptr) return EFI_OUT_OF_RESOURCES;
  RecordPlan plan = {store, store->Ops, total, flags, slotAddress, nullptr, 0,
                     reinterpret_cast<NvarRecord*>(store->FreePtr)};
  UINT8* recordEnd = store->FreePtr + total;
  return ProgramRecord(plan, [&](FieldProgrammer* p, UINT8* at) {
    if (inlineGuid) {
      p->Program(at, kNvarInlineGuidSize, guid);
    } else {
      if (newSlot && p->Ok) {
        // The slot is consumed even when programming it fails, so no later record programs over
        // a partly written slot.
        p->ProgramOutside(slotAddress, kNvarGuidSlotSize, guid);
        ++store->GuidCount;
      }
      UINT8 index = static_cast<UINT8>(slot);
      p->Program(at, 1, &index);
    }
    at += guidSize;
    ProgramName(p, at, name, units, singleByte);
    at += nameSize;
    p->Program(at, prefixSize, prefix);
    at += prefixSize;
    p->Program(at, dataSize, data);
    at += dataSize;
    if (extSize != 0) {
      UINT8 extFlags = static_cast<UINT8>(attributes & kAuthWriteAttributes);
      ProgramExtension(p, at, recordEnd, extFlags, authInfo, true, extSize);
    }
  });
}

EFI_STATUS AppendDataRecord(NvarRecord* header, UINTN storedNameSize, UINT32 attributes,
                            UINTN dataSize, const void* data, NvarRecord* chainEnd,
                            const VariableAuthInfo* authInfo, VariableStore* store,
                            StoreOps* ops) {
  if (header == nullptr || chainEnd == nullptr || store == nullptr ||
      (data == nullptr && dataSize != 0) || !IsValidRecord(header, store) || IsDataOnly(header)) {
    return EFI_INVALID_PARAMETER;
  }
  if (ops == nullptr) return EFI_UNSUPPORTED;
  if (!AttributesMatchVariable(header, store, attributes)) return EFI_INVALID_PARAMETER;

  // The chain end must still be the end: its Next can be programmed only once.
  NvarRecord* end = LastInChain(chainEnd, store);
  if (end == nullptr) return EFI_INVALID_PARAMETER;
  if (RecordNext(end) != kNvarNoNext) return EFI_OUT_OF_RESOURCES;
  UINT8* oldValue = nullptr;
  UINTN oldSize = 0;
  if (!GetVariableData(end, end == header ? storedNameSize : 0, store, &oldValue, &oldSize)) {
    return EFI_INVALID_PARAMETER;
  }
  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!append && dataSize == oldSize && CompareMem(data, oldValue, oldSize) == 0 &&
      KeepsFreshness(header, end, authInfo)) {
    return EFI_SUCCESS;
  }

  bool auth = (RecordFlags(header) & NVAR_F_AUTH_WRITE) != 0;
  UINT8 flags = NVAR_F_VALID | NVAR_F_DATA_ONLY;
  if (auth) flags |= NVAR_F_AUTH_WRITE | NVAR_F_EXT_HEADER;
  UINTN extSize = auth ? kNvarDataExtSize : 0;
  UINTN parts[] = {kNvarHeaderSize, append ? oldSize : 0, dataSize, extSize};
  UINTN total = 0;
  if (!AddAll(&total, parts, sizeof(parts) / sizeof(parts[0])) || !RecordFits(store, total, false)) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* record = store->FreePtr;
  UINTN distance = static_cast<UINTN>(record - reinterpret_cast<UINT8*>(end));
  // The link is 24 bits, and values from kNvarTornLinkFloor up read as "none": a farther record
  // cannot be linked.
  if (distance >= kNvarTornLinkFloor) return EFI_OUT_OF_RESOURCES;

  RecordPlan plan = {store, ops, total, flags, nullptr, end, distance, end};
  UINT8* recordEnd = record + total;
  return ProgramRecord(plan, [&](FieldProgrammer* p, UINT8* at) {
    if (append) {
      p->Program(at, oldSize, oldValue);
      at += oldSize;
    }
    p->Program(at, dataSize, data);
    at += dataSize;
    if (auth) ProgramExtension(p, at, recordEnd, 0, authInfo, false, extSize);
  });
}

EFI_STATUS MarkRecordDeleted(VariableStore* store, NvarRecord* header) {
  if (store == nullptr || store->Ops == nullptr) return EFI_UNSUPPORTED;
  if (header == nullptr || !IsValidRecord(header, store)) return EFI_INVALID_PARAMETER;
  StoreOps* ops = store->Ops;
  UINT8* flagsByte = &header->Flags;
  if (!ops->BeginAccess(ops, flagsByte, 1)) return EFI_DEVICE_ERROR;
  UINT8 cleared = static_cast<UINT8>(header->Flags & ~NVAR_F_VALID);
  bool programmed = ops->ProgramRange(ops, flagsByte, 1, &cleared);
  ops->EndAccess(ops, flagsByte, 1);
  return programmed ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

void RecoverFreePointer(VariableStore* store, const UINT8* positionReached, UINTN recordSize,
                        NvarRecord* chainRecord) {
  if (store == nullptr || positionReached == nullptr) return;
  UINT8* free = store->FreePtr;
  UINT8* imageEnd = store->Base + store->Size;
  if (positionReached <= free || free + 6 > imageEnd) return;
  if (positionReached > imageEnd) positionReached = imageEnd;
  NvarRecord* record = reinterpret_cast<NvarRecord*>(free);
  if (RecordSize(record) == recordSize) {
    // The header got programmed. A record that already ends its chain is complete: step over
    // it. A record without its signature is invisible and is stepped over too, but the part
    // failed under it (or did not hold what it was given), so LastWriteSize stays on it: the
    // tail no longer counts as clean and the next write of this store goes through a rewrite.
    // A complete record that did not get linked keeps FreePtr on it, unclean as well.
    VariableStore view = ViewIncluding(store, recordSize);
    if (RecordSignatureIs(record) && LastInChain(chainRecord, &view) == record) {
      store->FreePtr = free + recordSize;
      store->LastWriteSize = 0;
    } else if (!RecordSignatureIs(record)) {
      store->FreePtr = free + recordSize;
      store->LastWriteSize = static_cast<UINT16>(recordSize);
    } else {
      store->LastWriteSize = static_cast<UINT16>(recordSize);
    }
    return;
  }
  const UINT8* p = free;
  while (p < positionReached && *p == 0xFF) ++p;
  if (p == positionReached) return;
  store->FreePtr = const_cast<UINT8*>(p);
  store->LastWriteSize = static_cast<UINT16>(recordSize);
}

bool IsStoreTailClean(const VariableStore* store) {
  if (store == nullptr || store->Base == nullptr) return false;
  UINT8* free = store->FreePtr;
  if (free < store->Base || free + 6 > store->Base + store->Size) return false;
  if (store->LastWriteSize != 0) {
    if (static_cast<UINTN>(free - store->Base) < store->LastWriteSize) return false;
    if (!IsValidRecord(reinterpret_cast<NvarRecord*>(free - store->LastWriteSize), store)) {
      return false;
    }
  }
  static const UINT8 kErased[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (CompareMem(free, kErased, 4) != 0 || ReadLe16(free + 4) != 0xFFFF) return false;
  if (store->GuidCount < 0) return false;
  const UINT8* slot = GuidSlotAddress(store, static_cast<UINTN>(store->GuidCount));
  return slot != nullptr && CompareMem(slot, kErased, 4) == 0;
}

void GetAuthInfo(NvarRecord* header, const VariableStore* store, VariableAuthInfo* info) {
  if (header == nullptr || store == nullptr || info == nullptr) return;
  if ((store->Flags & STORE_NV) != 0) info->AuthAttributes |= EFI_VARIABLE_NON_VOLATILE;
  if ((RecordFlags(header) & (NVAR_F_AUTH_WRITE | NVAR_F_EXT_HEADER)) == 0) return;
  if (!IsValidRecord(header, store)) return;
  info->AuthAttributes |= RecordExtFlags(header) & NVAR_X_AUTH_MASK;
  // Freshness follows ExtFlags in the chain end's extension; KeyDigest follows Freshness in the
  // header record's. Extensions too short to hold them leave the fields as they are.
  NvarRecord* last = LastInChain(header, store);
  const UINT8* lastExt = ExtensionStart(last);
  if (lastExt != nullptr && RecordExtSize(last) >= kNvarDataExtSize) {
    info->Freshness = ReadLe64(lastExt + 1);
  }
  const UINT8* headerExt = ExtensionStart(header);
  if (headerExt != nullptr && RecordExtSize(header) >= kNvarHeaderExtSize) {
    CopyMem(info->KeyDigest, headerExt + 1 + 8, sizeof(info->KeyDigest));
  }
}
