#include "tools/nvramctl/mount_filesystem.h"

#include <cerrno>

#include "common/endian.h"
#include "common/guid.h"
#include "common/guids.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

constexpr uint32_t kEfivarfsAttributeMask = 0x7F;
constexpr size_t kEfivarfsAttributeBytes = sizeof(uint32_t);

// The kernel's crash records (LINUX_EFI_CRASH_GUID), removable under any name.
constexpr EFI_GUID kLinuxCrashGuid = {0xCFC8FC79, 0xBE2E, 0x4DDC, {0x97, 0xF0, 0x9F, 0x98, 0xBF, 0xE2, 0x98, 0xA0}};

struct RemovableName {
  const char16_t* name;
  bool prefix;  // the name and anything after it
};

// The global variables efivarfs creates without the immutable flag.
constexpr RemovableName kRemovableGlobalNames[] = {
    {u"BootNext", false},     {u"BootOrder", false}, {u"Boot", true},      {u"DriverOrder", false},
    {u"Driver", true},        {u"ConIn", false},     {u"ConInDev", false}, {u"ConOut", false},
    {u"ConOutDev", false},    {u"ErrOut", false},    {u"ErrOutDev", false}, {u"Lang", false},
    {u"OsIndications", false}, {u"PlatformLang", false}, {u"Timeout", false},
};

}  // namespace

int ErrnoForStatus(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS:
      return 0;
    case EFI_OUT_OF_RESOURCES:
      return -ENOSPC;
    case EFI_DEVICE_ERROR:
      return -EIO;
    case EFI_WRITE_PROTECTED:
      return -EROFS;
    case EFI_SECURITY_VIOLATION:
      return -EACCES;
    case EFI_NOT_FOUND:
      return -ENOENT;
    case EFI_ABORTED:
      return -EINTR;
    default:  // EFI_INVALID_PARAMETER and everything without an errno of its own
      return -EINVAL;
  }
}

bool EfivarfsRemovable(const EfivarfsName& key) {
  if (GuidEquals(&key.guid, &kLinuxCrashGuid)) return true;
  if (!GuidEquals(&key.guid, &EFI_GLOBAL_VARIABLE)) return false;
  for (const RemovableName& r : kRemovableGlobalNames) {
    std::u16string name = r.name;
    if (r.prefix ? key.name.compare(0, name.size(), name) == 0 : key.name == name) return true;
  }
  return false;
}

EfivarfsImage::EfivarfsImage(ImageFile image, const MountOptions& options)
    : image_(std::move(image)), options_(options), session_(image_.bytes, image_.layout) {
  session_.BootOrThrow();
  if (options_.runtime) {
    EFI_STATUS status = session_.ReadyToLock();
    if (EFI_ERROR(status)) throw ToolError(status, "ready-to-lock failed");
    session_.ExitBootServices();
  }
}

bool EfivarfsImage::Exists(const EfivarfsName& key, host::VariableValue* value) {
  *value = session_.client().GetVariable(key.name, key.guid, DefaultDataCapacity(session_));
  return value->status == EFI_SUCCESS;
}

bool EfivarfsImage::IsImmutable(const EfivarfsName& key) const {
  auto changed = immutable_.find(EfivarfsFileName(key.name, key.guid));
  return changed != immutable_.end() ? changed->second : !EfivarfsRemovable(key);
}

std::vector<std::string> EfivarfsImage::List() {
  std::vector<std::string> names;
  for (const host::NextName& n : session_.client().AllNames()) {
    try {
      names.push_back(EfivarfsFileName(n.name, n.guid));
    } catch (const ToolError&) {
      // A name that cannot be a file name ('/', a lone surrogate) has no file.
    }
  }
  for (const auto& [file, key] : created_) names.push_back(file);
  return names;
}

int EfivarfsImage::Stat(const EfivarfsName& key, EfivarfsFileInfo* info) {
  host::VariableValue value;
  if (Exists(key, &value)) {
    info->size = kEfivarfsAttributeBytes + value.data.size();
  } else if (created_.count(EfivarfsFileName(key.name, key.guid)) != 0) {
    info->size = 0;
  } else {
    return -ENOENT;
  }
  info->immutable = IsImmutable(key);
  return 0;
}

