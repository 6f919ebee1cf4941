// Memory store images for the store tests: plain buffers, hand-written records, and a StoreOps
// that fails on a chosen ProgramRange call after programming a prefix of its bytes (the way a
// NOR part leaves a cut program behind).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "common/endian.h"
#include "common/guids.h"
#include "store/record_format.h"
#include "store/record_writer.h"
#include "store/service_edge.h"
#include "store/store_ops.h"
#include "store/store_set.h"
#include "store/variable_store.h"

using Bytes = std::vector<uint8_t>;

inline std::u16string U(const char* ascii) {
  std::u16string s;
  for (; *ascii != 0; ++ascii) s.push_back(static_cast<char16_t>(static_cast<uint8_t>(*ascii)));
  return s;
}

inline Bytes GuidBytes(const EFI_GUID& guid) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&guid);
  return Bytes(p, p + 16);
}

inline EFI_GUID MakeGuid(uint32_t n) {
  EFI_GUID g{};
  g.Data1 = 0x10000000u + n;
  g.Data2 = 0x1234;
  g.Data3 = 0x5678;
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(0xA0 + i);
  return g;
}

inline const EFI_GUID kVendorA = MakeGuid(1);
inline const EFI_GUID kVendorB = MakeGuid(2);

// Hand-written record bytes.
struct RecordBytes {
  uint8_t Flags = NVAR_F_VALID;
  bool Signed = true;              // signature "NVAR" (else 0xFF bytes)
  uint32_t Next = kNvarNoNext;
  int SizeOverride = -1;           // -1: the real size
  Bytes GuidField;                 // 1 byte index or 16 bytes (empty for data-only)
  Bytes Name;                      // stored name bytes with terminator (empty for data-only)
  Bytes Data;
  Bytes Ext;                       // whole extension, ExtSize included

  Bytes Build() const {
    Bytes r(10, 0xFF);
    if (Signed) std::memcpy(r.data(), "NVAR", 4);
    size_t size = 10 + GuidField.size() + Name.size() + Data.size() + Ext.size();
    WriteLe16(&r[4], static_cast<uint16_t>(SizeOverride >= 0 ? SizeOverride : int(size)));
    WriteLe24(&r[6], Next);
    r[9] = Flags;
    // Empty parts are skipped: GCC 12 warns (falsely) on inserting an empty range at -O2.
    for (const Bytes* part : {&GuidField, &Name, &Data, &Ext}) {
      if (!part->empty()) r.insert(r.end(), part->begin(), part->end());
    }
    return r;
  }
};

inline Bytes AsciiName(const char* s) {
  Bytes b(s, s + std::strlen(s));
  b.push_back(0);
  return b;
}

