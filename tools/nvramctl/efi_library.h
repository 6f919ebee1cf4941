// libefivar and libefiboot (Debian's efivar 37), the libraries efibootmgr is built on: device
// paths are formatted and load options parsed and built by them, so the text is what efibootmgr
// prints. Only show, boot and the signature-list decoders need them, so they are loaded (dlopen)
// on the first call instead of at every start of the tool; a missing library is an error line
// naming it. The functions keep the libraries' names and arguments, in namespace efi.
#pragma once

#include <cstdint>

extern "C" {
#include <efivar/efiboot.h>
#include <efivar/efivar.h>
}

namespace nvramctl {

// The load option attribute the boot manager boots (the UEFI LOAD_OPTION_ACTIVE bit).
inline constexpr uint32_t kLoadOptionActive = 0x00000001;

namespace efi {

ssize_t format_device_path(char* buf, size_t size, const_efidp dp, ssize_t limit);
ssize_t make_hd(uint8_t* buf, ssize_t size, uint32_t num, uint64_t start, uint64_t partSize, uint8_t* signature,
                uint8_t format, uint8_t signatureType);
ssize_t make_file(uint8_t* buf, ssize_t size, char* filename);
ssize_t make_end_entire(uint8_t* buf, ssize_t size);
ssize_t generate_file_device_path_from_esp(uint8_t* buf, ssize_t size, const char* devpath, int partition,
                                           const char* relpath, uint32_t options);
int guid_to_str(const efi_guid_t* guid, char** text);
int guid_to_name(efi_guid_t* guid, char** name);
int str_to_guid(const char* text, efi_guid_t* guid);
ssize_t loadopt_create(uint8_t* buf, ssize_t size, uint32_t attributes, efidp dp, ssize_t dpSize,
                       unsigned char* description, uint8_t* optionalData, size_t optionalDataSize);
int loadopt_is_valid(efi_load_option* opt, size_t size);
uint32_t loadopt_attrs(efi_load_option* opt);
const unsigned char* loadopt_desc(efi_load_option* opt, ssize_t limit);
uint16_t loadopt_pathlen(efi_load_option* opt, ssize_t limit);
efidp loadopt_path(efi_load_option* opt, ssize_t limit);
int loadopt_optional_data(efi_load_option* opt, size_t size, unsigned char** data, size_t* length);

}  // namespace efi
}  // namespace nvramctl
