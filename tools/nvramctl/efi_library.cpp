// The UEFI types first: libefivar's headers define some of the same names as macros, and the
// tool's other files include them after the UEFI headers too.
#include "tools/nvramctl/tool_error.h"

#include "tools/nvramctl/efi_library.h"

#include <dlfcn.h>

#include <string>

namespace nvramctl::efi {

namespace {

// libefiboot needs libefivar, which the loader brings in with it; dlsym on the handle finds the
// functions of both.
constexpr const char* kLibrary = "libefiboot.so.1";

void* Library() {
  static void* handle = [] {
    void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = dlerror();
      throw ToolError(EFI_NOT_FOUND, std::string("cannot load ") + kLibrary + " (Debian's libefiboot1): " +
                                         (why != nullptr ? why : "unknown error"));
    }
    return h;
  }();
  return handle;
}

template <typename Function>
Function* Resolve(const char* name) {
  void* symbol = dlsym(Library(), name);
  if (symbol == nullptr) throw ToolError(EFI_NOT_FOUND, std::string(kLibrary) + " has no " + name);
  return reinterpret_cast<Function*>(symbol);
}

}  // namespace

// Each wrapper resolves its function once, at its first call.
#define NVRAMCTL_EFI_CALL(function, ...)                                         \
  static auto* const resolved = Resolve<decltype(::function)>(#function); \
  return resolved(__VA_ARGS__)

ssize_t format_device_path(char* buf, size_t size, const_efidp dp, ssize_t limit) {
  NVRAMCTL_EFI_CALL(efidp_format_device_path, buf, size, dp, limit);
}
ssize_t make_hd(uint8_t* buf, ssize_t size, uint32_t num, uint64_t start, uint64_t partSize, uint8_t* signature,
                uint8_t format, uint8_t signatureType) {
  NVRAMCTL_EFI_CALL(efidp_make_hd, buf, size, num, start, partSize, signature, format, signatureType);
}
ssize_t make_file(uint8_t* buf, ssize_t size, char* filename) { NVRAMCTL_EFI_CALL(efidp_make_file, buf, size, filename); }
ssize_t make_end_entire(uint8_t* buf, ssize_t size) {
  NVRAMCTL_EFI_CALL(efidp_make_generic, buf, size, EFIDP_END_TYPE, EFIDP_END_ENTIRE, sizeof(efidp_header));
}
ssize_t generate_file_device_path_from_esp(uint8_t* buf, ssize_t size, const char* devpath, int partition,
                                           const char* relpath, uint32_t options) {
  NVRAMCTL_EFI_CALL(efi_generate_file_device_path_from_esp, buf, size, devpath, partition, relpath, options);
}
int guid_to_str(const efi_guid_t* guid, char** text) { NVRAMCTL_EFI_CALL(efi_guid_to_str, guid, text); }
int guid_to_name(efi_guid_t* guid, char** name) { NVRAMCTL_EFI_CALL(efi_guid_to_name, guid, name); }
int str_to_guid(const char* text, efi_guid_t* guid) { NVRAMCTL_EFI_CALL(efi_str_to_guid, text, guid); }
ssize_t loadopt_create(uint8_t* buf, ssize_t size, uint32_t attributes, efidp dp, ssize_t dpSize,
                       unsigned char* description, uint8_t* optionalData, size_t optionalDataSize) {
  NVRAMCTL_EFI_CALL(efi_loadopt_create, buf, size, attributes, dp, dpSize, description, optionalData, optionalDataSize);
}
int loadopt_is_valid(efi_load_option* opt, size_t size) { NVRAMCTL_EFI_CALL(efi_loadopt_is_valid, opt, size); }
uint32_t loadopt_attrs(efi_load_option* opt) { NVRAMCTL_EFI_CALL(efi_loadopt_attrs, opt); }
const unsigned char* loadopt_desc(efi_load_option* opt, ssize_t limit) { NVRAMCTL_EFI_CALL(efi_loadopt_desc, opt, limit); }
uint16_t loadopt_pathlen(efi_load_option* opt, ssize_t limit) { NVRAMCTL_EFI_CALL(efi_loadopt_pathlen, opt, limit); }
efidp loadopt_path(efi_load_option* opt, ssize_t limit) { NVRAMCTL_EFI_CALL(efi_loadopt_path, opt, limit); }
int loadopt_optional_data(efi_load_option* opt, size_t size, unsigned char** data, size_t* length) {
  NVRAMCTL_EFI_CALL(efi_loadopt_optional_data, opt, size, data, length);
}

#undef NVRAMCTL_EFI_CALL

}  // namespace nvramctl::efi
