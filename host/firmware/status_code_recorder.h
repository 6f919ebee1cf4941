// The SMM status-code protocol, recording every report in order.
#pragma once

#include <vector>

#include "platform/pi_smm.h"

namespace host {

// One report as received, holding flags instead of the caller's pointers so that it stays valid
// after the call.
struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  bool with_caller_id;
  bool with_data;
};

// Hands out a protocol pointer that is good only while this object lives, because the table sits
// inside it.
class StatusCodeRecorder {
 public:
  StatusCodeRecorder();
  // A copy's instance_ would still name the original as its recorder, so its reports would land
  // there.
  StatusCodeRecorder(const StatusCodeRecorder&) = delete;
  StatusCodeRecorder& operator=(const StatusCodeRecorder&) = delete;
  EFI_SMM_STATUS_CODE_PROTOCOL* protocol() { return &instance_.protocol; }
  const std::vector<StatusCodeReport>& reports() const { return reports_; }
  size_t Count(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const;
  void Clear() { reports_.clear(); }

 private:
  // protocol must stay first: Report casts the protocol pointer back to Instance.
  struct Instance {
    EFI_SMM_STATUS_CODE_PROTOCOL protocol;
    StatusCodeRecorder* recorder;
  };
  static EFI_STATUS EFIAPI Report(const EFI_SMM_STATUS_CODE_PROTOCOL* self,
                                  EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                  UINT32 instance, const EFI_GUID* callerId,
                                  EFI_STATUS_CODE_DATA* data);
  Instance instance_{};
  std::vector<StatusCodeReport> reports_;
};

}  // namespace host
