// The other outside services the drivers use: communication-buffer validation, the timing
// report, the platform authorization query and the diagnostic services table.
#pragma once

#include <string>
#include <vector>

#include "host/instance_slots.h"
#include "host/smm/smram_arena.h"
#include "platform/outside_protocols.h"

namespace host {

// Refuses every buffer that shares a byte with SMRAM (or wraps, or is NULL).
class CommBufferValidator {
 public:
  explicit CommBufferValidator(const SmramArena& arena);
  CommBufferValidator(const CommBufferValidator&) = delete;
  CommBufferValidator& operator=(const CommBufferValidator&) = delete;
  CommBufferValidationProtocol* protocol() { return &protocol_; }
  size_t calls() const { return calls_; }
  size_t refusals() const { return refusals_; }
  EFI_STATUS Validate(const VOID* buffer, UINTN size);

 private:
  const SmramArena& arena_;
  SlotLease<CommBufferValidator> lease_;
  CommBufferValidationProtocol protocol_{};
  size_t calls_ = 0;
  size_t refusals_ = 0;
};

// Records the timing records a driver opens, writes and closes.
class TimingReportRecorder {
 public:
  struct Record {
    TimingRecordDescriptor descriptor;
    std::vector<std::pair<std::string, std::string>> writes;  // (size text, duration text)
    bool closed = false;
  };
  TimingReportRecorder();
  TimingReportRecorder(const TimingReportRecorder&) = delete;
  TimingReportRecorder& operator=(const TimingReportRecorder&) = delete;
  TimingReportProtocol* protocol() { return &instance_.protocol; }
  const std::vector<Record>& records() const { return records_; }
  // Injection: operation 3, 4 or 7 answers this status (EFI_SUCCESS: works).
  void set_failure(int operation, EFI_STATUS status);

 private:
  struct Instance {
    TimingReportProtocol protocol;
    TimingReportRecorder* recorder;
  };
  static TimingReportRecorder* Of(TimingReportProtocol* self);
  static EFI_STATUS EFIAPI Open(TimingReportProtocol* self, const TimingRecordDescriptor* d,
                                VOID** handle);
  static EFI_STATUS EFIAPI Write(TimingReportProtocol* self, VOID* handle, const CHAR8* size,
                                 const CHAR8* duration, UINTN reserved);
  static EFI_STATUS EFIAPI Close(TimingReportProtocol* self, VOID* handle);
  Record* Find(VOID* handle);

  Instance instance_{};
  std::vector<Record> records_;
  EFI_STATUS fail_open_ = EFI_SUCCESS;
  EFI_STATUS fail_write_ = EFI_SUCCESS;
  EFI_STATUS fail_close_ = EFI_SUCCESS;
};

// Answers the authorization query with a configured status and answer value.
class PlatformAuthorizationService {
 public:
  struct Query {
    UINTN command;
    EFI_GUID guid;
    UINT64 request;
  };
  PlatformAuthorizationService();
  PlatformAuthorizationService(const PlatformAuthorizationService&) = delete;
  PlatformAuthorizationService& operator=(const PlatformAuthorizationService&) = delete;
  PlatformAuthorizationProtocol* protocol() { return &instance_.protocol; }
  // Grant: EFI_SUCCESS with the answer 16; deny: EFI_SUCCESS with 0.
  void Grant(bool granted) { set_answer(EFI_SUCCESS, granted ? kPlatformAuthorizationGranted : 0); }
  void set_answer(EFI_STATUS status, UINT64 value) {
    status_ = status;
    value_ = value;
  }
  const std::vector<Query>& queries() const { return queries_; }

 private:
  struct Instance {
    PlatformAuthorizationProtocol protocol;
    PlatformAuthorizationService* service;
  };
  static EFI_STATUS EFIAPI Answer(PlatformAuthorizationProtocol* self, UINTN command,
                                  const EFI_GUID* guid, UINT64* request, UINT64* answer);
  Instance instance_{};
  EFI_STATUS status_ = EFI_SUCCESS;
  UINT64 value_ = 0;
  std::vector<Query> queries_;
};

// The diagnostic services table with revision 1 and every slot empty until a test fills it.
class DiagnosticTable {
 public:
  DiagnosticTable() { table_.Slots[0] = kDiagnosticTableRevision; }
  DiagnosticServicesTable* table() { return &table_; }
  template <typename Fn>
  void SetSlot(size_t index, Fn function) {
    table_.Slots[index] = reinterpret_cast<UINT64>(function);
  }

 private:
  DiagnosticServicesTable table_{};
};

}  // namespace host
