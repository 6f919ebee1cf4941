// The variables of an image as the kernel's efivarfs shows them, served by the simulated machine:
// one file per variable, `Name-guid`, holding the attributes and the data. Every change is one
// SetVariable through the communication buffer, and the image file is rewritten, durably, with
// what the flash holds before the change is answered. Results are 0 or a negative errno, the
// values efivarfs gives for the same failures. Independent of FUSE (mount_command.cpp is the glue).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/nvramctl/efivarfs_format.h"
#include "tools/nvramctl/image_file.h"
#include "tools/nvramctl/machine_session.h"

namespace nvramctl {

struct MountOptions {
  bool runtime = false;    // serve after exit-boot-services
  bool read_only = false;  // refuse every change; the image is never written
};

struct EfivarfsFileInfo {
  uint64_t size = 0;  // attribute bytes + data
  bool immutable = false;
};

struct EfivarfsSpace {
  uint64_t maximum_storage = 0;
  uint64_t remaining_storage = 0;
};

class EfivarfsImage {
 public:
  // Boots the machine on the image (and, with runtime, locks and exits boot services). Throws
  // ToolError when the variable driver does not start.
  EfivarfsImage(ImageFile image, const MountOptions& options);

  bool read_only() const { return options_.read_only; }
  // The file names of the variables the service lists, then those created and not yet written.
  std::vector<std::string> List();
  int Stat(const EfivarfsName& key, EfivarfsFileInfo* info);
  int Read(const EfivarfsName& key, std::vector<uint8_t>* content);
  // One write of attributes + data: one SetVariable; append adds EFI_VARIABLE_APPEND_WRITE.
  int Write(const EfivarfsName& key, const uint8_t* bytes, size_t size, bool append);
  // An empty file that becomes the variable at its first write.
  int Create(const EfivarfsName& key, bool exclusive);
  int Unlink(const EfivarfsName& key);
  int SetImmutable(const EfivarfsName& key, bool immutable);
  int Space(EfivarfsSpace* space);

 private:
  bool Exists(const EfivarfsName& key, host::VariableValue* value);
  bool IsImmutable(const EfivarfsName& key) const;
  // Writes the image file when the flash changed since the last save; false when that failed.
  // (A mount that changes no variable leaves the file as it was.)
  bool SaveFlash();

  ImageFile image_;
  MountOptions options_;
  MachineSession session_;
  // Files created but not written yet, as efivarfs keeps them until the first write.
  std::map<std::string, EfivarfsName> created_;
  // Immutable flags changed from their default (by file name).
  std::map<std::string, bool> immutable_;
};

// The errno efivarfs answers for a SetVariable status.
int ErrnoForStatus(EFI_STATUS status);
// Whether efivarfs lets a variable be removed without first clearing its immutable flag: the
// boot-manager variables of the global GUID and the kernel's crash records.
bool EfivarfsRemovable(const EfivarfsName& key);

}  // namespace nvramctl