int EfivarfsImage::Read(const EfivarfsName& key, std::vector<uint8_t>* content) {
  host::VariableValue value;
  if (Exists(key, &value)) {
    *content = EfivarfsFileBytes(value.attributes, value.data);
    return 0;
  }
  content->clear();
  return created_.count(EfivarfsFileName(key.name, key.guid)) != 0 ? 0 : ErrnoForStatus(value.status);
}

int EfivarfsImage::Write(const EfivarfsName& key, const uint8_t* bytes, size_t size, bool append) {
  if (options_.read_only) return -EROFS;
  if (size < kEfivarfsAttributeBytes) return -EINVAL;
  uint32_t attributes = ReadLe32(bytes);
  if ((attributes & ~kEfivarfsAttributeMask) != 0) return -EINVAL;
  if (append) attributes |= EFI_VARIABLE_APPEND_WRITE;
  std::vector<uint8_t> data(bytes + kEfivarfsAttributeBytes, bytes + size);
  EFI_STATUS status = session_.client().SetVariable(key.name, key.guid, attributes, data);
  // A refused write may still have changed the flash (a reclaim before the refusal): the image
  // follows the flash either way.
  bool saved = SaveFlash();
  std::string file = EfivarfsFileName(key.name, key.guid);
  // A created file is the variable from its first write on, or nothing when that write is
  // refused: no empty file is left that no variable stands behind.
  created_.erase(file);
  // Nothing to write over: efivarfs reports the missing variable as an I/O error.
  if (status == EFI_NOT_FOUND) return -EIO;
  if (status != EFI_SUCCESS) return ErrnoForStatus(status);
  // A write that deleted the variable took its file, flags and all.
  host::VariableValue now;
  if (!Exists(key, &now)) immutable_.erase(file);
  return saved ? static_cast<int>(size) : -EIO;
}

int EfivarfsImage::Create(const EfivarfsName& key, bool exclusive) {
  if (options_.read_only) return -EROFS;
  std::string file = EfivarfsFileName(key.name, key.guid);
  host::VariableValue value;
  if (Exists(key, &value) || created_.count(file) != 0) return exclusive ? -EEXIST : 0;
  created_[file] = key;
  return 0;
}

int EfivarfsImage::Unlink(const EfivarfsName& key) {
  if (options_.read_only) return -EROFS;
  std::string file = EfivarfsFileName(key.name, key.guid);
  host::VariableValue value;
  bool exists = Exists(key, &value);
  if (!exists && created_.count(file) == 0) return -ENOENT;
  if (IsImmutable(key)) return -EPERM;
  created_.erase(file);
  if (!exists) return 0;
  EFI_STATUS status = session_.client().SetVariable(key.name, key.guid, 0, {});
  bool saved = SaveFlash();
  // efivarfs answers every refused delete the same way.
  if (status != EFI_SUCCESS) return -EINVAL;
  immutable_.erase(file);
  return saved ? 0 : -EIO;
}

int EfivarfsImage::SetImmutable(const EfivarfsName& key, bool immutable) {
  EfivarfsFileInfo info;
  int found = Stat(key, &info);
  if (found != 0) return found;
  immutable_[EfivarfsFileName(key.name, key.guid)] = immutable;
  return 0;
}

int EfivarfsImage::Space(EfivarfsSpace* space) {
  host::VariableInfo info = session_.client().QueryVariableInfo(
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  if (info.status != EFI_SUCCESS) return ErrnoForStatus(info.status);
  space->maximum_storage = info.maximum_storage;
  space->remaining_storage = info.remaining_storage;
  return 0;
}

bool EfivarfsImage::SaveFlash() {
  if (options_.read_only) return true;
  std::vector<uint8_t> flash = session_.FlashBytes();
  try {
    SaveImageFileIfChanged(image_, flash);
  } catch (const ToolError&) {
    return false;  // the next change tries again
  }
  image_.bytes = std::move(flash);
  return true;
}

}  // namespace nvramctl
