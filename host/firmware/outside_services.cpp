/*
 * Serves three outside protocols: it judges communication buffers against SMRAM, stores timing
 * records and answers authorization queries. Each constructor fills a protocol table with
 * callbacks, and a driver that calls through the table lands in the object behind it. Timing calls
 * run in the order open, write, close, linked by the handle that Open returns. The objects keep
 * counts or copies of what they were asked, so a test can inspect them afterwards.
 */
#include "host/firmware/outside_services.h"

#include <algorithm>

#include "host/protocol_database.h"

namespace host {

CommBufferValidator::CommBufferValidator(const SmramArena& arena) : arena_(arena), lease_(this) {
  // Validate has no protocol parameter to find its object by, so the callback is bound to this
  // object through the leased slot.
  protocol_.ValidateBuffer = ThunkFor<CommBufferValidator, &CommBufferValidator::Validate>(lease_.slot());
}

EFI_STATUS CommBufferValidator::Validate(const VOID* buffer, UINTN size) {
  ++calls_;
  if (buffer == nullptr || arena_.Overlaps(reinterpret_cast<uintptr_t>(buffer), size)) {
    ++refusals_;
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

TimingReportRecorder::TimingReportRecorder() {
  instance_.protocol.OpenRecord = &TimingReportRecorder::Open;
  instance_.protocol.WriteRecord = &TimingReportRecorder::Write;
  instance_.protocol.CloseRecord = &TimingReportRecorder::Close;
  instance_.recorder = this;
}

void TimingReportRecorder::set_failure(int operation, EFI_STATUS status) {
  // A set status stays in force for later calls until EFI_SUCCESS replaces it; other operation
  // numbers change nothing.
  if (operation == 3) fail_open_ = status;
  if (operation == 4) fail_write_ = status;
  if (operation == 7) fail_close_ = status;
}

TimingReportRecorder* TimingReportRecorder::Of(TimingReportProtocol* self) {
  // The cast works only while protocol is the first member of Instance, so that both share one
  // address.
  return self == nullptr ? nullptr : reinterpret_cast<Instance*>(self)->recorder;
}

// Record handles are 1-based indexes, never pointers into the recorder.
TimingReportRecorder::Record* TimingReportRecorder::Find(VOID* handle) {
  auto index = reinterpret_cast<uintptr_t>(handle);
  if (index == 0 || index > records_.size()) return nullptr;
  return &records_[index - 1];
}

EFI_STATUS EFIAPI TimingReportRecorder::Open(TimingReportProtocol* self,
                                             const TimingRecordDescriptor* d, VOID** handle) {
  TimingReportRecorder* r = Of(self);
  if (r == nullptr || d == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(r->fail_open_)) return r->fail_open_;
  // The handle is the new record count: the first open yields 1, which Find maps to records_[0].
  // Growth may move the records, but indexes stay good.
  r->records_.push_back({*d, {}, false});
  *handle = reinterpret_cast<VOID*>(static_cast<uintptr_t>(r->records_.size()));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimingReportRecorder::Write(TimingReportProtocol* self, VOID* handle,
                                              const CHAR8* size, const CHAR8* duration, UINTN) {
  TimingReportRecorder* r = Of(self);
  if (r == nullptr || size == nullptr || duration == nullptr) return EFI_INVALID_PARAMETER;
  Record* record = r->Find(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // Tested after the handle, so a bad handle gives EFI_INVALID_PARAMETER even when a failure is
  // set.
  if (EFI_ERROR(r->fail_write_)) return r->fail_write_;
  record->writes.emplace_back(size, duration);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimingReportRecorder::Close(TimingReportProtocol* self, VOID* handle) {
  TimingReportRecorder* r = Of(self);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  Record* record = r->Find(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(r->fail_close_)) return r->fail_close_;
  record->closed = true;
  return EFI_SUCCESS;
}

PlatformAuthorizationService::PlatformAuthorizationService() {
  instance_.protocol.Query = &PlatformAuthorizationService::Answer;
  instance_.service = this;
}

EFI_STATUS EFIAPI PlatformAuthorizationService::Answer(PlatformAuthorizationProtocol* self,
                                                       UINTN command, const EFI_GUID* guid,
                                                       UINT64* request, UINT64* answer) {
  if (self == nullptr || guid == nullptr || request == nullptr || answer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto* s = reinterpret_cast<Instance*>(self)->service;
  s->queries_.push_back({command, *guid, *request});
  // The query is already stored, so failed ones show up too. On an error status the caller's
  // answer keeps its old value.
  if (!EFI_ERROR(s->status_)) *answer = s->value_;
  return s->status_;
}

}  // namespace host
