/*
 * Takes status-code reports through a protocol callback and appends them to a list that can be
 * counted by type and value. The callback is static, so it recovers the recorder that owns the
 * list from the protocol pointer.
 */
#include "host/firmware/status_code_recorder.h"

#include <algorithm>

namespace host {

StatusCodeRecorder::StatusCodeRecorder() {
  instance_.protocol.ReportStatusCode = &StatusCodeRecorder::Report;
  instance_.recorder = this;
}

EFI_STATUS EFIAPI StatusCodeRecorder::Report(const EFI_SMM_STATUS_CODE_PROTOCOL* self,
                                             EFI_STATUS_CODE_TYPE type,
                                             EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                             const EFI_GUID* callerId,
                                             EFI_STATUS_CODE_DATA* data) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  auto* recorder = reinterpret_cast<const Instance*>(self)->recorder;
  // Only the presence of the two pointers is kept, since what they point at need not outlive the
  // call.
  recorder->reports_.push_back({type, value, instance, callerId != nullptr, data != nullptr});
  return EFI_SUCCESS;
}

size_t StatusCodeRecorder::Count(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const {
  return std::count_if(reports_.begin(), reports_.end(), [&](const StatusCodeReport& r) {
    return r.type == type && r.value == value;
  });
}

}  // namespace host