inline Bytes Ucs2Name(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

// A header record named `name` (single-byte) with GUID index `index`.
inline RecordBytes HeaderRecord(const char* name, uint8_t index, Bytes data,
                                uint8_t flags = NVAR_F_VALID | NVAR_F_ASCII_NAME) {
  RecordBytes r;
  r.Flags = flags;
  r.GuidField = {index};
  r.Name = AsciiName(name);
  r.Data = std::move(data);
  return r;
}

inline RecordBytes DataRecord(Bytes data) {
  RecordBytes r;
  r.Flags = NVAR_F_VALID | NVAR_F_DATA_ONLY;
  r.Data = std::move(data);
  return r;
}

// A store image in a plain buffer with its descriptor and memory ops.
struct MemStore {
  Bytes Image;
  VariableStore Store{};
  MemoryStoreOps Ops{};

  explicit MemStore(size_t size, uint8_t flags = STORE_NV, uint32_t headerSize = 0)
      : Image(size, 0xFF) {
    InitMemoryStoreOps(&Ops, nullptr, nullptr);
    Store.Base = Image.data();
    Store.Size = size;
    Store.HeaderSize = headerSize;
    Store.Flags = flags;
    Store.Ops = &Ops.Ops;
  }
  // Puts records back to back at HeaderSize and GUIDs into the table (slot 0 first).
  void Lay(const std::vector<Bytes>& records, const std::vector<EFI_GUID>& guids = {}) {
    size_t at = Store.HeaderSize;
    for (const Bytes& r : records) {
      std::memcpy(&Image[at], r.data(), r.size());
      at += r.size();
    }
    for (size_t i = 0; i < guids.size(); ++i) SetSlot(i, guids[i]);
  }
  void SetSlot(size_t i, const EFI_GUID& g) { std::memcpy(&Image[Image.size() - 16 * (i + 1)], &g, 16); }
  // Re-opens the descriptor over the image, as a restart does.
  void Open() {
    InitStore(&Store);
    ScanStoreEnd(&Store);
  }
  NvarRecord* At(size_t offset) { return reinterpret_cast<NvarRecord*>(&Image[offset]); }
  size_t Offset(const void* p) const { return static_cast<const uint8_t*>(p) - Image.data(); }
  size_t Used() const { return Store.FreePtr - Store.Base; }
};

// Reads the current value of (name, guid) from one store; "" with found=false when absent.
inline bool ReadValue(const VariableStore* store, const std::u16string& name, const EFI_GUID& guid,
                      Bytes* value, UINT32* attributes = nullptr) {
  uint8_t buffer[0x10000];
  UINTN size = sizeof(buffer);
  EFI_STATUS s = ReadFromStore(name.c_str(), &guid, attributes, &size, buffer, store, nullptr);
  if (s != EFI_SUCCESS) return false;
  value->assign(buffer, buffer + size);
  return true;
}

// StoreOps over memory that fails the FailAt-th ProgramRange call (1-based; 0 = never) after
// programming the first PrefixBytes bytes of it, and can refuse BeginAccess.
struct FaultyOps {
  StoreOps Ops;  // first member
  int FailAt = 0;
  size_t PrefixBytes = 0;
  bool RefuseBegin = false;
  int ProgramCalls = 0;
  int BeginCalls = 0;
  int EndCalls = 0;
  std::vector<std::pair<size_t, size_t>> Programs;  // (address, length) of every call
  uint8_t* Base = nullptr;
  bool OneToZeroViolation = false;  // a program asked for a 0 bit to become 1

  static FaultyOps* Self(StoreOps* ops) { return reinterpret_cast<FaultyOps*>(ops); }
  static BOOLEAN EFIAPI Begin(StoreOps* ops, UINT8*, UINTN) {
    ++Self(ops)->BeginCalls;
    return Self(ops)->RefuseBegin ? FALSE : TRUE;
  }
  static BOOLEAN EFIAPI End(StoreOps* ops, UINT8*, UINTN) {
    ++Self(ops)->EndCalls;
    return TRUE;
  }
  static BOOLEAN EFIAPI Erase(StoreOps*, UINT8* a, UINTN n) {
    std::memset(a, 0xFF, n);
    return TRUE;
  }
  static BOOLEAN EFIAPI Program(StoreOps* ops, UINT8* a, UINTN n, const void* src) {
    FaultyOps* self = Self(ops);
    ++self->ProgramCalls;
    self->Programs.emplace_back(a - self->Base, n);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (self->ProgramCalls == self->FailAt) {
      // Programming only clears bits, as on NOR flash.
      for (size_t i = 0; i < n && i < self->PrefixBytes; ++i) a[i] &= s[i];
      return FALSE;
    }
    for (size_t i = 0; i < n; ++i) {
      if ((a[i] & s[i]) != s[i]) self->OneToZeroViolation = true;
      a[i] &= s[i];
    }
    return TRUE;
  }
  static EFI_STATUS EFIAPI Prepare(StoreOps*, UINT8*, UINTN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Finish(StoreOps*, BOOLEAN, UINT8*) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Convert(StoreOps*, UINT8*) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Check(StoreOps*, UINT8*) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI OpenA(StoreOps*, UINT8*, UINTN, BOOLEAN, UINT32*) { return EFI_SUCCESS; }

  explicit FaultyOps(uint8_t* base) : Base(base) {
    Ops = {Begin, End, Erase, Program, Prepare, Finish, Convert, Check, OpenA};
  }
};
