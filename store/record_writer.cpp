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
void ProgramHeaderFields(FieldProgrammer* p, UINT8* record, UINTN total, UINT8 flags) {
  constexpr UINTN kSignatureSize = sizeof(kNvarSignature);
  UINT8 header[kNvarHeaderSize];
  BuildErasedHeader(header, total, flags);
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

EFI_STATUS FinishWrite(VariableStore* store, const FieldProgrammer& p, UINTN total,
                       NvarRecord* chainRecord) {
  if (!p.Ok) {
    RecoverFreePointer(store, p.Reached, total, chainRecord);
    return EFI_DEVICE_ERROR;
  }
  store->FreePtr += total;
  store->LastWriteSize = static_cast<UINT16>(total);
  return EFI_SUCCESS;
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

// One record on its way into a store: where it goes and what ProgramRecord programs around its
// body.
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

// The one order both writers follow, on which power-cut safety rests. Each step runs only when
// every step before it succeeded (FieldProgrammer is sticky), so a refused BeginAccess or a failed
// program ends the sequence and still gets its EndAccess. EFI_OUT_OF_RESOURCES, nothing written,
// when the space is not erased; EFI_DEVICE_ERROR when a step fails (FreePtr as
// RecoverFreePointer leaves it).
template <typename Body>
EFI_STATUS ProgramRecord(const RecordPlan& plan, Body programBody) {
  if (!PlannedSpaceErased(plan)) return EFI_OUT_OF_RESOURCES;
  VariableStore* store = plan.Store;
  StoreOps* ops = plan.Ops;
  UINT8* record = store->FreePtr;
  const bool began = ops->BeginAccess(ops, store->Base, store->Size);
  FieldProgrammer p{ops, record, began};
  // 1. The header, its signature left erased: the record is not yet there for readers.
  ProgramHeaderFields(&p, record, plan.Total, plan.Flags);
  // 2. The body (programBody, given the programmer and the body's start).
  programBody(&p, record + kNvarHeaderSize);
  // 3. The signature: a new variable is there from here on.
  p.Program(record, sizeof(kNvarSignature), kNvarSignature);
  // 4. The link: an update takes effect here, and only here.
  if (plan.LinkFrom != nullptr) ProgramLink(&p, plan.LinkFrom, plan.LinkDistance);
  ops->EndAccess(ops, store->Base, store->Size);
  return FinishWrite(store, p, plan.Total, plan.ChainRecord);
}

// The extension of an authenticated record, which ends the record: ExtFlags, Freshness, KeyDigest
// (header records only, whose extension is the longer one) and ExtSize in its last two bytes.
void ProgramExtension(FieldProgrammer* p, UINT8* at, UINTN extSize, UINT8 extFlags,
                      const VariableAuthInfo* authInfo) {
  UINT8 freshness[8];
  WriteLe64(freshness, authInfo != nullptr ? authInfo->Freshness : 0);
  UINT8 extLength[2];
  WriteLe16(extLength, static_cast<UINT16>(extSize));
  p->Program(at, 1, &extFlags);
  p->Program(at + 1, sizeof(freshness), freshness);
  if (extSize == kNvarHeaderExtSize) {
    UINT8 digest[kNvarKeyDigestSize] = {};
    if (authInfo != nullptr) CopyMem(digest, authInfo->KeyDigest, sizeof(digest));
    p->Program(at + 1 + sizeof(freshness), sizeof(digest), digest);
  }
  p->Program(at + extSize - sizeof(extLength), sizeof(extLength), extLength);
}

// How a new header record names its GUID.
enum class GuidForm {
  Inline,   // the 16 bytes in the record
  Known,    // the index of a slot that already holds it
  NewSlot,  // the index of the next free slot, which the record fills first
};

// What a new header record will look like, decided before anything is programmed.
struct NewRecordLayout {
  UINT8 Flags;
  GuidForm Guid;
  UINTN Slot;       // the GUID's slot (Known, NewSlot)
  UINT8* NewSlot;   // the address of that slot (NewSlot), else null
  UINTN NameUnits;  // characters of the name, terminator excluded
  bool SingleByteName;
  UINTN GuidSize;
  UINTN NameSize;
  UINTN ExtSize;
  UINTN Total;
};

// Inline when the record a copy is made from has its GUID inline, or when every slot is taken and
// the GUID holds none of them; else the slot that holds it, or the next one.
GuidForm ChooseGuidForm(const VariableStore* store, const NewRecordRequest& request, UINTN slot) {
  const UINTN slotsInUse = store->GuidCount > 0 ? static_cast<UINTN>(store->GuidCount) : 0;
  const bool known = slot < slotsInUse;
  const bool templateInline =
      request.Template != nullptr && (RecordFlags(request.Template) & NVAR_F_GUID_INLINE) != 0;
  if (templateInline || (slotsInUse >= kNvarMaxGuidSlots && !known)) return GuidForm::Inline;
  return known ? GuidForm::Known : GuidForm::NewSlot;
}

// Flags, GUID form, name form, size and new GUID slot of a new header record.
// EFI_OUT_OF_RESOURCES when the name is longer than a record holds, or the record does not fit the
// store.
[[nodiscard]] EFI_STATUS PlanNewRecord(const VariableStore* store, const NewRecordRequest& request,
                                       NewRecordLayout* layout) {
  layout->Flags = RecordFlagsFor(request.Attributes);
  layout->Slot = FindGuidSlot(store, request.Guid);
  layout->Guid = ChooseGuidForm(store, request, layout->Slot);
  if (layout->Guid == GuidForm::Inline) layout->Flags |= NVAR_F_GUID_INLINE;
  if (!MeasureName(request.Name, &layout->NameUnits, &layout->SingleByteName)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (layout->SingleByteName) layout->Flags |= NVAR_F_ASCII_NAME;
  const UINTN units = layout->NameUnits + 1;
  layout->NameSize = layout->SingleByteName ? units : 2 * units;
  layout->GuidSize = layout->Guid == GuidForm::Inline ? kNvarInlineGuidSize : kNvarGuidIndexSize;
  layout->ExtSize = (layout->Flags & NVAR_F_EXT_HEADER) != 0 ? kNvarHeaderExtSize : 0;
  UINTN parts[] = {kNvarHeaderSize,    layout->GuidSize, layout->NameSize,
                   request.PrefixSize, request.DataSize, layout->ExtSize};
  const bool newSlot = layout->Guid == GuidForm::NewSlot;
  if (!AddAll(&layout->Total, parts, sizeof(parts) / sizeof(parts[0])) ||
      !RecordFits(store, layout->Total, newSlot)) {
    return EFI_OUT_OF_RESOURCES;
  }
  layout->NewSlot = newSlot ? GuidSlotAddress(store, layout->Slot) : nullptr;
  return newSlot && layout->NewSlot == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// The GUID as the record names it: inline, or as an index byte after filling a new slot.
void ProgramGuid(FieldProgrammer* p, UINT8* at, VariableStore* store, const EFI_GUID* guid,
                 const NewRecordLayout& layout) {
  if (layout.Guid == GuidForm::Inline) {
    p->Program(at, kNvarInlineGuidSize, guid);
    return;
  }
  if (layout.Guid == GuidForm::NewSlot && p->Ok) {
    // The slot is consumed even when programming it fails, so no later record programs over a
    // partly written slot.
    p->ProgramOutside(layout.NewSlot, kNvarGuidSlotSize, guid);
    ++store->GuidCount;
  }
  const UINT8 index = static_cast<UINT8>(layout.Slot);
  p->Program(at, 1, &index);
}

// The body of a new header record, field by field: GUID, name, prefix, data, extension.
void ProgramNewRecordBody(FieldProgrammer* p, UINT8* at, VariableStore* store,
                          const NewRecordRequest& request, const NewRecordLayout& layout) {
  ProgramGuid(p, at, store, request.Guid, layout);
  at += layout.GuidSize;
  ProgramName(p, at, request.Name, layout.NameUnits, layout.SingleByteName);
  at += layout.NameSize;
  p->Program(at, request.PrefixSize, request.Prefix);
  at += request.PrefixSize;
  p->Program(at, request.DataSize, request.Data);
  at += request.DataSize;
  if (layout.ExtSize != 0) {
    const UINT8 extFlags = static_cast<UINT8>(request.Attributes & kAuthWriteAttributes);
    ProgramExtension(p, at, layout.ExtSize, extFlags, request.AuthInfo);
  }
}

// What an update will look like, decided before anything is programmed.
struct DataRecordLayout {
  NvarRecord* End;  // the chain's current end, which the record is linked after
  const UINT8* OldValue;
  UINTN OldSize;
  bool Append;     // EFI_VARIABLE_APPEND_WRITE: the old value goes before the new data
  bool Unchanged;  // the same value again: nothing to write
  UINT8 Flags;
  UINTN ExtSize;
  UINTN Total;
  UINTN LinkDistance;
};

// The old value at the chain's end, and whether writing the request changes anything.
// EFI_INVALID_PARAMETER when the chain cannot be read; EFI_OUT_OF_RESOURCES when its end already
// has a successor (a Next field is programmed only once).
[[nodiscard]] EFI_STATUS ReadChainEnd(const VariableStore* store, const DataRecordRequest& request,
                                      DataRecordLayout* layout) {
  layout->End = LastInChain(request.ChainEnd, store);
  if (layout->End == nullptr) return EFI_INVALID_PARAMETER;
  if (RecordNext(layout->End) != kNvarNoNext) return EFI_OUT_OF_RESOURCES;
  const UINTN nameSize = layout->End == request.Header ? request.StoredNameSize : 0;
  UINT8* oldValue = nullptr;
  if (!GetVariableData(layout->End, nameSize, store, &oldValue, &layout->OldSize)) {
    return EFI_INVALID_PARAMETER;
  }
  layout->OldValue = oldValue;
  layout->Append = (request.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  layout->Unchanged = !layout->Append && request.DataSize == layout->OldSize &&
                      CompareMem(request.Data, oldValue, layout->OldSize) == 0 &&
                      KeepsFreshness(request.Header, layout->End, request.AuthInfo);
  return EFI_SUCCESS;
}

// Flags, size and link of the update. EFI_OUT_OF_RESOURCES when it does not fit the store or lies
// farther from the chain end than a link reaches.
[[nodiscard]] EFI_STATUS PlanDataRecord(const VariableStore* store,
                                        const DataRecordRequest& request,
                                        DataRecordLayout* layout) {
  const bool auth = (RecordFlags(request.Header) & NVAR_F_AUTH_WRITE) != 0;
  layout->Flags = NVAR_F_VALID | NVAR_F_DATA_ONLY;
  if (auth) layout->Flags |= NVAR_F_AUTH_WRITE | NVAR_F_EXT_HEADER;
  layout->ExtSize = auth ? kNvarDataExtSize : 0;
  UINTN parts[] = {kNvarHeaderSize, layout->Append ? layout->OldSize : 0, request.DataSize,
                   layout->ExtSize};
  if (!AddAll(&layout->Total, parts, sizeof(parts) / sizeof(parts[0])) ||
      !RecordFits(store, layout->Total, false)) {
    return EFI_OUT_OF_RESOURCES;
  }
  layout->LinkDistance = static_cast<UINTN>(store->FreePtr - reinterpret_cast<UINT8*>(layout->End));
  // The link is 24 bits, and values from kNvarTornLinkFloor up read as "none": a farther record
  // cannot be linked.
  return layout->LinkDistance < kNvarTornLinkFloor ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// The body of an update: the old value (append writes), the data, the extension.
void ProgramDataRecordBody(FieldProgrammer* p, UINT8* at, const DataRecordRequest& request,
                           const DataRecordLayout& layout) {
  if (layout.Append) {
    p->Program(at, layout.OldSize, layout.OldValue);
    at += layout.OldSize;
  }
  p->Program(at, request.DataSize, request.Data);
  at += request.DataSize;
  if (layout.ExtSize != 0) ProgramExtension(p, at, layout.ExtSize, 0, request.AuthInfo);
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

EFI_STATUS WriteNewRecord(VariableStore* store, const NewRecordRequest& request) {
  if (store == nullptr || store->Ops == nullptr) return EFI_UNSUPPORTED;
  if (request.Name == nullptr || request.Guid == nullptr ||
      (request.Data == nullptr && request.DataSize != 0) ||
      (request.Prefix == nullptr && request.PrefixSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  NewRecordLayout layout;
  const EFI_STATUS planned = PlanNewRecord(store, request, &layout);
  if (EFI_ERROR(planned)) return planned;

  NvarRecord* record = reinterpret_cast<NvarRecord*>(store->FreePtr);
  const RecordPlan plan = {.Store = store,
                           .Ops = store->Ops,
                           .Total = layout.Total,
                           .Flags = layout.Flags,
                           .NewGuidSlot = layout.NewSlot,
                           .LinkFrom = nullptr,
                           .LinkDistance = 0,
                           .ChainRecord = record};
  return ProgramRecord(plan, [&](FieldProgrammer* p, UINT8* at) {
    ProgramNewRecordBody(p, at, store, request, layout);
  });
}

EFI_STATUS AppendDataRecord(VariableStore* store, StoreOps* ops, const DataRecordRequest& request) {
  if (request.Header == nullptr || request.ChainEnd == nullptr || store == nullptr ||
      (request.Data == nullptr && request.DataSize != 0) || !IsValidRecord(request.Header, store) ||
      IsDataOnly(request.Header)) {
    return EFI_INVALID_PARAMETER;
  }
  if (ops == nullptr) return EFI_UNSUPPORTED;
  if (!AttributesMatchVariable(request.Header, store, request.Attributes)) {
    return EFI_INVALID_PARAMETER;
  }
  DataRecordLayout layout;
  const EFI_STATUS read = ReadChainEnd(store, request, &layout);
  if (EFI_ERROR(read)) return read;
  if (layout.Unchanged) return EFI_SUCCESS;
  const EFI_STATUS planned = PlanDataRecord(store, request, &layout);
  if (EFI_ERROR(planned)) return planned;

  const RecordPlan plan = {.Store = store,
                           .Ops = ops,
                           .Total = layout.Total,
                           .Flags = layout.Flags,
                           .NewGuidSlot = nullptr,
                           .LinkFrom = layout.End,
                           .LinkDistance = layout.LinkDistance,
                           .ChainRecord = layout.End};
  return ProgramRecord(
      plan, [&](FieldProgrammer* p, UINT8* at) { ProgramDataRecordBody(p, at, request, layout); });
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
